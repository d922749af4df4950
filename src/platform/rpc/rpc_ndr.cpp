// The NDR engine of the interpreted stubs: validates descriptions, encodes and decodes the
// parameters of a call on either side. No I/O here: the client and the server hand it buffers.
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/rpc/rpc_internal.h"

// Integers and flat values are copied between memory and the little-endian wire with plain memcpy,
// which is only correct on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "flat structures are copied as they are in memory");

namespace vemto_platform {
namespace rpc {

namespace {

// Thrown inside the engine and caught in ServerInvoke, ClientMarshal and ClientUnmarshal.
// Fail(..., false) is used for local problems such as bad arguments or lack of memory, which do
// not end the connection.
struct NdrError {
  RPC_STATUS status;
  bool close;  // the peer sent something malformed
};
[[noreturn]] void Fail(RPC_STATUS status, bool close = true) { throw NdrError{status, close}; }

// Limits how deeply validation recurses, so types nested deeper than this are rejected, including
// a type that contains itself.
constexpr size_t kMaxTypeDepth = 12;
// The referent id written for the first non-null unique pointer; each further pointer in the same
// Writer adds 4, and a null pointer is written as 0.
constexpr uint32_t kFirstReferent = 0x00020000u;

bool IsInteger(Kind k) { return k == Kind::kInt8 || k == Kind::kInt16 || k == Kind::kInt32 || k == Kind::kEnum16; }
bool IsString(Kind k) { return k == Kind::kWideString || k == Kind::kNarrowString; }
bool IsConformantStruct(const Type& t) {
  // A structure whose last member is an array; the array's count travels before the structure
  // itself.
  return t.kind == Kind::kStruct && t.memberCount > 0 && t.members[t.memberCount - 1].type->kind == Kind::kArray;
}

// Memory size of a value kept in place (integers, pointers, handles, structures).
size_t MemSize(const Type& t) {
  // Returns 0 for strings, arrays and bindings, which are never stored in place; validation keeps
  // them out of structures and arrays.
  switch (t.kind) {
    case Kind::kInt8:
      return 1;
    case Kind::kInt16:
      return 2;
    case Kind::kInt32:
    case Kind::kEnum16:
      return 4;
    case Kind::kUniquePtr:
    case Kind::kContextHandle:
      return sizeof(void*);
    case Kind::kStruct:
    case Kind::kFlat:
      return t.size;
    default:
      return 0;
  }
}

// The fewest wire bytes one value of the type takes (bounds a count before allocation).
size_t MinWireSize(const Type& t) {
  // Never returns 0, so Bound's count times this value always limits a count to the bytes that
  // remain. Alignment padding is ignored, so this is a lower bound: a structure of a kInt8 and a
  // kInt32 counts as 5 bytes.
  switch (t.kind) {
    case Kind::kInt8:
      return 1;
    case Kind::kInt16:
    case Kind::kEnum16:
      return 2;
    case Kind::kInt32:
    case Kind::kUniquePtr:
      return 4;
    case Kind::kContextHandle:
      return 20;
    case Kind::kFlat:
      return t.size > 0 ? t.size : 1;
    case Kind::kStruct: {
      size_t n = 0;
      for (uint16_t i = 0; i < t.memberCount; ++i) n += MinWireSize(*t.members[i].type);
      return n > 0 ? n : 1;
    }
    default:
      return 1;
  }
}

int64_t ReadInteger(const Type& t, const void* mem) {
  // Sign-extends 1-, 2- or 4-byte values. kEnum16 takes the default case because it is held in
  // memory as 4 bytes.
  switch (t.kind) {
    case Kind::kInt8: {
      int8_t v;
      memcpy(&v, mem, 1);
      return v;
    }
    case Kind::kInt16: {
      int16_t v;
      memcpy(&v, mem, 2);
      return v;
    }
    default: {
      int32_t v;
      memcpy(&v, mem, 4);
      return v;
    }
  }
}

// ---- validation ------------------------------------------------------------------------------------

bool ValidPointee(const Type& t, size_t depth);

// A value kept in place inside a structure or an array.
bool ValidInPlace(const Type& t, size_t depth) {
  // Only kinds with a fixed memory size may sit inside a structure or an array. Conformant
  // structures are excluded because their size is known only when they are decoded. Unique
  // pointers may not point at arrays, because nothing would give such an array its size.
  if (depth > kMaxTypeDepth) return false;
  switch (t.kind) {
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kEnum16:
      return true;
    case Kind::kFlat:
      // The alignment must be 1, 2, 4 or 8, matching the Align calls of Writer and Reader and the
      // 8-byte storage of Cell.
      return t.size > 0 && (t.align == 1 || t.align == 2 || t.align == 4 || t.align == 8);
    case Kind::kUniquePtr:
      return t.element && t.element->kind != Kind::kArray && ValidPointee(*t.element, depth + 1);
    case Kind::kStruct:
      return !IsConformantStruct(t) && ValidPointee(t, depth + 1);
    default:
      return false;
  }
}

bool ValidPointee(const Type& t, size_t depth) {
  if (depth > kMaxTypeDepth) return false;
  switch (t.kind) {
    case Kind::kWideString:
    case Kind::kNarrowString:
      return true;
    case Kind::kStruct: {
      if (t.memberCount == 0 || !t.members) return false;
      for (uint16_t i = 0; i < t.memberCount; ++i) {
        const Member& m = t.members[i];
        if (!m.type) return false;
        if (m.type->kind == Kind::kArray) {
          const Type& a = *m.type;
          // An array member is allowed only as the last member and must be sized by an earlier
          // integer member of the same structure, so the count has already been decoded when the
          // array is reached.
          if (i + 1 != t.memberCount || a.sizeFrom.source != SizeFrom::kMember || a.sizeFrom.index >= i) return false;
          if (!IsInteger(t.members[a.sizeFrom.index].type->kind)) return false;
          if (!a.element || !ValidInPlace(*a.element, depth + 1)) return false;
          // The offset may equal t.size because the elements are allocated after the fixed part
          // (t.size plus count elements in Decoder::Struct).
          if (m.offset > t.size) return false;
          continue;
        }
        // Every other member must lie entirely within t.size.
        if (!ValidInPlace(*m.type, depth + 1) || m.offset + MemSize(*m.type) > t.size) return false;
      }
      return true;
    }
    default:
      return ValidInPlace(t, depth);
  }
}

// An array at the top of a parameter (sized by another parameter): elements without pointers.
bool ValidParamArray(const Procedure& proc, uint16_t index, const Type& a, bool out) {
  // Elements may not be pointers. The sizing parameter must come before the array, so its value is
  // known when the array is encoded or decoded.
  if (!a.element || a.element->kind == Kind::kUniquePtr || !ValidInPlace(*a.element, 1)) return false;
  const uint16_t ref = a.sizeFrom.index;
  if (ref >= index) return false;
  const Param& p = proc.params[ref];
  if (!p.type || !IsInteger(p.type->kind)) return false;
  // A by-value sizing integer can size only an [in] array. A by-reference one must be [in] for an
  // [in] array and [out] for an [out] array.
  if (a.sizeFrom.source == SizeFrom::kParam) return !out && !(p.flags & kByRef) && (p.flags & kIn);
  if (a.sizeFrom.source == SizeFrom::kParamPointee)
    return (p.flags & kByRef) && (out ? (p.flags & kOut) != 0 : (p.flags & kIn) != 0);
  return false;
}

}  // namespace

// Meant to run on a description before the engine uses it; the encoder and decoder then rely on
// its rules and do not check null types or member order again. [out] parameters must be by
// reference. A binding may only be the first parameter and [in]. Strings, structures and arrays
// must be [in] only and by reference, and an [out] pointer must be a unique pointer that is not
// also [in].
RPC_STATUS ValidateProcedure(const Procedure& proc) {
  if (proc.paramCount > 0 && !proc.params) return RPC_S_UNSUPPORTED_TYPE;
  for (uint16_t i = 0; i < proc.paramCount; ++i) {
    const Param& p = proc.params[i];
    if (!p.type || !(p.flags & (kIn | kOut))) return RPC_S_UNSUPPORTED_TYPE;
    const Type& t = *p.type;
    const bool in = p.flags & kIn, out = p.flags & kOut, byRef = p.flags & kByRef;
    if (out && !byRef) return RPC_S_UNSUPPORTED_TYPE;
    bool ok = false;
    switch (t.kind) {
      case Kind::kBinding:
        ok = i == 0 && in && !out && !byRef;
        break;
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kEnum16:
      case Kind::kContextHandle:
        ok = true;
        break;
      case Kind::kWideString:
      case Kind::kNarrowString:
        ok = in && !out && byRef;
        break;
      case Kind::kFlat:
        ok = byRef && ValidInPlace(t, 0);
        break;
      case Kind::kStruct:
        ok = in && !out && byRef && ValidPointee(t, 0);
        break;
      case Kind::kArray:
        ok = in && !out && byRef && ValidParamArray(proc, i, t, false);
        break;
      case Kind::kUniquePtr:
        ok = out && !in && t.element &&
             (t.element->kind == Kind::kArray ? ValidParamArray(proc, i, *t.element, true)
                                              : ValidPointee(*t.element, 1));
        break;
    }
    if (!ok) return RPC_S_UNSUPPORTED_TYPE;
  }
  return RPC_S_OK;
}

namespace {

// ---- encoding --------------------------------------------------------------------------------------

class Writer {
 public:
  // base_ is where the stub data starts in *out, so alignment is measured from the stub data and
  // not from the frame header in front of it.
  Writer(std::vector<uint8_t>* out, size_t base) : out_(out), base_(base) {}
  void Align(size_t a) {
    const size_t pos = out_->size() - base_;
    // Example: at position 5, Align(4) adds 3 zero bytes; at position 8 it adds none.
    const size_t pad = (a - pos % a) % a;
    out_->insert(out_->end(), pad, 0);
  }
  void Bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
  }
  void U32(uint32_t v) {
    Align(4);
    uint8_t b[4];
    PutU32(b, v);
    Bytes(b, 4);
  }
  // Ids are counted per Writer, so the ids of each message start again at kFirstReferent.
  uint32_t NextReferent() {
    const uint32_t r = referent_;
    referent_ += 4;
    return r;
  }

