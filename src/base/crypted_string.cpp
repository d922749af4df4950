#include "base/crypted_string.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/base64.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "platform/windows.h"

namespace {

using ucrypted_string_detail::MemoryProtectFn;

// Written only by Init, which finds the same functions however often it runs.
std::atomic<bool> g_initialised{false};
std::atomic<MemoryProtectFn> g_protect{nullptr};
std::atomic<MemoryProtectFn> g_unprotect{nullptr};
const DWORD kProtectFlags = CRYPTPROTECTMEMORY_SAME_PROCESS;

void EnsureInit() {
  if (!g_initialised.load()) {
    UCryptedString::Init();
    g_initialised.store(true);
  }
}

size_t PaddedSize(size_t bytes) {
  const size_t block = CRYPTPROTECTMEMORY_BLOCK_SIZE;
  return (bytes + block - 1) / block * block;
}

// Runs a bound protection operation over the block; with none bound the platform has no memory
// protection and the bytes stay as they are.
bool Apply(const std::atomic<MemoryProtectFn>& operation, BYTE* data, size_t size) {
  // Without the protection functions nothing is protected, so nothing may pass for protected.
  MemoryProtectFn fn = operation.load();
  return fn && fn(data, static_cast<DWORD>(size), kProtectFlags);
}

// A zeroed heap block that is wiped before it is freed.
class SecretBlock {
 public:
  explicit SecretBlock(size_t size) : m_size(size), m_data(static_cast<BYTE*>(calloc(size ? size : 1, 1))) {
    if (!m_data) throw std::bad_alloc();
  }
  ~SecretBlock() {
    OPENSSL_cleanse(m_data, m_size);
    free(m_data);
  }
  SecretBlock(const SecretBlock&) = delete;
  SecretBlock& operator=(const SecretBlock&) = delete;
  BYTE* data() { return m_data; }
  size_t size() const { return m_size; }

 private:
  size_t m_size;
  BYTE* m_data;
};

}  // namespace

void ucrypted_string_detail::BindProtection(MemoryProtectFn protect, MemoryProtectFn unprotect) {
  g_initialised.store(true);
  g_protect.store(protect);
  g_unprotect.store(unprotect);
}

int UCryptedString::Init() {
  HMODULE crypt32 = LoadLibraryW(u"crypt32.dll");  // kept for the life of the process
  if (crypt32) {
    U_LOG(U_LOG_DEBUG, u"UCryptedString::Init", u"Using CryptProtectMemory/CryptUnprotectMemory");
    g_protect.store(reinterpret_cast<MemoryProtectFn>(
        reinterpret_cast<void*>(GetProcAddress(crypt32, "CryptProtectMemory"))));
    g_unprotect.store(reinterpret_cast<MemoryProtectFn>(
        reinterpret_cast<void*>(GetProcAddress(crypt32, "CryptUnprotectMemory"))));
  }
  return 1;
}

bool UCryptedString::EncryptString(CString& text) {
  bool result = false;
  UException saved;
  try {
    EnsureInit();
    if (text.GetLength() == 0) return true;
    size_t bytes = static_cast<size_t>(text.GetLength()) * 2 + 2;
    SecretBlock block(PaddedSize(bytes));
    memcpy(block.data(), static_cast<LPCWSTR>(text), bytes - 2);
    ClearString(text);
    // Missing or failed protection leaves the text wiped and reports failure: a secret never
    // becomes mere Base64 of itself.
    if (Apply(g_protect, block.data(), block.size())) {
      EncodeBase64(block.data(), static_cast<int>(block.size()), text);
      result = true;
    } else {
      U_LOG(U_LOG_ERROR, u"UCryptedString::EncryptString",
            g_protect.load() ? u"CryptProtectMemory failed" : u"CryptProtectMemory is not available");
    }
  }
  U_CATCH_BOUNDARY(u"UCryptedString::EncryptString", u"UCryptedString::EncryptString(CString):Exception!", saved)
  return result;
}

bool UCryptedString::EncryptString(CString& destination, LPCWSTR plain) {
  destination = plain;
  return EncryptString(destination);
}

bool UCryptedString::DecryptString(CString& text) {
  bool result = false;
  UException saved;
  try {
    EnsureInit();
    if (text.GetLength() == 0) return true;
    SecretBlock block(PaddedSize(Base64DecodedBound(static_cast<size_t>(text.GetLength()))));
    size_t n = DecodeBase64Bytes(text, static_cast<size_t>(text.GetLength()), block.data());
    size_t padded = PaddedSize(n);
    ClearString(text);
    // A failed or missing unprotection leaves the text empty rather than filled with what the
    // call left behind.
    if (padded > 0 && Apply(g_unprotect, block.data(), padded)) {
      // The characters up to the first zero one, never past the block.
      size_t chars = 0;
      const size_t most = padded / 2;
      WCHAR c;
      while (chars < most && (memcpy(&c, block.data() + chars * 2, 2), c != 0)) ++chars;
      if (chars > 0) {
        LPWSTR p = text.GetBuffer(static_cast<int>(chars));
        memcpy(p, block.data(), chars * 2);
        text.ReleaseBuffer(static_cast<int>(chars));
      }
      result = true;
    } else {
      U_LOG(U_LOG_ERROR, u"UCryptedString::DecryptString",
            padded > 0 ? u"CryptUnprotectMemory failed" : u"no protected bytes");
    }
  }
  U_CATCH_BOUNDARY(u"UCryptedString::DecryptString", u"UCryptedString::DecryptString(CString):Exception!", saved)
  return result;
}

USecureString::USecureString(const CString& protectedText) {
  // A buffer of its own, never shared with the protected text it came from.
  int n = protectedText.GetLength();
  if (n > 0) {
    LPWSTR p = GetBuffer(n);
    memcpy(p, static_cast<LPCWSTR>(protectedText), static_cast<size_t>(n) * 2);
    ReleaseBuffer(n);
  }
  UCryptedString::DecryptString(*this);
}

USecureString::~USecureString() { ClearString(*this); }
