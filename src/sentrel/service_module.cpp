/*
 * Implements the service module. It hands the module's own operations to the process's RPC server
 * through a serialising forwarder, and during registration it creates or removes two kernel-driver
 * records with the service control manager. It also runs the service thread's work. RunMessageLoop
 * polls the registry, first for a valid configuration and then for credentials, and waits on the
 * stop event between polls. It then stores the configuration in the core under
 * m_configurationLock, which getConfig also takes, and runs the core. RequestStop sets
 * stopRequested before it signals the event, so a woken loop sees the flag at its next check and
 * leaves by throwing.
 */
#include "sentrel/service_module.h"

#include <cstring>

#include "base/exception.h"
#include "base/file_helpers.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/system_texts.h"
#include "sentrel/configuration.h"
#include "sentrel/credentials_store.h"
#include "platform/files.h"
#include "platform/services.h"

namespace {

// Returned by GetAppIdT and added as the APPID replacement for the registry scripts.
const WCHAR kAppId[] = u"{3A4F94CB-9332-4ED5-B5D9-6A6EBB5A8F59}";
// Used when ConfigurationPollInterval is absent or zero.
const DWORD kDefaultPollIntervalMs = 3000;

// The waiting messages are written once in the life of the process.
std::atomic<bool> g_configurationWaitReported{false};
std::atomic<bool> g_credentialsWaitReported{false};

// exchange returns the earlier value, so only the first call on a given flag, from any thread or
// any run of the loop, writes the text.
void PrintAndLogOnce(std::atomic<bool>& reported, const char* file, int line, LPCWSTR function, LPCWSTR text) {
  if (!reported.exchange(true)) PrintAndLog(file, line, function, text);
}

}  // namespace

// The forwarder wraps the module itself, and the RPC server gets its raw pointer, which stays
// valid while m_synchronized owns it.
CSentrelsServiceModule::CSentrelsServiceModule()
    : m_synchronized(std::make_shared<ISentrelsServiceSynchronized>(static_cast<ISentrelsService*>(this))) {
  SentrelsRPCServer::SetService(m_synchronized.get());
}

CSentrelsServiceModule::~CSentrelsServiceModule() {
  // The RPC server outlives the module: a call arriving at exit must not find it.
  if (SentrelsRPCServer::GetInstance()->service() == m_synchronized.get()) SentrelsRPCServer::SetService(nullptr);
}

LONG CSentrelsServiceModule::getVersion(CString& version) {
  U_LOG(U_LOG_INFO, u"CSentrelsServiceModule::getVersion", u"Enter");
  version = SENTRELS_SERVICE_VERSION;
  return SENTRELS_SERVICE_SUCCESS;
}

LONG CSentrelsServiceModule::setCredentials(const CString& userName, const CString& password) {
  static const WCHAR kFunction[] = u"CSentrelsServiceModule::setCredentials";
  U_LOG(U_LOG_INFO, kFunction, u"Enter");
  const CString path = Sentrels::GetServiceCredentialsKeyPath();
  // Any status other than ERROR_SUCCESS is logged with its system message text and reported as
  // SENTRELS_SERVICE_FAILURE.
  const LSTATUS status = Sentrels::StoreCredentialPair(HKEY_USERS, path, userName, password);
  if (status == ERROR_SUCCESS) return SENTRELS_SERVICE_SUCCESS;
  U_LOG(U_LOG_ERROR, kFunction,
        formatMessage(u"Failed to store the credentials: %1", SGetErrorMessage(static_cast<DWORD>(status))));
  return SENTRELS_SERVICE_FAILURE;
}

LONG CSentrelsServiceModule::getConfig(Sentrels::Configuration& config) {
  U_LOG(U_LOG_INFO, u"CSentrelsServiceModule::getConfig", u"Enter");
  // The same lock the message loop holds while it assigns, so the copy never sees a half-assigned
  // configuration.
  std::lock_guard<std::mutex> lock(m_configurationLock);
  config = core.configuration;
  return SENTRELS_SERVICE_SUCCESS;
}

LONG CSentrelsServiceModule::pauseVPN(bool noWait) {
  U_LOG(U_LOG_INFO, u"CSentrelsServiceModule::pauseVPN", u"Enter");
  // The core's status goes back unchanged, so the RPC caller gets its 0 or -1 directly.
  return core.pauseVPN(noWait, true);
}

