// The service program's module: the service module templates with the program's content. It runs
// the service's work on the service thread (RunMessageLoop) and stops it on request.
#pragma once

#include <atomic>

#include "base/sync.h"
#include "platform/windows.h"
#include "servicehost/event_publisher.h"
#include "servicehost/service_module.h"
#include "sentrel/sentrels_core.h"

// String resources of the program.
const UINT IDS_SERVICENAME = 20000;
const UINT IDS_DESCRIPTION = 102;
const UINT IDS_DISPLAYNAME = 101;

class CSentrelsServiceModule
    : public VemtoAtlBasedRPCService<CSentrelsServiceModule, ServiceWithoutRPCServer, IDS_SERVICENAME,
                                     IDS_DESCRIPTION, IDS_DISPLAYNAME> {
 public:
  CSentrelsServiceModule();

  static LPCWSTR GetAppIdT();
  // Runs or undoes the module's registry script: the service's event source.
  HRESULT UpdateRegistryAppId(BOOL bRegister);
  void AddCommonRGSReplacements(std::vector<ATL::RegistryReplacement>& replacements) override;

  // Called once per run; there is nothing to do at that point.
  DWORD OnServiceStart() { return ERROR_CALL_NOT_IMPLEMENTED; }

  // Waits for a valid configuration and for the stored credentials, polling the registry, then
  // hands them to the core and runs its connection cycle until a stop. The registry is read only
  // before the core starts: changes take effect at the next start of the service.
  void RunMessageLoop();
  // Asks the work to stop, without waiting for it: the service thread reports stopped once the
  // connection cycle has logged out and returned.
  void RequestStop();

  // Set by the stop control, cleared by the entry point, watched by the message loop.
  std::atomic<bool> stopRequested{false};
  // The event-tracing publisher; the service does not open it.
  WindowsEventLogPublisher publisher;
  // The VPN connection and its control.
  Sentrels::SentrelsCore<SentrelsOutput> core;

 private:
  // The poll period of the waits: ConfigurationPollInterval (REG_DWORD, milliseconds) in the
  // service's Parameters key, 3000 ms when not set.
  DWORD pollInterval() const;
  [[noreturn]] void leaveOnStop();

  UEvent m_stopEvent{true, false};
};