 private:
  std::vector<uint8_t>* out_;
  size_t base_;
  uint32_t referent_ = kFirstReferent;
};

// Where a parameter's memory is, on the side doing the work: the memory of a by-value
// parameter is its slot, that of a by-reference one what the slot points to. An [out]
// parameter being decoded on the client has its memory in a cell of the decoder (Redirect).
class ParamMemory {
 public:
  ParamMemory(const Procedure& proc, const uintptr_t* slots) : proc_(proc), slots_(slots) {}
  void Redirect(uint16_t i, const void* mem) { redirects_.push_back({i, mem}); }
  // Reads parameter i as an integer to size an array: the pointee for a by-reference parameter,
  // the slot itself for a by-value one. A redirect takes precedence, and when several match the
  // last one wins. On the client, an [out] sizing value has been decoded into a cell but not yet
  // copied to the caller.
  int64_t Integer(uint16_t i) const {
    const void* mem = (proc_.params[i].flags & kByRef) ? reinterpret_cast<const void*>(slots_[i]) : &slots_[i];
    for (const auto& r : redirects_)
      if (r.index == i) mem = r.mem;
    return ReadInteger(*proc_.params[i].type, mem);
  }

 private:
  struct Redirected {
    uint16_t index;
    const void* mem;
  };
  const Procedure& proc_;
  const uintptr_t* slots_;
  std::vector<Redirected> redirects_;
};

// A pointee waiting to be written after the construct that holds its pointer.
struct Deferred {
  const Type* type;
  const void* mem;
};

class Encoder {
 public:
  using ContextWire = void (*)(void* self, const Type& t, const void* mem, uint8_t wire[20]);
  Encoder(Writer& w, const ParamMemory& params, void* ctxSelf, ContextWire ctx)
      : w_(w), params_(params), ctxSelf_(ctxSelf), ctx_(ctx) {}

