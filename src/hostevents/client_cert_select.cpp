// Client certificates: the per-host list of earlier choices (a choice of none included), the
// automatic choice among the store's certificates whose chain names an issuer the server
// accepts, and the chooser dialog when the choice is the user's.
#include <mutex>
#include <string>

#include "base/error_log.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "hostevents/cert_viewer.h"
#include "hostevents/event_handler_impl.h"
#include "hostevents/url_zone.h"
#include "platform/cryptdlg.h"
#include "platform/errors.h"
#include "platform/objbase.h"
#include "platform/sspi.h"
#include "platform/wincrypt.h"
#include "platform/winuser.h"

namespace {

// These function names are the log sources of the entry points and of the dialog procedure.
constexpr WCHAR kSelect[] = u"UEventHandlerImpl::mEventHandlerSelectClientCert";
constexpr WCHAR kAuto[] = u"UEventHandlerImpl::ClientCertAutoSelect";
constexpr WCHAR kSet[] = u"UEventHandlerImpl::mEventHandlerSetClientCertForHost";
constexpr WCHAR kFind[] = u"UEventHandlerImpl::mEventHandlerFindClientCertForHost";
constexpr WCHAR kChooserProc[] = u"EventHandlerSelectCertDlgProc";

// The same client-authentication usage goes to the chain search, to the chooser record and to the
// viewer, so all three consider the same certificates.
constexpr char kClientAuthUsage[] = "1.3.6.1.5.5.7.3.2";
constexpr DWORD kChooserFlags = 3;
constexpr DWORD kTrustedSitesZone = 2;
constexpr DWORD kClientCertPromptAction = 0x1A04;
// Control ids of the dialog template: the list whose absence ends the dialog at its start, and the
// button that opens the viewer on the current slot.
constexpr int kCertListControl = 6002;
constexpr int kViewCertButton = 6003;
// Only kDialogChosen makes the selection answer 0; cancel, no selection, a bad argument or any
// other end of the dialog gives 1.
constexpr INT_PTR kDialogChosen = 6;
constexpr INT_PTR kDialogCancelled = 7;
constexpr INT_PTR kDialogNoSelection = 2;
constexpr INT_PTR kDialogBadArgument = 87;

// How a selection ended, for its closing log line.
enum class Outcome { None, Cached, Automatic, User };

// A null host becomes an empty string, so every list entry has a text key.
CString Text(LPCWSTR text) { return CString(text ? text : u""); }

}  // namespace

// The end certificates of the chains in the record's store that are good for client
// authentication and lead to one of the record's issuers (any issuer without a list), in the
// store's order: a duplicate of the first in *first (null when none) and the count, which stops
// at `limit`.
static int FindClientCertificates(const CERT_SELECT_STRUCT_W& record, int limit, PCCERT_CONTEXT* first) {
  *first = nullptr;
  // lCustData carries the issuer list that mEventHandlerSelectClientCert put there; a null list
  // gives cIssuer 0, which the search treats as any issuer.
  const auto* issuers = reinterpret_cast<const SecPkgContext_IssuerListInfoEx*>(record.lCustData);
  CERT_CHAIN_FIND_BY_ISSUER_PARA para = {};
  para.cbSize = sizeof para;
  para.pszUsageIdentifier = kClientAuthUsage;
  para.dwKeySpec = 0;
  para.dwAcquirePrivateKeyFlags = 0;
  para.cIssuer = issuers ? issuers->cIssuers : 0;
  para.rgIssuer = issuers ? issuers->aIssuers : nullptr;
  // Only the record's first store is searched; without a store a null handle is passed.
  HCERTSTORE store = record.cCertStore > 0 && record.arrayCertStore ? record.arrayCertStore[0] : nullptr;
  int count = 0;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Each call starts after the chain it is handed. With limit 2 and three matching certificates:
  // calls one and two succeed, count reaches 2, the loop ends with the second chain still held.
  while (count < limit && (chain = CertFindChainInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                        CERT_CHAIN_FIND_BY_ISSUER, &para, chain)) != nullptr) {
    // Only the first chain's end certificate is kept, duplicated so it outlives the chain freed
    // below; the caller owns it and must free it or hand it on.
    if (count == 0 && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0)
      *first = CertDuplicateCertificateContext(chain->rgpChain[0]->rgpElement[0]->pCertContext);
    ++count;
  }
  // The search frees the chain it is handed; a search that stopped early still holds one.
  CertFreeCertificateChain(chain);
  return count;
}

