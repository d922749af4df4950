// The connection events of UEventHandlerImpl: a failed connection, the loopback reconnect
// question, reconnect and tunnel-closed notices, the proxy caches' clearing and the port
// redirector (the client core's).
#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "hostevents/event_handler_impl.h"
#include "hostevents/process_check.h"

namespace {

// Controls of the connect-failed dialog.
constexpr int kErrorCodeControl = 6009;
constexpr int kDescriptionControl = 6010;
// Control that receives the caller's text.
constexpr int kTextControl = 6011;

// Results of the connect-failed dialog.
constexpr INT_PTR kRetry = 4;
constexpr INT_PTR kCancel = 5;
// Ends the dialog from WM_INITDIALOG when lParam carries no parameters.
constexpr INT_PTR kNoParameters = 3;

// The connect type whose OK button says what string 5010 says.
constexpr USHORT kConnectTypeWithOwnOkText = 5;

}  // namespace

// Shows the connect-failed dialog and returns its result: kRetry on OK, kCancel on Cancel,
// kNoParameters, or -1 when the dialog cannot be shown (as the tests show). Silent mode or a UI
// callback that refuses the modal UI throw before any dialog, so the answer stays
// U_EVENT_NOT_HANDLED. Every exception is caught here.
int UEventHandlerImpl::mEventHandlerConnectFailed(LPCWSTR text, USHORT connectType, DWORD errorCode,
                                                  LPCWSTR description) {
  constexpr LPCWSTR kFunction = u"UEventHandlerImpl::mEventHandlerConnectFailed";
  // formatMessage appends each argument after ", ", so type 5 and error 10060 log as "enter
  // (sConnectType, dwError)\n, 5, 10060".
  U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"enter (sConnectType, dwError)\n", connectType, errorCode));
  // Keeps this value whenever an exception skips the dialog.
  int answer = U_EVENT_NOT_HANDLED;
  try {
    if (isSilentMode())
      throw UException(kSilentModeError, UCutSourcePath(__FILE__), kFunction, __LINE__, u"EXCEPTION - %s",
                       u"can't display user interface due to silent mode");
    // The tests show the UI callback called with 1 here and with 0 when ui leaves scope, with the
    // modal flag up in between. A refused begin gets no end call.
    ModalUI ui(*this);
    if (ui.refused())
      throw UException(ui.refused(), UCutSourcePath(__FILE__), kFunction, __LINE__, u"EXCEPTION - %s, %d",
                       u"can't display user interface because rejected by the handler", ui.refused());
    // params lives on this stack frame, so the address passed as LPARAM is good only until this
    // function returns.
    ConnectFailedDialogParams params;
    params.text = text;
    params.connectType = connectType;
    params.errorCode = errorCode;
    params.description = description;
    answer = static_cast<int>(showDialog(kFunction, kConnectFailedDialogId, EventHandlerConnectFailedDlgProc,
                                         reinterpret_cast<LPARAM>(&params)));
  }
  // A UBreakException is dropped without a log line, while UException and standard exceptions are
  // logged. In each case answer keeps the value it had before the throw.
  U_CATCH_FORCED_UNWIND
  catch (const UBreakException&) {
  }
  catch (const UException& e) {
    ULogCaught(__FILE__, __LINE__, kFunction, e.getMessage());
  }
  catch (const std::exception& e) {
    ULogCaughtStandard(__FILE__, __LINE__, u"UEventHandlerImpl::mEventHandlerConnectFailed() - EXCEPTION", e.what());
  }
  // Logs the answer after ", ", for example "exit, -1".
  U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"exit", answer));
  return answer;
}

