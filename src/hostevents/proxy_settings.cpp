// The proxy lookup, the proxy settings and the reading of the system's settings.
#include "hostevents/proxy_settings.h"

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/url.h"
#include "base/wfnmatch.h"
#include "hostevents/event_handler_impl.h"
#include "platform/memory.h"
#include "platform/module.h"
#include "platform/text.h"

namespace {

// What the per-URL table holds for a direct answer. It has no colon, so it is never read as a
// remembered host:port, and lookups test for it before reading a proxy.
constexpr WCHAR kDirect[] = u"DIRECT_CONNECTION";
// Function names used as the source in log lines and exceptions.
constexpr WCHAR kMigrate[] = u"UEventHandlerImpl::MigrateProxySettings";
constexpr WCHAR kFind[] = u"UEventHandlerImpl::mEventHandlerFindProxyForUrl";

// A character that trimming leaves in place whatever its rules: printable ASCII but the blank.
bool IsVisibleAscii(WCHAR c) { return c > u' ' && c < 0x7F; }

// The decimal number at the start of text (after blanks), up to the first other character; 0
// when there is none or it does not fit a port.
int LeadingPort(LPCWSTR text) {
  // Null text counts as no number, so port 0.
  if (!text) return 0;
  while (*text == u' ' || *text == u'\t') ++text;
  // Examples: " 8080x" gives 8080, "x" gives 0, "70000" gives 0.
  int value = 0;
  bool any = false;
  for (; *text >= u'0' && *text <= u'9'; ++text) {
    value = value * 10 + (*text - u'0');
    any = true;
    // Returning as soon as the value passes 65535 also keeps the next multiply from overflowing
    // int on long runs of digits.
    if (value > 65535) return 0;
  }
  return any ? value : 0;
}

// host:port split at the last colon, both parts trimmed.
void SplitHostPort(const CString& text, CString& host, int& port) {
  CString head, tail;
  SplitString(text, head, tail, u':', false, true);
  host = head;
  // The tail may carry more than the number, such as the ";" that ParseProxyServerText leaves;
  // only its leading digits count.
  port = LeadingPort(tail);
}

// A table entry "host:port", split at its last colon: false, with host untouched, when the port
// is no number or 0. The entries the handler writes itself ("%s:%d") are read without the
// general number reader, which a lookup answered from the table would spend most of its time in.
bool ReadRememberedProxy(const CString& value, CString& host, int& port) {
  // Fast path: for "gw.example.com:8080" the colon is found from the end and the tail is read
  // digit by digit, setting host and port without SplitString or toInt.
  const int colon = value.ReverseFind(u':');
  if (colon >= 0) {
    LPCWSTR p = static_cast<LPCWSTR>(value) + colon + 1;
    const bool negative = *p == u'-';
    if (negative) ++p;
    long long magnitude = 0;
    int digits = 0;
    // Reads at most 11 digits; 11 are refused by the check below and left to the general reader,
    // so magnitude stays well inside long long.
    for (; *p >= u'0' && *p <= u'9' && digits <= 10; ++p, ++digits) magnitude = magnitude * 10 + (*p - u'0');
    LPCWSTR text = value;
    // A host whose first or last character is a blank or non-ASCII goes the general way, where it
    // is trimmed, so the fast path never keeps text the general reader would change.
    const bool plainHost = colon > 0 && IsVisibleAscii(text[0]) && IsVisibleAscii(text[colon - 1]);
    // Taken only when the whole tail is 1 to 10 digits, optionally after "-", and fits an int:
    // "p:8080" passes, while "p:8080x" and "p:" fall through.
    if (*p == 0 && digits > 0 && digits <= 10 && magnitude <= 2147483647LL && plainHost) {
      // Port 0 is never a remembered proxy, so the entry is refused and host is left alone.
      if (magnitude == 0) return false;
      host = value.Left(colon);
      port = static_cast<int>(negative ? -magnitude : magnitude);
      return true;
    }
  }
  // Everything else is split with trimming and read by the general number reader. port is written
  // even when false is returned; the caller reads it only on success.
  CString head, portText;
  SplitString(value, head, portText, u':', false, true);
  int valid = 0;
  port = toInt(portText, 0, &valid);
  if (!valid || port == 0) return false;
  host = head;
  return true;
}

// The six options of a query; the strings the query hands out are freed on every way out.
struct OptionList {
  // ReadSystemProxySettings reads these by index 0 to 5, so the order here must match it. Each
  // value starts zeroed, so the destructor frees only what the query filled.
  INTERNET_PER_CONN_OPTIONW options[6] = {{INTERNET_PER_CONN_AUTOCONFIG_URL, {0}},
                                          {INTERNET_PER_CONN_AUTOCONFIG_LAST_DETECT_URL, {0}},
                                          {INTERNET_PER_CONN_FLAGS, {0}},
                                          {INTERNET_PER_CONN_PROXY_BYPASS, {0}},
                                          {INTERNET_PER_CONN_PROXY_SERVER, {0}},
                                          {INTERNET_PER_CONN_AUTOCONFIG_SECONDARY_URL, {0}}};
  ~OptionList() {
    for (auto& option : options) {
      // The flags entry holds a DWORD in the union rather than a string, so it is the one value
      // never freed.
      if (option.dwOption != INTERNET_PER_CONN_FLAGS && option.Value.pszValue) GlobalFree(option.Value.pszValue);
    }
  }
};

bool HasText(LPCWSTR text) { return text && *text; }

// Raises the format filled with the last error, which is also the exception's code.
[[noreturn]] void ThrowLastError(LPCWSTR format) {
  // Read first, before any later call can change it.
  const DWORD error = GetLastError();
  // The error is both the exception's code and the argument for the format's %d.
  throw UException(static_cast<int>(error), UCutSourcePath(__FILE__), kMigrate, __LINE__, format, error);
}

// A function found by name, as the type it has.
template <typename Fn>
Fn Bound(FARPROC address) {
  // Casts through void* to turn a looked-up address into the function type.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
}

}  // namespace

