// In-memory data protection, same-process scope: AES-256-CBC under a key and IV drawn
// once per process from the system's random source. Encryption is deterministic within the
// process (the size of the data does not change, so there is nowhere to keep a fresh IV);
// another process, including a forked child, draws its own key and cannot read the data.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/dpapi.h"
#include "platform/errors.h"

namespace {

struct ProcessKey {
  std::mutex lock;
  pid_t pid = 0;  // the process the key belongs to; 0 before the first use
  unsigned char key[32];
  unsigned char iv[16];
};

ProcessKey& TheKey() {
  static ProcessKey* k = new ProcessKey();  // never destroyed: protection may run during exit
  return *k;
}

// Copies the key of this process, drawing it first when this process has none yet.
bool CurrentKey(unsigned char key[32], unsigned char iv[16]) {
  ProcessKey& k = TheKey();
  std::lock_guard<std::mutex> guard(k.lock);
  pid_t self = getpid();
  if (k.pid != self) {
    if (RAND_bytes(k.key, sizeof k.key) != 1 || RAND_bytes(k.iv, sizeof k.iv) != 1) return false;
    k.pid = self;
  }
  memcpy(key, k.key, sizeof k.key);
  memcpy(iv, k.iv, sizeof k.iv);
  return true;
}

BOOL Transform(LPVOID data, DWORD size, DWORD flags, bool encrypt) {
  if (flags & ~(CRYPTPROTECTMEMORY_CROSS_PROCESS | CRYPTPROTECTMEMORY_SAME_LOGON) ||
      (flags & CRYPTPROTECTMEMORY_CROSS_PROCESS && flags & CRYPTPROTECTMEMORY_SAME_LOGON) ||
      size % CRYPTPROTECTMEMORY_BLOCK_SIZE != 0 || (!data && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags != CRYPTPROTECTMEMORY_SAME_PROCESS) {  // no caller asks for a wider scope
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (size == 0) return TRUE;
  unsigned char key[32], iv[16];
  if (!CurrentKey(key, iv)) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  bool ok = false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1) {
    ok = true;
    auto* p = static_cast<unsigned char*>(data);
    DWORD left = size;
    while (ok && left > 0) {  // in place, in chunks that fit the int lengths of the cipher calls
      int chunk = static_cast<int>(left > (1u << 30) ? (1u << 30) : left);
      int out = 0;
      ok = EVP_CipherUpdate(ctx, p, &out, p, chunk) == 1 && out == chunk;
      p += chunk;
      left -= static_cast<DWORD>(chunk);
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  if (!ok) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL CryptProtectMemory(LPVOID pDataIn, DWORD cbDataIn, DWORD dwFlags) {
  return Transform(pDataIn, cbDataIn, dwFlags, true);
}

BOOL CryptUnprotectMemory(LPVOID pDataIn, DWORD cbDataIn, DWORD dwFlags) {
  return Transform(pDataIn, cbDataIn, dwFlags, false);
}
