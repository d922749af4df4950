// RasEnumDevicesW: the RAS devices are the simulated device manager's RAS devices that are
// present and enabled, each a "vpn" device.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/ras.h"
#include "platform/setupapi.h"

DWORD RasEnumDevicesW(LPRASDEVINFOW lpRasDevInfo, LPDWORD lpcb, LPDWORD lpcDevices) {
  if (!lpcb || !lpcDevices) return ERROR_INVALID_PARAMETER;
  if (lpRasDevInfo && lpRasDevInfo->dwSize != sizeof(RASDEVINFOW)) return ERROR_INVALID_SIZE;
  // Only devices marked as RAS devices that are both present and enabled count. They are copied
  // first so the needed size and the records written agree.
  std::vector<vemto_platform::SimulatedDevice> devices;
  for (const auto& d : vemto_platform::DeviceManagerDevices())
    if (d.rasDevice && d.present && d.enabled) devices.push_back(d);
  const size_t needed = devices.size() * sizeof(RASDEVINFOW);
  // Same size protocol as connection enumeration: with no devices the call succeeds with zeros
  // even without a buffer.
  if (!devices.empty() && (!lpRasDevInfo || *lpcb < needed)) {
    *lpcb = static_cast<DWORD>(needed);
    *lpcDevices = static_cast<DWORD>(devices.size());
    return ERROR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    RASDEVINFOW& r = lpRasDevInfo[i];
    memset(&r, 0, sizeof r);
    r.dwSize = sizeof(RASDEVINFOW);
    memcpy(r.szDeviceType, RASDT_Vpn, sizeof(RASDT_Vpn));
    // Names are cut to RAS_MaxDeviceName characters, and the terminator comes from the memset.
    const size_t n = std::min<size_t>(devices[i].name.size(), RAS_MaxDeviceName);
    memcpy(r.szDeviceName, devices[i].name.data(), n * sizeof(WCHAR));
  }
  *lpcb = static_cast<DWORD>(needed);
  *lpcDevices = static_cast<DWORD>(devices.size());
  return 0;
}
