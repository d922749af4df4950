/*
 * Implements the handler's event routing, its small setters and the brackets around cache access
 * and dialogs. HandleEvent unpacks each event's generic number and context pointers into the
 * arguments of one virtual operation, passes unknown events to the base, and turns any exception
 * into -1. Callback pairs are written and copied under m_callbackLock, while the window, policy
 * and flags are atomics. CacheLock and ModalUI read a pair once and release or end through that
 * same pair. showDialog picks the parent window and retries once on the desktop.
 */
#include "hostevents/event_handler_impl.h"

#include "base/exception.h"
#include "base/lock_callback.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "platform/commctrl.h"

UEventHandlerImpl::UEventHandlerImpl() {
  // Until EVENT_TYPE_SET_LOCK_CALLBACK installs another pair, every CacheLock acquires through
  // DefaultLockCallback with this handler as its context.
  m_lockCallback.callback = DefaultLockCallback;
  m_lockCallback.context = this;
  // The certificate chooser uses a list view.
  InitCommonControls();
}

UEventHandlerImpl::~UEventHandlerImpl() {
  // The remaining members go in reverse order of declaration: proxy credentials, the per-URL
  // table, the proxy settings, the client-certificate list, the server-certificate cache and
  // last the base with its DNS cache.
  m_clientCertList.deleteAll();
  // A handler that never opened the client-certificate store skips CertCloseStore, and the handle
  // is cleared so it is not closed twice.
  if (m_hClientCertStore) {
    CertCloseStore(m_hClientCertStore, 0);
    m_hClientCertStore = nullptr;
  }
}

