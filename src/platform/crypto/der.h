// DER: a bounds-checked reader of tag-length-value elements and the writer of the few
// structures the layer encodes itself. The reader accepts definite lengths of up to four length
// bytes and one-byte tags only, which covers every structure of certificates, PKCS #7 and
// Authenticode; anything else is a decoding error, never a read outside the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vemto_platform {
namespace der {

enum Tag : uint8_t {
  kBoolean = 0x01,
  kInteger = 0x02,
  kBitString = 0x03,
  kOctetString = 0x04,
  kNull = 0x05,
  kOid = 0x06,
  kUtf8String = 0x0C,
  kPrintableString = 0x13,
  kIa5String = 0x16,
  kUtcTime = 0x17,
  kGeneralizedTime = 0x18,
  kBmpString = 0x1E,
  kSequence = 0x30,
  kSet = 0x31,
};

// Context-specific tags: [n] constructed (A0 + n) and primitive (80 + n).
constexpr uint8_t ContextCons(unsigned n) { return static_cast<uint8_t>(0xA0 + n); }
constexpr uint8_t ContextPrim(unsigned n) { return static_cast<uint8_t>(0x80 + n); }

// One element: `tlv` points at its tag, `value` at its content.
struct Element {
  uint8_t tag = 0;
  const uint8_t* tlv = nullptr;
  size_t tlvLength = 0;
  const uint8_t* value = nullptr;
  size_t length = 0;

  std::vector<uint8_t> TlvBytes() const { return std::vector<uint8_t>(tlv, tlv + tlvLength); }
  std::vector<uint8_t> ValueBytes() const { return std::vector<uint8_t>(value, value + length); }
};

// Why reading stopped.
enum class Error { kNone, kEnd, kTruncated, kBadTag, kBadLength, kBadValue };

// Walks the elements of one level.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  explicit Reader(const Element& constructed) : Reader(constructed.value, constructed.length) {}

  bool AtEnd() const { return p_ == end_; }
  // The next element; false at the end or on bad input (see error()).
  bool Next(Element* e);
  // The next element when it carries `tag`; false (nothing consumed) otherwise.
  bool NextIf(uint8_t tag, Element* e);
  // The next element, which must carry `tag`.
  bool Expect(uint8_t tag, Element* e);
  Error error() const { return error_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  Error error_ = Error::kNone;
};

// Thrown by Cursor: the structure being read is malformed.
struct DecodeError {
  Error error;
};

// A Reader for parsers that read a structure field by field: every malformation (including a
// missing field) throws DecodeError, so the parser reads as the structure it follows.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : r_(data, size) {}
  explicit Cursor(const Element& constructed) : r_(constructed) {}

  Element Expect(uint8_t tag);
  Element Any();
  // The next element when it carries `tag`, else false and nothing consumed.
  bool Optional(uint8_t tag, Element* e);
  bool AtEnd() const { return r_.AtEnd(); }

 private:
  Reader r_;
};

// Throwing forms of the value readers below.
std::string OidOf(const Element& e);
long SmallIntegerOf(const Element& e);

// Dotted text of an object identifier's content; false when it is malformed or an arc does not
// fit in 64 bits.
bool OidToText(const uint8_t* value, size_t length, std::string* text);
// Content octets of a dotted object identifier; empty for a malformed text.
std::string OidFromText(const std::string& text);

// An INTEGER's content as it stands (big-endian, two's complement); false for an empty one.
bool IntegerBytes(const Element& e, std::vector<uint8_t>* bytes);
// A small non-negative INTEGER.
bool IntegerValue(const Element& e, long* value);

// UTCTime or GeneralizedTime ("YYMMDDhhmm[ss]Z" / "YYYYMMDDhhmmss[.f]Z") as seconds since
// 1970-01-01 UTC.
bool TimeToUnix(const Element& e, int64_t* seconds);

// Writer: every function returns a complete element's encoding.
std::string Tlv(uint8_t tag, const std::string& value);
std::string Sequence(const std::vector<std::string>& items);
// A DER SET OF: the items sorted by their encodings.
std::string SetOf(std::vector<std::string> items);
std::string Oid(const std::string& dotted);
std::string OctetString(const std::string& bytes);
std::string Null();
// A non-negative INTEGER from big-endian magnitude bytes (a leading zero added when needed).
std::string UnsignedInteger(const std::string& bigEndian);
std::string SmallInteger(unsigned value);
// UTCTime for the years 1950 to 2049, GeneralizedTime outside them.
std::string Time(int64_t unixSeconds);
std::string BmpString(const std::u16string& text);

}  // namespace der
}  // namespace vemto_platform
