// The certificate decisions until their own implementation lands: every one answers "not
// handled here", which the TLS and DTLS channels read as "rejected" and "no certificate", so a
// handshake fails closed rather than accepting unchecked.
#include "base/message_format.h"
#include "hostevents/event_handler_impl.h"

namespace {

// Logs at info level under the caller's name and answers U_EVENT_NOT_HANDLED, so every certificate
// decision below gives the same answer and the same log text.
int notBuilt(LPCWSTR function) {
  U_LOG(U_LOG_INFO, function, u"certificate decisions are not available");
  return U_EVENT_NOT_HANDLED;
}

}  // namespace

// Both arguments are ignored: the answer does not depend on the host or on the certificate.
int UEventHandlerImpl::mEventHandlerVerifySSLCert(LPCWSTR, PCCERT_CONTEXT) {
  return notBuilt(u"UEventHandlerImpl::mEventHandlerVerifySSLCert");
}

int UEventHandlerImpl::mEventHandlerVerifyServerChainUI(LPCWSTR, const _CERT_CHAIN_CONTEXT*) {
  return notBuilt(u"UEventHandlerImpl::mEventHandlerVerifyServerChainUI");
}

int UEventHandlerImpl::mEventHandlerVerifyServerChain(LPCWSTR, const _CERT_CHAIN_CONTEXT*) {
  return notBuilt(u"UEventHandlerImpl::mEventHandlerVerifyServerChain");
}

int UEventHandlerImpl::mEventHandlerDisplayVerifyChain(LPCWSTR, const _CERT_CHAIN_CONTEXT*, bool) {
  return notBuilt(u"UEventHandlerImpl::mEventHandlerDisplayVerifyChain");
}

int UEventHandlerImpl::mEventHandlerSelectClientCert(LPCWSTR, SecPkgContext_IssuerListInfoEx*, DWORD,
                                                     PCCERT_CONTEXT* certificate, LPCWSTR) {
  // The output slot is cleared before answering, so a caller that reads it anyway finds no
  // certificate rather than whatever it held before.
  if (certificate) *certificate = nullptr;
  return notBuilt(u"UEventHandlerImpl::mEventHandlerSelectClientCert");
}

// This one discards notBuilt's answer and returns 0 instead.
int UEventHandlerImpl::ClientCertAutoSelect(ClientCertChooserParams*) {
  // 0: nothing decided.
  notBuilt(u"UEventHandlerImpl::ClientCertAutoSelect");
  return 0;
}

int UEventHandlerImpl::mEventHandlerSetClientCertForHost(LPCWSTR, PCCERT_CONTEXT) {
  return notBuilt(u"UEventHandlerImpl::mEventHandlerSetClientCertForHost");
}

int UEventHandlerImpl::mEventHandlerFindClientCertForHost(LPCWSTR, PCCERT_CONTEXT*) {
  return notBuilt(u"UEventHandlerImpl::mEventHandlerFindClientCertForHost");
}

// Every message is answered FALSE, so the dialog procedure processes none of them itself.
INT_PTR CALLBACK EventHandlerViewCertDlgProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

INT_PTR CALLBACK EventHandlerSelectCertDlgProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// No URL is ever reported as being in any zone.
bool isURLInZone(LPCWSTR, DWORD) { return false; }

// This never equals 0, the answer the automatic client-certificate choice needs before it takes a
// single match without asking.
DWORD checkURLActionFlag(LPCWSTR, DWORD) { return 0xFFFFFFFFu; }
