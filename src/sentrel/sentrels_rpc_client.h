// The client stubs of the service's two RPC interfaces (the console tool's side). Each takes the
// binding handle first and returns the procedure's result; a communication failure is raised
// as RpcException (RpcTryExcept, platform/rpc.h). [out] records and strings come from
// midl_user_allocate and belong to the caller (FreeSentrelsRecord, midl_user_free).
#pragma once

#include "sentrel/sentrels_rpc.h"

extern RPC_IF_HANDLE SentrelsServiceRPC_v1_0_c_ifspec;
extern RPC_IF_HANDLE SentrelsExtendedConfigRPC_v1_0_c_ifspec;

namespace SentrelsRpcClient {

LONG ConnectToSentrelService(handle_t hBindingHandle, PCONTEXT_HANDLE_TYPE* ppCtxHandle);
LONG CloseSentrelService(handle_t hBindingHandle, PCONTEXT_HANDLE_TYPE* ppCtxHandle);
// Texts longer than 255 characters are refused by the stub (RPC_S_INVALID_BOUND) before they
// are sent.
LONG getVersion(handle_t hBindingHandle, WCHAR** ppVersion);
LONG setCredentials(handle_t hBindingHandle, const WCHAR* userName, const WCHAR* password);
LONG getConfig(handle_t hBindingHandle, ConfigRecord** ppConfig);
LONG pauseVPN(handle_t hBindingHandle, LONG noWait);
LONG resumeVPN(handle_t hBindingHandle, LONG noWait);
LONG getExtendedConfig(handle_t hBindingHandle, ExtendedConfigRecord** ppExtendedConfig);

}  // namespace SentrelsRpcClient
