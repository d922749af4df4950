// Hashing and signing with the keys of CryptAcquireCertificatePrivateKey: the CryptoAPI hash
// objects (CryptCreateHash ... CryptSignHashW) and the signature both they and NCryptSignHash make.
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/crypto/crypt_keys.h"
#include "platform/errors.h"
#include "platform/handle_table.h"

namespace vemto_platform {

namespace {

// One CryptCreateHash object. lock serializes updates and finishing, and provider keeps the key
// alive for as long as the hash exists. Once finished is set, value holds the digest and further
// data is refused.
struct HashObject {
  std::mutex lock;
  std::shared_ptr<CryptKey> provider;
  const EVP_MD* md = nullptr;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool finished = false;
  std::vector<uint8_t> value;  // the digest once finished
};

// The table is allocated once and never freed, so it is never destroyed at exit.
HandleTable<HashObject>& Hashes() {
  static auto* table = new HandleTable<HashObject>;
  return *table;
}

// Any other algorithm id gives null, which CryptCreateHash reports as NTE_BAD_ALGID.
const EVP_MD* DigestOfAlgId(ALG_ID id) {
  switch (id) {
    case CALG_MD5:
      return EVP_md5();
    case CALG_SHA1:
      return EVP_sha1();
    case CALG_SHA_256:
      return EVP_sha256();
    case CALG_SHA_384:
      return EVP_sha384();
    case CALG_SHA_512:
      return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

// An EC signature is r and s side by side, each the curve's size in bytes, so a 256-bit curve
// gives 2 × 32 = 64. For RSA, EVP_PKEY_get_size is the modulus length, which is 256 for a 2048-bit
// key.
size_t SignatureSize(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) return 2 * static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
  return static_cast<size_t>(EVP_PKEY_get_size(key));
}

DWORD SignHashValue(EVP_PKEY* key, const EVP_MD* md, const uint8_t* hash, size_t hashSize, std::vector<uint8_t>* sig) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  // RSA gets PKCS #1 v1.5 padding, and md wraps the hash in its DigestInfo; without md, the value
  // is signed as given. Each failure clears the OpenSSL error queue so the error does not surface
  // in later calls.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) ||
      (rsa && md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)) {
    ERR_clear_error();
    return static_cast<DWORD>(NTE_BAD_KEY);
  }
  size_t n = 0;
  // The first call, with no buffer, gives the maximum length. The second call may write fewer
  // bytes, hence the resize afterwards.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, hash, hashSize) != 1) {
    ERR_clear_error();
    return static_cast<DWORD>(NTE_BAD_HASH);
  }
  std::vector<uint8_t> out(n);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &n, hash, hashSize) != 1) {
    ERR_clear_error();
    return static_cast<DWORD>(NTE_BAD_HASH);
  }
  out.resize(n);
  // OpenSSL gives ECDSA signatures in DER form, so they are rewritten as r then s, each
  // left-padded with zeros to half the size: a 31-byte r on a 256-bit curve takes 32 bytes.
  // BN_bn2binpad fails if a value is longer than half.
  if (!rsa) {  // DER ECDSA-Sig-Value to r and s of fixed size
    const size_t half = SignatureSize(key) / 2;
    const unsigned char* p = out.data();
    ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(out.size()));
    if (!ecdsa) return static_cast<DWORD>(NTE_BAD_KEY);
    std::vector<uint8_t> rs(2 * half);
    const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa), rs.data(), static_cast<int>(half)) >= 0 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa), rs.data() + half, static_cast<int>(half)) >= 0;
    ECDSA_SIG_free(ecdsa);
    if (!ok) return static_cast<DWORD>(NTE_BAD_KEY);
    out.swap(rs);
  }
  sig->swap(out);
  return 0;
}

}  // namespace vemto_platform