// A text without "=" names one proxy for all schemes and always gives true. With "=" it is a
// per-scheme list, and only its HTTPS entry is read.
bool ParseProxyServerText(const CString& text, CString& host, int& port) {
  if (text.Find(u'=') < 0) {
    CString server = text;
    const int scheme = server.Find(u"http://");
    if (scheme >= 0) {
      ERRORLOGLEVEL48(u"UEventHandlerImpl::MigrateProxySettings HTTP schema present in Windows proxy settings, %s\n",
                      static_cast<LPCWSTR>(server));
      server = server.Mid(scheme + 7);
    }
    SplitHostPort(server, host, port);
    return true;
  }
  // Example: "http=a:1;https=b:2;ftp=c:3" becomes "HTTP=A:1;HTTPS=B:2;FTP=C:3". After "HTTPS" and
  // its "=" the text "B:2;FTP=C:3" remains, cut to "B:2;", giving host "B" and port 2, so the host
  // comes back in upper case.
  CString upper = text;
  upper.MakeUpper();
  const int https = upper.Find(u"HTTPS");
  // No HTTPS entry: false, with host and port untouched.
  if (https < 0) return false;
  CString rest = upper.Mid(https + 5);
  const int equals = rest.Find(u'=');
  if (equals < 0) return false;
  rest = rest.Mid(equals + 1);
  rest.TrimLeft();
  const int end = rest.FindOneOf(u" ;,", 0);
  // The kept text includes the separator; LeadingPort stops at it.
  if (end >= 0) rest = rest.Left(end + 1);
  SplitHostPort(rest, host, port);
  return true;
}

// Entries are split at blanks, ";", CR and LF. "<local>" matches any host without a dot, and every
// other entry is a case-folded wildcard pattern, so "*.corp.lan" matches "SRV.corp.lan".
bool ProxyBypassMatches(LPCWSTR bypass, LPCWSTR host) {
  if (!HasText(bypass)) return false;
  // A null host is matched as the empty name.
  const CString name = host ? host : u"";
  const CString list = bypass;
  const int length = list.GetLength();
  int start = 0;
  // "<=" lets the last entry, which ends at length, be read; start then passes length and the loop
  // ends.
  while (start <= length) {
    int stop = list.FindOneOf(u" ;\r\n", start);
    if (stop < 0) stop = length;
    const CString entry = Trimmed(list.Mid(start, stop - start));
    start = stop + 1;
    if (entry.GetLength() == 0) continue;  // an empty pattern would only match an empty host
    if (entry == u"<local>") {
      if (name.Find(u'.') < 0) return true;
      continue;
    }
    if (wfnmatch(entry, name, WFNM_CASEFOLD) == 0) return true;
  }
  return false;
}

