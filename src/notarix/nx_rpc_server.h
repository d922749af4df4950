// The certificate service's local RPC interface CertCheckRPC (one procedure, CertCheck) and its
// server object NXRPCServer, which serves it through the INXService it is given.
//
// CertCheck(binding, [in, string] certInfo, [in, string] rootCertInfo, [in, string] nonce,
//           [out] short length, [out, unique, size_is(, *length)] WCHAR** result) returns long:
// NX_STATUS_SUCCESS with the Base64 signature of the nonce (no terminator), or NX_STATUS_FAILURE
// with no text. The procedure signs with the machine's key, so only callers that were root or
// members of the group kNxCallerGroup when they connected, bound at packet privacy, and run a
// program that carries a trusted signature are served; an administrator who sets
// AllowAnyLocalCaller (REG_DWORD 1) in the service's Parameters opens it to every local caller
// over an authenticated binding.
#pragma once

#include <atomic>
#include <cstdint>

#include "notarix/cert_check.h"
#include "platform/rpcndr.h"
#include "platform/windows.h"
#include "servicehost/base_rpc_server.h"

// String resources of the program: the service name, its description and its display name
// (also the endpoint-map annotation).
const UINT IDS_NX_SERVICENAME = 100;
const UINT IDS_NX_DESCRIPTION = 102;
const UINT IDS_NX_DISPLAYNAME = 103;

// The local group whose members may call CertCheck (the installer makes it).
const char kNxCallerGroup[] = "vemto";
const WCHAR kNxParametersKey[] = u"SYSTEM\\CurrentControlSet\\Services\\NotarixService\\Parameters";

// Longest result the 16-bit length can describe.
const int kMaxCertCheckResult = 32767;

namespace nx_rpc {

// a1e2cdc7-6a73-4c2e-a657-350fabf0df05, version 1.0.
constexpr RPC_SYNTAX_IDENTIFIER kCertCheckRpcId = {
    {0xa1e2cdc7u, 0x6a73u, 0x4c2eu, {0xa6u, 0x57u, 0x35u, 0x0fu, 0xabu, 0xf0u, 0xdfu, 0x05u}}, {1, 0}};

namespace ndr = vemto_platform::ndr;
inline constexpr ndr::Type kText = ndr::WideString();
inline constexpr ndr::Type kUnits = ndr::Array(&ndr::kInt16, ndr::SizedByParamPointee(4));
inline constexpr ndr::Type kUnitsPtr = ndr::UniquePtr(&kUnits);
inline constexpr ndr::Param kCertCheckParams[] = {ndr::In(&ndr::kBindingType), ndr::InRef(&kText), ndr::InRef(&kText),
                                                  ndr::InRef(&kText),          ndr::Out(&ndr::kInt16),
                                                  ndr::Out(&kUnitsPtr)};

// The server's interface handle (what the RPC server registers).
RPC_IF_HANDLE ServerInterface();

// The caller's stub: the procedure's status, or RpcException on a communication failure. The
// result comes from midl_user_allocate and belongs to the caller.
LONG CertCheck(handle_t binding, const WCHAR* certInfo, const WCHAR* rootCertInfo, const WCHAR* nonce,
               int16_t* length, WCHAR** result);

}  // namespace nx_rpc

// The manager routine of CertCheck, on the runtime's call threads.
LONG CertCheck(handle_t binding, const WCHAR* certInfo, const WCHAR* rootCertInfo, const WCHAR* nonce,
               int16_t* length, WCHAR** result);

class NXRPCServer : public BaseRPCServer {
 public:
  // The process-wide server, made on the first call (during static construction) and never freed.
  static NXRPCServer* GetInstance();
  // The check the calls are served by; set before the server starts.
  static void SetService(INXService* service);
  INXService* GetService() const { return m_service.load(); }

  // For the service template: starts listening on a thread of its own.
  bool StartAsync() { return StartListeningAsync(); }

 protected:
  NXRPCServer();

 private:
  std::atomic<INXService*> m_service{nullptr};
};
