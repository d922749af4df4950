// The simulated device manager through the device-setup functions, and the RAS devices it gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/setupapi.h"
#include "platform/windows.h"

namespace {

using vemto_platform::SimulatedDevice;

// Builds a simulated device; by default it is present, enabled and not a RAS device, so each test
// states only what differs.
SimulatedDevice Device(const std::u16string& name, std::vector<std::u16string> ids, bool present = true,
                       bool enabled = true, bool ras = false) {
  SimulatedDevice d;
  d.name = name;
  d.hardwareIds = std::move(ids);
  d.present = present;
  d.enabled = enabled;
  d.rasDevice = ras;
  return d;
}

class DeviceManager : public ::testing::Test {
 protected:
  // Clearing the manager first means each test sees only the devices it adds. Resetting afterwards
  // restores the starting list, which holds the single adapter.
  void SetUp() override { vemto_platform::DeviceManagerClear(); }
  void TearDown() override { vemto_platform::DeviceManagerReset(); }

  // Every SP_DEVINFO_DATA passed in needs cbSize set to its own size; a record of any other size
  // is refused with ERROR_INVALID_USER_BUFFER.
  static SP_DEVINFO_DATA Data() {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    return data;
  }
  // The hardware IDs of each member of a set, read the way callers do: size first.
  static std::vector<std::u16string> Ids(HDEVINFO set, SP_DEVINFO_DATA* data) {
    DWORD size = 0, type = 0;
    // The first call, with no buffer and a size of zero, must fail and report the byte count
    // needed in size.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, data, SPDRP_HARDWAREID, &type, nullptr, 0, &size));
    // Any other error, such as ERROR_INVALID_DATA for a device with no IDs, yields an empty list.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
    std::vector<BYTE> buffer(size);
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, data, SPDRP_HARDWAREID, &type, buffer.data(), size, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), type);
    // size is in bytes and each char16_t takes two, so the string holds size / 2 characters, the
    // zeros included.
    std::u16string all(reinterpret_cast<const char16_t*>(buffer.data()), size / 2);
    // A REG_MULTI_SZ ends with the last string's terminator followed by an empty string.
    EXPECT_EQ(std::u16string(2, u'\0'), all.substr(all.size() - 2)) << "ends with two zeros";
    std::vector<std::u16string> ids;
    // Each pass takes the text from at up to the next zero and then jumps past that zero; the loop
    // stops on the empty string. For example, "A\0B\0\0" gives "A" and "B".
    for (size_t at = 0; at < all.size() && all[at]; at = all.find(u'\0', at) + 1) ids.push_back(all.substr(at, all.find(u'\0', at) - at));
    return ids;
  }
};

TEST_F(DeviceManager, StartsWithTheAdapterWhenATunDeviceCanBeMade) {
  // SetUp cleared the manager, so the starting list is rebuilt here.
  vemto_platform::DeviceManagerReset();
  const auto devices = vemto_platform::DeviceManagerDevices();
  ASSERT_EQ(1u, devices.size());
  EXPECT_EQ(std::u16string(u"Vemto Networks VPN Adapter"), devices[0].name);
  EXPECT_EQ(std::vector<std::u16string>{u"Vemto Networks VPN Adapter"}, devices[0].hardwareIds);
  EXPECT_TRUE(devices[0].rasDevice);
  // The adapter is enabled exactly when it is present.
  EXPECT_EQ(devices[0].present, devices[0].enabled);
  // Where TUN devices can be made (the tests that dial need it), the adapter is there.
  if (access("/dev/net/tun", R_OK | W_OK) == 0 && geteuid() == 0) {
    EXPECT_TRUE(devices[0].present);
  }
}