CString ProxyUrlHost(LPCWSTR url) {
  int scheme = 0;
  int port = 0;
  CString host, path;
  const CString text = url ? url : u"";
  // When the URL does not parse, the whole text is matched against the bypass list.
  if (!ParseURL(text, scheme, host, path, port, false)) return text;
  return host;
}

void ReadSystemProxySettings(ProxyQueryOptionFn queryOption, ProxyConnectedStateFn connectedState,
                             UProxyInfo& settings) {
  // The connection: a named modem connection has settings of its own, all else the LAN's.
  constexpr DWORD kNameLength = 1023;
  WCHAR name[kNameLength + 1] = {};
  DWORD flags = 0;
  LPWSTR connection = nullptr;
  // The low two bits of the state flags carry the connection type; only a modem type with a real
  // name other than the LAN's selects settings of its own.
  if (connectedState(&flags, name, kNameLength, 0) && name[0] && CString(name) != INTERNET_LAN_CONNECTION_NAME &&
      (flags & 3) == INTERNET_CONNECTION_MODEM)
    connection = name;

  OptionList query;
  INTERNET_PER_CONN_OPTIONW* options = query.options;
  // The list's size, the connection (or none), six options, no error slot and the option array.
  INTERNET_PER_CONN_OPTION_LISTW list = {sizeof(list), connection, 6, 0, options};
  DWORD size = sizeof(list);
  // A failed query throws; the OptionList destructor still frees whatever was filled.
  if (!queryOption(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
    ThrowLastError(u"UEventHandlerImpl::MigrateProxySettings:InternetQueryOption failure (%d)");
  LPCWSTR configUrl = options[0].Value.pszValue;
  LPCWSTR lastDetected = options[1].Value.pszValue;
  const DWORD proxyFlags = options[2].Value.dwValue;
  LPCWSTR bypass = options[3].Value.pszValue;
  LPCWSTR server = options[4].Value.pszValue;
  LPCWSTR secondary = options[5].Value.pszValue;

  // The three flags are independent, so one read can switch on several modes.
  if (proxyFlags & PROXY_TYPE_AUTO_DETECT) {
    ERRORLOGLEVEL48(u"UEventHandlerImpl::MigrateProxySettings: Autodetection enabled\n");
    settings.autoDetect = 1;
    if (HasText(lastDetected)) {
      ERRORLOGLEVEL48(u"UEventHandlerImpl::MigrateProxySettings:Last detected autoconfig script %s - %s\n",
                      lastDetected, HasText(secondary) ? secondary : u"");
      // The secondary URL, when present, wins over the detected one; the configured URL below
      // follows the same rule.
      settings.autoDetectScriptUrl = HasText(secondary) ? secondary : lastDetected;
    }
  }
  if (proxyFlags & PROXY_TYPE_AUTO_PROXY_URL) {
    ERRORLOGLEVEL48(u"UEventHandlerImpl::MigrateProxySettings: Autoconfig enabled\n");
    settings.autoConfig = 1;
    if (HasText(configUrl)) {
      ERRORLOGLEVEL48(u"UEventHandlerImpl::MigrateProxySettings: Autoconfig URL %s - %s\n", configUrl,
                      HasText(secondary) ? secondary : u"");
      settings.autoConfigUrl = HasText(secondary) ? secondary : configUrl;
    }
  }
  if (proxyFlags & PROXY_TYPE_PROXY) {
    ERRORLOGLEVEL48(u"UEventHandlerImpl::MigrateProxySettings: Proxy enabled\n");
    settings.useProxy = 1;
    if (HasText(server)) {
      ERRORLOGLEVEL48(u"UEventHandlerImpl::MigrateProxySettings proxy %s, bypass %s\n", server,
                      HasText(bypass) ? bypass : u"");
      // The bypass list is taken only together with a server text.
      settings.proxyBypass = bypass ? bypass : u"";
      // Its result is not checked: a list without an HTTPS entry leaves the host and port that
      // settings started with.
      ParseProxyServerText(server, settings.proxyHost, settings.proxyPort);
    }
  }
}

int UEventHandlerImpl::MigrateProxySettings() {
  U_LOG(U_LOG_DEBUG, kMigrate, u"enter");
  UProxyInfo settings;
  int answer = 0;
  try {
    // Each failing step throws with the system's error, and the read stops there.
    HMODULE library = LoadLibraryW(u"Wininet.dll");
    if (!library) ThrowLastError(u"UEventHandlerImpl::MigrateProxySettings:Can't load wininet library (%d)");
    auto query = Bound<ProxyQueryOptionFn>(GetProcAddress(library, "InternetQueryOptionW"));
    if (!query) ThrowLastError(u"UEventHandlerImpl::MigrateProxySettings:Can't load InternetQueryOption func (%d)");
    auto connected = Bound<ProxyConnectedStateFn>(GetProcAddress(library, "InternetGetConnectedStateExW"));
    if (!connected)
      ThrowLastError(u"UEventHandlerImpl::MigrateProxySettings:Can't load InternetGetConnectedStateEx func (%d)");
    ReadSystemProxySettings(query, connected, settings);
  }
  PROXY_CATCH_RESULT(kMigrate, answer)
  // What was read is applied whatever failed, at least a record that follows the system.
  m_bRefreshSystemProxySettings = 0;
  mEventHandlerSetProxy(&settings);
  m_bRefreshSystemProxySettings = 0;
  U_LOG(U_LOG_DEBUG, kMigrate, formatMessage(u"exit", answer));
  return answer;
}

int UEventHandlerImpl::AutodetectProxySettings() {
  constexpr WCHAR kFunction[] = u"UEventHandlerImpl::AutodetectProxySettings";
  // Every failure returns the system error and leaves the detected URL as it was.
  HMODULE library = LoadLibraryW(u"WinInet.dll");
  if (!library) {
    const DWORD error = GetLastError();
    U_LOG(U_LOG_WARNING, kFunction, u"Failed to load library WinInet.dll");
    return static_cast<int>(error);
  }
  auto detect = Bound<decltype(&DetectAutoProxyUrl)>(GetProcAddress(library, "DetectAutoProxyUrl"));
  if (!detect) {
    const DWORD error = GetLastError();
    U_LOG(U_LOG_WARNING, kFunction, u"DetectAutoProxyUrl function is not available");
    return static_cast<int>(error);
  }
  constexpr int kLength = 1024;
  char narrow[kLength] = {};
  WCHAR wide[kLength] = {};
  int answer = 0;
  if (!detect(narrow, kLength, PROXY_AUTO_DETECT_TYPE_DHCP | PROXY_AUTO_DETECT_TYPE_DNS_A)) {
    answer = static_cast<int>(GetLastError());
  } else {
    // The last byte is forced to 0, so the conversion below always meets an end, whatever the call
    // wrote.
    narrow[kLength - 1] = 0;
    // The narrow URL is read in the system code page.
    if (!MultiByteToWideChar(CP_ACP, 0, narrow, -1, wide, kLength)) {
      answer = static_cast<int>(GetLastError());
    } else {
      wide[kLength - 1] = 0;
      // Stored only after both steps worked; FindProxyForUrl then fetches the script from it.
      m_proxyInfo.autoDetectScriptUrl = wide;
    }
  }
  U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"exit", answer));
  return answer;
}

