/*
 * Serves the service's two RPC interfaces and admits one console client at a time.
 * ConnectToSentrelService checks the caller and stores a block holding its binding in a single
 * slot. Every later procedure compares its own binding with that block and answers
 * RPC_X_SS_CONTEXT_MISMATCH when they differ. Each procedure runs inside RunProcedure, which turns
 * a thrown exception into SENTRELS_SERVICE_FAILURE, and reaches the operations set through
 * SetService. Closing the connection, or its rundown when the connection drops, goes through
 * DisconnectGlobalContextHandle, which resumes the VPN and only then frees the slot.
 */
#include "sentrel/sentrels_rpc_server.h"

#include <climits>
#include <cstring>
#include <mutex>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "sentrel/data_encryption.h"

namespace ndr = vemto_platform::ndr;
using namespace SentrelsRpc;

namespace {

// ---- the single-client slot -----------------------------------------------------------------------
// The block handed out as the connected client's context, holding the binding that connected.
// Guarded by g_slotMutex, which is never held while an operation of the service runs: the resume
// that ends a client's connection may wait for a long pause of the core.
std::mutex g_slotMutex;
// Null means the slot is free. It is set only by ConnectToSentrelService and cleared only by
// DisconnectGlobalContextHandle.
PCONTEXT_HANDLE_TYPE g_ContextHandle = nullptr;
// The slot's client is being disconnected: it still holds the slot (a new client is refused)
// but is no longer served.
bool g_disconnecting = false;

// The block holds the bytes of the RPC_BINDING_HANDLE that were copied into it at connect time, so
// they are copied back out rather than dereferenced as a typed pointer.
RPC_BINDING_HANDLE BlockBinding(PCONTEXT_HANDLE_TYPE block) {
  RPC_BINDING_HANDLE binding;
  memcpy(&binding, block, sizeof binding);
  return binding;
}

// The connected client's block, or null when none is connected (or it is being disconnected).
PCONTEXT_HANDLE_TYPE ConnectedBlock(RPC_BINDING_HANDLE* binding) {
  // Taking the lock makes the check of both flags and the read of the binding one consistent
  // snapshot.
  std::lock_guard<std::mutex> lock(g_slotMutex);
  if (!g_ContextHandle || g_disconnecting) return nullptr;
  if (binding) *binding = BlockBinding(g_ContextHandle);
  return g_ContextHandle;
}

// True only when a client is connected, is not being disconnected, and connected with exactly this
// binding.
bool IsConnectedBinding(handle_t hBindingHandle) {
  RPC_BINDING_HANDLE binding = nullptr;
  return ConnectedBlock(&binding) != nullptr && binding == hBindingHandle;
}

// ---- the frame of every procedure -------------------------------------------------------------------
template <class Body>
LONG RunProcedure(LPCWSTR name, LPCWSTR boundaryText, Body body) {
  // Every procedure logs its entry before any check, so refused calls also appear in the log.
  U_LOG(U_LOG_INFO, name, u"Enter");
  UException saved;
  try {
    // When the body throws, the boundary macro takes the exception and control falls through to
    // the failure return below.
    return body();
  }
  U_CATCH_BOUNDARY(name, boundaryText, saved)
  return SENTRELS_SERVICE_FAILURE;
}

// Throws when SetService has not supplied operations, and the surrounding frame turns that into
// SENTRELS_SERVICE_FAILURE.
ISentrelsService* ServiceOf(LPCWSTR function) {
  ISentrelsService* service = SentrelsRPCServer::GetInstance()->service();
  if (!service) U_THROW(function, u"EXCEPTION - %s", u"no service operations");
  return service;
}

// Characters before the terminator, or kSentrelsRpcTextSize when there is none within the
// size the interface allows.
size_t BoundedLength(const WCHAR* text) {
  // Stops at the terminator or at the limit. For example, "abc" gives 3, while 256 characters with
  // no terminator give 256, which callers treat as too long.
  size_t n = 0;
  while (n < kSentrelsRpcTextSize && text[n]) ++n;
  return n;
}

// The record carries the interval in 32 bits; the configuration keeps it in 64.
LONG ClampInterval(LONGLONG ms) {
  // For example, -5 gives 0, 3000000000 gives INT_MAX, and 300 passes unchanged.
  if (ms < 0) return 0;
  if (ms > INT_MAX) return INT_MAX;
  return static_cast<LONG>(ms);
}

enum class VpnOperation { kPause, kResume };

// Steps 3 and 4 of pauseVPN and resumeVPN, once the caller is known to be the connected client.
LONG ForwardVpn(VpnOperation op, handle_t hBindingHandle, bool noWait) {
  // Both missing-object cases are logged and answered with SENTRELS_SERVICE_FAILURE rather than
  // thrown, because this path is also reached from disconnects outside any procedure call.
  const bool pause = op == VpnOperation::kPause;
  LPCWSTR function = pause ? u"pauseVPN" : u"resumeVPN";
  SentrelsRPCServer* server = SentrelsRPCServer::GetInstance();
  if (!server) {
    U_LOG(U_LOG_ERROR, function,
          formatMessage(u"%1 failed for client %2 with SENTRELS_SERVICE_FAILURE. Failed to obtain RPC server instance.",
                        function, static_cast<const void*>(hBindingHandle)));
    return SENTRELS_SERVICE_FAILURE;
  }
  ISentrelsService* service = server->service();
  if (!service) {
    U_LOG(U_LOG_ERROR, function,
          formatMessage(u"%1 failed for client %2 with SENTRELS_SERVICE_FAILURE. Failed to get sentrels pointer.",
                        function, static_cast<const void*>(hBindingHandle)));
    return SENTRELS_SERVICE_FAILURE;
  }
  const LONG result = pause ? service->pauseVPN(noWait) : service->resumeVPN(noWait);
  // The result is logged through ULONG, so that a negative code appears as its unsigned value.
  U_LOG(U_LOG_INFO, function,
        formatMessage(pause ? u"Leave ret=%1" : u"Leave: ret=%1", static_cast<unsigned long>(static_cast<ULONG>(result))));
  return result;
}

LONG VpnProcedure(VpnOperation op, handle_t hBindingHandle, LONG noWait) {
  const bool pause = op == VpnOperation::kPause;
  LPCWSTR function = pause ? u"pauseVPN" : u"resumeVPN";
  return RunProcedure(function, pause ? u"pauseVPN - EXCEPTION" : u"resumeVPN - EXCEPTION", [&]() -> LONG {
    RPC_BINDING_HANDLE binding = nullptr;
    // Also fails while the slot's client is being disconnected, because ConnectedBlock then
    // returns null.
    if (!ConnectedBlock(&binding)) {
      U_LOG(U_LOG_ERROR, function,
            formatMessage(u"%1 failed for client %2 with RPC_X_SS_CONTEXT_MISMATCH. No Clients connected.", function,
                          static_cast<const void*>(hBindingHandle)));
      return RPC_X_SS_CONTEXT_MISMATCH;
    }
    if (binding != hBindingHandle) {
      U_LOG(U_LOG_ERROR, function,
            formatMessage(u"%1 failed for client %2 with RPC_X_SS_CONTEXT_MISMATCH.", function,
                          static_cast<const void*>(hBindingHandle)));
      return RPC_X_SS_CONTEXT_MISMATCH;
    }
    // Only exactly 1 means no-wait; 0, 2 and -1 all ask the service to wait.
    return ForwardVpn(op, hBindingHandle, noWait == 1);
  });
}

// Fills the fields both records share; the caller has zeroed the record.
template <class Record>
void FillCommon(Record* record, const Sentrels::Configuration& config) {
  record->userName = CopyToRpcString(config.userName);
  // The password is re-protected with encryptStringPersistent before it leaves the service, so the
  // record carries the protected form.
  record->password = CopyToRpcString(vemto::crypto::encryptStringPersistent(config.password));
  record->logonAttemptsInterval = ClampInterval(config.logonAttemptsInterval);
}

template <class Record>
void FillServers(Record* record, const Sentrels::Configuration& config) {
  // Only the first configured server is sent. The record has room for exactly one entry, matching
  // kMaxRecordServers.
  if (config.servers.empty()) {
    record->serverCount = 0;
    return;
  }
  // The string is copied before the count is set. If the copy throws, serverCount stays 0 in the
  // zeroed record, and freeing the record touches no entry.
  record->servers[0] = CopyToRpcString(config.servers.front());
  record->serverCount = 1;
}

// getConfig and getExtendedConfig: the record goes to the caller before it is filled, so that a
// failure half-way still leaves the stub a record it can send and free.
template <class Record, class Fill>
LONG ConfigProcedure(LPCWSTR function, LPCWSTR boundaryText, handle_t hBindingHandle, Record** out, Fill fill) {
  // Only the connected client gets a record; for any other caller *out is left untouched.
  return RunProcedure(function, boundaryText, [&]() -> LONG {
    if (!IsConnectedBinding(hBindingHandle)) return RPC_X_SS_CONTEXT_MISMATCH;
    Sentrels::Configuration config;
    // The status from getConfig is returned as the procedure's result, but the record is filled
    // from config whatever that status is.
    const LONG status = ServiceOf(function)->getConfig(config);
    const size_t size = SentrelsRecordSize<Record>(1);
    // Room for one server entry, the most FillServers writes.
    auto* record = static_cast<Record*>(midl_user_allocate(size));
    if (!record) U_THROW(function, u"EXCEPTION - %s", u"out of memory");
    // Zeroing the record means any pointer a later failing step never set is null, which
    // midl_user_free and the stub can handle.
    memset(record, 0, size);
    *out = record;
    FillCommon(record, config);
    fill(record, config);
    FillServers(record, config);
    return status;
  });
}

// Adapts the runtime's rundown callback to the service's rundown procedure.
void RundownThunk(void* context) { PCONTEXT_HANDLE_TYPE_rundown(context); }

// Unlike the client side, the service types its context with a rundown, so a client that vanishes
// still releases the slot.
constexpr ndr::Type kServerContext = ndr::ContextHandle(&RundownThunk);
using Ctx = ContextParams<&kServerContext>;

// The order must match ServiceProc and the client's table. The static_assert below checks only the
// count.
constexpr ndr::Procedure kServiceProcedures[] = {
    ndr::ServerProcedure<&ConnectToSentrelService>("ConnectToSentrelService", Ctx::kConnect),
    ndr::ServerProcedure<&CloseSentrelService>("CloseSentrelService", Ctx::kClose),
    ndr::ServerProcedure<&getVersion>("getVersion", kGetVersionParams),
    ndr::ServerProcedure<&setCredentials>("setCredentials", kSetCredentialsParams),
    ndr::ServerProcedure<&getConfig>("getConfig", kGetConfigParams),
    ndr::ServerProcedure<&pauseVPN>("pauseVPN", kVpnParams),
    ndr::ServerProcedure<&resumeVPN>("resumeVPN", kVpnParams),
};
static_assert(sizeof kServiceProcedures / sizeof kServiceProcedures[0] == kServiceProcCount, "procedure table");
constexpr ndr::Procedure kExtendedProcedures[] = {
    ndr::ServerProcedure<&getExtendedConfig>("getExtendedConfig", kGetExtendedConfigParams),
};

constexpr ndr::Interface kServiceInterface = {kServiceInterfaceId, ndr::kNdrTransferSyntax, kServiceProcedures,
                                          kServiceProcCount, nullptr};
constexpr ndr::Interface kExtendedInterface = {kExtendedConfigInterfaceId, ndr::kNdrTransferSyntax, kExtendedProcedures,
                                           kExtendedConfigProcCount, nullptr};

}  // namespace

