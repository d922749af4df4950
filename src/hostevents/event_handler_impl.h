// UEventHandlerImpl: the host's answers to the tunnel stack's events: server-certificate
// decisions with their cache, client-certificate selection with its per-host list, proxies and
// their credentials, failed connections, reconnects and closed tunnels. The client core
// derives from it and replaces some operations.
//
// HandleEvent runs on many threads at once and takes no lock itself. The caches are guarded
// by the lock callback (one lock for all of them; DefaultLockCallback until the owner installs
// its own); dialogs are bracketed by the UI callback and the modal-UI flag. Each callback is
// stored with its context as one pair under a small lock of its own, and an operation reads the
// pair once, so that a release or an end always goes to the callback that acquired or began,
// whatever a setter does meanwhile. The window handle, the policy and the two flags are atomic.
//
// No module here carries dialog templates, so every dialog fails at once (-1, the last error
// 1814): a dialog never holds the cache lock for long and no caller waits for a user.
#pragma once

#include <atomic>
#include <mutex>

#include "base/blob_list.h"
#include "base/cstring.h"
#include "base/hash_table.h"
#include "channel/event_handler.h"
#include "channel/proxy_authentication.h"
#include "hostevents/event_handler_impl_base.h"
#include "hostevents/url_zone.h"
#include "platform/sspi.h"
#include "platform/wincrypt.h"
#include "platform/windows.h"
#include "platform/winuser.h"
#include "servicehost/cert_info.h"

// The platform's chain context and certificate-selection record, used here by pointer only.
struct _CERT_CHAIN_CONTEXT;
struct tagCSSW;

// Dialog templates and controls of the handler's dialogs.
constexpr int kServerCertDialogId = 5001;      // untrusted server certificate
constexpr int kClientCertDialogId = 5006;      // client-certificate chooser
constexpr int kConnectFailedDialogId = 5009;   // connect failed
constexpr int kConnectFailedOkTextId = 5010;   // string: the OK button's text for connect type 5
constexpr int kProxyCredentialsDialogId = 5008;  // proxy user name, domain and password

// Window messages posted by the handler.
constexpr UINT kTunnelClosedMessage = 0x418;  // WM_USER + 24
constexpr UINT kReconnectMessage = 0x419;     // WM_USER + 25

// The record of the connect-failed dialog.
struct ConnectFailedDialogParams {
  LPCWSTR text = nullptr;
  USHORT connectType = 0;
  DWORD errorCode = 0;
  LPCWSTR description = nullptr;
};

// The record of the untrusted-server-certificate dialog: the chain-policy errors in the order
// found, the server's end certificate (may be null) and the host name.
struct ServerCertDialogParams {
  DWORD* errors = nullptr;
  DWORD errorCount = 0;
  PCCERT_CONTEXT certificate = nullptr;
  LPCWSTR host = nullptr;
};

// What ClientCertAutoSelect and the chooser dialog get: the certificate-selection record and
// the host name.
struct ClientCertChooserParams {
  tagCSSW* pCertSelect = nullptr;
  LPCWSTR host = nullptr;
};

// The dialog procedures (the dialogs' templates come from the module of event 45).
INT_PTR CALLBACK EventHandlerConnectFailedDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK EventHandlerViewCertDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK EventHandlerSelectCertDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
// The record is the ProxyCredentialsRequest of the request event.
INT_PTR CALLBACK EventHandlerProxyCredentialsDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);


class UEventHandlerImpl : public UEventHandlerImplBase {
 public:
  // A callback with its context, stored and read as one.
  struct CallbackPair {
    UEventHandlerCallback callback = nullptr;
    void* context = nullptr;
  };

  // Server-certificate policies.
  static constexpr DWORD kPolicyAcceptBuilt = 0;
  static constexpr DWORD kPolicyAskNewHosts = 1;  // initial
  // Store locations of the client-certificate store.
  static constexpr DWORD kCurrentUserStores = 0x10000;
  static constexpr DWORD kLocalMachineStores = 0x20000;
  // Answer of the operations that would show a dialog in silent mode.
  static constexpr int kSilentModeError = 1400;

  UEventHandlerImpl();
  ~UEventHandlerImpl() override;
  UEventHandlerImpl(const UEventHandlerImpl&) = delete;
  UEventHandlerImpl& operator=(const UEventHandlerImpl&) = delete;

  // Routes the handler's own events and passes every other number to the base; whatever is
  // thrown is logged and answered with -1.
  int HandleEvent(UEventType type, DWORD number, void* pContext1, void* pContext2, LPCWSTR szDescr) override;
  // Writes 0; 0.
  int mEventHandlerIsSessionClosed(int* closed) override;

