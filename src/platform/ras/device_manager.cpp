// The simulated device manager behind the device-setup functions (platform/setupapi.h): a list of
// devices with their hardware IDs, presence and enabled state, and the sets callers take of it.
#include "platform/setupapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/files/vpn_device.h"
#include "platform/handle_table.h"
#include "platform/registry.h"
#include "platform/scoped_fd.h"

namespace vemto_platform {

// Name and only hardware ID of the adapter that each reset enters.
const char16_t kVpnAdapterName[] = u"Vemto Networks VPN Adapter";

namespace {

// The class of network adapters.
const GUID kNetClass = {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// A device with the number by which sets and SP_DEVINFO_DATA name it.
struct ManagedDevice {
  DWORD devInst;  // never reused, so a set's entry never names another device
  SimulatedDevice device;
};

// State shared by the device functions, guarded by lock: the devices in order of entry, the next
// devInst to hand out, and the error armed for each function name.
struct Manager {
  std::mutex lock;
  std::vector<ManagedDevice> devices;
  DWORD nextDevInst = 1;
  std::map<std::string, DWORD> failures;

  // Callers hold lock. nextDevInst keeps counting, so the new adapter gets a fresh number and sets
  // taken before the reset no longer reach any device.
  void ResetLocked() {
    devices.clear();
    failures.clear();
    SimulatedDevice adapter;
    adapter.name = kVpnAdapterName;
    adapter.hardwareIds = {kVpnAdapterName};
    // Present and enabled only when CanMakeTunDevice() returns true.
    adapter.present = adapter.enabled = CanMakeTunDevice();
    adapter.rasDevice = true;
    devices.push_back({nextDevInst++, adapter});
  }
  // Linear search by devInst; null when the device was cleared or reset away after a set took it.
  ManagedDevice* Find(DWORD devInst) {
    for (ManagedDevice& d : devices)
      if (d.devInst == devInst) return &d;
    return nullptr;
  }
  // The armed failure of a function, or 0.
  DWORD Failure(const char* function) {
    auto it = failures.find(function);
    return it == failures.end() ? 0 : it->second;
  }
};

// Built on first use with the VPN adapter already entered, and kept for the life of the process.
Manager& TheManager() {
  static Manager* manager = [] {
    auto* m = new Manager;
    m->ResetLocked();
    return m;
  }();
  return *manager;
}

// A set handed out by SetupDiGetClassDevsW: the devInst of each device it took at that moment, and
// the property-change parameters set for each member, which SetupDiChangeState applies.
struct DevInfoSet {
  std::mutex lock;
  std::vector<DWORD> members;                         // devInst of each member, in order
  std::map<DWORD, SP_PROPCHANGE_PARAMS> installParams;  // per member
};

HandleTable<DevInfoSet, HDEVINFO>& Sets() {
  static auto* sets = new HandleTable<DevInfoSet, HDEVINFO>;
  return *sets;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The set and the member a call names; false with the last error set.
bool Member(HDEVINFO set, PSP_DEVINFO_DATA data, std::shared_ptr<DevInfoSet>* found) {
  *found = Sets().Find(set);
  if (!*found) return Fail(ERROR_INVALID_HANDLE);
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  std::lock_guard<std::mutex> guard((*found)->lock);
  for (DWORD member : (*found)->members)
    if (member == data->DevInst) return true;
  return Fail(ERROR_INVALID_PARAMETER);
}

// Copies a property value the caller's way: the size always, the bytes when they fit.
BOOL CopyProperty(DWORD type, const void* value, DWORD size, PDWORD regType, PBYTE buffer, DWORD bufferSize,
              PDWORD requiredSize) {
  // The size and type go out before the buffer check, so a first call with a null buffer learns
  // how many bytes to give; the bytes are copied only when all of them fit.
  if (requiredSize) *requiredSize = size;
  if (regType) *regType = type;
  if (!buffer || bufferSize < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  memcpy(buffer, value, size);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

// Back to a list that holds only the VPN adapter, with no failures armed.
void DeviceManagerReset() {
  Manager& m = TheManager();
  std::lock_guard<std::mutex> guard(m.lock);
  m.ResetLocked();
}

void DeviceManagerClear() {
  Manager& m = TheManager();
  std::lock_guard<std::mutex> guard(m.lock);
  // Only the devices go; armed failures and nextDevInst stay.
  m.devices.clear();
}

size_t DeviceManagerAdd(const SimulatedDevice& device) {
  Manager& m = TheManager();
  std::lock_guard<std::mutex> guard(m.lock);
  m.devices.push_back({m.nextDevInst++, device});
  // The result is an index into the list, which stays valid until the next clear or reset, as
  // nothing in this file removes single devices.
  return m.devices.size() - 1;
}

namespace {

// Sets one state of every device of that name; false when there is none.
bool SetState(const std::u16string& name, bool SimulatedDevice::*state, bool value) {
  // state points at the member to change, present or enabled; every device with that name is
  // changed, since names need not be unique.
  Manager& m = TheManager();
  std::lock_guard<std::mutex> guard(m.lock);
  bool any = false;
  for (ManagedDevice& d : m.devices) {
    if (d.device.name != name) continue;
    d.device.*state = value;
    any = true;
  }
  return any;
}

}  // namespace

bool DeviceManagerSetPresent(const std::u16string& name, bool present) {
  return SetState(name, &SimulatedDevice::present, present);
}

bool DeviceManagerSetEnabled(const std::u16string& name, bool enabled) {
  return SetState(name, &SimulatedDevice::enabled, enabled);
}

std::vector<SimulatedDevice> DeviceManagerDevices() {
  Manager& m = TheManager();
  std::lock_guard<std::mutex> guard(m.lock);
  std::vector<SimulatedDevice> devices;
  for (const ManagedDevice& d : m.devices) devices.push_back(d.device);
  return devices;
}

void DeviceManagerFailCall(const char* function, DWORD error) {
  Manager& m = TheManager();
  std::lock_guard<std::mutex> guard(m.lock);
  // An error of 0 disarms the function's failure; any other error makes later calls that check
  // this name fail with it.
  if (error == 0)
    m.failures.erase(function);
  else
    m.failures[function] = error;
}

}  // namespace vemto_platform

// Enumerator and the parent window are ignored; of the flags, only DIGCF_DEVICEINTERFACE,
// DIGCF_ALLCLASSES and DIGCF_PRESENT have an effect.
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags) {
  using namespace vemto_platform;
  (void)Enumerator;
  (void)hwndParent;
  // Only sets of devices are kept, not sets of device interfaces.
  if (Flags & DIGCF_DEVICEINTERFACE) {
    SetLastError(ERROR_INVALID_FLAGS);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<DevInfoSet>();
  {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    // An armed failure returns before any set is made, so no handle is handed out.
    if (DWORD error = m.Failure("SetupDiGetClassDevsW")) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    // Every simulated device is a network adapter: a set of another class is empty.
    const bool all = (Flags & DIGCF_ALLCLASSES) || (ClassGuid && memcmp(ClassGuid, &kNetClass, sizeof(GUID)) == 0);
    // Members are the devInst numbers at this moment: DIGCF_PRESENT drops absent devices but keeps
    // disabled ones, and devices added later are not seen by this set.
    if (all) {
      for (const ManagedDevice& d : m.devices)
        if (d.device.present || !(Flags & DIGCF_PRESENT)) set->members.push_back(d.devInst);
    }
  }
  HDEVINFO h = Sets().Add(std::move(set));
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
  using namespace vemto_platform;
  auto set = Sets().Find(DeviceInfoSet);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    // The manager's lock is let go before the set's lock is taken, so the two are not held
    // together.
    if (DWORD error = m.Failure("SetupDiEnumDeviceInfo")) return Fail(error);
  }
  std::lock_guard<std::mutex> guard(set->lock);
  // Callers count MemberIndex up from 0 until ERROR_NO_MORE_ITEMS; a set of two members answers
  // for 0 and 1.
  if (MemberIndex >= set->members.size()) return Fail(ERROR_NO_MORE_ITEMS);
  DeviceInfoData->ClassGuid = kNetClass;
  DeviceInfoData->DevInst = set->members[MemberIndex];
  DeviceInfoData->Reserved = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize) {
  using namespace vemto_platform;
  std::shared_ptr<DevInfoSet> set;
  if (!Member(DeviceInfoSet, DeviceInfoData, &set)) return FALSE;
  SimulatedDevice device;
  {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    if (DWORD error = m.Failure("SetupDiGetDeviceRegistryPropertyW")) return Fail(error);
    ManagedDevice* d = m.Find(DeviceInfoData->DevInst);
    if (!d) return Fail(ERROR_NO_SUCH_DEVINST);
    // The device is copied out so that its properties are built without the manager's lock held.
    device = d->device;
  }
  switch (Property) {
    case SPDRP_HARDWAREID: {
      if (device.hardwareIds.empty()) return Fail(ERROR_INVALID_DATA);
      std::u16string list;
      for (const std::u16string& id : device.hardwareIds) list += id + u'\0';
      // REG_MULTI_SZ: each ID ends in a null and the list ends in one more, so the IDs A and BC
      // give A\0BC\0\0, which is 6 characters or 12 bytes.
      list += u'\0';
      return CopyProperty(REG_MULTI_SZ, list.data(), static_cast<DWORD>(list.size() * sizeof(WCHAR)), PropertyRegDataType,
                      PropertyBuffer, PropertyBufferSize, RequiredSize);
    }
    case SPDRP_FRIENDLYNAME: {
      // The size counts the terminator: the adapter's 26-character name gives 27 characters, 54
      // bytes.
      const std::u16string name = device.name + u'\0';
      return CopyProperty(REG_SZ, name.data(), static_cast<DWORD>(name.size() * sizeof(WCHAR)), PropertyRegDataType,
                      PropertyBuffer, PropertyBufferSize, RequiredSize);
    }
    case SPDRP_CONFIGFLAGS: {
      // Only the disabled flag is reported; an enabled device reads 0.
      const DWORD flags = device.enabled ? 0 : CONFIGFLAG_DISABLED;
      return CopyProperty(REG_DWORD, &flags, sizeof flags, PropertyRegDataType, PropertyBuffer, PropertyBufferSize,
                      RequiredSize);
    }
    default:
      return Fail(ERROR_INVALID_DATA);
  }
}

BOOL SetupDiSetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize) {
  using namespace vemto_platform;
  std::shared_ptr<DevInfoSet> set;
  if (!Member(DeviceInfoSet, DeviceInfoData, &set)) return FALSE;
  {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    if (DWORD error = m.Failure("SetupDiSetClassInstallParamsW")) return Fail(error);
  }
  std::lock_guard<std::mutex> guard(set->lock);
  // A null header clears the member's parameters, after which SetupDiChangeState fails with
  // ERROR_NO_CLASSINSTALL_PARAMS.
  if (!ClassInstallParams) {
    set->installParams.erase(DeviceInfoData->DevInst);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  // Only DIF_PROPERTYCHANGE with the full SP_PROPCHANGE_PARAMS size is accepted, so the copy below
  // reads no more than the caller gave.
  if (ClassInstallParamsSize != sizeof(SP_PROPCHANGE_PARAMS) ||
      ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER) ||
      ClassInstallParams->InstallFunction != DIF_PROPERTYCHANGE)
    return Fail(ERROR_INVALID_PARAMETER);
  SP_PROPCHANGE_PARAMS params;
  memcpy(&params, ClassInstallParams, sizeof params);
  if (params.StateChange < DICS_ENABLE || params.StateChange > DICS_STOP) return Fail(ERROR_INVALID_PARAMETER);
  // Replaces any parameters the member had; they stay with this set until they are cleared or the
  // set is destroyed.
  set->installParams[DeviceInfoData->DevInst] = params;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiChangeState(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData) {
  using namespace vemto_platform;
  std::shared_ptr<DevInfoSet> set;
  if (!Member(DeviceInfoSet, DeviceInfoData, &set)) return FALSE;
  SP_PROPCHANGE_PARAMS params;
  {
    std::lock_guard<std::mutex> guard(set->lock);
    auto it = set->installParams.find(DeviceInfoData->DevInst);
    // A change needs parameters set first by SetupDiSetClassInstallParamsW for this member in this
    // set.
    if (it == set->installParams.end()) return Fail(ERROR_NO_CLASSINSTALL_PARAMS);
    params = it->second;
  }
  Manager& m = TheManager();
  std::lock_guard<std::mutex> guard(m.lock);
  if (DWORD error = m.Failure("SetupDiChangeState")) return Fail(error);
  ManagedDevice* d = m.Find(DeviceInfoData->DevInst);
  if (!d) return Fail(ERROR_NO_SUCH_DEVINST);
  // Only enable and disable change the device; the other accepted state changes succeed with no
  // effect.
  if (params.StateChange == DICS_ENABLE) d->device.enabled = true;
  if (params.StateChange == DICS_DISABLE) d->device.enabled = false;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  using namespace vemto_platform;
  // An unknown or already destroyed handle gives ERROR_INVALID_HANDLE.
  if (!Sets().Remove(DeviceInfoSet)) return Fail(ERROR_INVALID_HANDLE);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
