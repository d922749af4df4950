/*
 * Forwards each tunnel-stack event to a host-supplied IUEventHandler through a single HandleEvent
 * call. Each entry point packs its arguments into the event's number slot, two untyped context
 * pointers and the description string. Every entry point checks the handler pointer first; when it
 * is null, notSupplied logs at kInfo or kVerbose and returns a fallback answer without calling
 * anything. A few entry points do more than forward: the proxy lookup empties its outputs and
 * copies the answer back, the proxy setters build a stack record that lives only for the call, and
 * the host-name resolver seeds its output before asking. The process-wide default handler is an
 * atomic pointer, read and written without a lock.
 */
#include "channel/event_handler.h"

#include <atomic>

#include "base/message_format.h"

namespace {

// Null until USetDefaultEventHandler stores a handler. Atomic load and store are sequentially
// consistent by default, so a pointer stored on one thread is read whole on another. Nothing here
// owns or deletes the object it points to.
std::atomic<IUEventHandler*> g_defaultEventHandler{nullptr};

// The level of the "not supplied" line: 48 for the entries the host must know about, 112
// for the others.
constexpr int kInfo = 48;
constexpr int kVerbose = 112;

// answer defaults to U_EVENT_NOT_HANDLED (3). A caller overrides it only where a missing handler
// must mean something stronger, as the certificate check does with TRUST_E_FAIL.
int notSupplied(LPCWSTR function, int level, int answer = U_EVENT_NOT_HANDLED) {
  U_LOG(level, function, u"event handler pointer not supplied");
  return answer;
}

// DWORD_PTR is pointer-sized, so a plain number can travel in a void* context slot and the handler
// casts it back; for example, error code 5 arrives as the pointer value 5.
void* asContext(DWORD_PTR value) { return reinterpret_cast<void*>(value); }

}  // namespace

IUEventHandler* UGetDefaultEventHandler() { return g_defaultEventHandler.load(); }
// Overwrites the previous pointer without releasing it. Storing null sends a caller that later
// passes UGetDefaultEventHandler() to an entry point down the not-supplied path.
void USetDefaultEventHandler(IUEventHandler* handler) { g_defaultEventHandler.store(handler); }

int uEventHandlerVerifySSLCert(IUEventHandler* handler, LPCWSTR host, PCCERT_CONTEXT certificate) {
  if (!handler) return notSupplied(u"uEventHandlerVerifySSLCert()", kInfo, static_cast<int>(TRUST_E_FAIL));
  // The host goes in context 1 and the certificate in context 2. The const_casts are there only
  // because the slots are non-const void*.
  return handler->HandleEvent(EVENT_TYPE_VERIFY_SSL_CERT, 0, const_cast<WCHAR*>(host),
                              const_cast<CERT_CONTEXT*>(certificate), nullptr);
}

int uEventHandlerConnectFailed(IUEventHandler* handler, LPCWSTR text, USHORT connectType, DWORD errorCode,
                               LPCWSTR description) {
  if (!handler) return notSupplied(u"uEventHandlerConnectFailed()", kInfo);
  // connectType rides in the number slot, and the error code rides in context 2 as a pointer-sized
  // value.
  return handler->HandleEvent(EVENT_TYPE_CONNECT_FAILED, connectType, const_cast<WCHAR*>(text),
                              asContext(errorCode), description);
}

int uEventHandlerNeedReconnect(IUEventHandler* handler) {
  if (!handler) return notSupplied(u"uEventHandlerNeedReconnect()", kVerbose);
  return handler->HandleEvent(EVENT_NEED_TO_RECONNECT, 0, const_cast<WCHAR*>(u""), nullptr, nullptr);
}

int uEventHandlerSelectClientCert(IUEventHandler* handler, LPCWSTR host, void* issuerList, DWORD storeLocation,
                                  PCCERT_CONTEXT* certificate) {
  if (!handler) return notSupplied(u"uEventHandlerSelectClientCert()", kInfo);
  // The slot order differs from the parameter order: the store location is the number, the issuer
  // list is context 1, the out-pointer for the certificate is context 2, and the host is the
  // description.
  return handler->HandleEvent(EVENT_TYPE_SELECT_CLIENT_CERT, storeLocation, issuerList, certificate, host);
}

