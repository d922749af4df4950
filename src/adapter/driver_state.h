// Before a connection: are the adapter's driver and the filter driver registered and their
// files present, does the driver device open, and which RAS device is the adapter.
#pragma once

#include <vector>

#include "base/cstring.h"
#include "platform/windows.h"

// The adapter's hardware ID and RAS device name; further adapters add " (n)", n from 1 to 99.
#define VPN_ADAPTER_NAME u"Vemto Networks VPN Adapter"

// Bits of the driver state (0: ready).
#define VPN_DRIVER_STATE_FILTER_NOT_REGISTERED 0x01u
#define VPN_DRIVER_STATE_ADAPTER_NOT_REGISTERED 0x02u
#define VPN_DRIVER_STATE_FILTER_FILE_MISSING 0x04u
#define VPN_DRIVER_STATE_ADAPTER_FILE_MISSING 0x08u
#define VPN_DRIVER_STATE_NO_RAS_DEVICE 0x20u
#define VPN_DRIVER_STATE_DEVICE_NOT_DETECTED 0x40u

// Whether the service's key "SYSTEM\CurrentControlSet\Services\<name>" opens for query under
// HKEY_LOCAL_MACHINE; a failure is logged.
bool IsServiceInstalled(LPCWSTR serviceName);
// The service's "ImagePath" resolved to a file that exists on the system's drive, or empty.
CString GetServiceImagePath(LPCWSTR serviceName);
// The names of all RAS devices in RAS's order, through "RasEnumDevicesW" bound by name from
// "rasapi32.dll". Raises UException (code -1) when it cannot be bound or the enumeration fails.
std::vector<CString> EnumRASDeviceInstalled();
// The last RAS device that is an adapter (IsVPNAdapterName), or empty.
CString GetVPNDriverRASDeviceName();
// The adapter's RAS device name, with the driver state bits stored through `state` when given.
CString GetVPNDriverStateAndName(DWORD* state);
// Whether the name is the adapter's, plain or numbered from 1 to 99.
bool IsVPNAdapterName(LPCWSTR name);
