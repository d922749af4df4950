// Device setup: the machine's devices as the device manager lists them, their registry
// properties and their enabled state.
//
// There is no such device manager on Linux: the layer simulates one with honest state. It starts
// with one device, the virtual adapter "Vemto Networks VPN Adapter" (hardware ID and RAS device
// name alike), present and enabled when this host can make a TUN device (/dev/net/tun opens for
// reading and writing), absent otherwise. Tests add further devices and set their states through
// the vemto_platform functions below. The state is process-wide; a device-information set is a
// snapshot of the devices taken by SetupDiGetClassDevsW, whose state changes reach the manager.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

typedef PVOID HDEVINFO;

// SetupDiGetClassDevsW flags.
#define DIGCF_DEFAULT 0x00000001u
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_ALLCLASSES 0x00000004u
#define DIGCF_PROFILE 0x00000008u
#define DIGCF_DEVICEINTERFACE 0x00000010u

// Device registry properties.
#define SPDRP_DEVICEDESC 0x00000000u
#define SPDRP_HARDWAREID 0x00000001u
#define SPDRP_COMPATIBLEIDS 0x00000002u
#define SPDRP_CONFIGFLAGS 0x0000000Au
#define SPDRP_FRIENDLYNAME 0x0000000Cu

// Configuration flags.
#define CONFIGFLAG_DISABLED 0x00000001u

// Class-install functions and property-change parameters.
typedef UINT DI_FUNCTION;
#define DIF_PROPERTYCHANGE 0x00000012u
#define DICS_ENABLE 0x00000001u
#define DICS_DISABLE 0x00000002u
#define DICS_PROPCHANGE 0x00000003u
#define DICS_START 0x00000004u
#define DICS_STOP 0x00000005u
#define DICS_FLAG_GLOBAL 0x00000001u
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002u
#define DICS_FLAG_CONFIGGENERAL 0x00000004u

#ifndef ERROR_INVALID_USER_BUFFER
#define ERROR_INVALID_USER_BUFFER 1784L
#endif
// The device-setup errors (customer bit and facility 0xE0000000).
#define ERROR_NO_SUCH_DEVINST 0xE000020Bu
#define ERROR_INVALID_CLASS_INSTALLER 0xE000020Du
#define ERROR_NO_CLASSINSTALL_PARAMS 0xE0000215u
#define ERROR_DI_DO_DEFAULT 0xE000020Eu

// One device of a set. cbSize must be sizeof(SP_DEVINFO_DATA) (32 on x86-64).
struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;

struct SP_CLASSINSTALL_HEADER {
  DWORD cbSize;
  DI_FUNCTION InstallFunction;
};
typedef SP_CLASSINSTALL_HEADER* PSP_CLASSINSTALL_HEADER;

struct SP_PROPCHANGE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD StateChange;
  DWORD Scope;
  DWORD HwProfile;
};
typedef SP_PROPCHANGE_PARAMS* PSP_PROPCHANGE_PARAMS;
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20, "the platform's property-change parameters");

// A set of the devices now known: with DIGCF_PRESENT only the present ones. Only DIGCF_ALLCLASSES
// sets are kept (a class GUID names no class here: its set is empty); DIGCF_DEVICEINTERFACE
// fails with ERROR_INVALID_FLAGS. INVALID_HANDLE_VALUE with the last error on failure.
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
// The set's device at MemberIndex: FALSE with ERROR_NO_MORE_ITEMS past the end,
// ERROR_INVALID_HANDLE for an unknown set, ERROR_INVALID_USER_BUFFER for a wrong cbSize.
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
// A registry property of a device: SPDRP_HARDWAREID (REG_MULTI_SZ: each ID with its zero and a
// final zero; ERROR_INVALID_DATA when the device has none), SPDRP_FRIENDLYNAME (REG_SZ) and
// SPDRP_CONFIGFLAGS (REG_DWORD, CONFIGFLAG_DISABLED while disabled). *RequiredSize, when given,
// gets the bytes the value takes; a null or short buffer fails with ERROR_INSUFFICIENT_BUFFER.
// Other properties: ERROR_INVALID_DATA.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize);
// Keeps class-install parameters for the device (DIF_PROPERTYCHANGE with an SP_PROPCHANGE_PARAMS
// of its size only; ERROR_INVALID_PARAMETER otherwise); a null header clears them.
BOOL SetupDiSetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize);
// Applies the kept property change: DICS_ENABLE and DICS_DISABLE set the device's enabled state
// in the manager; DICS_PROPCHANGE, DICS_START and DICS_STOP change nothing here and succeed.
// ERROR_NO_CLASSINSTALL_PARAMS when none were kept.
BOOL SetupDiChangeState(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

namespace vemto_platform {

// The name of the virtual adapter the manager starts with.
extern const char16_t kVpnAdapterName[];

struct SimulatedDevice {
  std::u16string name;                      // its friendly name, and its RAS device name
  std::vector<std::u16string> hardwareIds;  // empty: the device has no hardware-ID property
  bool present = true;
  bool enabled = true;
  bool rasDevice = false;  // listed by RasEnumDevicesW as a "vpn" device while present and enabled
};

// Back to the start: the virtual adapter alone, present and enabled when a TUN device can be made.
void DeviceManagerReset();
// No devices at all.
void DeviceManagerClear();
// Adds a device after the others; its index in the manager.
size_t DeviceManagerAdd(const SimulatedDevice& device);
// Sets the state of the devices named `name`; false when there is none.
bool DeviceManagerSetPresent(const std::u16string& name, bool present);
bool DeviceManagerSetEnabled(const std::u16string& name, bool enabled);
// The devices as the manager holds them now.
std::vector<SimulatedDevice> DeviceManagerDevices();
// The next calls of the named function ("SetupDiGetClassDevsW", "SetupDiEnumDeviceInfo",
// "SetupDiGetDeviceRegistryPropertyW", "SetupDiSetClassInstallParamsW", "SetupDiChangeState")
// fail with `error` until armed again with 0.
void DeviceManagerFailCall(const char* function, DWORD error);

}  // namespace vemto_platform
