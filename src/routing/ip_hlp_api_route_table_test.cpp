// The IP Helper strategy against the kernel's routes in a namespace of the test's own: where the
// old-form writes go with and without the "RemoteAccess" service (the systemctl stand-in below a
// test root), the fallbacks of missing procedures, the read loop under a failing netlink read, and
// best routes.
#include "routing/ip_hlp_api_route_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "adapter/vpn_driver_helper.h"
#include "base/recording_log.h"
#include "platform/syscall_faults.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "platform/vpn_device.h"
#include "routing/routing_test_util.h"

namespace {

using routing_test::Addr;
using routing_test::IndexOf;

// Copies the raw bytes of a struct so they can be compared with the input recorded for a device
// call.
std::vector<BYTE> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const BYTE*>(p);
  return std::vector<BYTE>(b, b + n);
}

// Counts the recorded device calls with one control code. Because SetUp and TearDown reset the
// device, the count covers only the current test.
int CallsOf(DWORD code) {
  int n = 0;
  for (const auto& call : vemto_platform::VpnDeviceCalls()) n += call.code == code;
  return n;
}

// A namespace with two veths (rt0 10.9.0.1/24, 2001:db8:9::1/64; rt2 10.8.0.1/24), entered by
// the test's thread; the adapter's device present with IPv6 routes; a test root whose systemctl
// is the stand-in.
class IpHlpRouteTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable namespace, every test in the fixture is skipped rather than failed.
    if (!ns_.skipReason().empty()) GTEST_SKIP() << ns_.skipReason();
    // Parents come before children in the list because mkdir makes one level at a time.
    for (const char* dir : {"/usr", "/usr/bin", "/run", "/run/systemd", "/run/systemd/system", "/run/standin"})
      mkdir((root_.path() + dir).c_str(), 0755);
    std::ofstream(root_.path() + "/usr/bin/systemctl") << vemto_test::ReadWholeFile(VEMTO_SYSTEMCTL_STANDIN);
    // The copied file must be executable, or the service-state query cannot run it.
    chmod((root_.path() + "/usr/bin/systemctl").c_str(), 0755);
    ASSERT_TRUE(ns_.AddQuietLink("rt0", "rt1"));
    ASSERT_TRUE(ns_.AddQuietLink("rt2", "rt3"));
    ASSERT_TRUE(ns_.ip("addr add 10.9.0.1/24 dev rt0"));
    ASSERT_TRUE(ns_.ip("-6 addr add 2001:db8:9::1/64 dev rt0 nodad"));
    ASSERT_TRUE(ns_.ip("addr add 10.8.0.1/24 dev rt2"));
    // The addresses and links are set up from outside, and only then is the namespace entered by
    // this thread.
    ASSERT_TRUE(ns_.Enter());
    rt0_ = IndexOf(u"rt0");
    rt2_ = IndexOf(u"rt2");
    // An index of 0 would make the rows built below name no interface, so each index is asserted
    // first.
    ASSERT_NE(0u, rt0_);
    ASSERT_NE(0u, rt2_);
    vemto_platform::VpnDeviceReset();
    vemto_platform::VpnDeviceSetPresent(true);
    // The IPv6 capability bit is set so that new-form driver writes are not refused with 120.
    vemto_platform::VpnDeviceSetCapabilities(VPN_DRIVER_CAP_IPV6);
    WSADATA data;
    // Started here and ended in TearDown, so each test has a matching pair around its use of
    // inet_pton and the socket calls.
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  void TearDown() override {
    // The recorded log is printed only for a failed test, to keep passing runs quiet.
    if (HasFailure())
      for (const std::string& line : log_.lines) printf("log: %s", line.c_str());
    // Closing the device makes the next test's driver calls start from an unopened device.
    UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
    vemto_platform::VpnDeviceReset();
    ns_.Leave();
    WSACleanup();
  }
  void RemoteAccessRuns(bool running) {
    // Writing this process's own pid makes the service read as running (state 4, as logged), while
    // 0 makes it read as stopped (state 1).
    std::ofstream(root_.path() + "/run/standin/RemoteAccess.service.pid") << (running ? getpid() : 0) << "\n";
  }
  // Builds an indirect route row with management protocol. Metrics 2 to 5 are set to all ones, the
  // unused marker.
  MIB_IPFORWARDROW Row(const char* dest, const char* mask, const char* nextHop, DWORD index, DWORD metric) {
    MIB_IPFORWARDROW row{};
    row.dwForwardDest = Addr(dest);
    row.dwForwardMask = Addr(mask);
    row.dwForwardNextHop = Addr(nextHop);
    row.dwForwardIfIndex = index;
    row.dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
    row.dwForwardProto = MIB_IPPROTO_NETMGMT;
    row.dwForwardMetric1 = metric;
    row.dwForwardMetric2 = row.dwForwardMetric3 = row.dwForwardMetric4 = row.dwForwardMetric5 = 0xFFFFFFFF;
    return row;
  }

  // Declared before the namespace, so the root is built first and torn down last.
  vemto_platform::TestRoot root_;
  vemto_platform::TestNetns ns_{"iphlprt"};
  // Records at debug level so the tests can search for the ENTER and result messages.
  URecordingLog log_{U_LOG_DEBUG};
  DWORD rt0_ = 0, rt2_ = 0;
};