// These handles are what the service registers; the fuzz harness casts them back to reach the
// procedures.
RPC_IF_HANDLE SentrelsServiceRPC_v1_0_s_ifspec = ndr::IfHandle(&kServiceInterface);
RPC_IF_HANDLE SentrelsExtendedConfigRPC_v1_0_s_ifspec = ndr::IfHandle(&kExtendedInterface);

// ---- the server object ------------------------------------------------------------------------------
SentrelsRPCServer::SentrelsRPCServer() = default;

// Built once, on the first call, and never deleted. The function-local static makes the
// construction happen once even if several threads call at the same time.
SentrelsRPCServer* SentrelsRPCServer::GetInstance() {
  static SentrelsRPCServer* const instance = [] {
    auto* server = new SentrelsRPCServer;
    // The module's constructor gets here during the program's static initialisation: the
    // descriptions themselves are constant data, ready by then.
    RPC_IF_HANDLE interfaces[] = {ndr::IfHandle(&kServiceInterface), ndr::IfHandle(&kExtendedInterface)};
    // Registers both interface descriptions, along with kSentrelsRpcAnnotationId, on the new
    // server.
    server->SetInterfaces(interfaces, 2, kSentrelsRpcAnnotationId);
    return server;
  }();
  return instance;
}

// A plain pointer store without a lock; procedures read it through service() on each call.
SentrelsRPCServer* SentrelsRPCServer::SetService(ISentrelsService* service) {
  SentrelsRPCServer* instance = GetInstance();
  instance->m_service = service;
  return instance;
}

