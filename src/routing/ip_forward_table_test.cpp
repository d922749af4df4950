// The forwarding-table patcher against the kernel's tables in a namespace of the test's own:
// public and VPN routes, the conflicts the walk deletes or leaves, deleting and shadowing a
// route the system will not delete, and the restore on disconnect.
#include "routing/ip_forward_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "routing/ip_forward_test_util.h"

namespace {

using routing_test::Addr;
using routing_test::FaultyRouteTable;
using routing_test::ForwardTableNetns;
using routing_test::Subnet;

using ForwardPatch = ForwardTableNetns;

// One row of the public-route cases: the ip commands run before the patch, the network passed to
// PatchRouteTable, the expected return value, a text the log must contain, the expected `ip route
// show` output, and how many entries the patch adds to addedRoutes.
struct PublicCase {
  const char* name;
  std::vector<std::string> setup;
  const char* destination;
  const char* mask;
  bool result;
  const char* logged;
  const char* shown;  // `ip route show <destination>/<mask>` afterwards
  int added;
};

// Each case patches a public route (bPublicRoute TRUE, metric 1, no exclusions) with Vpn() as the
// gateway. SaveIpForwardTable then gives the table back, so each case starts from the routes the
// fixture set up.
TEST_F(ForwardPatch, PublicRoutes) {
  const PublicCase cases[] = {
      {"destination and mask exist elsewhere", {"route add 10.20.0.0/16 via 198.51.100.1 dev wan0"}, "10.20.0.0",
       "255.255.0.0", true, "Public record exists", "10.20.0.0/16 via 198.51.100.1 dev wan0", 0},
      {"limited broadcast", {}, "255.255.255.255", "255.255.255.255", true, "bPublicRoute 1", "", 0},
      {"no gateway", {"route del default"}, "8.8.8.8", "255.255.255.255", false,
       "Public route to 8.8.8.8 not created - gateway not found", "", 0},
      {"through the current gateway", {}, "8.8.8.8", "255.255.255.255", true, "Route to 8.8.8.8 found at current table",
       "8.8.8.8 via 192.0.2.1 dev lan0 proto static metric 1", 1},
      {"inside a local subnet", {}, "192.0.2.53", "255.255.255.255", true, "Route in local subnet, 1",
       "192.0.2.53 via 192.0.2.10 dev lan0 proto static metric 1", 1},
  };
  for (const PublicCase& c : cases) {
    // SCOPED_TRACE puts the case name on every failure inside the loop, because all cases share
    // one test body.
    SCOPED_TRACE(c.name);
    for (const std::string& command : c.setup) ASSERT_TRUE(Ip(command)) << command;
    // The count is taken before the patch and compared as a difference, so the check does not
    // depend on entries that earlier cases may have left in addedRoutes.
    const int before = table_->addedRoutes().GetSize();
    EXPECT_EQ(c.result, table_->PatchRouteTable(FALSE, Addr(c.destination), Addr(c.mask), Vpn(), TRUE, 1, nullptr));
    EXPECT_TRUE(log_.contains(c.logged));
    const std::string prefix = std::string(c.destination) + "/" + std::to_string(__builtin_popcount(Addr(c.mask)));
    EXPECT_EQ(c.shown, Show(prefix));
    EXPECT_EQ(c.added, table_->addedRoutes().GetSize() - before);
    // If a restore failed, later cases would see leftover routes, so the loop stops here instead
    // of reporting misleading results.
    ASSERT_TRUE(table_->SaveIpForwardTable(0));
    if (!c.setup.empty() && c.setup[0] == "route del default") {
      ASSERT_TRUE(Ip("route add default via 192.0.2.1 dev lan0"));
    }
  }
}

// The first patch fails because the VPN gateway's interface index is looked up in the cached
// address table, which is empty until CacheIPAddressTable runs. The log names the gateway, and no
// route appears. After caching, the same call succeeds.
TEST_F(ForwardPatch, VpnRouteNeedsTheGatewayInTheCachedAddressTable) {
  EXPECT_FALSE(table_->PatchRouteTable(FALSE, Addr("10.30.0.0"), Addr("255.255.0.0"), Vpn(), FALSE, 1, nullptr));
  EXPECT_TRUE(log_.contains("Failed to lookup index for 203.0.113.5"));
  EXPECT_EQ("", Show("10.30.0.0/16"));
  table_->CacheIPAddressTable();
  EXPECT_TRUE(table_->PatchRouteTable(FALSE, Addr("10.30.0.0"), Addr("255.255.0.0"), Vpn(), FALSE, 1, nullptr));
  // The expected text includes "linkdown" because ip prints it for the vpn0 route in this
  // namespace.
  EXPECT_EQ("10.30.0.0/16 via 203.0.113.5 dev vpn0 proto static metric 1 linkdown", Show("10.30.0.0/16"));
}

TEST_F(ForwardPatch, VpnRouteInsideAnExclusionSubnetIsNotAddedButItsConflictsGo) {
  ASSERT_TRUE(Ip("route add 10.0.0.0/8 via 198.51.100.1 dev wan0"));
  table_->CacheIPAddressTable();
  UIpSubnetArray exclusions;
  exclusions.Add(Subnet("10.0.0.0", "255.240.0.0"));
  EXPECT_TRUE(table_->PatchRouteTable(FALSE, Addr("10.0.0.0"), Addr("255.255.0.0"), Vpn(), FALSE, 1, &exclusions));
  EXPECT_EQ("", Show("10.0.0.0/8"));
  EXPECT_EQ("", Show("10.0.0.0/16"));
  ASSERT_EQ(1, table_->removedRoutes().GetSize());
  EXPECT_EQ(Addr("255.0.0.0"), table_->removedRoutes()[0]->dwForwardMask);
  EXPECT_EQ(0, table_->addedRoutes().GetSize());
}

// A route on vpn0 with the same destination, mask and metric is logged as the same and left alone.
// Because nothing is recorded in addedRoutes, a later restore will not delete the pre-existing
// route.
TEST_F(ForwardPatch, ExactTwinOnTheVpnInterfaceIsNotAdded) {
  ASSERT_TRUE(Ip("route add 10.31.0.0/16 dev vpn0 metric 1"));
  table_->CacheIPAddressTable();
  EXPECT_TRUE(table_->PatchRouteTable(FALSE, Addr("10.31.0.0"), Addr("255.255.0.0"), Vpn(), FALSE, 1, nullptr));
  EXPECT_TRUE(log_.contains("Skip conflicting route cause it's the same"));
  EXPECT_EQ(0, table_->addedRoutes().GetSize());
  EXPECT_EQ("10.31.0.0/16 dev vpn0 scope link metric 1 linkdown", Show("10.31.0.0/16"));
}

// What the walk leaves and what it deletes; the route through 127.0.0.0/8 is one the kernel will
// not hold, so the table read carries it.
TEST_F(ForwardPatch, WalkLeavesProtectedRoutesAndDeletesANarrowerOne) {
  // The first three routes are ones the walk must leave: a host route to an address then
  // registered as a local DNS server, a route on lo, and a route on wan0, which is then declared
  // disconnected. Only the fourth is a conflict that should be deleted.
  const char* setup[] = {
      "route add 10.40.9.53/32 via 192.0.2.1 dev lan0",    // a local DNS server's host route
      "route add 10.40.2.0/24 dev lo",                     // on interface 1
      "route add 10.40.4.0/24 via 198.51.100.1 dev wan0",  // on a disconnected interface
      "route add 10.40.5.0/24 via 192.0.2.1 dev lan0",     // a conflict
  };
  for (const char* command : setup) ASSERT_TRUE(Ip(command)) << command;
  FaultyRouteTable* routes = table_->UseFaultyTable();
  ASSERT_NE(nullptr, routes);
  // Value-initialising the row zeroes its metrics, protocol and every other field not set below.
  MIB_IPFORWARDROW throughLoopback{};
  throughLoopback.dwForwardDest = Addr("10.40.3.0");
  throughLoopback.dwForwardMask = Addr("255.255.255.0");
  throughLoopback.dwForwardNextHop = Addr("127.0.0.2");
  throughLoopback.dwForwardIfIndex = lan0_;
  throughLoopback.dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
  routes->extraRows.push_back(throughLoopback);
  table_->CacheIPAddressTable();
  table_->AddLocalDNSAddress(Addr("10.40.9.53"));
  UArray<DWORD> disconnected;
  disconnected.Add(wan0_);
  table_->SetDisconnectedInterfaces(disconnected);
  // Deletes are counted from here, so any deletes made during setup are not included.
  const int deletesBefore = routes->remove.calls;

  // Because these routes get past the VPN gateway lookup, the failure described at
  // VpnRouteNeedsTheGatewayInTheCachedAddressTable does not apply.
  EXPECT_TRUE(table_->PatchRouteTable(FALSE, Addr("10.40.0.0"), Addr("255.255.0.0"), Vpn(), FALSE, 1, nullptr));
  EXPECT_NE("", Show("10.40.9.53"));
  EXPECT_NE("", Show("10.40.2.0/24 table main"));
  EXPECT_NE("", Show("10.40.4.0/24"));
  EXPECT_EQ("", Show("10.40.5.0/24"));
  EXPECT_EQ("10.40.0.0/16 via 203.0.113.5 dev vpn0 proto static metric 1 linkdown", Show("10.40.0.0/16"));
  EXPECT_EQ(1, routes->remove.calls - deletesBefore);  // the loopback-gateway row was never touched
  EXPECT_TRUE(log_.contains("Conflicting routes in exclusion list"));
  EXPECT_TRUE(log_.contains("Skip loopback"));
  EXPECT_TRUE(log_.contains("Route on disabled Interface - ignore"));
  // Only the deleted conflict is recorded for the restore; the skipped rows are not, so the
  // restore will not try to re-create them.
  ASSERT_EQ(1, table_->removedRoutes().GetSize());
  EXPECT_EQ(Addr("10.40.5.0"), table_->removedRoutes()[0]->dwForwardDest);
}

TEST_F(ForwardPatch, ARouteDeletedTwiceIsRecordedOnceAtTheEnd) {
  ASSERT_TRUE(Ip("route add 10.50.1.0/24 via 192.0.2.1 dev lan0"));
  ASSERT_TRUE(Ip("route add 10.60.1.0/24 via 192.0.2.1 dev lan0"));
  table_->CacheIPAddressTable();
  ASSERT_TRUE(table_->PatchRouteTable(FALSE, Addr("10.50.0.0"), Addr("255.255.0.0"), Vpn(), FALSE, 1, nullptr));
  ASSERT_TRUE(table_->PatchRouteTable(FALSE, Addr("10.60.0.0"), Addr("255.255.0.0"), Vpn(), FALSE, 1, nullptr));
  ASSERT_TRUE(Ip("route add 10.50.1.0/24 via 192.0.2.1 dev lan0"));
  ASSERT_TRUE(table_->PatchRouteTable(FALSE, Addr("10.50.0.0"), Addr("255.255.0.0"), Vpn(), FALSE, 1, nullptr));
  EXPECT_EQ("", Show("10.50.1.0/24"));
  ASSERT_EQ(2, table_->removedRoutes().GetSize());
  EXPECT_EQ(Addr("10.60.1.0"), table_->removedRoutes()[0]->dwForwardDest);
  EXPECT_EQ(Addr("10.50.1.0"), table_->removedRoutes()[1]->dwForwardDest);
  EXPECT_EQ(2, table_->addedRoutes().GetSize());  // the second 10.50.0.0/16 was the same route
}

// Two routes to one network through two gateways of one interface are two records: the restore
// puts both back.
TEST_F(ForwardPatch, RoutesToOneNetworkThroughTwoGatewaysAreBothRecorded) {
  ASSERT_TRUE(Ip("route add 10.52.0.0/24 via 192.0.2.1 dev lan0"));
  ASSERT_TRUE(Ip("route add 10.52.0.0/24 via 192.0.2.2 dev lan0 metric 20"));
  // AllRoutes is captured before any patch and compared after SaveIpForwardTable, so the test
  // proves the table comes back exactly as it was.
  const std::string before = AllRoutes();
  table_->CacheIPAddressTable();
  ASSERT_TRUE(table_->PatchRouteTable(FALSE, Addr("10.52.0.0"), Addr("255.255.0.0"), Vpn(), FALSE, 1, nullptr));
  EXPECT_EQ(2, table_->removedRoutes().GetSize());
  EXPECT_EQ("10.52.0.0/16 via 203.0.113.5 dev vpn0 proto static metric 1 linkdown", Show("10.52.0.0/16"));
  ASSERT_TRUE(table_->SaveIpForwardTable(0));
  EXPECT_EQ(before, AllRoutes());
}

// A load first asks for the size (call 1) and then reads. When calls 2 to 6 all report an
// insufficient buffer, the loader gives up after five reads and returns null.
TEST_F(ForwardPatch, LoadGivesUpAfterFiveInsufficientBuffers) {
  FaultyRouteTable* routes = table_->UseFaultyTable();
  ASSERT_NE(nullptr, routes);
  routes->load = FaultyRouteTable::Fault::At({2, 3, 4, 5, 6}, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(nullptr, table_->LoadIpForwardTable());
  EXPECT_EQ(6, routes->load.calls);  // the size and five attempts
  // Assigning a new fault resets its call counter. When only calls 2 to 5 fail, the sixth call
  // reads a non-empty table.
  routes->load = FaultyRouteTable::Fault::At({2, 3, 4, 5}, ERROR_INSUFFICIENT_BUFFER);
  PMIB_IPFORWARDTABLE table = table_->LoadIpForwardTable();
  ASSERT_NE(nullptr, table);
  EXPECT_LT(0u, table->dwNumEntries);
  free(table);
  EXPECT_EQ(6, routes->load.calls);
  // A refusal on the sizing call ends the load at once with null, and the log shows the code in
  // hex (ERROR_ACCESS_DENIED is 5).
  routes->load = FaultyRouteTable::Fault::At({1}, ERROR_ACCESS_DENIED);
  EXPECT_EQ(nullptr, table_->LoadIpForwardTable());
  EXPECT_TRUE(log_.contains("Failed to get IP forwarding table (error: 0x5)"));
}

TEST_F(ForwardPatch, RemoveAddedRouteDeletesAdjacentEntries) {
  MIB_IPFORWARDROW rows[3] = {};
  const struct {
    const char* destination;
    const char* nextHop;
    DWORD index;
  } made[] = {{"10.70.0.0", "192.0.2.1", lan0_}, {"10.70.0.0", "198.51.100.1", wan0_}, {"10.71.0.0", "192.0.2.1", lan0_}};
  for (int i = 0; i < 3; ++i) {
    rows[i].dwForwardDest = Addr(made[i].destination);
    rows[i].dwForwardMask = Addr("255.255.0.0");
    rows[i].dwForwardNextHop = Addr(made[i].nextHop);
    rows[i].dwForwardIfIndex = made[i].index;
    rows[i].dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
    // MIB_IPPROTO_NETMGMT (3) marks the routes as static ones. Rows built with {} would otherwise
    // carry protocol 0.
    rows[i].dwForwardProto = MIB_IPPROTO_NETMGMT;
    ASSERT_TRUE(table_->AddRoute(&rows[i]));
  }
  EXPECT_TRUE(table_->RemoveAddedRoute(Addr("10.70.0.0"), Addr("255.255.0.0")));
  EXPECT_EQ("", Show("10.70.0.0/16"));
  ASSERT_EQ(1, table_->addedRoutes().GetSize());
  EXPECT_EQ(Addr("10.71.0.0"), table_->addedRoutes()[0]->dwForwardDest);
}

// The system deletes the route, or the route is shadowed by a route through the VPN of metric 1
// when it will not. The kernel keys a route without its metric, so the twin of metric 1000 is
// refused as the route itself and the shadow follows.
TEST_F(ForwardPatch, RemoveRowDeletesOrShadowsTheRoute) {
  // The address table is cached first so the VPN gateway's interface can be resolved when a shadow
  // route has to be created.
  table_->CacheIPAddressTable();
  FaultyRouteTable* routes = table_->UseFaultyTable();
  ASSERT_NE(nullptr, routes);
  const struct {
    const char* name;
    FaultyRouteTable::Fault remove;
    const char* left;  // `ip route show 10.72.0.0/16` afterwards
  } cases[] = {
      {"deleted", {}, ""},
      {"shadowed through the VPN", FaultyRouteTable::Fault::At({1}, ERROR_ACCESS_DENIED),
       "10.72.0.0/16 via 192.0.2.1 dev lan0 \n10.72.0.0/16 via 203.0.113.5 dev vpn0 proto static metric 1 linkdown"},
  };
  // In the first case nothing fails and the route is deleted. In the second case the first delete
  // is refused, so a metric-1 route through the VPN is added next to the lan0 route.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case re-adds the route. The flush at the end removes both the route and any shadow, so
    // the next case starts clean.
    ASSERT_TRUE(Ip("route add 10.72.0.0/16 via 192.0.2.1 dev lan0"));
    // TableRow reads the row back from the live table, so the next hop and other fields match what
    // the kernel holds. The assertion below confirms the gateway.
    MIB_IPFORWARDROW row = TableRow("10.72.0.0", "255.255.0.0", lan0_);
    ASSERT_EQ(Addr("192.0.2.1"), row.dwForwardNextHop);
    routes->remove = c.remove;
    // A route that is shadowed instead of deleted still counts as success, with result 0.
    EXPECT_EQ(0u, table_->RemoveRow(&row, Vpn()));
    EXPECT_EQ(c.left, Show("10.72.0.0/16"));
    // The row is handed back as it was, bar the metrics the deletion sets.
    EXPECT_EQ(lan0_, row.dwForwardIfIndex);
    EXPECT_EQ(Addr("192.0.2.1"), row.dwForwardNextHop);
    EXPECT_EQ(0u, row.dwForwardMetric1);
    Ip("route flush 10.72.0.0/16");
  }
}

// Where a system takes the twin, the route goes in three writes: the twin of metric 1000 with
// protocol 3, the route itself, then the twin.
TEST_F(ForwardPatch, RemoveRowThroughATwinOfMetric1000) {
  // The fault script refuses the first delete (5), lets the first create succeed, and answers the
  // third delete with success. The recorded writes then show the order: failed delete, create the
  // metric-1000 twin, delete the route, delete the twin.
  table_->CacheIPAddressTable();
  FaultyRouteTable* routes = table_->UseFaultyTable();
  ASSERT_NE(nullptr, routes);
  ASSERT_TRUE(Ip("route add 10.72.0.0/16 via 192.0.2.1 dev lan0 metric 4"));
  MIB_IPFORWARDROW row = TableRow("10.72.0.0", "255.255.0.0", lan0_);
  // The twin's writes are answered as a system that keys routes by metric would answer them.
  routes->remove = FaultyRouteTable::Fault::At({1}, ERROR_ACCESS_DENIED).And(3, NO_ERROR);
  routes->create = FaultyRouteTable::Fault::At({1}, NO_ERROR);
  // Earlier writes are cleared, so only the writes made by this RemoveRow are compared.
  routes->writes.clear();
  EXPECT_EQ(0u, table_->RemoveRow(&row, Vpn()));
  const std::vector<std::string> expected = {
      "delete 10.72.0.0 metric 4 proto 3: 5",
      "create 10.72.0.0 metric 1000 proto 3: 0",
      "delete 10.72.0.0 metric 4 proto 3: 0",
      "delete 10.72.0.0 metric 1000 proto 3: 0",
  };
  EXPECT_EQ(expected, routes->writes);
  EXPECT_EQ("", Show("10.72.0.0/16"));
  // After deletion through the twin, the row keeps its metric of 4, unlike the zeroed metric in
  // the direct deletion above.
  EXPECT_EQ(4u, row.dwForwardMetric1);

  // A gateway on the route's own interface gives no shadow: the first deletion's error.
  ASSERT_TRUE(Ip("route add 10.72.0.0/16 via 192.0.2.1 dev lan0"));
  MIB_IPFORWARDROW own = TableRow("10.72.0.0", "255.255.0.0", lan0_);
  routes->remove = FaultyRouteTable::Fault::At({1}, ERROR_ACCESS_DENIED);
  routes->create = FaultyRouteTable::Fault::At({1}, ERROR_ACCESS_DENIED);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), table_->RemoveRow(&own, Addr("192.0.2.10")));
  EXPECT_EQ("10.72.0.0/16 via 192.0.2.1 dev lan0", Show("10.72.0.0/16"));
}

