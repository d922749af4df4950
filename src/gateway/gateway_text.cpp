/*
 * Small text helpers shared by the gateway requests. getNode cuts one element's text out of an
 * answer by plain substring search, and SURLEncode percent-encodes form values byte by byte.
 * ParseSessionCookie pulls the session value out of the Set-Cookie headers. The User-Agent pair
 * keeps one process-wide text behind a mutex and fills it from the registry when it is needed and
 * empty. SGetRandomHexString builds hex text from rand(). The User-Agent text is the only state
 * kept between calls.
 */
#include "gateway/gateway_text.h"

#include <ctime>
#include <mutex>
#include <string>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "platform/windows.h"

namespace {

// Both limits are inclusive: a 999-character text is kept whole, a 1000-character session cookie
// is refused, and a longer User-Agent is cut to 999.
constexpr int kMaxUserAgent = 999;
constexpr int kMaxSession = 999;
constexpr WCHAR kDefaultUserAgent[] =
    u"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0; Vemto Networks Client)";

std::mutex g_userAgentLock;
// Empty means not yet set. GetUserAgentString takes that as the cue to read the registry, so
// SetUserAgentString(u"") forces a fresh read on the next call.
std::u16string g_userAgent;  // guarded by g_userAgentLock

}  // namespace

CString getNode(const CString& xml, LPCWSTR name, int index, const CString& defaultValue) {
  UException saved;
  int unused = 0;
  try {
    const std::u16string text(static_cast<LPCWSTR>(xml));
    const std::u16string element(name ? name : u"");
    const std::u16string open = u"<" + element + u">";
    const std::u16string openAttributes = u"<" + element + u" ";
    const std::u16string close = u"</" + element + u">";
    size_t start = 0;
    for (;;) {
      // The bare tag is tried first; the attribute form "<name " is searched only when no "<name>"
      // lies ahead of start.
      size_t opening = text.find(open, start);
      if (opening == std::u16string::npos) opening = text.find(openAttributes, start);
      if (opening == std::u16string::npos) {
        U_LOG(U_LOG_DEBUG, u"getNode", formatMessage(u"%1, %2", u"specified node was not found", CString(open.c_str())));
        return defaultValue;
      }
      // The end tag is searched from start, not from the opening, so an end tag that comes first
      // is taken. In "</v><v>x", closing is 0, which is below the value offset, so the result is
      // empty. When there is no end tag, the raise ends at the catch boundary below and the
      // default is returned.
      const size_t closing = text.find(close, start);
      if (closing == std::u16string::npos)
        throw UException(-1, UCutSourcePath(__FILE__), u"getNode", __LINE__, u"EXCEPTION - %s, %s",
                         u"closing tag for specified node was not found", close.c_str());
      if (index > 0) {
        --index;
        // This skips past "</name>", which is the name plus three characters: for "ip" start moves
        // 5 past the end tag's first character.
        start = closing + element.size() + 3;
        continue;
      }
      // Both start-tag forms are the name plus two characters long. For "<v a="1">x</v>", the
      // value therefore begins at 'a' and keeps "a="1">x".
      const size_t value = opening + element.size() + 2;
      if (closing <= value) return CString();
      return CString(text.substr(value, closing - value).c_str());
    }
  }
  U_CATCH_BOUNDARY_RESULT(u"getNode", u"getNode() - EXCEPTION", saved, unused)
  return defaultValue;
}

// Every UTF-8 byte is encoded, letters included: "é" (bytes C3 A9) gives "%C3%A9", and the output
// is three characters per byte.
CString SURLEncode(const CString& text) {
  CString out;
  if (text.GetLength() == 0) return out;
  UUTF8String utf8(text);
  static const WCHAR kHex[] = u"0123456789ABCDEF";
  std::u16string encoded;
  encoded.reserve(static_cast<size_t>(utf8.length()) * 3);
  for (int i = 0; i < utf8.length(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8.data()[i]);
    encoded += u'%';
    encoded += kHex[c >> 4];
    encoded += kHex[c & 15];
  }
  return CString(encoded.c_str());
}

int ParseSessionCookie(const UHTTPResponse& response, CString& session) {
  int found = 0;
  for (int i = 0; i < response.getHeaderCount(); ++i) {
    const KeyValue* header = response.getHeader(i);
    if (!header) continue;
    CString name = header->m_name;
    name.MakeLower();
    const std::u16string value(static_cast<LPCWSTR>(header->m_value));
    // The cookie name is searched anywhere in the value, so it is found after other cookies, as in
    // "LastMRH=x; QMXSession=abc". The header name is checked next, lower-cased, so "Set-Cookie"
    // in any case matches.
    const size_t at = value.find(u"QMXSession=");
    if (name.Find(u"set-cookie") < 0 || at == std::u16string::npos) continue;
    found = 1;
    const CString cookie = Trimmed(CString(value.substr(at).c_str()));
    // Any "deleted" from the cookie name to the header's end counts, even in a later attribute
    // such as "note=deleted".
    if (cookie.Find(u"deleted") >= 0) {
      ClearString(session);
      break;
    }
    std::u16string head(static_cast<LPCWSTR>(cookie));
    const size_t semicolon = head.find(u';');
    if (semicolon != std::u16string::npos) head.resize(semicolon);
    // The non-blank run after the name.
    std::u16string run;
    // 11 is the length of "QMXSession=", so the run starts at the value and stops at the first
    // blank: "a b" yields "a".
    for (size_t p = 11; p < head.size() && head[p] != u' ' && head[p] != u'\t' && head[p] != u'\r' && head[p] != u'\n';
         ++p)
      run += head[p];
    // An overlong value still leaves found at 1, but the session keeps its earlier text.
    if (run.size() > static_cast<size_t>(kMaxSession)) {
      U_LOG(U_LOG_WARNING, u"ParseSessionCookie", u"session cookie too long: ignored");
      continue;
    }
    ClearString(session);
    session = CString(run.c_str());
  }
  return found;
}

void SetUserAgentString(LPCWSTR text) {
  std::u16string value(text ? text : u"");
  if (value.size() > static_cast<size_t>(kMaxUserAgent)) value.resize(kMaxUserAgent);
  std::lock_guard<std::mutex> lock(g_userAgentLock);
  g_userAgent = value;
}

CString GetUserAgentString() {
  {
    std::lock_guard<std::mutex> lock(g_userAgentLock);
    // The lock is dropped before the registry read, so two first callers may both read the
    // registry; each then stores the same value.
    if (!g_userAgent.empty()) return CString(g_userAgent.c_str());
  }
  const CString stored = SGetRegistryAsString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess",
                                              u"UserAgentString", kDefaultUserAgent, KEY_WOW64_64KEY);
  // Storing through SetUserAgentString applies the 999-character cut to the registry value as
  // well. The text returned is whatever is stored at that moment, which may be another thread's
  // write.
  SetUserAgentString(stored);
  std::lock_guard<std::mutex> lock(g_userAgentLock);
  return CString(g_userAgent.c_str());
}

CString SGetRandomHexString(DWORD count) {
  if (count == 0) {
    U_LOG(U_LOG_ERROR, u"SGetRandomHexString", formatMessage(u"%1, %2", u"Wrong agrument(len)", count));
    return CString();
  }
  srand(static_cast<unsigned int>(time(nullptr)));
  static const WCHAR kHex[] = u"0123456789abcdef";
  std::u16string out;
  out.reserve(count * 2);
  for (DWORD i = 0; i < count; ++i) {
    // rand() % 255 gives 0 to 254, so each digit pair lies between "00" and "fe".
    const int byte = rand() % 255;
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return CString(out.c_str());
}
