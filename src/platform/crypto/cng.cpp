// CNG over OpenSSL: hash providers and hashes (BCrypt), signatures with the keys that
// CryptAcquireCertificatePrivateKey hands out as CNG keys (NCrypt).
#include "platform/cng.h"

#include <openssl/evp.h>

#include <cstring>
#include <mutex>

#include "platform/crypto/crypt_keys.h"
#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/utf.h"

namespace vemto_platform {

namespace {

// An algorithm handle only remembers the digest it was opened for.
struct HashAlgorithm {
  const EVP_MD* md;
};

// The lock orders updates and the finish on one handle; once finished, any further use fails with
// STATUS_INVALID_HANDLE.
struct BHash {
  std::mutex lock;
  const EVP_MD* md;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool finished = false;
};

// Both tables are allocated once and never deleted, so lookups stay usable while the program
// exits.
HandleTable<HashAlgorithm>& Algorithms() {
  static auto* table = new HandleTable<HashAlgorithm>;
  return *table;
}

HandleTable<BHash>& BHashes() {
  static auto* table = new HandleTable<BHash>;
  return *table;
}

// Names must match exactly; a null or unknown name gives nullptr, which callers turn into
// NOT_FOUND or NOT_SUPPORTED.
const EVP_MD* DigestNamed(LPCWSTR name) {
  if (!name) return nullptr;
  const std::u16string n(name);
  if (n == BCRYPT_MD5_ALGORITHM) return EVP_md5();
  if (n == BCRYPT_SHA1_ALGORITHM) return EVP_sha1();
  if (n == BCRYPT_SHA256_ALGORITHM) return EVP_sha256();
  if (n == BCRYPT_SHA384_ALGORITHM) return EVP_sha384();
  if (n == BCRYPT_SHA512_ALGORITHM) return EVP_sha512();
  return nullptr;
}

// What the provider says its hash object takes: the state a provider keeps for one hash.
ULONG ObjectLength(const EVP_MD* md) { return static_cast<ULONG>(EVP_MD_get_block_size(md) + 2 * EVP_MAX_MD_SIZE); }

}  // namespace

}  // namespace vemto_platform

using namespace vemto_platform;

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation,
                                     ULONG dwFlags) {
  if (!phAlgorithm) return STATUS_INVALID_PARAMETER;
  *phAlgorithm = nullptr;
  // The out handle is cleared first, so it stays null on any later failure; implementations and
  // flags are not accepted.
  if (pszImplementation || dwFlags) return STATUS_NOT_SUPPORTED;
  const EVP_MD* md = DigestNamed(pszAlgId);
  if (!md) return STATUS_NOT_FOUND;
  *phAlgorithm = Algorithms().Add(std::make_shared<HashAlgorithm>(HashAlgorithm{md}));
  return STATUS_SUCCESS;
}

NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG) {
  return Algorithms().Remove(hAlgorithm) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// The handle may be an algorithm or a hash. Both properties are four-byte values, and a null
// output buffer only reports that size.
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                           ULONG* pcbResult, ULONG dwFlags) {
  const EVP_MD* md = nullptr;
  if (auto alg = Algorithms().Find(hObject))
    md = alg->md;
  else if (auto hash = BHashes().Find(hObject))
    md = hash->md;
  if (!md) return STATUS_INVALID_HANDLE;
  if (!pszProperty || !pcbResult || dwFlags) return STATUS_INVALID_PARAMETER;
  const std::u16string name(pszProperty);
  DWORD value;
  if (name == BCRYPT_OBJECT_LENGTH)
    value = ObjectLength(md);
  else if (name == BCRYPT_HASH_LENGTH)
    value = static_cast<DWORD>(EVP_MD_get_size(md));
  else
    return STATUS_NOT_SUPPORTED;
  *pcbResult = sizeof value;
  if (!pbOutput) return STATUS_SUCCESS;
  if (cbOutput < sizeof value) return STATUS_BUFFER_TOO_SMALL;
  memcpy(pbOutput, &value, sizeof value);
  return STATUS_SUCCESS;
}

NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                          ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags) {
  std::shared_ptr<HashAlgorithm> alg = Algorithms().Find(hAlgorithm);
  if (!alg) return STATUS_INVALID_HANDLE;
  // For SHA-256, assuming EVP_MAX_MD_SIZE of 64, the minimum is 64 + 2 * 64 = 192 bytes. A caller
  // buffer is checked only for size; the state lives in BHash, and a null buffer is allowed.
  if (!phHash || (pbHashObject && cbHashObject < ObjectLength(alg->md))) return STATUS_INVALID_PARAMETER;
  *phHash = nullptr;
  // Keyed hashes are refused: any secret or flag gives STATUS_NOT_SUPPORTED.
  if (pbSecret || cbSecret || dwFlags) return STATUS_NOT_SUPPORTED;
  auto hash = std::make_shared<BHash>();
  hash->md = alg->md;
  if (!hash->ctx || EVP_DigestInit_ex(hash->ctx.get(), hash->md, nullptr) != 1) return STATUS_NO_MEMORY;
  *phHash = BHashes().Add(hash);
  return STATUS_SUCCESS;
}

NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
  std::shared_ptr<BHash> hash = BHashes().Find(hHash);
  if (!hash) return STATUS_INVALID_HANDLE;
  // A null pointer is allowed when the length is zero, and then no data is hashed.
  if (dwFlags || (!pbInput && cbInput)) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(hash->lock);
  if (hash->finished) return STATUS_INVALID_HANDLE;
  if (cbInput && EVP_DigestUpdate(hash->ctx.get(), pbInput, cbInput) != 1) return STATUS_NO_MEMORY;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags) {
  std::shared_ptr<BHash> hash = BHashes().Find(hHash);
  if (!hash) return STATUS_INVALID_HANDLE;
  // The output length must equal the digest size exactly, such as 32 for SHA-256. A finished hash
  // stays in the table until BCryptDestroyHash, but it refuses further use.
  if (dwFlags || !pbOutput || cbOutput != static_cast<ULONG>(EVP_MD_get_size(hash->md))) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(hash->lock);
  if (hash->finished) return STATUS_INVALID_HANDLE;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(hash->ctx.get(), pbOutput, &n) != 1) return STATUS_NO_MEMORY;
  hash->finished = true;
  return STATUS_SUCCESS;
}

NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
  return BHashes().Remove(hHash) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                               PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
  std::shared_ptr<CryptKey> key = FindNcryptKey(hKey);
  if (!key) return NTE_INVALID_HANDLE;
  // The key must come from the NCrypt key table, and an empty hash is refused.
  if (!pcbResult || !pbHashValue || cbHashValue == 0) return NTE_INVALID_PARAMETER;
  EVP_PKEY* pkey = key->key.get();
  const bool rsa = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA;
  const EVP_MD* md = nullptr;
  if (rsa) {
    // RSA needs the PKCS1 flag with padding info; the flag without info is an invalid parameter,
    // and any other flag is not supported.
    if (dwFlags != BCRYPT_PAD_PKCS1 || !pPaddingInfo) return dwFlags == BCRYPT_PAD_PKCS1 ? NTE_INVALID_PARAMETER
                                                                                         : NTE_NOT_SUPPORTED;
    LPCWSTR alg = static_cast<BCRYPT_PKCS1_PADDING_INFO*>(pPaddingInfo)->pszAlgId;
    // Without an algorithm name, md stays null and the hash value goes to SignHashValue without a
    // named digest; with a name, the hash length must match that digest.
    if (alg) {
      md = DigestNamed(alg);
      if (!md) return NTE_NOT_SUPPORTED;
      if (cbHashValue != static_cast<DWORD>(EVP_MD_get_size(md))) return NTE_INVALID_PARAMETER;
    }
  } else if (dwFlags) {
    // Keys other than RSA take no flags.
    return NTE_BAD_FLAGS;
  }
  const DWORD size = static_cast<DWORD>(SignatureSize(pkey));
  *pcbResult = size;
  // A null signature buffer only reports SignatureSize.
  if (!pbSignature) return ERROR_SUCCESS;
  if (cbSignature < size) return NTE_BUFFER_TOO_SMALL;
  std::vector<uint8_t> sig;
  if (DWORD error = SignHashValue(pkey, md, pbHashValue, cbHashValue, &sig)) return static_cast<SECURITY_STATUS>(error);
  memcpy(pbSignature, sig.data(), sig.size());
  *pcbResult = static_cast<DWORD>(sig.size());
  return ERROR_SUCCESS;
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE hObject) {
  // Only handles held by the NCrypt key table can be freed.
  return FreeNcryptKey(hObject) ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
}
