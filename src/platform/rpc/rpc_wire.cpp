// The frames of the runtime's connections (see rpc_internal.h for their layout).
#include "platform/rpc/rpc_internal.h"

namespace vemto_platform {
namespace rpc {

// Writes a 16-byte frame header: version, frame type, two zero bytes, call id, body length, four
// zero bytes.
void PutHeader(uint8_t* p, Frame type, uint32_t callId, uint32_t length) {
  p[0] = kWireVersion;
  p[1] = static_cast<uint8_t>(type);
  PutU16(p + 2, 0);
  PutU32(p + 4, callId);
  PutU32(p + 8, length);
  PutU32(p + 12, 0);
}

// Only the version, the type range and the length are checked; the zero fields are not read.
RPC_STATUS ParseHeader(const uint8_t* p, FrameHeader* h) {
  if (p[0] != kWireVersion || p[1] < static_cast<uint8_t>(Frame::kBind) || p[1] > static_cast<uint8_t>(Frame::kFault))
    return RPC_S_PROTOCOL_ERROR;
  h->type = static_cast<Frame>(p[1]);
  h->callId = GetU32(p + 4);
  h->length = GetU32(p + 8);
  // Capping the length here lets callers size a body buffer from it before reading.
  if (h->length > kMaxMessageSize) return RPC_S_PROTOCOL_ERROR;
  return RPC_S_OK;
}

// Takes 16 bytes: the three integer fields through PutU32/PutU16, then Data4 as raw bytes.
void PutGuid(uint8_t* p, const GUID& g) {
  PutU32(p, g.Data1);
  PutU16(p + 4, g.Data2);
  PutU16(p + 6, g.Data3);
  memcpy(p + 8, g.Data4, 8);
}

GUID GetGuid(const uint8_t* p) {
  GUID g;
  g.Data1 = GetU32(p);
  g.Data2 = GetU16(p + 4);
  g.Data3 = GetU16(p + 6);
  memcpy(g.Data4, p + 8, 8);
  return g;
}

bool SameGuid(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && memcmp(a.Data4, b.Data4, 8) == 0;
}

// Takes 24 bytes: the interface GUID at 0, major at 16, minor at 18, procNum at 20, and two zero
// bytes.
void PutRequestHeader(uint8_t* p, const RequestHeader& r) {
  PutGuid(p, r.iface);
  PutU16(p + 16, r.major);
  PutU16(p + 18, r.minor);
  PutU16(p + 20, r.procNum);
  PutU16(p + 22, 0);
}

bool ParseRequestHeader(const uint8_t* body, size_t length, RequestHeader* r) {
  // A shorter body is refused before any of its 24 bytes are read; bytes 22 and 23 are ignored.
  if (length < kRequestHeaderSize) return false;
  r->iface = GetGuid(body);
  r->major = GetU16(body + 16);
  r->minor = GetU16(body + 18);
  r->procNum = GetU16(body + 20);
  return true;
}

}  // namespace rpc
}  // namespace vemto_platform
