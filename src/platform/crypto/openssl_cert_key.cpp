// The private key of a store certificate for a client of the crypto library
// (platform/openssl_dgram.h).
#include "platform/openssl_dgram.h"

#include <openssl/evp.h>

#include "platform/crypto/cert_private_key.h"
#include "platform/errors.h"
#include "platform/wincrypt.h"

EVP_PKEY* CertContextPrivateKeyForOpenSSL(const _CERT_CONTEXT* cert) {
  DWORD error = ERROR_INVALID_PARAMETER;
  vemto_platform::KeyRef key = cert ? vemto_platform::CertContextPrivateKey(cert, &error) : nullptr;
  if (!key || EVP_PKEY_up_ref(key.get()) != 1) {
    SetLastError(key ? static_cast<DWORD>(NTE_NO_MEMORY) : error);
    return nullptr;
  }
  return key.get();
}