int UEventHandlerImpl::ParseProxySettings(LPCWSTR url, UProxyInfo* answer) {
  constexpr WCHAR kFunction[] = u"UEventHandlerImpl::ParseProxySettings";
  U_LOG(U_LOG_DEBUG, kFunction, u"enter");
  // A fixed proxy with no host or with port 0 is refused, and the lookup then switches the
  // fixed-proxy mode off.
  if (m_proxyInfo.proxyHost.GetLength() == 0 || m_proxyInfo.proxyPort == 0) {
    U_LOG(U_LOG_INFO, kFunction, u"Invalid proxy. Exit");
    return ERROR_INVALID_PARAMETER;
  }
  bool bypassed = false;
  // The URL is parsed only when there is a list to test it against.
  if (m_proxyInfo.proxyBypass.GetLength() > 0) {
    const CString host = ProxyUrlHost(url);
    U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"parsed URL", host));
    bypassed = ProxyBypassMatches(m_proxyInfo.proxyBypass, host);
  }
  // A bypassed URL is answered direct; proxyHost and proxyPort in answer stay as they were.
  if (bypassed) {
    answer->useProxy = 0;
  } else {
    answer->useProxy = 1;
    answer->proxyHost = m_proxyInfo.proxyHost;
    answer->proxyPort = m_proxyInfo.proxyPort;
  }
  U_LOG(U_LOG_DEBUG, kFunction, u"Exit (0)");
  return 0;
}