  // Server certificates: 0 accepts, any other value rejects and is the reason.
  virtual int mEventHandlerVerifySSLCert(LPCWSTR host, PCCERT_CONTEXT certificate);
  // The dialog's result (4 retry, 5 cancel), 3 when no dialog may be shown, -1 when it failed.
  virtual int mEventHandlerConnectFailed(LPCWSTR text, USHORT connectType, DWORD errorCode, LPCWSTR description);
  // Client certificates: 0 with the choice (or null) in *certificate, 1 the user chose none,
  // 5 for a null output, 1400 silent mode, the callbacks' or the store's errors, -1.
  virtual int mEventHandlerSelectClientCert(LPCWSTR host, SecPkgContext_IssuerListInfoEx* issuers,
                                            DWORD storeLocation, PCCERT_CONTEXT* certificate, LPCWSTR storeName);
  virtual int mEventHandlerSetWindowHandle(HWND window);
  virtual int mEventHandlerSetUICallback(UEventHandlerCallback callback, void* context);
  virtual int mEventHandlerSetLockCallback(UEventHandlerCallback callback, void* context);
  virtual int mEventHandlerVerifyServerChainUI(LPCWSTR host, const _CERT_CHAIN_CONTEXT* chain);
  virtual int mEventHandlerVerifyServerChain(LPCWSTR host, const _CERT_CHAIN_CONTEXT* chain);
  // No event reaches it; 3.
  virtual int mEventHandlerReserved(void* argument);
  // Proxies and their credentials.
  virtual int mEventHandlerRequestProxyCredentials(DWORD number, ProxyCredentialsRequest* request);
  virtual int mEventHandlerSetProxyCredentials(DWORD number, ProxyCredentialsRequest* request);
  virtual int mEventHandlerSetProxy(UProxyInfo* settings);
  virtual int mEventHandlerFindProxyForUrl(LPCWSTR url, UProxyInfo* answer);
  virtual int mEventHandlerSetProxyForUrl(LPCWSTR url, UProxyInfo* answer);
  // Empties the proxy caches under the lock callback; 0 or the lock's refusal.
  virtual int uEventHandlerClearLocalURLCache();
  // 5 while the virtual adapter's installer runs (the loopback connection is dropped), else 3.
  virtual int m_EventHandlerNeedToReconnect(LPCWSTR text);
  // Post 0x419 (wParam value) or 0x418 to the window; 3 when it is not a window.
  virtual int mEventHandlerNotifyReconnect(WPARAM value, HWND window);
  virtual int mEventHandlerNotifyTunnelClosed(HWND window);
  // The remembered client-certificate choice of a host; 0 in every case.
  virtual int mEventHandlerSetClientCertForHost(LPCWSTR host, PCCERT_CONTEXT certificate);
  virtual int mEventHandlerFindClientCertForHost(LPCWSTR host, PCCERT_CONTEXT* certificate);
  // Answered by the client core; 5 here.
  virtual int mEventHandlerPortRedirectorStateSet(int enable);
  // Writes 1 while one of the handler's dialogs is up, else 0; 0.
  virtual int mEventHandlerModalUIStateGet(int* flag);
  virtual int mEventHandlerInitResources(HINSTANCE chooserModule, HINSTANCE dialogModule);
  virtual int mEventHandlerSetSSLCertPolicy(DWORD policy);

  // Not slots: the chain check with or without asking the user; the automatic choice of a
  // client certificate (1 decided, 0 the user has to choose).
  int mEventHandlerDisplayVerifyChain(LPCWSTR host, const _CERT_CHAIN_CONTEXT* chain, bool askUser);
  int ClientCertAutoSelect(ClientCertChooserParams* params);

  // Snapshots for tests and owners.
  HWND getWindowHandle() const { return m_hWnd.load(); }
  bool isSilentMode() const { return m_hWnd.load() == reinterpret_cast<HWND>(INVALID_HANDLE_VALUE); }
  DWORD getSSLCertPolicy() const { return m_dwSSLCertPolicy.load(); }
  void setSilentClientCertSelection(bool silent) { m_bSilentClientCertSelection.store(silent ? 1 : 0); }
  bool getSilentClientCertSelection() const { return m_bSilentClientCertSelection.load() != 0; }
  CallbackPair getLockCallback() const;
  CallbackPair getUICallback() const;

 protected:
  // The cache lock for one operation: acquires through the lock pair read once; the release
  // (in the destructor) goes to that same pair, and only when acquiring answered 0.
  class CacheLock {
   public:
    explicit CacheLock(const UEventHandlerImpl& handler);
    ~CacheLock();
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;
    // 0 when held, else the callback's refusal.
    int error() const { return m_error; }

