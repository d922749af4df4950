// The service's two local RPC interfaces, as the service and the console tool both see them:
// their identities, the records they carry, the result codes and the one type description that
// both stubs are built from.
//
//   SentrelsServiceRPC 268bbb19-12d4-405e-8981-43c22ed7f551 v1.0
//     0 ConnectToSentrelService(handle_t, [out] PCONTEXT_HANDLE_TYPE*)
//     1 CloseSentrelService(handle_t, [in, out] PCONTEXT_HANDLE_TYPE*)
//     2 getVersion(handle_t, [out] [string, size_is(256)] WCHAR**)
//     3 setCredentials(handle_t, [in, string, size_is(256)] WCHAR* userName, ... password)
//     4 getConfig(handle_t, [out] [unique] ConfigRecord**)
//     5 pauseVPN(handle_t, [in] long noWait)
//     6 resumeVPN(handle_t, [in] long noWait)
//   SentrelsExtendedConfigRPC 585b2dc7-d114-421a-9c42-8e2d3d5deef0 v1.0
//     0 getExtendedConfig(handle_t, [out] [unique] ExtendedConfigRecord**)
//
// Every procedure returns a long. The client stubs are in sentrels_rpc_client.h, the service's
// procedures in sentrels_rpc_server.h.
#pragma once

#include <cstddef>

#include "platform/rpcndr.h"
#include "platform/windows.h"

// Results of the service's procedures (and of the tool's client, which adds the two in between).
#define SENTRELS_SERVICE_SUCCESS 0x20000000L
#define SENTRELS_SERVICE_NO_DATA 0x20000004L
#define SENTRELS_SERVICE_NOT_RUNNING 0x20000005L
#define SENTRELS_SERVICE_FAILURE 0x20000006L

// The client's context: on the service a block naming the connection that connected.
typedef void* PCONTEXT_HANDLE_TYPE;

// The longest text of setCredentials and getVersion, terminator included.
const size_t kSentrelsRpcTextSize = 256;

// A structure that ends with a conformant array of serverCount strings: allocate it with room
// for its entries (SentrelsRecordSize) and free it, its strings included, with
// FreeSentrelsRecord.
struct ConfigRecord {
  WCHAR* userName;
  WCHAR* password;  // the persistent protected form, never the clear text
  LONG logonAttemptsInterval;
  ULONG serverCount;
  WCHAR* servers[1];
};

struct ExtendedConfigRecord {
  WCHAR* userName;
  WCHAR* password;
  LONG logonAttemptsInterval;
  ULONG serverCount;
  LONG ignoreSSLErrors;
  LONG clientCertStoreLocation;
  WCHAR* clientCertStoreName;
  WCHAR* servers[1];
};

// Bytes of a record with `servers` entries (at least one entry's room).
template <class Record>
constexpr size_t SentrelsRecordSize(size_t servers) {
  return offsetof(Record, servers) + (servers ? servers : 1) * sizeof(WCHAR*);
}
// Frees the record's strings and the record (midl_user_free); null is ignored.
void FreeSentrelsRecord(ConfigRecord* record);
void FreeSentrelsRecord(ExtendedConfigRecord* record);

