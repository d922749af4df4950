/*
 * Maps each SC_HANDLE to a shared ScObject in one process-wide table; the object records whether
 * it is a manager or a service, the access asked for and, for a service, its kServices entry.
 * OpenSCManagerW and OpenServiceW register objects, the other calls look them up by kind, and
 * CloseServiceHandle removes them. OpenServiceW opens only names in kServices, and only while
 * their systemd unit is active.
 */
#include "platform/services.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/accounts.h"
#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace {

struct KnownService {
  const char16_t* name;
  const char* unit;
};
// Windows service names paired with systemd units; names are matched without regard to ASCII case.
const KnownService kServices[] = {
    {u"Dnscache", "systemd-resolved.service"},
};

struct ScObject {
  bool isManager;
  DWORD access;
  const KnownService* service;
};

vemto_platform::HandleTable<ScObject, SC_HANDLE>& Objects() {
  // Allocated once and never deleted, so the table stays usable even during static destruction.
  static auto* table = new vemto_platform::HandleTable<ScObject, SC_HANDLE>;
  return *table;
}

SC_HANDLE Register(ScObject o) { return Objects().Add(std::make_shared<ScObject>(o)); }

// The object behind a handle of the wanted kind, held for the caller's call; null with
// ERROR_INVALID_HANDLE.
std::shared_ptr<ScObject> Lookup(SC_HANDLE h, bool manager) {
  std::shared_ptr<ScObject> o = Objects().Find(h);
  // A manager handle given where a service handle is wanted, or the reverse, fails like an unknown
  // handle.
  if (!o || o->isManager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return o;
}

// ASCII only: u'D' (68) becomes u'd' (100); other characters are compared as they are.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool SameName(const char16_t* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b)
    if (Lower(*a) != Lower(*b)) return false;
  // Both strings must end together: "Dnscache" against "Dnscache2" stops at 0 versus '2' and so
  // differs.
  return *a == *b;
}

bool SystemdRuns() {
  struct stat st;
  return stat(vemto_platform::RootPath("run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool UnitActive(const KnownService& s) {
  // systemctl is not run without systemd; an exit status of 0 from is-active --quiet means active.
  return SystemdRuns() &&
         vemto_platform::RunProgram({vemto_platform::RootPath("usr/bin/systemctl"), "is-active", "--quiet", s.unit}) == 0;
}

void FillStatus(LPSERVICE_STATUS status, DWORD state) {
  *status = SERVICE_STATUS{};
  status->dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
  status->dwCurrentState = state;
  // All other fields are zero; only a running service advertises the parameter-change control.
  status->dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_PARAMCHANGE : 0;
}

}  // namespace

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR, DWORD dwDesiredAccess) {
  if (lpMachineName && *lpMachineName) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);  // no remote service managers
    return nullptr;
  }
  return Register(ScObject{true, dwDesiredAccess, nullptr});
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  if (!Lookup(hSCManager, true)) return nullptr;
  if (!lpServiceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  for (const auto& s : kServices) {
    if (!SameName(lpServiceName, s.name)) continue;
    // A known name whose unit is inactive reports ERROR_SERVICE_DOES_NOT_EXIST, like an unknown
    // name.
    if (!UnitActive(s)) break;
    return Register(ScObject{false, dwDesiredAccess, &s});
  }
  SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
  return nullptr;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  std::shared_ptr<ScObject> o = Lookup(hService, false);
  if (!o) return FALSE;
  if (!lpServiceStatus) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwControl != SERVICE_CONTROL_PARAMCHANGE) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  if (!(o->access & SERVICE_PAUSE_CONTINUE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // On success, the service is reported running without asking systemd.
  if (vemto_platform::RunProgram({vemto_platform::RootPath("usr/bin/resolvectl"), "flush-caches"}) == 0) {
    FillStatus(lpServiceStatus, SERVICE_RUNNING);
    return TRUE;
  }
  // o->service is non-null here, since OpenServiceW sets it on every service object it registers.
  const bool active = UnitActive(*o->service);
  FillStatus(lpServiceStatus, active ? SERVICE_RUNNING : SERVICE_STOPPED);
  // Only root may flush resolved's caches.
  SetLastError(!active ? ERROR_SERVICE_NOT_ACTIVE
                       : vemto_platform::ThreadAccountUid() != 0 ? ERROR_ACCESS_DENIED : ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  return FALSE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  if (!Objects().Remove(hSCObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
