// The service program's module: the service module templates with the program's content. It runs
// the service's work on the service thread (RunMessageLoop) and stops it on request.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/sync.h"
#include "platform/windows.h"
#include "servicehost/event_publisher.h"
#include "servicehost/service_module.h"
#include "sentrel/sentrels_core.h"
#include "sentrel/sentrels_rpc_server.h"
#include "sentrel/sentrels_service.h"

// String resources of the program.
const UINT IDS_SERVICENAME = 20000;
const UINT IDS_DESCRIPTION = 102;
const UINT IDS_DISPLAYNAME = 101;

// The version getVersion reports: the program's file version as its version resource holds it.
#define SENTRELS_SERVICE_VERSION u"7261, 2025, 1009, 1418"

class CSentrelsServiceModule
    : public VemtoAtlBasedRPCService<CSentrelsServiceModule, SentrelsRPCServer, IDS_SERVICENAME, IDS_DESCRIPTION,
                                     IDS_DISPLAYNAME>,
      public ISentrelsService {
 public:
  // Hands the process's RPC server the module's operations, behind their serialising forwarder.
  CSentrelsServiceModule();
  // Takes the operations back from the RPC server before they go.
  ~CSentrelsServiceModule() override;

  using ServiceBase = VemtoAtlBasedRPCService<CSentrelsServiceModule, SentrelsRPCServer, IDS_SERVICENAME,
                                              IDS_DESCRIPTION, IDS_DISPLAYNAME>;

  static LPCWSTR GetAppIdT();
  // "-Service" installs the service and registers the two drivers a connection's driver check
  // asks for; "-UnregServer" (and "-RegServer", which makes no service) removes them again.
  HRESULT RegisterAppId(bool bService = false);
  HRESULT UnregisterAppId();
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

  // The operations the RPC procedures reach, one at a time through the forwarder.
  LONG getVersion(CString& version) override;
  // Writes the protected pair as the calling thread's account (the RPC caller, impersonated) into
  // the service's own hive: refused for a caller without the right to write there.
  LONG setCredentials(const CString& userName, const CString& password) override;
  // A copy of the configuration the core runs with (its defaults before the core has one).
  LONG getConfig(Sentrels::Configuration& config) override;
  // The core's pause, with the location monitoring stopped, so only a resume ends it.
  LONG pauseVPN(bool noWait) override;
  // The core's resume through location detection: on the corporate network it stays paused.
  LONG resumeVPN(bool noWait) override;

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
  // Guards core.configuration between the message loop's assignment and getConfig's copy.
  std::mutex m_configurationLock;
  std::shared_ptr<ISentrelsServiceSynchronized> m_synchronized;
};