// The privilege step only logs its failures, so listening starts whatever it returns.
bool SentrelsRPCServer::StartListeningAsync() {
  EnableDebugPrivilegde();
  return BaseRPCServer::StartListeningAsync();
}

// Every failure is logged, never thrown. Once the token is opened, it is closed on every path
// below.
void EnableDebugPrivilegde() {
  static const WCHAR kFunction[] = u"EnableDebugPrivilegde";
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"OpenProcessToken() failed, %1", SGetLastErrorMessage()));
    return;
  }
  LUID luid = {0, 0};
  if (!LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &luid)) {
    U_LOG(U_LOG_INFO, kFunction, formatMessage(u"LookupPrivilegeValue() failed, %1", SGetLastErrorMessage()));
  }
  TOKEN_PRIVILEGES privileges;
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Luid = luid;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr)) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"AdjustTokenPrivileges() failed, %1", SGetLastErrorMessage()));
  }
  CloseHandle(token);
}

WCHAR* CopyToRpcString(const CString& text) {
  // Copies the terminator too. For example, "alice" has 5 characters and gives 12 bytes.
  const size_t bytes = (static_cast<size_t>(text.GetLength()) + 1) * sizeof(WCHAR);
  auto* copy = static_cast<WCHAR*>(midl_user_allocate(bytes));
  // Throws on allocation failure, which the calling procedure's frame answers with
  // SENTRELS_SERVICE_FAILURE.
  if (!copy) U_THROW(u"CopyToRpcString", u"EXCEPTION - %s", u"out of memory");
  memcpy(copy, static_cast<LPCWSTR>(text), bytes);
  return copy;
}