// Order: remembered choice, silent-mode refusal, store open, automatic choice, then the chooser
// dialog. Every path that leaves the try block normally, and the silent and store-open failures,
// records the host, a null certificate included, so the host is not asked again.
int UEventHandlerImpl::mEventHandlerSelectClientCert(LPCWSTR host, SecPkgContext_IssuerListInfoEx* issuers,
                                                     DWORD storeLocation, PCCERT_CONTEXT* certificate,
                                                     LPCWSTR storeName) {
  U_LOG(U_LOG_DEBUG, kSelect, u"enter");
  // Stays 0 unless the dialog declines or an exception ends the try block, whose code the tests
  // see as the answer (5, 77, 1400).
  int answer = 0;
  Outcome outcome = Outcome::None;
  UException saved;
  try {
    // Checked before any lock is taken, so a null output answers 5 without touching the list.
    if (!certificate)
      throw UException(5, UCutSourcePath(__FILE__), kSelect, __LINE__, u"EXCEPTION - %s",
                       u"Cert context is NULL. Exit with ABORT");
    *certificate = nullptr;
    // The lock goes through the handler's lock callback; a callback that refuses makes its value
    // the answer, as with 77 in the tests.
    CacheLock lock(*this);
    if (lock.error() != 0)
      throw UException(lock.error(), UCutSourcePath(__FILE__), kSelect, __LINE__, u"EXCEPTION - %s",
                       u"can not acquire database lock");
    // Held for the rest of the selection: it guards the list, the store location and the store
    // handle together.
    std::lock_guard<std::recursive_mutex> decisions(m_certDecisions);

    // Choices are remembered per store location: another location starts a new list.
    const DWORD location = storeLocation ? storeLocation : kCurrentUserStores;
    // Choices made in one store location never answer for another: the list is emptied and the
    // store closed, to be reopened below when next needed.
    if (location != m_dwClientCertStoreLocation) {
      m_dwClientCertStoreLocation = location;
      m_clientCertList.deleteAll();
      if (m_hClientCertStore) {
        CertCloseStore(m_hClientCertStore, 0);
        m_hClientCertStore = nullptr;
      }
    }

    // The host is matched as given: the tests show "GW.example" does not find an entry made for
    // "gw.example".
    const int index = m_clientCertList.findItem(host);
    if (index >= 0) {
      *certificate = m_clientCertList.getCertContext(index);
      U_LOG(U_LOG_DEBUG, kSelect, u"Found a cached client certificate context");
      outcome = Outcome::Cached;
    } else {
      // The host is remembered as having no certificate before the throw, so a later call answers
      // from the list with 0 instead of the silent-mode error again.
      if (isSilentMode()) {
        m_clientCertList.addItem(Text(host), nullptr);
        throw UException(kSilentModeError, UCutSourcePath(__FILE__), kSelect, __LINE__, u"EXCEPTION - %s",
                         u"UEventHandlerImpl::mEventHandlerSelectClientCert:can't display user interface due to "
                         u"silent mode");
      }
      // The store is opened once per location and kept open; a null store name means "MY".
      if (!m_hClientCertStore) {
        m_hClientCertStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, storeName ? storeName : u"MY");
        // A store that will not open is remembered as no certificate too; the answer is the system
        // error, e.g. ERROR_INVALID_NAME for the name "../MY" in the tests.
        if (!m_hClientCertStore) {
          const DWORD error = GetLastError();
          m_clientCertList.addItem(Text(host), nullptr);
          throw UException(static_cast<int>(error), UCutSourcePath(__FILE__), kSelect, __LINE__,
                           u"EXCEPTION - %s, %s", u"can't open client store ",
                           static_cast<LPCWSTR>(SGetErrorMessage(error)));
        }
      }

      // A local copy because the record wants the address of an array of store handles.
      HCERTSTORE store = m_hClientCertStore;
      CERT_SELECT_STRUCT_W record = {};
      record.dwSize = sizeof record;
      record.hwndParent = dialogParent();
      record.hInstance = m_hChooserModule.load();
      record.pTemplateName = nullptr;
      record.dwFlags = kChooserFlags;
      record.szTitle = nullptr;
      record.cCertStore = 1;
      record.arrayCertStore = &store;
      record.szPurposeOid = kClientAuthUsage;
      // The record's one-slot certificate array is the caller's output, so both the automatic
      // choice and the dialog write straight into *certificate.
      record.cCertContext = 1;
      record.arrayCertContext = certificate;
      record.lCustData = reinterpret_cast<LPARAM>(issuers);
      ClientCertChooserParams params;
      params.pCertSelect = &record;
      params.host = host;

      // 1 means decided, which includes "no match" with a null slot; 0 leaves the choice to the
      // user.
      if (ClientCertAutoSelect(&params) == 1) {
        outcome = Outcome::Automatic;
      } else {
        // ModalUI brackets the dialog with the UI callback's begin and end calls; a nonzero
        // refusal becomes the answer, and the throw skips addItem, so nothing is remembered.
        ModalUI ui(*this);
        if (ui.refused() != 0)
          throw UException(ui.refused(), UCutSourcePath(__FILE__), kSelect, __LINE__, u"EXCEPTION - %s",
                           u"can't display user interface because rejected by the handler");
        U_LOG(U_LOG_ALWAYS, kSelect, u"User is asked for a client certificate");
        const INT_PTR result =
            showDialog(kSelect, kClientCertDialogId, EventHandlerSelectCertDlgProc, reinterpret_cast<LPARAM>(&params));
        answer = result == kDialogChosen ? 0 : 1;
        outcome = Outcome::User;
      }
      // Both the automatic and the user path record whatever the slot holds, null included, so
      // "none" is remembered like a certificate.
      m_clientCertList.addItem(Text(host), *certificate);
    }
  }
  // Exceptions from anywhere in the try block end here, and the logs below still run.
  U_CATCH_BOUNDARY_RESULT(kSelect, u"UEventHandlerImpl::mEventHandlerSelectClientCert() - EXCEPTION", saved, answer)

  if (answer != 0)
    U_LOG(U_LOG_ALWAYS, kSelect, u"User did not provide a client certificate");
  else if (outcome == Outcome::Cached)
    U_LOG(U_LOG_ALWAYS, kSelect, u"Using cached client certificate");
  else if (outcome == Outcome::User)
    U_LOG(U_LOG_ALWAYS, kSelect, u"User provided a client certificate");
  else if (outcome == Outcome::Automatic)
    U_LOG(U_LOG_ALWAYS, kSelect, u"Client certificate automatically selected");
  U_LOG(U_LOG_DEBUG, kSelect, formatMessage(u"%1, %2", u"exit", answer));
  return answer;
}

