// Inside the layer only: what the service-control files share (handles, names, systemd).
#pragma once

#include <memory>
#include <string>

#include "platform/services.h"

namespace vemto_platform {
namespace services {

// A host service that stands for a Windows service.
struct KnownService {
  const char16_t* name;
  const char* unit;
};
const KnownService* FindKnownService(const WCHAR* name);
// Services the layer provides inside every process, with no unit of their own (RpcSs).
bool IsInProcessService(const WCHAR* name);

struct ScObject {
  bool isManager;
  DWORD access;
  std::u16string name;             // services: the name as the record or the unit has it
  std::string unit;                // services: the systemd unit
  const KnownService* known;       // services: a host service, else null
};

SC_HANDLE Register(ScObject o);
bool Unregister(SC_HANDLE h);
// The object behind a handle of the wanted kind, held for the caller's call; null with
// ERROR_INVALID_HANDLE.
std::shared_ptr<ScObject> Lookup(SC_HANDLE h, bool manager);

bool SameName(const char16_t* a, const char16_t* b);
// Letters, digits and "_.-:", 1 to 256 characters: names a unit as it stands.
bool IsValidServiceName(const WCHAR* name);
std::string UnitOf(const std::u16string& serviceName);
// "SYSTEM\CurrentControlSet\Services\<name>" below HKEY_LOCAL_MACHINE.
std::u16string RecordPath(const std::u16string& serviceName);
// The record's key name when a service record (a key with a Type value) exists for the name,
// compared without regard to case.
bool FindRecord(const WCHAR* name, std::u16string* recordName);

// The unit file and the link that enables it, below the root.
std::string UnitFilePath(const std::string& unit);
std::string WantsLinkPath(const std::string& unit);

// Drops the status-change registration of a handle being closed, and its call not yet run.
void CancelStatusNotifications(SC_HANDLE handle);

bool SystemdRuns();
std::string SystemctlPath();
// Whether the caller may use rights reserved to administrators.
bool IsAdministrator();

}  // namespace services
}  // namespace vemto_platform
