/*
 * Implements the service-control-manager calls on Linux: manager and service handles are ScObject
 * entries in a process-wide handle table, and queries and controls map onto systemd through the
 * systemctl program under the platform root. A service opens as the one known service (Dnscache,
 * backed by systemd-resolved or the DNS client's resolver file), through a registry record under
 * SYSTEM\CurrentControlSet\Services, or as a systemd unit of the same name that systemctl reports
 * loaded. State comes from systemctl show's ActiveState mapped to Win32 states, and reads as
 * stopped where systemd does not run. Closing a handle first cancels its status notifications,
 * then drops it from the table.
 */
#include "platform/services.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/accounts.h"
#include "platform/dns_client.h"
#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/services/services_internal.h"
#include "platform/spawn.h"
#include "platform/utf.h"

namespace vemto_platform {
namespace services {

namespace {

// The known service and its systemd unit; OpenServiceW looks here before any registry record or
// unit, matching names without regard to ASCII case.
const KnownService kServices[] = {
    {u"Dnscache", "systemd-resolved.service"},
};

const char16_t* const kInProcessServices[] = {u"RpcSs"};

// Never freed, so the table stays usable from code that runs during static destruction.
HandleTable<ScObject, SC_HANDLE>& Objects() {
  static auto* table = new HandleTable<ScObject, SC_HANDLE>;
  return *table;
}

// Lowers only ASCII A to Z (adds 32: 'A', 65, becomes 'a', 97); any other code unit compares as
// is.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

const KnownService* FindKnownService(const WCHAR* name) {
  for (const auto& s : kServices)
    if (SameName(name, s.name)) return &s;
  return nullptr;
}

bool IsInProcessService(const WCHAR* name) {
  for (const char16_t* s : kInProcessServices)
    if (SameName(name, s)) return true;
  return false;
}

SC_HANDLE Register(ScObject o) { return Objects().Add(std::make_shared<ScObject>(std::move(o))); }

bool Unregister(SC_HANDLE h) { return Objects().Remove(h) != nullptr; }

// A missing handle and one of the wrong kind (a manager where a service is wanted, or the reverse)
// both fail with ERROR_INVALID_HANDLE; the returned pointer keeps the object alive if the handle
// is closed meanwhile.
std::shared_ptr<ScObject> Lookup(SC_HANDLE h, bool manager) {
  std::shared_ptr<ScObject> o = Objects().Find(h);
  if (!o || o->isManager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return o;
}

// Equal only if both strings end together: "Dns" against "Dnscache" passes three characters, then
// fails on the terminator against 'c'.
bool SameName(const char16_t* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b)
    if (Lower(*a) != Lower(*b)) return false;
  return *a == *b;
}

// n counts the characters before the current one, so the 257th character (n = 256) is refused:
// names run from 1 to 256 characters.
bool IsValidServiceName(const WCHAR* name) {
  if (!name || !*name) return false;
  size_t n = 0;
  for (const WCHAR* p = name; *p; ++p, ++n) {
    const WCHAR c = *p;
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
                    c == u'.' || c == u'-' || c == u':';
    if (!ok || n >= 256) return false;
  }
  return true;
}

std::string UnitOf(const std::u16string& serviceName) { return Utf16ToUtf8(serviceName.c_str()) + ".service"; }

std::u16string RecordPath(const std::u16string& serviceName) {
  return u"SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
}

// Returns the registry key's own spelling through recordName; the first case-insensitive match
// ends the search whether or not it has a Type value, and a failed enumeration or open ends it as
// not found.
bool FindRecord(const WCHAR* name, std::u16string* recordName) {
  HKEY services = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &services) !=
      ERROR_SUCCESS)
    return false;
  bool found = false;
  // 257 code units hold a 256-character key name and its terminator.
  WCHAR key[257];
  for (DWORD i = 0; !found; ++i) {
    DWORD length = 257;
    if (RegEnumKeyExW(services, i, key, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (!SameName(key, name)) continue;
    HKEY service = nullptr;
    if (RegOpenKeyExW(services, key, 0, KEY_QUERY_VALUE, &service) != ERROR_SUCCESS) break;
    found = RegQueryValueExW(service, u"Type", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(service);
    if (found && recordName) *recordName = key;
    break;  // names are unique without regard to case
  }
  RegCloseKey(services);
  return found;
}

std::string UnitFilePath(const std::string& unit) { return RootPath("etc/systemd/system/" + unit); }

std::string WantsLinkPath(const std::string& unit) {
  return RootPath("etc/systemd/system/multi-user.target.wants/" + unit);
}

// systemd creates run/systemd/system when it boots the system, so its presence under the root is
// the test for a running systemd.
bool SystemdRuns() {
  struct stat st;
  return stat(RootPath("run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string SystemctlPath() { return RootPath("usr/bin/systemctl"); }

// Administrator means the calling thread's account has uid 0.
bool IsAdministrator() { return ThreadAccountUid() == 0; }

}  // namespace services
}  // namespace vemto_platform

namespace {

using vemto_platform::services::KnownService;
using vemto_platform::services::ScObject;
using vemto_platform::services::SystemctlPath;
using vemto_platform::services::SystemdRuns;

// Rights any account may have; the others are root's.
const DWORD kOpenManagerRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
// Service rights that need uid 0 when the service comes from a registry record or a unit.
const DWORD kAdministratorServiceRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP | DELETE;

// is-active --quiet exits 0 only for an active unit; without systemd nothing is run.
bool UnitActive(const std::string& unit) {
  return SystemdRuns() && vemto_platform::RunProgram({SystemctlPath(), "is-active", "--quiet", unit}) == 0;
}

// The DNS client (the one known service) is resolved while it runs, else the resolver file.
bool KnownPresent(const std::string& unit) { return UnitActive(unit) || vemto_platform::DnsClientPresent(); }

// systemd's LoadState and ActiveState of the unit; false when systemctl cannot tell.
bool UnitStates(const std::string& unit, std::string* loadState, std::string* activeState) {
  std::string out;
  // False when systemctl exits nonzero or prints no LoadState; a missing ActiveState stays empty
  // and later reads as stopped.
  if (vemto_platform::RunProgramOutput(
          {SystemctlPath(), "show", "--property=LoadState", "--property=ActiveState", unit}, &out) != 0)
    return false;
  loadState->clear();
  activeState->clear();
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line.compare(0, 10, "LoadState=") == 0) *loadState = line.substr(10);
    if (line.compare(0, 12, "ActiveState=") == 0) *activeState = line.substr(12);
    start = end + 1;
  }
  return !loadState->empty();
}

DWORD StateFromSystemd(const std::string& activeState) {
  // reloading counts as running; inactive, failed, empty or any other value falls to stopped.
  if (activeState == "active" || activeState == "reloading") return SERVICE_RUNNING;
  if (activeState == "activating") return SERVICE_START_PENDING;
  if (activeState == "deactivating") return SERVICE_STOP_PENDING;
  return SERVICE_STOPPED;
}

DWORD ServiceType(const ScObject& o) {
  if (o.known) return SERVICE_WIN32_SHARE_PROCESS;
  // A registry Type is used only when it reads as a REG_DWORD; a missing key, missing value or
  // other type gives own process.
  DWORD type = SERVICE_WIN32_OWN_PROCESS, size = sizeof type;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, vemto_platform::services::RecordPath(o.name).c_str(), 0, KEY_QUERY_VALUE,
                    &key) == ERROR_SUCCESS) {
    DWORD valueType = 0;
    if (RegQueryValueExW(key, u"Type", nullptr, &valueType, reinterpret_cast<BYTE*>(&type), &size) !=
            ERROR_SUCCESS ||
        valueType != REG_DWORD)
      type = SERVICE_WIN32_OWN_PROCESS;
    RegCloseKey(key);
  }
  return type;
}

// Checkpoint, wait hint and exit codes stay zero; controls are accepted only while running,
// PARAMCHANGE for the known service and STOP for the others.
void FillStatus(const ScObject& o, DWORD state, LPSERVICE_STATUS status) {
  *status = SERVICE_STATUS{};
  status->dwServiceType = ServiceType(o);
  status->dwCurrentState = state;
  if (state == SERVICE_RUNNING) status->dwControlsAccepted = o.known ? SERVICE_ACCEPT_PARAMCHANGE : SERVICE_ACCEPT_STOP;
}

DWORD CurrentState(const ScObject& o) {
  if (o.known) return KnownPresent(o.unit) ? SERVICE_RUNNING : SERVICE_STOPPED;
  std::string load, active;
  if (!SystemdRuns() || !UnitStates(o.unit, &load, &active)) return SERVICE_STOPPED;  // nothing runs services
  return StateFromSystemd(active);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The DNS client rereads the TCP/IP values and applies them (platform/dns_client.h).
BOOL FlushDnsClient(const ScObject& o, LPSERVICE_STATUS status) {
  // Applies first, then checks presence: an absent client reports ERROR_SERVICE_NOT_ACTIVE even
  // when applying failed.
  const DWORD rc = vemto_platform::ApplyDnsClientSettings();
  const bool present = KnownPresent(o.unit);
  FillStatus(o, present ? SERVICE_RUNNING : SERVICE_STOPPED, status);
  if (!present) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  if (lpMachineName && *lpMachineName) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);  // no remote service managers
    return nullptr;
  }
  // Only a null or empty name or ServicesActive, in any ASCII case, is accepted.
  if (lpDatabaseName && *lpDatabaseName && !vemto_platform::services::SameName(lpDatabaseName, u"ServicesActive")) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if ((dwDesiredAccess & ~kOpenManagerRights) && !vemto_platform::services::IsAdministrator()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // A manager object: no service name, unit or known entry.
  return vemto_platform::services::Register(ScObject{true, dwDesiredAccess, std::u16string(), std::string(), nullptr});
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  namespace svc = vemto_platform::services;
  if (!svc::Lookup(hSCManager, true)) return nullptr;
  if (!lpServiceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (const KnownService* known = svc::FindKnownService(lpServiceName)) {
    if (!KnownPresent(known->unit)) {
      SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return nullptr;
    }
    // The known service opens with whatever rights were asked for, without the name and uid checks
    // below.
    return svc::Register(ScObject{false, dwDesiredAccess, known->name, known->unit, known});
  }
  if (!svc::IsValidServiceName(lpServiceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::u16string name;
  // A registry record wins and supplies its stored spelling; otherwise the unit of the given name
  // must exist, e.g. Foo becomes Foo.service and show must report LoadState=loaded.
  if (!svc::FindRecord(lpServiceName, &name)) {
    name = lpServiceName;
    std::string load, active;
    if (!SystemdRuns() || !UnitStates(svc::UnitOf(name), &load, &active) || load != "loaded") {
      SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
      return nullptr;
    }
  }
  if ((dwDesiredAccess & kAdministratorServiceRights) && !svc::IsAdministrator()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return svc::Register(ScObject{false, dwDesiredAccess, name, svc::UnitOf(name), nullptr});
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  std::shared_ptr<ScObject> o = vemto_platform::services::Lookup(hService, false);
  if (!o) return FALSE;
  if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
  // Errors in order: bad handle, null status buffer, then missing SERVICE_QUERY_STATUS.
  if (!(o->access & SERVICE_QUERY_STATUS)) return Fail(ERROR_ACCESS_DENIED);
  FillStatus(*o, CurrentState(*o), lpServiceStatus);
  return TRUE;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  std::shared_ptr<ScObject> o = vemto_platform::services::Lookup(hService, false);
  if (!o) return FALSE;
  if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
  DWORD right = 0;
  switch (dwControl) {
    case SERVICE_CONTROL_STOP: right = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE: right = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: right = SERVICE_INTERROGATE; break;
    default:
      // Any other control must be a user-defined code, 128 to 255.
      if (dwControl < 128 || dwControl > 255) return Fail(ERROR_INVALID_PARAMETER);
      right = SERVICE_USER_DEFINED_CONTROL;
  }
  if (!(o->access & right)) return Fail(ERROR_ACCESS_DENIED);
  if (o->known) {
    // PARAMCHANGE reapplies the DNS settings; INTERROGATE succeeds while the client is present;
    // any other control is refused after the status is filled.
    if (dwControl == SERVICE_CONTROL_PARAMCHANGE) return FlushDnsClient(*o, lpServiceStatus);
    const DWORD state = CurrentState(*o);
    FillStatus(*o, state, lpServiceStatus);
    if (state == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
    return dwControl == SERVICE_CONTROL_INTERROGATE ? TRUE : Fail(ERROR_INVALID_SERVICE_CONTROL);
  }
  const DWORD state = CurrentState(*o);
  FillStatus(*o, state, lpServiceStatus);
  if (state == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  if (dwControl == SERVICE_CONTROL_INTERROGATE) return TRUE;
  if (dwControl != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_SERVICE_CONTROL);
  // A unit already starting or stopping cannot take a stop.
  if (state == SERVICE_STOP_PENDING || state == SERVICE_START_PENDING) return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // --no-block returns before the unit has stopped, so success reports STOP_PENDING rather than
  // STOPPED.
  if (vemto_platform::RunProgram({SystemctlPath(), "stop", "--no-block", o->unit}) != 0)
    return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  FillStatus(*o, SERVICE_STOP_PENDING, lpServiceStatus);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  // Notifications are cancelled before the handle is checked, so this can wait for the polling
  // thread to end when no registration is left waiting.
  vemto_platform::services::CancelStatusNotifications(hSCObject);
  if (!vemto_platform::services::Unregister(hSCObject)) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}