  // The pointee of a top-level pointer, in place right here.
  void Pointee(const Type& t, const void* mem) {
    // Strings and scalars are written at once. For structures and arrays, embedded pointers
    // collect their pointees in `scope`, and these are written afterwards in pointer order, each
    // one recursively; Decoder::Pointee reads them in the same order.
    std::vector<Deferred> scope;
    switch (t.kind) {
      case Kind::kWideString:
      case Kind::kNarrowString:
        String(t, mem);
        return;
      case Kind::kStruct:
        Struct(t, mem, &scope);
        break;
      case Kind::kArray: {
        // The count of a top-level array comes from another parameter and is written as the
        // conformance ahead of the elements.
        const int64_t count = params_.Integer(t.sizeFrom.index);
        CheckCount(t, count);
        w_.U32(static_cast<uint32_t>(count));
        Elements(*t.element, mem, static_cast<size_t>(count), &scope);
        break;
      }
      default:
        Value(t, mem, nullptr);
        return;
    }
    for (const Deferred& d : scope) Pointee(*d.type, d.mem);
  }

  // A value kept in place; embedded pointers (scope not null) leave their pointees for after
  // the construct that holds them.
  void Value(const Type& t, const void* mem, std::vector<Deferred>* scope) {
    switch (t.kind) {
      case Kind::kInt8:
        w_.Bytes(mem, 1);
        return;
      case Kind::kInt16:
        w_.Align(2);
        w_.Bytes(mem, 2);
        return;
      case Kind::kInt32:
        w_.Align(4);
        w_.Bytes(mem, 4);
        return;
      case Kind::kEnum16: {
        int32_t v;
        memcpy(&v, mem, 4);
        // An enum is an int32 in memory but travels as 16 bits. A value outside 0..0x7FFF fails
        // locally and does not close the connection.
        if (v < 0 || v > 0x7FFF) Fail(RPC_X_ENUM_VALUE_OUT_OF_RANGE, false);
        uint8_t b[2];
        PutU16(b, static_cast<uint16_t>(v));
        w_.Align(2);
        w_.Bytes(b, 2);
        return;
      }
      case Kind::kFlat:
        w_.Align(t.align);
        w_.Bytes(mem, t.size);
        return;
      case Kind::kUniquePtr: {
        const void* p;
        memcpy(&p, mem, sizeof p);
        // Only the referent id is written in place. With scope null (a top-level or by-value
        // pointer), the pointee follows immediately.
        w_.U32(p ? w_.NextReferent() : 0);
        if (!p) return;
        if (scope)
          scope->push_back(Deferred{t.element, p});
        else
          Pointee(*t.element, p);
        return;
      }
      case Kind::kContextHandle: {
        uint8_t wire[20];
        // The 20-byte wire form comes from this side's callback: the client turns its handle into
        // wire form, and the server creates, updates or closes the handle.
        ctx_(ctxSelf_, t, mem, wire);
        w_.Align(4);
        w_.Bytes(wire, 20);
        return;
      }
      case Kind::kStruct:
        Struct(t, mem, scope);
        return;
      default:
        Fail(RPC_S_INTERNAL_ERROR, false);
    }
  }

