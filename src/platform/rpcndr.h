// Interface descriptions for the RPC runtime's interpreted stubs, and the calls through them.
//
// An interface is constant data: its identity, the NDR transfer syntax, and its procedures in
// order, each a list of parameters with their types. The runtime marshals the parameters by the
// NDR rules (little-endian, each item aligned to its size, top-level pointees in place, the
// pointees of embedded pointers after the construct that holds them, conformance counts of
// structures before the structure, 32-bit referent identifiers for unique pointers), so a
// description is all a client or a server needs:
//
//   // [in, string, size_is(256)] WCHAR* name;  [out] PCONTEXT_HANDLE_TYPE* ctx;  returns long
//   constexpr ndr::Type kName = ndr::WideString(256);
//   constexpr ndr::Type kCtx = ndr::ContextHandle(&PCONTEXT_HANDLE_TYPE_rundown);
//   constexpr ndr::Param kOpenParams[] = {ndr::In(&ndr::kBinding), ndr::InRef(&kName), ndr::Out(&kCtx)};
//   // server: the manager routine is bound at compile time (its arity must match)
//   constexpr ndr::Procedure kServerProcs[] = {ndr::ServerProcedure<&Open>("Open", kOpenParams)};
//   constexpr ndr::Interface kServerIf = {{uuid, {1, 0}}, ndr::kNdrTransferSyntax, kServerProcs, 1, nullptr};
//   RpcServerRegisterIfEx(ndr::IfHandle(&kServerIf), ...);
//   // client: the stub is one line
//   LONG Open(handle_t h, WCHAR* name, PCONTEXT_HANDLE_TYPE* ctx) {
//     return ndr::ClientCall(ndr::IfHandle(&kClientIf), 0, h, name, ctx);
//   }
//
// Parameters. A parameter "by value" is passed as it is (integers, the binding handle, an [in]
// context handle); a parameter "by reference" is a pointer to the memory of its type (strings,
// arrays, structures, [out] values). Memory of the types:
//   kInt8/16/32: the integer; kEnum16: an int; kUniquePtr: a pointer to the element's memory;
//   kContextHandle: a void*; kStruct/kFlat: the structure; kWideString/kNarrowString: the
//   characters, terminator included; kArray: the elements.
// Supported forms: [in] by value (integers, binding, context handle); [in] by reference (every
// type but a unique pointer); [out] and [in, out] by reference (integers, flat structures,
// context handles) and [out] by reference to a unique pointer. Anything else is refused with
// RPC_S_UNSUPPORTED_TYPE when the interface is registered or called.
//
// Memory. [in] data a server routine receives belongs to the stub (strings point into the
// request). Everything a server routine returns through [out] unique pointers, and everything
// they point to, comes from midl_user_allocate and is freed by the stub after the reply is
// encoded. On the client, [out] pointees are allocated one block each with midl_user_allocate
// and belong to the caller.
//
// Checks on received data: every count against the bytes left before anything is allocated,
// the maximum count of a sized string against its size, offsets of strings 0, actual counts at
// most the maximum, the terminator in place, the conformance of a structure against its sizing
// member and of an array against its sizing parameter, ranges and enumerations. A failure is
// RPC_X_BAD_STUB_DATA or RPC_S_INVALID_BOUND.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/rpc.h"

