// Server certificates: the per-host cache of accepted certificates (by their MD5 hash), the
// chain built for server authentication, and the SSL chain policy checked pass by pass, each
// pass ignoring one more kind of problem, so that every problem of the chain is listed once.
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/error_log.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "hostevents/cert_viewer.h"
#include "hostevents/event_handler_impl.h"
#include "platform/errors.h"
#include "platform/wincrypt.h"
#include "platform/winuser.h"

namespace {

// Log sources, one per function, as they appear in the log lines.
constexpr WCHAR kVerify[] = u"UEventHandlerImpl::mEventHandlerVerifySSLCert";
constexpr WCHAR kDisplay[] = u"UEventHandlerImpl::mEventHandlerDisplayVerifyChain";
constexpr WCHAR kViewProc[] = u"EventHandlerViewCertDlgProc";

// The only usage the chain is requested for: server authentication.
constexpr char kServerAuthUsage[] = "1.3.6.1.5.5.7.3.1";
constexpr int kViewCertButton = 6000;
constexpr int kErrorListText = 6001;
constexpr INT_PTR kDialogAccept = 6;   // IDYES: the user accepted the certificate
constexpr INT_PTR kDialogReject = 7;   // IDNO
// Size, in characters, of the buffer for the certificate's display name.
constexpr DWORD kMaxDisplayName = 1024;

// What each pass of the SSL policy ignores on top of the passes before it: nothing, then
// revocation, unknown authority, wrong usage, a name that does not match, the time.
constexpr DWORD kPassIgnores[] = {
    0,
    SECURITY_FLAG_IGNORE_REVOCATION,
    SECURITY_FLAG_IGNORE_UNKNOWN_CA,
    SECURITY_FLAG_IGNORE_WRONG_USAGE,
    SECURITY_FLAG_IGNORE_CERT_CN_INVALID,
    SECURITY_FLAG_IGNORE_CERT_DATE_INVALID,
};

}  // namespace

