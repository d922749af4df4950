// Layer-internal: CryptoAPI results that are one caller buffer holding a structure and the data
// it points to. The same fill code runs twice: once to measure (every piece gets scratch memory
// of its own, thrown away) and once into the caller's buffer, so sizes and layout always agree.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/crypt_internal.h"
#include "platform/errors.h"

namespace vemto_platform {

class Flat {
 public:
  // base null: measuring.
  explicit Flat(uint8_t* base) : base_(base) {}

  // n bytes, aligned for any of the CryptoAPI structures, zero-filled.
  void* Reserve(size_t n, size_t align = alignof(std::max_align_t)) {
    size_ = (size_ + align - 1) / align * align;
    size_t at = size_;
    size_ += n;
    if (base_) return base_ + at;
    scratch_.emplace_back(new uint8_t[n ? n : 1]());
    return scratch_.back().get();
  }
  template <class T>
  T* Array(size_t count) {
    return count ? static_cast<T*>(Reserve(sizeof(T) * count, alignof(T))) : nullptr;
  }
  template <class T>
  T* Struct() {
    return static_cast<T*>(Reserve(sizeof(T), alignof(T)));
  }
  BYTE* Bytes(const uint8_t* data, size_t n) {
    if (!n) return nullptr;
    auto* p = static_cast<BYTE*>(Reserve(n, 1));
    memcpy(p, data, n);
    return p;
  }
  CRYPT_DATA_BLOB Blob(const std::vector<uint8_t>& bytes) {
    CRYPT_DATA_BLOB b;
    b.cbData = static_cast<DWORD>(bytes.size());
    b.pbData = Bytes(bytes.data(), bytes.size());
    return b;
  }
  LPSTR Str(const std::string& s) {
    auto* p = static_cast<char*>(Reserve(s.size() + 1, 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
  }
  LPWSTR WStr(const std::u16string& s) {
    auto* p = static_cast<WCHAR*>(Reserve((s.size() + 1) * sizeof(WCHAR), alignof(WCHAR)));
    memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return p;
  }
  size_t Size() const { return size_; }

 private:
  uint8_t* base_;
  size_t size_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> scratch_;
};

// Runs fill(Flat&) to answer a size query or to fill the caller's buffer, with the Windows
// rules: a null buffer gets the size; a short one ERROR_MORE_DATA and the size.
template <class Fill>
BOOL FlatResult(Fill fill, void* pvData, DWORD* pcbData) {
  if (!pcbData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Flat measure(nullptr);
  fill(measure);
  if (measure.Size() > 0xFFFFFFFFu) {
    SetLastError(static_cast<DWORD>(CRYPT_E_BAD_ENCODE));
    return FALSE;
  }
  const DWORD size = static_cast<DWORD>(measure.Size());
  if (!pvData) {
    *pcbData = size;
    return TRUE;
  }
  if (*pcbData < size) {
    *pcbData = size;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  memset(pvData, 0, size);
  Flat out(static_cast<uint8_t*>(pvData));
  fill(out);
  *pcbData = size;
  return TRUE;
}

}  // namespace vemto_platform
