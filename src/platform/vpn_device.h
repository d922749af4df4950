// The virtual adapter's driver device "\\.\bvvpndrv", simulated by the layer: there is no such
// driver on Linux, so the device keeps honest state that tests set and read. While present it
// opens (CreateFileW) and answers two control codes through DeviceIoControl:
//   0x97010010  capabilities query: 4-byte input, 4-byte output receiving the capability word;
//   0x97010018  fast PPP mode: 4-byte flag (0 off), no output.
// Every other code fails with ERROR_INVALID_FUNCTION. Every call made on an open handle is
// recorded with its input bytes and its result. The state is process-wide.
#pragma once

#include <vector>

#include "platform/types.h"

namespace vemto_platform {

struct VpnDeviceCall {
  DWORD code;
  std::vector<BYTE> input;
  DWORD error;  // ERROR_SUCCESS when the call succeeded
};

// Absent, capability word 0, no calls recorded, no failures armed.
void VpnDeviceReset();
// Whether the device exists (opens). A device that goes away leaves its open handles dead: their
// calls fail with ERROR_DEVICE_NOT_CONNECTED, also after it is present again (open it anew).
void VpnDeviceSetPresent(bool present);
// The capability word the query answers.
void VpnDeviceSetCapabilities(DWORD capabilities);
// Calls with `code` fail with `error` (recorded as such) until armed again with ERROR_SUCCESS.
void VpnDeviceFailCode(DWORD code, DWORD error);
// The calls made since the last reset, oldest first.
std::vector<VpnDeviceCall> VpnDeviceCalls();
// The handles of the device that are open now.
int VpnDeviceOpenHandles();

}  // namespace vemto_platform