// A lookup checks the per-URL table first, then autodetection, then the configured script, then
// the fixed proxy. Each later mode runs only while answer->useProxy is 0, and the value the caller
// passed in counts too. A failing mode is switched off for later lookups, and the outcome is
// written to the table.
int UEventHandlerImpl::mEventHandlerFindProxyForUrl(LPCWSTR url, UProxyInfo* answer) {
  U_LOG(U_LOG_DEBUG, kFind, u"enter");
  int result = 0;
  try {
    if (!answer) U_THROW(kFind, u"EXCEPTION - %s", u"Invalid argument: proxy info");
    // The cache lock comes first, then the decisions mutex; SetProxy and SetProxyForUrl take them
    // in the same order.
    CacheLock lock(*this);
    if (lock.error()) {
      ERRORLOGLEVEL1(u"UEventHandlerImpl::mEventHandlerFindProxyForUrl() - can not acquire database lock - %d",
                     lock.error());
      return lock.error();
    }
    // Recursive because MigrateProxySettings calls mEventHandlerSetProxy, which takes this mutex
    // again on the same thread.
    std::lock_guard<std::recursive_mutex> decisions(m_proxyDecisions);
    U_LOG(U_LOG_TRACE, kFind, u"lock acquired");
    // System settings are read again only when a refresh is pending and the handler follows the
    // system.
    if (m_bRefreshSystemProxySettings && m_proxyInfo.useSystemSettings) MigrateProxySettings();

    if (url) {
      UHashTableItem* item = m_proxyForUrl.findItem(url);
      // A direct entry answers at once, and the modes below do not run.
      if (item && item->m_value == kDirect) {
        answer->useProxy = 0;
        U_LOG(U_LOG_DEBUG, kFind, u"exit (DIRECT)");
        return 0;
      }
      if (item && item->m_value.GetLength() > 0) {
        int port = 0;
        // Host is written straight into answer; the port goes through a local and is copied only
        // on success.
        if (ReadRememberedProxy(item->m_value, answer->proxyHost, port)) {
          answer->useProxy = 1;
          answer->proxyPort = port;
          return 0;
        }
        // An unreadable entry is dropped, so the modes below decide again and the result is
        // written back at the end.
        m_proxyForUrl.deleteItem(url);
      }
    }

    // One script mode: fetch the script unless it is loaded, then run it; 0 when it answered.
    auto runScript = [&](const CString& scriptUrl, CString& script) {
      int failed = 0;
      if (script.GetLength() == 0) failed = DownloadAutoconfigScript(scriptUrl, script);
      if (!failed) {
        const CString text = script;
        failed = ExecuteAutoconfigScript(url, text, answer);
      }
      return failed;
    };

    if (m_proxyInfo.autoDetect) {
      int failed = 0;
      // A URL is detected only when none is known yet.
      if (m_proxyInfo.autoDetectScriptUrl.GetLength() == 0) failed = AutodetectProxySettings();
      if (!failed) failed = runScript(CString(m_proxyInfo.autoDetectScriptUrl), m_proxyInfo.autoDetectScript);
      // Any failure switches autodetection off, so later lookups skip it.
      if (failed) m_proxyInfo.autoDetect = 0;
    }

    if (!answer->useProxy && m_proxyInfo.autoConfig) {
      // An empty script URL switches the mode off, just like a failed fetch or run.
      if (m_proxyInfo.autoConfigUrl.GetLength() == 0 ||
          runScript(CString(m_proxyInfo.autoConfigUrl), m_proxyInfo.autoConfigScript) != 0)
        m_proxyInfo.autoConfig = 0;
    }

    if (!answer->useProxy && m_proxyInfo.useProxy) {
      // An invalid fixed proxy switches that mode off.
      if (ParseProxySettings(url, answer) != 0) m_proxyInfo.useProxy = 0;
    }

    U_LOG(U_LOG_DEBUG, kFind,
          formatMessage(u"exit %1(%2,%3)", answer->useProxy, answer->proxyHost, answer->proxyPort));
    // A lookup without a URL is never looked up again: nothing to remember it by.
    if (url) {
      CString remembered = kDirect;
      // "%s:%d" gives, for example, "p1.corp.lan:8080", the form ReadRememberedProxy reads on its
      // fast path.
      if (answer->useProxy)
        remembered.Format(u"%s:%d", static_cast<LPCWSTR>(answer->proxyHost), answer->proxyPort);
      m_proxyForUrl.setProperty(url, remembered);
    }
  }
  PROXY_CATCH_RESULT(kFind, result)
  return result;
}