TEST_F(IpHlpRouteTable, WithRemoteAccessRunningOldFormWritesGoStraightToTheDriver) {
  RemoteAccessRuns(true);
  CIpHlpApiRouteTable table;
  ASSERT_EQ(1, table.Init());
  EXPECT_TRUE(log_.contains("RemoteAccess service state, 4"));
  MIB_IPFORWARDROW row = Row("10.50.0.0", "255.255.0.0", "10.9.0.2", rt0_, 5);
  // The running state was read during Init, so this create goes to the driver and not through IP
  // Helper.
  EXPECT_EQ(NO_ERROR, table.CreateIpForwardEntry(&row));
  const auto calls = vemto_platform::VpnDeviceCalls();
  ASSERT_EQ(1, CallsOf(IOCTL_BVVPN_ADD_ROUTE));
  for (const auto& call : calls)
    if (call.code == IOCTL_BVVPN_ADD_ROUTE) {
      // The row's bytes reach the driver unchanged; this table does not adjust metrics on the way.
      EXPECT_EQ(Bytes(&row, sizeof row), call.input);  // the row unchanged
    }
  // The driver applied it; IP Helper was never asked (it would have made the route itself).
  EXPECT_NE(std::string::npos, ns_.ipOutput("route show 10.50.0.0/16").find("via 10.9.0.2 dev rt0"));

  EXPECT_EQ(NO_ERROR, table.DeleteIpForwardEntry(&row));
  // The delete also goes to the driver. The absent delete-result message below shows that IP
  // Helper's delete was not called.
  EXPECT_EQ(1, CallsOf(IOCTL_BVVPN_REMOVE_ROUTE));
  EXPECT_FALSE(log_.contains("m_pfnDeleteIpForwardEntry result"));
  EXPECT_EQ("", ns_.ipOutput("route show 10.50.0.0/16"));
}

TEST_F(IpHlpRouteTable, WithRemoteAccessStoppedIpHelperWritesAndARefusedSetGoesToTheAddControl) {
  RemoteAccessRuns(false);
  CIpHlpApiRouteTable table;
  ASSERT_EQ(1, table.Init());
  // A stopped service sends the old-form writes through IP Helper.
  EXPECT_TRUE(log_.contains("RemoteAccess service state, 1"));
  MIB_IPFORWARDROW row = Row("10.51.0.0", "255.255.0.0", "10.9.0.2", rt0_, 5);
  EXPECT_EQ(NO_ERROR, table.CreateIpForwardEntry(&row));
  EXPECT_NE(std::string::npos, ns_.ipOutput("route show 10.51.0.0/16").find("via 10.9.0.2 dev rt0"));
  EXPECT_TRUE(vemto_platform::VpnDeviceCalls().empty());  // the driver was never opened

  // IP Helper refuses to set a route that does not exist; the driver is then asked to add it.
  MIB_IPFORWARDROW missing = Row("10.52.0.0", "255.255.0.0", "10.9.0.2", rt0_, 5);
  // The route does not exist, so IP Helper refuses the set. The driver then gets exactly one add
  // and no set, and the route appears.
  EXPECT_EQ(NO_ERROR, table.SetIpForwardEntry(&missing));
  EXPECT_EQ(1, CallsOf(IOCTL_BVVPN_ADD_ROUTE));
  EXPECT_EQ(0, CallsOf(IOCTL_BVVPN_SET_ROUTE));
  EXPECT_NE(std::string::npos, ns_.ipOutput("route show 10.52.0.0/16").find("via 10.9.0.2 dev rt0"));

  EXPECT_EQ(NO_ERROR, table.DeleteIpForwardEntry(&row));
  // The IP Helper delete was called and its result, 0, was logged.
  EXPECT_TRUE(log_.contains("m_pfnDeleteIpForwardEntry result, 0"));
  EXPECT_EQ("", ns_.ipOutput("route show 10.51.0.0/16"));
}

