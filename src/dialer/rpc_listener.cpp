/*
 * Serves the two SetExcludedIpv4Addresses procedures over local RPC and connects them to the
 * excluded-domain store. StartRpcListener first gives the store its window, then binds the ncalrpc
 * endpoint and registers the interface with AdmitRootOnly as the security callback; g_bListening
 * records that registration and turns a second start into a no-op. StopRpcListener unregisters and
 * then empties the store, while ShutdownListener only makes the store refuse calls and leaves the
 * interface registered. Both server routines turn their texts into CStrings and return the store's
 * result to the caller.
 */
#include "dialer/rpc_listener.h"

#include <atomic>

#include "base/error_log.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "dialer/excluded_domain_names.h"
#include "platform/rpcndr.h"

namespace ndr = vemto_platform::ndr;

namespace {

constexpr ndr::Type kWideText = ndr::WideString();
constexpr ndr::Type kNarrowText = ndr::NarrowString();
constexpr ndr::Param kWideParams[] = {ndr::InRef(&kWideText), ndr::InRef(&kWideText)};
constexpr ndr::Param kNarrowParams[] = {ndr::InRef(&kNarrowText), ndr::InRef(&kNarrowText)};
// The order of this table sets the procedure numbers: 0 takes wide texts, 1 takes narrow ones, and
// each takes two strings passed in by reference.
constexpr ndr::Procedure kProcedures[] = {
    ndr::ServerProcedure<&SetExcludedIpv4AddressesW>("SetExcludedIpv4AddressesW", kWideParams),
    ndr::ServerProcedure<&SetExcludedIpv4AddressesA>("SetExcludedIpv4AddressesA", kNarrowParams),
};
// aac14b63-e316-49b4-820d-99c9fe6dea3e, version 1.0.
constexpr ndr::Interface kDialerListenerIf = {
    {{0xaac14b63u, 0xe316u, 0x49b4u, {0x82u, 0x0du, 0x99u, 0xc9u, 0xfeu, 0x6du, 0xeau, 0x3eu}}, {1, 0}},
    ndr::kNdrTransferSyntax, kProcedures, 2, nullptr};

// Set only after registration succeeds, and cleared by StopRpcListener even when unregistering
// fails.
std::atomic<bool> g_bListening{false};

// The service that reports the names runs as root; any other local process could otherwise
// route addresses of its choice around the tunnel. The kernel's identity of the caller decides.
RPC_STATUS RPC_ENTRY AdmitRootOnly(RPC_IF_HANDLE, void* context) {
  // Admission needs both a successful check and admitted set, so a failing check refuses the call.
  BOOL admitted = FALSE;
  // No group: root alone is admitted.
  const RPC_STATUS status = vemto_platform::RpcClientIsRootOrGroupMember(context, "", &admitted);
  if (status == RPC_S_OK && admitted) return RPC_S_OK;
  // The inquiry's status is not checked; pid starts at 0 and is used only in the log line.
  ULONG pid = 0;
  I_RpcBindingInqLocalClientPID(context, &pid);
  U_LOG(U_LOG_ERROR, u"AdmitRootOnly",
        formatMessage(u"Call refused: the caller (PID:%1) does not run as root (status %2)", pid, status));
  return RPC_S_ACCESS_DENIED;
}

}  // namespace

// The handle that both registration and unregistration use.
RPC_IF_HANDLE DialerListenerRPC_v1_0_s_ifspec = ndr::IfHandle(&kDialerListenerIf);

LONG SetExcludedIpv4AddressesW(WCHAR* domainName, WCHAR* addresses) {
  // Both routines make CStrings, so the store gets the same text type from either form.
  CString name(domainName), list(addresses);
  return SetExcludedIpv4Addresses(name, list);
}

LONG SetExcludedIpv4AddressesA(char* domainName, char* addresses) {
  CString name = createString(domainName), list = createString(addresses);
  return SetExcludedIpv4Addresses(name, list);
}

bool StartRpcListener(HWND hWnd) {
  static const WCHAR kFunction[] = u"StartRpcListener";
  if (g_bListening.load()) {
    U_LOG(U_LOG_INFO, kFunction, u" g_bListening is true so returning");
    return true;
  }
  // The store gets its window before the interface is registered, so a call admitted right after
  // registration finds it ready.
  if (!InitExcludedDomainNames(hWnd)) {
    U_LOG(U_LOG_ERROR, kFunction, u"InitExcludedDomainNames failed");
    return false;
  }
  // Kept as writable arrays because the runtime's functions take non-const text pointers.
  WCHAR protseq[] = u"ncalrpc";
  WCHAR endpoint[] = u"SNVemtoDialerRpcEndPoint";
  RPC_STATUS status = RpcServerUseProtseqEpW(protseq, RPC_C_PROTSEQ_MAX_REQS_DEFAULT, endpoint, nullptr);
  // The endpoint stays with the runtime from an earlier connection.
  if (status != RPC_S_OK && status != RPC_S_DUPLICATE_ENDPOINT) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"RpcServerUseProtseqEp failed (error %1)", status));
    return false;
  }
  // Auto-listen lets the interface dispatch without a listen call from here, and AdmitRootOnly
  // decides each call before the routine runs.
  status = RpcServerRegisterIfEx(DialerListenerRPC_v1_0_s_ifspec, nullptr, nullptr, RPC_IF_AUTOLISTEN,
                                 RPC_C_LISTEN_MAX_CALLS_DEFAULT, AdmitRootOnly);
  if (status != RPC_S_OK) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"RpcServerRegisterIfEx failed (error %1)", status));
    return false;
  }
  U_LOG(U_LOG_INFO, kFunction, u"RpcServerRegisterIfEx is successful");
  g_bListening = true;
  return true;
}

void StopRpcListener(bool waitForCalls) {
  if (!g_bListening.load()) return;
  // With waitForCalls, 1 waits for the calls in progress to finish; 0 does not wait.
  const RPC_STATUS status = RpcServerUnregisterIf(DialerListenerRPC_v1_0_s_ifspec, nullptr, waitForCalls ? 1 : 0);
  if (status != RPC_S_OK)
    U_LOG(U_LOG_ERROR, u"StopRpcListener", formatMessage(u"RpcServerUnregisterIf failed (error %1)", status));
  g_bListening = false;
  // The store is emptied only after unregistering, so no new call can reach it afterwards.
  CleanupExcludedDomainNames();
}

void ShutdownListener() {
  static const WCHAR kFunction[] = u"ShutdownListener";
  U_LOG(U_LOG_INFO, kFunction, u"Shutting down...");
  // The process serves other interfaces that must keep listening: no stop request to the
  // runtime. The listener refuses its own calls until the interface is unregistered.
  RefuseExcludedDomainCalls();
  U_LOG(U_LOG_INFO, kFunction, u"Shut down complete");
}

bool IsRpcListenerListening() { return g_bListening.load(); }