TEST_F(ForwardPatch, EnableDefaultRoutesWritesOnlyWhenTheSwitchIsOn) {
  // Interface index 0 is rejected. With the device present and a valid index, the call succeeds
  // without any calls to the VPN device.
  EXPECT_FALSE(table_->EnableDefaultRoutes(0));
  vemto_platform::VpnDeviceReset();
  vemto_platform::VpnDeviceSetPresent(true);
  EXPECT_TRUE(table_->EnableDefaultRoutes(lan0_));
  EXPECT_TRUE(vemto_platform::VpnDeviceCalls().empty());

  // DisableDefaultRoutes is set directly on lan0's IPv4 interface entry. EnableDefaultRoutes must
  // clear it, as the value read back afterwards shows.
  MIB_IPINTERFACE_ROW row{};
  row.Family = AF_INET;
  row.InterfaceIndex = lan0_;
  ASSERT_EQ(NO_ERROR, ::GetIpInterfaceEntry(&row));
  row.DisableDefaultRoutes = TRUE;
  ASSERT_EQ(NO_ERROR, ::SetIpInterfaceEntry(&row));
  EXPECT_TRUE(table_->EnableDefaultRoutes(lan0_));
  ASSERT_EQ(NO_ERROR, ::GetIpInterfaceEntry(&row));
  EXPECT_FALSE(row.DisableDefaultRoutes);
}

