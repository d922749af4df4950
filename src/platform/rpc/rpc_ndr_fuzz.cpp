// Fuzzes what a local RPC peer can send: the frame and request headers, a request's stub data
// for procedures of every parameter form the system's interfaces use (decoded by the server
// stub), and a reply's stub data (decoded by the client stub). Nothing may read or allocate
// beyond what the message holds, and a reply that decodes must leave a tree that frees cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/rpc/rpc_internal.h"
#include "platform/rpc/rpc_test_contexts.h"

namespace ndr = vemto_platform::ndr;
namespace rpc = vemto_platform::rpc;

namespace {

struct Record {
  WCHAR* userName;
  WCHAR* password;
  int32_t interval;
  uint32_t count;
  int32_t flag;
  WCHAR* servers[1];
};

constexpr ndr::Type kText = ndr::WideString();
constexpr ndr::Type kSized = ndr::WideString(256);
constexpr ndr::Type kNarrow = ndr::NarrowString();
constexpr ndr::Type kTextPtr = ndr::UniquePtr(&kText);
constexpr ndr::Type kSizedPtr = ndr::UniquePtr(&kSized);
constexpr ndr::Type kServers = ndr::Array(&kTextPtr, ndr::SizedByMember(3));
constexpr ndr::Member kMembers[] = {
    {&kTextPtr, offsetof(Record, userName)},  {&kTextPtr, offsetof(Record, password)},
    {&ndr::kInt32, offsetof(Record, interval)}, {&ndr::kInt32, offsetof(Record, count)},
    {&ndr::kEnum16, offsetof(Record, flag)},  {&kServers, offsetof(Record, servers)},
};
constexpr ndr::Type kRecord = ndr::Struct(offsetof(Record, servers), kMembers);
constexpr ndr::Type kRecordPtr = ndr::UniquePtr(&kRecord);
constexpr ndr::Type kCtx = ndr::ContextHandle(nullptr);
constexpr ndr::Type kLength = ndr::Int32Range(0, 256);
constexpr ndr::Type kBytes = ndr::Array(&ndr::kInt8, ndr::SizedByParam(1), 256);
constexpr ndr::Type kRule = ndr::Flat(44, 4);
constexpr ndr::Type kUnits = ndr::Array(&ndr::kInt16, ndr::SizedByParamPointee(1));
constexpr ndr::Type kUnitsPtr = ndr::UniquePtr(&kUnits);

LONG Any2(handle_t, void*) { return 0; }
LONG Any3(handle_t, void*, void*) { return 0; }
LONG Any4(void*, void*, void*, void*) { return 0; }

constexpr ndr::Param kStrings[] = {ndr::In(&ndr::kBindingType), ndr::InRef(&kSized), ndr::InRef(&kText)};
constexpr ndr::Param kNarrowAndFlag[] = {ndr::In(&kCtx), ndr::InRef(&kNarrow), ndr::In(&ndr::kInt8),
                                         ndr::In(&ndr::kEnum16)};
constexpr ndr::Param kLengthAndBytes[] = {ndr::In(&kCtx), ndr::In(&kLength), ndr::InRef(&kBytes)};
constexpr ndr::Param kRecordIn[] = {ndr::In(&ndr::kBindingType), ndr::InRef(&kRecord), ndr::InRef(&kRule)};
constexpr ndr::Param kContextInOut[] = {ndr::In(&ndr::kBindingType), ndr::InOut(&kCtx)};
constexpr ndr::Param kRecordOut[] = {ndr::In(&ndr::kBindingType), ndr::Out(&kRecordPtr)};
constexpr ndr::Param kVersionOut[] = {ndr::In(&ndr::kBindingType), ndr::Out(&kSizedPtr)};
constexpr ndr::Param kCountedOut[] = {ndr::In(&ndr::kBindingType), ndr::Out(&ndr::kInt16), ndr::Out(&kUnitsPtr)};

const ndr::Procedure kRequests[] = {
    ndr::ServerProcedure<&Any3>("strings", kStrings),
    ndr::ServerProcedure<&Any4>("narrow", kNarrowAndFlag),
    ndr::ServerProcedure<&Any3>("bytes", kLengthAndBytes),
    ndr::ServerProcedure<&Any3>("record", kRecordIn),
    ndr::ServerProcedure<&Any2>("context", kContextInOut),
};

using Contexts = rpc::OneTestContext;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Frame and request headers: whatever they say, they are read within the bytes.
  if (size >= rpc::kHeaderSize) {
    rpc::FrameHeader h;
    if (rpc::ParseHeader(data, &h) == RPC_S_OK && h.length > rpc::kMaxMessageSize) abort();
  }
  rpc::RequestHeader rh;
  rpc::ParseRequestHeader(data, size, &rh);

  const uint8_t selector = data[0];
  const uint8_t* stub = data + 1;
  const size_t stubSize = size - 1;
  Contexts contexts;
  const size_t requests = sizeof kRequests / sizeof kRequests[0];
  if (selector % 8 < requests) {
    std::vector<uint8_t> reply;
    const rpc::ServerResult r =
        rpc::ServerInvoke(kRequests[selector % 8], nullptr, stub, stubSize, &contexts, &reply);
    if (r.status == RPC_S_OK && reply.empty()) abort();  // every answer carries the status
    return 0;
  }
  // Replies decoded by the client: a record, a sized string, a counted array.
  try {
    switch (selector % 8) {
      case 5: {
        Record* rec = nullptr;
        const uintptr_t args[] = {0, reinterpret_cast<uintptr_t>(&rec)};
        const ndr::Procedure p = ndr::ClientProcedure("record", kRecordOut);
        rpc::ClientUnmarshal(p, args, stub, stubSize, &contexts);
        rpc::FreePointees(kRecordPtr, &rec);
        break;
      }
      case 6: {
        WCHAR* text = nullptr;
        const uintptr_t args[] = {0, reinterpret_cast<uintptr_t>(&text)};
        const ndr::Procedure p = ndr::ClientProcedure("version", kVersionOut);
        rpc::ClientUnmarshal(p, args, stub, stubSize, &contexts);
        if (text) {
          size_t n = 0;
          while (text[n]) ++n;  // terminated within what was allocated
          if (n > 255) abort();
        }
        rpc::FreePointees(kSizedPtr, &text);
        break;
      }
      default: {
        int16_t length = 0;
        WCHAR* units = nullptr;
        const uintptr_t args[] = {0, reinterpret_cast<uintptr_t>(&length), reinterpret_cast<uintptr_t>(&units)};
        const ndr::Procedure p = ndr::ClientProcedure("counted", kCountedOut);
        rpc::ClientUnmarshal(p, args, stub, stubSize, &contexts);
        if (units) {
          volatile WCHAR last = length > 0 ? units[length - 1] : 0;  // within its allocation
          (void)last;
        }
        rpc::FreePointees(kUnitsPtr, &units);
        break;
      }
    }
  } catch (const vemto_platform::RpcException&) {
  }
  return 0;
}
