// The host's decision interface as the tunnel stack sees it: IUEventHandler with its one
// operation HandleEvent, the event numbers, and the C-style entry points through which the
// channels, tunnels and listeners raise one event each. The dispatch that answers the events
// lives above the tunnel stack and implements this interface.
//
// Answers, across all events: 0 handled (outputs filled), 3 not handled here (also: no
// handler), 5 not available or refused, -1 an exception caught by the dispatch, otherwise
// the event's own error code.
//
// The process-wide handler pointer is what every channel and chain takes at construction;
// the client core sets it once its handler exists. A handler must outlive every object that
// took its pointer.
#pragma once

#include "base/cstring.h"
#include "base/object.h"
#include "platform/wincrypt.h"
#include "platform/windows.h"

enum UEventType : DWORD {
  EVENT_TYPE_VERIFY_SSL_CERT = 1,
  EVENT_TYPE_CONNECT_FAILED = 2,
  EVENT_NEED_TO_RECONNECT = 3,
  EVENT_TYPE_SELECT_CLIENT_CERT = 4,
  EVENT_TYPE_FIND_PROXY_FOR_URL = 5,
  EVENT_TYPE_REQUEST_PROXY_CREDENTIALS = 6,
  EVENT_TYPE_SET_WINDOW_HANDLE = 7,
  EVENT_TYPE_SET_UI_CALLBACK = 8,
  EVENT_TYPE_SET_LOCK_CALLBACK = 9,
  EVENT_TYPE_SET_PROXY = 10,
  EVENT_TYPE_SET_PROXY_FOR_URL = 11,
  EVENT_TYPE_ESTABLISH_CONNECTION = 12,
  EVENT_TYPE_CLOSE_CONNECTION = 13,
  EVENT_TYPE_LX_SESSION_CHECK_OR_CREATE = 14,
  EVENT_TYPE_LX_SESSION_GET_CURRENT = 15,
  EVENT_TYPE_IS_OPEN_CONNECTION = 16,
  EVENT_TYPE_GET_LX_URL = 17,
  EVENT_TYPE_GET_GET_CONNECTION_STATUS = 18,
  EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST = 19,
  EVENT_TYPE_SET_PROXY_CREDENTIALS = 20,
  EVENT_NOTIFY_RECONNECT = 21,
  EVENT_RESOLVE_HOST_NAME = 22,
  EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME = 23,
  EVENT_NOTIFY_TUNNEL_CLOSED = 24,
  EVENT_TYPE_FIND_CLIENT_CERT_FOR_HOST = 25,
  EVENT_TYPE_QELD_START = 26,
  EVENT_TYPE_QELD_STOP = 27,
  EVENT_TYPE_TUNNEL_SETTINGS_GET = 30,
  EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE = 31,
  EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_CLOSED = 32,
  EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_NEW_CONFIG = 33,
  EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET = 34,
  EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET = 35,
  EVENT_TYPE_PORT_REDIRECTOR_STATE_SET = 36,
  EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION = 37,
  EVENT_TYPE_UI_MODAL_STATE_GET = 38,
  EVENT_TYPE_GET_CERT_PASSWORD = 39,
  EVENT_TYPE_GET_CA_CERT = 40,
  EVENT_TYPE_FEC_CONF_GET = 41,
  EVENT_TYPE_CLEAR_LOCAL_DNS_CACHE = 42,
  EVENT_TYPE_CLEAR_LOCAL_URL_CACHE = 43,
  EVENT_TYPE_IS_SESSION_CLOSED = 44,
  EVENT_TYPE_INIT_RESOURCES = 45,
  EVENT_TYPE_SET_SSL_CERT_POLICY = 46,
  EVENT_TYPE_EXIT_CMD = 0x2000,
  EVENT_TYPE_CHANGE_TUNNEL_SID = 0x2001,
};

// Answers every handler and entry point shares.
constexpr int U_EVENT_HANDLED = 0;
constexpr int U_EVENT_NOT_HANDLED = 3;
constexpr int U_EVENT_NOT_AVAILABLE = 5;

// The proxy settings and the answer of a lookup; in an answer only useProxy, proxyHost and
// proxyPort carry meaning.
struct UProxyInfo {
  int useSystemSettings = 1;
  int autoDetect = 0;
  CString autoDetectScriptUrl;
  CString autoDetectScript;
  int autoConfig = 0;
  CString autoConfigUrl;
  CString autoConfigScript;
  int useProxy = 0;
  CString proxyHost;
  int proxyPort = 0;
  CString proxyBypass;
};

// The record of the two proxy-credentials events; the texts are lent for the call, the
// digest (16 bytes) and the three outputs are read and written.
struct ProxyCredentialsRequest {
  LPCWSTR keyText = nullptr;
  LPCWSTR realm = nullptr;
  LPCWSTR prompt = nullptr;
  LPCWSTR scheme = nullptr;
  BYTE* digest = nullptr;
  CString* user = nullptr;
  CString* domain = nullptr;
  CString* password = nullptr;  // in the protected form of UCryptedString
};

class IUEventHandler2;

class IUEventHandler : public UObject {
 public:
  ~IUEventHandler() override {}
  virtual int HandleEvent(UEventType type, DWORD number, void* pContext1, void* pContext2, LPCWSTR szDescr) = 0;
  virtual IUEventHandler2* GetEventHandler2() = 0;
};

