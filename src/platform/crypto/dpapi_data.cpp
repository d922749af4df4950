// Persistent data protection: AES-256-GCM under a random master key of the calling thread's
// account. The key lives in VEMTO_ROOT/var/lib/vemto/protect/<sid>/masterkey, in a folder and file
// that only that account can read, so a blob opens only for the account that made it.
//
// Blob layout (all integers little-endian):
//   "VDP1" | nonce (12) | description byte count (4) | description (UTF-16LE) | cipher text | tag (16)
// The magic, nonce, description and the optional entropy are all authenticated (associated data),
// so other entropy, a changed description or any flipped byte fails the tag check.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/dpapi.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/utf.h"

namespace {

const unsigned char kMagic[4] = {'V', 'D', 'P', '1'};
const size_t kKeyBytes = 32;
const size_t kNonceBytes = 12;
const size_t kTagBytes = 16;
const size_t kHeaderBytes = sizeof(kMagic) + kNonceBytes + 4;
const char kKeyFile[] = "masterkey";

// Holds key material and wipes it on every way out.
struct KeyBuffer {
  unsigned char bytes[kKeyBytes];
  ~KeyBuffer() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

DWORD ErrnoToWin32(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case ELOOP:    // a link where the key's folder or file should be
    case ENOTDIR:  // a link or a file where the folder should be
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A folder of the account's own: a real folder (no link), owned by uid, closed to everyone else.
bool IsPrivateDir(int fd, uid_t uid) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// The shared parent: anyone may add a folder of their own (sticky, not listable), as in /tmp.
bool EnsureProtectRoot(std::string* path, DWORD* err) {
  const std::string parent = vemto_platform::RootPath("var/lib/vemto");
  *path = parent + "/protect";
  if (!vemto_platform::EnsureDir(parent, 0755)) {
    *err = ErrnoToWin32(errno);
    return false;
  }
  if (mkdir(path->c_str(), 01733) == 0) {
    chmod(path->c_str(), 01733);  // mkdir's mode was cut by the umask
  } else if (errno != EEXIST) {
    *err = ErrnoToWin32(errno);
    return false;
  }
  struct stat st;
  if (lstat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = ERROR_ACCESS_DENIED;
    return false;
  }
  return true;
}

// Opens (and with create, makes) the account's key folder without following links.
int OpenAccountDir(uid_t uid, bool create, DWORD* err) {
  std::string root;
  if (create) {
    if (!EnsureProtectRoot(&root, err)) return -1;
  } else {
    root = vemto_platform::RootPath("var/lib/vemto/protect");
  }
  const std::string dir = root + "/" + vemto_platform::SidFromUid(uid);
  if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *err = ErrnoToWin32(errno);
    return -1;
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *err = ErrnoToWin32(errno);
    return -1;
  }
  if (!IsPrivateDir(fd, uid)) {
    close(fd);
    *err = ERROR_ACCESS_DENIED;
    return -1;
  }
  return fd;
}

bool ReadKeyFile(int dirfd, uid_t uid, KeyBuffer* key, DWORD* err) {
  Fd fd(openat(dirfd, kKeyFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    *err = ErrnoToWin32(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeyBytes)) {
    *err = ERROR_ACCESS_DENIED;
    return false;
  }
  size_t got = 0;
  while (got < kKeyBytes) {
    ssize_t n = read(fd.get(), key->bytes + got, kKeyBytes - got);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      *err = ERROR_READ_FAULT;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Writes a new key under a private name and links it into place, so a concurrent first use by
// another thread or process ends with one key that both then read.
bool CreateKeyFile(int dirfd, DWORD* err) {
  KeyBuffer key;
  if (RAND_bytes(key.bytes, kKeyBytes) != 1) {
    *err = ERROR_GEN_FAILURE;
    return false;
  }
  unsigned char suffix[8];
  if (RAND_bytes(suffix, sizeof(suffix)) != 1) {
    *err = ERROR_GEN_FAILURE;
    return false;
  }
  std::string tmp = std::string(kKeyFile) + ".new.";
  for (unsigned char b : suffix) {
    const char hex[] = "0123456789abcdef";
    tmp += hex[b >> 4];
    tmp += hex[b & 15];
  }
  {
    Fd fd(openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      *err = ErrnoToWin32(errno);
      return false;
    }
    if (write(fd.get(), key.bytes, kKeyBytes) != static_cast<ssize_t>(kKeyBytes) || fsync(fd.get()) != 0) {
      *err = ERROR_WRITE_FAULT;
      unlinkat(dirfd, tmp.c_str(), 0);
      return false;
    }
  }
  int rc = linkat(dirfd, tmp.c_str(), dirfd, kKeyFile, 0);
  int linkErr = errno;
  unlinkat(dirfd, tmp.c_str(), 0);
  if (rc != 0 && linkErr != EEXIST) {
    *err = ErrnoToWin32(linkErr);
    return false;
  }
  return true;
}

// The calling thread's account key; with create, made on first use.
bool LoadAccountKey(bool create, KeyBuffer* key, DWORD* err) {
  const uid_t uid = vemto_platform::ThreadAccountUid();
  Fd dir(OpenAccountDir(uid, create, err));
  if (dir.get() < 0) return false;
  if (ReadKeyFile(dir.get(), uid, key, err)) return true;
  if (!create || *err != ERROR_FILE_NOT_FOUND) return false;
  return CreateKeyFile(dir.get(), err) && ReadKeyFile(dir.get(), uid, key, err);
}

void PutU32(std::vector<unsigned char>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

uint32_t GetU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool BlobIsValid(const DATA_BLOB* blob) { return blob && (blob->cbData == 0 || blob->pbData); }

// Associated data: the blob's header and description, then the entropy.
bool AddAad(EVP_CIPHER_CTX* ctx, const unsigned char* head, size_t headLen, const DATA_BLOB* entropy) {
  int outl = 0;
  if (headLen > 0x7fffffff) return false;
  if (EVP_CipherUpdate(ctx, nullptr, &outl, head, static_cast<int>(headLen)) != 1) return false;
  unsigned char len[4];
  const uint32_t n = entropy ? entropy->cbData : 0;
  for (int i = 0; i < 4; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
  if (EVP_CipherUpdate(ctx, nullptr, &outl, len, 4) != 1) return false;
  if (n > 0 && EVP_CipherUpdate(ctx, nullptr, &outl, entropy->pbData, static_cast<int>(n)) != 1) return false;
  return true;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy, PVOID,
                      CRYPTPROTECT_PROMPTSTRUCT*, DWORD dwFlags, DATA_BLOB* pDataOut) {
  if (!BlobIsValid(pDataIn) || !pDataOut || (pOptionalEntropy && !BlobIsValid(pOptionalEntropy)) ||
      pDataIn->cbData > 0x7fffffffu - 64 || (pOptionalEntropy && pOptionalEntropy->cbData > 0x7fffffffu)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Machine-wide keys are not kept: a blob is always the calling account's.
  if (dwFlags & ~CRYPTPROTECT_UI_FORBIDDEN) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  KeyBuffer key;
  DWORD err = 0;
  if (!LoadAccountKey(true, &key, &err)) {
    SetLastError(err);
    return FALSE;
  }
  const size_t descUnits = szDataDescr ? vemto_platform::WStrLen(szDataDescr) : 0;
  if (descUnits > 0x10000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<unsigned char> head(kMagic, kMagic + sizeof(kMagic));
  head.resize(sizeof(kMagic) + kNonceBytes);
  if (RAND_bytes(head.data() + sizeof(kMagic), kNonceBytes) != 1) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  PutU32(&head, static_cast<uint32_t>(descUnits * 2));
  for (size_t i = 0; i < descUnits; ++i) {
    head.push_back(static_cast<unsigned char>(szDataDescr[i] & 0xff));
    head.push_back(static_cast<unsigned char>(szDataDescr[i] >> 8));
  }

  const size_t total = head.size() + pDataIn->cbData + kTagBytes;
  auto* out = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, total));
  if (!out) return FALSE;  // LocalAlloc set the error
  memcpy(out, head.data(), head.size());
  unsigned char* cipher = out + head.size();

  CipherCtx c;
  int outl = 0;
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, head.data() + sizeof(kMagic)) == 1 &&
            AddAad(c.ctx, head.data(), head.size(), pOptionalEntropy);
  if (ok && pDataIn->cbData > 0)
    ok = EVP_EncryptUpdate(c.ctx, cipher, &outl, pDataIn->pbData, static_cast<int>(pDataIn->cbData)) == 1;
  int finl = 0;
  ok = ok && EVP_EncryptFinal_ex(c.ctx, cipher + outl, &finl) == 1 &&
       EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), cipher + pDataIn->cbData) == 1;
  if (!ok) {
    LocalFree(out);
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  pDataOut->cbData = static_cast<DWORD>(total);
  pDataOut->pbData = out;
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy, PVOID,
                        CRYPTPROTECT_PROMPTSTRUCT*, DWORD dwFlags, DATA_BLOB* pDataOut) {
  if (!BlobIsValid(pDataIn) || !pDataOut || (pOptionalEntropy && !BlobIsValid(pOptionalEntropy)) ||
      (pOptionalEntropy && pOptionalEntropy->cbData > 0x7fffffffu) || pDataIn->cbData > 0x7fffffffu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwFlags & ~CRYPTPROTECT_UI_FORBIDDEN) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const unsigned char* in = pDataIn->pbData;
  const size_t inLen = pDataIn->cbData;
  if (inLen < kHeaderBytes + kTagBytes || memcmp(in, kMagic, sizeof(kMagic)) != 0) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const size_t descBytes = GetU32(in + sizeof(kMagic) + kNonceBytes);
  if (descBytes % 2 != 0 || descBytes > inLen - kHeaderBytes - kTagBytes) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const size_t headLen = kHeaderBytes + descBytes;
  const size_t cipherLen = inLen - headLen - kTagBytes;

  KeyBuffer key;
  DWORD err = 0;
  if (!LoadAccountKey(false, &key, &err)) {
    // An account without a key of its own made no blob; another account's blob is just invalid here.
    SetLastError(err == ERROR_FILE_NOT_FOUND ? static_cast<DWORD>(ERROR_INVALID_DATA) : err);
    return FALSE;
  }
  auto* out = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, cipherLen));
  if (!out) return FALSE;
  WCHAR* desc = nullptr;
  if (ppszDataDescr) {
    desc = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, descBytes + sizeof(WCHAR)));
    if (!desc) {
      LocalFree(out);
      return FALSE;
    }
    for (size_t i = 0; i < descBytes / 2; ++i)
      desc[i] = static_cast<WCHAR>(in[kHeaderBytes + 2 * i] | in[kHeaderBytes + 2 * i + 1] << 8);
    desc[descBytes / 2] = 0;
  }

  CipherCtx c;
  int outl = 0;
  int finl = 0;
  unsigned char tag[kTagBytes];
  memcpy(tag, in + headLen + cipherLen, kTagBytes);
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, in + sizeof(kMagic)) == 1 &&
            AddAad(c.ctx, in, headLen, pOptionalEntropy);
  if (ok && cipherLen > 0)
    ok = EVP_DecryptUpdate(c.ctx, out, &outl, in + headLen, static_cast<int>(cipherLen)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
       EVP_DecryptFinal_ex(c.ctx, out + outl, &finl) == 1;
  if (!ok) {
    OPENSSL_cleanse(out, cipherLen);
    LocalFree(out);
    LocalFree(desc);
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  pDataOut->cbData = static_cast<DWORD>(cipherLen);
  pDataOut->pbData = out;
  if (ppszDataDescr) *ppszDataDescr = desc;
  return TRUE;
}