RPC_BINDING_HANDLE SentrelsConnectedBinding() {
  RPC_BINDING_HANDLE binding = nullptr;
  // Null both when no client is connected and while one is being disconnected.
  return ConnectedBlock(&binding) ? binding : nullptr;
}

bool SentrelsClientSlotTaken() {
  std::lock_guard<std::mutex> lock(g_slotMutex);
  // Unlike SentrelsConnectedBinding, this stays true during a disconnect, until the block is
  // freed.
  return g_ContextHandle != nullptr;
}

void DisconnectGlobalContextHandle() {
  static const WCHAR kFunction[] = u"DisconnectGlobalContextHandle";
  PCONTEXT_HANDLE_TYPE block = nullptr;
  RPC_BINDING_HANDLE binding = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_slotMutex);
    // Only one caller can claim the disconnect. A second concurrent caller sees g_disconnecting,
    // finds no block and returns after the warning.
    if (g_ContextHandle && !g_disconnecting) {
      block = g_ContextHandle;
      binding = BlockBinding(block);
      g_disconnecting = true;  // the slot stays taken while the VPN resumes
    }
  }
  if (!block) {
    U_LOG(U_LOG_WARNING, kFunction, u"g_ContextHandle is NULL. No clients connected.");
    return;
  }
  // A pause the client asked for ends with its connection. Without the slot's lock: the resume
  // waits for the forwarder, which a long pause of another call may hold.
  RunProcedure(u"resumeVPN", u"resumeVPN - EXCEPTION",
               [&]() -> LONG { return ForwardVpn(VpnOperation::kResume, binding, false); });
  {
    std::lock_guard<std::mutex> lock(g_slotMutex);
    // The block is freed only after the resume, so no new client can connect while the resume is
    // still running.
    midl_user_free(block);
    g_ContextHandle = nullptr;
    g_disconnecting = false;
  }
  U_LOG(U_LOG_INFO, kFunction,
        formatMessage(u"Client %1 has been disconnected.", static_cast<const void*>(binding)));
}

