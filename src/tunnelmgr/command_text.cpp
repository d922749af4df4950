// The command socket's line forms, HTTP refusals and value checks.
#include "tunnelmgr/command_text.h"

#include "base/m_strings.h"
#include "net/ip_address.h"

// Sent by readHttpRequest just before it drops the connection, so a refused client gets a complete
// answer with an empty body and is told not to send more.
const char kCommandHttpForbidden[] = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length:0\r\n\r\n";

bool isCommandHttpRequest(const CString& line) {
  int i = 0;
  const int n = line.GetLength();
  while (i < n && IsWideSpace(line[i])) ++i;
  // Only the three characters after the leading white space are compared, so "GE" or "" fails
  // here, and "  \tGET /x" gives i = 3 and head "GET".
  if (n - i < 3) return false;
  const CString head = line.Mid(i, 3);
  return head == u"get" || head == u"GET";
}

CString commandFromHttpRequestLine(const CString& requestLine) {
  CString head, query;
  // Per the header's rule, the split is at the last '?', so "GET /a?b?cmd=x y HTTP/1.0" leaves
  // "cmd=x y HTTP/1.0" for the split at the space below.
  SplitString(requestLine, head, query, u'?', false, true);
  // Nothing after the '?', as in "GET /x?", or no '?' at all: the trimmed line comes back with no
  // transport marker.
  if (query.GetLength() == 0) return Trimmed(requestLine);
  CString command, version;
  SplitString(query, command, version, u' ', false, true);
  // Appended after the query's own items, so a command read from HTTP carries the marker as its
  // last item.
  command += u"&transport=http";
  return command;
}

CString commandHostHeaderValue(const CString& boundAddress, USHORT boundPort) {
  CString value;
  // The Find('[') test keeps an address that already has brackets from getting a second pair;
  // "::1" with port 9798 gives "[::1]:9798".
  if (HostAddressType::Parse(boundAddress) == HostAddressType::HOST_ADDRESS_IPV6 && boundAddress.Find(u'[') < 0)
    value.Format(u"[%s]:%u", static_cast<LPCWSTR>(boundAddress), static_cast<unsigned int>(boundPort));
  else
    value.Format(u"%s:%u", static_cast<LPCWSTR>(boundAddress), static_cast<unsigned int>(boundPort));
  return value;
}

CString commandHttpHeaderRefusal(const CString& headerLine, const CString& expectedHost) {
  // A folded continuation line belongs to the header before it, which was looked at whole.
  if (headerLine.GetLength() > 0 && (headerLine[0] == u' ' || headerLine[0] == u'\t')) return CString();
  CString name, value;
  // A line with no ':' is no header to judge, so it refuses nothing ("no colon here").
  if (SplitString(headerLine, name, value, u':', false, false) < 0) return CString();
  // Any Origin header refuses, whatever its value, even the empty one of "ORIGIN:".
  if (name.CompareNoCase(u"Origin") == 0) return CString(u"Origin header");
  if (name.CompareNoCase(u"Host") == 0 && value.CompareNoCase(expectedHost) != 0) return CString(u"Host header");
  return CString();
}

namespace {

bool isLabelCharacter(WCHAR c) {
  // ASCII only, so a label with 'é' or '%' fails.
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_';
}

bool isHostName(const CString& host) {
  int n = host.GetLength();
  // Only one trailing dot is dropped: for ".", n becomes 0 and the name fails; for "a..", the dot
  // left behind ends the name with an empty label.
  if (n > 0 && host[n - 1] == u'.') --n;  // the root's dot
  if (n == 0 || n > 253) return false;
  int label = 0;
  for (int i = 0; i < n; ++i) {
    const WCHAR c = host[i];
    if (c == u'.') {
      // A dot with no label before it rejects a leading dot and "a..b".
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!isLabelCharacter(c)) return false;
    if (label == 0 && c == u'-') return false;
    if (++label > 63) return false;
  }
  // The last label must not be empty, which catches a second trailing dot.
  return label > 0;
}

bool isAddressCharacter(WCHAR c, bool ipv6) {
  if (c >= u'0' && c <= u'9') return true;
  if (c == u'.') return true;
  // ':' and brackets belong only to the IPv6 set.
  return ipv6 && ((c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' || c == u'[' || c == u']');
}

// The address parser reads numbers leniently ("+2" counts as 2): the text itself must hold
// nothing but what an address is written with.
bool isAddressText(const CString& host, bool ipv6) {
  // "3.3.2.+2" fails at the '+', and "1.2.3. 4" fails at the blank.
  for (int i = 0; i < host.GetLength(); ++i)
    if (!isAddressCharacter(host[i], ipv6)) return false;
  return true;
}

}  // namespace

bool isCommandHostText(const CString& host) {
  switch (HostAddressType::Parse(host)) {
    case HostAddressType::HOST_ADDRESS_IPV4: return isAddressText(host, false);
    case HostAddressType::HOST_ADDRESS_IPV6: return isAddressText(host, true);
    // Text the parser does not take as an address must pass as a host name.
    default: return isHostName(host);
  }
}

bool isCommandParamsText(const CString& params) {
  const int n = params.GetLength();
  for (int i = 0; i < n; ++i) {
    const WCHAR c = params[i];
    // Rejects every code point up to and including the blank, DEL, and the C1 range 0x80-0x9F;
    // anything from 0xA0 up passes, and so does a literal "%20".
    if (c <= u' ' || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
  }
  return true;
}