// Fills the dialog's controls from the ConnectFailedDialogParams passed as lParam, and ends the
// dialog with kRetry on IDOK and kCancel on IDCANCEL. Every other message returns FALSE, leaving
// it to default dialog handling.
INT_PTR CALLBACK EventHandlerConnectFailedDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
  constexpr LPCWSTR kFunction = u"EventHandlerConnectFailedDlgProc";
  switch (message) {
    case WM_INITDIALOG: {
      const auto* params = reinterpret_cast<const ConnectFailedDialogParams*>(lParam);
      // With no parameters the dialog is ended at once, but the message still counts as handled.
      if (!params) {
        U_LOG(U_LOG_WARNING, kFunction, u"WM_INITDIALOG  - invalid argument: lParam");
        EndDialog(hDlg, kNoParameters);
        return TRUE;
      }
      SetWindowLongPtrW(hDlg, GWLP_USERDATA, lParam);
      // Only this connect type replaces the OK text, and only with a non-empty resource string, so
      // a missing string keeps the template's text.
      if (params->connectType == kConnectTypeWithOwnOkText) {
        const CString okText = loadStringFromResources(kConnectFailedOkTextId, nullptr);
        if (okText.GetLength() > 0) SetDlgItemTextW(hDlg, IDOK, okText);
      }
      CString code;
      // Shown as unsigned decimal, so error 10061 reads "10061".
      code.Format(u"%u", params->errorCode);
      SetDlgItemTextW(hDlg, kErrorCodeControl, code);
      SetDlgItemTextW(hDlg, kTextControl, params->text);
      SetDlgItemTextW(hDlg, kDescriptionControl, params->description);
      return TRUE;
    }
    case WM_COMMAND:
      // LOWORD of wParam is the control id; any other id, such as 6009, falls through to FALSE.
      if (LOWORD(wParam) == IDOK) {
        EndDialog(hDlg, kRetry);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(hDlg, kCancel);
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

// Answers U_EVENT_NOT_AVAILABLE only while the installer check reports 1 (running), otherwise
// U_EVENT_NOT_HANDLED. The text is only logged.
int UEventHandlerImpl::m_EventHandlerNeedToReconnect(LPCWSTR text) {
  constexpr LPCWSTR kFunction = u"UEventHandlerImpl::m_EventHandlerNeedToReconnect";
  U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"enter", text));
  int answer = U_EVENT_NOT_HANDLED;
  // The tests show a match for "NdisInstall.exe" in any letter case, but not for a longer name
  // that contains it.
  CProcessCheck installerCheck;
  // A failed check (-1) counts as "not running": the loopback connection is re-established.
  if (installerCheck.CheckExpression(u"NdisInstall.exe", nullptr, 0, 0, 0) == 1) {
    U_LOG(U_LOG_WARNING, kFunction, u"NDIS installer running. Drop loopback connection");
    answer = U_EVENT_NOT_AVAILABLE;
  }
  // %1 takes the answer, as in "EXIT (returns: 5)".
  U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"EXIT (returns: %1)", answer));
  return answer;
}

// PostMessageW queues the notice for the window's thread and returns without waiting, so the
// caller's thread need not be the window's. The value travels in wParam and lParam is 0.
int UEventHandlerImpl::mEventHandlerNotifyReconnect(WPARAM value, HWND window) {
  if (!IsWindow(window)) return U_EVENT_NOT_HANDLED;
  PostMessageW(window, kReconnectMessage, value, 0);
  return U_EVENT_HANDLED;
}

// Same pattern as the reconnect notice, with both message parameters 0.
int UEventHandlerImpl::mEventHandlerNotifyTunnelClosed(HWND window) {
  if (!IsWindow(window)) return U_EVENT_NOT_HANDLED;
  PostMessageW(window, kTunnelClosedMessage, 0, 0);
  return U_EVENT_HANDLED;
}

// Clears the proxy caches under two locks: first CacheLock, which goes through the lock callback,
// then the m_proxyDecisions mutex. A refused lock returns its own error code and leaves the caches
// untouched. An exception answers -1.
int UEventHandlerImpl::uEventHandlerClearLocalURLCache() {
  constexpr LPCWSTR kFunction = u"UEventHandlerImpl::uEventHandlerClearLocalURLCache";
  int answer = U_EVENT_HANDLED;
  try {
    CacheLock lock(*this);
    if (lock.error()) {
      ERRORLOGLEVEL1(u"UEventHandlerImpl::uEventHandlerClearLocalURLCache() - can not acquire database lock - %d",
                     lock.error());
      // Returns before the mutex is taken; the tests show that a refused lock gets no release
      // call.
      return lock.error();
    }
    // Recursive, so a thread that already holds it can take it again here.
    std::lock_guard<std::recursive_mutex> decisions(m_proxyDecisions);
    clearProxyCache();
  }
  U_CATCH_FORCED_UNWIND
  catch (const UException& e) {
    ULogCaught(__FILE__, __LINE__, kFunction, e.getMessage());
    answer = -1;
  }
  catch (const std::exception& e) {
    ULogCaughtStandard(__FILE__, __LINE__, u"UEventHandlerImpl::uEventHandlerClearLocalURLCache() - EXCEPTION",
                       e.what());
    answer = -1;
  }
  return answer;
}

// Empties the auto-detect script URL, the auto-detect script, the auto-config script and the
// per-URL table, and keeps autoConfigUrl. In this file it is called only with both locks held.
void UEventHandlerImpl::clearProxyCache() {
  m_proxyInfo.autoDetectScriptUrl.Empty();
  m_proxyInfo.autoDetectScript.Empty();
  m_proxyInfo.autoConfigScript.Empty();
  m_proxyForUrl.deleteAll();
}

// Logs the requested state and always answers U_EVENT_NOT_AVAILABLE; the value is not stored.
int UEventHandlerImpl::mEventHandlerPortRedirectorStateSet(int enable) {
  U_LOG(U_LOG_DEBUG, u"UEventHandlerImpl::mEventHandlerPortRedirectorStateSet", formatMessage(u"enter", enable));
  return U_EVENT_NOT_AVAILABLE;
}
