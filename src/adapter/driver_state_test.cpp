// The driver state checker: services and their image files, the driver device, and the RAS
// device that is the adapter.
#include "adapter/driver_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/vpn_driver_helper.h"
#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/setupapi.h"
#include "platform/testing/test_root.h"
#include "platform/vpn_device.h"

namespace {

using vemto_platform::SimulatedDevice;

// Creates or opens the service key under HKEY_LOCAL_MACHINE. A null imagePath leaves the key with
// no ImagePath value, which is how a service registered without an image is set up.
void SetService(const std::u16string& name, const std::u16string* imagePath) {
  HKEY key = nullptr;
  const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_SET_VALUE,
                                           nullptr, &key, nullptr));
  if (imagePath) {
    // The value is stored as REG_EXPAND_SZ with its size counting the terminator: (size + 1) * 2
    // bytes, e.g. 48 bytes for the 23-character "C:\drivers\bvvpndrv.sys".
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"ImagePath", 0, REG_EXPAND_SZ,
                                            reinterpret_cast<const BYTE*>(imagePath->c_str()),
                                            static_cast<DWORD>((imagePath->size() + 1) * sizeof(WCHAR))));
  }
  RegCloseKey(key);
}

// An empty file on the C: drive, with its folders.
void Touch(const vemto_platform::TestRoot& root, const std::string& rel) {
  // The parent folder, everything before the last '/', is created before the file is written.
  const std::string path = root.C(rel);
  ASSERT_TRUE(vemto_platform::EnsureDir(path.substr(0, path.rfind('/')), 0755));
  root.Write(rel, "");
}

void RasDevice(const std::u16string& name) {
  // The hardware ID equals the name and rasDevice is set, so RAS enumeration lists the device
  // under that name.
  SimulatedDevice d;
  d.name = name;
  d.hardwareIds = {name};
  d.rasDevice = true;
  vemto_platform::DeviceManagerAdd(d);
}

class DriverState : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both driver images exist for every test, at "C:\drivers\bvvpndrv.sys" and
    // "C:\Windows\System32\drivers\vemtoipfw.sys", the paths the image-path and state tests
    // register.
    Touch(root_, "drivers/bvvpndrv.sys");
    Touch(root_, "Windows/System32/drivers/vemtoipfw.sys");
    vemto_platform::DeviceManagerClear();
    // GetInstance(FALSE) never opens. Closing drops any handle left by an earlier test, so
    // GetInstance(TRUE) really opens, and the reset below clears the simulated device's call
    // record.
    UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
    vemto_platform::VpnDeviceReset();
  }
  void TearDown() override {
    // Leaves no simulated devices, no open handle and a reset device for the next test.
    vemto_platform::DeviceManagerReset();
    UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
    vemto_platform::VpnDeviceReset();
  }
  vemto_platform::TestRoot root_{vemto_platform::TestRoot::WithDrive{}};
  // Records log lines from U_LOG_DEBUG on, which the checks below search with contains.
  URecordingLog log_{U_LOG_DEBUG};
};

TEST_F(DriverState, AdapterNames) {
  // The cases reach each branch of IsVPNAdapterName: the bare name, numbers at both ends of 1 to
  // 99, a leading zero, out-of-range numbers, a missing ')', a non-digit, a case difference, a
  // short prefix, a suffix without parentheses, the empty string and null.
  struct Case {
    const char16_t* name;
    bool adapter;
  } cases[] = {
      {u"Vemto Networks VPN Adapter", true},       {u"Vemto Networks VPN Adapter (1)", true},
      {u"Vemto Networks VPN Adapter (5)", true},   {u"Vemto Networks VPN Adapter (99)", true},
      {u"Vemto Networks VPN Adapter (05)", true},  {u"Vemto Networks VPN Adapter (0)", false},
      {u"Vemto Networks VPN Adapter (100)", false}, {u"Vemto Networks VPN Adapter (5", false},
      {u"Vemto Networks VPN Adapter (x)", false},  {u"vemto networks vpn adapter", false},
      {u"Vemto Networks VPN", false},              {u"Vemto Networks VPN Adapter 2", false},
      {u"", false},                                {nullptr, false},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE takes a narrow string; each UTF-16 unit is narrowed, which keeps these ASCII
    // names readable.
    SCOPED_TRACE(c.name ? std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) : "null");
    EXPECT_EQ(c.adapter, IsVPNAdapterName(c.name));
  }
}

