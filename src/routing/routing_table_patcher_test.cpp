// The include and exclude routing patcher against the kernel's tables of a namespace of the
// test's own (a LAN veth and a TUN for the VPN interface), checked with `ip route`.
#include "routing/routing_table_patcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "routing/ip_forward_table.h"
#include "routing/routing_table_patcher_test_util.h"

namespace {

using namespace routing_test;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Patcher : public PatcherNetns {
 protected:
  // The include interface by its address, as the dialer sets it.
  void UseTunnel() { ASSERT_EQ(0, patcher_.SetIncludeIface(CString(u"3fff:f::2"))); }
  size_t AddedOn(DWORD index) const {
    size_t n = 0;
    for (const RouteEntry& row : patcher_.AddedRoutes()) n += row.InterfaceIndex == index;
    return n;
  }
};

TEST_F(Patcher, IncludeRouteWithoutConflictResolutionIsOneOnLinkRouteOnTheTunnel) {
  UseTunnel();
  EXPECT_EQ(tun_, patcher_.IncludeIfaceIndex());
  ASSERT_EQ(0, patcher_.AddIncludeRoute(CString(u"2001:db8::/32")));
  const std::string shown = Show("2001:db8::/32");
  EXPECT_TRUE(Has(shown, "dev tun0")) << shown;
  EXPECT_FALSE(Has(shown, "via")) << shown;
  ASSERT_EQ(1u, patcher_.AddedRoutes().size());
  EXPECT_EQ(AF_UNSPEC, patcher_.AddedRoutes()[0].NextHop.ss_family);
  EXPECT_EQ(tun_, patcher_.AddedRoutes()[0].InterfaceIndex);
  EXPECT_TRUE(patcher_.RestoreAllRoutingChanges(0));
  EXPECT_EQ("", Show("2001:db8::/32"));
}

TEST_F(Patcher, ConflictResolutionAddsTheHalvesOfNarrowerRoutesOfOtherInterfaces) {
  UseTunnel();
  patcher_.SetResolveConflicts(1);
  struct Case {
    const char* existing;  // ip arguments of the route in the way
    const char* include;
    std::vector<std::string> onTunnel;  // prefixes that must then go to tun0
  } cases[] = {
      {"2001:db8:1::/48 via 3fff:a::fe dev lan0", "2001:db8::/32", {"2001:db8:1::/49", "2001:db8:1:8000::/49"}},
      {"2001:db8::/32 via 3fff:a::fe dev lan0", "2001:db8::/32", {"2001:db8::/33", "2001:db8:8000::/33"}},
      // A host route cannot be split: a copy that wins on metric.
      {"2001:db8:5::5/128 via 3fff:a::fe dev lan0 metric 5", "2001:db8:5::/48", {"2001:db8:5::5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    ASSERT_TRUE(ns_.ip(std::string("-6 route add ") + c.existing + " proto static"));
    patcher_.GetRoutingSnapshot(1);  // the include works on the cached snapshot
    ASSERT_EQ(0, patcher_.AddIncludeRoute(CString(c.include)));
    for (const std::string& prefix : c.onTunnel) EXPECT_TRUE(Has(Show(prefix), "dev tun0")) << prefix << ": " << Show(prefix);
    EXPECT_EQ(1 + c.onTunnel.size(), patcher_.AddedRoutes().size());
    EXPECT_TRUE(patcher_.RestoreAllRoutingChanges(0));
    for (const std::string& prefix : c.onTunnel) EXPECT_FALSE(Has(Show(prefix), "tun0")) << prefix;
    const std::string inTheWay(c.existing, strchr(c.existing, ' '));
    EXPECT_TRUE(Has(Show(inTheWay), "lan0"));  // the route in the way is untouched
    ASSERT_TRUE(ns_.ip(std::string("-6 route del ") + c.existing));
  }

  // A conflict on the include interface itself is only logged.
  ASSERT_TRUE(ns_.ip("-6 route add 2001:db8:7::/48 dev tun0 proto static"));
  patcher_.GetRoutingSnapshot(1);
  ASSERT_EQ(0, patcher_.AddIncludeRoute(CString(u"2001:db8::/32")));
  EXPECT_TRUE(log_.contains("They have same iface index, skip it..."));
  EXPECT_EQ(1u, patcher_.AddedRoutes().size());
  EXPECT_EQ("", Show("2001:db8:7::/49"));
  EXPECT_TRUE(patcher_.RestoreAllRoutingChanges(0));
}

TEST_F(Patcher, IncludeRouteThatFailsIsReportedEvenWhenConflictHalvesWereCreated) {
  UseTunnel();
  patcher_.SetResolveConflicts(1);
  ASSERT_TRUE(ns_.ip("-6 route add 2001:db8:1::/48 via 3fff:a::fe dev lan0 proto static"));
  table_.createFailures = 1;  // the include route itself
  EXPECT_EQ(ERROR_NETWORK_ACCESS_DENIED, patcher_.AddIncludeRoute(CString(u"2001:db8::/32")));
  EXPECT_EQ("", Show("2001:db8::/32"));
  // The halves stay recorded, so the restore undoes them.
  EXPECT_EQ(2u, patcher_.AddedRoutes().size());
  EXPECT_TRUE(Has(Show("2001:db8:1::/49"), "dev tun0"));
  EXPECT_TRUE(patcher_.RestoreAllRoutingChanges(0));
  EXPECT_EQ("", Show("2001:db8:1::/49"));
  EXPECT_EQ("", Show("2001:db8:1:8000::/49"));
}

TEST_F(Patcher, ExcludeRouteCopiesTheBestRouteOutsideTheTunnel) {
  UseTunnel();
  ASSERT_TRUE(ns_.ip("-6 route add 2001:db8::/32 dev tun0 proto static"));
  ASSERT_EQ(0, patcher_.AddExcludeRoute(CString(u"2001:db8:e::/48")));
  EXPECT_TRUE(Has(Show("2001:db8:e::/48"), "via 3fff:a::fe dev lan0")) << Show("2001:db8:e::/48");
  ASSERT_EQ(1u, AddedOn(lan_));

  // Reachable only through the tunnel (and nothing saved to fall back on): 1168.
  ASSERT_TRUE(ns_.ip("-6 route del default"));
  ASSERT_TRUE(ns_.ip("-6 route add default dev tun0 proto static"));
  EXPECT_EQ(ERROR_NOT_FOUND, patcher_.AddExcludeRoute(CString(u"2001:db8:e2::/48")));
  EXPECT_EQ("", Show("2001:db8:e2::/48"));
  EXPECT_EQ(1u, patcher_.AddedRoutes().size());
  EXPECT_TRUE(patcher_.RestoreAllRoutingChanges(0));
  EXPECT_EQ("", Show("2001:db8:e::/48"));
}

TEST_F(Patcher, IncludeInterfaceFromAnAddress) {
  ASSERT_TRUE(ns_.ip("-6 addr add 2001:db8:c::1/64 dev lan0 nodad"));
  ASSERT_TRUE(ns_.ip("-6 addr add 2001:db8:c::1/64 dev tun0 nodad"));
  struct {
    const char16_t* address;
    int result;
  } cases[] = {
      {u"2001:db8:c::1", -1},  // on two interfaces
      {u"2001:db8:d::1", ERROR_NOT_FOUND},
      {u"no address", ERROR_BAD_ARGUMENTS},
      {u"3fff:f::2/64", ERROR_BAD_ARGUMENTS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, patcher_.SetIncludeIface(CString(c.address)));
    EXPECT_EQ(0u, patcher_.IncludeIfaceIndex());
  }
  EXPECT_EQ(0, patcher_.SetIncludeIface(CString(u"192.0.2.1")));
  EXPECT_EQ(lan_, patcher_.IncludeIfaceIndex());
  EXPECT_EQ(0, patcher_.SetIncludeIface(CString(u"3fff:f::2")));
  EXPECT_EQ(tun_, patcher_.IncludeIfaceIndex());
}

TEST_F(Patcher, TextFormsOfIncludeRoutes) {
  UseTunnel();
  struct {
    const char16_t* text;
    int result;
    const char* shown;  // the prefix then on tun0, or null
  } cases[] = {
      {u"2001:db8::/64", 0, "2001:db8::/64"},
      {u"10.0.0.0/255.0.0.0", 0, "10.0.0.0/8"},
      {u" 10.1.2.3 ", 0, "10.1.2.3"},
      {u"/24", ERROR_BAD_ARGUMENTS, nullptr},
      {u"10.0.0.0/33", ERROR_BAD_ARGUMENTS, nullptr},
      {u"10.0.0.0/-1", ERROR_BAD_ARGUMENTS, nullptr},
  };
  size_t made = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, patcher_.AddIncludeRoute(CString(c.text)));
    if (c.shown) {
      ++made;
      EXPECT_TRUE(Has(Show(c.shown), "dev tun0")) << c.shown << ": " << Show(c.shown);
    }
    EXPECT_EQ(made, patcher_.AddedRoutes().size());
  }
  EXPECT_TRUE(patcher_.RestoreAllRoutingChanges(0));
  EXPECT_FALSE(Has(ns_.ipOutput("-4 route show"), "tun0"));
}

TEST_F(Patcher, RemovingAddedRoutesKeepsWhatCouldNotBeDeletedForTheNextCall) {
  UseTunnel();
  ASSERT_EQ(0, patcher_.AddIncludeRoute(CString(u"2001:db8:1::/48")));
  ASSERT_EQ(0, patcher_.AddIncludeRoute(CString(u"2001:db8:2::/48")));
  table_.deleteFailures = 1;
  EXPECT_EQ(ERROR_NETWORK_ACCESS_DENIED, patcher_.RemoveAddedRoutes(0));
  ASSERT_EQ(1u, patcher_.AddedRoutes().size());
  EXPECT_TRUE(Has(Show("2001:db8:1::/48"), "tun0"));  // the failed one, still there and still known
  EXPECT_EQ("", Show("2001:db8:2::/48"));
  EXPECT_EQ(0, patcher_.RemoveAddedRoutes(0));
  EXPECT_TRUE(patcher_.AddedRoutes().empty());
  EXPECT_EQ("", Show("2001:db8:1::/48"));

  // Gone by itself (1168) counts as removed.
  ASSERT_EQ(0, patcher_.AddIncludeRoute(CString(u"2001:db8:3::/48")));
  table_.deleteFailures = 1;
  table_.deleteError = ERROR_NOT_FOUND;
  EXPECT_EQ(0, patcher_.RemoveAddedRoutes(0));
  EXPECT_TRUE(patcher_.AddedRoutes().empty());

  // Skipped include routes are forgotten, not failures.
  ASSERT_EQ(0, patcher_.AddIncludeRoute(CString(u"2001:db8:4::/48")));
  EXPECT_EQ(0, patcher_.RemoveAddedRoutes(1));
  EXPECT_TRUE(patcher_.AddedRoutes().empty());
  EXPECT_TRUE(Has(Show("2001:db8:4::/48"), "tun0"));
}

// ---- verification ----

class Verify : public Patcher {
 protected:
  void SetUp() override {
    Patcher::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ns_.ip("-6 route add fd00:1::/64 via 3fff:a::fe dev lan0 proto static"));
    // Listed before the LAN's own subnet, through which its gateway is reached.
    ASSERT_TRUE(ns_.ip("-6 route add 2001:db8:50::/48 via 3fff:a::fe dev lan0 proto static"));
    before_ = ns_.ipOutput("-6 -d route show table all");
    UseTunnel();
    ASSERT_EQ(0, patcher_.AddExcludeRoute(CString(u"2001:db8:99::1")));  // the gateway
    ASSERT_EQ(0, patcher_.AddIncludeRoute(CString(u"2001:db8:10::/48")));
    gateway_ = Sock("2001:db8:99::1");
  }
  bool Pass(DWORD prohibit, DWORD force, DWORD allowLocal, DWORD first) {
    return patcher_.VerifyRouting(AF_INET6, &gateway_, prohibit, force, allowLocal, first);
  }
  SOCKADDR_STORAGE gateway_;
  std::string before_;  // the table before the patcher changed anything
};

