/*
 * Protects and unprotects texts with the platform's per-account data protection and carries the
 * result as Base64. Entropy supplies the block for each call: the caller's when one is given,
 * otherwise the bytes from defaultEntropyBytes, which it owns and zeroes when it is destroyed.
 * Both functions free the platform's output buffer after the try block and only then re-raise any
 * saved exception, so the buffer is released on failure as well.
 */
#include "sentrel/data_encryption.h"

#include <exception>
#include <string>

#include "base/array.h"
#include "base/base64.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/reg_access.h"
#include "base/system_texts.h"
#include "sentrel/configuration.h"

namespace vemto {
namespace crypto {

namespace {

CString PlatformErrorText(DWORD error) { return SFormatMessage(error, u"crypt32.dll"); }

// The entropy block for a call: the caller's, else the configured one held in bytes.
class Entropy {
 public:
  // A given blob is copied by value and its bytes are not owned. Otherwise m_bytes holds the
  // default bytes and m_blob points into them, which is why copying is deleted.
  explicit Entropy(const DATA_BLOB* given) {
    if (given) {
      m_blob = *given;
      return;
    }
    m_bytes = defaultEntropyBytes();
    m_blob.cbData = static_cast<DWORD>(m_bytes.size());
    m_blob.pbData = reinterpret_cast<BYTE*>(&m_bytes[0]);
  }
  ~Entropy() { SecureZeroMemory(&m_bytes[0], m_bytes.size()); }
  Entropy(const Entropy&) = delete;
  Entropy& operator=(const Entropy&) = delete;
  DATA_BLOB* blob() { return &m_blob; }

 private:
  std::string m_bytes;
  DATA_BLOB m_blob;
};

}  // namespace

// An empty or missing CredentialsEntropy value falls back to the built-in default, so texts
// protected before the value was set still open only while it stays unset.
std::string defaultEntropyBytes() {
  const CString configured =
      SGetRegistryAsString(HKEY_LOCAL_MACHINE, GetParametersKeyPath(), CREDENTIALS_ENTROPY_VALUE, u"", 0, 0);
  if (configured.GetLength() == 0) return std::string(DEFAULT_CREDENTIALS_ENTROPY);
  return toStdString(configured);
}

CString encryptStringPersistent(const CString& clearText, const DATA_BLOB* entropy) {
  static const WCHAR kFunction[] = u"vemto::crypto::encryptStringPersistent";
  CString result;
  UException saved;
  DATA_BLOB out = {0, nullptr};
  try {
    DATA_BLOB in;
    // Only the UTF-16 code units are protected, without a terminator: 4 characters become 8 bytes.
    in.cbData = static_cast<DWORD>(clearText.GetLength()) * sizeof(WCHAR);
    in.pbData = reinterpret_cast<BYTE*>(const_cast<WCHAR*>(static_cast<LPCWSTR>(clearText)));
    Entropy ent(entropy);
    if (!CryptProtectData(&in, nullptr, ent.blob(), nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      const CString reason = PlatformErrorText(GetLastError());
      U_THROW(kFunction, u"EXCEPTION - %s, %s", u"Error encrypting data (CryptProtectData failed)",
              static_cast<LPCWSTR>(reason));
    }
    CString encoded;
    EncodeBase64(out.pbData, out.cbData, encoded);
    result = encoded;
  }
  U_CATCH_BOUNDARY(kFunction, kFunction, saved)
  if (out.pbData) LocalFree(out.pbData);
  U_RETHROW_SAVED(saved);
  return result;
}

CString& decryptPersistentString(const CString& protectedText, CString& output, const DATA_BLOB* entropy) {
  static const WCHAR kFunction[] = u"vemto::crypto::decryptPersistentString";
  output.Empty();
  UException saved;
  DATA_BLOB out = {0, nullptr};
  try {
    UByteArray blob;
    DecodeBase64(protectedText, blob);
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(blob.GetSize());
    in.pbData = blob.GetData();
    Entropy ent(entropy);
    if (!CryptUnprotectData(&in, nullptr, ent.blob(), nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      // Cleared so that the cleanup below neither zeroes nor frees a buffer the failed call did
      // not hand out.
      out.pbData = nullptr;
      const CString reason = PlatformErrorText(GetLastError());
      U_THROW(kFunction, u"EXCEPTION - %s, %s", u"Error decrypting data (CryptUnprotectData() failed)",
              static_cast<LPCWSTR>(reason));
    }
    // UTF-16LE units; an odd last byte is dropped.
    const int units = static_cast<int>(out.cbData / 2);
    std::u16string text(static_cast<size_t>(units), u'\0');
    // Each pair of bytes is read little-endian: bytes 0x41 and 0x00 give the unit 0x0041.
    for (int i = 0; i < units; ++i)
      text[static_cast<size_t>(i)] = static_cast<WCHAR>(out.pbData[2 * i] | out.pbData[2 * i + 1] << 8);
    output = CString(text.data(), units);
    // The temporary copy of the clear text is zeroed before it is released. The platform buffer is
    // zeroed below, before LocalFree.
    SecureZeroMemory(&text[0], text.size() * sizeof(WCHAR));
  }
  U_CATCH_BOUNDARY(kFunction, kFunction, saved)
  if (out.pbData) {
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
  }
  U_RETHROW_SAVED(saved);
  return output;
}

}  // namespace crypto
}  // namespace vemto
