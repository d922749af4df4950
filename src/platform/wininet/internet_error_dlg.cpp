// The error dialog, with no user to answer it (see wininet.h).
#include "platform/errors.h"
#include "platform/wininet.h"
#include "platform/wininet/internet_internal.h"

namespace {

// Each listed error would need a user's answer; with no user, the dialog cancels it.
bool WouldAsk(DWORD error) {
  switch (error) {
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR:
    case ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR:
    case ERROR_INTERNET_POST_IS_NON_SECURE:
    case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_CERT_ERRORS:
    case ERROR_INTERNET_SEC_CERT_NO_REV:
    case ERROR_INTERNET_SEC_CERT_REV_FAILED:
    case ERROR_INTERNET_SEC_INVALID_CERT:
    case ERROR_INTERNET_INCORRECT_PASSWORD:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The handle must be a request, else ERROR_INVALID_HANDLE whichever of the handle errors the
// lookup set.
DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags, LPVOID* lppvData) {
  (void)hWnd;
  (void)lppvData;
  using namespace vemto_platform::wininet;
  std::shared_ptr<InternetObject> object = FindHandle(hRequest, false, false, true);
  if (!object) return ERROR_INVALID_HANDLE;
  if (WouldAsk(dwError)) return ERROR_CANCELLED;
  // With the filter flag, a finished response of 401 or 407 is cancelled; any other case succeeds.
  if (dwFlags & FLAGS_ERROR_UI_FILTER_FOR_ERRORS) {
    Request& r = static_cast<Request&>(*object);
    // The drive lock guards headersDone and the status against the transfer writing them.
    std::lock_guard<std::mutex> drive(r.drive);
    if (r.headersDone && (r.head.status == HTTP_STATUS_DENIED || r.head.status == HTTP_STATUS_PROXY_AUTH_REQ))
      return ERROR_CANCELLED;
  }
  return ERROR_SUCCESS;
}