TEST_F(Verify, FirstPassWithForcedTunnellingDeletesAndSavesLanRoutesThatRestoreBringsBack) {
  ASSERT_TRUE(ns_.ip("-6 route add 3fff:a::fe/128 dev lan0 proto static"));  // the local gateway
  ASSERT_TRUE(Pass(1, 1, 0, 1));
  EXPECT_TRUE(Has(Show("3fff:a::fe"), "dev lan0"));
  EXPECT_EQ("", Show("fd00:1::/64"));
  bool saved = false;
  for (const RouteEntry& row : patcher_.DeletedRoutes()) saved |= row.PrefixLength == 64 && row.InterfaceIndex == lan_;
  EXPECT_TRUE(saved);
  // What is never deleted: the route to the gateway, own addresses, loopback, the tunnel's subnet.
  EXPECT_TRUE(Has(Show("2001:db8:99::1"), "lan0"));
  const std::string local = ns_.ipOutput("-6 route show table local");
  EXPECT_TRUE(Has(local, "3fff:a::1 dev lan0")) << local;
  EXPECT_TRUE(Has(local, "::1 dev lo")) << local;
  EXPECT_TRUE(Has(Show("3fff:f::/64"), "tun0"));
  // IPv4 rows are not looked at in an IPv6 pass.
  EXPECT_TRUE(Has(ns_.ipOutput("-4 route show"), "default via 192.0.2.254"));

  ASSERT_EQ(0, patcher_.RestoreDeletedRoutes());
  EXPECT_TRUE(Has(Show("fd00:1::/64"), "via 3fff:a::fe dev lan0"));
  EXPECT_TRUE(patcher_.RestoreAllRoutingChanges(0));
  ASSERT_TRUE(ns_.ip("-6 route del 3fff:a::fe/128 dev lan0"));
  EXPECT_EQ(before_, ns_.ipOutput("-6 -d route show table all"));
}

