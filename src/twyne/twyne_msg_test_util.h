// Tests only: the wire form of a control message as bytes, byte strings joined, texts as UTF-8.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/cstring.h"
#include "platform/utf.h"
#include "twyne/twyne_msg.h"

namespace twyne_msg_test {

typedef std::vector<BYTE> Bytes;

inline std::string text(const CString& s) { return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(s)); }

inline Bytes written(UTwyneMsgBase& message) {
  UByteBuffer out;
  message.write(out);
  return Bytes(out.getData(), out.getData() + out.getLength());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace twyne_msg_test
