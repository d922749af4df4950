// The NetIO strategy against the kernel in a namespace of the test's own: tables read with the
// interface metric added, writes through the adapter's device with it taken off, and what the
// device's capability and presence change.
#include "routing/net_io_api_route_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adapter/vpn_driver_helper.h"
#include "base/recording_log.h"
#include "platform/testing/test_netns.h"
#include "platform/vpn_device.h"
#include "routing/routing_test_util.h"

namespace {

using routing_test::Addr;
using routing_test::IndexOf;
using routing_test::SetInterfaceMetric;

// The device calls of one control code, in order.
std::vector<vemto_platform::VpnDeviceCall> CallsOf(DWORD code) {
  // Keeps the recorded calls in the order they were made, so index 0 is the earliest call of that
  // code even when calls of other codes came between them.
  std::vector<vemto_platform::VpnDeviceCall> out;
  for (const auto& call : vemto_platform::VpnDeviceCalls())
    if (call.code == code) out.push_back(call);
  return out;
}

// A recorded payload that is not exactly one row in size gives a zeroed row, so a control that
// carried the wrong row type shows up as metric 0 in the checks instead of being read as that
// type.
template <typename Row>
Row RowOf(const vemto_platform::VpnDeviceCall& call) {
  Row row{};
  if (call.input.size() == sizeof row) memcpy(&row, call.input.data(), sizeof row);
  return row;
}

class NetIoRouteTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable namespace the test is skipped rather than run against the host's own
    // routes.
    if (!ns_.skipReason().empty()) GTEST_SKIP() << ns_.skipReason();
    ASSERT_TRUE(ns_.AddQuietLink("nt0", "nt1"));
    ASSERT_TRUE(ns_.ip("addr add 10.9.0.1/24 dev nt0"));
    // nodad makes the address usable at once, with no wait for duplicate address detection.
    ASSERT_TRUE(ns_.ip("-6 addr add 2001:db8:9::1/64 dev nt0 nodad"));
    // The namespace is entered before IndexOf, so nt0's index is looked up inside it.
    ASSERT_TRUE(ns_.Enter());
    nt0_ = IndexOf(u"nt0");
    ASSERT_NE(0u, nt0_);
    // Interface metrics are kept per namespace by the layer: set, never assumed.
    SetInterfaceMetric(AF_INET, nt0_, 20);
    SetInterfaceMetric(AF_INET6, nt0_, 7);
    // Clears the calls recorded so far, so the counts read through CallsOf are this test's alone.
    vemto_platform::VpnDeviceReset();
    vemto_platform::VpnDeviceSetPresent(true);
    // With the IPv6 capability, entry writes go through the row-2 controls; the capability test
    // below clears it to see the old path.
    vemto_platform::VpnDeviceSetCapabilities(VPN_DRIVER_CAP_IPV6);
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    // Init answers 1 here; 0 would mean ConvertLengthToIpv4Mask could not be bound, as the last
    // test shows.
    ASSERT_EQ(1, table_.Init());
  }
  // Undoes SetUp in reverse order: the driver helper's device is closed before the device state is
  // reset and the namespace left. The log is printed only for a failed test.
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : log_.lines) printf("log: %s", line.c_str());
    UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
    vemto_platform::VpnDeviceReset();
    ns_.Leave();
    WSACleanup();
  }
  // An IPv4 /16 route on nt0 whose metric is an effective one: 25 means route metric 5 on
  // interface metric 20.
  MIB_IPFORWARDROW Row(const char* dest, const char* nextHop, DWORD metric) {
    MIB_IPFORWARDROW row{};
    row.dwForwardDest = Addr(dest);
    row.dwForwardMask = Addr("255.255.0.0");
    row.dwForwardNextHop = Addr(nextHop);
    row.dwForwardIfIndex = nt0_;
    row.dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
    row.dwForwardProto = MIB_IPPROTO_NETMGMT;
    row.dwForwardMetric1 = metric;
    return row;
  }
  // Next hop 2001:db8:9::2 lies in nt0's /64, so the kernel accepts the route on nt0.
  RouteEntry Entry6(const char* dest, UINT8 prefix, ULONG metric) {
    RouteEntry e{};
    auto& d = reinterpret_cast<SOCKADDR_IN6&>(e.Destination);
    d.sin6_family = AF_INET6;
    inet_pton(AF_INET6, dest, &d.sin6_addr);
    auto& n = reinterpret_cast<SOCKADDR_IN6&>(e.NextHop);
    n.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8:9::2", &n.sin6_addr);
    e.PrefixLength = prefix;
    e.InterfaceIndex = nt0_;
    e.Metric = metric;
    return e;
  }
  RouteEntry Entry4(const char* dest, ULONG metric) {
    RouteEntry e{};
    auto& d = reinterpret_cast<SOCKADDR_IN&>(e.Destination);
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = Addr(dest);
    auto& n = reinterpret_cast<SOCKADDR_IN&>(e.NextHop);
    n.sin_family = AF_INET;
    n.sin_addr.s_addr = Addr("10.9.0.2");
    e.PrefixLength = 16;
    e.InterfaceIndex = nt0_;
    e.Metric = metric;
    return e;
  }

  vemto_platform::TestNetns ns_{"netiort"};
  URecordingLog log_{U_LOG_DEBUG};
  CNetIOApiRouteTable table_;
  DWORD nt0_ = 0;
};