// Returns 1 when decided, with the slot holding the match or null when nothing matches, and 0 when
// the user must choose or the arguments are incomplete.
int UEventHandlerImpl::ClientCertAutoSelect(ClientCertChooserParams* params) {
  if (!params) {
    ERRORLOGLEVEL2(u"Invalid argument\n");
    return 0;
  }
  CERT_SELECT_STRUCT_W* record = params->pCertSelect;
  if (!record || !params->host) {
    ERRORLOGLEVEL2(u"Invalid host\n");
    return 0;
  }
  if (record->cCertContext == 0 || !record->arrayCertContext) {
    ERRORLOGLEVEL2(u"Invalid argument\n");
    return 0;
  }
  // The slot is cleared first, so every 0 answer and the no-match answer leave it null.
  PCCERT_CONTEXT* slot = record->arrayCertContext;
  *slot = nullptr;

  // Two matches are as many as the decision needs: one is taken, several are the user's choice.
  PCCERT_CONTEXT match = nullptr;
  const int count = FindClientCertificates(*record, 2, &match);
  // No match counts as a decision, "none", which the caller then remembers for the host.
  if (count == 0) {
    ERRORLOGLEVEL48(u"No Client Certificate Match\n");
    return 1;
  }
  // Silent selection takes the first match whatever the count; the count it logs is at most 2, so
  // three matching certificates log "out of 2".
  if (getSilentClientCertSelection()) {
    U_LOG(U_LOG_INFO, kAuto,
          formatMessage(u"Auto-Selecting 1st Client Certificate out of %1 certs, for silent mode", count));
    *slot = match;
    return 1;
  }
  // Several matches go to the user; the duplicate is freed on every path that does not hand it to
  // the slot.
  if (count > 1) {
    CertFreeCertificateContext(match);
    return 0;
  }

  // The zone and URL-action checks need COM; if it cannot start, the match is freed and the user
  // chooses.
  const HRESULT com = CoInitialize(nullptr);
  if (FAILED(com)) {
    CertFreeCertificateContext(match);
    return 0;
  }
  int decided = 0;
  const CString url = CString(u"https://") + params->host;
  U_LOG(U_LOG_DEBUG, kAuto, formatMessage(u"%1, %2", u"isTrustedSite", url));
  // A single match is taken when the site is in the trusted zone, or when the URL-action check
  // answers 0.
  if (isURLInZone(url, kTrustedSitesZone)) {
    ERRORLOGLEVEL48(u"Auto-Selecting Client Certificate based on Trusted Sites list\n");
    decided = 1;
  } else if (checkURLActionFlag(url, kClientCertPromptAction) == 0) {
    ERRORLOGLEVEL48(u"Auto-Selecting Client Certificate based on IE policy\n");
    decided = 1;
  }
  if (decided)
    *slot = match;
  else
    CertFreeCertificateContext(match);
  // This runs only after a successful CoInitialize, which it balances.
  CoUninitialize();
  return decided;
}

