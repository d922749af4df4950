// The simulated virtual adapter device inside the files family: CreateFileW hands its path here.
#pragma once

#include "platform/types.h"

namespace vemto_platform {

// True when `path` names the virtual adapter's device ("\\.\bvvpndrv", any case).
bool IsVpnDevicePath(LPCWSTR path);
// Opens the device for CreateFileW: a handle, or INVALID_HANDLE_VALUE with the last error set.
HANDLE OpenVpnDevice(DWORD creationDisposition);
// Whether this process can make a TUN device: the clone device opens and the process may
// configure links (CAP_NET_ADMIN). The adapter and its driver device exist exactly then.
bool CanMakeTunDevice();

}  // namespace vemto_platform