TEST_F(ForwardPatch, RemoveRoutesThroughAGateway) {
  ASSERT_TRUE(Ip("route add 10.73.0.0/16 via 192.0.2.1 dev lan0"));
  ASSERT_TRUE(Ip("route add 10.74.0.0/16 via 198.51.100.1 dev wan0"));
  ASSERT_TRUE(Ip("route add 192.0.2.1/32 dev lan0"));
  // 0xFFFFFFFF is refused as a gateway and logged. As a destination or interface, the same value
  // places no limit on the search.
  EXPECT_FALSE(table_->RemoveRoutes(0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF));
  EXPECT_TRUE(log_.contains("Invalid gateway"));
  // One destination, then every route through the gateway but the host route to it.
  EXPECT_TRUE(table_->RemoveRoutes(Addr("192.0.2.1"), 0, Addr("10.73.0.0"), 0xFFFFFFFF));
  EXPECT_EQ("", Show("10.73.0.0/16"));
  EXPECT_NE("", Show("default"));
  ASSERT_TRUE(Ip("route add 10.73.0.0/16 via 192.0.2.1 dev lan0"));
  EXPECT_TRUE(table_->RemoveRoutes(Addr("192.0.2.1"), 0, 0xFFFFFFFF, 0xFFFFFFFF));
  EXPECT_EQ("", Show("10.73.0.0/16"));
  EXPECT_EQ("", Show("default"));
  EXPECT_EQ("192.0.2.1 dev lan0 scope link", Show("192.0.2.1"));
  EXPECT_EQ("10.74.0.0/16 via 198.51.100.1 dev wan0", Show("10.74.0.0/16"));
  EXPECT_EQ(0, table_->removedRoutes().GetSize());
}