// Three numbers, twelve strings and a fourth number.
struct UEventInfoRecord {
  DWORD number1 = 0;
  DWORD number2 = 0;
  DWORD number3 = 0;
  CString strings[12];
  DWORD number4 = 0;
};

class IUEventHandler2 : public UObject {
 public:
  ~IUEventHandler2() override {}
  virtual int GetStringPair(CString& first, CString& second) = 0;
  virtual int GetInfoRecord(UEventInfoRecord& record) = 0;
};

// (acquire or begin, context, reserved) -> 0 or an error.
typedef int (*UEventHandlerCallback)(int flag, void* context, int reserved);

// The process-wide handler pointer (null until the host sets it).
IUEventHandler* UGetDefaultEventHandler();
void USetDefaultEventHandler(IUEventHandler* handler);

// The entry points: with a handler, exactly one HandleEvent and its answer unchanged;
// without one, "event handler pointer not supplied" and 3 (TRUST_E_FAIL for the certificate
// check, so that no handler means rejection).
int uEventHandlerVerifySSLCert(IUEventHandler* handler, LPCWSTR host, PCCERT_CONTEXT certificate);
int uEventHandlerConnectFailed(IUEventHandler* handler, LPCWSTR text, USHORT connectType, DWORD errorCode,
                               LPCWSTR description);
int uEventHandlerNeedReconnect(IUEventHandler* handler);
// issuerList is a SecPkgContext_IssuerListInfoEx; the caller owns a certificate placed in
// *certificate when the answer is 0.
int uEventHandlerSelectClientCert(IUEventHandler* handler, LPCWSTR host, void* issuerList, DWORD storeLocation,
                                  PCCERT_CONTEXT* certificate);
// Empties host and port, asks; with answer 0 and a proxy named, fills them.
int uEventHandlerFindProxyForUrl(IUEventHandler* handler, LPCWSTR url, CString& proxyHost, int& proxyPort);
// Hands the host a proxy for the URL (automatic detection 1, use-proxy when a host is given).
int uEventHandlerFindProxyForUrl(IUEventHandler* handler, LPCWSTR url, LPCWSTR proxyHost, int proxyPort);
int uEventHandlerRequestProxyCredentials(IUEventHandler* handler, ProxyCredentialsRequest* request);
int uEventHandlerSetWindowHandle(IUEventHandler* handler, HWND window);
int uEventHandlerSetUICallback(IUEventHandler* handler, UEventHandlerCallback callback, void* context);
int uEventHandlerSetLockCallback(IUEventHandler* handler, UEventHandlerCallback callback, void* context);
int uEventHandlerSetProxy(IUEventHandler* handler, UProxyInfo* settings);
int uEventHandlerIsUpInternetConnection(IUEventHandler* handler);
int uEventHandlerSetClientCertForHost(IUEventHandler* handler, LPCWSTR host, PCCERT_CONTEXT certificate);
int uEventHandlerSetProxyCredentials(IUEventHandler* handler, LPCWSTR keyText, LPCWSTR realm, LPCWSTR prompt,
                                     LPCWSTR scheme, LPCWSTR user, LPCWSTR domain, LPCWSTR password);
int uEventHandlerNotifyReconnect(IUEventHandler* handler, DWORD_PTR value, HWND window);
// Copies the host into the output first, so an unanswered event leaves the host there; a
// null output answers 5 before anything else.
int uEventHandlerResolveHostName(IUEventHandler* handler, LPCWSTR host, DWORD index, CString* address);
int uEventHandlerSetPreferredIPForHostName(IUEventHandler* handler, LPCWSTR host, LPCWSTR address);
int uEventHandlerNotifyTunnelClosed(IUEventHandler* handler, HWND window);
int uEventHandlerStartQELD(IUEventHandler* handler, LPCWSTR host, USHORT port, LPCWSTR session, DWORD flags);
int uEventHandlerStopQELD(IUEventHandler* handler);
int uEventHandlerTunnelSettingsGet(IUEventHandler* handler, CString* settings);
int uEventHandlerTunnelRemoteHostResolve(IUEventHandler* handler, const CString& host, DWORD family,
                                         CString* address, int* resultCode);
int uEventHandlerLithweaveCtrlChannelOnClose(IUEventHandler* handler, DWORD reason);
int uEventHandlerLithweaveCtrlChannelOnNewConfiguration(IUEventHandler* handler);
int uEventHandlerNAResourceConfigGet(IUEventHandler* handler, LPCWSTR resourceId, void* settings, void* second);
int uEventHandlerTunnelCodecsGet(IUEventHandler* handler, LPCWSTR resourceId, void* settingsList);
int uEventHandlerStartPortRedirector(IUEventHandler* handler, int enable);
int uEventHandlerLithweaveConfGenerationGet(IUEventHandler* handler, int* generation);
int uEventHandlerModalUIStateGet(IUEventHandler* handler, int* flag);
int uEventHandlerClearLocalDNSCache(IUEventHandler* handler);
int uEventHandlerClearLocalURLCache(IUEventHandler* handler);
int uEventHandlerIsSessionClosed(IUEventHandler* handler, int* flag);
int uEventHandlerSetSSLCertPolicy(IUEventHandler* handler, DWORD policy);
