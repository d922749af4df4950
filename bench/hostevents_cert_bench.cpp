// The server-certificate decision of the host's handler for a three-certificate chain (test
// root -> TLS CA -> server), against OpenSSL's own X509_verify_cert with the same anchor, the
// same intermediate and the same host name; and the same decision answered from its cache.
#include "platform/windows.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <benchmark/benchmark.h>

#include <memory>

#include "hostevents/event_handler_impl.h"
#include "platform/code_signing.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/wincrypt.h"

namespace {

using vemto_platform::TestPki;

// A root of its own whose "Root" store holds the test root.
struct Setup {
  Setup() : pki(TestPki::Get()) {
    vemto_platform::AddToMachineStore(u"Root", pki.root.cert.get(), root.path());
    cert = vemto_platform::PeerCertContext(pki.server);
  }
  ~Setup() { CertFreeCertificateContext(cert); }
  vemto_platform::TestRoot root;
  const TestPki& pki;
  PCCERT_CONTEXT cert = nullptr;
};

Setup& Shared() {
  static Setup* setup = new Setup;
  return *setup;
}

// A handler that has never seen the host: the chain is built and checked every time.
void BM_HandlerVerifyUncached(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    auto handler = std::make_unique<UEventHandlerImpl>();
    handler->mEventHandlerSetSSLCertPolicy(2);
    state.ResumeTiming();
    if (handler->mEventHandlerVerifySSLCert(u"localhost", s.cert) != 0) state.SkipWithError("refused");
    state.PauseTiming();
    handler.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HandlerVerifyUncached);

void BM_HandlerVerifyCached(benchmark::State& state) {
  Setup& s = Shared();
  UEventHandlerImpl handler;
  handler.mEventHandlerSetSSLCertPolicy(2);
  if (handler.mEventHandlerVerifySSLCert(u"localhost", s.cert) != 0) state.SkipWithError("refused");
  for (auto _ : state) benchmark::DoNotOptimize(handler.mEventHandlerVerifySSLCert(u"localhost", s.cert));
}
BENCHMARK(BM_HandlerVerifyCached);

// OpenSSL alone: the anchor in a store, the intermediate as untrusted, the server purpose and
// host name checked.
void BM_X509VerifyCert(benchmark::State& state) {
  Setup& s = Shared();
  X509_STORE* anchors = X509_STORE_new();
  X509_STORE_add_cert(anchors, s.pki.root.cert.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, s.pki.tlsCa.cert.get());
  for (auto _ : state) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, anchors, s.pki.server.cert.get(), untrusted);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
    if (X509_verify_cert(ctx) != 1) state.SkipWithError("X509_verify_cert");
    X509_STORE_CTX_free(ctx);
  }
  sk_X509_free(untrusted);
  X509_STORE_free(anchors);
}
BENCHMARK(BM_X509VerifyCert);

// The platform's two steps alone: the chain build, and the SSL policy of a built chain.
// The server's chain for server authentication, as the handler asks for it; null on failure.
PCCERT_CHAIN_CONTEXT ServerChain(PCCERT_CONTEXT cert) {
  LPSTR usages[] = {const_cast<LPSTR>("1.3.6.1.5.5.7.3.1")};
  CERT_CHAIN_PARA para = {};
  para.cbSize = sizeof para;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) return nullptr;
  return chain;
}

void BM_PlatformChainBuild(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    PCCERT_CHAIN_CONTEXT chain = ServerChain(s.cert);
    if (!chain) state.SkipWithError("chain");
    CertFreeCertificateChain(chain);
  }
}
BENCHMARK(BM_PlatformChainBuild);

void BM_PlatformSslPolicy(benchmark::State& state) {
  PCCERT_CHAIN_CONTEXT chain = ServerChain(Shared().cert);
  WCHAR host[] = u"localhost";
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra = {sizeof extra, AUTHTYPE_SERVER, 0, host};
  CERT_CHAIN_POLICY_PARA policy = {sizeof policy, 0, &extra};
  CERT_CHAIN_POLICY_STATUS status = {};
  status.cbSize = sizeof status;
  for (auto _ : state) {
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) || status.dwError)
      state.SkipWithError("policy");
  }
  CertFreeCertificateChain(chain);
}
BENCHMARK(BM_PlatformSslPolicy);

}  // namespace