namespace SentrelsRpc {

namespace ndr = vemto_platform::ndr;

constexpr RPC_SYNTAX_IDENTIFIER kServiceInterfaceId = {
    {0x268bbb19u, 0x12d4u, 0x405eu, {0x89u, 0x81u, 0x43u, 0xc2u, 0x2eu, 0xd7u, 0xf5u, 0x51u}}, {1, 0}};
constexpr RPC_SYNTAX_IDENTIFIER kExtendedConfigInterfaceId = {
    {0x585b2dc7u, 0xd114u, 0x421au, {0x9cu, 0x42u, 0x8eu, 0x2du, 0x3du, 0x5du, 0xeeu, 0xf0u}}, {1, 0}};

enum ServiceProc : unsigned {
  kConnectToSentrelService,
  kCloseSentrelService,
  kGetVersion,
  kSetCredentials,
  kGetConfig,
  kPauseVPN,
  kResumeVPN,
  kServiceProcCount
};
enum ExtendedConfigProc : unsigned { kGetExtendedConfig, kExtendedConfigProcCount };

// ---- the type description ------------------------------------------------------------------------
inline constexpr ndr::Type kText = ndr::WideString();
inline constexpr ndr::Type kTextPtr = ndr::UniquePtr(&kText);
inline constexpr ndr::Type kSizedText = ndr::WideString(kSentrelsRpcTextSize);
inline constexpr ndr::Type kSizedTextPtr = ndr::UniquePtr(&kSizedText);

// The service sends one gateway at most; a record that announces more does not decode.
inline constexpr uint32_t kMaxRecordServers = 1;

inline constexpr ndr::Type kConfigServers = ndr::Array(&kTextPtr, ndr::SizedByMember(3), kMaxRecordServers);
inline constexpr ndr::Member kConfigMembers[] = {
    {&kTextPtr, offsetof(ConfigRecord, userName)},
    {&kTextPtr, offsetof(ConfigRecord, password)},
    {&ndr::kInt32, offsetof(ConfigRecord, logonAttemptsInterval)},
    {&ndr::kInt32, offsetof(ConfigRecord, serverCount)},
    {&kConfigServers, offsetof(ConfigRecord, servers)},
};
inline constexpr ndr::Type kConfigRecord = ndr::Struct(offsetof(ConfigRecord, servers), kConfigMembers);
inline constexpr ndr::Type kConfigRecordPtr = ndr::UniquePtr(&kConfigRecord);

inline constexpr ndr::Type kExtendedServers = ndr::Array(&kTextPtr, ndr::SizedByMember(3), kMaxRecordServers);
inline constexpr ndr::Member kExtendedMembers[] = {
    {&kTextPtr, offsetof(ExtendedConfigRecord, userName)},
    {&kTextPtr, offsetof(ExtendedConfigRecord, password)},
    {&ndr::kInt32, offsetof(ExtendedConfigRecord, logonAttemptsInterval)},
    {&ndr::kInt32, offsetof(ExtendedConfigRecord, serverCount)},
    {&ndr::kInt32, offsetof(ExtendedConfigRecord, ignoreSSLErrors)},
    {&ndr::kInt32, offsetof(ExtendedConfigRecord, clientCertStoreLocation)},
    {&kTextPtr, offsetof(ExtendedConfigRecord, clientCertStoreName)},
    {&kExtendedServers, offsetof(ExtendedConfigRecord, servers)},
};
inline constexpr ndr::Type kExtendedConfigRecord =
    ndr::Struct(offsetof(ExtendedConfigRecord, servers), kExtendedMembers);
inline constexpr ndr::Type kExtendedConfigRecordPtr = ndr::UniquePtr(&kExtendedConfigRecord);

// ---- the procedure description (after the context handle, which each side types itself:
// only the service runs a context down) ----------------------------------------------------------
inline constexpr ndr::Param kGetVersionParams[] = {ndr::In(&ndr::kBindingType), ndr::Out(&kSizedTextPtr)};
inline constexpr ndr::Param kSetCredentialsParams[] = {ndr::In(&ndr::kBindingType), ndr::InRef(&kSizedText),
                                                       ndr::InRef(&kSizedText)};
inline constexpr ndr::Param kGetConfigParams[] = {ndr::In(&ndr::kBindingType), ndr::Out(&kConfigRecordPtr)};
inline constexpr ndr::Param kVpnParams[] = {ndr::In(&ndr::kBindingType), ndr::In(&ndr::kInt32)};
inline constexpr ndr::Param kGetExtendedConfigParams[] = {ndr::In(&ndr::kBindingType),
                                                          ndr::Out(&kExtendedConfigRecordPtr)};

template <const ndr::Type* Context>
struct ContextParams {
  static constexpr ndr::Param kConnect[] = {ndr::In(&ndr::kBindingType), ndr::Out(Context)};
  static constexpr ndr::Param kClose[] = {ndr::In(&ndr::kBindingType), ndr::InOut(Context)};
};

}  // namespace SentrelsRpc