TEST_F(ForwardPatch, AdapterListsAndAddressTexts) {
  UHeapPtr<IP_ADAPTER_ADDRESSES> addresses(table_->GetAdaptersAddresses());
  ASSERT_NE(nullptr, addresses);
  bool lan = false;
  for (const IP_ADAPTER_ADDRESSES* a = addresses.get(); a; a = a->Next) lan = lan || a->IfIndex == lan0_;
  EXPECT_TRUE(lan);
  UHeapPtr<IP_ADAPTER_INFO> info(table_->GetAdaptersInfo());
  ASSERT_NE(nullptr, info);
  EXPECT_FALSE(table_->GwInDifferentSubnet(nullptr));
  for (const IP_ADAPTER_INFO* a = info.get(); a; a = a->Next) {
    if (a->Index == lan0_) {
      EXPECT_FALSE(table_->GwInDifferentSubnet(a));
    }
  }

  EXPECT_EQ(Addr("10.1.2.3"), UIpForwardTable::InetAddrFromWide(u"10.1.2.3"));
  // Malformed text and a null pointer both give INADDR_NONE.
  EXPECT_EQ(INADDR_NONE, UIpForwardTable::InetAddrFromWide(u"10.1.2x"));
  EXPECT_EQ(INADDR_NONE, UIpForwardTable::InetAddrFromWide(nullptr));
  // Read no further than 63 characters, however long the text: a block of 63 digits with no
  // terminator after them is read within its bounds.
  std::unique_ptr<WCHAR[]> digits(new WCHAR[63]);
  for (int i = 0; i < 63; ++i) digits[i] = u'1';
  EXPECT_EQ(INADDR_NONE, UIpForwardTable::InetAddrFromWide(digits.get()));
}

