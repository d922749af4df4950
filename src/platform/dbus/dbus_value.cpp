// Values of D-Bus messages: construction, signatures, and their transfer to and from sd-bus
// messages (dbus_internal.h).
#include <fcntl.h>

#include <cstring>

#include "platform/dbus.h"
#include "platform/dbus/dbus_internal.h"

namespace vemto_platform {
namespace dbus {

namespace {

// A value holding only its type code; the constructors below fill the one field that the code
// uses.
Value Basic(char type) {
  Value v;
  v.type = type;
  return v;
}

// Type codes grouped by the field that holds them: unsigned kinds in u, signed kinds in i, texts
// in s; 'd' uses d and 'h' uses fd.
bool IsUnsigned(char t) { return t == 'y' || t == 'b' || t == 'q' || t == 'u' || t == 't'; }
bool IsSigned(char t) { return t == 'n' || t == 'i' || t == 'x'; }
bool IsText(char t) { return t == 's' || t == 'o' || t == 'g'; }

}  // namespace

Value Value::Byte(uint8_t v) {
  Value r = Basic('y');
  r.u = v;
  return r;
}
// A boolean is stored as 0 or 1 in u.
Value Value::Bool(bool v) {
  Value r = Basic('b');
  r.u = v ? 1 : 0;
  return r;
}
Value Value::Int32(int32_t v) {
  Value r = Basic('i');
  r.i = v;
  return r;
}
Value Value::Uint32(uint32_t v) {
  Value r = Basic('u');
  r.u = v;
  return r;
}
Value Value::Int64(int64_t v) {
  Value r = Basic('x');
  r.i = v;
  return r;
}
Value Value::Uint64(uint64_t v) {
  Value r = Basic('t');
  r.u = v;
  return r;
}
Value Value::String(const std::string& v) {
  Value r = Basic('s');
  r.s = v;
  return r;
}
Value Value::ObjectPath(const std::string& v) {
  Value r = Basic('o');
  r.s = v;
  return r;
}
// Each byte becomes its own 'y' item with element signature "y"; AsBytes reverses this.
Value Value::Bytes(const std::vector<uint8_t>& v) {
  Value r = Basic('a');
  r.signature = "y";
  r.items.reserve(v.size());
  for (uint8_t b : v) r.items.push_back(Byte(b));
  return r;
}
// The element signature is kept even when there are no elements, so Array("s", {}) still reports
// "as".
Value Value::Array(const std::string& elementSignature, std::vector<Value> elements) {
  Value r = Basic('a');
  r.signature = elementSignature;
  r.items = std::move(elements);
  return r;
}
Value Value::Struct(std::vector<Value> fields) {
  Value r = Basic('r');
  r.items = std::move(fields);
  return r;
}
// A dict entry always holds exactly two items, key then value.
Value Value::DictEntry(Value key, Value value) {
  Value r = Basic('e');
  r.items.push_back(std::move(key));
  r.items.push_back(std::move(value));
  return r;
}
// Stores the contained value's signature, e.g. "i" for Variant(Int32(1)), which AppendValue uses
// as the container contents.
Value Value::Variant(Value v) {
  Value r = Basic('v');
  r.signature = v.Signature();
  r.items.push_back(std::move(v));
  return r;
}

// An array's signature comes from its stored element signature, not from its items; structs and
// dict entries join their fields, e.g. Struct{Int32, Bytes} gives "(iay)"; every other type, a
// variant included, is its single code.
std::string Value::Signature() const {
  std::string inner;
  switch (type) {
    case 'a':
      return "a" + signature;
    case 'r':
    case 'e':
      for (const Value& f : items) inner += f.Signature();
      return type == 'r' ? "(" + inner + ")" : "{" + inner + "}";
    default:
      return std::string(1, type);
  }
}

// Anything that is not a byte array yields an empty vector, the same result as an empty byte
// array.
std::vector<uint8_t> Value::AsBytes() const {
  std::vector<uint8_t> out;
  if (type != 'a' || signature != "y") return out;
  out.reserve(items.size());
  for (const Value& b : items) out.push_back(static_cast<uint8_t>(b.u));
  return out;
}

// Returns -1 when the value is not a descriptor or holds none; otherwise the caller takes
// ownership and must close it.
int Value::TakeFd() {
  if (type != 'h' || !fd) return -1;
  return fd->release();
}

// Basic types are written with one append call; containers are opened with their contents
// signature, their items appended recursively, then closed.
int AppendValue(sd_bus_message* m, const Value& v) {
  if (IsUnsigned(v.type) || v.type == 'd') {
    // The union is zeroed and filled at the width sd-bus reads for the type; a boolean goes in as
    // an int.
    union {
      uint8_t y;
      int b;
      uint16_t q;
      uint32_t u;
      uint64_t t;
      double d;
    } x;
    std::memset(&x, 0, sizeof x);
    switch (v.type) {
      case 'y': x.y = static_cast<uint8_t>(v.u); break;
      case 'b': x.b = v.u ? 1 : 0; break;
      case 'q': x.q = static_cast<uint16_t>(v.u); break;
      case 'u': x.u = static_cast<uint32_t>(v.u); break;
      case 't': x.t = v.u; break;
      default: x.d = v.d; break;
    }
    return sd_bus_message_append_basic(m, v.type, &x);
  }
  if (IsSigned(v.type)) {
    // All three widths are prepared and the pointer picks the one matching the type, so an 'n'
    // value is truncated to 16 bits.
    int16_t n = static_cast<int16_t>(v.i);
    int32_t i = static_cast<int32_t>(v.i);
    int64_t x = v.i;
    const void* p = v.type == 'n' ? static_cast<const void*>(&n) : v.type == 'i' ? static_cast<const void*>(&i) : &x;
    return sd_bus_message_append_basic(m, v.type, p);
  }
  // Texts are passed as a pointer to their characters.
  if (IsText(v.type)) return sd_bus_message_append_basic(m, v.type, v.s.c_str());
  if (v.type == 'h') {
    int fd = v.fd ? v.fd->get() : -1;
    return sd_bus_message_append_basic(m, 'h', &fd);  // sd-bus sends a duplicate
  }
  // Contents is an array's element signature, a struct or dict entry's signature without its outer
  // brackets ("(iay)" becomes "iay"), or a variant's inner signature.
  std::string contents;
  switch (v.type) {
    case 'a':
      contents = v.signature;
      break;
    case 'r':
    case 'e': {
      const std::string sig = v.Signature();
      contents = sig.substr(1, sig.size() - 2);
      break;
    }
    case 'v':
      // A variant must hold exactly one value.
      if (v.items.size() != 1) return -EINVAL;
      contents = v.items[0].Signature();
      break;
    default:
      return -EINVAL;
  }
  // Returns at the first failing item, leaving the containers open in the message.
  int r = sd_bus_message_open_container(m, v.type, contents.c_str());
  if (r < 0) return r;
  for (const Value& item : v.items)
    if ((r = AppendValue(m, item)) < 0) return r;
  return sd_bus_message_close_container(m);
}

// Peeks each next type, builds a Value for it and appends it; containers are entered, read
// recursively and exited, and the loop ends when peek reports 0.
int ReadValues(sd_bus_message* m, std::vector<Value>* out) {
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0) return r;  // 0: the end of the message or of the container
    Value v = Basic(type);
    if (type == 'a' || type == 'r' || type == 'e' || type == 'v') {
      // Arrays and variants keep the peeked contents signature; structs and dict entries rebuild
      // theirs from their fields.
      if (type == 'a' || type == 'v') v.signature = contents ? contents : "";
      if ((r = sd_bus_message_enter_container(m, type, contents)) < 0) return r;
      if ((r = ReadValues(m, &v.items)) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if (IsText(type)) {
      const char* s = nullptr;
      if ((r = sd_bus_message_read_basic(m, type, &s)) < 0) return r;
      v.s = s ? s : "";
    } else if (type == 'h') {
      int fd = -1;
      if ((r = sd_bus_message_read_basic(m, type, &fd)) < 0) return r;
      // The message owns its descriptor; the value keeps a duplicate of its own.
      const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (own < 0) return -errno;
      v.fd = std::make_shared<ScopedFd>(own);
    } else {
      union {
        uint8_t y;
        int b;
        int16_t n;
        uint16_t q;
        int32_t i;
        uint32_t u;
        int64_t x;
        uint64_t t;
        double d;
      } x;
      std::memset(&x, 0, sizeof x);
      if ((r = sd_bus_message_read_basic(m, type, &x)) < 0) return r;
      switch (type) {
        case 'y': v.u = x.y; break;
        case 'b': v.u = x.b ? 1 : 0; break;
        case 'n': v.i = x.n; break;
        case 'q': v.u = x.q; break;
        case 'i': v.i = x.i; break;
        case 'u': v.u = x.u; break;
        case 'x': v.i = x.x; break;
        case 't': v.u = x.t; break;
        case 'd': v.d = x.d; break;
        // Any other basic type code makes the whole read fail with -EBADMSG.
        default: return -EBADMSG;
      }
    }
    out->push_back(std::move(v));
  }
}

}  // namespace dbus
}  // namespace vemto_platform
