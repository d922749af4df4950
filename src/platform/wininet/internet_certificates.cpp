/*
 * Checks a TLS server's certificates with the Windows chain engine in place of OpenSSL's own
 * verification, and maps the result to WinINet error codes. InstallCertificateCheck sets
 * VerifyPeer as the SSL context's verify callback, with the Request as user data. During the
 * handshake VerifyPeer gathers the leaf and the peer's other certificates in DER form. It passes
 * them to CheckServerChain together with the connection's host, security flags and error mask. A
 * nonzero result is stored in the Request's failure field and fails the handshake.
 */
#include "platform/wininet/internet_certificates.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/errors.h"
#include "platform/utf.h"
#include "platform/wincrypt.h"
#include "platform/wininet.h"
#include "platform/wininet/internet_internal.h"

namespace vemto_platform {
namespace wininet {

namespace {

// Pairs a WinINet error with the security flag that waives it; CheckServerChain adds ignoreFlag to
// its checks to uncover the next problem.
struct CertClass {
  DWORD error;       // the error it raises
  DWORD ignoreFlag;  // the flag that skips it
};

// The policy's answer as a class; false for a fault no flag skips.
bool ClassOf(HRESULT policyError, CertClass& out) {
  switch (policyError) {
    case CERT_E_EXPIRED:
      out = {ERROR_INTERNET_SEC_CERT_DATE_INVALID, SECURITY_FLAG_IGNORE_CERT_DATE_INVALID};
      return true;
    case CERT_E_CN_NO_MATCH:
      out = {ERROR_INTERNET_SEC_CERT_CN_INVALID, SECURITY_FLAG_IGNORE_CERT_CN_INVALID};
      return true;
    case CERT_E_UNTRUSTEDROOT:
    // An untrusted root and a broken chain share one class, so the single unknown-CA flag skips
    // both.
    case CERT_E_CHAINING:
      out = {ERROR_INTERNET_INVALID_CA, SECURITY_FLAG_IGNORE_UNKNOWN_CA};
      return true;
    case CERT_E_WRONG_USAGE:
      out = {ERROR_INTERNET_SEC_INVALID_CERT, SECURITY_FLAG_IGNORE_WRONG_USAGE};
      return true;
    case CRYPT_E_REVOCATION_OFFLINE:
      out = {ERROR_INTERNET_SEC_CERT_REV_FAILED, SECURITY_FLAG_IGNORE_REVOCATION};
      return true;
    // Any other policy error, such as a revoked certificate, has no class and becomes a channel
    // error.
    default:
      return false;
  }
}

int VerifyPeer(X509_STORE_CTX* store, void* user) {
  // user is the Request passed to InstallCertificateCheck, so that Request has to outlive the
  // handshake.
  Request& r = *static_cast<Request*>(user);
  std::vector<std::vector<unsigned char>> chain;
  // Encodes to DER and keeps a copy; a certificate that fails to encode is left out of chain.
  auto add = [&chain](X509* cert) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length <= 0) return;
    chain.emplace_back(der, der + length);
    OPENSSL_free(der);
  };
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    r.failure = ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    return 0;
  }
  add(leaf);
  // The leaf is compared out of the peer's untrusted stack, so chain[0] holds the only copy of it.
  if (STACK_OF(X509)* others = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(others); ++i) {
      X509* cert = sk_X509_value(others, i);
      if (X509_cmp(cert, leaf) != 0) add(cert);
    }
  }
  const std::string& host = r.connection().host;
  const DWORD error = CheckServerChain(chain, Utf8ToUtf16(host.c_str(), host.size()), r.GetSettings().securityFlags,
                                       r.GetSettings().errorMask);
  // The application error makes OpenSSL fail verification, while r.failure keeps the exact WinINet
  // code.
  if (error) {
    r.failure = error;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

}  // namespace

DWORD CheckServerChain(const std::vector<std::vector<unsigned char>>& chain, const std::u16string& host,
                       DWORD securityFlags, DWORD errorMask) {
  // chain[0] must be the server's own certificate; an empty chain, or a leaf that fails to decode,
  // is a channel error.
  if (chain.empty()) return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
  PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, chain[0].data(),
                                                        static_cast<DWORD>(chain[0].size()));
  if (!context) return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
  // The certificates the server sent beside its own may serve as intermediates, never as anchors.
  for (size_t i = 1; i < chain.size(); ++i)
    CertAddEncodedCertificateToStore(context->hCertStore, X509_ASN_ENCODING, chain[i].data(),
                                     static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  // The usage list takes a non-const pointer; with AND matching, the chain must allow server
  // authentication.
  LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  // Built with the current user's chain engine. On failure the context is freed here, because the
  // cleanup after the loop is never reached.
  if (!CertGetCertificateChain(HCCE_CURRENT_USER, context, nullptr, nullptr, &para, 0, nullptr, &built)) {
    CertFreeCertificateContext(context);
    return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
  }
  // Copied so that pwszServerName points at a writable buffer that lasts through every policy
  // round.
  std::u16string name = host;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
  extra.cbSize = sizeof(extra);
  extra.dwAuthType = AUTHTYPE_SERVER;
  extra.pwszServerName = &name[0];
  // The policy names one problem at a time: each class found is skipped in turn to find the
  // others, so that every class left is known.
  DWORD checks = securityFlags & (SECURITY_FLAG_IGNORE_REVOCATION | SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                                  SECURITY_FLAG_IGNORE_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                                  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID);
  std::vector<DWORD> classes;
  DWORD fatal = 0;
  // For example, an expired certificate with a wrong name and no flags set: round 0 finds
  // CERT_E_EXPIRED and adds the date flag, round 1 finds CERT_E_CN_NO_MATCH and adds the CN flag,
  // and round 2 passes, leaving two classes.
  for (int round = 0; round < 8; ++round) {
    extra.fdwChecks = checks;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status)) {
      fatal = ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
      break;
    }
    if (status.dwError == 0) break;
    CertClass found;
    // An error with no class, or one whose flag is already set (the policy repeating itself), ends
    // the search as a channel error instead of looping.
    if (!ClassOf(static_cast<HRESULT>(status.dwError), found) || (checks & found.ignoreFlag)) {
      fatal = ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
      break;
    }
    classes.push_back(found.error);
    checks |= found.ignoreFlag;
  }
  // Both handles are freed whichever way the loop ended.
  CertFreeCertificateChain(built);
  CertFreeCertificateContext(context);
  if (fatal) return fatal;
  if (classes.empty()) return 0;
  // With several classes, the combined code is returned only when the mask asks for it; otherwise
  // the first class found is returned, e.g. the date error in the example above.
  if (classes.size() > 1 && (errorMask & INTERNET_ERROR_MASK_COMBINED_SEC_CERT)) return ERROR_INTERNET_SEC_CERT_ERRORS;
  return classes[0];
}

// Has the shape of libcurl's SSL context callback; the CURL handle is unused, and user must be the
// Request that VerifyPeer reads.
CURLcode InstallCertificateCheck(CURL*, void* sslContext, void* user) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), VerifyPeer, user);
  return CURLE_OK;
}

}  // namespace wininet
}  // namespace vemto_platform