int uEventHandlerFindProxyForUrl(IUEventHandler* handler, LPCWSTR url, CString& proxyHost, int& proxyPort) {
  // The outputs are cleared before the null-handler check, so every path leaves them empty unless
  // the handler answered 0 with useProxy set.
  proxyHost.Empty();
  proxyPort = 0;
  if (!handler) return notSupplied(u"uEventHandlerFindProxyForUrl()", kVerbose);
  // answer starts from the UProxyInfo defaults (useProxy 0), so a handler that returns 0 without
  // writing to it yields no proxy.
  UProxyInfo answer;
  int result = handler->HandleEvent(EVENT_TYPE_FIND_PROXY_FOR_URL, 0, &answer, const_cast<WCHAR*>(url), nullptr);
  // For example, a handled answer with useProxy 1, host "proxy" and port 8080 is copied out. A
  // handled answer with useProxy 0 leaves the outputs empty but still returns 0.
  if (result == U_EVENT_HANDLED && answer.useProxy) {
    proxyHost = answer.proxyHost;
    proxyPort = answer.proxyPort;
  }
  return result;
}

// Uses the same event number as the lookup, but context 1 carries a filled record for the host to
// take rather than an empty one to answer.
int uEventHandlerFindProxyForUrl(IUEventHandler* handler, LPCWSTR url, LPCWSTR proxyHost, int proxyPort) {
  if (!handler) return notSupplied(u"uEventHandlerFindProxyForUrl()", kVerbose);
  UProxyInfo record;
  record.useSystemSettings = 0;
  record.autoDetect = 1;
  // A null host gives useProxy 0; the port is still sent as given.
  record.useProxy = (proxyHost && *proxyHost) ? 1 : 0;
  record.proxyHost = proxyHost;
  record.proxyPort = proxyPort;
  return handler->HandleEvent(EVENT_TYPE_FIND_PROXY_FOR_URL, 0, &record, const_cast<WCHAR*>(url), nullptr);
}

int uEventHandlerRequestProxyCredentials(IUEventHandler* handler, ProxyCredentialsRequest* request) {
  if (!handler) return notSupplied(u"uEventHandlerRequestProxyCredentials()", kVerbose);
  return handler->HandleEvent(EVENT_TYPE_REQUEST_PROXY_CREDENTIALS, 0, request, nullptr, nullptr);
}

int uEventHandlerSetWindowHandle(IUEventHandler* handler, HWND window) {
  if (!handler) return notSupplied(u"uEventHandlerSetWindowHandle()", kInfo);
  return handler->HandleEvent(EVENT_TYPE_SET_WINDOW_HANDLE, 0, window, nullptr, nullptr);
}

int uEventHandlerSetUICallback(IUEventHandler* handler, UEventHandlerCallback callback, void* context) {
  if (!handler) return notSupplied(u"uEventHandlerSetUICallback()", kInfo);
  return handler->HandleEvent(EVENT_TYPE_SET_UI_CALLBACK, 0, reinterpret_cast<void*>(callback), context, nullptr);
}

int uEventHandlerSetLockCallback(IUEventHandler* handler, UEventHandlerCallback callback, void* context) {
  if (!handler) return notSupplied(u"uEventHandlerSetLockCallback()", kInfo);
  return handler->HandleEvent(EVENT_TYPE_SET_LOCK_CALLBACK, 0, reinterpret_cast<void*>(callback), context, nullptr);
}

int uEventHandlerSetProxy(IUEventHandler* handler, UProxyInfo* settings) {
  if (!handler) return notSupplied(u"uEventHandlerSetProxy()", kVerbose);
  return handler->HandleEvent(EVENT_TYPE_SET_PROXY, 0, settings, nullptr, nullptr);
}

int uEventHandlerIsUpInternetConnection(IUEventHandler* handler) {
  if (!handler) return notSupplied(u"uEventHandlerIsUpInternetConnection()", kVerbose);
  return handler->HandleEvent(EVENT_TYPE_IS_OPEN_CONNECTION, 0, nullptr, nullptr, nullptr);
}

int uEventHandlerSetClientCertForHost(IUEventHandler* handler, LPCWSTR host, PCCERT_CONTEXT certificate) {
  if (!handler) return notSupplied(u"uEventHandlerSetClientCertForHost()", kInfo);
  return handler->HandleEvent(EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST, 0, const_cast<CERT_CONTEXT*>(certificate), nullptr,
                              host);
}

