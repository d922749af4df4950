/*
 * Builds and parses the frames exchanged between the service and the script host. A Writer
 * reserves a four-byte length slot, appends the type byte and little-endian fields, and has Finish
 * patch the length in. The Reader walks a payload with a bounds check before every read, so a
 * field that would run past the end fails instead of reading further. DecodeFromHost and
 * DecodeFromService dispatch on the type byte, fill only that type's fields, and require the
 * payload to be consumed exactly. Texts pass through AppendUtf8Units and Utf16Units, which encode
 * each UTF-16 unit by itself.
 */
#include "platform/script/script_wire.h"

#include <cstring>

namespace vemto_platform {
namespace script_wire {

// The four zero bytes hold the place of the frame length, which Finish overwrites once the payload
// size is known.
Writer::Writer(uint8_t type) {
  buf_.assign(4, '\0');
  U8(type);
}

void Writer::U16(uint16_t v) {
  U8(static_cast<uint8_t>(v));
  U8(static_cast<uint8_t>(v >> 8));
}

// Lowest byte first: 0x01020304 is written as 04 03 02 01.
void Writer::U32(uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) U8(static_cast<uint8_t>(v >> shift));
}

// Copying the bits keeps NaN payloads and the sign of zero exactly; the low word goes first,
// matching Reader::F64.
void Writer::F64(double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  U32(static_cast<uint32_t>(bits));
  U32(static_cast<uint32_t>(bits >> 32));
}

void Writer::Text(std::u16string_view text) {
  // Writes a zero length, encodes the text, then backfills the byte count. For example, u"é"
  // (U+00E9) adds C3 A9, so the slot gets 2.
  const size_t at = buf_.size();
  U32(0);
  AppendUtf8Units(text, &buf_);
  const uint64_t bytes = buf_.size() - at - 4;
  // Saturates instead of truncating to 32 bits; a text this long also makes Finish return an empty
  // string.
  const uint32_t length = bytes > kMaxFrame ? kMaxFrame + 1 : static_cast<uint32_t>(bytes);
  for (int k = 0; k < 4; ++k) buf_[at + k] = static_cast<char>(length >> (8 * k));
}

// The kind byte always comes first; kEmpty and kNull carry nothing after it.
void Writer::Put(const Value& v) {
  U8(v.kind);
  switch (v.kind) {
    case Value::kBool: U8(v.b ? 1 : 0); break;
    case Value::kInt: I32(v.i); break;
    case Value::kDouble: F64(v.d); break;
    case Value::kString: Text(v.s); break;
    default: break;
  }
}

std::string Writer::Finish() {
  const size_t payload = buf_.size() - 4;
  // The payload counts the type byte but not the header. buf_ is moved out, so the Writer is spent
  // after this call.
  if (payload > kMaxFrame) return std::string();
  for (int k = 0; k < 4; ++k) buf_[k] = static_cast<char>(payload >> (8 * k));
  return std::move(buf_);
}

bool FrameLength(const uint8_t header[4], uint32_t* length) {
  // Byte 3 is widened to uint32_t before the 24-bit shift so a high byte does not shift into the
  // sign of an int.
  const uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
  if (n == 0 || n > kMaxFrame) return false;
  *length = n;
  return true;
}

// A surrogate is encoded like any other unit: 0xD83D becomes ED A0 BD. This lets an unpaired
// surrogate survive the round trip.
void AppendUtf8Units(std::u16string_view text, std::string* out) {
  for (char16_t c : text) {
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

// Two- and three-byte sequences map back to one unit without rejecting surrogates, which completes
// the AppendUtf8Units round trip. A four-byte sequence such as F0 9F 98 80 gives cp 0x1F600, which
// becomes the pair D83D DE00.
std::u16string Utf16Units(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  size_t k = 0;
  const size_t n = bytes.size();
  // The bounds test is inside cont, so a sequence cut short at the end falls through to the U+FFFD
  // branch.
  auto cont = [&](size_t at) { return at < n && (static_cast<uint8_t>(bytes[at]) & 0xC0) == 0x80; };
  while (k < n) {
    const uint8_t b = static_cast<uint8_t>(bytes[k]);
    if (b < 0x80) {
      out.push_back(b);
      k += 1;
    } else if ((b & 0xE0) == 0xC0 && cont(k + 1)) {
      out.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (bytes[k + 1] & 0x3F)));
      k += 2;
    } else if ((b & 0xF0) == 0xE0 && cont(k + 1) && cont(k + 2)) {
      out.push_back(static_cast<char16_t>(((b & 0x0F) << 12) | ((bytes[k + 1] & 0x3F) << 6) | (bytes[k + 2] & 0x3F)));
      k += 3;
    } else if ((b & 0xF8) == 0xF0 && cont(k + 1) && cont(k + 2) && cont(k + 3)) {
      const uint32_t cp = ((b & 0x07u) << 18) | ((bytes[k + 1] & 0x3Fu) << 12) | ((bytes[k + 2] & 0x3Fu) << 6) |
                          (bytes[k + 3] & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        out.push_back(u'\uFFFD');
      }
      k += 4;
    } else {
      // Only the bad lead byte is consumed, so decoding resumes at the very next byte.
      out.push_back(u'\uFFFD');
      k += 1;
    }
  }
  return out;
}

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  // Each read checks the bytes left before advancing; a failed read leaves p_ where it was.
  bool U8(uint8_t* v) {
    if (end_ - p_ < 1) return false;
    *v = *p_++;
    return true;
  }
  bool U16(uint16_t* v) {
    if (end_ - p_ < 2) return false;
    *v = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
    p_ += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    if (end_ - p_ < 4) return false;
    *v = p_[0] | (p_[1] << 8) | (p_[2] << 16) | (static_cast<uint32_t>(p_[3]) << 24);
    p_ += 4;
    return true;
  }
  bool I32(int32_t* v) {
    uint32_t u;
    if (!U32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  bool F64(double* v) {
    uint32_t lo, hi;
    if (!U32(&lo) || !U32(&hi)) return false;
    const uint64_t bits = lo | (static_cast<uint64_t>(hi) << 32);
    memcpy(v, &bits, sizeof bits);
    return true;
  }
  bool Text(std::u16string* out) {
    uint32_t length;
    // The length is checked against the bytes left in this payload, so a text can never extend
    // past the frame.
    if (!U32(&length) || length > static_cast<size_t>(end_ - p_)) return false;
    *out = Utf16Units(std::string_view(reinterpret_cast<const char*>(p_), length));
    p_ += length;
    return true;
  }
  bool Get(Value* v) {
    uint8_t kind;
    if (!U8(&kind)) return false;
    *v = Value();
    v->kind = static_cast<Value::Kind>(kind);
    switch (kind) {
      case Value::kEmpty:
      case Value::kNull: return true;
      case Value::kBool: {
        uint8_t b;
        // Only 0 or 1 is accepted, so re-encoding yields the same byte.
        if (!U8(&b) || b > 1) return false;
        v->b = b != 0;
        return true;
      }
      case Value::kInt: return I32(&v->i);
      case Value::kDouble: return F64(&v->d);
      case Value::kString: return Text(&v->s);
      default: return false;
    }
  }
  // A count of items that take at least min bytes each must fit the rest of the frame.
  bool Count(uint32_t* n, uint32_t max, size_t min) {
    // Dividing avoids the overflow n * min could cause. With 10 bytes left and min 4, at most 2
    // items pass.
    return U32(n) && *n <= max && static_cast<size_t>(end_ - p_) / min >= *n;
  }
  bool Values(std::vector<Value>* out) {
    uint32_t n;
    // The minimum is 1 byte because every value has at least its kind byte.
    if (!Count(&n, kMaxArgs, 1)) return false;
    out->resize(n);
    for (auto& v : *out)
      if (!Get(&v)) return false;
    return true;
  }
  bool AtEnd() const { return p_ == end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

bool DecodeFromHost(const uint8_t* data, size_t size, Message* out) {
  Reader r(data, size);
  *out = Message();
  if (!r.U8(&out->type)) return false;
  bool ok = false;
  switch (out->type) {
    case kDone: ok = r.I32(&out->hr); break;
    case kId: ok = r.I32(&out->hr) && r.I32(&out->id); break;
    case kResult: ok = r.Get(&out->value); break;
    case kError: {
      uint8_t has = 0;
      // The has-line byte must be 0 or 1; the line field is read whether or not it is set.
      ok = r.Text(&out->text) && r.U8(&has) && has <= 1 && r.U32(&out->line);
      out->hasLine = has != 0;
      break;
    }
    case kLookup: {
      uint32_t n;
      // Each name takes at least its four-byte length, so the minimum is 4.
      ok = r.U32(&out->item) && r.Count(&n, kMaxNames, 4);
      if (!ok) break;
      out->names.resize(n);
      for (auto& name : out->names)
        if (!(ok = r.Text(&name))) break;
      break;
    }
    case kCall: ok = r.U32(&out->item) && r.I32(&out->id) && r.Values(&out->args); break;
    default: return false;
  }
  // Bytes left after the last field make the whole payload fail.
  return ok && r.AtEnd();
}

bool DecodeFromService(const uint8_t* data, size_t size, Message* out) {
  Reader r(data, size);
  *out = Message();
  if (!r.U8(&out->type)) return false;
  bool ok = false;
  switch (out->type) {
    case kParse: ok = r.U32(&out->line) && r.Text(&out->text); break;
    case kAddItem: ok = r.U32(&out->item) && r.U32(&out->flags) && r.Text(&out->text); break;
    case kGetId: ok = r.Text(&out->text); break;
    case kInvoke: {
      uint16_t flags = 0;
      // Only 16 bits of flags are on the wire; they are widened into the 32-bit field.
      ok = r.I32(&out->id) && r.U16(&flags) && r.Values(&out->args);
      out->flags = flags;
      break;
    }
    case kDelete: ok = r.Text(&out->text) && r.U32(&out->flags); break;
    case kMemberIds: {
      uint32_t n;
      // Each (hr, id) pair takes exactly 8 bytes.
      ok = r.Count(&n, kMaxNames, 8);
      if (!ok) break;
      out->ids.resize(n);
      for (auto& pair : out->ids)
        if (!(ok = r.I32(&pair.first) && r.I32(&pair.second))) break;
      break;
    }
    case kMemberResult: ok = r.I32(&out->hr) && r.Get(&out->value) && r.Text(&out->text); break;
    default: return false;
  }
  return ok && r.AtEnd();
}

}  // namespace script_wire
}  // namespace vemto_platform
