// Proxy auto-configuration scripts: fetching a script's text over the tunnel stack's own HTTP
// (or from a file), running it through the script host and walking its answer.
#include <cstdlib>
#include <new>

#include "base/exception.h"
#include "base/file_helpers.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "base/url.h"
#include "gateway/lumbrix.h"
#include "hostevents/event_handler_impl.h"
#include "hostevents/pac_answer.h"
#include "hostevents/pac_parser.h"
#include "hostevents/proxy_settings.h"
#include "net/socket.h"
#include "platform/files.h"
#include "platform/objbase.h"

namespace {

// Function names passed to U_LOG so each message names the method it came from.
constexpr WCHAR kDownload[] = u"UEventHandlerImpl::DownloadAutoconfigScript";
constexpr WCHAR kLoad[] = u"UEventHandlerImpl::LoadAutoconfigScript";
constexpr WCHAR kExecute[] = u"UEventHandlerImpl::ExecuteAutoconfigScript";

// How long one proxy of a script's answer may take to accept a connection.
constexpr int kProxyTestSeconds = 10;

// The decimal value of a port text (leading blanks skipped, digits up to the first other
// character); 0 when there is none or it does not fit a port.
int PortValue(const CString& text) {
  // Example: " 8080" gives 8080, "80x" gives 80, "70000" gives 0 as soon as 70000 passes 65535,
  // and "" gives 0; checking after each digit keeps the value below 655360, well inside int.
  LPCWSTR p = text;
  while (*p == u' ' || *p == u'\t') ++p;
  int value = 0;
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    value = value * 10 + (*p - u'0');
    if (value > 65535) return 0;
  }
  return value;
}

