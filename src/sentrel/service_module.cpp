#include "sentrel/service_module.h"

#include "base/exception.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "sentrel/configuration.h"

namespace {

const WCHAR kAppId[] = u"{3A4F94CB-9332-4ED5-B5D9-6A6EBB5A8F59}";
const DWORD kDefaultPollIntervalMs = 3000;

#define EVENT_SOURCES u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"
const ATL::RegistryScriptKey kEventSourceKeys[] = {
    {HKEY_LOCAL_MACHINE, u"SYSTEM", true},
    {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet", true},
    {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", true},
    {HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog", true},
    {HKEY_LOCAL_MACHINE, EVENT_SOURCES, true},
    {HKEY_LOCAL_MACHINE, EVENT_SOURCES u"\\VemtoSentrelService", false},
};
const ATL::RegistryScriptValue kEventSourceValues[] = {
    {HKEY_LOCAL_MACHINE, EVENT_SOURCES u"\\VemtoSentrelService", u"EventMessageFile", REG_SZ, u"%MODULE%"},
    {HKEY_LOCAL_MACHINE, EVENT_SOURCES u"\\VemtoSentrelService", u"TypesSupported", REG_DWORD, u"7"},
};
const ATL::RegistryScript kEventSourceScript = {kEventSourceKeys, sizeof kEventSourceKeys / sizeof kEventSourceKeys[0],
                                                kEventSourceValues,
                                                sizeof kEventSourceValues / sizeof kEventSourceValues[0]};

// The waiting messages are written once in the life of the process.
std::atomic<bool> g_configurationWaitReported{false};
std::atomic<bool> g_credentialsWaitReported{false};

void PrintAndLogOnce(std::atomic<bool>& reported, const char* file, int line, LPCWSTR function, LPCWSTR text) {
  if (!reported.exchange(true)) PrintAndLog(file, line, function, text);
}

}  // namespace

CSentrelsServiceModule::CSentrelsServiceModule() = default;

LPCWSTR CSentrelsServiceModule::GetAppIdT() { return kAppId; }

HRESULT CSentrelsServiceModule::UpdateRegistryAppId(BOOL bRegister) {
  return UpdateRegistryFromScript(kEventSourceScript, bRegister != FALSE);
}

void CSentrelsServiceModule::AddCommonRGSReplacements(std::vector<ATL::RegistryReplacement>& replacements) {
  CAtlModule::AddCommonRGSReplacements(replacements);
  replacements.push_back(ATL::RegistryReplacement{u"APPID", CString(kAppId)});
}

DWORD CSentrelsServiceModule::pollInterval() const {
  const DWORD ms = GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, GetParametersKeyPath(), u"ConfigurationPollInterval",
                                       kDefaultPollIntervalMs);
  return ms == 0 ? kDefaultPollIntervalMs : ms;
}

void CSentrelsServiceModule::RequestStop() {
  stopRequested = true;
  m_stopEvent.set();
  core.stop(true);
}

void CSentrelsServiceModule::leaveOnStop() {
  U_LOG(U_LOG_INFO, u"CSentrelsServiceModule::RunMessageLoop", u"Stop request received");
  throw UBreakException();
}

void CSentrelsServiceModule::RunMessageLoop() {
  static const WCHAR kFunction[] = u"CSentrelsServiceModule::RunMessageLoop";
  U_LOG(U_LOG_DEBUG, kFunction, u"Service message loop enter");
  Sentrels::Configuration config;
  UException saved;
  try {
    const DWORD poll = pollInterval();
    for (;;) {
      if (stopRequested) leaveOnStop();
      Sentrels::ConfigurationRegistry::readConfiguration(config);
      if (config.verify()) {
        PrintAndLog(__FILE__, __LINE__, kFunction, u"Got valid configuration");
        break;
      }
      PrintAndLogOnce(g_configurationWaitReported, __FILE__, __LINE__, kFunction,
                      u"Valid configuration was not found, waiting...");
      m_stopEvent.wait(poll);
    }
    for (;;) {
      if (stopRequested) leaveOnStop();
      if (Sentrels::ConfigurationRegistry::readCredentials(config)) {
        PrintAndLog(__FILE__, __LINE__, kFunction, u"Got credentials to VPN server");
        if (stopRequested) leaveOnStop();
        break;
      }
      PrintAndLogOnce(g_credentialsWaitReported, __FILE__, __LINE__, kFunction,
                      u"No credentials to VPN server found, waiting...");
      U_LOG(U_LOG_DEBUG, kFunction, u"No credentials to VPN server found, waiting...");
      m_stopEvent.wait(poll);
    }
    core.configuration = config;
    core.verifyConfiguration();
    PrintAndLog(__FILE__, __LINE__, kFunction,
                formatMessage(u"The configuration has been loaded and verified:\n%1", config.toString()).str());
    core.run();
  }
  U_CATCH_BOUNDARY(kFunction, u"CSentrelsServiceModule::RunMessageLoop() - EXCEPTION", saved)
  core.stopLocationDetection();
  U_LOG(U_LOG_INFO, kFunction, u"Service message loop exit");
}
