// Fuzzes the search of client-certificate chains by the issuer names a server sends: any list of
// names (made of the input's bytes, or the real names of the test PKI) over a store of client
// certificates. Every chain found must end in a certificate of that store, once at most, with an
// element issued by one of the names given; the search must end.
#include <fuzzer/FuzzedDataProvider.h>

#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/code_signing.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/wincrypt.h"

namespace {

typedef std::vector<uint8_t> Bytes;

struct Setup {
  vemto_platform::TestRoot* root = nullptr;
  HCERTSTORE store = nullptr;
  std::set<Bytes> certificates;
  std::vector<Bytes> knownNames;
};

Bytes SubjectOf(X509* cert) {
  unsigned char* p = nullptr;
  const int n = i2d_X509_NAME(X509_get_subject_name(cert), &p);
  Bytes out(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  return out;
}

const Setup& Get() {
  static const Setup setup = [] {
    using namespace vemto_platform;
    Setup s;
    s.root = new TestRoot(0700);  // for the whole run
    const TestPki& pki = TestPki::Get();
    for (const SigningIdentity* id : {&pki.clients[0], &pki.clients[1], &pki.clients[2], &pki.otherClient})
      InstallIdentity(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY", *id, s.root->path());
    for (const SigningIdentity* id : {&pki.tlsCa, &pki.wrongUsageServer}) {
      const std::string pem = s.root->path() + "/plain.pem";
      WriteTestFile(pem, ToPem(id->cert.get()));
      if (!InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY", pem).empty()) abort();
    }
    s.store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY");
    if (!s.store) abort();
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s.store, nullptr); c;
         c = CertEnumCertificatesInStore(s.store, c))
      s.certificates.insert(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
    for (const SigningIdentity* id : {&pki.root, &pki.tlsCa, &pki.otherCa, &pki.untrustedRoot})
      s.knownNames.push_back(SubjectOf(id->cert.get()));
    return s;
  }();
  return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& s = Get();
  FuzzedDataProvider in(data, size);
  const DWORD flags = in.ConsumeBool() ? CERT_CHAIN_FIND_BY_ISSUER_NO_KEY_FLAG
                                       : (in.ConsumeBool() ? CERT_CHAIN_FIND_BY_ISSUER_COMPARE_KEY_FLAG : 0);
  std::vector<Bytes> names;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count && in.remaining_bytes(); ++i) {
    if (in.ConsumeBool()) {
      Bytes known = s.knownNames[in.ConsumeIntegralInRange<size_t>(0, s.knownNames.size() - 1)];
      // Sometimes one byte changed or cut short: a near miss must not match.
      if (!known.empty() && in.ConsumeBool()) known[in.ConsumeIntegralInRange<size_t>(0, known.size() - 1)] ^= 1;
      if (!known.empty() && in.ConsumeBool()) known.resize(in.ConsumeIntegralInRange<size_t>(0, known.size() - 1));
      names.push_back(known);
    } else {
      std::string raw = in.ConsumeRandomLengthString(256);
      names.emplace_back(raw.begin(), raw.end());
    }
  }
  std::vector<CERT_NAME_BLOB> blobs;
  for (Bytes& n : names) blobs.push_back(CERT_NAME_BLOB{static_cast<DWORD>(n.size()), n.empty() ? nullptr : n.data()});
  CERT_CHAIN_FIND_BY_ISSUER_PARA para = {};
  para.cbSize = sizeof para;
  para.pszUsageIdentifier = in.ConsumeBool() ? szOID_PKIX_KP_CLIENT_AUTH : nullptr;
  para.cIssuer = static_cast<DWORD>(blobs.size());
  para.rgIssuer = blobs.empty() ? nullptr : blobs.data();

  std::set<Bytes> seen;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  while ((chain = CertFindChainInStore(s.store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, flags,
                                       CERT_CHAIN_FIND_BY_ISSUER, &para, chain))) {
    if (chain->cChain != 1 || chain->rgpChain[0]->cElement == 0) abort();
    const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
    PCCERT_CONTEXT end = simple.rgpElement[0]->pCertContext;
    Bytes der(end->pbCertEncoded, end->pbCertEncoded + end->cbCertEncoded);
    if (!s.certificates.count(der) || !seen.insert(der).second) abort();
    if (!names.empty()) {
      bool issued = false;
      for (DWORD i = 0; i < simple.cElement && !issued; ++i) {
        const CERT_NAME_BLOB& issuer = simple.rgpElement[i]->pCertContext->pCertInfo->Issuer;
        for (const Bytes& n : names)
          issued = issued || (n.size() == issuer.cbData && memcmp(n.data(), issuer.pbData, n.size()) == 0);
      }
      if (!issued) abort();
    }
  }
  return 0;
}