bool StartsWith(LPCWSTR text, LPCWSTR prefix) {
  // Case-sensitive, and stops at text's terminator because it never equals a prefix character; so
  // a lower-case "proxy" entry does not match.
  for (; *prefix; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

// The proxies of one lookup, tested against the handler's DNS cache and with real connections.
class SocketProbe final : public IProxyAnswerProbe {
 public:
  // host is the host of the URL being looked up; cache is the handler's DNS cache, which must
  // outlive the probe.
  SocketProbe(UDNSCacheEx& cache, const CString& host) : m_cache(cache), m_host(host) {}
  CString preferredAddress() override {
    CString address;
    // Empty when the cache has no preferred address for the host, which WalkProxyAnswer treats as
    // no match.
    m_cache.GetPreferredIPForHostName(m_host, &address);
    return address;
  }
  bool reachable(const CString& host, int port) override {
    U_LOG(U_LOG_DEBUG, kExecute, formatMessage(u"try to connect", host, port));
    bool connected = false;
    // Only UException counts as unreachable; any other exception leaves this method and reaches
    // the caller's catch.
    try {
      USocketEx socket;
      socket.setHost(host);
      socket.setPort(static_cast<USHORT>(port));
      connected = socket.connect(kProxyTestSeconds) == 0;
      socket.close(FALSE);
    } catch (const UException& e) {
      U_LOG(U_LOG_DEBUG, kExecute, formatMessage(u"connect failed", host, port, e.getMessage()));
      connected = false;
    }
    if (connected) U_LOG(U_LOG_DEBUG, kExecute, formatMessage(u"connect succeeded", host, port));
    return connected;
  }

 private:
  UDNSCacheEx& m_cache;
  CString m_host;
};

// Enters COM for one run and leaves it again, only when entering succeeded.
class ComApartment {
 public:
  // Both S_OK and S_FALSE count as entered, and each needs its own CoUninitialize; a failed call
  // must not be balanced.
  ComApartment() : m_entered(SUCCEEDED(CoInitialize(nullptr))) {}
  ~ComApartment() {
    if (m_entered) CoUninitialize();
  }
  // Copying would uninitialise COM twice.
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool m_entered;
};

}  // namespace

bool WalkProxyAnswer(LPCWSTR answer, IProxyAnswerProbe& probe, CString& host, int& port) {
  if (!answer) return false;
  int tests = 0;
  LPCWSTR entry = answer;
  while (true) {
    while (*entry == u' ') ++entry;
    LPCWSTR end = entry;
    while (*end && *end != u';') ++end;
    // DIRECT means no proxy, even if later entries name proxies.
    if (StartsWith(entry, u"DIRECT")) return false;
    // SOCKS entries are passed over without a test; any other keyword ends the walk with no proxy.
    const bool socks = StartsWith(entry, u"SOCKS");
    if (!socks && !StartsWith(entry, u"PROXY")) return false;
    // Needs more than "PROXY" and one separating character; the text taken from there may carry
    // trailing blanks.
    if (!socks && end - entry > 6) {
      // The proxy text follows the keyword and its one space.
      const CString text(entry + 6, static_cast<int>(end - entry - 6));
      const int colon = text.ReverseFind(u':');
      // The last colon splits host from port; colon 0 (no host) or a port of 0 skips the entry.
      const int value = colon > 0 ? PortValue(text.Mid(colon + 1)) : 0;
      if (value != 0) {
        CString proxy = text.Left(colon);
        proxy.TrimLeft();
        proxy.TrimRight();
        const CString preferred = probe.preferredAddress();
        // A proxy equal to the URL host's preferred address is taken without a connection test and
        // not counted.
        bool take = preferred.GetLength() > 0 && preferred == proxy;
        if (!take) {
          // At most kMaxProxyAnswerTests connection tests per answer, each of up to
          // kProxyTestSeconds; one more candidate ends the walk with no proxy.
          if (tests == kMaxProxyAnswerTests) {
            U_LOG(U_LOG_WARNING, kExecute, formatMessage(u"Too many proxies in the script's answer; tested", tests));
            return false;
          }
          ++tests;
          take = probe.reachable(proxy, value);
        }
        if (take) {
          host = proxy;
          port = value;
          return true;
        }
      }
    }
    // End of the answer without an accepted proxy.
    if (!*end) return false;
    entry = end + 1;
  }
}

int UEventHandlerImpl::DownloadAutoconfigScript(LPCWSTR url, CString& script) {
  U_LOG(U_LOG_DEBUG, kDownload, u"enter");
  int scheme = 0, port = 0;
  CString host, path;
  // A null or unparsable URL fails before modal UI is entered.
  if (!url || !ParseURL(CString(url), scheme, host, path, port, false)) {
    U_LOG(U_LOG_WARNING, kDownload, u"Failed to download proxy auto-configuration script");
    return ERROR_INVALID_PARAMETER;
  }
  // Remains the result only when the fetch throws; every normal path sets it.
  int result = static_cast<int>(STG_E_INCOMPLETE);
  {
    // Held for the whole fetch and released when this block ends, before the exit log.
    ModalUI ui(*this);
    if (ui.refused()) {
      ERRORLOGLEVEL1(u"UEventHandlerImpl::DownloadAutoconfigScript:Cannot lock UI state. Abort download.");
      return ERROR_CANCELLED;
    }
    try {
      if (scheme == URL_SCHEME_FILE) {
        // For a file URL the parsed host and path together form the file name.
        const CString file = host + path;
        U_LOG(U_LOG_INFO, kDownload, formatMessage(u"Loading proxy auto-configuration from file", file));
        const int loaded = LoadAutoconfigScript(file, script);
        // A load error wins; an empty script also counts as failure.
        result = loaded != 0 ? loaded : script.GetLength() == 0 ? ERROR_INVALID_PARAMETER : 0;
      } else {
        // Fetched without the proxy channel: through a proxy, the download would ask for a proxy
        // lookup inside the lookup that wants the script. Without the session's cookie.
        DWORD flags = REQUEST_NO_PROXY | REQUEST_NO_COOKIE;
        if (scheme != URL_SCHEME_HTTPS) flags |= REQUEST_PLAIN_HTTP;
        script = ULumbrix::doGetRequestBody(host, static_cast<UINT>(port), nullptr, path, flags, 5);
        result = script.GetLength() == 0 ? ERROR_INVALID_PARAMETER : 0;
        // Checks the level first so the whole script is only formatted when it will be logged.
        if (result == 0 && ULogEnabled(U_LOG_TRACE)) U_LOG(U_LOG_TRACE, kDownload, formatMessage(u"script", script));
      }
    }
    U_CATCH_FORCED_UNWIND
    catch (const UException& e) {
      U_LOG(U_LOG_ERROR, kDownload, formatMessage(u"UEventHandlerImpl::DownloadAutoconfigScript: download failure", e.getMessage()));
    } catch (const std::exception& e) {
      ULogCaughtStandard(__FILE__, __LINE__, u"UEventHandlerImpl::DownloadAutoconfigScript: download failure", e.what());
    } catch (...) {
      ULogCaught(__FILE__, __LINE__, kDownload, u"UEventHandlerImpl::DownloadAutoconfigScript: download failure");
    }
  }
  U_LOG(U_LOG_DEBUG, kDownload, formatMessage(u"exit", result));
  return result;
}

int UEventHandlerImpl::LoadAutoconfigScript(LPCWSTR path, CString& script) {
  if (!path || !*path) {
    U_LOG(U_LOG_WARNING, kLoad, u"Invalid auto-configuration script file name");
    return ERROR_INVALID_PARAMETER;
  }
  int result = 0;
  UException saved;
  CString copy;
  try {
    CString source(path);
    // A network path is read through a local copy.
    if (path[0] == u'\\' && path[1] == u'\\') {
      copy = SGetTempFileName(SGetTempPath(), u"vemtopac", 0);
      if (!CopyFileW(path, copy, FALSE)) {
        const DWORD error = GetLastError();
        // The copy error code becomes the exception's code, which the catch boundary below turns
        // into the result.
        throw UException(static_cast<int>(error), UCutSourcePath(__FILE__), kLoad, __LINE__, u"EXCEPTION - %s",
                         u"Failed to copy auto-configuration script file");
      }
      source = copy;
    }
    script = readFromFile(source);
  }
  U_CATCH_BOUNDARY_RESULT(kLoad, u"UEventHandlerImpl::LoadAutoconfigScript() - EXCEPTION", saved, result)
  if (copy.GetLength()) DeleteFileW(copy);
  return result;
}

int UEventHandlerImpl::ExecuteAutoconfigScript(LPCWSTR url, LPCWSTR script, UProxyInfo* answer) {
  U_LOG(U_LOG_DEBUG, kExecute, u"enter");
  if (!answer) return ERROR_INVALID_PARAMETER;
  // Cleared first so every failing path, and an answer without a usable proxy, reports no proxy.
  answer->useProxy = 0;
  // Declared before the parser so COM is left only after the parser is quit and released.
  ComApartment com;
  CPACParser* parser = new (std::nothrow) CPACParser();
  if (!parser) {
    U_LOG(U_LOG_WARNING, kExecute, u"Failed to create PAC parser instance");
    return -1;
  }
  bool ready = parser->InitializeScriptFrame();
  if (!ready) {
    U_LOG(U_LOG_WARNING, kExecute, u"Failed to initialize PAC parser");
  } else if (!(ready = parser->LoadScript(script))) {
    U_LOG(U_LOG_WARNING, kExecute, u"Failed to load script into PAC parser");
  }
  if (!ready) {
    // Closing the engine also drops its reference on the parser as its site.
    parser->QuitScript();
    parser->Release();
    return -1;
  }

  const CString urlText(url ? url : u"");
  int scheme = 0, port = 0;
  CString host, path;
  if (!ParseURL(urlText, scheme, host, path, port, false))
    ParseURL(CString(u"https://") + urlText, scheme, host, path, port, false);

  LPWSTR text = nullptr;
  // The returned text is freed with std::free below, so it must come from the C allocator; null
  // text makes the walk return false.
  const bool answered = parser->FindProxyForURL(urlText, host, &text);
  ERRORLOGLEVEL48(u"UEventHandlerImpl::ExecuteAutoconfigScript::FindProxy return %d %s \n", answered ? 1 : 0,
                  text ? text : u"");
  if (answered) {
    int failed = 0;
    try {
      SocketProbe probe(m_dnsCache, host);
      CString proxyHost;
      int proxyPort = 0;
      if (WalkProxyAnswer(text, probe, proxyHost, proxyPort)) {
        answer->useProxy = 1;
        answer->proxyHost = proxyHost;
        answer->proxyPort = proxyPort;
      }
    }
    PROXY_CATCH_RESULT(kExecute, failed)
    if (failed) answer->useProxy = 0;
  }
  std::free(text);
  parser->QuitScript();
  parser->Release();

  // Logs -1 for an unanswered lookup so it is not confused with "no proxy".
  ERRORLOGLEVEL48(u"UEventHandlerImpl::ExecuteAutoconfigScript: use proxy = %d %s:%u\n",
                  answered ? answer->useProxy : -1, static_cast<LPCWSTR>(answer->proxyHost),
                  static_cast<unsigned>(answer->proxyPort));
  // Only a lookup the script did not answer fails; an answered lookup without a usable proxy
  // returns 0 with useProxy 0.
  if (!answered) {
    U_LOG(U_LOG_WARNING, kExecute, u"Failed to determine proxy server");
    return ERROR_INVALID_PARAMETER;
  }
  U_LOG(U_LOG_DEBUG, kExecute, u"exit - success");
  return 0;
}