TEST_F(NetIoRouteTable, TablesShowRouteMetricPlusTheInterfaceMetricOfTheRowsOwnFamily) {
  // Kernel priorities 25 and 10: route metrics 5 and 3 on interface metrics 20 and 7.
  ASSERT_TRUE(ns_.ip("route add 10.70.0.0/16 via 10.9.0.2 dev nt0 metric 25"));
  ASSERT_TRUE(ns_.ip("-6 route add 2001:db8:70::/48 via 2001:db8:9::2 dev nt0 metric 10"));
  ROUTE_TABLE* routes = nullptr;
  // AF_UNSPEC reads both families into one table.
  ASSERT_EQ(NO_ERROR, table_.GetIpForwardTable2(AF_UNSPEC, &routes));
  PMIB_IPFORWARD_TABLE2 platform = nullptr;
  ASSERT_EQ(NO_ERROR, ::GetIpForwardTable2(AF_UNSPEC, &platform));
  // Equal counts let the loop below pair the two tables index by index.
  ASSERT_EQ(platform->NumEntries, routes->dwNumEntries);
  int seen = 0;
  for (ULONG i = 0; i < routes->dwNumEntries; ++i) {
    const RouteEntry& e = routes->table[i];
    if (e.InterfaceIndex != nt0_) continue;
    // Whatever the order of the rows: each takes its own family's interface metric.
    const ULONG interfaceMetric = e.Destination.ss_family == AF_INET ? 20 : 7;
    EXPECT_EQ(platform->Table[i].Metric + interfaceMetric, e.Metric) << i;
    if (e.Destination.ss_family == AF_INET && e.PrefixLength == 16 &&
        reinterpret_cast<const SOCKADDR_IN&>(e.Destination).sin_addr.s_addr == Addr("10.70.0.0")) {
      EXPECT_EQ(25u, e.Metric);
      ++seen;
    }
    // 2001:db8:70::/48 is the only /48 on nt0, so the prefix length alone picks it out.
    if (e.Destination.ss_family == AF_INET6 && e.PrefixLength == 48) {
      EXPECT_EQ(10u, e.Metric);
      ++seen;
    }
  }
  // Both added routes were found, once each.
  EXPECT_EQ(2, seen);
  ::FreeMibTable(platform);
  table_.FreeIpForwardTable2(routes);

  // The old table: the IPv4 rows alone, at their exact size, of type 3 with metrics 2 to 5 unused.
  ULONG size = 0;
  // A null buffer with size 0 is refused and the needed size written back.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), table_.GetIpForwardTable(nullptr, &size, TRUE));
  ASSERT_EQ(NO_ERROR, ::GetIpForwardTable2(AF_INET, &platform));
  // Four bytes of count, then one row for each IPv4 route: three routes would need 4 + 3 × 56 =
  // 172 bytes.
  EXPECT_EQ(4 + platform->NumEntries * sizeof(MIB_IPFORWARDROW), size);
  ::FreeMibTable(platform);
  std::vector<BYTE> buffer(size);
  auto* old = reinterpret_cast<PMIB_IPFORWARDTABLE>(buffer.data());
  // One byte short is refused too, and the exact size is written back again.
  ULONG small = size - 1;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), table_.GetIpForwardTable(old, &small, TRUE));
  EXPECT_EQ(size, small);
  ASSERT_EQ(NO_ERROR, table_.GetIpForwardTable(old, &size, TRUE));
  bool found = false;
  for (DWORD i = 0; i < old->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& row = old->table[i];
    // Every row is reported as type 3, even this gateway route added as indirect.
    EXPECT_EQ(static_cast<DWORD>(MIB_IPROUTE_TYPE_DIRECT), row.dwForwardType);
    for (DWORD m : {row.dwForwardMetric2, row.dwForwardMetric3, row.dwForwardMetric4, row.dwForwardMetric5})
      EXPECT_EQ(0xFFFFFFFFu, m);
    if (row.dwForwardDest == Addr("10.70.0.0")) {
      found = true;
      EXPECT_EQ(Addr("255.255.0.0"), row.dwForwardMask);
      EXPECT_EQ(Addr("10.9.0.2"), row.dwForwardNextHop);
      EXPECT_EQ(25u, row.dwForwardMetric1);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(NetIoRouteTable, OldRowWritesHandTheDriverTheRouteMetric) {
  // Effective 25 on interface metric 20: the driver gets 5, the kernel priority is 25 again.
  MIB_IPFORWARDROW row = Row("10.71.0.0", "10.9.0.2", 25);
  ASSERT_EQ(NO_ERROR, table_.CreateIpForwardEntry(&row));
  // Effective 25 minus interface metric 20 is what the caller's row now holds.
  EXPECT_EQ(5u, row.dwForwardMetric1);  // the create leaves the caller's row reduced
  auto adds = CallsOf(IOCTL_BVVPN_ADD_ROUTE);
  ASSERT_EQ(1u, adds.size());
  EXPECT_EQ(5u, RowOf<MIB_IPFORWARDROW>(adds[0]).dwForwardMetric1);
  EXPECT_NE(std::string::npos, ns_.ipOutput("route show 10.71.0.0/16").find("via 10.9.0.2 dev nt0 proto static metric 25"))
      << ns_.ipOutput("route show 10.71.0.0/16");

  // Below the interface metric: 0 to the driver.
  MIB_IPFORWARDROW low = Row("10.72.0.0", "10.9.0.2", 10);
  ASSERT_EQ(NO_ERROR, table_.CreateIpForwardEntry(&low));
  adds = CallsOf(IOCTL_BVVPN_ADD_ROUTE);
  ASSERT_EQ(2u, adds.size());
  // 10 minus 20 does not go below 0, so the kernel priority becomes 0 + 20 = 20 rather than the 10
  // asked for.
  EXPECT_EQ(0u, RowOf<MIB_IPFORWARDROW>(adds[1]).dwForwardMetric1);
  EXPECT_NE(std::string::npos, ns_.ipOutput("route show 10.72.0.0/16").find("metric 20"));

  MIB_IPFORWARDROW change = Row("10.71.0.0", "10.9.0.2", 30);
  ASSERT_EQ(NO_ERROR, table_.SetIpForwardEntry(&change));
  const auto sets = CallsOf(IOCTL_BVVPN_SET_ROUTE);
  ASSERT_EQ(1u, sets.size());
  // 30 minus 20 gives the driver 10; the kernel priority follows to 30.
  EXPECT_EQ(10u, RowOf<MIB_IPFORWARDROW>(sets[0]).dwForwardMetric1);
  EXPECT_NE(std::string::npos, ns_.ipOutput("route show 10.71.0.0/16").find("metric 30"));

  // The delete gives the caller's row back as it was.
  MIB_IPFORWARDROW gone = Row("10.71.0.0", "10.9.0.2", 30);
  ASSERT_EQ(NO_ERROR, table_.DeleteIpForwardEntry(&gone));
  EXPECT_EQ(30u, gone.dwForwardMetric1);
  const auto removes = CallsOf(IOCTL_BVVPN_REMOVE_ROUTE);
  ASSERT_EQ(1u, removes.size());
  // The driver still sees the reduced metric 10, though the caller's row is given back at 30.
  EXPECT_EQ(10u, RowOf<MIB_IPFORWARDROW>(removes[0]).dwForwardMetric1);
  // Empty output means the route is gone from the kernel.
  EXPECT_EQ("", ns_.ipOutput("route show 10.71.0.0/16"));

  // A refused control: 65, the driver helper logs the row.
  MIB_IPFORWARDROW again = Row("10.72.0.0", "10.9.0.2", 10);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NETWORK_ACCESS_DENIED), table_.CreateIpForwardEntry(&again));
}