// ---- the procedures ---------------------------------------------------------------------------------
LONG ConnectToSentrelService(handle_t hBindingHandle, PCONTEXT_HANDLE_TYPE* ppCtxHandle) {
  static const WCHAR kFunction[] = u"ConnectToSentrelService";
  return RunProcedure(kFunction, u"ConnectToSentrelService - EXCEPTION", [&]() -> LONG {
    if (!ppCtxHandle) {
      U_LOG(U_LOG_ERROR, kFunction, u"Invalid argument ppCtxHandle is NULL.");
      return RPC_X_SS_CONTEXT_MISMATCH;
    }
    *ppCtxHandle = nullptr;
    // The caller check first (it reads the caller's program file), then the slot under its lock.
    bool admitted = SentrelsRPCServer::GetInstance()->CheckClient(hBindingHandle);
    if (admitted) {
      std::lock_guard<std::mutex> lock(g_slotMutex);
      // A taken slot refuses the newcomer with RPC_S_ACCESS_DENIED, the same answer as a failed
      // caller check.
      if (g_ContextHandle) {
        admitted = false;
      } else {
        PCONTEXT_HANDLE_TYPE block = midl_user_allocate(sizeof(RPC_BINDING_HANDLE));
        // A throw here leaves *ppCtxHandle null and the slot unchanged.
        if (!block) U_THROW(kFunction, u"EXCEPTION - %s", u"out of memory");
        memcpy(block, &hBindingHandle, sizeof hBindingHandle);
        g_ContextHandle = block;
        *ppCtxHandle = block;
      }
    }
    if (!admitted) {
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"ConnectToSentrelService failed for client %1 with RPC_S_ACCESS_DENIED.",
                          static_cast<const void*>(hBindingHandle)));
      return RPC_S_ACCESS_DENIED;
    }
    U_LOG(U_LOG_INFO, kFunction,
          formatMessage(u"RPC client %1 connected successfully.", static_cast<const void*>(hBindingHandle)));
    return SENTRELS_SERVICE_SUCCESS;
  });
}

LONG CloseSentrelService(handle_t hBindingHandle, PCONTEXT_HANDLE_TYPE* ppCtxHandle) {
  static const WCHAR kFunction[] = u"CloseSentrelService";
  return RunProcedure(kFunction, u"CloseSentrelService - EXCEPTION", [&]() -> LONG {
    if (!ppCtxHandle) {
      U_LOG(U_LOG_ERROR, kFunction, u"Invalid argument ppCtxHandle is NULL.");
      return RPC_X_SS_CONTEXT_MISMATCH;
    }
    RPC_BINDING_HANDLE binding = nullptr;
    const PCONTEXT_HANDLE_TYPE block = ConnectedBlock(&binding);
    // Only logged here. The comparison below also refuses a non-null context, and a null context
    // is refused at the next check.
    if (!block)
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"hBindingHandlecontext mismatch %1. No clients connected.",
                          static_cast<const void*>(hBindingHandle)));
    if (*ppCtxHandle != block) {
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"ppCtxHandle context mismatch %1.", static_cast<const void*>(*ppCtxHandle)));
      return RPC_X_SS_CONTEXT_MISMATCH;
    }
    if (!block) return RPC_X_SS_CONTEXT_MISMATCH;
    // The same context handle presented over a different binding is refused.
    if (binding != hBindingHandle) {
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"hBindingHandlecontext mismatch %1.", static_cast<const void*>(hBindingHandle)));
      return RPC_X_SS_CONTEXT_MISMATCH;
    }
    // Resumes a pause that the client asked for and frees the slot before this call returns.
    DisconnectGlobalContextHandle();
    *ppCtxHandle = nullptr;  // closed: the runtime drops the context without a rundown
    return SENTRELS_SERVICE_SUCCESS;
  });
}

LONG getVersion(handle_t hBindingHandle, WCHAR** ppVersion) {
  static const WCHAR kFunction[] = u"getVersion";
  return RunProcedure(kFunction, u"getVersion - EXCEPTION", [&]() -> LONG {
    // For any caller other than the connected client, *ppVersion is left untouched.
    if (!IsConnectedBinding(hBindingHandle)) return RPC_X_SS_CONTEXT_MISMATCH;
    CString version;
    // The status is returned as is, and the version text is copied whatever that status is.
    const LONG status = ServiceOf(kFunction)->getVersion(version);
    *ppVersion = CopyToRpcString(version);
    return status;
  });
}

