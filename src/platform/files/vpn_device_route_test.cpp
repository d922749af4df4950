// The simulated adapter device's route and interface controls, applied to the kernel of a
// namespace the test makes and compared with what `ip` shows.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/interface_metrics.h"
#include "platform/testing/test_netns.h"
#include "platform/vpn_device.h"
#include "platform/windows.h"

namespace {

// Control codes for the route and interface rows; each test pairs a code with the row type it
// takes, passed whole as the input buffer.
const DWORD kAddRoute = 0x97010000u, kRemoveRoute = 0x97010004u, kSetRoute = 0x97010008u;
const DWORD kCreateRoute2 = 0x97010020u, kDeleteRoute2 = 0x97010024u, kSetRoute2 = 0x97010028u;
const DWORD kSetInterface = 0x9701002Cu;

// Parses dotted IPv4 text into a network-order address. A string that does not parse fails the
// expectation and returns 0.
DWORD V4(const char* text) {
  DWORD a = 0;
  EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
  return a;
}

// vd0 10.80.1.1/24 and fd00:80::1/64 on a veth pair, the device present with the capability word
// given, a handle open.
class VpnDeviceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    vemto_platform::VpnDeviceReset();
    // A namespace that could not be made gives a non-empty skip reason. The reset above has
    // already run, so the device's state is cleared either way.
    if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
    vemto_platform::ResetInterfaceMetrics();
    ASSERT_TRUE(ns.AddQuietLink("vd0", "vd1"));
    ASSERT_TRUE(ns.ip("addr add 10.80.1.1/24 dev vd0"));
    ASSERT_TRUE(ns.ip("-6 addr add fd00:80::1/64 dev vd0 nodad"));
    std::string line = ns.ipOutput("-o link show vd0");
    // `ip -o link` prints one line that begins with the interface index and a colon, as in "5:
    // vd0@vd1: ...". The text before the first ':' is therefore vd0's index, which every row below
    // names.
    vd0 = static_cast<DWORD>(std::stoul(line.substr(0, line.find(':'))));
    vemto_platform::VpnDeviceSetPresent(true);
    // The row tests depend on this capability word: with it the newer route rows are answered, and
    // RowsOfBothFamiliesCreateSetAndDelete later switches to 0x18, under which they are refused.
    vemto_platform::VpnDeviceSetCapabilities(0x20);
    device = CreateFileW(u"\\\\.\\bvvpndrv", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    // The namespace is entered last, after the addresses are set and the handle is open. TearDown
    // leaves it before closing the handle.
    ASSERT_TRUE(ns.Enter());
  }
  void TearDown() override {
    ns.Leave();
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    vemto_platform::VpnDeviceReset();
    vemto_platform::ResetInterfaceMetrics();  // the interface metric one test set is kept by the layer
  }

  // The control's result: ERROR_SUCCESS, or the last error of the failed call.
  template <typename Row>
  DWORD Control(DWORD code, const Row& row) {
    // Starts non-zero so the check below proves the device wrote zero back rather than leaving the
    // value untouched.
    DWORD returned = 7;
    // Cleared so a failure that sets no error is caught by the EXPECT_NE below instead of passing
    // with a stale code.
    SetLastError(0);
    // DeviceIoControl takes a non-const input buffer, hence the cast. The whole row is passed, so
    // the input size is the struct's size.
    if (DeviceIoControl(device, code, const_cast<Row*>(&row), sizeof row, nullptr, 0, &returned, nullptr)) {
      EXPECT_EQ(0u, returned);
      return ERROR_SUCCESS;
    }
    const DWORD error = GetLastError();
    EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), error);
    return error;
  }

  // Builds an old-style IPv4 route on vd0 via `hop`, value-initialised so every field not set here
  // is zero.
  MIB_IPFORWARDROW Row(const char* dest, const char* mask, const char* hop, DWORD metric) {
    MIB_IPFORWARDROW r{};
    r.dwForwardDest = V4(dest);
    r.dwForwardMask = V4(mask);
    r.dwForwardNextHop = V4(hop);
    r.dwForwardIfIndex = vd0;
    r.dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
    r.dwForwardProto = MIB_IPPROTO_NETMGMT;
    r.dwForwardMetric1 = metric;
    return r;
  }

  MIB_IPFORWARD_ROW2 Row2(int family, const char* dest, UINT8 prefix, const char* hop, ULONG metric) {
    MIB_IPFORWARD_ROW2 r;
    // Defaults come first; interface, prefix, next hop, metric and protocol are then overwritten.
    InitializeIpForwardEntry(&r);
    r.InterfaceIndex = vd0;
    r.DestinationPrefix.PrefixLength = prefix;
    // Prefix and next hop both carry the family, which selects the union member filled below.
    r.DestinationPrefix.Prefix.si_family = static_cast<ADDRESS_FAMILY>(family);
    r.NextHop.si_family = static_cast<ADDRESS_FAMILY>(family);
    if (family == AF_INET) {
      EXPECT_EQ(1, inet_pton(AF_INET, dest, &r.DestinationPrefix.Prefix.Ipv4.sin_addr));
      EXPECT_EQ(1, inet_pton(AF_INET, hop, &r.NextHop.Ipv4.sin_addr));
    } else {
      EXPECT_EQ(1, inet_pton(AF_INET6, dest, &r.DestinationPrefix.Prefix.Ipv6.sin6_addr));
      EXPECT_EQ(1, inet_pton(AF_INET6, hop, &r.NextHop.Ipv6.sin6_addr));
    }
    r.Metric = metric;
    r.Protocol = MIB_IPPROTO_NETMGMT;
    return r;
  }

  std::string Shown(const std::string& args) { return ns.ipOutput(args); }

  // The test namespace; its skipReason is non-empty when it could not be set up.
  vemto_platform::TestNetns ns{"vpndev"};
  DWORD vd0 = 0;
  HANDLE device = INVALID_HANDLE_VALUE;
};

