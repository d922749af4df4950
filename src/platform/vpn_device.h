// The virtual adapter's driver device "\\.\bvvpndrv", simulated by the layer: there is no such
// driver on Linux, so the device keeps honest state that tests set and read. While present it
// opens (CreateFileW) and answers these control codes through DeviceIoControl:
//   0x97010010  capabilities query: 4-byte input, 4-byte output receiving the capability word;
//   0x97010018  fast PPP mode: 4-byte flag (0 off), no output; it sets the mode of the connection
//               the calling thread accepted last through the layer (accept, WSAAccept), which
//               the dialer's link of that connection then takes (VpnDeviceWaitFastPppMode);
//   0x97010000, 0x97010004, 0x97010008  add, remove, set a route: a 56-byte MIB_IPFORWARDROW;
//   0x97010020, 0x97010024, 0x97010028  create, delete, set a route: a 104-byte
//               MIB_IPFORWARD_ROW2, only while the capability word has 0x20 (else
//               ERROR_INVALID_FUNCTION, as a driver without it does not know them);
//   0x9701002C  set an IP interface: a 168-byte MIB_IPINTERFACE_ROW.
// The route and interface controls are applied to the calling thread's network namespace with
// the matching IP Helper write (CreateIpForwardEntry, DeleteIpForwardEntry, SetIpForwardEntry,
// their ...2 forms, SetIpInterfaceEntry), outside the device's lock; the call succeeds when the
// write does and otherwise fails with the write's error as the last error. An input of another
// size fails with ERROR_INVALID_PARAMETER before it is read. Every other code fails with
// ERROR_INVALID_FUNCTION. Every call made on an open handle is recorded with its input bytes and
// its result. The state is process-wide. The capability word starts at 0x30 (IPv6 route rows and
// fast framing, VpnDeviceSetCapabilities changes it); the open handles are counted and every
// control runs under the device's one lock, so a close racing a call never meets a half-done one.
#pragma once

#include <vector>

#include "platform/types.h"
#include "platform/winsock.h"

namespace vemto_platform {

struct VpnDeviceCall {
  DWORD code;
  std::vector<BYTE> input;
  DWORD error;  // ERROR_SUCCESS when the call succeeded
};

// The device is there from the start where this process can make TUN devices (/dev/net/tun
// opens and it holds CAP_NET_ADMIN), as the device manager's adapter is; tests set it.
// Absent, capability word 0x30, no calls recorded, no failures armed, no fast-PPP modes kept.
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

// Waits up to timeoutMs for the fast-PPP mode set for the connection whose dialing end is
// `dialerEndpoint` (the dialer's local address and port: the listener's peer), and takes it:
// true with the flag in *flag; false when none was set in that time (the link then frames
// HDLC-like). A mode set for a connection nobody takes is dropped after a minute.
bool VpnDeviceWaitFastPppMode(const sockaddr* dialerEndpoint, int length, DWORD timeoutMs, DWORD* flag);

}  // namespace vemto_platform