LONG setCredentials(handle_t hBindingHandle, WCHAR* userName, WCHAR* password) {
  static const WCHAR kFunction[] = u"setCredentials";
  return RunProcedure(kFunction, u"setCredentials - EXCEPTION", [&]() -> LONG {
    if (!IsConnectedBinding(hBindingHandle)) return RPC_X_SS_CONTEXT_MISMATCH;
    // The stub has checked both texts against the interface's size; a text that is not a
    // terminated string of at most 255 characters is not used whatever delivered it.
    if (!userName || !password || BoundedLength(userName) >= kSentrelsRpcTextSize ||
        BoundedLength(password) >= kSentrelsRpcTextSize)
      return RPC_S_INVALID_BOUND;
    // Protected in the service's own identity, which alone opens them again.
    const CString protectedUserName = vemto::crypto::encryptStringPersistent(CString(userName));
    // Both texts are protected before impersonation starts, so the protection runs in the
    // service's own identity.
    const CString protectedPassword = vemto::crypto::encryptStringPersistent(CString(password));
    ISentrelsService* service = ServiceOf(kFunction);
    // If impersonation fails, its RPC status becomes the procedure's result and the service is not
    // called.
    const RPC_STATUS impersonation = RpcImpersonateClient(hBindingHandle);
    if (impersonation != RPC_S_OK) return impersonation;
    // The destructor reverts on both the return and a throw from setCredentials, so the thread
    // never keeps the client's identity.
    struct Revert {
      ~Revert() { RpcRevertToSelf(); }
    } revert;
    return service->setCredentials(protectedUserName, protectedPassword);
  });
}

// The plain record has no fields beyond those that FillCommon and FillServers write.
LONG getConfig(handle_t hBindingHandle, ConfigRecord** ppConfig) {
  return ConfigProcedure(u"getConfig", u"getConfig - EXCEPTION", hBindingHandle, ppConfig,
                         [](ConfigRecord*, const Sentrels::Configuration&) {});
}

LONG getExtendedConfig(handle_t hBindingHandle, ExtendedConfigRecord** ppExtendedConfig) {
  return ConfigProcedure(u"getExtendedConfig", u"getExtendedConfig - EXCEPTION", hBindingHandle, ppExtendedConfig,
                         [](ExtendedConfigRecord* record, const Sentrels::Configuration& config) {
                           // The record carries 1 or 0, not the raw boolean.
                           record->ignoreSSLErrors = config.ignoreSSLErrors ? 1 : 0;
                           record->clientCertStoreLocation = static_cast<LONG>(config.clientCertStoreLocation);
                           // Copied before FillServers runs. If this copy throws, servers stays
                           // zeroed and serverCount stays 0.
                           record->clientCertStoreName = CopyToRpcString(config.clientCertStoreName);
                         });
}

// pauseVPN and resumeVPN share VpnProcedure, which differs only in the operation and its log
// texts.
LONG pauseVPN(handle_t hBindingHandle, LONG noWait) {
  return VpnProcedure(VpnOperation::kPause, hBindingHandle, noWait);
}

LONG resumeVPN(handle_t hBindingHandle, LONG noWait) {
  return VpnProcedure(VpnOperation::kResume, hBindingHandle, noWait);
}

// Called by the RPC runtime when a connected client goes away without closing.
void PCONTEXT_HANDLE_TYPE_rundown(PCONTEXT_HANDLE_TYPE phContext) {
  const PCONTEXT_HANDLE_TYPE block = ConnectedBlock(nullptr);
  // A mismatch is only logged, and the slot's client is disconnected either way. With no client
  // connected, DisconnectGlobalContextHandle logs its warning and returns.
  if (block && block != phContext)
    U_LOG(U_LOG_ERROR, u"PCONTEXT_HANDLE_TYPE_rundown",
          formatMessage(u"rundown phContext context mismatch %1.", static_cast<const void*>(phContext)));
  DisconnectGlobalContextHandle();
}