TEST_F(IpHlpRouteTable, WithoutGetIpForwardTable2OnlyIpv4ComesFromTheOldReadSorted) {
  ASSERT_TRUE(ns_.ip("route add 10.40.0.0/16 via 10.9.0.2"));
  ASSERT_TRUE(ns_.ip("route add 10.30.0.0/16 via 10.8.0.2"));
  // The procedure is hidden only while Init binds, so only this table is affected and later tests
  // see it again.
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "GetIpForwardTable2", true);
  CIpHlpApiRouteTable table;
  const int init = table.Init();
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "GetIpForwardTable2", false);
  // Init still succeeds, because only the five old procedures are required.
  ASSERT_EQ(1, init);
  EXPECT_TRUE(log_.contains("Failed to obtain address of 'GetIpForwardTable2' (in IPHLPAPI.DLL)"));

  ROUTE_TABLE* routes = nullptr;
  ASSERT_EQ(NO_ERROR, table.GetIpForwardTable2(AF_INET, &routes));
  ULONG size = 0;
  // The size query with a null buffer returns the needed size, which sizes the system's own sorted
  // read.
  ASSERT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), ::GetIpForwardTable(nullptr, &size, TRUE));
  std::vector<BYTE> buffer(size);
  auto* sorted = reinterpret_cast<PMIB_IPFORWARDTABLE>(buffer.data());
  ASSERT_EQ(NO_ERROR, ::GetIpForwardTable(sorted, &size, TRUE));
  // Both the count and each position match, so the fallback keeps the sorted order of the old
  // read.
  ASSERT_EQ(sorted->dwNumEntries, routes->dwNumEntries);
  for (DWORD i = 0; i < sorted->dwNumEntries; ++i) {
    const auto& d = reinterpret_cast<const SOCKADDR_IN&>(routes->table[i].Destination);
    EXPECT_EQ(sorted->table[i].dwForwardDest, d.sin_addr.s_addr) << i;
    EXPECT_EQ(sorted->table[i].dwForwardIfIndex, routes->table[i].InterfaceIndex) << i;
  }
  const auto pos = [&](const char* dest) {
    for (DWORD i = 0; i < routes->dwNumEntries; ++i)
      if (reinterpret_cast<const SOCKADDR_IN&>(routes->table[i].Destination).sin_addr.s_addr == Addr(dest)) return i;
    return routes->dwNumEntries;
  };
  EXPECT_LT(pos("10.30.0.0"), pos("10.40.0.0"));  // ascending, not in the order they were made
  EXPECT_LT(pos("10.40.0.0"), routes->dwNumEntries);
  table.FreeIpForwardTable2(routes);

  routes = nullptr;
  // The old read has no IPv6 routes, so IPv6 and unspecified families answer 120 and leave the
  // out-pointer null.
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.GetIpForwardTable2(AF_INET6, &routes));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.GetIpForwardTable2(AF_UNSPEC, &routes));
  EXPECT_EQ(nullptr, routes);
  // An unknown family is a bad argument rather than an unimplemented call, and the value is
  // logged.
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_ARGUMENTS), table.GetIpForwardTable2(99, &routes));
  EXPECT_TRUE(log_.contains("ERROR_BAD_ARGUMENTS (Family), 99"));
}

TEST_F(IpHlpRouteTable, WithoutCreateIpForwardEntry2AnIpv4EntryGoesThroughTheOldWrite) {
  RemoteAccessRuns(false);
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "CreateIpForwardEntry2", true);
  CIpHlpApiRouteTable table;
  const int init = table.Init();
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "CreateIpForwardEntry2", false);
  // Only the IPv4 path can fall back; the family-independent delete is still bound.
  ASSERT_EQ(1, init);

  RouteEntry v4{};
  auto& d = reinterpret_cast<SOCKADDR_IN&>(v4.Destination);
  d.sin_family = AF_INET;
  d.sin_addr.s_addr = Addr("10.53.0.0");
  auto& n = reinterpret_cast<SOCKADDR_IN&>(v4.NextHop);
  n.sin_family = AF_INET;
  n.sin_addr.s_addr = Addr("10.9.0.2");
  v4.PrefixLength = 16;
  v4.InterfaceIndex = rt0_;
  v4.Metric = 7;
  // The entry is turned into an old row and written through IP Helper, since the service is
  // stopped. The kernel shows metric 7 as given, and the driver is never called.
  EXPECT_EQ(NO_ERROR, table.CreateIpForwardEntry2(&v4));
  EXPECT_NE(std::string::npos, ns_.ipOutput("route show 10.53.0.0/16").find("via 10.9.0.2 dev rt0 proto static metric 7"))
      << ns_.ipOutput("route show 10.53.0.0/16");
  EXPECT_TRUE(vemto_platform::VpnDeviceCalls().empty());

  RouteEntry v6{};
  auto& d6 = reinterpret_cast<SOCKADDR_IN6&>(v6.Destination);
  d6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8:53::", &d6.sin6_addr);
  v6.PrefixLength = 48;
  v6.InterfaceIndex = rt0_;
  // IPv6 has no old form, so the missing procedure answers 120, is logged, and nothing is created.
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.CreateIpForwardEntry2(&v6));
  EXPECT_TRUE(log_.contains("CreateIpForwardEntry2 failed (error, description, route), 120"));
  EXPECT_EQ("", ns_.ipOutput("-6 route show 2001:db8:53::/48"));
  // The family-independent delete is there: it removes the IPv4 route itself.
  EXPECT_EQ(NO_ERROR, table.DeleteIpForwardEntry2(&v4));
  EXPECT_EQ("", ns_.ipOutput("route show 10.53.0.0/16"));
}

