// The process-wide control channel to the virtual adapter's driver, the device "\\.\bvvpndrv":
// it opens the device, asks for the driver's capability word, switches fast PPP mode and passes
// route and interface changes to the driver. The route tables send every route change through it
// after IP Helper.
//
// One instance lives for the whole process (GetInstance). The listener's accept thread, the
// dialer's threads and the route tables share its one device handle, so one lock is held around
// the open, the close and every control: a close waits for a call in progress, and no call meets
// a handle closed (or a value reused) under it.
#pragma once

#include <atomic>

#include "platform/iphlpapi.h"
#include "platform/windows.h"

// The driver's capability bits.
#define VPN_DRIVER_CAP_FAST_COMMUNICATION 0x08u
#define VPN_DRIVER_CAP_FAST_FRAMING 0x10u
#define VPN_DRIVER_CAP_IPV6 0x20u

// The driver's control codes (device type 0x9701, any access, buffered).
// The route and interface controls take the IP Helper record named, as the caller built it for
// the matching IP Helper call, and answer nothing.
#define IOCTL_BVVPN_ADD_ROUTE 0x97010000u           // MIB_IPFORWARDROW
#define IOCTL_BVVPN_REMOVE_ROUTE 0x97010004u        // MIB_IPFORWARDROW
#define IOCTL_BVVPN_SET_ROUTE 0x97010008u           // MIB_IPFORWARDROW
#define IOCTL_BVVPN_QUERY_CAPABILITIES 0x97010010u  // u32 in, u32 capability word out
#define IOCTL_BVVPN_FAST_PPP_MODE 0x97010018u       // u32 flag, 0 switches fast PPP framing off
#define IOCTL_BVVPN_CREATE_ROUTE2 0x97010020u       // MIB_IPFORWARD_ROW2
#define IOCTL_BVVPN_DELETE_ROUTE2 0x97010024u       // MIB_IPFORWARD_ROW2
#define IOCTL_BVVPN_SET_ROUTE2 0x97010028u          // MIB_IPFORWARD_ROW2
#define IOCTL_BVVPN_SET_INTERFACE 0x9701002Cu       // MIB_IPINTERFACE_ROW

class UVPNDriverHelper {
 public:
  // The instance. With `open` and the device closed, opens it and queries the capabilities (a
  // failed query is logged and ignored); null only when that open fails. Otherwise the instance,
  // whose device may still be closed (calls through it then fail).
  static UVPNDriverHelper* GetInstance(BOOL open);

  virtual ~UVPNDriverHelper();
  UVPNDriverHelper(const UVPNDriverHelper&) = delete;
  UVPNDriverHelper& operator=(const UVPNDriverHelper&) = delete;

  // Closes an open device; 1 (logged) when it was not open, else CloseHandle's result.
  int CloseDevice();
  // Asks the driver for its capability word and keeps it; TRUE on success, else 0 (logged,
  // the word unchanged).
  BOOL QueryDriverCapabilities();
  // The capability word as the driver last answered it (0 before).
  DWORD getCapabilities() const { return m_dwCapabilities.load(); }
  // Switches the driver's fast PPP framing on (non-zero) or off (0); TRUE on success, else 0
  // (logged; ERROR_INVALID_PARAMETER as the last error when the device is not open).
  BOOL DisableEnableFastPPPMode(DWORD flag);

  // Sends `code` with `size` bytes of `input` and no output. Non-zero on success; otherwise 0
  // with the last error set (ERROR_INVALID_PARAMETER when the device is not open), logged with
  // the code in decimal.
  BOOL CallDriver(DWORD code, const void* input, DWORD size);

  // The route and interface controls, through CallDriver: non-zero on success, otherwise 0 with
  // the last error set. AddRoute and RemoveRoute also log the row they failed on.
  BOOL AddRoute(const MIB_IPFORWARDROW* row);
  BOOL RemoveRoute(const MIB_IPFORWARDROW* row);
  BOOL SetIpForwardEntry(const MIB_IPFORWARDROW* row);
  BOOL CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row);
  BOOL DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row);
  BOOL SetIpForwardEntry2(const MIB_IPFORWARD_ROW2* row);
  BOOL SetIpInterfaceEntry(const MIB_IPINTERFACE_ROW* row);

 private:
  UVPNDriverHelper() = default;
  bool OpenDevice();
  // One DeviceIoControl on the device as it is now; FALSE with ERROR_INVALID_PARAMETER as the
  // last error when it is not open.
  BOOL Send(DWORD code, const void* input, DWORD size, void* output, DWORD outputSize, DWORD* returned);
  bool DeviceOpen() const { return m_hDevice != INVALID_HANDLE_VALUE && m_hDevice != nullptr; }

  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
  std::atomic<DWORD> m_dwCapabilities{0};
};