TEST_F(NetIoRouteTable, EntryWritesUseTheNewRowsWhenTheDriverTakesThem) {
  RouteEntry v6 = Entry6("2001:db8:71::", 48, 12);
  ASSERT_EQ(NO_ERROR, table_.CreateIpForwardEntry2(&v6));
  EXPECT_EQ(12u, v6.Metric);  // the caller's entry keeps its metric
  const auto creates = CallsOf(IOCTL_BVVPN_CREATE_ROUTE2);
  ASSERT_EQ(1u, creates.size());
  // 12 minus the IPv6 interface metric 7 gives the driver 5.
  EXPECT_EQ(5u, RowOf<MIB_IPFORWARD_ROW2>(creates[0]).Metric);
  EXPECT_NE(std::string::npos,
            ns_.ipOutput("-6 route show 2001:db8:71::/48").find("via 2001:db8:9::2 dev nt0 proto static metric 12"))
      << ns_.ipOutput("-6 route show 2001:db8:71::/48");

  RouteEntry v4 = Entry4("10.73.0.0", 22);
  // 22 minus 20 goes to the driver; the kernel shows 22 again.
  ASSERT_EQ(NO_ERROR, table_.CreateIpForwardEntry2(&v4));
  EXPECT_NE(std::string::npos, ns_.ipOutput("route show 10.73.0.0/16").find("metric 22"));
  v4.Metric = 40;
  ASSERT_EQ(NO_ERROR, table_.SetIpForwardEntry2(&v4));
  // The set goes through the row-2 control as well, once.
  EXPECT_EQ(1u, CallsOf(IOCTL_BVVPN_SET_ROUTE2).size());
  EXPECT_NE(std::string::npos, ns_.ipOutput("route show 10.73.0.0/16").find("metric 40"));
  ASSERT_EQ(NO_ERROR, table_.DeleteIpForwardEntry2(&v6));
  ASSERT_EQ(NO_ERROR, table_.DeleteIpForwardEntry2(&v4));
  EXPECT_EQ("", ns_.ipOutput("-6 route show 2001:db8:71::/48"));
  EXPECT_EQ("", ns_.ipOutput("route show 10.73.0.0/16"));
  // With the capability, no entry write fell back to the old add control.
  EXPECT_TRUE(CallsOf(IOCTL_BVVPN_ADD_ROUTE).empty());

  // Deleting it twice: the driver refuses, the row is logged and 65 answered.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NETWORK_ACCESS_DENIED), table_.DeleteIpForwardEntry2(&v6));
  EXPECT_TRUE(log_.contains("Failed to delete route"));
}