TEST_F(Verify, RouteThatCouldNotBeRestoredIsKeptAndTheRestoreFails) {
  ASSERT_TRUE(Pass(1, 1, 1, 1));  // local subnets allowed: only routes beyond them go
  EXPECT_EQ("", Show("fd00:1::/64"));
  const size_t deleted = patcher_.DeletedRoutes().size();
  ASSERT_GE(deleted, 1u);
  table_.createFailures = 1;
  EXPECT_FALSE(patcher_.RestoreAllRoutingChanges(0));
  EXPECT_EQ(1u, patcher_.DeletedRoutes().size());
  // The added routes went all the same.
  EXPECT_TRUE(patcher_.AddedRoutes().empty());
  EXPECT_EQ("", Show("2001:db8:99::1"));
  EXPECT_TRUE(patcher_.RestoreAllRoutingChanges(0));
  EXPECT_TRUE(patcher_.DeletedRoutes().empty());
  EXPECT_TRUE(Has(Show("fd00:1::/64"), "lan0"));
  EXPECT_TRUE(Has(Show("default"), "via 3fff:a::fe dev lan0"));
}

TEST_F(Verify, WithoutForcedTunnellingTheFirstPassMarksRoutesSafe) {
  ASSERT_TRUE(Pass(1, 0, 0, 1));
  EXPECT_TRUE(Has(Show("fd00:1::/64"), "lan0"));
  EXPECT_TRUE(patcher_.DeletedRoutes().empty());
  EXPECT_FALSE(patcher_.SafeRoutes().empty());
  ASSERT_TRUE(Pass(1, 0, 0, 0));
  EXPECT_TRUE(Has(Show("fd00:1::/64"), "lan0"));
  EXPECT_TRUE(log_.contains("Skipping safe/ignored route"));
}

