/*
 * Implements the match rules declared in the header. Each rule takes its pattern through
 * UMatchRule::setPattern, which runs the rule's _setPattern inside a catch boundary and calls
 * reset on any refusal, so a rule is either fully set or back to state -1 with an empty pattern.
 * Matching then reads only the stored fields: wildcard pieces, a number or range, a masked IPv4
 * network, or a 16-byte IPv6 address and mask. The TCP and DNS rules split their text and hand the
 * parts to inner network, port and host rules; the TCP rules turn an inner refusal into their own.
 * The normalize overrides rewrite one item with a port list into one rule text per port, because a
 * port rule takes only one number or one range.
 */
#include "net/match_rules.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/wscan.h"
#include "net/ip_address.h"
#include "platform/windows.h"

namespace {

// A decimal number as the rules read one: white space around it, an optional '-' (the value is
// then taken modulo 2^32, as the runtime's "%d" takes it), then digits. Stricter than the number
// reader in two ways: a magnitude beyond 32 bits is refused instead of wrapping into range
// ("4294967377" is not port 81), and only one leading '-' and at least one digit make a number
// ("-" is not 0, "12-3" is not 12).
bool ReadRuleNumber(LPCWSTR text, DWORD* value) {
  CString t = Trimmed(text);
  int at = t.GetLength() > 0 && t[0] == u'-' ? 1 : 0;
  if (at == t.GetLength()) return false;
  for (int i = at; i < t.GetLength(); ++i)
    if (t[i] < u'0' || t[i] > u'9') return false;
  vemto::DecimalText d = vemto::ReadDecimal(t);
  if (d.overflow || d.magnitude > 0xFFFFFFFFull) return false;
  DWORD magnitude = static_cast<DWORD>(d.magnitude);
  *value = d.negative ? 0u - magnitude : magnitude;
  return true;
}

CString Dotted(DWORD value) {
  CString text;
  text.Format(u"%d.%d.%d.%d", value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
  return text;
}

// The shared rewrite of "host:ports" items (types 3 and 4): one "host:port" per port item.
void NormalizeHostAndPorts(LPCWSTR function, LPCWSTR item, CString& output, WCHAR separator) {
  // Split at ':' with blanks trimmed. No piece leaves output empty and is no error. One piece
  // passes the item through unchanged. A third piece is refused. Example with separator ';': "h:
  // 80, 443" becomes "h:80;h:443".
  output.Empty();
  UStrings pieces(item, u':', UStrings::TRIM_BLANKS);
  if (pieces.getCount() <= 1) {
    if (pieces.getCount() == 1) output = item;
    return;
  }
  if (pieces.getCount() > 2) U_THROW(function, u"EXCEPTION - %s, %s", u"wrong pattern", item);
  UStrings ports(pieces.getItem(1), u',', UStrings::TRIM_BLANKS);
  int added = 0;
  for (int i = 0; i < ports.getCount(); ++i) {
    if (!ports.getItem(i)[0]) continue;  // an item of blanks only
    CString one;
    one.Format(u"%s:%s", pieces.getItem(0), ports.getItem(i));
    // The separator goes only between texts, so the first port gets none.
    if (added++) output += separator;
    output += one;
  }
  // "host: ," names ports but gives none: refused rather than dropped without a word.
  if (added == 0) U_THROW(function, u"EXCEPTION - %s, %s", u"wrong pattern", item);
}

template <typename Body>
int Boundary(LPCWSTR function, LPCWSTR failureText, Body body) {
  // Stays 0 when body returns normally. On a caught exception the macro records it and sets the
  // value that the callers return as the refusal code.
  int result = 0;
  UException saved;
  try {
    body();
  }
  U_CATCH_BOUNDARY_RESULT(function, failureText, saved, result)
  return result;
}

}  // namespace

int URootMatch::normalize(LPCWSTR item, CString& output, WCHAR) {
  output = item;
  return 0;
}

int UMatchRule::setPattern(LPCWSTR text) {
  CString label(name());
  label += u"::setPattern";
  // A null pattern is treated as "". The label names the concrete class through name(), e.g.
  // "UDWORDMatch::setPattern".
  int result = Boundary(label, label + u" - EXCEPTION", [&] { _setPattern(text ? text : u""); });
  // Unsets the rule on refusal, so a rule that was set before does not keep its old fields next to
  // a half-applied new pattern.
  if (result != 0) reset();
  return result;
}

// ---- UPatternMatch

void UPatternMatch::_setPattern(LPCWSTR text) {
  m_pattern = text;
  // "a*b" becomes the pieces "a", "*", "b". An empty pattern gives no pieces, which match() treats
  // as matching only "".
  m_pieces.fromString(text, u'*', UStrings::SEPARATORS_AS_ITEMS);
}

void UPatternMatch::reset() {
  m_pattern.Empty();
  m_pieces.fromString(u"", u'*', 0);
}

bool UPatternMatch::match(LPCWSTR text) {
  std::u16string_view subject(text ? text : u"");
  int count = m_pieces.getCount();
  if (count == 0) return subject.empty();
  size_t position = 0;
  // A piece is anchored when no '*' came before it, so it must start exactly at position. The
  // first piece is therefore pinned to the start of the text.
  bool anchored = true;
  for (int i = 0; i < count; ++i) {
    std::u16string_view piece(m_pieces.getItem(i));
    if (piece == u"*") {
      anchored = false;
      continue;
    }
    // Worked example: "a*b*c" against "abcab". "a" ends at 1 and "b" at 2. For the last piece "c",
    // position becomes max(2, 5-1)=4, find fails, and the result is no match. Against "abcabc"
    // position becomes 5, "c" is found there, and the text ends at 6.
    if (i == count - 1 && !anchored) {
      if (subject.size() < piece.size()) return false;
      // The last piece ends the text; it must not reach back over what earlier pieces used
      // ("a*a" is no match for "a").
      position = std::max(position, subject.size() - piece.size());
    }
    size_t found = subject.find(piece, position);
    if (found == std::u16string_view::npos || (anchored && found != position)) return false;
    position = found + piece.size();
    anchored = true;
  }
  // A trailing '*' takes whatever is left. Otherwise the last piece must have ended exactly at the
  // end of the text.
  if (std::u16string_view(m_pieces.getItem(count - 1)) == u"*") return true;
  return position == subject.size();
}

bool UPatternMatch::match(DWORD value) {
  CString text;
  // The number is compared as decimal text, so "44*" matches 443 but not 80.
  text.Format(u"%u", value);
  return match(static_cast<LPCWSTR>(text));
}

// ---- UDWORDMatch

void UDWORDMatch::reset() {
  m_state = -1;
  m_pattern.Empty();
}

void UDWORDMatch::_setPattern(LPCWSTR text) {
  reset();
  // "1000-2000" gives "1000", "-", "2000". A leading minus adds an item, so "-5" is refused and a
  // pattern's numbers are never negative.
  UStrings items(text, u'-', UStrings::SEPARATORS_AS_ITEMS);
  auto bounded = [&](LPCWSTR item, DWORD* value) {
    // The bounds are read at each setPattern, so an owner must set them first, as UTCPMatch does
    // for ports 1 to 65535.
    if (!ReadRuleNumber(item, value) || *value < m_lowerBound || *value > m_upperBound)
      U_THROW(u"UDWORDMatch::_setPattern()", u"EXCEPTION - %s, %s", u"invalid pattern", text);
  };
  if (items.getCount() == 1) {
    bounded(items.getItem(0), &m_low);
    m_state = 1;
  } else if (items.getCount() == 3 && CString(items.getItem(1)) == u"-") {
    DWORD low = 0, high = 0;
    bounded(items.getItem(0), &low);
    bounded(items.getItem(2), &high);
    // "20-10" is refused. An equal pair such as "5-5" is a one-value range.
    if (high < low) U_THROW(u"UDWORDMatch::_setPattern()", u"EXCEPTION - %s, %s", u"invalid pattern", text);
    m_low = low;
    m_high = high;
    m_state = 2;
  } else {
    U_THROW(u"UDWORDMatch::_setPattern()", u"EXCEPTION - %s, %s", u"invalid pattern", text);
  }
  // Stored only after every check passes. The reset at the start leaves a refused pattern empty.
  m_pattern = text;
}

bool UDWORDMatch::match(LPCWSTR text) {
  DWORD value = 0;
  // The candidate is not split at '-', so ReadRuleNumber's wrap applies: "-1" reads as 4294967295.
  if (m_state == -1 || !text || !ReadRuleNumber(text, &value)) return false;
  return match(value);
}

bool UDWORDMatch::match(DWORD value) {
  if (m_state == 1) return value == m_low;
  if (m_state == 2) return m_low <= value && value <= m_high;
  return false;
}

// ---- UIPSubnetMatch

void UIPSubnetMatch::reset() {
  m_state = -1;
  m_pattern.Empty();
}

void UIPSubnetMatch::_setPattern(LPCWSTR text) {
  reset();
  UIPv4Subnet subnet;
  subnet.parse(text);
  m_network = subnet.m_address.m_address & subnet.m_mask.m_mask;
  m_mask = subnet.m_mask.m_mask;
  m_pattern = text;
  m_state = 1;
}

bool UIPSubnetMatch::match(LPCWSTR text) {
  if (m_state == -1 || !text) return false;
  int success = 0;
  // A text that is not a plain dotted address, for example one with ":80" or a host name, fails
  // here and does not match.
  DWORD value = strIPtoDWORD(text, 0, &success);
  return success && match(value);
}

bool UIPSubnetMatch::match(DWORD value) { return m_state != -1 && (value & m_mask) == m_network; }

// ---- UIP6SubnetMatch

void UIP6SubnetMatch::reset() {
  m_state = -1;
  m_pattern.Empty();
}

void UIP6SubnetMatch::_setPattern(LPCWSTR text) {
  reset();
  UIPv6Subnet subnet;
  subnet.parse(text);
  // The address is kept unmasked, unlike the IPv4 rule. A written bit outside the mask can never
  // equal a masked candidate byte.
  memcpy(m_address, subnet.m_address.m_address, 16);
  memcpy(m_mask, subnet.m_mask.m_mask, 16);
  m_pattern = text;
  m_state = 1;
}

bool UIP6SubnetMatch::match(LPCWSTR text) {
  if (m_state == -1 || !text) return false;
  // Read as written: a character outside ASCII is never cut down into an address character.
  BYTE candidate[16];
  if (InetPtonW(AF_INET6, text, candidate) != 1) {
    U_LOG(U_LOG_ERROR, u"UIP6SubnetMatch::match", formatMessage(u"%1, %2", u"invalid ip", text));
    return false;
  }
  // Byte by byte: each candidate byte masked must equal the stored address byte.
  for (int i = 0; i < 16; ++i)
    if ((candidate[i] & m_mask[i]) != m_address[i]) return false;
  return true;
}

bool UIP6SubnetMatch::match(DWORD) { return false; }

// ---- UTCPMatch

void UTCPMatch::parse(LPCWSTR text, CString& address, CString& mask, CString& ports) {
  UStrings pieces(text, u':', 0);
  if (pieces.getCount() == 0 || pieces.getCount() > 2)
    U_THROW(u"UTCPMatch::parse()", u"EXCEPTION - %s, %s", u"invalid pattern", text);
  UIPv4Subnet subnet;
  subnet.parse(pieces.getItem(0));
  address = Dotted(subnet.m_address.m_address);
  mask = Dotted(subnet.m_mask.m_mask);
  ports = pieces.getCount() == 2 ? pieces.getItem(1) : u"";
}

void UTCPMatch::reset() {
  m_state = -1;
  m_pattern.Empty();
}

void UTCPMatch::_setPattern(LPCWSTR text) {
  m_state = -1;
  // Set before parsing so a thrown refusal still reaches setPattern, whose reset empties it again.
  m_pattern = text;
  CString address, mask, ports;
  parse(text, address, mask, ports);
  if (m_networkRule.setPattern(address + u"/" + mask) != 0)
    U_THROW(u"UTCPMatch::_setPattern()", u"EXCEPTION - %s, %s", u"invalid network part", text);
  m_state = 1;
  if (ports.GetLength() > 0) {
    m_portRule.setLowerBound(1);
    m_portRule.setUpperBound(65535);
    // A port list such as "80,443" is refused here, since the port rule takes one number or a
    // range. Only normalize splits lists.
    if (m_portRule.setPattern(ports) != 0)
      U_THROW(u"UTCPMatch::_setPattern()", u"EXCEPTION - %s, %s", u"invalid port part", text);
    m_state = 2;
  } else if (CString(text).Find(u':') >= 0) {
    U_THROW(u"UTCPMatch::_setPattern()", u"EXCEPTION - %s, %s", u"missing port part", text);
  }
}

bool UTCPMatch::match(LPCWSTR text) {
  if (m_state == -1 || !text) return false;
  UStrings pieces(text, u':', 0);
  if (pieces.getCount() != 2 || !m_networkRule.match(pieces.getItem(0))) return false;
  // State 1 ignores the candidate's port.
  return m_state != 2 || m_portRule.match(pieces.getItem(1));
}

int UTCPMatch::normalize(LPCWSTR item, CString& output, WCHAR separator) {
  return Boundary(u"UTCPMatch::normalize", u"UTCPMatch::normalize - EXCEPTION",
                  [&] { NormalizeHostAndPorts(u"UTCPMatch::normalize()", item, output, separator); });
}

// ---- UTCP6Match

int UTCP6Match::parse(LPCWSTR text, CString& address, CString& mask, CString& ports) {
  if (!text) return -1;
  WCHAR a[40] = {}, m[40] = {}, p[100] = {}, rest[11] = {};
  // Succeeds only when exactly three fields are read. Any non-blank text after the ports fills a
  // fourth field ("...:80 x"). An address or mask longer than 39 characters stops the scan before
  // '/' or ']'. The port text may hold only digits, blanks, ',' and '-', and is kept raw, blanks
  // included.
  if (vemto::WScan(text, u"[%39[^/]/%39[^]]] : %99[ 0-9,-]%10s", a, m, p, rest) != 3) return -1;
  address = a;
  mask = m;
  ports = p;
  return 0;
}

void UTCP6Match::reset() {
  m_state = -1;
  m_pattern.Empty();
}

void UTCP6Match::_setPattern(LPCWSTR text) {
  m_state = -1;
  m_pattern = text;
  CString address, mask, ports;
  if (parse(text, address, mask, ports) != 0)
    U_THROW(u"UTCP6Match::_setPattern()", u"EXCEPTION - %s, %s", u"failed to parse", text);
  if (m_networkRule.setPattern(address + u"/" + mask) != 0)
    U_THROW(u"UTCP6Match::_setPattern()", u"EXCEPTION - %s, %s", u"invalid network part", text);
  m_state = 1;
  m_portRule.setLowerBound(1);
  m_portRule.setUpperBound(65535);
  // Ports are always required here. A list in the ports text is refused as in UTCPMatch.
  if (m_portRule.setPattern(ports) != 0)
    U_THROW(u"UTCP6Match::_setPattern()", u"EXCEPTION - %s, %s", u"invalid port part", text);
  m_state = 2;
}

bool UTCP6Match::match(LPCWSTR text) {
  if (m_state == -1 || !text) return false;
  // "[fd00::1]:80" splits into "[fd00::1" and ":80".
  UStrings pieces(text, u']', 0);
  if (pieces.getCount() != 2) return false;
  CString network = Trimmed(pieces.getItem(0));
  if (network.GetLength() == 0 || network[0] != u'[')
    U_THROW(u"UTCP6Match::match()", u"EXCEPTION - %s, %s", u"invalid network part format", text);
  // Blanks inside the brackets are trimmed: "[ fd00::1 ]:80" is read as "fd00::1".
  if (!m_networkRule.match(static_cast<LPCWSTR>(Trimmed(network.Mid(1))))) return false;
  if (m_state != 2) return true;
  LPCWSTR port = pieces.getItem(1);
  // Skips the one character after ']' (the ':' in "]:80"). An empty port text reaches the port
  // rule as "" and does not match.
  return m_portRule.match(port[0] ? port + 1 : port);
}

int UTCP6Match::normalize(LPCWSTR item, CString& output, WCHAR separator) {
  return Boundary(u"UTCP6Match::normalize", u"UTCP6Match::normalize - EXCEPTION", [&] {
    output.Empty();
    CString address, mask, ports;
    // Unlike the IPv4 rewrite, an item without brackets and ports is refused rather than passed
    // through.
    if (parse(item, address, mask, ports) != 0)
      U_THROW(u"UTCP6Match::normalize()", u"EXCEPTION - %s, %s", u"wrong pattern", item ? item : u"");
    UStrings list(ports, u',', UStrings::TRIM_BLANKS);
    int added = 0;
    for (int i = 0; i < list.getCount(); ++i) {
      if (!list.getItem(i)[0]) continue;
      CString one;
      // "[a/m] : 80, 443" with ';' becomes "[a/m]:80;[a/m]:443".
      one.Format(u"[%s/%s]:%s", static_cast<LPCWSTR>(address), static_cast<LPCWSTR>(mask), list.getItem(i));
      if (added++) output += separator;
      output += one;
    }
    if (added == 0) U_THROW(u"UTCP6Match::normalize()", u"EXCEPTION - %s, %s", u"wrong pattern", item);
  });
}

// ---- UDNSMatch

void UDNSMatch::reset() {
  m_state = -1;
  m_pattern.Empty();
}

void UDNSMatch::_setPattern(LPCWSTR text) {
  m_state = -1;
  m_pattern = text;
  UStrings pieces(text, u':', 0);
  if (pieces.getCount() == 0 || pieces.getCount() > 2)
    U_THROW(u"UDNSMatch::_setPattern()", u"EXCEPTION - %s, %s", u"invalid pattern", text);
  // Only the host part reaches the wildcard. The port part stays only in the pattern text, so
  // candidates are matched on the host alone.
  m_hostRule.setPattern(pieces.getItem(0));
  m_state = 1;
}

bool UDNSMatch::match(LPCWSTR text) {
  if (m_state == -1 || !text) return false;
  CString lower(text);
  // Only the candidate is lowered. A pattern written with capitals, such as "*.Corp.example",
  // matches no candidate.
  lower.MakeLower();
  return m_hostRule.match(static_cast<LPCWSTR>(lower));
}

int UDNSMatch::normalize(LPCWSTR item, CString& output, WCHAR separator) {
  return Boundary(u"UDNSMatch::normalize", u"UDNSMatch::normalize - EXCEPTION",
                  [&] { NormalizeHostAndPorts(u"UDNSMatch::normalize()", item, output, separator); });
}