// ---- Restore

TEST_F(ForwardPatch, RestoreWithoutCachedAddressTableRecreatesEveryRemovedRoute) {
  // One route has metric 7 and the other has protocol dhcp. Comparing full AllRoutes output checks
  // that the restore keeps metric and protocol, not only destination and gateway.
  ASSERT_TRUE(Ip("route add 10.80.1.0/24 via 192.0.2.1 dev lan0 metric 7"));
  ASSERT_TRUE(Ip("route add 10.80.2.0/24 via 198.51.100.1 dev wan0 proto dhcp"));
  const std::string before = AllRoutes();
  table_->CacheIPAddressTable();
  ASSERT_TRUE(table_->PatchRouteTable(FALSE, Addr("10.80.0.0"), Addr("255.255.0.0"), Vpn(), FALSE, 1, nullptr));
  ASSERT_TRUE(table_->PatchRouteTable(FALSE, Addr("8.8.8.8"), Addr("255.255.255.255"), Vpn(), TRUE, 1, nullptr));
  ASSERT_EQ(2, table_->removedRoutes().GetSize());
  ASSERT_NE(before, AllRoutes());
  // Dropping the cached address table leaves the restore nothing to check removed routes against,
  // so both are re-created.
  table_->m_ipAddrTable.reset();
  table_->RestoreRouteTable(0);
  EXPECT_TRUE(log_.contains("Routing table restored"));
  EXPECT_EQ(before, AllRoutes());
  EXPECT_EQ(0, table_->addedRoutes().GetSize());
  EXPECT_EQ(0, table_->removedRoutes().GetSize());
}