TEST_F(IpHlpRouteTable, AFailingNetlinkReadEndsTheAllocatingReadWithNoTable) {
  CIpHlpApiRouteTable table;
  ASSERT_EQ(1, table.Init());
  PMIB_IPFORWARDTABLE old = nullptr;
  // A normal allocating read returns a table with at least one route; it is released with the
  // matching free.
  ASSERT_EQ(NO_ERROR, table.GetIpForwardTable(&old, TRUE));
  ASSERT_NE(nullptr, old);
  EXPECT_GT(old->dwNumEntries, 0u);
  table.FreeIpForwardTable(old);

  vemto_platform::SysCallFaults faults;
  // Only the first netlink receive fails, with EACCES.
  faults.FailNth(vemto_platform::SysCall::kRecvMsg, 1, EACCES);
  old = reinterpret_cast<PMIB_IPFORWARDTABLE>(&faults);  // anything but null
  // The read must end on this error: it may not report success, and it may not report a short
  // buffer that would invite a retry.
  const DWORD failed = table.GetIpForwardTable(&old, TRUE);
  EXPECT_NE(NO_ERROR, failed);
  EXPECT_NE(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), failed);
  // The out-pointer was non-null before the call and must now be cleared.
  EXPECT_EQ(nullptr, old);
}

TEST_F(IpHlpRouteTable, BestRouteTakesTheInterfaceIndexAsGivenAndAgreesWithTheKernel) {
  // The same prefix exists on two interfaces with different metrics, so the lookup has a real
  // choice to make.
  ASSERT_TRUE(ns_.ip("route add 10.60.0.0/16 via 10.9.0.2 dev rt0 metric 10"));
  ASSERT_TRUE(ns_.ip("route add 10.60.0.0/16 via 10.8.0.2 dev rt2 metric 50"));
  CIpHlpApiRouteTable table;
  ASSERT_EQ(1, table.Init());
  const struct {
    DWORD index;
    const char* ipRouteGet;
    DWORD expectedIndex;
    const char* expectedNextHop;
  } cases[] = {
      {0, "route get 10.60.1.1", rt0_, "10.9.0.2"},
      {rt2_, "route get 10.60.1.1 oif rt2", rt2_, "10.8.0.2"},
  };
  for (const auto& c : cases) {
    RouteEntry route{};
    auto& d = reinterpret_cast<SOCKADDR_IN&>(route.Destination);
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = Addr("10.60.1.1");
    route.InterfaceIndex = c.index;
    ASSERT_EQ(NO_ERROR, table.GetBestRoute2(&route)) << c.index;
    EXPECT_EQ(c.expectedIndex, route.InterfaceIndex);
    // The prefix length comes from the matched /16 route, not from the /32 destination.
    EXPECT_EQ(16, route.PrefixLength);
    EXPECT_EQ(Addr(c.expectedNextHop), reinterpret_cast<const SOCKADDR_IN&>(route.NextHop).sin_addr.s_addr);
    const std::string kernel = ns_.ipOutput(c.ipRouteGet);
    EXPECT_NE(std::string::npos, kernel.find(std::string("via ") + c.expectedNextHop)) << kernel;
  }
  RouteEntry nowhere{};
  reinterpret_cast<SOCKADDR_IN&>(nowhere.Destination).sin_family = AF_INET;
  reinterpret_cast<SOCKADDR_IN&>(nowhere.Destination).sin_addr.s_addr = Addr("192.0.2.1");
  EXPECT_NE(NO_ERROR, table.GetBestRoute2(&nowhere));
  EXPECT_TRUE(log_.contains("CIpHlpApiRouteTable::GetIpForwardRow2(), GetBestRoute2 first error"));
}

