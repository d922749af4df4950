// Proxy credentials: the remembered sets, the request with its dialog and the hand-over by the
// owner. Neither the user name nor the password ever reaches the log.
#include <cstring>
#include <new>

#include "base/exception.h"
#include "base/message_format.h"
#include "hostevents/event_handler_impl.h"
#include "hostevents/proxy_settings.h"

namespace {

constexpr WCHAR kRequest[] = u"UEventHandlerImpl::mEventHandlerRequestProxyCredentials";
constexpr WCHAR kSet[] = u"UEventHandlerImpl::mEventHandlerSetProxyCredentials";
constexpr WCHAR kDialog[] = u"EventHandlerProxyCredentialsDlgProc";

// Controls of the credentials dialog.
constexpr int kPromptText = 6004;
constexpr int kUserBox = 6005;
constexpr int kDomainBox = 6007;

// The key of a set of credentials: target host, prompt, realm and scheme joined.
CString CredentialsKey(const ProxyCredentialsRequest& request) {
  CString key = request.keyText ? request.keyText : u"";
  key += request.prompt ? request.prompt : u"";
  key += request.realm ? request.realm : u"";
  key += request.scheme ? request.scheme : u"";
  return key;
}

bool RequestComplete(const ProxyCredentialsRequest* request) {
  return request && request->digest && request->user && request->domain && request->password;
}

// Appends a new set built from the request's three texts; the new set's fingerprint, or false
// when it could not be built.
bool RememberCredentials(UProxyCredentialsList& list, const CString& key, const ProxyCredentialsRequest& request,
                         LPCWSTR function, BYTE fingerprint[16]) {
  UProxyCredentialsListItem* item =
      new (std::nothrow) UProxyCredentialsListItem(key, *request.user, *request.domain, *request.password);
  if (!item) {
    U_LOG(U_LOG_WARNING, function, u"Can not create new cached proxy credentials item");
    return false;
  }
  std::memcpy(fingerprint, item->m_fingerprint, 16);
  list.addItem(item);
  return true;
}

}  // namespace

int UEventHandlerImpl::mEventHandlerRequestProxyCredentials(DWORD, ProxyCredentialsRequest* request) {
  int answer = 0;
  try {
    if (!RequestComplete(request)) {
      U_LOG(U_LOG_WARNING, kRequest, u"Invalid argument: request");
      return ERROR_INVALID_PARAMETER;
    }
    U_LOG(U_LOG_TRACE, kRequest, formatMessage(u"enter (realm)", request->realm ? request->realm : u""));
    const CString key = CredentialsKey(*request);
    CacheLock lock(*this);
    if (lock.error()) {
      ERRORLOGLEVEL1(u"UEventHandlerImpl::mEventHandlerRequestProxyCredentials() - can not acquire database lock - %d",
                     lock.error());
      return lock.error();
    }
    std::lock_guard<std::recursive_mutex> decisions(m_proxyDecisions);

    const int index = m_proxyCredentials.findItem(key);
    if (index >= 0) {
      CString user, domain, password;
      BYTE fingerprint[16];
      m_proxyCredentials.getItem(index, user, domain, password, fingerprint);
      if (std::memcmp(fingerprint, request->digest, 16) != 0) {
        U_LOG(U_LOG_DEBUG, kRequest, u"credentials already cached");
        *request->user = user;
        *request->domain = domain;
        *request->password = password;
        std::memcpy(request->digest, fingerprint, 16);
        ClearString(password);
        return 0;
      }
      ClearString(password);
      // The caller tried exactly these and the proxy refused them.
      ERRORLOGLEVEL48(u"UEventHandlerImpl::mEventHandlerRequestProxyCredentials: Current credentials are invalid. "
                      u"Request new\n");
      m_proxyCredentials.removeItem(index);
    }

    // No user to ask: a refusal of its own, so that the proxy channel does not send the
    // refused credentials again.
    if (isSilentMode()) {
      U_LOG(U_LOG_WARNING, kRequest, u"Cannot display user interface due to Silent mode");
      answer = kSilentModeError;
    } else {
      INT_PTR result = 0;
      {
        ModalUI ui(*this);
        if (ui.refused()) {
          U_LOG(U_LOG_WARNING, kRequest,
                formatMessage(u"Cannot display user interface because rejected by the handler (dwRet: %1)",
                              ui.refused()));
          answer = ui.refused();
        } else {
          result = showDialog(kRequest, kProxyCredentialsDialogId, EventHandlerProxyCredentialsDlgProc,
                              reinterpret_cast<LPARAM>(request));
          if (result != 0) answer = static_cast<int>(result);
        }
      }
      if (answer == 0) {
        BYTE fingerprint[16];
        if (RememberCredentials(m_proxyCredentials, key, *request, kRequest, fingerprint))
          std::memcpy(request->digest, fingerprint, 16);
      }
    }
  }
  PROXY_CATCH_RESULT(kRequest, answer)
  U_LOG(U_LOG_DEBUG, kRequest, formatMessage(u"exit", answer));
  return answer;
}

