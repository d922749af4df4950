// Signing our own files: the build signs its programs, an administrator signs with their own key
// (the signing tool), tests make their PKI and signed files. Not a Windows interface: Windows
// programs are signed by tools outside them, and the programs only verify (platform/wintrust.h).
//
// ELF programs get the signature trailer described in platform/crypto/signed_file.h (a detached CMS
// SignedData over the program, with content type, signing time, message digest and, when given,
// the program name and link as an SpcSpOpusInfo attribute). PE images get an Authenticode
// signature in their certificate table, with their checksum updated. Signing replaces an
// existing signature.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

// OpenSSL's key and certificate types, as its headers name them; those headers are left to the
// sources that call OpenSSL (they declare names that clash with the Windows ones).
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace vemto_platform {

typedef std::shared_ptr<EVP_PKEY> KeyRef;
typedef std::shared_ptr<X509> CertRef;

KeyRef WrapKey(EVP_PKEY* key);    // takes ownership
CertRef WrapCert(X509* cert);     // takes ownership

// A key and its certificate, with the issuing certificates a verifier needs to build the chain.
// Carry the root too: a verifier that does not trust it then sees a chain that ends in an
// untrusted root (CERT_E_UNTRUSTEDROOT) rather than one it cannot build (CERT_E_CHAINING).
struct SigningIdentity {
  KeyRef key;
  CertRef cert;
  std::vector<CertRef> chain;
};

struct SignOptions {
  std::string digest = "sha256";  // sha1, sha256, sha384, sha512
  std::u16string programName;     // SpcSpOpusInfo, left out when both are empty
  std::string moreInfoUrl;
  int64_t signingTime = -1;  // ELF signing-time attribute; -1: now
  // A time-stamp counter-signature by this identity, at counterSigningTime (-1: now).
  const SigningIdentity* counterSigner = nullptr;
  int64_t counterSigningTime = -1;
  bool includeCounterSignerCert = true;
  // Further unsigned attributes of the signer: object identifier and DER value.
  std::vector<std::pair<std::string, std::string>> extraUnsignedAttributes;
};

// Signs the ELF program or PE image at `path` in place (written to a new file that replaces it,
// keeping its mode). Returns the empty string, or what went wrong.
std::string SignFile(const std::string& path, const SigningIdentity& identity, const SignOptions& options);

// A key and certificate (PEM) and the issuing certificates (PEM, any number in each file).
std::string LoadSigningIdentity(const std::string& keyPath, const std::string& certPath,
                                const std::vector<std::string>& chainPaths, SigningIdentity* out);
// Every certificate of a PEM file, or the one of a DER file.
std::string LoadCertificates(const std::string& path, std::vector<CertRef>* out);

// Key and certificate making, for the build's development PKI and for tests.
KeyRef GenerateRsaKey(int bits);
KeyRef GenerateEcKey();  // P-256

struct CertificateSpec {
  std::string commonName;
  std::string organization;    // left out when empty
  std::vector<uint8_t> serial;  // big-endian magnitude; empty: 16 random bytes
  int64_t notBefore = 0;        // seconds since 1970
  int64_t notAfter = 0;
  bool ca = false;
  std::vector<std::string> extendedKeyUsages;  // OIDs; none: no extension
  // Subject alternative names; none of either: no extension.
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;  // text form, IPv4 or IPv6
};
// Signed by issuerKey; a self-signed certificate when issuerCert is null.
CertRef MakeCertificate(const CertificateSpec& spec, EVP_PKEY* subjectKey, X509* issuerCert, EVP_PKEY* issuerKey);

std::string ToPem(X509* cert);
std::string KeyToPem(EVP_PKEY* key);  // PKCS #8, unencrypted
std::vector<uint8_t> ToDer(X509* cert);

// Adds a certificate (PEM or DER file) to a system store of the machine or of the calling
// account, through the CryptoAPI store functions. Returns the empty string or what went wrong.
std::string InstallCertificate(DWORD location, const std::u16string& storeName, const std::string& certPath);
// Installs a certificate with its private key (PKCS #8, PEM or DER, RSA or EC) in a system store:
// the key goes beside the certificate, readable by the installing account only (see
// CryptAcquireCertificatePrivateKey in platform/wincrypt.h). legacyProvider: held by a CryptoAPI
// provider (RSA only) instead of the key storage provider. The key must be the certificate's.
std::string InstallPrivateKey(DWORD location, const std::u16string& storeName, const std::string& certPath,
                              const std::string& keyPath, bool legacyProvider);

}  // namespace vemto_platform