TEST_F(Verify, LaterPassesWithChangesProhibitedDeleteNewRoutes) {
  ASSERT_TRUE(Pass(1, 0, 1, 1));
  ASSERT_TRUE(ns_.ip("-6 route add 2001:db8:77::/48 via 3fff:a::fe dev lan0 proto static"));  // elsewhere
  ASSERT_TRUE(ns_.ip("-6 route add 2001:db8:78::/48 dev tun0 proto static"));  // tunnel, outside its subnet
  ASSERT_TRUE(ns_.ip("-6 route add 3fff:f::/80 dev tun0 proto static"));   // inside the tunnel's subnet
  ASSERT_TRUE(ns_.ip("-6 route add ff02::/16 dev tun0 proto static"));        // multicast on the tunnel
  ASSERT_TRUE(ns_.ip("-6 route add ff02::/16 dev lan0 proto static metric 512"));  // multicast elsewhere
  ASSERT_TRUE(Pass(1, 0, 1, 0));
  EXPECT_EQ("", Show("2001:db8:77::/48"));
  EXPECT_EQ("", Show("2001:db8:78::/48"));
  // The snapshot is the table as the pass left it.
  const RouteEntry gone = Row("2001:db8:77::", 48, "3fff:a::fe", lan_);
  EXPECT_FALSE(RoutingTablePatcher::IsExistRouteInTable(&gone, patcher_.GetRoutingSnapshot(0)));
  EXPECT_TRUE(patcher_.DeletedRoutes().empty());  // later passes save nothing
  EXPECT_TRUE(Has(Show("3fff:f::/80"), "tun0"));
  EXPECT_TRUE(Has(Show("ff02::/16"), "dev tun0"));
  EXPECT_TRUE(Has(Show("ff02::/16"), "dev lan0"));  // local subnets allowed
  EXPECT_TRUE(Has(Show("2001:db8:10::/48"), "tun0"));
  EXPECT_TRUE(Has(Show("2001:db8:99::1"), "lan0"));

  // Without prohibition a later pass deletes nothing.
  ASSERT_TRUE(ns_.ip("-6 route add 2001:db8:77::/48 via 3fff:a::fe dev lan0 proto static"));
  ASSERT_TRUE(Pass(0, 0, 1, 0));
  EXPECT_TRUE(Has(Show("2001:db8:77::/48"), "lan0"));
  EXPECT_TRUE(RoutingTablePatcher::IsExistRouteInTable(&gone, patcher_.GetRoutingSnapshot(0)));
}