using vemto_platform::HashObject;

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  using namespace vemto_platform;
  // The handle is zeroed first so that any failure leaves it at 0.
  if (phHash) *phHash = 0;
  std::shared_ptr<CryptKey> provider = FindProvider(hProv);
  if (!provider) {
    SetLastError(static_cast<DWORD>(NTE_BAD_UID));
    return FALSE;
  }
  if (hKey || dwFlags) {  // keyed hashes are not provided
    SetLastError(static_cast<DWORD>(hKey ? NTE_BAD_KEY : NTE_BAD_FLAGS));
    return FALSE;
  }
  if (!phHash) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The object goes into the table only after every check passes. Its table handle, cast to
  // HCRYPTHASH, is what CryptHashData, CryptSignHashW and CryptDestroyHash look up.
  auto hash = std::make_shared<HashObject>();
  hash->provider = provider;
  hash->md = DigestOfAlgId(Algid);
  if (!hash->md) {
    SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
    return FALSE;
  }
  if (!hash->ctx || EVP_DigestInit_ex(hash->ctx.get(), hash->md, nullptr) != 1) {
    SetLastError(static_cast<DWORD>(NTE_NO_MEMORY));
    return FALSE;
  }
  *phHash = reinterpret_cast<HCRYPTHASH>(Hashes().Add(hash));
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  std::shared_ptr<HashObject> hash = vemto_platform::Hashes().Find(reinterpret_cast<HANDLE>(hHash));
  if (!hash) {
    SetLastError(static_cast<DWORD>(NTE_BAD_HASH));
    return FALSE;
  }
  // A null pointer is accepted only with a zero length, and in that case nothing is hashed.
  if (dwFlags || (!pbData && dwDataLen)) {
    SetLastError(dwFlags ? static_cast<DWORD>(NTE_BAD_FLAGS) : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(hash->lock);
  if (hash->finished) {
    SetLastError(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    return FALSE;
  }
  if (dwDataLen && EVP_DigestUpdate(hash->ctx.get(), pbData, dwDataLen) != 1) {
    SetLastError(static_cast<DWORD>(NTE_BAD_HASH));
    return FALSE;
  }
  return TRUE;
}

BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen) {
  using namespace vemto_platform;
  std::shared_ptr<HashObject> hash = Hashes().Find(reinterpret_cast<HANDLE>(hHash));
  if (!hash) {
    SetLastError(static_cast<DWORD>(NTE_BAD_HASH));
    return FALSE;
  }
  if (!pdwSigLen || dwFlags) {
    SetLastError(dwFlags ? static_cast<DWORD>(NTE_BAD_FLAGS) : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The key spec must equal the provider's own key spec.
  if (dwKeySpec != hash->provider->keySpec) {
    SetLastError(static_cast<DWORD>(NTE_NO_KEY));
    return FALSE;
  }
  EVP_PKEY* key = hash->provider->key.get();
  const DWORD size = static_cast<DWORD>(SignatureSize(key));
  // A size query does not finish the hash, so data may still be added after it.
  if (!pbSignature) {
    *pdwSigLen = size;
    return TRUE;
  }
  if (*pdwSigLen < size) {
    *pdwSigLen = size;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(hash->lock);
  // The first real signing finishes the digest. Later calls sign the same value again, and
  // CryptHashData then fails with NTE_BAD_HASH_STATE.
  if (!hash->finished) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(hash->ctx.get(), digest, &n) != 1) {
      SetLastError(static_cast<DWORD>(NTE_BAD_HASH));
      return FALSE;
    }
    hash->value.assign(digest, digest + n);
    hash->finished = true;
  }
  std::vector<uint8_t> sig;
  if (DWORD error = SignHashValue(key, hash->md, hash->value.data(), hash->value.size(), &sig)) {
    SetLastError(error);
    return FALSE;
  }
  // The CryptoAPI providers give signatures least significant byte first.
  std::reverse_copy(sig.begin(), sig.end(), pbSignature);
  *pdwSigLen = static_cast<DWORD>(sig.size());
  return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  // Removing the handle stops new lookups, but a call that already holds the object keeps it alive
  // until that call returns.
  if (!vemto_platform::Hashes().Remove(reinterpret_cast<HANDLE>(hHash))) {
    SetLastError(static_cast<DWORD>(NTE_BAD_HASH));
    return FALSE;
  }
  return TRUE;
}