// Returns 5 for a null certificate and TRUST_E_FAIL when the MD5 hash cannot be read. Otherwise it
// returns the lock's error, the chain-building error, or the verdict of the cache, the policy or
// the chain check, where 0 means accepted. Only a verdict of 0 changes the cache.
int UEventHandlerImpl::mEventHandlerVerifySSLCert(LPCWSTR host, PCCERT_CONTEXT certificate) {
  U_LOG(U_LOG_TRACE, kVerify, formatMessage(u"%1, %2", u"Enter (host)", host ? host : u""));
  if (!certificate) {
    U_LOG(U_LOG_WARNING, kVerify, u"Invalid argument: pCertContext");
    return 5;
  }
  int result = 0;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  UException saved;
  try {
    WCHAR name[kMaxDisplayName] = {};
    // The count includes the terminating null, so 1 means an empty name and 0 means failure.
    if (CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, kMaxDisplayName) > 1)
      ERRORLOGLEVEL48(u"UEventHandlerImpl::mEventHandlerVerifySSLCert: Server certificate is for %s \n", name);
    else
      U_LOG(U_LOG_WARNING, kVerify, u"Failed to get certificate display name");

    // The MD5 hash the cache knows accepted certificates by.
    DWORD size = 0;
    // The first call only asks for the size; with a null buffer, failure with ERROR_MORE_DATA is
    // not an error.
    if (!CertGetCertificateContextProperty(certificate, CERT_MD5_HASH_PROP_ID, nullptr, &size) &&
        GetLastError() != ERROR_MORE_DATA) {
      ERRORLOGLEVEL2(u"UEventHandlerImpl::mEventHandlerVerifySSLCert:CertGetCertificateContextProperty failure (%d) "
                     u"(%d)",
                     static_cast<int>(GetLastError()), static_cast<int>(size));
      return static_cast<int>(TRUST_E_FAIL);
    }
    if (size == 0) {
      ERRORLOGLEVEL2(u"UEventHandlerImpl::mEventHandlerVerifySSLCert:zero buffer allocated");
      return static_cast<int>(TRUST_E_FAIL);
    }
    std::vector<BYTE> hash(size);
    if (!CertGetCertificateContextProperty(certificate, CERT_MD5_HASH_PROP_ID, hash.data(), &size)) {
      ERRORLOGLEVEL2(u"UEventHandlerImpl::mEventHandlerVerifySSLCert:CertGetCertificateContextProperty(2) failure");
      return static_cast<int>(TRUST_E_FAIL);
    }
    // Trimmed to the size the second call actually wrote.
    hash.resize(size);

    // Under the cache lock: the cache's answer, else the chain's and the policy's, and the
    // host's item replaced on acceptance.
    auto decide = [&]() -> int {
      // The lookup is by host text; the tests show that hosts differing only in case get separate
      // items.
      const int index = m_serverCertCache.findItem(host);
      const UBlobListItem* item = index >= 0 ? m_serverCertCache.getItem(index) : nullptr;
      // Only the same hash counts. A known host presenting a different certificate falls through
      // and has its chain built and checked.
      if (item && item->blobEquals(hash.data(), static_cast<DWORD>(hash.size()))) {
        ERRORLOGLEVEL48(u"UEventHandlerImpl::mEventHandlerVerifySSLCert:Exit - accepted\n");
        return 0;
      }
      LPSTR usages[] = {const_cast<LPSTR>(kServerAuthUsage)};
      CERT_CHAIN_PARA para = {};
      para.cbSize = sizeof para;
      para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
      para.RequestedUsage.Usage.cUsageIdentifier = 1;
      para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
      // The certificate's own store is passed as the additional store for building. On failure,
      // the platform error itself is the result and nothing is cached.
      if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &para, 0, nullptr, &chain)) {
        const int error = static_cast<int>(GetLastError());
        ERRORLOGLEVEL2(u"UEventHandlerImpl::mEventHandlerVerifySSLCert:Can't build certificate chain (0x%x). Exit",
                       static_cast<unsigned>(error));
        return error;
      }
      ERRORLOGLEVEL48(u"UEventHandlerImpl::mEventHandlerVerifySSLCert: chain trust status: 0x%x\n",
                      static_cast<unsigned>(chain->TrustStatus.dwErrorStatus));
      // kPolicyAcceptBuilt accepts any chain that builds, even a self-signed one.
      // kPolicyAskNewHosts asks only for hosts without an item; every other case, including a
      // known host with a changed certificate, is checked silently.
      const DWORD policy = m_dwSSLCertPolicy.load();
      int verdict;
      if (policy == kPolicyAcceptBuilt)
        verdict = 0;
      else if (policy == kPolicyAskNewHosts && !item)
        verdict = mEventHandlerVerifyServerChainUI(host, chain);
      else
        verdict = mEventHandlerVerifyServerChain(host, chain);
      // For example, policy 1 with a known host's expired certificate returns the expiry error,
      // and the old item stays.
      if (verdict == 0) {
        // One item per host: the newly accepted certificate replaces the one before.
        if (index >= 0) m_serverCertCache.removeItem(index);
        m_serverCertCache.addItem(CString(host ? host : u""), hash.data(), static_cast<DWORD>(hash.size()));
      }
      return verdict;
    };
    // The handler's lock comes first. A lock error such as 33 is returned unchanged, before any
    // chain is built.
    CacheLock lock(*this);
    if (lock.error() != 0) {
      ERRORLOGLEVEL2(u"UEventHandlerImpl::mEventHandlerVerifySSLCert() - can not acquire database lock - %d",
                     lock.error());
      result = lock.error();
    } else {
      // Held for the whole decision, so the find, remove and add for a host are not interleaved
      // with another verification.
      std::lock_guard<std::recursive_mutex> decisions(m_certDecisions);
      result = decide();
    }
  }
  U_CATCH_BOUNDARY_RESULT(kVerify, u"UEventHandlerImpl::mEventHandlerVerifySSLCert() - EXCEPTION", saved, result)
  CertFreeCertificateChain(chain);
  // Logs 1 for an accepted certificate and 0 for anything else.
  ERRORLOGLEVEL48(u"UEventHandlerImpl::mEventHandlerVerifySSLCert:Exit cert accepted - %d.\n", result == 0 ? 1 : 0);
  return result;
}