 private:
  // Written as max count, offset 0, actual count including the terminator, then the characters;
  // with fixedMax set, max is fixedMax. Example: L"ab" gives 3, 0, 3 and then 6 bytes.
  void String(const Type& t, const void* mem) {
    const size_t unit = t.kind == Kind::kWideString ? 2 : 1;
    size_t count = 0;
    if (unit == 2) {
      const WCHAR* s = static_cast<const WCHAR*>(mem);
      while (s[count]) ++count;
    } else {
      count = strlen(static_cast<const char*>(mem));
    }
    ++count;  // the terminator travels
    if (count > 0x7FFFFFFFu || (t.fixedMax && count > t.fixedMax)) Fail(RPC_S_INVALID_BOUND, false);
    w_.U32(t.fixedMax ? t.fixedMax : static_cast<uint32_t>(count));
    w_.U32(0);
    w_.U32(static_cast<uint32_t>(count));
    w_.Bytes(mem, count * unit);
  }
  // Negative counts, counts above 0x7FFFFFFF and counts above fixedMax fail locally with
  // RPC_S_INVALID_BOUND.
  static void CheckCount(const Type& array, int64_t count) {
    if (count < 0 || count > 0x7FFFFFFF || (array.fixedMax && count > array.fixedMax))
      Fail(RPC_S_INVALID_BOUND, false);
  }
  void Elements(const Type& e, const void* mem, size_t count, std::vector<Deferred>* scope) {
    const uint8_t* p = static_cast<const uint8_t*>(mem);
    const size_t step = MemSize(e);
    for (size_t i = 0; i < count; ++i) Value(e, p + i * step, scope);
  }
  // A conformant structure takes its count from its sizing member in memory. For other structures
  // count stays 0, and no array member is ever reached.
  void Struct(const Type& t, const void* mem, std::vector<Deferred>* scope) {
    const uint8_t* base = static_cast<const uint8_t*>(mem);
    int64_t count = 0;
    if (IsConformantStruct(t)) {
      // The conformance travels first, before the structure's own alignment.
      const Type& a = *t.members[t.memberCount - 1].type;
      const Member& sizing = t.members[a.sizeFrom.index];
      count = ReadInteger(*sizing.type, base + sizing.offset);
      CheckCount(a, count);
      w_.U32(static_cast<uint32_t>(count));
    }
    w_.Align(t.align);
    for (uint16_t i = 0; i < t.memberCount; ++i) {
      const Member& m = t.members[i];
      if (m.type->kind == Kind::kArray)
        Elements(*m.type->element, base + m.offset, static_cast<size_t>(count), scope);
      else
        Value(*m.type, base + m.offset, scope);
    }
  }

