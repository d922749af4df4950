// Layer-internal: the private keys behind CryptoAPI providers and CNG key handles, and the
// signature both give.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/code_signing.h"
#include "platform/types.h"
#include "platform/wincrypt.h"

typedef struct evp_md_st EVP_MD;

namespace vemto_platform {

struct CryptKey {
  KeyRef key;
  bool cng = false;
  DWORD keySpec = 0;
};

// A PKCS #8 private key (PEM "PRIVATE KEY" or DER), RSA or EC; null for anything else.
KeyRef DecodePrivateKey(const uint8_t* data, size_t size);

std::shared_ptr<CryptKey> FindProvider(HCRYPTPROV handle);
std::shared_ptr<CryptKey> FindNcryptKey(NCRYPT_KEY_HANDLE handle);
bool FreeNcryptKey(NCRYPT_KEY_HANDLE handle);

// Signs a hash value, most significant byte first: RSA in PKCS #1 v1.5 form with the DigestInfo
// of `md` (none: the value as given), EC as r and s of the curve's size each. 0 or the NTE_
// result.
DWORD SignHashValue(EVP_PKEY* key, const EVP_MD* md, const uint8_t* hash, size_t hashSize, std::vector<uint8_t>* sig);
// The size of the signatures of a key.
size_t SignatureSize(EVP_PKEY* key);

}  // namespace vemto_platform