// The calls run in order: add (ok), add again (already exists), set (ok), remove (ok), remove (not
// found), set (not found). That gives the six records checked at the end.
TEST_F(VpnDeviceRoutes, OldRowControlsAddSetAndRemove) {
  MIB_IPFORWARDROW row = Row("198.51.100.0", "255.255.255.0", "10.80.1.9", 7);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Control(kAddRoute, row));
  std::string shown = Shown("-4 route show 198.51.100.0/24");
  EXPECT_NE(std::string::npos, shown.find("via 10.80.1.9 dev vd0")) << shown;
  EXPECT_NE(std::string::npos, shown.find("metric 7")) << shown;
  EXPECT_EQ(static_cast<DWORD>(ERROR_OBJECT_ALREADY_EXISTS), Control(kAddRoute, row));

  row.dwForwardMetric1 = 9;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Control(kSetRoute, row));
  shown = Shown("-4 route show 198.51.100.0/24");
  EXPECT_NE(std::string::npos, shown.find("metric 9")) << shown;

  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Control(kRemoveRoute, row));
  // Empty `ip` output means the kernel holds no route for that prefix.
  EXPECT_EQ("", Shown("-4 route show 198.51.100.0/24"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), Control(kRemoveRoute, row));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), Control(kSetRoute, row));

  // Every call is recorded with its answer.
  const std::vector<vemto_platform::VpnDeviceCall> calls = vemto_platform::VpnDeviceCalls();
  ASSERT_EQ(6u, calls.size());
  EXPECT_EQ(static_cast<DWORD>(ERROR_OBJECT_ALREADY_EXISTS), calls[1].error);
  EXPECT_EQ(kRemoveRoute, calls[3].code);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), calls[3].error);
  // 56 bytes is the whole MIB_IPFORWARDROW (14 DWORDs), so the record keeps exactly the input
  // passed.
  EXPECT_EQ(56u, calls[3].input.size());
}

