// Fuzzes what the service's RPC peers can send: requests to every procedure of both interfaces,
// decoded by the service's stubs and answered by its procedures (no client is connected, so each
// is refused after its parameters decoded), and the service's replies as the console tool's stubs
// decode them, whose records must then hold what the interface allows and free cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/rpc/rpc_internal.h"
#include "platform/rpc/rpc_test_contexts.h"
#include "sentrel/sentrels_rpc_client.h"
#include "sentrel/sentrels_rpc_server.h"

namespace ndr = vemto_platform::ndr;
namespace rpc = vemto_platform::rpc;

namespace {

using Contexts = rpc::OneTestContext;

// Turns an interface handle back into the description it was made from, so each procedure entry
// can be reached directly.
const ndr::Interface* Described(RPC_IF_HANDLE handle) { return static_cast<const ndr::Interface*>(handle); }

// True for null, or when a terminator lies within the first limit characters. With limit 256, a
// terminator at index 255 passes; none in indexes 0 to 255 fails.
bool Terminated(const WCHAR* text, size_t limit) {
  if (!text) return true;
  for (size_t i = 0; i < limit; ++i)
    if (!text[i]) return true;
  return false;
}

// A count above kMaxRecordServers means the decoder accepted more entries than the interface
// allows. Each string is then read up to its terminator and the result is discarded, so a read
// past decoded memory shows up during the run.
template <class Record>
void CheckCommon(const Record* r) {
  if (r->serverCount > SentrelsRpc::kMaxRecordServers) abort();
  for (ULONG i = 0; i < r->serverCount; ++i) (void)Terminated(r->servers[i], SIZE_MAX);
  (void)Terminated(r->userName, SIZE_MAX);
  (void)Terminated(r->password, SIZE_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the target and the rest is the stub data handed to it.
  const uint8_t selector = data[0];
  const uint8_t* stub = data + 1;
  const size_t stubSize = size - 1;
  Contexts contexts;
  const ndr::Interface* service = Described(SentrelsServiceRPC_v1_0_s_ifspec);
  const ndr::Interface* extended = Described(SentrelsExtendedConfigRPC_v1_0_s_ifspec);

  // There are 7 service procedures and 1 extended one. Picks 0 to 7 drive the service's stubs:
  // selector 42 gives 6, resumeVPN. Picks 8 to 11 drive the client's decoding of replies: selector
  // 23 gives 11, the connect reply.
  const unsigned pick = selector % 12;
  if (pick < service->procedureCount + extended->procedureCount) {
    const ndr::Procedure& p =
        pick < service->procedureCount ? service->procedures[pick] : extended->procedures[pick - service->procedureCount];
    std::vector<uint8_t> reply;
    // Decodes the stub bytes against the procedure's parameters, runs the procedure and encodes
    // its answer into reply.
    const rpc::ServerResult r =
        rpc::ServerInvoke(p, reinterpret_cast<handle_t>(0x1234), stub, stubSize, &contexts, &reply);
    if (r.status == RPC_S_OK && reply.empty()) abort();  // every answer carries the status
    if (SentrelsConnectedBinding()) abort();             // nobody was admitted
    return 0;
  }

  const ndr::Interface* client = Described(SentrelsServiceRPC_v1_0_c_ifspec);
  // Malformed stub data raises RpcException, which ends the input quietly; any other exception or
  // abort is reported by the fuzzer.
  try {
    switch (pick) {
      case 8: {
        WCHAR* version = nullptr;
        const uintptr_t args[] = {0, reinterpret_cast<uintptr_t>(&version)};
        rpc::ClientUnmarshal(client->procedures[SentrelsRpc::kGetVersion], args, stub, stubSize, &contexts);
        // A version string that the client accepted must be terminated within the interface's 256
        // characters.
        if (!Terminated(version, kSentrelsRpcTextSize)) abort();
        midl_user_free(version);
        break;
      }
      case 9: {
        ConfigRecord* record = nullptr;
        const uintptr_t args[] = {0, reinterpret_cast<uintptr_t>(&record)};
        rpc::ClientUnmarshal(client->procedures[SentrelsRpc::kGetConfig], args, stub, stubSize, &contexts);
        // A null record is a valid reply for a unique pointer, and FreeSentrelsRecord ignores it.
        if (record) CheckCommon(record);
        FreeSentrelsRecord(record);
        break;
      }
      case 10: {
        ExtendedConfigRecord* record = nullptr;
        const uintptr_t args[] = {0, reinterpret_cast<uintptr_t>(&record)};
        rpc::ClientUnmarshal(Described(SentrelsExtendedConfigRPC_v1_0_c_ifspec)->procedures[0], args, stub, stubSize,
                             &contexts);
        if (record) {
          CheckCommon(record);
          (void)Terminated(record->clientCertStoreName, SIZE_MAX);
        }
        FreeSentrelsRecord(record);
        break;
      }
      // Picks of 11 decode a connect reply, with its context handle, into the test contexts.
      default: {
        PCONTEXT_HANDLE_TYPE context = nullptr;
        const uintptr_t args[] = {0, reinterpret_cast<uintptr_t>(&context)};
        rpc::ClientUnmarshal(client->procedures[SentrelsRpc::kConnectToSentrelService], args, stub, stubSize,
                             &contexts);
        break;
      }
    }
  } catch (const vemto_platform::RpcException&) {
  }
  return 0;
}