   private:
    CallbackPair m_pair;
    int m_error;
  };

  // One dialog's bracket: sets the modal-UI flag and asks the UI pair (read once) to begin.
  // A refusal clears the flag again and ends nothing; otherwise the destructor clears the
  // flag and calls the same pair with 0.
  class ModalUI {
   public:
    explicit ModalUI(UEventHandlerImpl& handler);
    ~ModalUI();
    ModalUI(const ModalUI&) = delete;
    ModalUI& operator=(const ModalUI&) = delete;
    // 0 when the dialog may be shown, else the callback's refusal.
    int refused() const { return m_refused; }

   private:
    UEventHandlerImpl& m_handler;
    CallbackPair m_pair;
    int m_refused;
  };

  // Shows a dialog of the dialog module: parent the handler's window when it is a window, else
  // the desktop. A failed creation logs "Failed to display dialog" with the last error (level
  // 2) and, when that is ERROR_ACCESS_DENIED and the parent was the handler's window, retries
  // once with the desktop ("Retrying dialog "). The dialog's result or -1; `function` names
  // the caller in the log lines.
  INT_PTR showDialog(LPCWSTR function, int templateId, DLGPROC procedure, LPARAM parameter);
  // The parent window of a dialog: the handler's window when it is a window, else the desktop.
  HWND dialogParent() const;
  // Empties the proxy settings' script fields and the per-URL table; the caller holds the
  // cache lock.
  void clearProxyCache();

  // ---- Proxy settings (proxy_settings.cpp); the caller of each holds the cache lock ----
  // Reads the system's per-connection settings and applies them through mEventHandlerSetProxy;
  // 0 or the code of the failure, which is logged (what was read is applied all the same).
  int MigrateProxySettings();
  // Asks the platform for a proxy script's address into the settings; 0 or the last error.
  int AutodetectProxySettings();
  // The fixed proxy with its bypass list: 0 with the answer, 87 without a usable proxy.
  int ParseProxySettings(LPCWSTR url, UProxyInfo* answer);
  // The proxy scripts: fetching a script's text and running it for a URL. 0 on success, any
  // other value switches the script's mode off for the current settings (proxy_script.cpp).
  virtual int DownloadAutoconfigScript(LPCWSTR url, CString& script);
  virtual int ExecuteAutoconfigScript(LPCWSTR url, LPCWSTR script, UProxyInfo* answer);
  // A script file's text (a network path through a temporary copy, deleted again): 0, 87 for an
  // empty path, or the code of the failure.
  int LoadAutoconfigScript(LPCWSTR path, CString& script);

  // Members in the order their lifetimes require (see the destructor).
  std::atomic<HWND> m_hWnd{nullptr};  // -1: silent mode
  mutable std::mutex m_callbackLock;  // guards both pairs
  CallbackPair m_lockCallback;        // DefaultLockCallback with this handler as context
  std::atomic<BYTE> m_bModalUI{0};
  CallbackPair m_uiCallback;
  std::atomic<BYTE> m_bSilentClientCertSelection{0};
  std::atomic<DWORD> m_dwSSLCertPolicy{kPolicyAskNewHosts};
  UBlobList m_serverCertCache;        // host -> MD5 of an accepted certificate
  UCertContextList m_clientCertList;  // host -> chosen certificate or none
  HCERTSTORE m_hClientCertStore = nullptr;
  DWORD m_dwClientCertStoreLocation = kCurrentUserStores;
  std::atomic<HINSTANCE> m_hDialogModule{nullptr};
  std::atomic<HINSTANCE> m_hChooserModule{nullptr};
  UProxyInfo m_proxyInfo;                    // the current proxy settings
  int m_bRefreshSystemProxySettings = 1;     // read the system settings at the next lookup
  UPropertyList m_proxyForUrl;               // URL -> "host:port" or "DIRECT_CONNECTION"
  UProxyCredentialsList m_proxyCredentials;  // remembered proxy credentials

  // ---- Certificate decisions (server_cert_verify.cpp, client_cert_select.cpp) ----
  // Held inside the lock callback for the same span by every certificate decision: the cache,
  // the client-certificate list and its store stay whole when the owner installed no lock
  // callback, or one that locks nothing. Recursive, as a critical section is, for a callback
  // that raises an event again on the same thread.
  mutable std::recursive_mutex m_certDecisions;
  // The same for the proxy settings, the per-URL table and the credentials.
  mutable std::recursive_mutex m_proxyDecisions;
};
