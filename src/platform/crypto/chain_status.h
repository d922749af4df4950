// Layer-internal: the one reading of OpenSSL's certificate-verification errors, shared by the
// trust provider (code signatures) and the chain engine (CertGetCertificateChain).
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <vector>

namespace vemto_platform {

// What is wrong with a certificate of a chain, as a bit of ChainFaults.
enum ChainFault : uint32_t {
  kFaultSignature = 1u << 0,      // a signature does not verify
  kFaultChaining = 1u << 1,       // an issuer was not found
  kFaultUntrustedRoot = 1u << 2,  // the chain ends in a self-signed certificate that is no anchor
  kFaultConstraints = 1u << 3,    // basic constraints or path length broken
  kFaultTime = 1u << 4,           // not valid at the time checked
  kFaultOther = 1u << 5,          // anything else OpenSSL refuses
};

ChainFault ChainFaultOf(int x509Error);

// The faults seen by a verification, in all and per certificate (index = depth: 0 the end
// certificate).
struct ChainFaults {
  uint32_t all = 0;
  std::vector<uint32_t> byDepth;
  bool Has(uint32_t fault) const { return (all & fault) != 0; }
};

// A verify callback that records each error in the ChainFaults of the store context's app data
// and goes on, so that every problem of the chain is seen; X509_verify_cert's own answer then
// says nothing. Install with X509_STORE_CTX_set_app_data(ctx, &faults) and set_verify_cb.
int RecordChainFault(int ok, X509_STORE_CTX* ctx);

}  // namespace vemto_platform
