#include "base/url.h"

#include "base/m_strings.h"
#include "base/wscan.h"

namespace {

bool StartsWith(const CString& text, LPCWSTR prefix) {
  LPCWSTR t = text;
  for (; *prefix; ++prefix, ++t)
    if (*t != *prefix) return false;
  return true;
}

int HexValue(WCHAR c) {
  BYTE b = static_cast<BYTE>(c & 0xFF);
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  return -1;
}

}  // namespace

bool ParseURL(const CString& url, int& scheme, CString& host, CString& path, int& port, bool allowOtherSchemes) {
  CString text(url);
  text.TrimLeft();
  text.TrimRight();
  CString lower(text);
  lower.MakeLower();

  static const struct {
    LPCWSTR prefix;
    int scheme;
    int port;
  } kSchemes[] = {
      {u"http://", URL_SCHEME_HTTP, 80},
      {u"https://", URL_SCHEME_HTTPS, 443},
      {u"ftp://", URL_SCHEME_FTP, 21},
      {u"file://", URL_SCHEME_FILE, 0},
  };
  int newScheme = URL_SCHEME_OTHER;
  int newPort = 0;
  int skip = -1;
  for (const auto& s : kSchemes)
    if (StartsWith(lower, s.prefix)) {
      newScheme = s.scheme;
      newPort = s.port;
      skip = static_cast<int>(std::char_traits<char16_t>::length(s.prefix));
      break;
    }
  if (skip < 0) {
    int at = text.Find(u"://");
    if (!allowOtherSchemes || at < 1) return false;
    skip = at + 3;
  }

  CString newHost = text.Mid(skip);
  CString newPath(u"/");
  if (newScheme == URL_SCHEME_FILE) {
    newHost.Replace(u'/', u'\\');
    newPath.Empty();
    int at = newHost.Find(u'\\');
    if (at >= 1) {
      newPath = newHost.Mid(at);
      newHost = newHost.Left(at);
    }
  } else {
    int at = newHost.Find(u'/');
    if (at >= 1) {
      newPath = newHost.Mid(at);
      newHost = newHost.Left(at);
    }
    CString head, tail, portText;
    if (newHost.Find(u'@') >= 0) {
      SplitString(newHost, head, tail, u'@', false, true);
      newHost = tail;
    }
    int bracket = newHost.Find(u']');
    if (bracket >= 1) {
      CString after = newHost.Mid(bracket + 1);
      newHost = newHost.Left(bracket + 1);
      if (SplitString(after, head, tail, u':', false, true) >= 0) portText = tail;
    } else {
      SplitString(newHost, head, tail, u':', false, true);
      newHost = head;
      portText = tail;
    }
    if (portText.GetLength() > 0) newPort = vemto::WToI(portText);
  }
  scheme = newScheme;
  host = newHost;
  path = newPath;
  port = newPort;
  return true;
}

CString URLEncode(const CString& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  int length = text.GetLength();
  if (length == 0) return CString();
  LPCWSTR in = text;
  CString out;
  LPWSTR p = out.GetBuffer(length * 3);
  int n = 0;
  for (int i = 0; i < length; ++i) {
    BYTE b = static_cast<BYTE>(in[i] & 0xFF);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
      p[n++] = in[i];
    } else {
      p[n++] = u'%';
      p[n++] = static_cast<WCHAR>(kDigits[b >> 4]);
      p[n++] = static_cast<WCHAR>(kDigits[b & 15]);
    }
  }
  out.ReleaseBuffer(n);
  return out;
}

CString URLDecode(const CString& text) {
  int length = text.GetLength();
  if (length == 0) return CString();
  LPCWSTR in = text;
  CString out;
  LPWSTR p = out.GetBuffer(length);
  int n = 0;
  for (int i = 0; i < length;) {
    int high, low;
    if (i + 2 < length && in[i] == u'%' && (high = HexValue(in[i + 1])) >= 0 && (low = HexValue(in[i + 2])) >= 0) {
      p[n++] = static_cast<WCHAR>(high << 4 | low);
      i += 3;
    } else {
      p[n++] = in[i++];
    }
  }
  out.ReleaseBuffer(n);
  return out;
}
