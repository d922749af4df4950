/*
 * Decides which proxy a request goes through, from a session's proxy settings. The server list is
 * split into entries, and an entry of the form "scheme=host:port" for the request's scheme is
 * preferred over a bare one. The bypass list is matched against the host by "*" globbing, after
 * each entry loses its scheme prefix and its port. ReadPreconfiguredProxy fills the same settings
 * from the per-user default connection's registry values, and leaves them empty (a direct
 * connection) when the key or the flags are missing or the proxy bit is clear. Every comparison of
 * letters ignores case through Lower.
 */
#include "platform/wininet/internet_proxy.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/wininet.h"

namespace vemto_platform {
namespace wininet {

namespace {

// Splits on any of ';', ',', space, tab, CR or LF. Runs of separators give no empty items, so "a;;
// b" gives {"a","b"} and text made only of separators gives none.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  for (char c : text) {
    if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

// The cast through unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Glob match with "*" only, iterative (no recursion on hostile patterns).
bool GlobMatch(const std::string& pattern, const std::string& text) {
  // star is the last '*' seen and mark the text position it was last tried against; on a mismatch
  // the star takes one more character. E.g. "*.lan" against "pc.lan": '.' fails against 'p' and
  // then 'c', so the star grows to "pc" and the rest matches.
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && Lower(pattern[p]) == Lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match an empty rest, so "pc*" matches "pc".
  return p == pattern.size();
}

std::string StripSchemeAndPort(std::string entry) {
  for (const char* scheme : {"http://", "https://"}) {
    const std::string s(scheme);
    if (entry.size() >= s.size() && std::equal(s.begin(), s.end(), entry.begin(), [](char a, char b) {
          return a == Lower(b);
        }))
      entry.erase(0, s.size());
  }
  // "host:port" (an IPv6 address in brackets keeps its colons).
  const size_t colon = entry.rfind(':');
  // A port is dropped only when there is no ']', exactly one colon, and at least one digit follows
  // it with nothing else. "proxy:8080" becomes "proxy", while "[::1]:80", "fe80::1" and "host:"
  // stay whole.
  if (colon != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == colon) {
    bool digits = colon + 1 < entry.size();
    for (size_t i = colon + 1; i < entry.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(entry[i]));
    if (digits) entry.erase(colon);
  }
  return entry;
}

// The size is asked first, then the value is read into a buffer one WCHAR larger, so a value
// stored without its terminator still fits. Trailing NULs are dropped before the conversion. If
// the value is missing or not REG_SZ, the function returns false and leaves out untouched.
bool ReadText(HKEY key, const WCHAR* name, std::string& out) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return false;
  std::u16string text(size / sizeof(WCHAR) + 1, u'\0');
  size = static_cast<DWORD>(text.size() * sizeof(WCHAR));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&text[0]), &size) != ERROR_SUCCESS)
    return false;
  text.resize(size / sizeof(WCHAR));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  out = Utf16ToUtf8(text.c_str(), text.size());
  return true;
}

}  // namespace

bool ProxyBypassed(const std::string& bypassList, const std::string& host) {
  for (const std::string& raw : SplitList(bypassList)) {
    if (raw == "<local>") {
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    const std::string entry = StripSchemeAndPort(raw);
    if (!entry.empty() && GlobMatch(entry, host)) return true;
  }
  return false;
}

std::string ProxySettings::ProxyFor(const std::string& scheme, const std::string& host) const {
  if (server.empty() || ProxyBypassed(bypass, host)) return std::string();
  std::string chosen, fallback;
  for (const std::string& item : SplitList(server)) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      if (fallback.empty()) fallback = item;
    } else if (item.compare(0, eq, scheme) == 0 && chosen.empty()) {
      chosen = item.substr(eq + 1);
    }
  }
  if (chosen.empty()) chosen = fallback;
  if (chosen.empty()) return std::string();
  // The proxy itself is spoken to in plain HTTP (a CONNECT tunnel carries https).
  const size_t sep = chosen.find("://");
  if (sep != std::string::npos) chosen.erase(0, sep + 3);
  return "http://" + chosen;
}

ProxySettings ReadPreconfiguredProxy() {
  ProxySettings settings;
  const std::u16string path =
      std::u16string(INTERNET_SETTINGS_CONNECTIONS_KEY) + u"\\" + INTERNET_DEFAULT_CONNECTION_NAME;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return settings;
  DWORD flags = 0, type = 0, size = sizeof(flags);
  const bool haveFlags = RegQueryValueExW(key, INTERNET_CONNECTION_VALUE_FLAGS, nullptr, &type,
                                          reinterpret_cast<BYTE*>(&flags), &size) == ERROR_SUCCESS &&
                         type == REG_DWORD;
  // The server and bypass lists are read only when the flags are a REG_DWORD with PROXY_TYPE_PROXY
  // set; otherwise the settings stay empty.
  if (haveFlags && (flags & PROXY_TYPE_PROXY)) {
    ReadText(key, INTERNET_CONNECTION_VALUE_PROXY_SERVER, settings.server);
    ReadText(key, INTERNET_CONNECTION_VALUE_PROXY_BYPASS, settings.bypass);
  }
  // AutoConfigURL names a script, which this client never fetches nor runs.
  RegCloseKey(key);
  return settings;
}

}  // namespace wininet
}  // namespace vemto_platform