// Lets a caller set the table entry for a URL; the next FindProxyForUrl for it answers from the
// entry without running any mode.
int UEventHandlerImpl::mEventHandlerSetProxyForUrl(LPCWSTR url, UProxyInfo* answer) {
  constexpr WCHAR kFunction[] = u"UEventHandlerImpl::mEventHandlerSetProxyForUrl";
  int result = 0;
  try {
    if (!answer) U_THROW(kFunction, u"EXCEPTION - %s", u"Invalid argument: proxy info");
    CacheLock lock(*this);
    if (lock.error()) return lock.error();
    std::lock_guard<std::recursive_mutex> decisions(m_proxyDecisions);
    CString remembered = kDirect;
    if (answer->useProxy) remembered.Format(u"%s:%d", static_cast<LPCWSTR>(answer->proxyHost), answer->proxyPort);
    m_proxyForUrl.setProperty(url, remembered);
  }
  PROXY_CATCH_RESULT(kFunction, result)
  return result;
}

// A null settings pointer only marks the system settings for a fresh read at the next lookup.
int UEventHandlerImpl::mEventHandlerSetProxy(UProxyInfo* settings) {
  constexpr WCHAR kFunction[] = u"UEventHandlerImpl::mEventHandlerSetProxy";
  int result = 0;
  try {
    CacheLock lock(*this);
    if (lock.error()) {
      ERRORLOGLEVEL1(u"UEventHandlerImpl::mEventHandlerSetProxy() - can not acquire database lock - %d", lock.error());
      return lock.error();
    }
    std::lock_guard<std::recursive_mutex> decisions(m_proxyDecisions);
    if (!settings) {
      m_bRefreshSystemProxySettings = 1;
      return 0;
    }
    // A request to follow the system while a refresh is already pending only sets that mode; the
    // other fields are kept.
    if (settings->useSystemSettings && m_bRefreshSystemProxySettings) {
      m_proxyInfo.useSystemSettings = 1;
      return 0;
    }
    // Any other call marks a refresh pending; FindProxyForUrl acts on it only while
    // useSystemSettings is set.
    m_bRefreshSystemProxySettings = 1;
    const UProxyInfo& current = m_proxyInfo;
    // Only these fields count. A change to the detection script URL or to a loaded script text
    // alone neither clears the cache nor gets stored.
    const bool same = current.useSystemSettings == settings->useSystemSettings &&
                      current.autoDetect == settings->autoDetect && current.autoConfig == settings->autoConfig &&
                      current.autoConfigUrl == settings->autoConfigUrl && current.useProxy == settings->useProxy &&
                      current.proxyHost == settings->proxyHost && current.proxyPort == settings->proxyPort &&
                      current.proxyBypass == settings->proxyBypass;
    if (!same) {
      // A changed setting clears the cache before the new settings replace the old ones.
      clearProxyCache();
      m_proxyInfo = *settings;
    }
  }
  PROXY_CATCH_RESULT(kFunction, result)
  return result;
}
