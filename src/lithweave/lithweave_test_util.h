// Helpers shared by the control-message tests: a TLV writer of its own (so encoder faults
// are not mirrored by the expected bytes), buffers from bytes, and texts for comparisons.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/xbuf.h"
#include "lithweave/data_types.h"
#include "lithweave/tlv_encoder.h"
#include "lithweave/xer_encoder.h"
#include "platform/utf.h"

namespace lithweave_test {

typedef std::vector<BYTE> Bytes;

inline std::string text(LPCWSTR s) { return vemto_platform::Utf16ToUtf8(s); }

// One element's wire form: tag and length big-endian, then the value.
inline Bytes tlv(WORD tag, const Bytes& value) {
  const DWORD n = static_cast<DWORD>(value.size());
  Bytes out = {static_cast<BYTE>(tag >> 8), static_cast<BYTE>(tag), static_cast<BYTE>(n >> 24),
               static_cast<BYTE>(n >> 16),  static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes u32(DWORD v) {
  return {static_cast<BYTE>(v >> 24), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v)};
}
inline Bytes u16(WORD v) { return {static_cast<BYTE>(v >> 8), static_cast<BYTE>(v)}; }
inline Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline UAutoRefPtr<UXBuf> bufferOf(const Bytes& bytes) {
  UAutoRefPtr<UXBuf> buf(UXBuf::create());
  if (!bytes.empty()) buf->copyBufToTail(bytes.data(), static_cast<LONG>(bytes.size()));
  return buf;
}

inline Bytes encode(UDataBase* element) {
  UDataTLVEncoder encoder;
  element->acceptVisitor(&encoder);
  return Bytes(encoder.getData(), encoder.getData() + encoder.getLength());
}

inline std::string xer(UDataBase* element, bool shortForm) {
  UDataXEREncoder encoder;
  encoder.setShortForm(shortForm);
  element->acceptVisitor(&encoder);
  return text(encoder.getText());
}

// The message of the exception the statement raises, or "" when it raises none.
#define LITHWEAVE_THROWN(statement)            \
  ([&]() -> std::string {                      \
    try {                                      \
      statement;                               \
    } catch (const UException& e) {            \
      return lithweave_test::text(e.getMessage()); \
    }                                          \
    return std::string();                      \
  }())

}  // namespace lithweave_test