// Disk has two IDs, "No IDs" has none, Gone is absent and Off is present but disabled.
TEST_F(DeviceManager, SetsListDevicesWithTheSizeProtocolOfTheirProperties) {
  vemto_platform::DeviceManagerAdd(Device(u"Disk", {u"DISK&VEN_X", u"GenDisk"}));
  vemto_platform::DeviceManagerAdd(Device(u"No IDs", {}));
  vemto_platform::DeviceManagerAdd(Device(u"Gone", {u"GONE"}, false));
  vemto_platform::DeviceManagerAdd(Device(u"Off", {u"OFF"}, true, false));

  struct Case {
    DWORD flags;
    std::vector<std::u16string> names;
  } cases[] = {
      {DIGCF_ALLCLASSES | DIGCF_PRESENT, {u"Disk", u"No IDs", u"Off"}},
      {DIGCF_ALLCLASSES, {u"Disk", u"No IDs", u"Gone", u"Off"}},
  };
  for (const Case& c : cases) {
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, c.flags);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    std::vector<std::u16string> names;
    SP_DEVINFO_DATA data = Data();
    DWORD i = 0;
    // The index runs until the call fails; the error then has to be ERROR_NO_MORE_ITEMS, not some
    // other failure.
    for (; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
      WCHAR name[64];
      DWORD size = 0;
      // sizeof name is 128 bytes, which is room for 64 WCHARs and enough for these short names.
      ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_FRIENDLYNAME, nullptr,
                                                    reinterpret_cast<BYTE*>(name), sizeof name, &size));
      names.push_back(name);
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    EXPECT_EQ(c.names, names);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  }

  HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  SP_DEVINFO_DATA data = Data();
  // Index 0 of the present-only set is Disk, the first device added.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  EXPECT_EQ((std::vector<std::u16string>{u"DISK&VEN_X", u"GenDisk"}), Ids(set, &data));
  // The first read fails with the size; a buffer one byte short fails the same way.
  DWORD size = 0;
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  // "DISK&VEN_X" is 10 characters plus a zero, "GenDisk" is 7 plus a zero, and one more zero ends
  // the list: 20 characters, or 40 bytes.
  EXPECT_EQ((11u + 8u + 1u) * 2u, size);
  std::vector<BYTE> shortBuffer(size - 1);
  DWORD again = 0;
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, nullptr, shortBuffer.data(), size - 1, &again));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  // A refused read still reports the full size needed, not the size of the buffer given.
  EXPECT_EQ(size, again);
  // A device without hardware IDs.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &data));
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size));
  // An empty ID list fails outright instead of reporting a size, so the size-first read ends after
  // its first call.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
  // A record of the wrong size, a destroyed set.
  SP_DEVINFO_DATA wrong = Data();
  // Any cbSize other than sizeof(SP_DEVINFO_DATA) is refused.
  wrong.cbSize = 28;
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &wrong));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_USER_BUFFER), GetLastError());
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // Once the set is destroyed, its handle is invalid for enumeration and for a second destroy.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  // DIGCF_DEVICEINTERFACE cannot be used here and gives INVALID_HANDLE_VALUE with
  // ERROR_INVALID_FLAGS.
  EXPECT_EQ(INVALID_HANDLE_VALUE, SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
}