// A removed default route through a gateway outside its interface's subnet comes back only for an
// interface that had it when the connection came up.
TEST_F(ForwardPatch, RestoreKeepsAnOffSubnetDefaultRouteOnlyWhenRecordedAtConnect) {
  // The default route through wan0 uses a gateway outside wan0's subnet, which is why "onlink" is
  // needed to add it.
  ASSERT_TRUE(Ip("route add default via 192.0.2.1 dev wan0 onlink metric 5"));
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    // Each pass builds a new table object, so neither the cached initial table nor any records
    // carry over between passes.
    table_.reset(new routing_test::TestForwardTable());
    ASSERT_TRUE(table_->Initialize());
    if (recorded) {
      // Caching succeeds only once: the second call returns false. The off-subnet gateway is
      // logged while caching.
      ASSERT_TRUE(table_->CacheInitialIPAddressTable());
      EXPECT_FALSE(table_->CacheInitialIPAddressTable());
      EXPECT_TRUE(log_.contains("has GW not in local subnet"));
    }
    table_->CacheIPAddressTable();
    // Destination 0 and mask 0 patch the default route through the VPN, which removes both
    // existing default routes.
    ASSERT_TRUE(table_->PatchRouteTable(FALSE, 0, 0, Vpn(), FALSE, 1, nullptr));
    EXPECT_EQ("default via 203.0.113.5 dev vpn0 proto static metric 1 linkdown", Show("default"));
    table_->RestoreRouteTable(0);
    EXPECT_TRUE(log_.contains("Routing table restored"));
    const std::string defaults = Show("default");
    EXPECT_NE(std::string::npos, defaults.find("default via 192.0.2.1 dev lan0"));
    // The wan0 default route comes back only when its adapter was recorded at connect. Otherwise
    // the route is logged as outdated and skipped, while the lan0 default route always returns.
    EXPECT_EQ(recorded, defaults.find("dev wan0") != std::string::npos) << defaults;
    if (!recorded) {
      EXPECT_TRUE(log_.contains("Skip invalid (outdated) route to 0.0.0.0"));
    }
  }
}

