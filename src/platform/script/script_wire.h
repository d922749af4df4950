// The messages between the engine in the service and the script host process. A frame is a
// 32-bit little-endian length, then that many bytes: a type byte and its fields. Texts are the
// UTF-16 code units of the script's strings, each written as UTF-8 (so lone surrogates cross
// unchanged). Both sides refuse a frame longer than kMaxFrame and every field that runs past its
// frame. This file uses the standard library only: the host program compiles it by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vemto_platform {
namespace script_wire {

constexpr uint32_t kMaxFrame = 4u * 1024 * 1024;
constexpr uint32_t kMaxArgs = 256;
constexpr uint32_t kMaxNames = 65536;

enum Type : uint8_t {
  // service to host
  kParse = 1,         // u32 first line, text
  kAddItem = 2,       // u32 item, u32 flags, text name
  kGetId = 3,         // text name -> kId
  kInvoke = 4,        // i32 id, u16 flags, u32 count, values in script order -> kResult or kError
  kDelete = 5,        // text name, u32 flags -> kDone
  kMemberIds = 6,     // answer to kLookup: u32 count, (i32 hr, i32 id) each
  kMemberResult = 7,  // answer to kCall: i32 hr, value, text description
  // host to service
  kDone = 20,    // i32 hr
  kId = 21,      // i32 hr, i32 id
  kResult = 22,  // value
  kError = 23,   // text description, u8 has line, u32 line counted from 0
  kLookup = 24,  // u32 item, u32 count, texts
  kCall = 25,    // u32 item, i32 id, u32 count, values in script order
};

struct Value {
  enum Kind : uint8_t { kEmpty = 0, kNull = 1, kBool = 2, kInt = 3, kDouble = 4, kString = 5 };
  Kind kind = kEmpty;
  bool b = false;
  int32_t i = 0;
  double d = 0;
  std::u16string s;
};

// Every field any message has; Decode fills those of its type.
struct Message {
  uint8_t type = 0;
  uint32_t line = 0;
  uint32_t item = 0;
  uint32_t flags = 0;
  int32_t hr = 0;
  int32_t id = 0;
  bool hasLine = false;
  std::u16string text;
  Value value;
  std::vector<Value> args;
  std::vector<std::u16string> names;
  std::vector<std::pair<int32_t, int32_t>> ids;  // (hr, id)
};

// Builds one frame.
class Writer {
 public:
  explicit Writer(uint8_t type);
  void U8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void F64(double v);
  void Text(std::u16string_view text);
  void Put(const Value& v);
  // The frame with its length; empty when it is longer than kMaxFrame.
  std::string Finish();

 private:
  std::string buf_;
};

// Decodes the payload of one frame (type byte first) sent by the host; false for a type the
// service does not take or a malformed field.
bool DecodeFromHost(const uint8_t* data, size_t size, Message* out);
// The same for a frame the service sends.
bool DecodeFromService(const uint8_t* data, size_t size, Message* out);
// The length a frame header announces; false when it is 0 or above kMaxFrame.
bool FrameLength(const uint8_t header[4], uint32_t* length);

// UTF-16 code units as UTF-8, each unit by itself (a surrogate takes three bytes).
void AppendUtf8Units(std::u16string_view text, std::string* out);
// The reverse; a four-byte sequence gives a surrogate pair, a malformed byte U+FFFD.
std::u16string Utf16Units(std::string_view bytes);

}  // namespace script_wire
}  // namespace vemto_platform
