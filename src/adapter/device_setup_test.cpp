// Finding, testing and enabling the adapter through the simulated device manager.
#include "adapter/device_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/recording_log.h"
#include "platform/setupapi.h"

namespace {

using vemto_platform::SimulatedDevice;

// `enabled` defaults to true, so in most cases a device ends up disabled only through
// EnableDevice.
SimulatedDevice Device(const std::u16string& name, std::vector<std::u16string> ids, bool enabled = true) {
  SimulatedDevice d;
  d.name = name;
  d.hardwareIds = std::move(ids);
  d.enabled = enabled;
  return d;
}

class DeviceSetupTest : public ::testing::Test {
 protected:
  // Each test starts with an empty simulated device list.
  void SetUp() override { vemto_platform::DeviceManagerClear(); }
  void TearDown() override { vemto_platform::DeviceManagerReset(); }
  // Captures DeviceSetup's log messages at debug level so the tests can search them with
  // contains().
  URecordingLog log_{U_LOG_DEBUG};
};

TEST_F(DeviceSetupTest, FindsTheAdapterByAnyFormOfItsHardwareId) {
  struct Case {
    const char* what;
    std::vector<SimulatedDevice> devices;
    bool found;
    const char* logged;  // null: nothing particular
  } cases[] = {
      {"the exact name among others",
       {Device(u"Disk", {u"GenDisk"}), Device(u"Adapter", {u"ROOT\\X", u"Vemto Networks VPN Adapter"})}, true, nullptr},
      {"another case", {Device(u"Adapter", {u"VEMTO NETWORKS vpn adapter"})}, true, nullptr},
      {"underscores for blanks", {Device(u"Adapter", {u"Vemto_Networks_VPN_Adapter"})}, true, nullptr},
      {"a device without hardware IDs is passed over silently",
       {Device(u"Bare", {}), Device(u"Adapter", {u"vemto_networks_vpn_adapter"})}, true, nullptr},
      {"a longer ID is no match", {Device(u"Adapter", {u"Vemto Networks VPN Adapter 2"})}, false, "device not found"},
      {"no devices at all", {}, false, "device not found"},
  };
  // Each case rebuilds the device list and clears the log, so a message from an earlier case
  // cannot satisfy this case's check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vemto_platform::DeviceManagerClear();
    for (const SimulatedDevice& d : c.devices) vemto_platform::DeviceManagerAdd(d);
    log_.lines.clear();
    DeviceSetup setup;
    // The search always uses the name with blanks. The cases vary only the form stored on the
    // device.
    EXPECT_EQ(c.found, setup.OpenDevice(u"Vemto Networks VPN Adapter"));
    if (c.logged) {
      EXPECT_TRUE(log_.contains(c.logged));
    }
    if (!c.found) continue;
    // Found: the selection is the adapter, so disabling it disables that one alone.
    ASSERT_TRUE(setup.EnableDevice(false));
    // In the first case "Disk" is enumerated first, yet it stays enabled. That shows the matching
    // device was selected, not merely the first one.
    for (const SimulatedDevice& d : vemto_platform::DeviceManagerDevices())
      EXPECT_EQ(d.name != u"Adapter", d.enabled) << std::string(d.name.begin(), d.name.end());
  }
}

TEST_F(DeviceSetupTest, SecondOpenFailsAndKeepsTheFirstDevice) {
  vemto_platform::DeviceManagerAdd(Device(u"First", {u"Vemto Networks VPN Adapter"}, false));
  vemto_platform::DeviceManagerAdd(Device(u"Second", {u"Other"}));
  DeviceSetup setup;
  ASSERT_TRUE(setup.OpenDevice(u"Vemto Networks VPN Adapter"));
  // The refused second open must not replace the selection. The next checks see the disabled
  // "First" device, not "Second".
  EXPECT_FALSE(setup.OpenDevice(u"Other"));
  EXPECT_TRUE(log_.contains("device already opened"));
  bool enabled = true;
  ASSERT_TRUE(setup.IsDeviceEnabled(enabled));
  EXPECT_FALSE(enabled);  // still the first device
  ASSERT_TRUE(setup.EnableDevice(true));
  ASSERT_TRUE(setup.IsDeviceEnabled(enabled));
  EXPECT_TRUE(enabled);
  // The enable reaches the simulated manager's own record of "First", the device added first.
  EXPECT_TRUE(vemto_platform::DeviceManagerDevices()[0].enabled);

  DeviceSetup empty;
  // An empty ID is rejected before any device is enumerated.
  EXPECT_FALSE(empty.OpenDevice(u""));
  EXPECT_TRUE(log_.contains("Failed to copy hardware ID string"));
}

