/*
 * Describes the CertCheck interface to the NDR layer twice: as the server interface NXRPCServer
 * registers, and as the client stub nx_rpc::CertCheck. The global CertCheck is the manager
 * routine. It takes the check set through SetService from the single instance and refuses callers
 * that fail the group or client checks, unless AllowAnyLocalCaller is 1. It then copies the
 * check's text into a midl_user_allocate buffer that the runtime hands back to the caller.
 */
#include "notarix/nx_rpc_server.h"

#include <cstring>
#include <exception>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/reg_access.h"

namespace nx_rpc {
namespace {

// Procedure 0 on the server routes to the global ::CertCheck. The client table uses the same
// kCertCheckParams, so both sides agree on the wire layout.
constexpr ndr::Procedure kServerProcedures[] = {ndr::ServerProcedure<&::CertCheck>("CertCheck", kCertCheckParams)};
constexpr ndr::Interface kServerInterface = {kCertCheckRpcId, ndr::kNdrTransferSyntax, kServerProcedures, 1, nullptr};

constexpr ndr::Procedure kClientProcedures[] = {ndr::ClientProcedure("CertCheck", kCertCheckParams)};
constexpr ndr::Interface kClientInterface = {kCertCheckRpcId, ndr::kNdrTransferSyntax, kClientProcedures, 1, nullptr};

}  // namespace

RPC_IF_HANDLE ServerInterface() { return ndr::IfHandle(&kServerInterface); }

LONG CertCheck(handle_t binding, const WCHAR* certInfo, const WCHAR* rootCertInfo, const WCHAR* nonce,
               int16_t* length, WCHAR** result) {
  return ndr::ClientCall(ndr::IfHandle(&kClientInterface), 0, binding, certInfo, rootCertInfo, nonce, length, result);
}

}  // namespace nx_rpc

LONG CertCheck(handle_t binding, const WCHAR* certInfo, const WCHAR* rootCertInfo, const WCHAR* nonce,
               int16_t* length, WCHAR** result) {
  static const WCHAR kFunction[] = u"CertCheck";
  *length = 0;
  *result = nullptr;
  // Stays NX_STATUS_FAILURE unless CheckCertificate runs, and is also what an exception leaves to
  // return.
  LONG status = NX_STATUS_FAILURE;
  try {
    NXRPCServer* server = NXRPCServer::GetInstance();
    INXService* service = server->GetService();
    if (!service) {
      U_LOG(U_LOG_ERROR, kFunction, u"No certificate check to serve the call");
      return NX_STATUS_FAILURE;
    }
    // The machine's key signs for the callers the administrator let in, from trusted programs.
    // A signature says which file a process started from, not which code runs in it (a
    // preloaded library, a debugger): who the caller is comes from the kernel.
    if (GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, kNxParametersKey, u"AllowAnyLocalCaller", 0) != 1) {
      BOOL admitted = FALSE;
      // A status other than RPC_S_OK refuses the call just as a FALSE answer does. The PID is
      // looked up only for the log line and stays 0 if the lookup fails.
      const RPC_STATUS status = vemto_platform::RpcClientIsRootOrGroupMember(binding, kNxCallerGroup, &admitted);
      if (status != RPC_S_OK || !admitted) {
        ULONG pid = 0;
        I_RpcBindingInqLocalClientPID(binding, &pid);
        U_LOG(U_LOG_ERROR, kFunction,
              formatMessage(u"CertCheck refused: the caller (PID:%1) is neither root nor a member of the group %2",
                            pid, CString(kNxCallerGroup)));
        return NX_STATUS_FAILURE;
      }
      // This second gate is reached only by callers that passed the group check.
      if (!server->CheckClient(binding)) {
        U_LOG(U_LOG_ERROR, kFunction, u"CertCheck refused: the client is not trusted");
        return NX_STATUS_FAILURE;
      }
    }
    CString text;
    status = service->CheckCertificate(CString(certInfo), CString(rootCertInfo), CString(nonce), text);
    // The int16_t length limits the result. For example, 32767 characters still pass, while 32768
    // give the failure status, an empty text and length 0.
    if (text.GetLength() > kMaxCertCheckResult) {
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Result of %1 characters is too long", text.GetLength()));
      status = NX_STATUS_FAILURE;
      text.Empty();
    }
    // An empty text gives 0 bytes, so the memcpy below is skipped.
    const size_t bytes = static_cast<size_t>(text.GetLength()) * sizeof(WCHAR);
    auto* out = static_cast<WCHAR*>(midl_user_allocate(bytes));
    if (!out) {
      U_LOG(U_LOG_ERROR, kFunction, u"Failed to allocate the result");
      return NX_STATUS_FAILURE;
    }
    if (bytes) memcpy(out, static_cast<LPCWSTR>(text), bytes);
    *result = out;
    *length = static_cast<int16_t>(text.GetLength());
  }
  U_CATCH_FORCED_UNWIND
  catch (...) {
    ULogCaught(__FILE__, __LINE__, kFunction, u"CertCheck() - EXCEPTION");
    status = NX_STATUS_FAILURE;
  }
  return status;
}

NXRPCServer::NXRPCServer() = default;

NXRPCServer* NXRPCServer::GetInstance() {
  // Made during static construction, before any call can arrive; kept for the whole process.
  static NXRPCServer* const instance = [] {
    auto* server = new NXRPCServer();
    RPC_IF_HANDLE interfaces[] = {nx_rpc::ServerInterface()};
    server->SetInterfaces(interfaces, 1, IDS_NX_DISPLAYNAME);
    return server;
  }();
  return instance;
}

// The store is atomic because the runtime's call threads read the check through GetService while
// it may be changed here.
void NXRPCServer::SetService(INXService* service) { GetInstance()->m_service.store(service); }