int UEventHandlerImpl::HandleEvent(UEventType type, DWORD number, void* pContext1, void* pContext2,
                                   LPCWSTR szDescr) {
  constexpr LPCWSTR kFunction = u"UEventHandlerImpl::HandleEvent";
  try {
    switch (type) {
      case EVENT_TYPE_VERIFY_SSL_CERT:
        return mEventHandlerVerifySSLCert(static_cast<LPCWSTR>(pContext1), static_cast<PCCERT_CONTEXT>(pContext2));
      case EVENT_TYPE_CONNECT_FAILED:
        // The connect type comes from number narrowed to USHORT, so 0x10005 becomes 5; the error
        // code travels in the pointer bits of pContext2.
        return mEventHandlerConnectFailed(static_cast<LPCWSTR>(pContext1), static_cast<USHORT>(number),
                                          static_cast<DWORD>(reinterpret_cast<DWORD_PTR>(pContext2)), szDescr);
      case EVENT_NEED_TO_RECONNECT:
        return m_EventHandlerNeedToReconnect(static_cast<LPCWSTR>(pContext1));
      case EVENT_TYPE_SELECT_CLIENT_CERT:
        // For this event number is the store location, and no store name is passed.
        return mEventHandlerSelectClientCert(szDescr, static_cast<SecPkgContext_IssuerListInfoEx*>(pContext1), number,
                                             static_cast<PCCERT_CONTEXT*>(pContext2), nullptr);
      case EVENT_TYPE_FIND_PROXY_FOR_URL:
        // The URL arrives in pContext2 and the answer record in pContext1, the reverse of the
        // call's parameter order.
        return mEventHandlerFindProxyForUrl(static_cast<LPCWSTR>(pContext2), static_cast<UProxyInfo*>(pContext1));
      case EVENT_TYPE_REQUEST_PROXY_CREDENTIALS:
        return mEventHandlerRequestProxyCredentials(number, static_cast<ProxyCredentialsRequest*>(pContext1));
      case EVENT_TYPE_SET_WINDOW_HANDLE:
        return mEventHandlerSetWindowHandle(static_cast<HWND>(pContext1));
      case EVENT_TYPE_SET_UI_CALLBACK:
        return mEventHandlerSetUICallback(reinterpret_cast<UEventHandlerCallback>(pContext1), pContext2);
      case EVENT_TYPE_SET_LOCK_CALLBACK:
        return mEventHandlerSetLockCallback(reinterpret_cast<UEventHandlerCallback>(pContext1), pContext2);
      case EVENT_TYPE_SET_PROXY:
        return mEventHandlerSetProxy(static_cast<UProxyInfo*>(pContext1));
      case EVENT_TYPE_SET_PROXY_FOR_URL:
        return mEventHandlerSetProxyForUrl(static_cast<LPCWSTR>(pContext2), static_cast<UProxyInfo*>(pContext1));
      case EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST:
        return mEventHandlerSetClientCertForHost(szDescr, static_cast<PCCERT_CONTEXT>(pContext1));
      case EVENT_TYPE_SET_PROXY_CREDENTIALS:
        return mEventHandlerSetProxyCredentials(number, static_cast<ProxyCredentialsRequest*>(pContext1));
      case EVENT_NOTIFY_RECONNECT:
        return mEventHandlerNotifyReconnect(reinterpret_cast<WPARAM>(pContext1), static_cast<HWND>(pContext2));
      case EVENT_NOTIFY_TUNNEL_CLOSED:
        return mEventHandlerNotifyTunnelClosed(static_cast<HWND>(pContext2));
      case EVENT_TYPE_FIND_CLIENT_CERT_FOR_HOST:
        return mEventHandlerFindClientCertForHost(szDescr, static_cast<PCCERT_CONTEXT*>(pContext1));
      case EVENT_TYPE_PORT_REDIRECTOR_STATE_SET:
        // Any nonzero number becomes 1, so 7 enables just as 1 does.
        return mEventHandlerPortRedirectorStateSet(number ? 1 : 0);
      case EVENT_TYPE_UI_MODAL_STATE_GET:
        // The throw is caught below and logged, so a null output pointer answers -1.
        if (!pContext1) U_THROW(kFunction, u"EXCEPTION - %s", u"EVENT_TYPE_UI_MODAL_STATE_GET, pContext1 is NULL");
        return mEventHandlerModalUIStateGet(static_cast<int*>(pContext1));
      case EVENT_TYPE_CLEAR_LOCAL_URL_CACHE:
        return uEventHandlerClearLocalURLCache();
      case EVENT_TYPE_INIT_RESOURCES:
        return mEventHandlerInitResources(static_cast<HINSTANCE>(pContext1), static_cast<HINSTANCE>(pContext2));
      case EVENT_TYPE_SET_SSL_CERT_POLICY:
        return mEventHandlerSetSSLCertPolicy(static_cast<DWORD>(reinterpret_cast<DWORD_PTR>(pContext1)));
      default:
        // Event numbers this class does not route keep the base's behaviour.
        return UEventHandlerImplBase::HandleEvent(type, number, pContext1, pContext2, szDescr);
    }
  }
  U_CATCH_FORCED_UNWIND
  catch (const UBreakException&) {
  }
  catch (const UException& e) {
    ULogCaught(__FILE__, __LINE__, kFunction, e.getMessage());
  }
  catch (const std::exception& e) {
    ULogCaughtStandard(__FILE__, __LINE__, u"UEventHandlerImpl::HandleEvent() - EXCEPTION", e.what());
  }
  catch (...) {
    ULogCaught(__FILE__, __LINE__, kFunction, u"UEventHandlerImpl::HandleEvent() - EXCEPTION");
  }
  // Reached only after a caught exception, because every case and the default return; a
  // UBreakException also ends here, but without a log line.
  return -1;
}

int UEventHandlerImpl::mEventHandlerIsSessionClosed(int* closed) {
  // This handler never reports the session as closed; a null pointer is ignored.
  if (closed) *closed = 0;
  return U_EVENT_HANDLED;
}

int UEventHandlerImpl::mEventHandlerSetWindowHandle(HWND window) {
  // Stored atomically so dialogParent and isSilentMode read it without a lock;
  // INVALID_HANDLE_VALUE selects silent mode.
  m_hWnd.store(window);
  return U_EVENT_HANDLED;
}

int UEventHandlerImpl::mEventHandlerSetUICallback(UEventHandlerCallback callback, void* context) {
  // Callback and context change under one lock, so a reader never pairs the new callback with the
  // old context.
  std::lock_guard<std::mutex> guard(m_callbackLock);
  m_uiCallback.callback = callback;
  m_uiCallback.context = context;
  return U_EVENT_HANDLED;
}

int UEventHandlerImpl::mEventHandlerSetLockCallback(UEventHandlerCallback callback, void* context) {
  std::lock_guard<std::mutex> guard(m_callbackLock);
  m_lockCallback.callback = callback;
  m_lockCallback.context = context;
  return U_EVENT_HANDLED;
}