TEST_F(DriverState, TheLastAdapterOfTheRasDevicesIsTheOne) {
  // Each case lists the RAS devices in registration order with the expected name. The third case
  // shows out-of-range numbered names passed over for an earlier plain one.
  struct Case {
    std::vector<std::u16string> devices;
    const char16_t* expected;
  } cases[] = {
      {{u"Vemto Networks VPN Adapter", u"Modem", u"Vemto Networks VPN Adapter (5)"}, u"Vemto Networks VPN Adapter (5)"},
      {{u"Vemto Networks VPN Adapter (5)", u"Vemto Networks VPN Adapter"}, u"Vemto Networks VPN Adapter"},
      {{u"Vemto Networks VPN Adapter", u"Vemto Networks VPN Adapter (100)", u"Vemto Networks VPN Adapter (0)"},
       u"Vemto Networks VPN Adapter"},
      {{u"Modem"}, u""},
      {{}, u""},
  };
  for (const Case& c : cases) {
    // Each case starts with no devices and a cleared log, so the log checks see only that case's
    // lines.
    vemto_platform::DeviceManagerClear();
    for (const auto& d : c.devices) RasDevice(d);
    log_.lines.clear();
    EXPECT_EQ(std::u16string(c.expected), std::u16string(GetVPNDriverRASDeviceName()));
    if (!c.devices.empty()) {
      // The enumeration must keep registration order, which the reverse search depends on. It is
      // skipped for no devices because the enumeration then raises.
      std::vector<CString> names = EnumRASDeviceInstalled();
      ASSERT_EQ(c.devices.size(), names.size());
      for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(c.devices[i], std::u16string(names[i]));
    }
    // The empty-list case comes last, so its exception line is still in the log for the check
    // after the loop.
    if (std::u16string(c.expected).empty()) {
      EXPECT_TRUE(log_.contains("VPN device not found"));
    } else {
      EXPECT_TRUE(log_.contains("found device"));
    }
  }
  // With no devices the enumeration fails, which the name search takes as none.
  EXPECT_TRUE(log_.contains("EXCEPTION caught: EXCEPTION - Enumeration failure. error,"));
}

TEST_F(DriverState, EnumerationFailuresRaise) {
  // A device is registered so the enumeration itself could succeed; only the absent library or
  // export makes it fail.
  RasDevice(u"Vemto Networks VPN Adapter");
  struct Case {
    const char* library;
    const char* function;
    const char* message;
  } cases[] = {
      {"rasapi32.dll", nullptr, "EXCEPTION - LoadLibrary(RasApi32.dll) failed. error,, 126"},
      {"rasapi32.dll", "RasEnumDevicesW", "EXCEPTION - GetProcAddr() failed. error,, 127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A null function makes the whole library absent, so LoadLibrary fails with 126 (module not
    // found). Naming the function removes only that export, so GetProcAddress fails with 127
    // (procedure not found). The doubled comma comes from Raise joining a message that already
    // ends in a comma with ", " and the detail.
    vemto_platform::SetLibraryAbsent(c.library, c.function, true);
    try {
      EnumRASDeviceInstalled();
      ADD_FAILURE() << "no exception";
    } catch (const UException& e) {
      EXPECT_EQ(-1, e.getErrorCode());
      EXPECT_STREQ(c.message, e.what());
      EXPECT_EQ(std::u16string(u"EnumRASDeviceInstalled"), std::u16string(e.getFunction()));
    }
    log_.lines.clear();
    // The same failure through GetVPNDriverRASDeviceName is caught and logged instead of thrown,
    // and the name comes back empty.
    EXPECT_EQ(std::u16string(), std::u16string(GetVPNDriverRASDeviceName()));
    EXPECT_TRUE(log_.contains("EXCEPTION caught: EXCEPTION - "));
    // Restored so the next case and later tests can load the library.
    vemto_platform::SetLibraryAbsent(c.library, c.function, false);
  }
  // No RAS device at all: the first call answers 0, not a size.
  vemto_platform::DeviceManagerClear();
  // With the library present and no devices, the sizing call answers 0. That path formats the
  // result with SGetErrorMessage, so the message carries the code and its text, unlike the bare
  // numbers of the two raises above.
  try {
    EnumRASDeviceInstalled();
    ADD_FAILURE() << "no exception";
  } catch (const UException& e) {
    EXPECT_STREQ("EXCEPTION - Enumeration failure. error,, 0 (0x0) The operation completed successfully.", e.what());
  }
}

TEST_F(DriverState, ImagePaths) {
  Touch(root_, "Program Files/Vemto/vemtoipfw.sys");
  struct Case {
    const char16_t* imagePath;
    const char16_t* expected;
  } cases[] = {
      {u"\\SystemRoot\\System32\\drivers\\vemtoipfw.sys", u"C:\\Windows\\System32\\drivers\\vemtoipfw.sys"},
      {u"%SystemRoot%\\System32\\drivers\\vemtoipfw.sys", u"C:\\Windows\\System32\\drivers\\vemtoipfw.sys"},
      {u"System32\\drivers\\vemtoipfw.sys", u"C:\\Windows\\System32\\drivers\\vemtoipfw.sys"},
      {u"\\??\\C:\\Program Files\\Vemto\\vemtoipfw.sys", u"C:\\Program Files\\Vemto\\vemtoipfw.sys"},
      {u"C:\\drivers\\bvvpndrv.sys", u"C:\\drivers\\bvvpndrv.sys"},
      {u"\\??\\C:\\drivers\\missing.sys", u""},
      {u"\\SystemRoot\\System32\\drivers\\missing.sys", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.imagePath, c.imagePath + std::char_traits<char16_t>::length(c.imagePath)));
    const std::u16string path = c.imagePath;
    // The same service key is reused; each call overwrites ImagePath with this case's value.
    SetService(u"testsvc", &path);
    EXPECT_EQ(std::u16string(c.expected), std::u16string(GetServiceImagePath(u"testsvc")));
  }
  // A key without ImagePath counts as installed yet has no image path.
  SetService(u"novalue", nullptr);
  EXPECT_TRUE(IsServiceInstalled(u"novalue"));
  EXPECT_EQ(std::u16string(), std::u16string(GetServiceImagePath(u"novalue")));
  EXPECT_FALSE(IsServiceInstalled(u"absent"));
  // 2 is ERROR_FILE_NOT_FOUND, the result of opening a key that does not exist, which the log
  // message appends.
  EXPECT_TRUE(log_.contains("Query for service registry key failed, SYSTEM\\CurrentControlSet\\Services\\absent, 2"));
  EXPECT_EQ(std::u16string(), std::u16string(GetServiceImagePath(u"absent")));
}