TEST_F(Verify, RouteOnTheTunnelFoundInTheFirstPassBecomesAnAddedRoute) {
  ASSERT_TRUE(ns_.ip("-6 route add 2001:db8:79::/48 dev tun0 proto static"));
  const size_t added = patcher_.AddedRoutes().size();
  ASSERT_TRUE(Pass(1, 0, 1, 1));
  EXPECT_EQ(added + 1, patcher_.AddedRoutes().size());
  EXPECT_EQ(0, patcher_.RemoveAddedRoutes(0));
  EXPECT_EQ("", Show("2001:db8:79::/48"));
}

TEST_F(Verify, RouteToTheGatewayIsRenewedFromTheAddedRoutes) {
  ASSERT_TRUE(ns_.ip("-6 route del 2001:db8:99::1"));
  ASSERT_TRUE(Pass(0, 0, 0, 0));
  EXPECT_TRUE(log_.contains("Route to Zeph broken"));
  EXPECT_TRUE(Has(Show("2001:db8:99::1"), "via 3fff:a::fe dev lan0"));

  // A gateway this patcher never routed: the pass fails.
  SOCKADDR_STORAGE other = Sock("2001:db8:98::1");
  EXPECT_FALSE(patcher_.VerifyRouting(AF_INET6, &other, 0, 0, 0, 0));
  EXPECT_TRUE(log_.contains("Route to Zeph not found in addedRoutes"));
  // An IPv4 gateway is not checked at all.
  SOCKADDR_STORAGE v4 = Sock("198.51.100.1");
  EXPECT_TRUE(patcher_.VerifyRouting(AF_INET6, &v4, 0, 0, 0, 0));
  EXPECT_TRUE(patcher_.RestoreAllRoutingChanges(0));
}

TEST_F(Verify, MissingAddedRoutesAreCreatedAgain) {
  ASSERT_TRUE(ns_.ip("-6 route del 2001:db8:10::/48 dev tun0"));
  ASSERT_TRUE(Pass(1, 0, 1, 0));
  EXPECT_TRUE(log_.contains("Route missing from the table"));
  EXPECT_TRUE(Has(Show("2001:db8:10::/48"), "tun0"));
}

TEST_F(Verify, RestoreAllPutsDeletedRoutesBackBeforeItRemovesAddedOnes) {
  ASSERT_TRUE(Pass(1, 1, 1, 1));
  log_.lines.clear();
  ASSERT_TRUE(patcher_.RestoreAllRoutingChanges(0));
  size_t restoring = log_.lines.size(), removing = log_.lines.size();
  for (size_t i = 0; i < log_.lines.size(); ++i) {
    if (Has(log_.lines[i], "Restoring deleted routes...")) restoring = std::min(restoring, i);
    if (Has(log_.lines[i], "Removing added routes...")) removing = std::min(removing, i);
  }
  EXPECT_LT(restoring, removing);
  EXPECT_TRUE(patcher_.SafeRoutes().empty());
}

}  // namespace

