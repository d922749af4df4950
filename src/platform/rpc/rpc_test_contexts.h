// Tests and fuzz targets only: the context handles of one connection, for either side of the NDR
// engine: the connection holds one handle, whose wire form is marked by 0x42.
#pragma once

#include <cstring>

#include "platform/rpc/rpc_internal.h"

namespace vemto_platform {
namespace rpc {

class OneTestContext : public ServerContexts, public ClientContexts {
 public:
  RPC_STATUS Find(const ndr::Type&, const uint8_t wire[20], bool nullAllowed, void** value) override {
    static const uint8_t nil[16] = {};
    if (memcmp(wire + 4, nil, 16) == 0) {
      *value = nullptr;
      return nullAllowed ? RPC_S_OK : RPC_X_SS_IN_NULL_CONTEXT;
    }
    if (wire[4] != 0x42) return RPC_X_SS_CONTEXT_MISMATCH;
    *value = this;
    return RPC_S_OK;
  }
  void Update(const ndr::Type&, const uint8_t*, void* value, uint8_t wire[20]) override {
    memset(wire, 0, 20);
    if (value) wire[4] = 0x42;
  }
  void Wire(void*, bool, uint8_t wire[20]) override { memset(wire, 0, 20); }
  void Update(const uint8_t*, void** cell, bool) override { *cell = nullptr; }
};

}  // namespace rpc
}  // namespace vemto_platform