  Writer& w_;
  const ParamMemory& params_;
  void* ctxSelf_;
  ContextWire ctx_;
};

// ---- decoding --------------------------------------------------------------------------------------

class Reader {
 public:
  // Every read goes through Need, so data that is too short throws RPC_X_BAD_STUB_DATA instead of
  // reading past size_. Padding is measured from the start of the data, as the Writer measures it
  // from base_, and its content is not checked.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Align(size_t a) {
    const size_t pad = (a - pos_ % a) % a;
    Need(pad);
    pos_ += pad;
  }
  const uint8_t* Take(size_t n) {
    Need(n);
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  uint32_t U32() {
    Align(4);
    return GetU32(Take(4));
  }
  size_t Left() const { return size_ - pos_; }
  bool AtEnd() const { return pos_ == size_; }

 private:
  void Need(size_t n) const {
    // Compares n with the bytes that remain rather than computing pos_ + n, so a huge n cannot
    // overflow the check.
    if (n > size_ - pos_) Fail(RPC_X_BAD_STUB_DATA);
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Where decoded pointees go: blocks of the stub (server, freed after the call) or the caller's
// midl_user_allocate blocks (client); either way freed again when the data does not decode.
class Allocator {
 public:
  // Owns each block until Keep is called; the destructor frees whatever remains with the function
  // that matches how the block was allocated. On the server this is stub memory, freed when
  // ServerInvoke returns whatever the outcome.
  explicit Allocator(bool callerOwned) : callerOwned_(callerOwned) {}
  ~Allocator() {
    for (void* p : blocks_) {
      if (callerOwned_)
        midl_user_free(p);
      else
        free(p);
    }
  }
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;
  void* Zeroed(size_t n) {
    // A request for zero bytes becomes one byte, so a valid empty allocation is never confused
    // with an allocation failure.
    if (n == 0) n = 1;
    void* p = callerOwned_ ? midl_user_allocate(n) : malloc(n);
    if (!p) Fail(RPC_S_OUT_OF_MEMORY, false);
    // Zeroing leaves padding and pending pointer fields null until they are filled.
    memset(p, 0, n);
    blocks_.push_back(p);
    return p;
  }
  // The blocks belong to the caller from now on.
  void Keep() { blocks_.clear(); }

 private:
  bool callerOwned_;
  std::vector<void*> blocks_;
};

// A pointer field whose pointee is decoded after the construct that holds it; the pointee's
// address is then stored into `field`.
struct Pending {
  const Type* type;
  void* field;
};

class Decoder {
 public:
  using ContextFound = void (*)(void* self, const Type& t, const uint8_t wire[20], void* mem);
  // Reads in the same order as Encoder writes. With aliasStrings (the server) decoded strings
  // point into the received data instead of being copied.
  Decoder(Reader& r, Allocator& alloc, const ParamMemory& params, bool aliasStrings, void* ctxSelf, ContextFound ctx)
      : r_(r), alloc_(alloc), params_(params), alias_(aliasStrings), ctxSelf_(ctxSelf), ctx_(ctx) {}

  // The pointee of a top-level pointer: returns its memory.
  void* Pointee(const Type& t) {
    std::vector<Pending> scope;
    void* mem;
    switch (t.kind) {
      case Kind::kWideString:
      case Kind::kNarrowString:
        return String(t);
      case Kind::kStruct:
        mem = Struct(t, &scope);
        break;
      case Kind::kArray: {
        const uint32_t count = r_.U32();
        // The conformance of a top-level array must equal the sizing parameter decoded earlier.
        if (params_.Integer(t.sizeFrom.index) != static_cast<int64_t>(count)) Fail(RPC_X_BAD_STUB_DATA);
        if (t.fixedMax && count > t.fixedMax) Fail(RPC_S_INVALID_BOUND);
        // Bound runs before the allocation, so a large count cannot allocate more than the
        // remaining data could fill.
        Bound(*t.element, count);
        mem = alloc_.Zeroed(static_cast<size_t>(count) * MemSize(*t.element));
        Elements(*t.element, mem, count, &scope);
        break;
      }
      default:
        mem = alloc_.Zeroed(MemSize(t));
        Value(t, mem, nullptr);
        return mem;
    }
    // Pointees are decoded in the order of their pointers, matching Encoder::Pointee.
    for (const Pending& p : scope) {
      void* pointee = Pointee(*p.type);
      memcpy(p.field, &pointee, sizeof pointee);
    }
    return mem;
  }

  // A value into memory kept in place; with scope null, a pointee is decoded at once.
  void Value(const Type& t, void* mem, std::vector<Pending>* scope) {
    switch (t.kind) {
      case Kind::kInt8:
        memcpy(mem, r_.Take(1), 1);
        // Integers are checked against the type's range after they are copied.
        CheckRange(t, mem);
        return;
      case Kind::kInt16:
        r_.Align(2);
        memcpy(mem, r_.Take(2), 2);
        CheckRange(t, mem);
        return;
      case Kind::kInt32:
        r_.Align(4);
        memcpy(mem, r_.Take(4), 4);
        CheckRange(t, mem);
        return;
      case Kind::kEnum16: {
        r_.Align(2);
        // Read as unsigned 16 bits and stored widened to the int32 the enum occupies in memory.
        const uint16_t u = GetU16(r_.Take(2));
        if (u > 0x7FFF) Fail(RPC_X_ENUM_VALUE_OUT_OF_RANGE);
        const int32_t v = u;
        memcpy(mem, &v, 4);
        return;
      }
      case Kind::kFlat:
        r_.Align(t.align);
        memcpy(mem, r_.Take(t.size), t.size);
        return;
      case Kind::kUniquePtr: {
        void* p = nullptr;
        // Any non-zero value means a pointee follows; the referent id itself is not checked.
        if (r_.U32() != 0) {
          if (scope) {
            scope->push_back(Pending{t.element, mem});  // filled in after the construct
            return;
          }
          p = Pointee(*t.element);
        }
        memcpy(mem, &p, sizeof p);
        return;
      }
      case Kind::kContextHandle:
        r_.Align(4);
        // The callback stores either the handle's value (server) or the raw 20 bytes (client) into
        // mem.
        ctx_(ctxSelf_, t, r_.Take(20), mem);
        return;
      case Kind::kStruct: {
        uint8_t* base = static_cast<uint8_t*>(mem);
        r_.Align(t.align);
        for (uint16_t i = 0; i < t.memberCount; ++i) Value(*t.members[i].type, base + t.members[i].offset, scope);
        return;
      }
      default:
        Fail(RPC_S_INTERNAL_ERROR, false);
    }
  }

  Reader& reader() { return r_; }

 private:
  // Example: with a range of 1..10, a decoded 0 fails with RPC_S_INVALID_BOUND and closes the
  // connection.
  static void CheckRange(const Type& t, const void* mem) {
    if (!t.hasRange) return;
    const int64_t v = ReadInteger(t, mem);
    if (v < t.rangeMin || v > t.rangeMax) Fail(RPC_S_INVALID_BOUND);
  }
  // A count is believed only as far as the bytes left can hold that many elements.
  void Bound(const Type& element, uint32_t count) const {
    // Example: 1000 kInt32 elements need at least 4000 bytes; if fewer remain, the data is
    // rejected.
    if (static_cast<uint64_t>(count) * MinWireSize(element) > r_.Left()) Fail(RPC_X_BAD_STUB_DATA);
  }
  // Requires offset 0, a non-zero actual count, actual no greater than max, max equal to fixedMax
  // when that is set, and a final zero unit. The terminator check makes the result usable as a C
  // string, whether it is aliased or copied.
  void* String(const Type& t) {
    const size_t unit = t.kind == Kind::kWideString ? 2 : 1;
    const uint32_t max = r_.U32();
    const uint32_t offset = r_.U32();
    const uint32_t actual = r_.U32();
    if (offset != 0 || actual == 0) Fail(RPC_X_BAD_STUB_DATA);
    if (actual > max || (t.fixedMax && max != t.fixedMax)) Fail(RPC_S_INVALID_BOUND);
    if (static_cast<uint64_t>(actual) * unit > r_.Left()) Fail(RPC_X_BAD_STUB_DATA);
    const size_t bytes = static_cast<size_t>(actual) * unit;
    const uint8_t* chars = r_.Take(bytes);
    const uint8_t* last = chars + bytes - unit;
    if (last[0] != 0 || (unit == 2 && last[1] != 0)) Fail(RPC_X_BAD_STUB_DATA);
    // The aliased string points into the received buffer and is valid only as long as that buffer
    // is.
    if (alias_) return const_cast<uint8_t*>(chars);
    void* mem = alloc_.Zeroed(bytes);
    memcpy(mem, chars, bytes);
    return mem;
  }
  // Allocates the fixed part and count elements as one block; the elements start at the array
  // member's offset.
  void* Struct(const Type& t, std::vector<Pending>* scope) {
    uint32_t count = 0;
    const Type* elem = nullptr;
    if (IsConformantStruct(t)) {
      const Type& a = *t.members[t.memberCount - 1].type;
      elem = a.element;
      count = r_.U32();
      if (a.fixedMax && count > a.fixedMax) Fail(RPC_S_INVALID_BOUND);
      Bound(*elem, count);
    }
    const size_t total = t.size + static_cast<size_t>(count) * (elem ? MemSize(*elem) : 0);
    uint8_t* base = static_cast<uint8_t*>(alloc_.Zeroed(total));
    r_.Align(t.align);
    for (uint16_t i = 0; i < t.memberCount; ++i) {
      const Member& m = t.members[i];
      if (m.type->kind != Kind::kArray) {
        Value(*m.type, base + m.offset, scope);
        continue;
      }
      // The conformance must agree with the member that sizes the array.
      const Member& sizing = t.members[m.type->sizeFrom.index];
      if (ReadInteger(*sizing.type, base + sizing.offset) != static_cast<int64_t>(count)) Fail(RPC_X_BAD_STUB_DATA);
      Elements(*elem, base + m.offset, count, scope);
    }
    return base;
  }
  void Elements(const Type& e, void* mem, size_t count, std::vector<Pending>* scope) {
    uint8_t* p = static_cast<uint8_t*>(mem);
    const size_t step = MemSize(e);
    for (size_t i = 0; i < count; ++i) Value(e, p + i * step, scope);
  }

  Reader& r_;
  Allocator& alloc_;
  const ParamMemory& params_;
  bool alias_;
  void* ctxSelf_;
  ContextFound ctx_;
};

// ---- freeing [out] trees -----------------------------------------------------------------------------

void FreeStruct(const Type& t, void* mem);

// Follows unique pointers only. It recurses into structures and frees each pointee with
// midl_user_free, but never frees `mem` itself.
void FreeValue(const Type& t, void* mem) {
  if (t.kind == Kind::kUniquePtr) {
    void* p;
    memcpy(&p, mem, sizeof p);
    if (!p) return;
    if (t.element->kind == Kind::kStruct) FreeStruct(*t.element, p);
    midl_user_free(p);
  } else if (t.kind == Kind::kStruct) {
    FreeStruct(t, mem);
  }
}

void FreeStruct(const Type& t, void* mem) {
  uint8_t* base = static_cast<uint8_t*>(mem);
  for (uint16_t i = 0; i < t.memberCount; ++i) {
    const Member& m = t.members[i];
    if (m.type->kind != Kind::kArray) {
      FreeValue(*m.type, base + m.offset);
      continue;
    }
    const Member& sizing = t.members[m.type->sizeFrom.index];
    // The count comes from the sizing member as it was decoded.
    const int64_t count = ReadInteger(*sizing.type, base + sizing.offset);
    const size_t step = MemSize(*m.type->element);
    for (int64_t k = 0; k < count; ++k) FreeValue(*m.type->element, base + m.offset + static_cast<size_t>(k) * step);
  }
}

// 8-byte aligned, zeroed storage for one parameter.
class Cell {
 public:
  // Rounds up to whole words and adds one more, so a zero-byte request still gets storage; the ()
  // zero-initialises it. Example: 20 bytes gives 3 + 1 = 4 words.
  void Make(size_t bytes) { words_.reset(new uint64_t[(bytes + 7) / 8 + 1]()); }
  void* get() const { return words_.get(); }

 private:
  std::unique_ptr<uint64_t[]> words_;
};

// ---- server side -------------------------------------------------------------------------------------

struct ServerDecodeState {
  // nullAllowed is set for each parameter before it is decoded. lastWire keeps the raw form of the
  // last handle so ServerInvoke can record it for an [in, out] handle.
  ServerContexts* contexts;
  bool nullAllowed = false;
  uint8_t lastWire[20] = {};
};

void ServerFindContext(void* self, const Type& t, const uint8_t wire[20], void* mem) {
  auto* s = static_cast<ServerDecodeState*>(self);
  memcpy(s->lastWire, wire, 20);
  void* value = nullptr;
  const RPC_STATUS status = s->contexts ? s->contexts->Find(t, wire, s->nullAllowed, &value) : RPC_S_INTERNAL_ERROR;
  // An unknown handle is a stale one (the server restarted, the handle was closed): the
  // connection stays; a nil handle where none is allowed is a broken request.
  if (status != RPC_S_OK) Fail(status, status != RPC_X_SS_CONTEXT_MISMATCH);
  memcpy(mem, &value, sizeof value);
}

struct ServerEncodeState {
  ServerContexts* contexts;
  // Set for each [out] parameter before it is encoded: the handle's incoming wire form, or null
  // for an [out]-only handle.
  const uint8_t* inWire = nullptr;
};

void ServerUpdateContext(void* self, const Type& t, const void* mem, uint8_t wire[20]) {
  static const uint8_t kNil[20] = {};
  auto* s = static_cast<ServerEncodeState*>(self);
  void* value;
  memcpy(&value, mem, sizeof value);
  // An [out]-only handle passes the nil wire form, so Update sees a handle that did not exist
  // before.
  s->contexts->Update(t, s->inWire ? s->inWire : kNil, value, wire);
}

// ---- client side -------------------------------------------------------------------------------------

struct ClientEncodeState {
  ClientContexts* contexts;
  bool nullAllowed = false;
};

void ClientContextWire(void* self, const Type&, const void* mem, uint8_t wire[20]) {
  auto* s = static_cast<ClientEncodeState*>(self);
  void* handle;
  memcpy(&handle, mem, sizeof handle);
  // Any mismatch or disallowed null is raised by Wire itself.
  s->contexts->Wire(handle, s->nullAllowed, wire);
}

// The client keeps the wire form and makes its handle once the whole reply has decoded.
void ClientKeepWire(void*, const Type&, const uint8_t wire[20], void* mem) { memcpy(mem, wire, 20); }

// Kinds decoded as their own allocated pointee and passed to the routine directly instead of
// through a cell.
bool IsPointee(Kind k) { return IsString(k) || k == Kind::kArray || k == Kind::kStruct; }

}  // namespace

// Works in three phases: decode the [in] parameters into slots, call the routine, then encode the
// [out] parameters and the result. A decode failure returns before the routine runs. Stub memory
// and aliased strings are valid until this function returns.
ServerResult ServerInvoke(const Procedure& proc, handle_t binding, const uint8_t* data, size_t size,
                          ServerContexts* contexts, std::vector<uint8_t>* reply) {
  ServerResult result;
  const uint16_t n = proc.paramCount;
  std::vector<uintptr_t> slots(n + 1u, 0);
  std::vector<Cell> cells(n);
  std::vector<std::array<uint8_t, 20>> inWires(n);
  Allocator stubMemory(false);
  ParamMemory params(proc, slots.data());
  Reader r(data, size);
  ServerDecodeState in{contexts};
  Decoder d(r, stubMemory, params, true, &in, &ServerFindContext);
  try {
    for (uint16_t i = 0; i < n; ++i) {
      const Param& p = proc.params[i];
      const Type& t = *p.type;
      if (t.kind == Kind::kBinding) {
        slots[i] = reinterpret_cast<uintptr_t>(binding);
        continue;
      }
      // A nil handle is accepted only for an [in, out] parameter.
      in.nullAllowed = (p.flags & kIn) && (p.flags & kOut);
      if (p.flags & kByRef) {
        if (IsPointee(t.kind)) {
          // The slot holds the decoded memory itself; strings point into `data` because aliasing
          // is on.
          slots[i] = reinterpret_cast<uintptr_t>(d.Pointee(t));
          continue;
        }
        // By-reference scalars, flat values, handles and [out] pointers get a zeroed cell; an
        // [out]-only cell is filled by the routine.
        cells[i].Make(MemSize(t));
        slots[i] = reinterpret_cast<uintptr_t>(cells[i].get());
        if (p.flags & kIn) {
          d.Value(t, cells[i].get(), nullptr);
          // Keeps the incoming wire form so Update can tie the routine's value back to the handle
          // that came in.
          if (t.kind == Kind::kContextHandle) memcpy(inWires[i].data(), in.lastWire, 20);
        }
        continue;
      }
      uint64_t value = 0;
      d.Value(t, &value, nullptr);
      // Integers are sign-extended into the slot; a context handle's value is stored as it is.
      slots[i] = t.kind == Kind::kContextHandle ? static_cast<uintptr_t>(value)
                                                : static_cast<uintptr_t>(static_cast<intptr_t>(ReadInteger(t, &value)));
    }
    // Bytes left over after the last parameter make the request malformed.
    if (!r.AtEnd()) Fail(RPC_X_BAD_STUB_DATA);
  } catch (const NdrError& e) {
    result.status = e.status;
    result.closeConnection = e.close;
    return result;
  }

  LONG ret = 0;
  try {
    ret = proc.routine(slots.data());
  } catch (const RpcException& e) {
    result.status = e.code;
    return result;
  } catch (const std::bad_alloc&) {
    result.status = RPC_S_OUT_OF_MEMORY;
    return result;
  }

  reply->clear();
  Writer w(reply, 0);
  ServerEncodeState out{contexts};
  Encoder e(w, params, &out, &ServerUpdateContext);
  try {
    for (uint16_t i = 0; i < n; ++i) {
      const Param& p = proc.params[i];
      if (!(p.flags & kOut)) continue;
      out.inWire = (p.flags & kIn) ? inWires[i].data() : nullptr;
      // Encodes from the cell, so an [out] unique pointer left by the routine is followed and its
      // tree written.
      e.Value(*p.type, cells[i].get(), nullptr);
    }
    const int32_t r32 = ret;
    e.Value(kInt32, &r32, nullptr);
  } catch (const NdrError& err) {
    result.status = err.status;
    reply->clear();
  }
  // [out] trees are freed after encoding whether it succeeded or not.
  for (uint16_t i = 0; i < n; ++i)
    if (proc.params[i].flags & kOut) FreeValue(*proc.params[i].type, cells[i].get());
  return result;
}

// args are the caller's argument slots: values for by-value parameters, pointers for by-reference
// ones.
void ClientMarshal(const Procedure& proc, const uintptr_t* args, ClientContexts* contexts, std::vector<uint8_t>* out,
                   size_t base) {
  ParamMemory params(proc, args);
  Writer w(out, base);
  ClientEncodeState state{contexts};
  Encoder e(w, params, &state, &ClientContextWire);
  try {
    for (uint16_t i = 0; i < proc.paramCount; ++i) {
      const Param& p = proc.params[i];
      // Every by-reference argument, including [out]-only ones, must be non-null before anything
      // is sent.
      if ((p.flags & kByRef) && !args[i]) Fail(RPC_X_NULL_REF_POINTER, false);
      if (!(p.flags & kIn) || p.type->kind == Kind::kBinding) continue;
      // A null handle may go out only for an [in, out] parameter.
      state.nullAllowed = (p.flags & kOut) != 0;
      if (p.flags & kByRef)
        e.Pointee(*p.type, reinterpret_cast<const void*>(args[i]));
      else
        e.Value(*p.type, &args[i], nullptr);
    }
  } catch (const NdrError& err) {
    // Local encoding errors reach the caller as RpcException.
    RpcRaiseException(err.status);
  }
}

// Decodes every [out] value into cells first and copies to the caller only after the whole reply
// has decoded. On failure the caller's [out] parameters are untouched, and the Allocator
// destructor frees the blocks.
LONG ClientUnmarshal(const Procedure& proc, const uintptr_t* args, const uint8_t* data, size_t size,
                     ClientContexts* contexts) {
  const uint16_t n = proc.paramCount;
  std::vector<Cell> cells(n);
  Allocator callerMemory(true);
  ParamMemory params(proc, args);
  Reader r(data, size);
  Decoder d(r, callerMemory, params, false, nullptr, &ClientKeepWire);
  LONG ret = 0;
  try {
    for (uint16_t i = 0; i < n; ++i) {
      const Param& p = proc.params[i];
      if (!(p.flags & kOut)) continue;
      // A context handle's cell holds the raw 20 bytes written by ClientKeepWire, which is more
      // than the size of a pointer.
      cells[i].Make(p.type->kind == Kind::kContextHandle ? 20 : MemSize(*p.type));
      // Lets a later [out] array sized by this parameter read the value just decoded rather than
      // the caller's memory.
      params.Redirect(i, cells[i].get());
      d.Value(*p.type, cells[i].get(), nullptr);
    }
    int32_t r32 = 0;
    d.Value(kInt32, &r32, nullptr);
    if (!r.AtEnd()) Fail(RPC_X_BAD_STUB_DATA);
    ret = r32;
  } catch (const NdrError& err) {
    RpcRaiseException(err.status);
  }
  // From here on the allocated blocks belong to the caller and are no longer freed by the
  // Allocator.
  callerMemory.Keep();
  for (uint16_t i = 0; i < n; ++i) {
    const Param& p = proc.params[i];
    if ((p.flags & kOut) && p.type->kind != Kind::kContextHandle)
      memcpy(reinterpret_cast<void*>(args[i]), cells[i].get(), MemSize(*p.type));
  }
  // Context handles are updated last, after every other [out] value has been copied.
  for (uint16_t i = 0; i < n; ++i) {
    const Param& p = proc.params[i];
    if ((p.flags & kOut) && p.type->kind == Kind::kContextHandle)
      contexts->Update(static_cast<const uint8_t*>(cells[i].get()), reinterpret_cast<void**>(args[i]),
                       (p.flags & kIn) != 0);
  }
  return ret;
}

void FreePointees(const Type& type, void* memory) { FreeValue(type, memory); }

}  // namespace rpc
}  // namespace vemto_platform

// A request for zero bytes becomes one byte.
void* __RPC_USER midl_user_allocate(size_t size) { return malloc(size ? size : 1); }
void __RPC_USER midl_user_free(void* p) { free(p); }

// The engine's entry points and the routines raise failures as this C++ exception carrying the
// status.
void RPC_ENTRY RpcRaiseException(RPC_STATUS exception) { throw vemto_platform::RpcException{exception}; }

// Returns 0 for the listed codes, so they pass through, and 1 for every other code.
int RPC_ENTRY RpcExceptionFilter(ULONG ExceptionCode) {
  // Faults of the program itself are never the RPC call's to handle.
  switch (ExceptionCode) {
    case 0xC0000005u:  // access violation
    case 0x80000002u:  // datatype misalignment
    case 0xC0000096u:  // privileged instruction
    case 0xC000001Du:  // illegal instruction
    case 0x80000003u:  // breakpoint
    case 0xC00000FDu:  // stack overflow
    case 0xC0000006u:  // in-page error
    case 0x80000001u:  // guard page violation
      return 0;
    default:
      return 1;
  }
}