TEST_F(DriverState, StateBitsInTheirOrder) {
  // The adapter image is absolute and the filter image uses the \SystemRoot form, so the state
  // check goes through both kinds of resolution; missing names no file.
  const std::u16string adapterImage = u"C:\\drivers\\bvvpndrv.sys";
  const std::u16string filterImage = u"\\SystemRoot\\System32\\drivers\\vemtoipfw.sys";
  const std::u16string missing = u"C:\\drivers\\missing.sys";
  // Expected bits combine as in GetVPNDriverStateAndName, e.g. nothing registered gives 0x02 |
  // 0x01 = 0x03.
  struct Case {
    const char* what;
    const std::u16string* adapter;  // null: not registered
    const std::u16string* filter;
    bool devicePresent;
    bool rasDevice;
    DWORD state;
    const char16_t* name;
    const char* logged;
  } cases[] = {
      {"ready", &adapterImage, &filterImage, true, true, 0, u"Vemto Networks VPN Adapter (3)", nullptr},
      {"nothing registered", nullptr, nullptr, true, true, 0x03, u"", "VPN Adapter service not registered"},
      {"adapter file missing: the device is not opened", &missing, &filterImage, true, true, 0x08, u"",
       "VPN Adapter file not found"},
      {"filter file missing", &adapterImage, &missing, true, true, 0x04, u"", "StoneWall file not found"},
      {"filter not registered, adapter file missing", &missing, nullptr, true, true, 0x09, u"",
       "StoneWall service not registered"},
      {"device not detected", &adapterImage, &filterImage, false, true, 0x40, u"", "VPN device not detected"},
      {"no RAS device", &adapterImage, &filterImage, true, false, 0x20, u"", "RasDeviceName is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vemto_platform::TestRoot root{vemto_platform::TestRoot::WithDrive{}};  // a registry of its own
    Touch(root, "drivers/bvvpndrv.sys");
    Touch(root, "Windows/System32/drivers/vemtoipfw.sys");
    // Only services with a path get a key; a null pointer leaves that service unregistered.
    if (c.adapter) SetService(u"bvvpndrv", c.adapter);
    if (c.filter) SetService(u"vemtoipfw", c.filter);
    vemto_platform::VpnDeviceReset();
    // With the device absent the open fails, which is the "device not detected" case.
    vemto_platform::VpnDeviceSetPresent(c.devicePresent);
    vemto_platform::DeviceManagerClear();
    if (c.rasDevice) RasDevice(u"Vemto Networks VPN Adapter (3)");
    log_.lines.clear();
    // Starting at 0xFFFF proves the call wrote the expected value, including 0.
    DWORD state = 0xFFFF;
    EXPECT_EQ(std::u16string(c.name), std::u16string(GetVPNDriverStateAndName(&state)));
    EXPECT_EQ(c.state, state);
    if (c.logged) {
      EXPECT_TRUE(log_.contains(c.logged));
    }
    // The summary line is logged in every case, with the name quoted even when empty, e.g. "VPN
    // Adapter RAS device name, ''".
    EXPECT_TRUE(log_.contains(std::string("VPN Adapter RAS device name, '") +
                              std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) + "'"));
    // The device is only opened when the services are in order, and never left open.
    EXPECT_EQ(0, vemto_platform::VpnDeviceOpenHandles());
    const bool opened = !vemto_platform::VpnDeviceCalls().empty();
    // 0x0F masks the four service bits, so the device must show calls exactly when none of them is
    // set and the device is present.
    EXPECT_EQ((c.state & 0x0F) == 0 && c.devicePresent, opened);
  }
  // A null state pointer is allowed; only the name is returned.
  EXPECT_EQ(std::u16string(), std::u16string(GetVPNDriverStateAndName(nullptr)));  // no state pointer
}

}  // namespace