TEST_F(NetIoRouteTable, WithoutTheIpv6CapabilityIpv4EntriesGoThroughTheOldControls) {
  // With no capability, IPv4 entries take the old row controls and IPv6 ones are refused.
  vemto_platform::VpnDeviceSetCapabilities(0);
  RouteEntry v4 = Entry4("10.74.0.0", 21);
  ASSERT_EQ(NO_ERROR, table_.CreateIpForwardEntry2(&v4));
  EXPECT_TRUE(CallsOf(IOCTL_BVVPN_CREATE_ROUTE2).empty());
  const auto adds = CallsOf(IOCTL_BVVPN_ADD_ROUTE);
  ASSERT_EQ(1u, adds.size());
  // 21 minus 20 leaves 1 in the old row's dwForwardMetric1.
  EXPECT_EQ(1u, RowOf<MIB_IPFORWARDROW>(adds[0]).dwForwardMetric1);
  EXPECT_NE(std::string::npos, ns_.ipOutput("route show 10.74.0.0/16").find("via 10.9.0.2 dev nt0 proto static metric 21"));

  RouteEntry v6 = Entry6("2001:db8:74::", 48, 9);
  // An IPv6 entry has no old row form, so it is refused, logged and never reaches the kernel.
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table_.CreateIpForwardEntry2(&v6));
  EXPECT_TRUE(log_.contains("Installed driver does not support IPv6"));
  EXPECT_EQ("", ns_.ipOutput("-6 route show 2001:db8:74::/48"));
}