namespace vemto_platform {
namespace ndr {

// 8a885d04-1ceb-11c9-9fe8-08002b104860, version 2.0.
constexpr RPC_SYNTAX_IDENTIFIER kNdrTransferSyntax = {
    {0x8a885d04u, 0x1cebu, 0x11c9u, {0x9fu, 0xe8u, 0x08u, 0x00u, 0x2bu, 0x10u, 0x48u, 0x60u}}, {2, 0}};

enum class Kind : uint8_t {
  kBinding,        // handle_t: selects the binding, not on the wire
  kInt8,           // small, char, boolean
  kInt16,          // short
  kInt32,          // long
  kEnum16,         // enum: an int in memory, 16 bits on the wire
  kWideString,     // [string] WCHAR: max count, offset, actual count, characters
  kNarrowString,   // [string] char
  kUniquePtr,      // [unique] pointer: referent id (0 for null), then the pointee
  kStruct,         // members in order; the last may be a conformant array sized by a member
  kArray,          // conformant array: max count, then the elements
  kFlat,           // a structure of base types whose memory is its wire form
  kContextHandle,  // 20 bytes: attributes and UUID
};

// Where the count of a conformant array comes from.
struct SizeFrom {
  enum Source : uint8_t {
    kNone,
    kMember,        // a member of the structure that ends with the array (index)
    kParam,         // an integer parameter passed by value (index)
    kParamPointee,  // the integer an earlier by-reference parameter points to (index)
  };
  Source source = kNone;
  uint16_t index = 0;
};

struct Member;

struct Type {
  Kind kind = Kind::kInt32;
  uint32_t size = 0;   // memory size: integers, structures (fixed part), flat structures
  uint32_t align = 1;  // wire alignment
  const Type* element = nullptr;  // the pointee of a unique pointer, the element of an array
  const Member* members = nullptr;
  uint16_t memberCount = 0;
  SizeFrom sizeFrom;     // arrays
  uint32_t fixedMax = 0; // strings: the size_is count (0: the maximum is the actual count);
                         // arrays: the largest count accepted (0: any)
  bool hasRange = false; // integers: [range(rangeMin, rangeMax)]
  int32_t rangeMin = 0;
  int32_t rangeMax = 0;
  void (*rundown)(void*) = nullptr;  // context handles: called when the client's connection goes
};

struct Member {
  const Type* type;
  uint32_t offset;  // in the structure's memory
};

enum ParamFlags : uint8_t { kIn = 1, kOut = 2, kByRef = 4 };

struct Param {
  const Type* type;
  uint8_t flags;
};

using ServerRoutine = LONG (*)(const uintptr_t* args);

struct Procedure {
  const char* name;
  const Param* params;
  uint16_t paramCount;
  ServerRoutine routine;  // server descriptions only
};

struct Interface {
  RPC_SYNTAX_IDENTIFIER id;
  RPC_SYNTAX_IDENTIFIER transferSyntax;
  const Procedure* procedures;
  uint32_t procedureCount;
  // For procedures that take no binding handle and no [in] context handle: the variable that
  // holds the binding to use (the interface's implicit handle); null when there is none.
  handle_t* implicitBinding;
};

inline RPC_IF_HANDLE IfHandle(const Interface* i) { return const_cast<Interface*>(i); }

// ---- type constructors -------------------------------------------------------------------------
constexpr Type Base(Kind k, uint32_t size) {
  Type t;
  t.kind = k;
  t.size = size;
  t.align = k == Kind::kEnum16 ? 2 : size;
  return t;
}
constexpr Type kBindingType = [] {
  Type t;
  t.kind = Kind::kBinding;
  return t;
}();
constexpr Type kInt8 = Base(Kind::kInt8, 1);
constexpr Type kInt16 = Base(Kind::kInt16, 2);
constexpr Type kInt32 = Base(Kind::kInt32, 4);
constexpr Type kEnum16 = Base(Kind::kEnum16, 4);

constexpr Type Int32Range(int32_t min, int32_t max) {
  Type t = Base(Kind::kInt32, 4);
  t.hasRange = true;
  t.rangeMin = min;
  t.rangeMax = max;
  return t;
}
// A [string] of WCHAR; sizeIs > 0 for [size_is(sizeIs)] (terminator included).
constexpr Type WideString(uint32_t sizeIs = 0) {
  Type t;
  t.kind = Kind::kWideString;
  t.size = 2;
  t.align = 4;
  t.fixedMax = sizeIs;
  return t;
}
constexpr Type NarrowString(uint32_t sizeIs = 0) {
  Type t;
  t.kind = Kind::kNarrowString;
  t.size = 1;
  t.align = 4;
  t.fixedMax = sizeIs;
  return t;
}
constexpr Type UniquePtr(const Type* pointee) {
  Type t;
  t.kind = Kind::kUniquePtr;
  t.size = sizeof(void*);
  t.align = 4;
  t.element = pointee;
  return t;
}
constexpr Type ContextHandle(void (*rundown)(void*)) {
  Type t;
  t.kind = Kind::kContextHandle;
  t.size = sizeof(void*);
  t.align = 4;
  t.rundown = rundown;
  return t;
}
constexpr Type Flat(uint32_t size, uint32_t align) {
  Type t;
  t.kind = Kind::kFlat;
  t.size = size;
  t.align = align;
  return t;
}
// A conformant array of `element`; maxCount > 0 refuses larger counts.
constexpr Type Array(const Type* element, SizeFrom from, uint32_t maxCount = 0) {
  Type t;
  t.kind = Kind::kArray;
  t.size = 0;
  t.align = 4;
  t.element = element;
  t.sizeFrom = from;
  t.fixedMax = maxCount;
  return t;
}
constexpr SizeFrom SizedByMember(uint16_t index) { return SizeFrom{SizeFrom::kMember, index}; }
constexpr SizeFrom SizedByParam(uint16_t index) { return SizeFrom{SizeFrom::kParam, index}; }
constexpr SizeFrom SizedByParamPointee(uint16_t index) { return SizeFrom{SizeFrom::kParamPointee, index}; }

// A structure of `size` bytes (its fixed part when it ends with a conformant array).
template <size_t N>
constexpr Type Struct(uint32_t size, const Member (&members)[N]) {
  Type t;
  t.kind = Kind::kStruct;
  t.size = size;
  t.members = members;
  t.memberCount = static_cast<uint16_t>(N);
  uint32_t align = 1;
  for (size_t i = 0; i < N; ++i) {
    const Type* m = members[i].type;
    const uint32_t a = m->kind == Kind::kArray ? (m->element->align > 4 ? m->element->align : 4) : m->align;
    if (a > align) align = a;
  }
  t.align = align;
  return t;
}

constexpr Param In(const Type* t) { return Param{t, kIn}; }
constexpr Param InRef(const Type* t) { return Param{t, static_cast<uint8_t>(kIn | kByRef)}; }
constexpr Param Out(const Type* t) { return Param{t, static_cast<uint8_t>(kOut | kByRef)}; }
constexpr Param InOut(const Type* t) { return Param{t, static_cast<uint8_t>(kIn | kOut | kByRef)}; }

// ---- server routines ---------------------------------------------------------------------------
template <class T>
T FromSlot(uintptr_t v) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(v);
  else if constexpr (std::is_enum_v<T>)
    return static_cast<T>(static_cast<std::underlying_type_t<T>>(static_cast<intptr_t>(v)));
  else
    return static_cast<T>(static_cast<intptr_t>(v));
}

template <auto Fn>
struct Routine;
template <class R, class... A, R (*Fn)(A...)>
struct Routine<Fn> {
  static constexpr size_t kArity = sizeof...(A);
  static LONG Call(const uintptr_t* args) { return Invoke(args, std::index_sequence_for<A...>{}); }
  template <size_t... I>
  static LONG Invoke(const uintptr_t* args, std::index_sequence<I...>) {
    (void)args;
    if constexpr (std::is_void_v<R>) {
      Fn(FromSlot<A>(args[I])...);
      return 0;
    } else {
      return static_cast<LONG>(Fn(FromSlot<A>(args[I])...));
    }
  }
};

// A server procedure bound to its manager routine, whose parameters must match the list.
template <auto Fn, size_t N>
constexpr Procedure ServerProcedure(const char* name, const Param (&params)[N]) {
  static_assert(Routine<Fn>::kArity == N, "the routine's parameters do not match the description");
  return Procedure{name, params, static_cast<uint16_t>(N), &Routine<Fn>::Call};
}
template <size_t N>
constexpr Procedure ClientProcedure(const char* name, const Param (&params)[N]) {
  return Procedure{name, params, static_cast<uint16_t>(N), nullptr};
}

// ---- client calls ------------------------------------------------------------------------------
template <class T>
uintptr_t ToSlot(T v) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<uintptr_t>(v);
  else if constexpr (std::is_same_v<T, std::nullptr_t>)
    return 0;
  else if constexpr (std::is_enum_v<T>)
    return static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<std::underlying_type_t<T>>(v)));
  else
    return static_cast<uintptr_t>(static_cast<intptr_t>(v));
}

// Makes the call and returns the procedure's result; a communication failure, a fault, or
// arguments the description cannot marshal raise RpcException.
LONG ClientCallSlots(RPC_IF_HANDLE ifSpec, unsigned procNum, const uintptr_t* args, size_t count);

template <class... A>
LONG ClientCall(RPC_IF_HANDLE ifSpec, unsigned procNum, A... args) {
  const uintptr_t slots[sizeof...(A) + 1] = {ToSlot(args)..., 0};
  return ClientCallSlots(ifSpec, procNum, slots, sizeof...(A));
}

}  // namespace ndr
}  // namespace vemto_platform