// Replaces any earlier entry for the host, so the list holds at most one entry per host; a null
// certificate is stored as "none". It answers 0 even when the lock is refused or an exception is
// caught.
int UEventHandlerImpl::mEventHandlerSetClientCertForHost(LPCWSTR host, PCCERT_CONTEXT certificate) {
  U_LOG(U_LOG_TRACE, kSet, u"Enter");
  UException saved;
  try {
    CacheLock lock(*this);
    if (lock.error() != 0) {
      ERRORLOGLEVEL2(u"UEventHandlerImpl::mEventHandlerSetClientCertForHost() - can not acquire database lock - %d",
                     lock.error());
      return 0;
    }
    std::lock_guard<std::recursive_mutex> decisions(m_certDecisions);
    const int index = m_clientCertList.findItem(host);
    if (index >= 0) m_clientCertList.removeItem(index);
    m_clientCertList.addItem(Text(host), certificate);
  }
  U_CATCH_BOUNDARY(kSet, u"UEventHandlerImpl::mEventHandlerSetClientCertForHost() - EXCEPTION", saved)
  return 0;
}

// Writes the output only when the host is found and the pointer is non-null; otherwise the output
// is left untouched. It always answers 0.
int UEventHandlerImpl::mEventHandlerFindClientCertForHost(LPCWSTR host, PCCERT_CONTEXT* certificate) {
  U_LOG(U_LOG_TRACE, kFind, u"enter");
  UException saved;
  try {
    CacheLock lock(*this);
    if (lock.error() != 0) {
      ERRORLOGLEVEL2(u"UEventHandlerImpl::mEventHandlerFindClientCertForHost() - can not acquire database lock - %d",
                     lock.error());
      return 0;
    }
    std::lock_guard<std::recursive_mutex> decisions(m_certDecisions);
    const int index = m_clientCertList.findItem(host);
    if (index >= 0 && certificate) {
      *certificate = m_clientCertList.getCertContext(index);
      U_LOG(U_LOG_TRACE, kFind, u"Exit with cached context");
    }
  }
  U_CATCH_BOUNDARY(kFind, u"UEventHandlerImpl::mEventHandlerFindClientCertForHost() - EXCEPTION", saved)
  return 0;
}

// The chooser lists its rows in a list-view control of the template: without one (no module
// here carries the template) the dialog ends with 87 at its start.
INT_PTR CALLBACK EventHandlerSelectCertDlgProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      // The parameters arrive as the LPARAM that showDialog was given.
      auto* params = reinterpret_cast<ClientCertChooserParams*>(lParam);
      if (!params) {
        U_LOG(U_LOG_WARNING, kChooserProc, u"WM_INITDIALOG - invalid argument: lParam");
        EndDialog(hDlg, kDialogBadArgument);
        return TRUE;
      }
      if (!params->pCertSelect || !params->host || !params->pCertSelect->arrayCertContext) {
        U_LOG(U_LOG_WARNING, kChooserProc, u"WM_INITDIALOG - invalid certificate context or host");
        EndDialog(hDlg, kDialogBadArgument);
        return TRUE;
      }
      *params->pCertSelect->arrayCertContext = nullptr;
      // Stored with the window, so the view button's WM_COMMAND can reach the record later.
      SetWindowLongPtrW(hDlg, GWLP_USERDATA, lParam);
      if (!GetDlgItem(hDlg, kCertListControl)) {
        U_LOG(U_LOG_WARNING, kChooserProc, u"Cannot find list control");
        EndDialog(hDlg, kDialogBadArgument);
        return TRUE;
      }
      return TRUE;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        // No row can be selected without the list control: OK ends as without a selection.
        case IDOK: EndDialog(hDlg, kDialogNoSelection); return TRUE;
        // Cancel ends with kDialogCancelled, which the selection turns into answer 1.
        case IDCANCEL: EndDialog(hDlg, kDialogCancelled); return TRUE;
        case kViewCertButton: {
          auto* params = reinterpret_cast<const ClientCertChooserParams*>(GetWindowLongPtrW(hDlg, GWLP_USERDATA));
          // The user data is null when WM_INITDIALOG ended before storing it, so the view button
          // does nothing then.
          if (params && params->pCertSelect)
            ViewCertificateWithCryptUI(kChooserProc, hDlg, *params->pCertSelect->arrayCertContext, kClientAuthUsage,
                                       params->pCertSelect->cCertStore, params->pCertSelect->arrayCertStore);
          return TRUE;
        }
        default: return FALSE;
      }
    // FALSE leaves every other message to the default dialog handling.
    default: return FALSE;
  }
}