int UEventHandlerImpl::mEventHandlerSetProxyCredentials(DWORD, ProxyCredentialsRequest* request) {
  int answer = 0;
  try {
    if (!request || !request->user || !request->domain || !request->password) {
      U_LOG(U_LOG_WARNING, kSet, u"Invalid argument: request");
      return ERROR_INVALID_PARAMETER;
    }
    U_LOG(U_LOG_TRACE, kSet, formatMessage(u"enter (realm)", request->realm ? request->realm : u""));
    const CString key = CredentialsKey(*request);
    CacheLock lock(*this);
    if (lock.error()) {
      ERRORLOGLEVEL1(u"UEventHandlerImpl::mEventHandlerSetProxyCredentials() - can not acquire database lock - %d",
                     lock.error());
      return lock.error();
    }
    std::lock_guard<std::recursive_mutex> decisions(m_proxyDecisions);
    const int index = m_proxyCredentials.findItem(key);
    if (index >= 0) m_proxyCredentials.removeItem(index);
    BYTE fingerprint[16];
    RememberCredentials(m_proxyCredentials, key, *request, kSet, fingerprint);
  }
  PROXY_CATCH_RESULT(kSet, answer)
  U_LOG(U_LOG_TRACE, kSet, formatMessage(u"exit", answer));
  return answer;
}

// No dialog reaches this procedure on this platform (DialogBoxParamW has no templates); it keeps
// its record, fills what the layer's dialog calls can fill, and refuses an OK whose boxes it
// cannot read rather than answer with credentials nobody typed.
INT_PTR CALLBACK EventHandlerProxyCredentialsDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* request = reinterpret_cast<ProxyCredentialsRequest*>(lParam);
      if (!request) {
        U_LOG(U_LOG_WARNING, kDialog, u"WM_INITDIALOG - Invalid argument: lParam");
        EndDialog(hDlg, -1);
        return TRUE;
      }
      SetWindowLongPtrW(hDlg, GWLP_USERDATA, lParam);
      SetDlgItemTextW(hDlg, kPromptText, request->prompt ? request->prompt : u"");
      if (request->user && request->user->GetLength() > 0) SetDlgItemTextW(hDlg, kUserBox, *request->user);
      if (request->domain && request->domain->GetLength() > 0) SetDlgItemTextW(hDlg, kDomainBox, *request->domain);
      return TRUE;
    }
    case WM_COMMAND: {
      const int control = static_cast<int>(wParam & 0xFFFF);
      if (control == IDCANCEL) {
        EndDialog(hDlg, ERROR_CANCELLED);
        return TRUE;
      }
      if (control == IDOK) {
        if (!GetWindowLongPtrW(hDlg, GWLP_USERDATA)) {
          U_LOG(U_LOG_WARNING, kDialog, u"WM_COMMAND: IDOK - Invalid argument: lpProxyCredInfo");
        } else {
          U_LOG(U_LOG_WARNING, kDialog, u"WM_COMMAND: IDOK - the dialog's boxes cannot be read on this platform");
        }
        EndDialog(hDlg, -1);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}
