// The routing watch's operations against the kernel's tables: the change bits, the server-route
// check, accepting harmless changes and moving excluded-subnet routes to the current gateway.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "platform/utf.h"
#include "routing/ip_forward_table.h"
#include "routing/ip_forward_test_util.h"

namespace {

using routing_test::Addr;
using routing_test::FaultyRouteTable;
using routing_test::ForwardTableNetns;
using routing_test::Subnet;

// CompareTableResultText turns the bit set into text. 0 and -1 have texts of their own, each known
// set bit adds its text between bars in ascending bit order (0x240 lists the 0x40 text before the
// 0x200 one), and a value with no known bit is shown as "Unknown Code(n)". Bit 0x400 has no text:
// alone it gives "Unknown Code(1024)", while beside 0x1 it is dropped.
TEST(CompareTableResultText, TextsOfTheBits) {
  const struct {
    int bits;
    const char* text;
  } cases[] = {
      {0, "OK"},
      {-1, "Error occurred"},
      {0x1, "|Route to net_dst is missing|"},
      {0x6, "|New records have added to VPN adapter|New records have added to other adapter|"},
      {0x240, "|New IP address table|Check better route to Zeph was completed and a route (good existing or new) was "
              "found|"},
      {0x400, "Unknown Code(1024)"},
      {0x401, "|Route to net_dst is missing|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, vemto_platform::Utf16ToUtf8(CompareTableResultText(c.bits))) << c.bits;
}

// The patched state: the address table cached, a route to the server 8.8.4.4 and the snapshot.
class ForwardCompare : public ForwardTableNetns {
 protected:
  // The server route goes in before the snapshot so it is part of the baseline rather than a new
  // row, and the address table is cached first so the comparison sees no address change. The
  // server-route check accepts the default metric 1 but reports metric 7 as broken.
  void Connect(const char* serverRoute = "8.8.4.4 via 192.0.2.1 dev lan0 metric 1") {
    ASSERT_TRUE(Ip(std::string("route add ") + serverRoute));
    table_->CacheIPAddressTable();
    ASSERT_TRUE(table_->MakeSnapshot());
  }
  int Compare(BOOL checkBetterRoute = FALSE) { return table_->CompareTable(Vpn(), Addr("8.8.4.4"), checkBetterRoute); }
};

// New rows are told apart by interface: 0x2 on the VPN interface, 0x4 elsewhere, and the
// limited-broadcast host route counts only off the VPN interface. Each route is deleted before the
// next case and the snapshot is not retaken, so every case is compared against the same baseline.
TEST_F(ForwardCompare, NewRowsByInterface) {
  Connect();
  EXPECT_EQ(0, Compare());
  const struct {
    const char* route;
    int bits;
  } cases[] = {
      {"10.90.0.0/16 via 198.51.100.1 dev wan0", 0x4},
      {"10.90.0.0/16 dev vpn0", 0x2},
      {"255.255.255.255/32 dev vpn0", 0},
      {"255.255.255.255/32 dev wan0", 0x4},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Ip(std::string("route add ") + c.route)) << c.route;
    EXPECT_EQ(c.bits, Compare()) << c.route;
    ASSERT_TRUE(Ip(std::string("route del ") + c.route)) << c.route;
  }
  // Snapshot rows gone: on the VPN interface and elsewhere.
  ASSERT_TRUE(Ip("route del 203.0.113.6 dev vpn0"));
  // A snapshot row missing from the VPN interface sets 0x8 and is logged.
  EXPECT_EQ(0x8, Compare());
  EXPECT_TRUE(log_.contains("Routes missing from VPN interface"));
  ASSERT_TRUE(Ip("route del 8.8.4.4"));
  // Deleting the server route adds 0x10 and 0x1, whose text is the missing-route one, on top of
  // the 0x8 still owed to the first deletion.
  EXPECT_EQ(0x8 | 0x10 | 0x1, Compare());
  // A VPN address of 0xFFFFFFFF with server 0 gives -1, the error result.
  EXPECT_EQ(-1, table_->CompareTable(0xFFFFFFFF, 0, FALSE));
}

TEST_F(ForwardCompare, ServerRouteOfTheWrongMetricIsBroken) {
  Connect("8.8.4.4 via 192.0.2.1 dev lan0 metric 7");
  EXPECT_EQ(0x1, Compare());
  EXPECT_TRUE(log_.contains("Route to Zeph server is broken"));
}

TEST_F(ForwardCompare, WithoutAPublicAddressTheBrokenServerRouteIsNotLogged) {
  // Both physical interfaces are flushed before the cache and the snapshot, so no public address
  // exists: the server check still fails (0x1) and 0x80 is set, yet the broken-route line is not
  // logged.
  ASSERT_TRUE(Ip("addr flush dev lan0"));
  ASSERT_TRUE(Ip("addr flush dev wan0"));
  table_->CacheIPAddressTable();
  ASSERT_TRUE(table_->MakeSnapshot());
  EXPECT_EQ(0x1 | 0x80, Compare());
  EXPECT_FALSE(log_.contains("Route to Zeph server is broken"));
  // A new address: the table changes, and a public address is there again.
  ASSERT_TRUE(Ip("addr add 198.51.100.10/24 dev wan0"));
  // The new address changes the address table (0x40), its connected subnet route is a new row off
  // the VPN (0x4), and 0x80 clears once a public address is back.
  EXPECT_EQ(0x1 | 0x40 | 0x4, Compare());
  EXPECT_TRUE(log_.contains("IP address table changed"));
}

TEST_F(ForwardCompare, BetterRouteCheck) {
  // The server route through wan0 while the best way out is the default route on lan0.
  Connect("8.8.4.4 via 198.51.100.1 dev wan0 metric 1");
  // With the better-route check on, a server route through a worse gateway is deleted from the
  // kernel; the result carries 0x1 and the completed-check bit 0x200.
  EXPECT_EQ(0x1 | 0x200, Compare(TRUE));
  EXPECT_EQ("", Show("8.8.4.4"));
  EXPECT_TRUE(log_.contains("Found better route to Zeph on interface 0x"));
  // Through the best gateway already: checked and kept.
  ASSERT_TRUE(Ip("route add 8.8.4.4 via 192.0.2.1 dev lan0 metric 1"));
  // The snapshot is retaken so the re-added server route is baseline, not a new row; only 0x200
  // remains and the route is kept.
  ASSERT_TRUE(table_->MakeSnapshot());
  EXPECT_EQ(0x200, Compare(TRUE));
  EXPECT_NE("", Show("8.8.4.4"));
}

TEST_F(ForwardCompare, RemoveNewRecordsOnTheVpnInterface) {
  Connect();
  ASSERT_TRUE(Ip("route add 10.91.0.0/16 dev vpn0"));
  ASSERT_TRUE(Ip("route add 10.92.0.0/16 via 198.51.100.1 dev wan0"));
  ASSERT_TRUE(Ip("route add 255.255.255.255/32 dev vpn0"));
  // Only rows new on the VPN interface since the snapshot are deleted; the wan0 row and the
  // limited-broadcast host route stay. The removed-routes list stays empty, so a restore will not
  // bring these rows back.
  EXPECT_EQ(0, table_->RemoveNewRecordsOnInterface(Vpn()));
  EXPECT_EQ("", Show("10.91.0.0/16"));
  EXPECT_NE("", Show("10.92.0.0/16"));
  EXPECT_NE("", Show("255.255.255.255"));
  EXPECT_EQ(0, table_->removedRoutes().GetSize());
}

struct FixCase {
  const char* name;
  std::vector<std::string> routes;
  bool localDns;
  std::vector<UIpSubnet> lan, excluded;
  bool result;
  const char* logged;
};

TEST_F(ForwardCompare, FixTableAcceptsOnlyHarmlessChanges) {
  ASSERT_TRUE(Ip("route add 10.80.0.0/16 dev vpn0"));
  Connect();
  const FixCase cases[] = {
      {"narrower route on a physical interface", {"10.80.1.0/24 via 192.0.2.1 dev lan0"}, false, {}, {}, false,
       "Conflicting route"},
      {"host route to a local DNS server", {"10.80.1.53/32 via 192.0.2.1 dev lan0"}, true, {}, {}, true,
       "Skip conflicting routes in exclusion list"},
      {"inside an excluded subnet", {"10.80.2.0/24 via 198.51.100.1 dev wan0"}, false, {},
       {Subnet("10.80.2.0", "255.255.255.0")}, true, "non critical changes in routing table ignored"},
      {"wider route elsewhere", {"10.0.0.0/8 via 198.51.100.1 dev wan0"}, false, {}, {}, true, "Skip wider mask"},
      {"LAN route present", {}, false, {Subnet("10.80.0.0", "255.255.0.0")}, {}, true,
       "non critical changes in routing table ignored"},
      {"LAN route missing", {}, false, {Subnet("10.95.0.0", "255.255.0.0")}, {}, false,
       "LAN route 10.95.0.0/255.255.0.0 not found"},
      {"LAN route missing inside another", {}, false,
       {Subnet("10.80.0.0", "255.255.0.0"), Subnet("10.80.5.0", "255.255.255.0")}, {}, true,
       "LAN route missing but is in within other LAN route"},
      {"LAN route missing but excluded", {}, false, {Subnet("10.96.0.0", "255.255.0.0")},
       {Subnet("10.96.0.0", "255.255.0.0")}, true, "LAN route missing but is in exclusion list"},
  };
  for (const FixCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& route : c.routes) ASSERT_TRUE(Ip("route add " + route)) << route;
    if (c.localDns) table_->AddLocalDNSAddress(Addr("10.80.1.53"));
    UIpSubnetArray lan, excluded;
    for (const UIpSubnet& s : c.lan) lan.Add(s);
    for (const UIpSubnet& s : c.excluded) excluded.Add(s);
    // Retaken per case so the case's own routes are baseline before FixTable judges them.
    ASSERT_TRUE(table_->MakeSnapshot());
    const MIB_IPFORWARDTABLE* before = table_->snapshot();
    // Cleared so the text check sees only this case's lines.
    log_.lines.clear();
    EXPECT_EQ(c.result, table_->FixTable(Vpn(), Addr("8.8.4.4"), &lan, &excluded));
    EXPECT_TRUE(log_.contains(c.logged));
    EXPECT_EQ(c.result, table_->snapshot() != before);  // accepted: the current table is the snapshot
    // Each case undoes its routes and DNS entry so the next one starts from the Connect state.
    for (const std::string& route : c.routes) ASSERT_TRUE(Ip("route del " + route)) << route;
    if (c.localDns) table_->RemoveLocalDNSAddress(Addr("10.80.1.53"));
  }
}

// The excluded subnets' public routes follow the gateway: both when all goes well, the first only
// when the first move fails, and an unreadable table raises with everything freed.
TEST_F(ForwardCompare, AdjustGatewaysMovesExcludedRoutesToTheCurrentGateway) {
  table_->CacheIPAddressTable();
  UIpSubnetArray excluded;
  excluded.Add(Subnet("10.100.0.0", "255.255.0.0"));
  excluded.Add(Subnet("10.101.0.0", "255.255.0.0"));
  for (int i = 0; i < excluded.GetSize(); ++i)
    ASSERT_TRUE(table_->PatchRouteTable(FALSE, excluded[i].address, excluded[i].mask, Vpn(), TRUE, 1, nullptr));
  ASSERT_TRUE(Ip("route replace default via 192.0.2.2 dev lan0"));

  FaultyRouteTable* routes = table_->UseFaultyTable();
  ASSERT_NE(nullptr, routes);
  // The first route removal fails with access denied. AdjustGateways then stops at once: it
  // returns false, tries no second removal, and the second subnet keeps the old gateway.
  routes->remove = FaultyRouteTable::Fault::At({1}, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(table_->AdjustGateways(&excluded, Vpn()));
  EXPECT_TRUE(log_.contains("RemoveRoute failed"));
  EXPECT_EQ(1, routes->remove.calls);  // the second route was not tried
  EXPECT_EQ("10.101.0.0/16 via 192.0.2.1 dev lan0 proto static metric 1", Show("10.101.0.0/16"));

  routes->remove = FaultyRouteTable::Fault();
  // With the fault cleared both routes move to the new gateway, and the added-routes list holds
  // one record per subnet, not the old records plus the moved ones.
  EXPECT_TRUE(table_->AdjustGateways(&excluded, Vpn()));
  EXPECT_TRUE(log_.contains("Adjust required for route to 10.100.0.0/255.255.0.0 on interface"));
  EXPECT_EQ("10.100.0.0/16 via 192.0.2.2 dev lan0 proto static metric 1", Show("10.100.0.0/16"));
  EXPECT_EQ("10.101.0.0/16 via 192.0.2.2 dev lan0 proto static metric 1", Show("10.101.0.0/16"));
  EXPECT_EQ(2, table_->addedRoutes().GetSize());

  // The second table load (the adjustment's own) fails: the exception reaches the caller.
  ASSERT_TRUE(Ip("route replace default via 192.0.2.3 dev lan0"));
  routes->load = FaultyRouteTable::Fault::At({3, 4}, ERROR_ACCESS_DENIED);
  // A failing table load inside the adjustment is not turned into a false result: UException
  // reaches the caller.
  EXPECT_THROW(table_->AdjustGateways(&excluded, Vpn()), UException);
  // A null exclusion list has nothing to adjust and returns true.
  EXPECT_TRUE(table_->AdjustGateways(nullptr, Vpn()));
}

}  // namespace