LONG CSentrelsServiceModule::resumeVPN(bool noWait) {
  U_LOG(U_LOG_INFO, u"CSentrelsServiceModule::resumeVPN", u"Enter");
  return core.resumeVPN(noWait, true);
}

namespace {

// The drivers a connection checks for before it dials: registered, with an image file in place.
// Here the adapter is the platform layer's TUN device and no packet filter exists, so each image
// file only says what stands for its driver.
struct DriverRecord {
  LPCWSTR name;
  LPCWSTR displayName;
  LPCWSTR imagePath;
  LPCWSTR imageFile;
  const char* imageText;
};
// InstallDrivers and RemoveDrivers walk these two records in this order. imagePath is what the
// service control manager stores, and imageFile is where WriteImageFile writes.
const DriverRecord kDrivers[] = {
    {u"bvvpndrv", u"Vemto Networks VPN Adapter", u"\\SystemRoot\\System32\\drivers\\bvvpndrv.sys",
     u"C:\\Windows\\System32\\drivers\\bvvpndrv.sys",
     "The Vemto Networks VPN Adapter is the platform layer's TUN device: no driver is loaded from this file.\n"},
    {u"vemtoipfw", u"Vemto Networks IP Filter", u"\\SystemRoot\\System32\\drivers\\vemtoipfw.sys",
     u"C:\\Windows\\System32\\drivers\\vemtoipfw.sys",
     "No packet-filter driver exists on this system: this file only completes its registration.\n"},
};

bool WriteImageFile(const DriverRecord& driver) {
  // Any non-zero result from createFileGently ends the write with false before the file is opened.
  if (createFileGently(driver.imageFile) != 0) return false;
  HANDLE file = CreateFileW(driver.imageFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const DWORD length = static_cast<DWORD>(std::strlen(driver.imageText));
  DWORD written = 0;
  // A short write counts as failure; the handle is closed either way.
  const BOOL ok = WriteFile(file, driver.imageText, length, &written, nullptr) && written == length;
  CloseHandle(file);
  return ok != FALSE;
}

// Removes both records and files; true when none is left.
bool RemoveDrivers(SC_HANDLE manager) {
  // A driver whose record cannot be opened is skipped without clearing `removed`; only a failed
  // DeleteService clears it.
  bool removed = true;
  for (const DriverRecord& driver : kDrivers) {
    if (SC_HANDLE service = OpenServiceW(manager, driver.name, DELETE)) {
      if (!DeleteService(service)) {
        U_LOG(U_LOG_ERROR, u"CSentrelsServiceModule::UnregisterAppId",
              formatMessage(u"Driver %1 could not be deleted (error: %2)", driver.name, GetLastError()));
        removed = false;
      }
      CloseServiceHandle(service);
    }
    // Deleted whether or not a record existed; a failed delete does not change the result.
    DeleteFileW(driver.imageFile);
  }
  return removed;
}

bool InstallDrivers(SC_HANDLE manager) {
  // Removing first lets a repeated install start clean, since CreateServiceW refuses a name that
  // is already registered.
  if (!RemoveDrivers(manager)) return false;
  for (const DriverRecord& driver : kDrivers) {
    SC_HANDLE service = CreateServiceW(manager, driver.name, driver.displayName, SERVICE_QUERY_STATUS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       driver.imagePath, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Returns at the first driver that fails, and records created before it stay registered.
    if (service == nullptr || !WriteImageFile(driver)) {
      U_LOG(U_LOG_ERROR, u"CSentrelsServiceModule::RegisterAppId",
            formatMessage(u"Driver %1 could not be registered (error: %2)", driver.name, GetLastError()));
      if (service != nullptr) CloseServiceHandle(service);
      return false;
    }
    CloseServiceHandle(service);
  }
  return true;
}

}  // namespace

HRESULT CSentrelsServiceModule::RegisterAppId(bool bService) {
  HRESULT hr = ServiceBase::RegisterAppId(bService);
  // A failed base registration returns before the service control manager is opened.
  if (FAILED(hr)) return hr;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  // Only the service form ("-Service") installs the drivers; "-RegServer" removes any that are
  // left.
  const bool done = bService ? InstallDrivers(manager) : RemoveDrivers(manager);
  CloseServiceHandle(manager);
  return done ? S_OK : E_FAIL;
}

HRESULT CSentrelsServiceModule::UnregisterAppId() {
  HRESULT hr = ServiceBase::UnregisterAppId();
  if (FAILED(hr)) return hr;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  const bool removed = RemoveDrivers(manager);
  CloseServiceHandle(manager);
  return removed ? S_OK : E_FAIL;
}

LPCWSTR CSentrelsServiceModule::GetAppIdT() { return kAppId; }

HRESULT CSentrelsServiceModule::UpdateRegistryAppId(BOOL bRegister) {
  return UpdateEventSourceRegistry(u"VemtoSentrelService", bRegister != FALSE);
}

void CSentrelsServiceModule::AddCommonRGSReplacements(std::vector<ATL::RegistryReplacement>& replacements) {
  CAtlModule::AddCommonRGSReplacements(replacements);
  // Appended after the base replacements, so the registry scripts can use APPID as well as the
  // common ones.
  replacements.push_back(ATL::RegistryReplacement{u"APPID", CString(kAppId)});
}

DWORD CSentrelsServiceModule::pollInterval() const {
  const DWORD ms = GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, GetParametersKeyPath(), u"ConfigurationPollInterval",
                                       kDefaultPollIntervalMs);
  // A stored 0 would make every wait return at once, so it also falls back to 3000 ms; a stored 20
  // gives 20 ms polls, as the tests use.
  return ms == 0 ? kDefaultPollIntervalMs : ms;
}

void CSentrelsServiceModule::RequestStop() {
  // The flag is set before the event, so a loop woken by it finds the flag set; core.stop(true)
  // reaches a connection cycle that is already running.
  stopRequested = true;
  m_stopEvent.set();
  core.stop(true);
}

void CSentrelsServiceModule::leaveOnStop() {
  U_LOG(U_LOG_INFO, u"CSentrelsServiceModule::RunMessageLoop", u"Stop request received");
  // Unwinds out of whichever wait loop calls it to the U_CATCH_BOUNDARY in RunMessageLoop, and the
  // tests find no EXCEPTION record after such a stop.
  throw UBreakException();
}

void CSentrelsServiceModule::RunMessageLoop() {
  static const WCHAR kFunction[] = u"CSentrelsServiceModule::RunMessageLoop";
  U_LOG(U_LOG_DEBUG, kFunction, u"Service message loop enter");
  Sentrels::Configuration config;
  UException saved;
  try {
    // Read once per run; a change to the interval takes effect at the next start.
    const DWORD poll = pollInterval();
    for (;;) {
      if (stopRequested) leaveOnStop();
      // Read again at every pass, so a configuration written during the wait is picked up at the
      // next poll.
      Sentrels::ConfigurationRegistry::readConfiguration(config);
      if (config.verify()) {
        PrintAndLog(__FILE__, __LINE__, kFunction, u"Got valid configuration");
        break;
      }
      PrintAndLogOnce(g_configurationWaitReported, __FILE__, __LINE__, kFunction,
                      u"Valid configuration was not found, waiting...");
      // Returns as soon as RequestStop signals the event, otherwise after `poll` milliseconds.
      m_stopEvent.wait(poll);
    }
    for (;;) {
      if (stopRequested) leaveOnStop();
      if (Sentrels::ConfigurationRegistry::readCredentials(config)) {
        PrintAndLog(__FILE__, __LINE__, kFunction, u"Got credentials to VPN server");
        // Checked again after the read succeeds, so a stop that arrived during the read does not
        // start the core.
        if (stopRequested) leaveOnStop();
        break;
      }
      PrintAndLogOnce(g_credentialsWaitReported, __FILE__, __LINE__, kFunction,
                      u"No credentials to VPN server found, waiting...");
      // Unlike the once-only message above, this debug record is written at every poll.
      U_LOG(U_LOG_DEBUG, kFunction, u"No credentials to VPN server found, waiting...");
      m_stopEvent.wait(poll);
    }
    {
      std::lock_guard<std::mutex> lock(m_configurationLock);
      core.configuration = config;
      core.verifyConfiguration();
    }
    PrintAndLog(__FILE__, __LINE__, kFunction,
                formatMessage(u"The configuration has been loaded and verified:\n%1", config.toString()).str());
    // Blocks in the connection cycle until the core.stop that RequestStop makes lets it return.
    core.run();
  }
  U_CATCH_BOUNDARY(kFunction, u"CSentrelsServiceModule::RunMessageLoop() - EXCEPTION", saved)
  core.stopLocationDetection();
  U_LOG(U_LOG_INFO, kFunction, u"Service message loop exit");
}