TEST_F(DeviceManager, ConfigFlagsFollowAPropertyChange) {
  // The device is present, disabled and a RAS device, so its config flags start at
  // CONFIGFLAG_DISABLED.
  vemto_platform::DeviceManagerAdd(Device(u"Adapter", {u"ADAPTER"}, true, false, true));
  HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  SP_DEVINFO_DATA data = Data();
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  auto flags = [&] {
    // The value starts at 0xFF, so a read that wrote nothing would show as a mismatch.
    DWORD value = 0xFF, type = 0;
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_CONFIGFLAGS, &type, reinterpret_cast<BYTE*>(&value),
                                                  sizeof value, nullptr));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    return value;
  };
  EXPECT_EQ(static_cast<DWORD>(CONFIGFLAG_DISABLED), flags());
  EXPECT_FALSE(SetupDiChangeState(set, &data));  // nothing to apply yet
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_CLASSINSTALL_PARAMS), GetLastError());

  SP_PROPCHANGE_PARAMS params{};
  params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
  params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  params.Scope = DICS_FLAG_GLOBAL;
  // Each step gives the change, the size passed as the params size, whether the params are
  // accepted, and the config flags expected afterwards.
  struct Step {
    DWORD change;
    DWORD size;
    bool takes;
    DWORD flagsAfter;
  } steps[] = {
      {DICS_ENABLE, 20, true, 0},
      {DICS_DISABLE, 20, true, CONFIGFLAG_DISABLED},
      {DICS_ENABLE, 16, false, CONFIGFLAG_DISABLED},  // a record of the wrong size is refused
      {9, 20, false, CONFIGFLAG_DISABLED},            // no such change
      {DICS_PROPCHANGE, 20, true, CONFIGFLAG_DISABLED},
      {DICS_ENABLE, 20, true, 0},
  };
  // A refused step is never applied, so the flags stay as the step before left them.
  // DICS_PROPCHANGE leaves enabled or disabled as it was.
  for (const Step& s : steps) {
    params.StateChange = s.change;
    if (s.takes) {
      // A size of 20 is accepted and 16 is refused; only accepted params reach SetupDiChangeState.
      ASSERT_TRUE(SetupDiSetClassInstallParamsW(set, &data, &params.ClassInstallHeader, s.size));
      ASSERT_TRUE(SetupDiChangeState(set, &data));
    } else {
      EXPECT_FALSE(SetupDiSetClassInstallParamsW(set, &data, &params.ClassInstallHeader, s.size));
      EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
    EXPECT_EQ(s.flagsAfter, flags());
  }
  // The last step enabled the device, and DeviceManagerDevices shows it.
  EXPECT_TRUE(vemto_platform::DeviceManagerDevices()[0].enabled);  // the change reached the manager
  // Armed failures, as a caller's failure paths need them.
  vemto_platform::DeviceManagerFailCall("SetupDiChangeState", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetupDiChangeState(set, &data));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  vemto_platform::DeviceManagerFailCall("SetupDiChangeState", 0);
  EXPECT_TRUE(SetupDiChangeState(set, &data));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// Only RAS devices that are both present and enabled are listed: Disk is not RAS, (2) is disabled
// and (3) is absent, which leaves two.
TEST_F(DeviceManager, RasDevicesArePresentEnabledAdapters) {
  vemto_platform::DeviceManagerAdd(Device(u"Disk", {u"DISK"}));
  vemto_platform::DeviceManagerAdd(Device(u"Vemto Networks VPN Adapter", {u"x"}, true, true, true));
  vemto_platform::DeviceManagerAdd(Device(u"Vemto Networks VPN Adapter (2)", {u"x"}, true, false, true));
  vemto_platform::DeviceManagerAdd(Device(u"Vemto Networks VPN Adapter (3)", {u"x"}, false, true, true));
  vemto_platform::DeviceManagerAdd(Device(u"Vemto Networks VPN Adapter (5)", {u"x"}, true, true, true));

  DWORD size = 0, count = 0;
  // A null buffer reports the bytes needed, 296 for each of the two entries, along with the count.
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_TOO_SMALL), RasEnumDevicesW(nullptr, &size, &count));
  EXPECT_EQ(2u * 296u, size);
  EXPECT_EQ(2u, count);
  std::vector<RASDEVINFOW> devices(3);
  // The first entry's dwSize is checked before anything else; 300 gives ERROR_INVALID_SIZE.
  devices[0].dwSize = 300;
  size = 3 * sizeof(RASDEVINFOW);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SIZE), RasEnumDevicesW(devices.data(), &size, &count));
  devices[0].dwSize = sizeof(RASDEVINFOW);
  // This is room for one entry when two are needed.
  size = sizeof(RASDEVINFOW);
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_TOO_SMALL), RasEnumDevicesW(devices.data(), &size, &count));
  size = 3 * sizeof(RASDEVINFOW);
  ASSERT_EQ(0u, RasEnumDevicesW(devices.data(), &size, &count));
  ASSERT_EQ(2u, count);
  // On success, size becomes the bytes written, 592, not the larger buffer that was given.
  EXPECT_EQ(2u * 296u, size);
  EXPECT_EQ(std::u16string(u"vpn"), devices[0].szDeviceType);
  EXPECT_EQ(std::u16string(u"Vemto Networks VPN Adapter"), devices[0].szDeviceName);
  EXPECT_EQ(std::u16string(u"Vemto Networks VPN Adapter (5)"), devices[1].szDeviceName);
  // Without a size pointer, the call fails with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), RasEnumDevicesW(devices.data(), nullptr, &count));

  // Enabled through the device manager, it joins the list.
  vemto_platform::DeviceManagerSetEnabled(u"Vemto Networks VPN Adapter (2)", true);
  // The earlier call set size to 592, so it is restored to the three-entry buffer before the next
  // call.
  size = 3 * sizeof(RASDEVINFOW);
  ASSERT_EQ(0u, RasEnumDevicesW(devices.data(), &size, &count));
  EXPECT_EQ(3u, count);
  // With no devices at all, a null buffer succeeds with a count of zero.
  vemto_platform::DeviceManagerClear();
  EXPECT_EQ(0u, RasEnumDevicesW(nullptr, &size, &count));
  EXPECT_EQ(0u, count);
}

}  // namespace