// The asking variant; the tests override it in a subclass to check without a dialog.
int UEventHandlerImpl::mEventHandlerVerifyServerChainUI(LPCWSTR host, const _CERT_CHAIN_CONTEXT* chain) {
  return mEventHandlerDisplayVerifyChain(host, chain, true);
}

// The silent variant: returns the first chain error, or 0 when there is none.
int UEventHandlerImpl::mEventHandlerVerifyServerChain(LPCWSTR host, const _CERT_CHAIN_CONTEXT* chain) {
  return mEventHandlerDisplayVerifyChain(host, chain, false);
}

// Collects the chain's distinct policy errors. Without askUser it returns the first one; with
// askUser it offers them in the dialog, and only the user's acceptance turns them into 0.
int UEventHandlerImpl::mEventHandlerDisplayVerifyChain(LPCWSTR host, const _CERT_CHAIN_CONTEXT* chain,
                                                       bool askUser) {
  std::u16string server;
  std::vector<DWORD> errors;
  try {
    // A copy of the host supplies the server name pointer the policy structure needs; if
    // allocation fails, 8 is returned before any check.
    server = host ? host : u"";
    errors.reserve(std::size(kPassIgnores));
  } catch (const std::bad_alloc&) {
    U_LOG(U_LOG_WARNING, kDisplay, u"Failed to allocate memory");
    return 8;
  }

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra = {};
  extra.cbSize = sizeof extra;
  extra.dwAuthType = AUTHTYPE_SERVER;
  extra.fdwChecks = 0;
  extra.pwszServerName = server.data();
  CERT_CHAIN_POLICY_PARA para = {};
  para.cbSize = sizeof para;
  para.dwFlags = 0;
  para.pvExtraPolicyPara = &extra;
  CERT_CHAIN_POLICY_STATUS status = {};
  status.cbSize = sizeof status;

  DWORD previous = 0;
  // The ignore flags accumulate, so each pass can reveal the next error. Example, a self-signed
  // certificate for "gateway.example": pass 0 gives untrusted root (listed); pass 1 gives the same
  // (not listed again); pass 2, ignoring the unknown CA, gives the name mismatch (listed); pass 3
  // gives the same; pass 4, ignoring the name, gives 0 and ends the loop.
  for (DWORD ignore : kPassIgnores) {
    extra.fdwChecks |= ignore;
    // A failing call ends the passes, and its error joins the list.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status)) {
      const DWORD error = GetLastError();
      U_LOG(U_LOG_WARNING, kDisplay,
            formatMessage(u"CertVerifyCertificateChainPolicy failed (error: %1)", static_cast<unsigned>(error)));
      errors.push_back(error);
      break;
    }
    if (status.dwError == 0) break;
    // Only a repeat of the immediately previous pass's error is dropped.
    if (status.dwError != previous) {
      U_LOG(U_LOG_INFO, kDisplay, formatMessage(u"%1, %2", u"next chain error", static_cast<unsigned>(status.dwError)));
      errors.push_back(status.dwError);
    }
    previous = status.dwError;
  }
  // An empty list means the first pass found no error.
  if (errors.empty()) return 0;
  const int first = static_cast<int>(errors.front());
  if (!askUser) return first;

  U_LOG(U_LOG_ALWAYS, kDisplay, u"Server SSL certificate is not valid");
  // In silent mode no dialog is tried; kSilentModeError is the answer, which the tests see as
  // 1400.
  if (isSilentMode()) {
    U_LOG(U_LOG_ERROR, kDisplay, u"can't display user interface due to silent mode");
    return kSilentModeError;
  }
  INT_PTR answer = -1;
  {
    // The ModalUI scope covers the dialog only; a nonzero refusal from it is returned as the
    // result.
    ModalUI ui(*this);
    if (ui.refused() != 0) {
      U_LOG(U_LOG_ERROR, kDisplay,
            formatMessage(u"%1, %2", u"can't display user interface because rejected by the handler", ui.refused()));
      return ui.refused();
    }
    ServerCertDialogParams params;
    params.errors = errors.data();
    params.errorCount = static_cast<DWORD>(errors.size());
    // The certificate shown is the first element of the first simple chain, when there is one.
    if (chain && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0)
      params.certificate = chain->rgpChain[0]->rgpElement[0]->pCertContext;
    params.host = server.c_str();
    answer = showDialog(kDisplay, kServerCertDialogId, EventHandlerViewCertDlgProc, reinterpret_cast<LPARAM>(&params));
  }
  // Any other answer, including a failed display, leaves the first error standing.
  if (answer == kDialogAccept) {
    U_LOG(U_LOG_ALWAYS, kDisplay, u"Server SSL certificate is accepted by user");
    return 0;
  }
  return first;
}