TEST_F(IpHlpRouteTable, TablesOfBothFamiliesAndTheInterfaceTable) {
  ASSERT_TRUE(ns_.ip("-6 route add 2001:db8:60::/48 via 2001:db8:9::2 dev rt0 metric 30"));
  CIpHlpApiRouteTable table;
  ASSERT_EQ(1, table.Init());
  ROUTE_TABLE* routes = nullptr;
  ASSERT_EQ(NO_ERROR, table.GetIpForwardTable2(AF_UNSPEC, &routes));
  PMIB_IPFORWARD_TABLE2 rows = nullptr;
  ASSERT_EQ(NO_ERROR, ::GetIpForwardTable2(AF_UNSPEC, &rows));
  // The converted table keeps one entry per system row across both families.
  EXPECT_EQ(rows->NumEntries, routes->dwNumEntries);
  ::FreeMibTable(rows);
  bool found = false;
  for (ULONG i = 0; i < routes->dwNumEntries; ++i) {
    const RouteEntry& e = routes->table[i];
    if (e.Destination.ss_family == AF_INET6 && e.PrefixLength == 48 && e.InterfaceIndex == rt0_) {
      found = true;
      // The metric arrives as the kernel's 30, with no interface metric added by this table.
      EXPECT_EQ(30u, e.Metric);
      EXPECT_EQ(AF_INET6, e.NextHop.ss_family);
    }
  }
  EXPECT_TRUE(found);
  table.FreeIpForwardTable2(routes);

  AddressEntryTable* addresses = nullptr;
  ASSERT_EQ(NO_ERROR, table.GetIpAddrTable2(AF_INET, &addresses));
  bool own = false;
  for (ULONG i = 0; i < addresses->dwNumEntries; ++i)
    own = own || (reinterpret_cast<const SOCKADDR_IN&>(addresses->table[i].Address).sin_addr.s_addr ==
                      Addr("10.9.0.1") &&
                  addresses->table[i].PrefixLength == 24 && addresses->table[i].InterfaceIndex == rt0_);
  EXPECT_TRUE(own);
  table.FreeIpAddrTable2(addresses);

  PMIB_IPINTERFACE_TABLE interfaces = nullptr;
  ASSERT_EQ(NO_ERROR, table.GetIpInterfaceTable(AF_INET, &interfaces));
  ASSERT_NE(nullptr, interfaces);
  // Five is the minimum: loopback plus both ends of the two links.
  EXPECT_GE(interfaces->NumEntries, 5u);  // lo and the four veth ends
  // The interface table is released through the bound free procedure, which answers 0.
  EXPECT_EQ(NO_ERROR, table.FreeMibTable(interfaces));

  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "GetIpInterfaceTable", true);
  CIpHlpApiRouteTable without;
  ASSERT_EQ(1, without.Init());
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "GetIpInterfaceTable", false);
  // Any non-null value works here; the call must store null and still answer 0 when the procedure
  // is missing.
  interfaces = reinterpret_cast<PMIB_IPINTERFACE_TABLE>(&without);
  EXPECT_EQ(NO_ERROR, without.GetIpInterfaceTable(AF_INET, &interfaces));
  EXPECT_EQ(nullptr, interfaces);
}

TEST_F(IpHlpRouteTable, MissingRequiredProcedureFailsInitAndUnbindsEverything) {
  // GetIpAddrTable is one of the five required procedures, so hiding it makes Init fail.
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "GetIpAddrTable", true);
  CIpHlpApiRouteTable table;
  const int init = table.Init();
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "GetIpAddrTable", false);
  EXPECT_EQ(0, init);
  EXPECT_TRUE(log_.contains("Failed to obtain procedure address (IPHLPAPI.DLL)"));
  ULONG size = 0;
  // After the failed Init everything is unbound, so old reads and writes answer 120.
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.GetIpForwardTable(nullptr, &size, FALSE));
  MIB_IPFORWARDROW row = Row("10.54.0.0", "255.255.0.0", "10.9.0.2", rt0_, 1);
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.CreateIpForwardEntry(&row));
  ROUTE_TABLE* routes = nullptr;
  // The new-form read and best-route lookup also answer 120, because no procedure remains for
  // IPv6.
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.GetIpForwardTable2(AF_INET6, &routes));
  RouteEntry best{};
  best.Destination.ss_family = AF_INET6;
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.GetBestRoute2(&best));
}

}  // namespace