TEST_F(DeviceSetupTest, PlatformFailuresAreLoggedAndFail) {
  vemto_platform::DeviceManagerAdd(Device(u"Adapter", {u"Vemto Networks VPN Adapter"}));
  struct Case {
    const char* function;
    DWORD error;
    bool opens;
    const char* logged;
  } cases[] = {
      {"SetupDiGetClassDevsW", ERROR_ACCESS_DENIED, false, "SetupDiGetClassDevs failed (error 0x5)"},
      {"SetupDiEnumDeviceInfo", ERROR_GEN_FAILURE, false, "SetupDiEnumDeviceInfo(0) failed (error 0x1f)"},
      // A property read failing otherwise than with the size goes on to the next device.
      {"SetupDiGetDeviceRegistryPropertyW", ERROR_ACCESS_DENIED, false,
       "SetupDiGetDeviceRegistryProperty failed (error 0x5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    log_.lines.clear();
    // Makes the named call fail with the given error; passing 0 afterwards clears the failure so
    // the next case runs normally.
    vemto_platform::DeviceManagerFailCall(c.function, c.error);
    DeviceSetup setup;
    // The enumeration case expects index 0 in its message, because the very first enumeration
    // fails.
    EXPECT_EQ(c.opens, setup.OpenDevice(u"Vemto Networks VPN Adapter"));
    EXPECT_TRUE(log_.contains(c.logged));
    vemto_platform::DeviceManagerFailCall(c.function, 0);
  }
  EXPECT_TRUE(log_.contains("device not found"));  // after the failed property read

  DeviceSetup setup;
  ASSERT_TRUE(setup.OpenDevice(u"Vemto Networks VPN Adapter"));
  log_.lines.clear();
  // The open already succeeded, so this failure is hit by GetConfigFlags. The test checks both the
  // platform message and the line IsDeviceEnabled logs on top of it.
  vemto_platform::DeviceManagerFailCall("SetupDiGetDeviceRegistryPropertyW", ERROR_ACCESS_DENIED);
  bool enabled = false;
  EXPECT_FALSE(setup.IsDeviceEnabled(enabled));
  EXPECT_TRUE(log_.contains("SetupDiGetDeviceRegistryProperty failed (error 0x5)"));
  EXPECT_TRUE(log_.contains("DeviceSetup::GetConfigFlags failed"));
  vemto_platform::DeviceManagerFailCall("SetupDiGetDeviceRegistryPropertyW", 0);
  vemto_platform::DeviceManagerFailCall("SetupDiSetClassInstallParamsW", ERROR_ACCESS_DENIED);
  // Each of EnableDevice's two calls failing alone is enough to make it fail.
  EXPECT_FALSE(setup.EnableDevice(true));
  EXPECT_TRUE(log_.contains("SetupDiSetClassInstallParams failed (error 0x5)"));
  vemto_platform::DeviceManagerFailCall("SetupDiSetClassInstallParamsW", 0);
  vemto_platform::DeviceManagerFailCall("SetupDiChangeState", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(setup.EnableDevice(true));
  EXPECT_TRUE(log_.contains("SetupDiChangeState failed (error 0x5)"));
  vemto_platform::DeviceManagerFailCall("SetupDiChangeState", 0);
}

}  // namespace
