// The service's side of its two RPC interfaces: the process's one RPC server, the procedures
// the runtime runs for the console tool, and the single-client slot.
//
// One client at a time: ConnectToSentrelService admits a caller that passes the caller check
// while no other client is connected and hands it a context; every other procedure answers only
// calls over the binding that connected (6 otherwise). When the client closes its context, or its
// connection goes and the runtime runs the context down, the VPN is asked to resume: a pause a
// client asks for lasts only while that client stays connected.
//
// The procedures reach the service's operations through the server's service pointer, the
// module's serialising forwarder.
#pragma once

#include <atomic>

#include "base/cstring.h"
#include "platform/windows.h"
#include "sentrel/sentrels_rpc.h"
#include "sentrel/sentrels_service.h"
#include "servicehost/base_rpc_server.h"

extern RPC_IF_HANDLE SentrelsServiceRPC_v1_0_s_ifspec;
extern RPC_IF_HANDLE SentrelsExtendedConfigRPC_v1_0_s_ifspec;

// The string resource whose text annotates the interfaces in the endpoint map: the service's
// display name.
const UINT kSentrelsRpcAnnotationId = 101;

class SentrelsRPCServer : public BaseRPCServer {
 public:
  // The process's one instance, made with both interfaces on the first call; never destroyed.
  static SentrelsRPCServer* GetInstance();
  // Stores the operations the procedures call (not owned; null detaches them) in the instance
  // and returns it.
  static SentrelsRPCServer* SetService(ISentrelsService* service);

  // Enables the debug privilege (failures are only logged), then listens as the base does.
  bool StartListeningAsync() override;
  // The service-module templates' name for the asynchronous start.
  bool StartAsync() { return StartListeningAsync(); }

  ISentrelsService* service() const { return m_service.load(); }

 protected:
  // The service module derives from this class for its templates; only GetInstance's object
  // serves the interfaces.
  SentrelsRPCServer();

 private:
  std::atomic<ISentrelsService*> m_service{nullptr};
};

// Enables SeDebugPrivilege in the process's token; reports failures only through the log.
void EnableDebugPrivilegde();

// A copy of the text, terminator included, from midl_user_allocate; raises a UException when
// there is no memory.
WCHAR* CopyToRpcString(const CString& text);

// Ends the connected client's context: resumes the VPN for it and empties the slot.
void DisconnectGlobalContextHandle();

// ---- the procedures (manager routines) -------------------------------------------------------------
LONG ConnectToSentrelService(handle_t hBindingHandle, PCONTEXT_HANDLE_TYPE* ppCtxHandle);
LONG CloseSentrelService(handle_t hBindingHandle, PCONTEXT_HANDLE_TYPE* ppCtxHandle);
LONG getVersion(handle_t hBindingHandle, WCHAR** ppVersion);
LONG setCredentials(handle_t hBindingHandle, WCHAR* userName, WCHAR* password);
LONG getConfig(handle_t hBindingHandle, ConfigRecord** ppConfig);
LONG pauseVPN(handle_t hBindingHandle, LONG noWait);
LONG resumeVPN(handle_t hBindingHandle, LONG noWait);
LONG getExtendedConfig(handle_t hBindingHandle, ExtendedConfigRecord** ppExtendedConfig);
void PCONTEXT_HANDLE_TYPE_rundown(PCONTEXT_HANDLE_TYPE phContext);

// The binding of the connected client, or null when none is connected or it is being
// disconnected (for tests and logs).
RPC_BINDING_HANDLE SentrelsConnectedBinding();
// True while the slot holds a client, also while its disconnect still runs.
bool SentrelsClientSlotTaken();
