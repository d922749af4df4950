// NotarixService's module: the service templates with the program's content. The service thread
// runs a plain message loop while the RPC server answers CertCheck calls on the runtime's threads.
#pragma once

#include <atomic>
#include <vector>

#include "notarix/nx_rpc_server.h"
#include "platform/windows.h"
#include "servicehost/service_module.h"

class CNotarixServiceModule
    : public VemtoAtlBasedRPCService<CNotarixServiceModule, NXRPCServer, IDS_NX_SERVICENAME, IDS_NX_DESCRIPTION,
                                     IDS_NX_DISPLAYNAME> {
 public:
  CNotarixServiceModule() = default;

  static LPCWSTR GetAppIdT();
  // Runs or undoes the module's registry script: the service's event source.
  HRESULT UpdateRegistryAppId(BOOL bRegister);

  // Installs the service ("-Service") and makes the group whose members may call it.
  bool Install();
  // Nothing to prepare before the RPC server starts.
  DWORD OnServiceStart() { return ERROR_SUCCESS; }
  // Dispatches the service thread's window messages until WM_QUIT (RequestStop posts it).
  void RunMessageLoop();
  // Ends the message loop, from any thread, also before the loop has begun.
  void RequestStop();

 private:
  std::atomic<DWORD> m_loopThread{0};
  std::atomic<bool> m_stopRequested{false};
};
