// Inside the RPC runtime: the NDR engine's entry points and the wire frames, shared by the
// client, the server, their tests and the fuzz target. Product code never includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/rpcndr.h"

namespace vemto_platform {
namespace rpc {

using ndr::Interface;
using ndr::Kind;
using ndr::kByRef;
using ndr::kIn;
using ndr::kInt32;
using ndr::kOut;
using ndr::Member;
using ndr::Param;
using ndr::Procedure;
using ndr::SizeFrom;
using ndr::Type;

// ---- frames --------------------------------------------------------------------------------------
// Every message on a connection: a 16-byte header, then `length` bytes of body.
//   u8 version (1), u8 type, u16 flags (0), u32 call id, u32 body length, u32 reserved (0)
// Bind (client first):   u32 authn level, u32 authn service, u32 impersonation level,
//                        u32 capabilities, u32 principal length (UTF-16 units), the principal
// BindAck:               u32 maximum message size
// BindNak, Fault:        u32 status
// Request:               16-byte interface UUID, u16 major, u16 minor, u16 procedure number,
//                        u16 reserved (24 bytes), then the NDR stub data
// Response:              the NDR stub data
// All integers are little-endian; the stub data starts 8-byte aligned after the frame header.
enum class Frame : uint8_t { kBind = 1, kBindAck = 2, kBindNak = 3, kRequest = 4, kResponse = 5, kFault = 6 };

constexpr uint8_t kWireVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr size_t kRequestHeaderSize = 24;
constexpr size_t kBindFixedSize = 20;
// The largest body either side sends or accepts.
constexpr uint32_t kMaxMessageSize = 1u << 20;
// The longest principal name a bind may carry.
constexpr uint32_t kMaxPrincipalUnits = 512;

struct FrameHeader {
  Frame type;
  uint32_t callId;
  uint32_t length;
};

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void PutHeader(uint8_t* p, Frame type, uint32_t callId, uint32_t length);
// RPC_S_OK, or RPC_S_PROTOCOL_ERROR for a header that is not ours or announces more than
// kMaxMessageSize.
RPC_STATUS ParseHeader(const uint8_t* p, FrameHeader* h);

// GUIDs in their wire form (Data1..3 little-endian, then Data4).
void PutGuid(uint8_t* p, const GUID& g);
GUID GetGuid(const uint8_t* p);
bool SameGuid(const GUID& a, const GUID& b);

struct RequestHeader {
  GUID iface;
  uint16_t major;
  uint16_t minor;
  uint16_t procNum;
};
void PutRequestHeader(uint8_t* p, const RequestHeader& r);
// False when the body is shorter than the request header.
bool ParseRequestHeader(const uint8_t* body, size_t length, RequestHeader* r);

// ---- the NDR engine -------------------------------------------------------------------------------
// Context handles on the server: the connection's table behind the engine.
class ServerContexts {
 public:
  virtual ~ServerContexts() = default;
  // The routine's value for the handle on the wire; the nil handle is null when allowed.
  // RPC_X_SS_CONTEXT_MISMATCH for a handle this connection does not hold.
  virtual RPC_STATUS Find(const Type& type, const uint8_t wire[20], bool nullAllowed, void** value) = 0;
  // After the routine: the value it left for an [out] or [in, out] handle whose wire form on the
  // way in was `inWire` (nil for [out]); creates, updates or closes the handle and writes its
  // wire form.
  virtual void Update(const Type& type, const uint8_t inWire[20], void* value, uint8_t wire[20]) = 0;
};

// Context handles on the client.
class ClientContexts {
 public:
  virtual ~ClientContexts() = default;
  // The wire form of a client handle; raises for a handle that is not one of this call's
  // connection (RPC_X_SS_CONTEXT_MISMATCH) or a null one where none is allowed
  // (RPC_X_SS_IN_NULL_CONTEXT).
  virtual void Wire(void* handle, bool nullAllowed, uint8_t wire[20]) = 0;
  // The handle the server returned: keeps, makes or closes the client handle in *cell (whose
  // value is the caller's handle for an [in, out] parameter, and not looked at for [out]).
  virtual void Update(const uint8_t wire[20], void** cell, bool wasIn) = 0;
};

// RPC_S_OK or RPC_S_UNSUPPORTED_TYPE: the description uses only forms the engine marshals.
RPC_STATUS ValidateProcedure(const Procedure& proc);

struct ServerResult {
  RPC_STATUS status = RPC_S_OK;  // not OK: answer with a fault of this status
  bool closeConnection = false;  // the request was malformed
};

// Decodes the [in] parameters from the stub data, runs the routine (its binding parameter is
// `binding`) and encodes the reply (the [out] parameters and the result) into *reply (cleared
// first). An RpcException the routine raises becomes a fault with its code.
ServerResult ServerInvoke(const Procedure& proc, handle_t binding, const uint8_t* data, size_t size,
                          ServerContexts* contexts, std::vector<uint8_t>* reply);

// Client side: appends the [in] parameters to *out, aligned from `base` (the offset of the stub
// data's start in *out); raises RpcException for arguments that cannot be marshalled.
void ClientMarshal(const Procedure& proc, const uintptr_t* args, ClientContexts* contexts, std::vector<uint8_t>* out,
                   size_t base);
// Decodes the reply into the caller's [out] parameters and returns the result; raises
// RpcException (RPC_X_BAD_STUB_DATA and the like) and leaves the [out] parameters untouched
// when the reply does not decode.
LONG ClientUnmarshal(const Procedure& proc, const uintptr_t* args, const uint8_t* data, size_t size,
                     ClientContexts* contexts);

// Frees a tree of [out] memory: the pointees of unique pointers within `type` at `memory`
// (not the memory itself), with midl_user_free.
void FreePointees(const Type& type, void* memory);

}  // namespace rpc
}  // namespace vemto_platform