// The dialog's error list: one line per error, "- " and the error's text, joined by "\r\n".
static CString ServerCertErrorListText(const DWORD* errors, DWORD count) {
  // Example: two errors give "- " plus the first text, "\r\n", then "- " plus the second; no
  // errors give an empty text.
  CString text;
  for (DWORD i = 0; errors && i < count; ++i) {
    if (i > 0) text += u"\r\n";
    text += u"- ";
    text += SGetErrorMessage(errors[i]);
  }
  return text;
}

// The template decides which of its controls start enabled and focused: the layer has no calls
// to change that from here (and no dialog is ever created from a template on it).
INT_PTR CALLBACK EventHandlerViewCertDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* params = reinterpret_cast<ServerCertDialogParams*>(lParam);
      if (!params) {
        U_LOG(U_LOG_WARNING, kViewProc, u"WM_INITDIALOG - invalid argument: lParam");
        EndDialog(hDlg, kDialogReject);
        return TRUE;
      }
      // The record is kept for WM_COMMAND; it lives on the caller's stack until showDialog
      // returns.
      SetWindowLongPtrW(hDlg, GWLP_USERDATA, lParam);
      SetDlgItemTextW(hDlg, kErrorListText, ServerCertErrorListText(params->errors, params->errorCount));
      return TRUE;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        // OK and Cancel end the dialog with the accept and reject values that
        // mEventHandlerDisplayVerifyChain tests for.
        case IDOK: EndDialog(hDlg, kDialogAccept); return TRUE;
        case IDCANCEL: EndDialog(hDlg, kDialogReject); return TRUE;
        case kViewCertButton: {
          // Zero here means WM_INITDIALOG received no record, so nothing was stored.
          auto* params = reinterpret_cast<const ServerCertDialogParams*>(GetWindowLongPtrW(hDlg, GWLP_USERDATA));
          if (!params) {
            U_LOG(U_LOG_WARNING, kViewProc, u"Invalid argument: pViewCertStruct");
            return TRUE;
          }
          // The certificate's store, when present, is passed to the viewer as its one extra store.
          HCERTSTORE store = params->certificate ? params->certificate->hCertStore : nullptr;
          ViewCertificateWithCryptUI(kViewProc, hDlg, params->certificate, kServerAuthUsage, store ? 1 : 0,
                                     store ? &store : nullptr);
          return TRUE;
        }
        // FALSE leaves unhandled commands and messages to default processing.
        default: return FALSE;
      }
    default: return FALSE;
  }
}
