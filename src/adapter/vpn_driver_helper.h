// The process-wide control channel to the virtual adapter's driver, the device "\\.\bvvpndrv":
// it opens the device, asks for the driver's capability word and switches fast PPP mode.
// The route and interface controls come with the route tables.
//
// One instance lives for the whole process (GetInstance). It holds no lock: the listener's
// accept thread and the dialer's threads share the one device handle.
#pragma once

#include <atomic>

#include "platform/windows.h"

// The driver's capability bits.
#define VPN_DRIVER_CAP_FAST_COMMUNICATION 0x08u
#define VPN_DRIVER_CAP_FAST_FRAMING 0x10u
#define VPN_DRIVER_CAP_IPV6 0x20u

// The driver's control codes (device type 0x9701, any access, buffered).
#define IOCTL_BVVPN_QUERY_CAPABILITIES 0x97010010u
#define IOCTL_BVVPN_FAST_PPP_MODE 0x97010018u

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

 private:
  UVPNDriverHelper() = default;
  bool OpenDevice();
  bool DeviceOpen() const { return m_hDevice != INVALID_HANDLE_VALUE && m_hDevice != nullptr; }

  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
  std::atomic<DWORD> m_dwCapabilities{0};
};
