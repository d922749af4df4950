// Finds the virtual adapter among the machine's present devices through the device-setup
// functions, tells whether it is enabled and enables it. One object serves one use: open, test
// or enable, destroy.
#pragma once

#include "platform/setupapi.h"
#include "platform/windows.h"

class DeviceSetup {
 public:
  DeviceSetup();
  ~DeviceSetup();
  DeviceSetup(const DeviceSetup&) = delete;
  DeviceSetup& operator=(const DeviceSetup&) = delete;

  // Finds the present device whose hardware IDs hold `hardwareId` (in any case, or with its
  // blanks as underscores); true leaves the set open and the device selected. False, logged,
  // when the set is already open or no device matches.
  bool OpenDevice(LPCWSTR hardwareId);
  // Whether the selected device is enabled (CONFIGFLAG_DISABLED clear); false when the flags
  // cannot be read.
  bool IsDeviceEnabled(bool& enabled);
  // Enables (true) or disables the selected device; false, logged, when the platform refuses.
  bool EnableDevice(bool enable);

 private:
  // The selected device's configuration flags; false when they cannot be read.
  bool GetConfigFlags(DWORD& flags);

  HDEVINFO m_hDevInfo;
  SP_DEVINFO_DATA m_devInfoData;
};
