// Fuzzes what the filter service can answer: a reply's stub data decoded by the client's
// descriptions of every procedure of both interfaces. Nothing may be read beyond the reply, and
// only the procedures that return a context handle may change the caller's handle.
#include <cstdint>
#include <cstdlib>

#include "location/filter_service_rpc.h"
#include "platform/rpc/rpc_internal.h"
#include "platform/rpc/rpc_test_contexts.h"

namespace rpc = vemto_platform::rpc;
namespace ndr = vemto_platform::ndr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ndr::Interface& iface =
      (data[0] & 0x80) ? vemto::filter_rpc::kPacketFilterRpc : vemto::filter_rpc::kFilterServiceRpc;
  const ndr::Procedure& proc = iface.procedures[(data[0] & 0x7F) % iface.procedureCount];
  void* const marker = reinterpret_cast<void*>(uintptr_t{0x1000});
  void* cell = marker;
  bool returnsHandle = false;
  uintptr_t args[8] = {};
  for (uint16_t i = 0; i < proc.paramCount && i < 8; ++i) {
    if (!(proc.params[i].flags & ndr::kOut)) continue;
    if (proc.params[i].type->kind != ndr::Kind::kContextHandle) abort();  // the interface returns nothing else
    returnsHandle = true;
    args[i] = reinterpret_cast<uintptr_t>(&cell);
  }
  rpc::OneTestContext contexts;
  try {
    rpc::ClientUnmarshal(proc, args, data + 1, size - 1, &contexts);
  } catch (const vemto_platform::RpcException&) {
    if (cell != marker) abort();  // a reply that does not decode leaves the handle alone
    return 0;
  }
  if (!returnsHandle && cell != marker) abort();
  return 0;
}