TEST_F(VpnDeviceRoutes, RowsOfBothFamiliesCreateSetAndDelete) {
  struct Case {
    int family;
    const char* dest;
    UINT8 prefix;
    const char* hop;
    const char* show;
    const char* shownHop;
  } cases[] = {
      {AF_INET, "203.0.113.0", 24, "10.80.1.9", "-4 route show 203.0.113.0/24", "via 10.80.1.9 dev vd0"},
      {AF_INET6, "2001:db8:5::", 48, "fd00:80::9", "-6 route show 2001:db8:5::/48", "via fd00:80::9 dev vd0"},
      {AF_INET, "192.0.2.0", 25, "0.0.0.0", "-4 route show 192.0.2.0/25", "dev vd0"},
  };
  // In the third case the all-zero next hop makes an on-link route, which `ip` shows as "dev vd0"
  // with no via.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    MIB_IPFORWARD_ROW2 row = Row2(c.family, c.dest, c.prefix, c.hop, 12);
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Control(kCreateRoute2, row));
    std::string shown = Shown(c.show);
    EXPECT_NE(std::string::npos, shown.find(c.shownHop)) << shown;
    EXPECT_NE(std::string::npos, shown.find("metric 12")) << shown;
    // A second create of the same row is refused, as the old add is.
    EXPECT_EQ(static_cast<DWORD>(ERROR_OBJECT_ALREADY_EXISTS), Control(kCreateRoute2, row));
    row.Metric = 15;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Control(kSetRoute2, row));
    shown = Shown(c.show);
    EXPECT_NE(std::string::npos, shown.find("metric 15")) << shown;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Control(kDeleteRoute2, row));
    EXPECT_EQ("", Shown(c.show));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), Control(kDeleteRoute2, row));
  }

  // A driver without the capability does not know the newer rows.
  vemto_platform::VpnDeviceSetCapabilities(0x18);
  // The create is refused, and the empty show below checks that the kernel was left untouched.
  MIB_IPFORWARD_ROW2 row = Row2(AF_INET6, "2001:db8:6::", 48, "fd00:80::9", 3);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), Control(kCreateRoute2, row));
  EXPECT_EQ("", Shown("-6 route show 2001:db8:6::/48"));
}

TEST_F(VpnDeviceRoutes, InterfaceMetricIsKeptAndAddsToTheRoutesPriority) {
  MIB_IPINTERFACE_ROW interfaceRow;
  memset(&interfaceRow, 0, sizeof interfaceRow);
  interfaceRow.Family = AF_INET;
  interfaceRow.InterfaceIndex = vd0;
  // The row is read from the layer first, so only Metric and UseAutomaticMetric differ in what is
  // sent.
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetIpInterfaceEntry(&interfaceRow));
  interfaceRow.Metric = 20;
  interfaceRow.UseAutomaticMetric = FALSE;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Control(kSetInterface, interfaceRow));
  MIB_IPINTERFACE_ROW read;
  memset(&read, 0, sizeof read);
  read.Family = AF_INET;
  read.InterfaceIndex = vd0;
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetIpInterfaceEntry(&read));
  EXPECT_EQ(20u, read.Metric);
  EXPECT_FALSE(read.UseAutomaticMetric);

  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Control(kAddRoute, Row("198.51.100.0", "255.255.255.0", "10.80.1.9", 5)));
  const std::string shown = Shown("-4 route show 198.51.100.0/24");
  // The route metric 5 plus the interface metric 20 gives the kernel route metric 25.
  EXPECT_NE(std::string::npos, shown.find("metric 25")) << shown;

  interfaceRow.InterfaceLuid.Value = 0;  // the LUID names the interface before the index does
  interfaceRow.InterfaceIndex = 9999;
  // Index 9999 names no interface in the namespace, so the set fails with ERROR_NOT_FOUND.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), Control(kSetInterface, interfaceRow));
}

// A route control waits on the kernel outside the device's lock: other calls go on meanwhile,
// and every call is recorded once with its own answer.
TEST_F(VpnDeviceRoutes, RouteControlsAndOtherCallsFromSeveralThreads) {
  // Twenty add/remove pairs on this thread run against 200 fast PPP mode switches on another
  // thread, all on the same handle.
  const int kRounds = 20, kSwitches = 200;
  std::thread switcher([&] {
    DWORD flag = 1, returned = 0;
    for (int i = 0; i < kSwitches; ++i)
      EXPECT_TRUE(DeviceIoControl(device, 0x97010018u, &flag, sizeof flag, nullptr, 0, &returned, nullptr));
  });
  MIB_IPFORWARDROW row = Row("198.51.100.0", "255.255.255.0", "10.80.1.9", 3);
  for (int i = 0; i < kRounds; ++i) {
    // Each add succeeds because the previous round's remove has returned before it is issued.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Control(kAddRoute, row));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), Control(kRemoveRoute, row));
  }
  switcher.join();
  int adds = 0, switches = 0;
  // Every recorded call from either thread succeeded. Counting by code shows that no call was lost
  // or recorded twice.
  for (const vemto_platform::VpnDeviceCall& call : vemto_platform::VpnDeviceCalls()) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), call.error);
    adds += call.code == kAddRoute;
    switches += call.code == 0x97010018u;
  }
  EXPECT_EQ(kRounds, adds);
  EXPECT_EQ(kSwitches, switches);
  // Every add was matched by a remove, so the prefix is absent at the end.
  EXPECT_EQ("", Shown("-4 route show 198.51.100.0/24"));
}

}  // namespace
