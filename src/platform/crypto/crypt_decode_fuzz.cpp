// Fuzz target: outside bytes given to the CryptoAPI decoders (the first byte picks the
// structure) and, as a certificate, to the context that decodes it (CERT_INFO, names, usages).
#include <cstdint>
#include <vector>

#include "platform/crypto/crypt_internal.h"
#include "platform/wincrypt.h"
#include "platform/wintrust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemto_platform;
  if (size < 1) return 0;
  static const LPCSTR kTypes[] = {PKCS7_SIGNER_INFO, PKCS_UTC_TIME, szOID_RSA_signingTime, SPC_SP_OPUS_INFO_OBJID};
  const LPCSTR type = kTypes[data[0] % 4];
  const BYTE* in = data + 1;
  const DWORD n = static_cast<DWORD>(size - 1);
  DWORD needed = 0;
  if (CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, in, n, 0, nullptr, &needed)) {
    std::vector<uint64_t> out(needed / 8 + 1);
    CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, in, n, 0, out.data(), &needed);
  }
  DWORD error = 0;
  if (PCCERT_CONTEXT c = NewCertContext(in, n, nullptr, &error)) {
    WCHAR name[64];
    CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64);
    CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, name, 64);
    DWORD usageSize = 0;
    if (CertGetEnhancedKeyUsage(c, 0, nullptr, &usageSize)) {
      std::vector<uint64_t> usage(usageSize / 8 + 1);
      CertGetEnhancedKeyUsage(c, 0, reinterpret_cast<PCERT_ENHKEY_USAGE>(usage.data()), &usageSize);
    }
    CertFreeCertificateContext(c);
  }
  return 0;
}