// ---- restore property ----

// One seed: a namespace with a random table of both families on up to three LAN links, random
// public and VPN routes of the forwarding-table patcher, then a random sequence of include
// routes (with and without conflict resolution), exclude routes and verification passes, and
// both restores in the dialer's order; the kernel's tables must be exactly as before.
void RunRestoreSeed(unsigned seed) {
  std::mt19937 random(seed);
  auto pick = [&](unsigned low, unsigned high) { return std::uniform_int_distribution<unsigned>(low, high)(random); };
  vemto_platform::TestNetns ns("rtprop" + std::to_string(seed));
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  static const char* const kV4[] = {"192.0.2", "198.51.100", "203.0.113"};
  const unsigned links = pick(1, 3);
  for (unsigned i = 0; i < links; ++i) {
    const std::string link = "eth" + std::to_string(i);
    ASSERT_TRUE(ns.AddQuietLink(link, "peer" + std::to_string(i)));
    ASSERT_TRUE(ns.ip("addr add " + std::string(kV4[i]) + ".1/24 dev " + link));
    ASSERT_TRUE(ns.ip("-6 addr add 3fff:" + std::to_string(i + 1) + "::1/64 dev " + link + " nodad"));
  }
  ASSERT_TRUE(ns.ip("tuntap add dev tun0 mode tun"));
  ASSERT_TRUE(ns.ip("link set tun0 addrgenmode none"));
  ASSERT_TRUE(ns.ip("link set tun0 up"));
  ASSERT_TRUE(ns.ip("-6 addr add 3fff:f::2/64 dev tun0 nodad"));
  ASSERT_TRUE(ns.ip("addr add 100.64.0.5/32 peer 100.64.0.6 dev tun0"));

  // Random routes through gateways on the links' subnets, defaults included.
  char text[160];
  auto v4Prefix = [&](unsigned length) {
    const uint32_t value = (10u << 24 | pick(0, 0xFFFFFF)) & (length ? ~0u << (32 - length) : 0);
    snprintf(text, sizeof text, "%u.%u.%u.%u/%u", value >> 24, value >> 16 & 255, value >> 8 & 255, value & 255, length);
    return std::string(text);
  };
  auto v6Prefix = [&](unsigned length) {
    // 2001:db8:a:b:c:d:: under the length; the groups beyond it cleared.
    unsigned groups[6] = {0x2001, 0xdb8, pick(0, 3), pick(0, 0xffff), pick(0, 3), pick(0, 0xffff)};
    for (unsigned g = 0; g < 6; ++g) {
      const unsigned keep = length > g * 16 ? std::min(16u, length - g * 16) : 0;
      groups[g] &= keep ? (0xffffu << (16 - keep)) & 0xffff : 0;
    }
    snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x::/%u", groups[0], groups[1], groups[2], groups[3], groups[4],
             groups[5], length);
    return std::string(text);
  };
  const unsigned routes = pick(4, 16);
  for (unsigned r = 0; r < routes; ++r) {
    const unsigned link = pick(0, links - 1);
    const std::string dev = " dev eth" + std::to_string(link) + " proto static";
    if (pick(0, 1)) {
      const std::string prefix = pick(0, 5) ? v4Prefix(pick(8, 32)) : "default";
      ns.ip("route add " + prefix + " via " + kV4[link] + "." + std::to_string(pick(2, 254)) + dev + " metric " +
            std::to_string(pick(31, 100)));
    } else {
      const std::string prefix = pick(0, 5) ? v6Prefix(pick(32, 128)) : "default";
      snprintf(text, sizeof text, "3fff:%u::%x", link + 1, pick(2, 0xfffe));
      ns.ip("-6 route add " + prefix + " via " + text + dev + " metric " + std::to_string(pick(31, 2000)));
    }
  }
  const std::string before = ns.ipOutput("-4 -d route show table all") + ns.ipOutput("-6 -d route show table all");

  ASSERT_TRUE(ns.Enter());
  // Seeded metrics lie above every interface metric (the layer reads a kernel priority below the
  // interface metric as that metric). IPv4 interface metrics stay 0 unless RT_PROP_V4_METRICS is
  // set: the forwarding-table patcher's restore re-creates its deleted routes with the interface
  // metric taken off once more.
  for (unsigned i = 0; i < links; ++i) {
    const DWORD index = routing_test::IndexOf((u"eth" + std::u16string(1, u'0' + i)).c_str());
    SetInterfaceMetric(AF_INET, index, getenv("RT_PROP_V4_METRICS") ? pick(0, 30) : 0);
    SetInterfaceMetric(AF_INET6, index, pick(0, 30));
  }
  vemto_platform::VpnDeviceReset();
  vemto_platform::VpnDeviceSetPresent(true);
  vemto_platform::VpnDeviceSetCapabilities(VPN_DRIVER_CAP_IPV6);
  {
    UIpForwardTable forward;
    ASSERT_TRUE(forward.Initialize());
    forward.CacheIPAddressTable();
    forward.CacheInitialIPAddressTable();
    const unsigned asks = pick(0, 5);
    for (unsigned a = 0; a < asks; ++a) {
      const bool isPublic = pick(0, 1);
      const unsigned length = pick(0, 7) == 0 && !isPublic ? 0 : pick(isPublic ? 16 : 8, 32);
      const uint32_t value = (10u << 24 | pick(0, 0xFFFFFF)) & (length ? ~0u << (32 - length) : 0);
      forward.PatchRouteTable(FALSE, htonl(value), length ? htonl(~0u << (32 - length)) : 0, inet_addr("100.64.0.5"),
                              isPublic, 1, nullptr);
    }
    forward.MakeSnapshot();

    CNetIOApiRouteTable table;
    ASSERT_EQ(1, table.Init());
    RoutingTablePatcher patcher;
    ASSERT_TRUE(patcher.Init(&table));
    ASSERT_EQ(0, patcher.SetIncludeIface(CString(u"3fff:f::2")));
    const SOCKADDR_STORAGE gateway = Sock("2001:db8:3:9::1");
    patcher.AddExcludeRoute(CString(u"2001:db8:3:9::1"));
    // The dialer's settings hold for the whole connection.
    const DWORD prohibit = pick(0, 1), force = pick(0, 1), allowLocal = pick(0, 1);
    bool verified = false;
    const unsigned steps = pick(3, 10);
    for (unsigned s = 0; s < steps; ++s) {
      const bool v6 = pick(0, 1);
      const std::string prefix = v6 ? v6Prefix(pick(32, 64)) : v4Prefix(pick(7, 24));
      const CString wide(prefix.c_str());
      switch (pick(0, 3)) {
        case 0:
          patcher.SetResolveConflicts(pick(0, 1));
          patcher.GetRoutingSnapshot(1);
          patcher.AddIncludeRoute(wide);
          break;
        case 1:
          patcher.AddExcludeRoute(wide);
          break;
        default:
          patcher.VerifyRouting(AF_INET6, &gateway, prohibit, force, allowLocal, verified ? 0 : 1);
          verified = true;
          break;
      }
    }
    forward.RestoreRouteTable(0);
    EXPECT_TRUE(patcher.RestoreAllRoutingChanges(0));
    UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
  }
  vemto_platform::VpnDeviceReset();
  ns.Leave();
  const std::string after = ns.ipOutput("-4 -d route show table all") + ns.ipOutput("-6 -d route show table all");
  EXPECT_EQ(before, after);
}

// RT_PROP_SEED=n runs that seed alone; RT_PROP_LOG=1 keeps the information records of a failure.
TEST(RestoreProperty, RandomTablesAndChangesComeBackExactly) {
  URecordingLog log(getenv("RT_PROP_LOG") ? U_LOG_INFO : U_LOG_ERROR);
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const unsigned first = getenv("RT_PROP_SEED") ? unsigned(atoi(getenv("RT_PROP_SEED"))) : 1;
  const unsigned seeds = getenv("RT_PROP_SEED") ? 1 : 30;
  for (unsigned seed = first; seed < first + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunRestoreSeed(seed);
    if (HasFailure()) {
      printf("restore property fails for seed %u\n", seed);
      for (const std::string& line : log.lines) printf("log: %s", line.c_str());
      break;
    }
    if (IsSkipped()) break;
  }
  WSACleanup();
}
