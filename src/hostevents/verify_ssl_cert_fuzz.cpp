// Fuzzes the server-certificate decision: any DER bytes (or a test-PKI certificate with bytes
// changed) as the server's certificate, with any bytes beside it in its store, for any host,
// through the handler in silent mode with the policy cycling 0, 1, 2. The chain build, the SSL
// policy, the display name and the hash all see it; the answer must be one of the codes the
// decision can give.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostevents/event_handler_impl.h"
#include "platform/code_signing.h"
#include "platform/errors.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/wincrypt.h"

namespace {

vemto_platform::TestRoot* g_root = nullptr;
std::vector<std::vector<uint8_t>> g_certificates;  // of the test PKI, to start from

bool Allowed(int answer) {
  switch (static_cast<HRESULT>(answer)) {
    case 0:
    case 1400:                         // silent mode, policy 1, a new host with errors
    case TRUST_E_FAIL:                 // no hash
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_WRONG_USAGE:
    case CERT_E_CN_NO_MATCH:
    case CERT_E_EXPIRED:
    case TRUST_E_CERT_SIGNATURE:
    case TRUST_E_BASIC_CONSTRAINTS:
    case E_INVALIDARG:                 // a chain that cannot be built
    case E_OUTOFMEMORY:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = new vemto_platform::TestRoot();
  const vemto_platform::TestPki& pki = vemto_platform::TestPki::Get();
  vemto_platform::AddToMachineStore(u"Root", pki.root.cert.get(), g_root->path());
  for (const vemto_platform::SigningIdentity* id :
       {&pki.server, &pki.expiredServer, &pki.wrongUsageServer, &pki.selfSignedServer, &pki.clients[0]})
    g_certificates.push_back(vemto_platform::ToDer(id->cert.get()));
  g_certificates.push_back(vemto_platform::ToDer(pki.tlsCa.cert.get()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned policy = 0;
  FuzzedDataProvider in(data, size);
  std::vector<uint8_t> der;
  if (in.ConsumeBool()) {
    der = g_certificates[in.ConsumeIntegralInRange<size_t>(0, g_certificates.size() - 1)];
    for (int flips = in.ConsumeIntegralInRange<int>(0, 4); flips > 0 && !der.empty(); --flips)
      der[in.ConsumeIntegralInRange<size_t>(0, der.size() - 1)] ^= in.ConsumeIntegral<uint8_t>();
  } else {
    der = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 2048));
  }
  std::u16string host;
  for (char c : in.ConsumeRandomLengthString(64)) host += static_cast<char16_t>(static_cast<unsigned char>(c));
  if (in.ConsumeBool()) host = u"localhost";
  const std::vector<uint8_t> extra = in.ConsumeRemainingBytes<uint8_t>();

  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!cert) return 0;
  if (!extra.empty())
    CertAddEncodedCertificateToStore(cert->hCertStore, X509_ASN_ENCODING, extra.data(),
                                     static_cast<DWORD>(extra.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  CertAddEncodedCertificateToStore(cert->hCertStore, X509_ASN_ENCODING, g_certificates.back().data(),
                                   static_cast<DWORD>(g_certificates.back().size()), CERT_STORE_ADD_USE_EXISTING,
                                   nullptr);
  UEventHandlerImpl handler;
  handler.mEventHandlerSetWindowHandle(reinterpret_cast<HWND>(INVALID_HANDLE_VALUE));
  handler.mEventHandlerSetSSLCertPolicy(policy++ % 3);
  const int first = handler.mEventHandlerVerifySSLCert(host.c_str(), cert);
  if (!Allowed(first)) std::abort();
  // Once accepted, the same certificate is known to the host whatever the policy.
  handler.mEventHandlerSetSSLCertPolicy(1);
  const int second = handler.mEventHandlerVerifySSLCert(host.c_str(), cert);
  if (!Allowed(second) || (first == 0 && second != 0)) std::abort();
  CertFreeCertificateContext(cert);
  return 0;
}