TEST_F(NetIoRouteTable, InterfaceEntriesAndMetricsOfMissingInterfaces) {
  MIB_IPINTERFACE_ROW row{};
  row.Family = AF_INET;
  row.InterfaceIndex = nt0_;
  ASSERT_EQ(NO_ERROR, table_.GetIpInterfaceEntry(&row));
  row.Metric = 35;
  // The interface write goes through the driver, and the metric read below sees its effect.
  ASSERT_EQ(NO_ERROR, table_.SetIpInterfaceEntry(&row));  // through the driver
  EXPECT_EQ(1u, CallsOf(IOCTL_BVVPN_SET_INTERFACE).size());
  ULONG metric = 0;
  EXPECT_EQ(NO_ERROR, table_.GetInterfaceMetric(AF_INET, nt0_, &metric));
  EXPECT_EQ(35u, metric);

  metric = 0xDEAD;
  // Index 999 has no interface: still NO_ERROR, the metric 0, and the log shows 999 as 0x3e7.
  EXPECT_EQ(NO_ERROR, table_.GetInterfaceMetric(AF_INET, 999, &metric));
  EXPECT_EQ(0u, metric);
  EXPECT_TRUE(log_.contains("Failed to get IP interface entry for Interface Index 0x3e7 (status: 0x490)"));
}

TEST_F(NetIoRouteTable, WithoutTheDeviceWritesAnswer65) {
  // The open device is closed and the device marked absent, so the helper cannot open it again.
  UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
  vemto_platform::VpnDeviceSetPresent(false);
  MIB_IPFORWARDROW row = Row("10.75.0.0", "10.9.0.2", 25);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NETWORK_ACCESS_DENIED), table_.CreateIpForwardEntry(&row));
  // A failed write leaves the caller's row at its effective 25.
  EXPECT_EQ(25u, row.dwForwardMetric1);
  RouteEntry v6 = Entry6("2001:db8:75::", 48, 9);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NETWORK_ACCESS_DENIED), table_.CreateIpForwardEntry2(&v6));
  EXPECT_TRUE(log_.contains("Failed to initialize driver helper (error: 0x"));
  EXPECT_EQ("", ns_.ipOutput("route show 10.75.0.0/16"));
}

// Without ConvertLengthToIpv4Mask, Init answers 0 and the reads it serves answer
// ERROR_CALL_NOT_IMPLEMENTED, while writes still reach the driver and the kernel.
TEST_F(NetIoRouteTable, InitWithoutConvertLengthToIpv4MaskLeavesNothingBound) {
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "ConvertLengthToIpv4Mask", true);
  CNetIOApiRouteTable table;
  const int init = table.Init();
  // The procedure is restored straight after Init, so only this table's binding saw it missing.
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "ConvertLengthToIpv4Mask", false);
  EXPECT_EQ(0, init);
  EXPECT_TRUE(log_.contains("Failed to get procedure address"));
  ULONG size = 0;
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.GetIpForwardTable(nullptr, &size, FALSE));
  ROUTE_TABLE* routes = nullptr;
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.GetIpForwardTable2(AF_UNSPEC, &routes));
  // The metric read falls back to 0 as well.
  EXPECT_EQ(0u, table.GetInterfaceMetric(AF_INET, nt0_));
  // The writes do not need the library.
  MIB_IPFORWARDROW row = Row("10.76.0.0", "10.9.0.2", 5);
  EXPECT_EQ(NO_ERROR, table.CreateIpForwardEntry(&row));
  EXPECT_NE(std::string::npos, ns_.ipOutput("route show 10.76.0.0/16").find("via 10.9.0.2"));
}

}  // namespace