int uEventHandlerSetProxyCredentials(IUEventHandler* handler, LPCWSTR keyText, LPCWSTR realm, LPCWSTR prompt,
                                     LPCWSTR scheme, LPCWSTR user, LPCWSTR domain, LPCWSTR password) {
  if (!handler) return notSupplied(u"uEventHandlerSetProxyCredentials()", kVerbose);
  // The three credential texts are copied into local CStrings because the record holds CString
  // pointers. These locals and the record end at return, so a handler must copy anything it keeps.
  // digest stays null.
  CString userText(user), domainText(domain), passwordText(password);
  ProxyCredentialsRequest record;
  record.keyText = keyText;
  record.realm = realm;
  record.prompt = prompt;
  record.scheme = scheme;
  record.user = &userText;
  record.domain = &domainText;
  record.password = &passwordText;
  return handler->HandleEvent(EVENT_TYPE_SET_PROXY_CREDENTIALS, 0, &record, nullptr, nullptr);
}

int uEventHandlerNotifyReconnect(IUEventHandler* handler, DWORD_PTR value, HWND window) {
  if (!handler) return notSupplied(u"uEventHandlerNotifyReconnect()", kVerbose);
  // value rides in context 1 as a pointer-sized number, and the window goes in context 2.
  return handler->HandleEvent(EVENT_NOTIFY_RECONNECT, 0, asContext(value), window, nullptr);
}

int uEventHandlerResolveHostName(IUEventHandler* handler, LPCWSTR host, DWORD index, CString* address) {
  // Checked before the handler, so a null output answers U_EVENT_NOT_AVAILABLE even when no
  // handler exists, and it logs at level 2 instead of the not-supplied level.
  if (!address) {
    U_LOG(2, u"uEventHandlerResolveHostName()", u"Invalid argument: pszIPAddress");
    return U_EVENT_NOT_AVAILABLE;
  }
  *address = host;
  if (!handler) return notSupplied(u"uEventHandlerResolveHostName()", kVerbose);
  // index rides in the number slot, the output goes in context 1, and the host is passed again as
  // the description.
  return handler->HandleEvent(EVENT_RESOLVE_HOST_NAME, index, address, nullptr, host);
}

int uEventHandlerSetPreferredIPForHostName(IUEventHandler* handler, LPCWSTR host, LPCWSTR address) {
  if (!handler) return notSupplied(u"uEventHandlerSetPreferredIPForHostName()", kVerbose);
  return handler->HandleEvent(EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME, 0, const_cast<WCHAR*>(address), nullptr,
                              host);
}

int uEventHandlerNotifyTunnelClosed(IUEventHandler* handler, HWND window) {
  if (!handler) return notSupplied(u"uEventHandlerNotifyTunnelClosed()", kVerbose);
  return handler->HandleEvent(EVENT_NOTIFY_TUNNEL_CLOSED, 0, nullptr, window, nullptr);
}

int uEventHandlerStartQELD(IUEventHandler* handler, LPCWSTR host, USHORT port, LPCWSTR session, DWORD flags) {
  if (!handler) return notSupplied(u"uEventHandlerStartQELD()", kInfo);
  // port is passed by the address of this by-value parameter, so the pointer is valid only while
  // HandleEvent runs.
  return handler->HandleEvent(EVENT_TYPE_QELD_START, flags, const_cast<WCHAR*>(host), &port, session);
}

int uEventHandlerStopQELD(IUEventHandler* handler) {
  if (!handler) return notSupplied(u"uEventHandlerStopQELD()", kInfo);
  return handler->HandleEvent(EVENT_TYPE_QELD_STOP, 0, nullptr, nullptr, nullptr);
}

int uEventHandlerTunnelSettingsGet(IUEventHandler* handler, CString* settings) {
  if (!handler) return notSupplied(u"uEventHandlerTunnelSettingsGet()", kInfo);
  return handler->HandleEvent(EVENT_TYPE_TUNNEL_SETTINGS_GET, 0, settings, nullptr, nullptr);
}

