// Layer-internal: where a signed file keeps its signature and which of its bytes the signature
// covers, for the two kinds of signed files the layer knows.
//
// PE images (Authenticode): the signature is a PKCS #7 SignedData in the first WIN_CERTIFICATE
// of the certificate table that the security data directory points to. The signed digest covers
// every byte of the file except the optional header's CheckSum, the security directory entry and
// the certificate table, which must end the file.
//
// ELF programs: a detached CMS SignedData over the bytes before it, followed by a footer:
//   u32 LE length of the signature | u32 LE format version (1) | "VEMTOSIG"
// The ELF loader ignores what follows the image's last section, so a signed program still runs.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/crypt_internal.h"
#include "platform/types.h"

namespace vemto_platform {

// Bytes of a file, by offset: an open file or a buffer.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Exactly n bytes at `offset`; false when they cannot all be read.
  virtual bool Read(uint64_t offset, void* buffer, size_t n) const = 0;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void* buffer, size_t n) const override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// An open file descriptor (not owned), read with pread.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd);
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void* buffer, size_t n) const override;

 private:
  int fd_;
  uint64_t size_ = 0;
};

enum class SignedFileKind { kUnknown, kElf, kPe };

struct ByteRange {
  uint64_t offset;
  uint64_t length;
};

constexpr char kElfSignatureMagic[8] = {'V', 'E', 'M', 'T', 'O', 'S', 'I', 'G'};
constexpr uint32_t kElfSignatureVersion = 1;
constexpr size_t kElfFooterSize = 16;

struct PeLayout {
  uint64_t checksumOffset = 0;
  uint64_t securityDirOffset = 0;  // the 8-byte directory entry
  uint64_t certTableOffset = 0;    // 0 when the image is not signed
  uint64_t certTableSize = 0;
};

struct SignedFileLayout {
  SignedFileKind kind = SignedFileKind::kUnknown;
  bool signedFile = false;
  Bytes signature;                // the embedded PKCS #7 / CMS message (DER)
  std::vector<ByteRange> digested;  // the bytes the signed digest covers, in order
  bool trailingData = false;      // PE: bytes after the certificate table, which nothing covers
  PeLayout pe;
};

// Finds the signature of a file. 0 (also for a file of a known kind without signature:
// signedFile false); TRUST_E_SUBJECT_FORM_UNKNOWN for a file of neither kind; a CRYPT_E_ result
// when the signature's container is inconsistent; CRYPT_E_FILE_ERROR when reading fails.
DWORD ReadSignedFileLayout(const ByteSource& file, SignedFileLayout* out);

// The PE layout of an image (signed or not); false when it is not a PE image the layer reads.
bool ReadPeLayout(const ByteSource& file, PeLayout* out);
// The digest of the given ranges; false when the file cannot be read.
bool DigestRanges(const ByteSource& file, const std::vector<ByteRange>& ranges, const EVP_MD* md, Bytes* digest);

// The message digest of a name ("sha1", "sha256", "sha384", "sha512") or of its OID; null when
// not accepted.
const EVP_MD* DigestByOid(const std::string& oid);
std::string DigestOid(const EVP_MD* md);

// The WinVerifyTrust result for the signature embedded in a file (see platform/wintrust.h), with
// `roots` (DER certificates) as the trusted roots and `now` (seconds since 1970) as the present.
LONG VerifyFileSignature(const ByteSource& file, const std::vector<Bytes>& roots, int64_t now);

}  // namespace vemto_platform
