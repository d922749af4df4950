// Private keys of certificates: PKCS #8 files beside the certificates in a system store's folder,
// handed out as CryptoAPI providers or CNG keys; and their installation by an administrator.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/accounts.h"
#include "platform/code_signing.h"
#include "platform/crypto/crypt_internal.h"
#include "platform/crypto/cert_private_key.h"
#include "platform/crypto/crypt_keys.h"
#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/scoped_fd.h"
#include "platform/kernel/syserror.h"

namespace vemto_platform {

namespace {

const size_t kMaxKeyFile = 64 * 1024;
const char kCngSuffix[] = ".key";
const char kLegacySuffix[] = ".legacy.key";

// Providers and CNG keys are handle values of two tables (the values are never shared).
HandleTable<CryptKey>& Providers() {
  static auto* table = new HandleTable<CryptKey>;
  return *table;
}

HandleTable<CryptKey>& NcryptKeys() {
  static auto* table = new HandleTable<CryptKey>;
  return *table;
}

HANDLE AsHandle(ULONG_PTR value) { return reinterpret_cast<HANDLE>(value); }
ULONG_PTR AsValue(HANDLE handle) { return reinterpret_cast<ULONG_PTR>(handle); }

// Reads a key file of a store: a regular file, not a link, of `owner` (or root), that no one
// else may read or write. 0 and the bytes, or the NTE_ / CRYPT_E_ result.
DWORD ReadKeyFile(const std::string& path, uid_t owner, std::string* bytes) {
  ScopedFd fd(RetryOnEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }));
  if (!fd) {
    if (errno == ENOENT) return static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY);
    return static_cast<DWORD>(NTE_PERM);  // a link (ELOOP), no access (EACCES) ...
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      (st.st_uid != 0 && st.st_uid != owner) || static_cast<size_t>(st.st_size) > kMaxKeyFile)
    return static_cast<DWORD>(NTE_PERM);
  bytes->assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes->size()) {
    ssize_t n = RetryOnEintr([&] { return read(fd.get(), &(*bytes)[got], bytes->size() - got); });
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes->resize(got);
  return 0;
}

// Keys of the certificate in a store folder; which provider holds it.
DWORD LoadStoreKey(PCCERT_CONTEXT cert, KeyRef* key, bool* legacy) {
  std::string dir;
  DWORD location = 0;
  if (!CertContextStore(cert, &dir, &location)) return static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY);
  const uid_t owner = location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? 0 : ThreadAccountUid();
  const std::string base = dir + "/" + Sha1Hex(cert->pbCertEncoded, cert->cbCertEncoded);
  std::string bytes;
  DWORD error = ReadKeyFile(base + kCngSuffix, owner, &bytes);
  *legacy = false;
  if (error == static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY)) {
    error = ReadKeyFile(base + kLegacySuffix, owner, &bytes);
    *legacy = true;
  }
  if (error) return error;
  *key = DecodePrivateKey(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  OPENSSL_cleanse(&bytes[0], bytes.size());
  if (!*key) return static_cast<DWORD>(NTE_BAD_KEYSET);
  if (*legacy && EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) return static_cast<DWORD>(NTE_BAD_KEYSET);
  return 0;
}

}  // namespace

KeyRef DecodePrivateKey(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxKeyFile) return nullptr;
  PKCS8_PRIV_KEY_INFO* info = nullptr;
  static const char kPem[] = "-----BEGIN PRIVATE KEY-----";
  if (size >= sizeof kPem - 1 && memmem(data, size, kPem, sizeof kPem - 1)) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data, static_cast<int>(size)), BIO_free);
    if (bio) info = PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr);
  } else {
    const unsigned char* p = data;
    info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(size));
  }
  KeyRef key;
  if (info) {
    EVP_PKEY* k = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    const int type = k ? EVP_PKEY_get_base_id(k) : 0;
    if (type == EVP_PKEY_RSA || type == EVP_PKEY_EC)
      key = WrapKey(k);
    else
      EVP_PKEY_free(k);
  }
  ERR_clear_error();
  return key;
}

std::shared_ptr<CryptKey> FindProvider(HCRYPTPROV handle) { return Providers().Find(AsHandle(handle)); }
std::shared_ptr<CryptKey> FindNcryptKey(NCRYPT_KEY_HANDLE handle) { return NcryptKeys().Find(AsHandle(handle)); }
bool FreeNcryptKey(NCRYPT_KEY_HANDLE handle) { return NcryptKeys().Remove(AsHandle(handle)) != nullptr; }