int uEventHandlerTunnelRemoteHostResolve(IUEventHandler* handler, const CString& host, DWORD family,
                                         CString* address, int* resultCode) {
  if (!handler) return notSupplied(u"uEventHandlerTunnelRemoteHostResolve()", kInfo);
  // family is the number, resultCode is context 1, the address output is context 2, and the host
  // string is the description.
  return handler->HandleEvent(EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, family, resultCode, address, host);
}

int uEventHandlerLithweaveCtrlChannelOnClose(IUEventHandler* handler, DWORD reason) {
  if (!handler) return notSupplied(u"uEventHandlerLithweaveCtrlChannelOnClose()", kInfo);
  return handler->HandleEvent(EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_CLOSED, reason, nullptr, nullptr, nullptr);
}

int uEventHandlerLithweaveCtrlChannelOnNewConfiguration(IUEventHandler* handler) {
  if (!handler) return notSupplied(u"uEventHandlerLithweaveCtrlChannelOnNewConfiguration()", kInfo);
  return handler->HandleEvent(EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_NEW_CONFIG, 0, nullptr, nullptr, nullptr);
}

int uEventHandlerNAResourceConfigGet(IUEventHandler* handler, LPCWSTR resourceId, void* settings, void* second) {
  if (!handler) return notSupplied(u"uEventHandlerNAResourceConfigGet()", kInfo);
  // resourceId becomes the description, and both settings pointers pass through untouched.
  return handler->HandleEvent(EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET, 0, settings, second, resourceId);
}

int uEventHandlerTunnelCodecsGet(IUEventHandler* handler, LPCWSTR resourceId, void* settingsList) {
  if (!handler) return notSupplied(u"uEventHandlerTunnelCodecsGet()", kInfo);
  return handler->HandleEvent(EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET, 0, settingsList, nullptr, resourceId);
}

int uEventHandlerStartPortRedirector(IUEventHandler* handler, int enable) {
  if (!handler) return notSupplied(u"uEventHandlerStartPortRedirector()", kInfo);
  // Any nonzero enable collapses to 1; for example, enable 7 sends number 1.
  return handler->HandleEvent(EVENT_TYPE_PORT_REDIRECTOR_STATE_SET, enable ? 1 : 0, nullptr, nullptr, nullptr);
}

int uEventHandlerLithweaveConfGenerationGet(IUEventHandler* handler, int* generation) {
  if (!handler) return notSupplied(u"uEventHandlerLithweaveConfGenerationGet()", kInfo);
  return handler->HandleEvent(EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION, 0, generation, nullptr, nullptr);
}

int uEventHandlerModalUIStateGet(IUEventHandler* handler, int* flag) {
  if (!handler) return notSupplied(u"uEventHandlerModalUIStateGet()", kInfo);
  return handler->HandleEvent(EVENT_TYPE_UI_MODAL_STATE_GET, 0, flag, nullptr, nullptr);
}

int uEventHandlerClearLocalDNSCache(IUEventHandler* handler) {
  if (!handler) return notSupplied(u"uEventHandlerClearLocalDNSCache()", kVerbose);
  return handler->HandleEvent(EVENT_TYPE_CLEAR_LOCAL_DNS_CACHE, 0, nullptr, nullptr, nullptr);
}

int uEventHandlerClearLocalURLCache(IUEventHandler* handler) {
  if (!handler) return notSupplied(u"uEventHandlerClearLocalURLCache()", kVerbose);
  return handler->HandleEvent(EVENT_TYPE_CLEAR_LOCAL_URL_CACHE, 0, nullptr, nullptr, nullptr);
}

int uEventHandlerIsSessionClosed(IUEventHandler* handler, int* flag) {
  if (!handler) return notSupplied(u"uEventHandlerIsSessionClosed()", kInfo);
  return handler->HandleEvent(EVENT_TYPE_IS_SESSION_CLOSED, 0, flag, nullptr, nullptr);
}

int uEventHandlerSetSSLCertPolicy(IUEventHandler* handler, DWORD policy) {
  if (!handler) return notSupplied(u"uEventHandlerSetSSLCertPolicy()", kInfo);
  // The policy rides in context 1 as a pointer-sized number through asContext, not as a pointer to
  // a DWORD.
  return handler->HandleEvent(EVENT_TYPE_SET_SSL_CERT_POLICY, 0, asContext(policy), nullptr, nullptr);
}