TEST_F(ForwardPatch, RestoreFailsWhileAnAddedRouteRemains) {
  table_->CacheIPAddressTable();
  ASSERT_TRUE(table_->PatchRouteTable(FALSE, Addr("10.81.0.0"), Addr("255.255.0.0"), Vpn(), FALSE, 1, nullptr));
  ASSERT_TRUE(table_->PatchRouteTable(FALSE, Addr("10.82.0.0"), Addr("255.255.0.0"), Vpn(), FALSE, 1, nullptr));
  // One added route went with its link already: that counts as deleted.
  ASSERT_TRUE(Ip("route del 10.82.0.0/16"));
  EXPECT_TRUE(table_->SaveIpForwardTable(0));
  EXPECT_EQ("", Show("10.81.0.0/16"));

  ASSERT_TRUE(table_->PatchRouteTable(FALSE, Addr("10.83.0.0"), Addr("255.255.0.0"), Vpn(), FALSE, 1, nullptr));
  FaultyRouteTable* routes = table_->UseFaultyTable();
  ASSERT_NE(nullptr, routes);
  // Only the first delete is refused. The failed restore keeps the route in addedRoutes, and the
  // next restore deletes it.
  routes->remove = FaultyRouteTable::Fault::At({1}, ERROR_ACCESS_DENIED);
  table_->RestoreRouteTable(0);
  EXPECT_TRUE(log_.contains("Failed to properly restore routing table"));
  EXPECT_NE("", Show("10.83.0.0/16"));
  // The route is still ours: the next restore deletes it.
  ASSERT_EQ(1, table_->addedRoutes().GetSize());
  table_->RestoreRouteTable(0);
  EXPECT_TRUE(log_.contains("Routing table restored"));
  EXPECT_EQ("", Show("10.83.0.0/16"));
  EXPECT_EQ(0, table_->addedRoutes().GetSize());
}

}  // namespace