// HandleEvent routes no event here.
int UEventHandlerImpl::mEventHandlerReserved(void*) { return U_EVENT_NOT_HANDLED; }

int UEventHandlerImpl::mEventHandlerModalUIStateGet(int* flag) {
  // A null flag pointer is ignored but the event still counts as handled.
  if (flag) *flag = m_bModalUI.load() ? 1 : 0;
  return U_EVENT_HANDLED;
}

int UEventHandlerImpl::mEventHandlerInitResources(HINSTANCE chooserModule, HINSTANCE dialogModule) {
  m_hChooserModule.store(chooserModule);
  m_hDialogModule.store(dialogModule);
  return U_EVENT_HANDLED;
}

int UEventHandlerImpl::mEventHandlerSetSSLCertPolicy(DWORD policy) {
  m_dwSSLCertPolicy.store(policy);
  return U_EVENT_HANDLED;
}

UEventHandlerImpl::CallbackPair UEventHandlerImpl::getLockCallback() const {
  std::lock_guard<std::mutex> guard(m_callbackLock);
  // Returned by value, so the caller keeps a stable copy after the lock is released.
  return m_lockCallback;
}

UEventHandlerImpl::CallbackPair UEventHandlerImpl::getUICallback() const {
  std::lock_guard<std::mutex> guard(m_callbackLock);
  return m_uiCallback;
}

UEventHandlerImpl::CacheLock::CacheLock(const UEventHandlerImpl& handler)
    : m_pair(handler.getLockCallback()), m_error(m_pair.callback ? m_pair.callback(1, m_pair.context, 0) : 0) {}

UEventHandlerImpl::CacheLock::~CacheLock() {
  // A refused acquisition, or an absent callback, releases nothing.
  if (m_error == 0 && m_pair.callback) m_pair.callback(0, m_pair.context, 0);
}

UEventHandlerImpl::ModalUI::ModalUI(UEventHandlerImpl& handler)
    : m_handler(handler), m_pair(handler.getUICallback()), m_refused(0) {
  // The flag is raised before the begin call, so a modal-state query made from inside that
  // callback already reads 1.
  m_handler.m_bModalUI.store(1);
  if (m_pair.callback) m_refused = m_pair.callback(1, m_pair.context, 0);
  if (m_refused) m_handler.m_bModalUI.store(0);
}

UEventHandlerImpl::ModalUI::~ModalUI() {
  // On a refusal nothing began and the constructor already cleared the flag.
  if (m_refused) return;
  m_handler.m_bModalUI.store(0);
  if (m_pair.callback) m_pair.callback(0, m_pair.context, 0);
}

HWND UEventHandlerImpl::dialogParent() const {
  const HWND own = m_hWnd.load();
  // IsWindow fails for null and for INVALID_HANDLE_VALUE, so silent mode also parents to the
  // desktop.
  return IsWindow(own) ? own : GetDesktopWindow();
}

INT_PTR UEventHandlerImpl::showDialog(LPCWSTR function, int templateId, DLGPROC procedure, LPARAM parameter) {
  const HWND parent = dialogParent();
  const HINSTANCE module = m_hDialogModule.load();
  INT_PTR result = DialogBoxParamW(module, MAKEINTRESOURCEW(templateId), parent, procedure, parameter);
  if (result != -1) return result;
  // The error code is read at once, before the logging calls run.
  DWORD error = GetLastError();
  U_LOG(U_LOG_WARNING, function, formatMessage(u"Failed to display dialog", SGetErrorMessage(error)));
  // The retry happens at most once, only for access denied, and only when the first parent was not
  // already the desktop.
  if (error == ERROR_ACCESS_DENIED && parent != GetDesktopWindow()) {
    U_LOG(U_LOG_WARNING, function, u"Retrying dialog ");
    result = DialogBoxParamW(module, MAKEINTRESOURCEW(templateId), GetDesktopWindow(), procedure, parameter);
    if (result == -1) {
      error = GetLastError();
      U_LOG(U_LOG_WARNING, function, formatMessage(u"Failed to display dialog", SGetErrorMessage(error)));
    }
  }
  // The result is the first dialog's, the retry's, or -1 when both attempts failed.
  return result;
}
