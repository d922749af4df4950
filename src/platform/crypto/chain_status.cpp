/*
 * Turns OpenSSL certificate-verification error codes into ChainFault bits and collects them
 * through a verify callback that never stops the check.
 */
#include "platform/crypto/chain_status.h"

namespace vemto_platform {

// Several OpenSSL codes share one bit; any code not listed counts as kFaultOther.
ChainFault ChainFaultOf(int x509Error) {
  switch (x509Error) {
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return kFaultSignature;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return kFaultChaining;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return kFaultUntrustedRoot;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return kFaultConstraints;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kFaultTime;
    default:
      return kFaultOther;
  }
}

int RecordChainFault(int ok, X509_STORE_CTX* ctx) {
  // Checks that pass go through unchanged; each failure is recorded and answered with 1 so that
  // verification continues.
  if (ok) return 1;
  // The app data must point at a ChainFaults, since it is used without a check.
  auto* faults = static_cast<ChainFaults*>(X509_STORE_CTX_get_app_data(ctx));
  const uint32_t fault = ChainFaultOf(X509_STORE_CTX_get_error(ctx));
  faults->all |= fault;
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  // Depths outside 0 to 63 still count in all but get no entry per depth; for example, a first
  // error at depth 2 grows byDepth to three entries.
  if (depth >= 0 && depth < 64) {
    if (faults->byDepth.size() <= static_cast<size_t>(depth)) faults->byDepth.resize(depth + 1);
    faults->byDepth[depth] |= fault;
  }
  return 1;
}

}  // namespace vemto_platform
