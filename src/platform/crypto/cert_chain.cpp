// Certificate chains: building over OpenSSL, the SSL and base policies, chains found in a store.
#include <atomic>

#include "platform/errors.h"
#include "platform/wincrypt.h"

namespace vemto_platform {

namespace {
std::atomic<uint64_t> g_chainBuilds{0};
}  // namespace

uint64_t CertChainBuildCount() { return g_chainBuilds.load(); }

}  // namespace vemto_platform

// Not built yet: every call fails plainly so that no caller takes a missing check for a pass.
BOOL CertGetCertificateChain(HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE, PCERT_CHAIN_PARA, DWORD, void*,
                             PCCERT_CHAIN_CONTEXT* ppChainContext) {
  if (ppChainContext) *ppChainContext = nullptr;
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT) {}

PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}

BOOL CertVerifyCertificateChainPolicy(LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA,
                                      PCERT_CHAIN_POLICY_STATUS) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}

PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE, DWORD, DWORD, DWORD, const void*, PCCERT_CHAIN_CONTEXT) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return nullptr;
}
