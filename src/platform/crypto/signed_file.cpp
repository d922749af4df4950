/*
 * Finds the signature embedded in an ELF or PE file and the byte ranges its digest covers, reading
 * through a ByteSource that is backed by memory or by a file descriptor. ReadSignedFileLayout
 * identifies the format and hands off to the matching reader. Each reader fills in the signature
 * bytes, the digested ranges and whether the file is signed. DigestRanges then hashes those ranges
 * in chunks. DigestByOid and DigestOid map between algorithm OIDs and OpenSSL digests through one
 * shared table.
 */
#include "platform/crypto/signed_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/errors.h"
#include "platform/scoped_fd.h"

namespace vemto_platform {

namespace {

const uint16_t kPe32Magic = 0x10B;
const uint16_t kPe32PlusMagic = 0x20B;
const uint16_t kWinCertTypePkcsSignedData = 0x0002;
const uint16_t kWinCertRevision1 = 0x0100;
const uint16_t kWinCertRevision2 = 0x0200;
// Signatures larger than this are refused rather than read into memory.
const uint64_t kMaxSignatureSize = 16u << 20;

// Reads a little-endian value and returns false when the bytes lie outside the source.
bool ReadU16(const ByteSource& f, uint64_t at, uint16_t* v) {
  uint8_t b[2];
  if (!f.Read(at, b, 2)) return false;
  *v = static_cast<uint16_t>(b[0] | (b[1] << 8));
  return true;
}

bool ReadU32(const ByteSource& f, uint64_t at, uint32_t* v) {
  uint8_t b[4];
  if (!f.Read(at, b, 4)) return false;
  *v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
       (static_cast<uint32_t>(b[3]) << 24);
  return true;
}

struct DigestEntry {
  const char* oid;
  const EVP_MD* (*md)();
};
// These are the digest OIDs both lookups share; an algorithm not listed here gets nullptr from
// DigestByOid and an empty OID from DigestOid.
const DigestEntry kDigests[] = {
    {"1.3.14.3.2.26", EVP_sha1},
    {"2.16.840.1.101.3.4.2.1", EVP_sha256},
    {"2.16.840.1.101.3.4.2.2", EVP_sha384},
    {"2.16.840.1.101.3.4.2.3", EVP_sha512},
};

// The digest covers the image except the 4-byte checksum, the 8-byte security directory entry and
// the certificate table. With checksumOffset 0xD8 and securityDirOffset 0x118, the ranges are {0,
// 0xD8} and {0xDC, 0x3C}, then from 0x120 to the table or to the end of the file.
DWORD ReadPeSignature(const ByteSource& file, SignedFileLayout* out) {
  const uint64_t size = file.Size();
  const PeLayout& pe = out->pe;
  out->digested = {{0, pe.checksumOffset},
                   {pe.checksumOffset + 4, pe.securityDirOffset - (pe.checksumOffset + 4)}};
  const uint64_t afterDir = pe.securityDirOffset + 8;
  // With no certificate table the file is unsigned, and everything after the directory entry is
  // digested.
  if (pe.certTableOffset == 0) {
    out->digested.push_back({afterDir, size - afterDir});
    return 0;
  }
  // The table must lie after every byte that the digest reads up to it.
  if (pe.certTableOffset < afterDir || pe.certTableSize < 8 || pe.certTableOffset > size ||
      pe.certTableSize > size - pe.certTableOffset)
    return static_cast<DWORD>(CRYPT_E_FILE_ERROR);
  out->digested.push_back({afterDir, pe.certTableOffset - afterDir});
  // Bytes after the table are only flagged here and left for the caller to judge.
  out->trailingData = pe.certTableOffset + pe.certTableSize != size;
  uint32_t length;
  uint16_t revision, type;
  if (!ReadU32(file, pe.certTableOffset, &length) || !ReadU16(file, pe.certTableOffset + 4, &revision) ||
      !ReadU16(file, pe.certTableOffset + 6, &type))
    return static_cast<DWORD>(CRYPT_E_FILE_ERROR);
  // The entry's length counts its own 8-byte header and must fit in the table; the bytes after the
  // header are the signature.
  if (length < 8 || length > pe.certTableSize || length - 8 > kMaxSignatureSize)
    return static_cast<DWORD>(CRYPT_E_FILE_ERROR);
  // Other entry types return success with signedFile still false.
  if (type != kWinCertTypePkcsSignedData || (revision != kWinCertRevision1 && revision != kWinCertRevision2))
    return 0;  // a certificate table without an Authenticode signature
  out->signature.resize(length - 8);
  if (!file.Read(pe.certTableOffset + 8, out->signature.data(), out->signature.size()))
    return static_cast<DWORD>(CRYPT_E_FILE_ERROR);
  out->signedFile = true;
  return 0;
}

// The signature sits just before a fixed-size footer that holds its length, a version and a magic;
// when it is present, the digest covers only the bytes before the signature.
DWORD ReadElfSignature(const ByteSource& file, SignedFileLayout* out) {
  const uint64_t size = file.Size();
  out->digested = {{0, size}};
  // A file too short for a footer, or without the magic, is an unsigned ELF whose digest range
  // spans the whole file.
  if (size < kElfFooterSize) return 0;
  uint8_t footer[kElfFooterSize];
  if (!file.Read(size - kElfFooterSize, footer, sizeof footer)) return static_cast<DWORD>(CRYPT_E_FILE_ERROR);
  if (memcmp(footer + 8, kElfSignatureMagic, sizeof kElfSignatureMagic) != 0) return 0;
  uint32_t length = 0, version = 0;  // a failed read leaves them 0: a bad footer
  ReadU32(file, size - kElfFooterSize, &length);
  ReadU32(file, size - kElfFooterSize + 4, &version);
  // The last test keeps the subtraction below from going negative: a size of 1000 and a length of
  // 200 put the content end at 800 minus the footer size.
  if (version != kElfSignatureVersion || length == 0 || length > kMaxSignatureSize || length > size - kElfFooterSize)
    return static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
  const uint64_t contentEnd = size - kElfFooterSize - length;
  out->signature.resize(length);
  if (!file.Read(contentEnd, out->signature.data(), length)) return static_cast<DWORD>(CRYPT_E_FILE_ERROR);
  out->digested = {{0, contentEnd}};
  out->signedFile = true;
  return 0;
}

}  // namespace

bool MemorySource::Read(uint64_t offset, void* buffer, size_t n) const {
  // Testing offset first keeps size_ - offset from wrapping; a zero-length read exactly at the end
  // succeeds.
  if (offset > size_ || n > size_ - offset) return false;
  if (n) memcpy(buffer, data_ + offset, n);
  return true;
}

// size_ is set only when fstat succeeds on a regular file.
FdSource::FdSource(int fd) : fd_(fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
}

bool FdSource::Read(uint64_t offset, void* buffer, size_t n) const {
  if (offset > size_ || n > size_ - offset) return false;
  auto* p = static_cast<uint8_t*>(buffer);
  while (n) {
    ssize_t got = RetryOnEintr([&] { return pread(fd_, p, n, static_cast<off_t>(offset)); });
    // A zero return means the file ended before the requested bytes, which counts as a failed
    // read.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool ReadPeLayout(const ByteSource& file, PeLayout* out) {
  const uint64_t size = file.Size();
  uint8_t mz[2];
  uint32_t peOffset, signature;
  // The file needs at least 64 bytes and an 'MZ' start; the PE header's offset is read from 0x3C.
  if (size < 64 || !file.Read(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z') return false;
  if (!ReadU32(file, 0x3C, &peOffset) || !ReadU32(file, peOffset, &signature) || signature != 0x00004550) return false;
  uint16_t optionalSize, magic;
  const uint64_t optional = static_cast<uint64_t>(peOffset) + 24;
  if (!ReadU16(file, static_cast<uint64_t>(peOffset) + 20, &optionalSize) || !ReadU16(file, optional, &magic))
    return false;
  uint64_t countAt, dirs;
  // PE32 and PE32+ optional headers put the directory count and the directory table at different
  // offsets.
  if (magic == kPe32Magic) {
    countAt = optional + 92;
    dirs = optional + 96;
  } else if (magic == kPe32PlusMagic) {
    countAt = optional + 108;
    dirs = optional + 112;
  } else {
    return false;
  }
  uint32_t count;
  const uint64_t securityDir = dirs + 4 * 8;
  // The security directory is the fifth 8-byte data directory, so the count must be at least 5 and
  // the entry must lie within the optional header's declared size.
  if (!ReadU32(file, countAt, &count) || count < 5 || securityDir + 8 > optional + optionalSize) return false;
  uint32_t certOffset, certSize;
  if (!ReadU32(file, securityDir, &certOffset) || !ReadU32(file, securityDir + 4, &certSize)) return false;
  out->checksumOffset = optional + 64;
  out->securityDirOffset = securityDir;
  // If either field is zero, both become zero, so a half-filled entry reads as no table.
  out->certTableOffset = certSize ? certOffset : 0;
  out->certTableSize = certOffset ? certSize : 0;
  return true;
}

DWORD ReadSignedFileLayout(const ByteSource& file, SignedFileLayout* out) {
  *out = SignedFileLayout();
  // The zeroed magic lets files shorter than 4 bytes fall through to the PE check, which needs 64
  // bytes, so they end as TRUST_E_SUBJECT_FORM_UNKNOWN.
  uint8_t magic[4] = {};
  if (file.Size() >= 4 && !file.Read(0, magic, 4)) return static_cast<DWORD>(CRYPT_E_FILE_ERROR);
  if (memcmp(magic, "\x7f" "ELF", 4) == 0) {
    out->kind = SignedFileKind::kElf;
    return ReadElfSignature(file, out);
  }
  if (ReadPeLayout(file, &out->pe)) {
    out->kind = SignedFileKind::kPe;
    return ReadPeSignature(file, out);
  }
  return static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN);
}

bool DigestRanges(const ByteSource& file, const std::vector<ByteRange>& ranges, const EVP_MD* md, Bytes* digest) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr)) return false;
  // Ranges are read in 64 KiB chunks; an empty range list yields the digest of empty input.
  std::vector<uint8_t> buffer(64 * 1024);
  for (const ByteRange& r : ranges) {
    uint64_t at = r.offset, left = r.length;
    while (left) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      if (!file.Read(at, buffer.data(), n) || !EVP_DigestUpdate(ctx.get(), buffer.data(), n)) return false;
      at += n;
      left -= n;
    }
  }
  unsigned int n = 0;
  digest->resize(EVP_MAX_MD_SIZE);
  if (!EVP_DigestFinal_ex(ctx.get(), digest->data(), &n)) return false;
  digest->resize(n);
  return true;
}

const EVP_MD* DigestByOid(const std::string& oid) {
  for (const auto& d : kDigests)
    if (oid == d.oid) return d.md();
  return nullptr;
}

std::string DigestOid(const EVP_MD* md) {
  for (const auto& d : kDigests)
    if (EVP_MD_get_type(d.md()) == EVP_MD_get_type(md)) return d.oid;
  return std::string();
}

}  // namespace vemto_platform