std::string InstallPrivateKey(DWORD location, const std::u16string& storeName, const std::string& certPath,
                              const std::string& keyPath, bool legacyProvider) {
  std::vector<CertRef> certs;
  std::string error = LoadCertificates(certPath, &certs);
  if (!error.empty()) return error;
  std::string keyBytes;
  {
    ScopedFd fd(RetryOnEintr([&] { return open(keyPath.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) return keyPath + ": " + strerror(errno);
    char buf[4096];
    ssize_t n;
    while ((n = RetryOnEintr([&] { return read(fd.get(), buf, sizeof buf); })) > 0 && keyBytes.size() <= kMaxKeyFile)
      keyBytes.append(buf, static_cast<size_t>(n));
  }
  KeyRef key = DecodePrivateKey(reinterpret_cast<const uint8_t*>(keyBytes.data()), keyBytes.size());
  OPENSSL_cleanse(&keyBytes[0], keyBytes.size());
  if (!key) return keyPath + ": no PKCS #8 RSA or EC private key";
  if (legacyProvider && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return keyPath + ": the CryptoAPI provider holds RSA keys only";
  if (X509_check_private_key(certs[0].get(), key.get()) != 1) return keyPath + " is not the key of " + certPath;

  error = InstallCertificate(location, storeName, certPath);
  if (!error.empty()) return error;
  std::string dir;
  DWORD werror = 0;
  if (!SystemStoreDir(location, storeName.c_str(), &dir, &werror))
    return "bad certificate store (error " + std::to_string(werror) + ")";
  const std::vector<uint8_t> der = ToDer(certs[0].get());
  const std::string base = dir + "/" + Sha1Hex(der.data(), der.size());
  const std::string path = base + (legacyProvider ? kLegacySuffix : kCngSuffix);

  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
  if (!mem || PEM_write_bio_PKCS8PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "cannot encode the key";
  char* pem = nullptr;
  const long n = BIO_get_mem_data(mem.get(), &pem);
  std::string tmp = path + ".XXXXXX";
  ScopedFd fd(mkstemp(&tmp[0]));  // mode 0600
  if (!fd) return path + ": " + strerror(errno);
  bool ok = RetryOnEintr([&] { return write(fd.get(), pem, static_cast<size_t>(n)); }) == n;
  OPENSSL_cleanse(pem, static_cast<size_t>(n));
  ok = fd.Close() == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return path + ": " + strerror(err);
  }
  // One key a certificate: the key of the other provider goes.
  unlink((base + (legacyProvider ? kCngSuffix : kLegacySuffix)).c_str());
  return std::string();
}

KeyRef CertContextPrivateKey(PCCERT_CONTEXT cert, DWORD* error) {
  KeyRef key;
  bool legacy = false;
  *error = CertContextX509(cert) ? LoadStoreKey(cert, &key, &legacy) : static_cast<DWORD>(ERROR_INVALID_PARAMETER);
  return *error ? nullptr : key;
}

}  // namespace vemto_platform

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void*,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey, DWORD* pdwKeySpec,
                                       BOOL* pfCallerFreeProvOrNCryptKey) {
  using namespace vemto_platform;
  if (phCryptProvOrNCryptKey) *phCryptProvOrNCryptKey = 0;
  X509* x509 = CertContextX509(pCert);
  if (!x509 || !phCryptProvOrNCryptKey) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwFlags & CRYPT_ACQUIRE_CACHE_FLAG) {
    SetLastError(static_cast<DWORD>(NTE_BAD_FLAGS));
    return FALSE;
  }
  auto key = std::make_shared<CryptKey>();
  bool legacy = false;
  if (DWORD error = LoadStoreKey(pCert, &key->key, &legacy)) {
    SetLastError(error);
    return FALSE;
  }
  if ((dwFlags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) && X509_check_private_key(x509, key->key.get()) != 1) {
    ERR_clear_error();
    SetLastError(static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
    return FALSE;
  }
  const bool allowCng = (dwFlags & (CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG |
                                    CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG)) != 0;
  const bool wantCng = (dwFlags & (CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG)) != 0;
  key->cng = wantCng || !legacy;
  if (key->cng && !allowCng) {
    SetLastError(static_cast<DWORD>(NTE_BAD_KEYSET));
    return FALSE;
  }
  key->keySpec = key->cng ? CERT_NCRYPT_KEY_SPEC : AT_KEYEXCHANGE;
  *phCryptProvOrNCryptKey = AsValue(key->cng ? NcryptKeys().Add(key) : Providers().Add(key));
  if (pdwKeySpec) *pdwKeySpec = key->keySpec;
  if (pfCallerFreeProvOrNCryptKey) *pfCallerFreeProvOrNCryptKey = TRUE;
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  if (dwFlags) {
    SetLastError(static_cast<DWORD>(NTE_BAD_FLAGS));
    return FALSE;
  }
  if (!vemto_platform::Providers().Remove(vemto_platform::AsHandle(hProv))) {
    SetLastError(static_cast<DWORD>(NTE_BAD_UID));
    return FALSE;
  }
  return TRUE;
}
