/*
 * Builds the console tool's stubs from the shared type description. The procedure table follows
 * the ServiceProc order and is wrapped in an interface description, whose handle is exported as
 * the _c_ifspec. Each stub passes its arguments, with the procedure's index, to ndr::ClientCall,
 * which marshals them against that table entry. The context handle is typed without a rundown, so
 * only the service cleans up after a client that drops.
 */
#include "sentrel/sentrels_rpc_client.h"

namespace ndr = vemto_platform::ndr;
using namespace SentrelsRpc;

namespace {

// The client never runs a context down: the service does when the connection goes.
constexpr ndr::Type kClientContext = ndr::ContextHandle(nullptr);
using Ctx = ContextParams<&kClientContext>;

// The position in this table is the procedure number sent on the wire, so it must match
// ServiceProc and the service's table entry for entry.
constexpr ndr::Procedure kServiceProcedures[] = {
    ndr::ClientProcedure("ConnectToSentrelService", Ctx::kConnect),
    ndr::ClientProcedure("CloseSentrelService", Ctx::kClose),
    ndr::ClientProcedure("getVersion", kGetVersionParams),
    ndr::ClientProcedure("setCredentials", kSetCredentialsParams),
    ndr::ClientProcedure("getConfig", kGetConfigParams),
    ndr::ClientProcedure("pauseVPN", kVpnParams),
    ndr::ClientProcedure("resumeVPN", kVpnParams),
};
// Only the count is checked; two swapped entries would still compile and would call the wrong
// procedure.
static_assert(sizeof kServiceProcedures / sizeof kServiceProcedures[0] == kServiceProcCount, "procedure table");
constexpr ndr::Procedure kExtendedProcedures[] = {
    ndr::ClientProcedure("getExtendedConfig", kGetExtendedConfigParams),
};

// The last field is left null here, as it is in the service's descriptions.
constexpr ndr::Interface kServiceInterface = {kServiceInterfaceId, ndr::kNdrTransferSyntax, kServiceProcedures,
                                              kServiceProcCount, nullptr};
constexpr ndr::Interface kExtendedInterface = {kExtendedConfigInterfaceId, ndr::kNdrTransferSyntax,
                                               kExtendedProcedures, kExtendedConfigProcCount, nullptr};

}  // namespace

// Both exported handles point at the same descriptions that the stubs below call through.
RPC_IF_HANDLE SentrelsServiceRPC_v1_0_c_ifspec = ndr::IfHandle(&kServiceInterface);
RPC_IF_HANDLE SentrelsExtendedConfigRPC_v1_0_c_ifspec = ndr::IfHandle(&kExtendedInterface);

namespace SentrelsRpcClient {

LONG ConnectToSentrelService(handle_t hBindingHandle, PCONTEXT_HANDLE_TYPE* ppCtxHandle) {
  return ndr::ClientCall(ndr::IfHandle(&kServiceInterface), kConnectToSentrelService, hBindingHandle, ppCtxHandle);
}
LONG CloseSentrelService(handle_t hBindingHandle, PCONTEXT_HANDLE_TYPE* ppCtxHandle) {
  return ndr::ClientCall(ndr::IfHandle(&kServiceInterface), kCloseSentrelService, hBindingHandle, ppCtxHandle);
}
LONG getVersion(handle_t hBindingHandle, WCHAR** ppVersion) {
  return ndr::ClientCall(ndr::IfHandle(&kServiceInterface), kGetVersion, hBindingHandle, ppVersion);
}
LONG setCredentials(handle_t hBindingHandle, const WCHAR* userName, const WCHAR* password) {
  return ndr::ClientCall(ndr::IfHandle(&kServiceInterface), kSetCredentials, hBindingHandle, userName, password);
}
LONG getConfig(handle_t hBindingHandle, ConfigRecord** ppConfig) {
  return ndr::ClientCall(ndr::IfHandle(&kServiceInterface), kGetConfig, hBindingHandle, ppConfig);
}
LONG pauseVPN(handle_t hBindingHandle, LONG noWait) {
  return ndr::ClientCall(ndr::IfHandle(&kServiceInterface), kPauseVPN, hBindingHandle, noWait);
}
// noWait is sent as a 32-bit integer, and the service takes only the value 1 as no-wait, so true
// must be passed as 1.
LONG resumeVPN(handle_t hBindingHandle, LONG noWait) {
  return ndr::ClientCall(ndr::IfHandle(&kServiceInterface), kResumeVPN, hBindingHandle, noWait);
}
// This stub goes through the second interface, so it reaches the service's getExtendedConfig as
// procedure 0 of that interface.
LONG getExtendedConfig(handle_t hBindingHandle, ExtendedConfigRecord** ppExtendedConfig) {
  return ndr::ClientCall(ndr::IfHandle(&kExtendedInterface), kGetExtendedConfig, hBindingHandle, ppExtendedConfig);
}

}  // namespace SentrelsRpcClient
