// The routing policy and the routing watch on the kernel's tables of a network namespace of the
// test's own: a veth "lan0" with a gateway stands for the physical LAN, a veth "vpn0" that gets
// the VPN address the way the link does once the PPP projection is done stands for the VPN
// interface. `ip route` / `ip -6 route` show what the policy did.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "dialer/bv_dialer.h"
#include "dialer/dialer_test_util.h"
#include "platform/paths.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "platform/vpn_device.h"
#include "platform/winsock.h"
#include "routing/fake_route_table.h"

namespace {

using dialer_test::DialerThread;

DWORD A(const char* dotted) { return inet_addr(dotted); }
_bstr_t B(const char16_t* text) { return _bstr_t(text); }

// The line of `ip route` output for a destination ("default", "10.1.0.0/16"), or "".
std::string RouteLine(const std::string& table, const std::string& destination) {
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line))
    if (line.compare(0, destination.size() + 1, destination + " ") == 0) return line;
  return std::string();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The records of a recording log from a mark on.
class LogView {
 public:
  explicit LogView(int level) : log_(level) {}
  // Remembers how many records exist; Has then looks only at later ones, so a test can check what
  // one step logged.
  void Mark() { from_ = log_.snapshot().size(); }
  bool Has(const std::string& text) {
    const std::vector<std::string> lines = log_.snapshot();
    for (size_t i = from_; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return true;
    return false;
  }
  // Every record, for failure messages.
  std::string Text() {
    std::string out;
    for (const std::string& line : log_.snapshot()) out += line + "\n";
    return out;
  }

 private:
  URecordingLog log_;
  size_t from_ = 0;
};

// Reaches UIpForwardTable's test hook for handing in a route table of the test's own.
struct ForwardTableAccess : UIpForwardTable {
  // Forming the member pointer through the derived class lets a protected member be reached. It is
  // applied to a plain UIpForwardTable, and the struct is never instantiated.
  static void Set(UIpForwardTable& table, std::unique_ptr<CRouteTable> routes) {
    (table.*(&ForwardTableAccess::SetRouteTable))(std::move(routes));
  }
};

class RoutingNetns : public ::testing::Test {
 public:
  void SetUp() override {
    ns_ = std::make_unique<vemto_platform::TestNetns>("dlroute");
    // Without the rights to make a namespace, the test is skipped. TearDown still runs and copes
    // with empty pointers.
    if (!ns_->skipReason().empty()) GTEST_SKIP() << ns_->skipReason();
    ASSERT_TRUE(ns_->AddQuietLink("lan0", "lanpeer0"));
    ASSERT_TRUE(ns_->AddQuietLink("vpn0", "vpnpeer0"));
    ASSERT_TRUE(ns_->ip("addr add 192.168.50.2/24 dev lan0"));
    ASSERT_TRUE(ns_->ip("route add default via 192.168.50.1 dev lan0"));
    ASSERT_TRUE(ns_->ip("-6 addr add fd50::2/64 dev lan0 nodad"));
    ASSERT_TRUE(ns_->ip("-6 route add default via fd50::1 dev lan0"));
    // Addresses and routes are set through ns_->ip before entering. The dialer is made afterwards,
    // so its table reads see the namespace.
    ASSERT_TRUE(ns_->Enter());
    // Route writes go through the virtual adapter's driver, as the product's do.
    vemto_platform::VpnDeviceReset();
    vemto_platform::VpnDeviceSetPresent(true);
    owner_ = std::make_unique<DialerThread>();
    d_ = owner_->dialer;
    dialer_test::SetTunnelHost(d_->m_settings, "192.0.2.10");
    d_->m_settings.LAN = B(u"10.1.0.0/255.255.0.0");
  }
  void TearDown() override {
    owner_.reset();  // the dialer's disconnect restores the table in the namespace
    ns_.reset();
    vemto_platform::VpnDeviceReset();
  }

  // What the dialer does when RAS reports the device connected, before the link has its
  // address: read the tables and set up both patchers.
  void DeviceConnected() {
    // Run executes on the dialer's thread. The address table is cached while vpn0 still has no
    // address, as at that point of a real dial.
    owner_->Run([this] {
      ASSERT_TRUE(d_->m_ipForwardTable.Initialize());
      d_->m_ipForwardTable.CacheIPAddressTable();
      d_->m_routeTable.Init();
      d_->m_routingTablePatcher.Init(&d_->m_routeTable);
    });
  }
  // The link's addresses after the projection.
  void Projected(const char* address = "10.8.0.5", const char* server = "10.8.0.1") {
    // The address goes on the link before the settings name it, as after a real projection.
    ASSERT_TRUE(ns_->ip(std::string("addr add ") + address + " peer " + server + " dev vpn0"));
    d_->m_settings.vpnIPv4Address = A(address);
    d_->m_settings.vpnServerIPv4Address = A(server);
  }
  BOOL Patch(BOOL first, BOOL rulesOnly) {
    return owner_->Run([=] { return d_->PatchRouting(first, rulesOnly); });
  }
  // The kernel's index of a link, as `ip -o link` writes it first.
  int LinkIndex(const std::string& link) { return std::atoi(ns_->ipOutput("-o link show " + link).c_str()); }
  std::string Routes() { return ns_->ipOutput("route show"); }
  std::string Routes6() { return ns_->ipOutput("-6 route show"); }

  vemto_platform::TestRoot root_;
  LogView log_{U_LOG_DEBUG};
  std::unique_ptr<vemto_platform::TestNetns> ns_;
  std::unique_ptr<DialerThread> owner_;
  CBVDialer* d_ = nullptr;
};

TEST_F(RoutingNetns, FirstRunRoutesLanAndExclusionItems) {
  struct Case {
    const char* name;
    std::function<void(DialerSettings&)> configure;
    std::vector<std::pair<std::string, std::string>> present;  // destination, a part of its line
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"LAN item forms",
       [](DialerSettings& s) { s.LAN = B(u"10.1/16 10.2.2.3/255.255.0.0 172 192.168.77.5 fd00::/8 1.2.3.4.5"); },
       {{"10.1.0.0/16", "dev vpn0"},
        {"10.2.0.0/16", "dev vpn0"},
        {"172.0.0.0/8", "dev vpn0"},
        {"192.168.77.5", "dev vpn0"}},
       {"1.2.3.4", "1.2.3.0/24", "10.2.2.3"}},
      {"exclusions and the real tunnel address outside the tunnel",
       [](DialerSettings& s) {
         s.LAN = B(u"10.0.0.0/8");
         s.ExcludeSubnets = B(u"10.1.5/24  10.3.3.3");
         s.tunnel_host_ip_real = u"198.51.100.7";
         s.tunnel_port_dtls = 4433;
       },
       {{"10.0.0.0/8", "dev vpn0"},
        {"10.1.5.0/24", "via 192.168.50.1 dev lan0"},
        {"10.3.3.3", "via 192.168.50.1 dev lan0"},
        {"198.51.100.7", "via 192.168.50.1 dev lan0"}},
       {}},
      {"no real-tunnel route without DTLS",
       [](DialerSettings& s) {
         // With a DTLS port of 0, the real address gets no route; the LAN from SetUp still does.
         s.tunnel_host_ip_real = u"198.51.100.7";
         s.tunnel_port_dtls = 0;
       },
       {{"10.1.0.0/16", "dev vpn0"}},
       {"198.51.100.7"}},
      {"full tunnelling",
       [](DialerSettings& s) {
         s.SplitTunneling = 2;
         s.LAN = B(u"0.0.0.0/0.0.0.0");
       },
       {{"default", "dev vpn0"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture runs SetUp once per test, so each case tears down and rebuilds the namespace and
    // dialer itself.
    TearDown();
    SetUp();
    c.configure(d_->m_settings);
    DeviceConnected();
    Projected();
    ASSERT_EQ(1, Patch(TRUE, FALSE)) << log_.Text();
    const std::string routes = Routes();
    for (const auto& p : c.present) EXPECT_TRUE(Contains(RouteLine(routes, p.first), p.second)) << p.first << "\n" << routes;
    for (const auto& a : c.absent) EXPECT_EQ("", RouteLine(routes, a)) << routes;
    EXPECT_NE(nullptr, d_->m_ipForwardTable.snapshot()) << "the first run takes the watch's reference";
  }
}

TEST_F(RoutingNetns, LocalSubnetAccessAndVulnerableAddresses) {
  struct Case {
    const char* name;
    bool allow;
    bool vulnerableFlag;
    std::vector<CString> vulnerable;
    bool localIntoTunnel;  // 192.168.50.0/24 then goes through vpn0
    bool localExcluded;    // 192.168.50.0/24 is an exclusion subnet
  };
  // "Our address" is lan0's 192.168.50.2. Only a listed local address moves its subnet into the
  // tunnel. With access allowed, any other local subnet is excluded; without access, nothing
  // happens to it.
  const Case cases[] = {
      {"allowed, nothing vulnerable", true, false, {}, false, true},
      {"allowed, our address vulnerable", true, true, {u"192.168.50.2"}, true, false},
      {"allowed, another address vulnerable", true, true, {u"172.16.9.9"}, false, true},
      {"not allowed, our address vulnerable", false, true, {u"192.168.50.2"}, true, false},
      {"not allowed, vulnerable address not here", false, true, {u"172.16.9.9"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    DialerSettings& s = d_->m_settings;
    s.LAN = B(u"10.0.0.0/8");
    s.AllowLocalSubnetAccess = c.allow;
    s.NetworkVulnerable = c.vulnerableFlag;
    s.vulnerableIPv4Addresses = c.vulnerable;
    DeviceConnected();
    Projected();
    ASSERT_EQ(1, Patch(TRUE, FALSE)) << log_.Text();
    const std::string line = RouteLine(Routes(), "192.168.50.0/24");
    EXPECT_EQ(c.localIntoTunnel, Contains(line, "dev vpn0")) << line;
    bool excluded = false;
    // The expected entry holds the interface address, not the network.
    for (int i = 0; i < d_->m_exclusionSubnets.GetSize(); ++i)
      excluded = excluded || (d_->m_exclusionSubnets[i].address == A("192.168.50.2") &&
                              d_->m_exclusionSubnets[i].mask == A("255.255.255.0"));
    EXPECT_EQ(c.localExcluded, excluded);

    // The rules-only runs while reconnecting come every 500 ms: the subnet is listed once.
    ASSERT_EQ(1, Patch(FALSE, TRUE));
    ASSERT_EQ(1, Patch(FALSE, TRUE));
    const CString lan(static_cast<LPCWSTR>(s.LAN));
    const int appended = lan.Find(u"192.168.50.2/255.255.255.0");
    EXPECT_EQ(c.localIntoTunnel, appended >= 0);
    if (appended >= 0) {
      // Searching from one past the first hit finds a second copy if there is one.
      EXPECT_LT(lan.Mid(appended + 1).Find(u"192.168.50.2/255.255.255.0"), 0) << "appended twice";
    }
    EXPECT_EQ(c.localIntoTunnel ? 2 : 1, d_->m_lanSubnets.GetSize());
  }
}

TEST_F(RoutingNetns, AddressConflictsAbortTheFirstRun) {
  struct Case {
    const char* name;
    std::function<void(RoutingNetns&)> arrange;
    const char* logged;
  };
  const Case cases[] = {
      {"VPN address held by another interface",
       [](RoutingNetns& t) {
         // The address sits on vpnpeer0 before the device connects.
         ASSERT_TRUE(t.ns_->ip("addr add 10.8.0.5/24 dev vpnpeer0"));
         t.DeviceConnected();
         t.Projected();
       },
       "Assigned local IP conflicts with another interface. Fatal error. Abort."},
      {"VPN address is the LAN's gateway",
       [](RoutingNetns& t) {
         t.DeviceConnected();
         // The VPN address equals lan0's gateway.
         t.Projected("192.168.50.1", "10.8.0.1");
       },
       "Assigned local IP conflicts with gateway on another interface. Fatal error. Abort."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(*this);
    const std::string before = Routes();
    EXPECT_EQ(0, Patch(TRUE, FALSE));
    EXPECT_TRUE(log_.Has(c.logged)) << log_.Text();
    EXPECT_EQ(before, Routes()) << "an aborted run leaves the table alone";
  }
}

TEST_F(RoutingNetns, LocalDhcpServerStaysOutside) {
  ASSERT_TRUE(vemto_platform::EnsureDir(vemto_platform::RootPath("run/systemd/netif/leases"), 0755));
  std::ofstream(vemto_platform::RootPath("run/systemd/netif/leases/" +
                                         std::to_string(LinkIndex("lan0"))))
      << "ADDRESS=192.168.50.2\nSERVER_ADDRESS=192.168.60.9\nLIFETIME=600\n";
  d_->m_settings.LAN = B(u"10.0.0.0/8");
  d_->m_settings.AllowLocalDHCPAccess = true;
  DeviceConnected();
  Projected();
  ASSERT_EQ(1, Patch(TRUE, FALSE)) << log_.Text();
  EXPECT_TRUE(Contains(RouteLine(Routes(), "192.168.60.9"), "via 192.168.50.1 dev lan0")) << Routes() << log_.Text();
  EXPECT_TRUE(Contains(RouteLine(Routes(), "10.0.0.0/8"), "dev vpn0")) << Routes();
  bool excluded = false;
  for (int i = 0; i < d_->m_exclusionSubnets.GetSize(); ++i)
    excluded = excluded || (d_->m_exclusionSubnets[i].address == A("192.168.60.9") &&
                            d_->m_exclusionSubnets[i].mask == 0xFFFFFFFFu);
  EXPECT_TRUE(excluded);
}

TEST_F(RoutingNetns, Ipv6IncludeAndExcludeRoutes) {
  DialerSettings& s = d_->m_settings;
  s.IPv6 = true;
  // Two spellings of fd00:1::/32 and a "subnet=text" item.
  s.LAN6 = B(u"fd00:1::/32 FD00:1::/32 fd00:2::/48=label");
  s.ExcludeSubnets6 = B(u"fd00:1:7::/48");
  DeviceConnected();
  Projected();
  // nodad makes the address usable at once, without duplicate address detection.
  ASSERT_TRUE(ns_->ip("-6 addr add fd08::5/128 dev vpn0 nodad"));
  d_->m_strClientIPv6Address = u"fd08::5";
  ASSERT_EQ(1, Patch(TRUE, FALSE)) << log_.Text();
  const std::string routes = Routes6();
  EXPECT_TRUE(Contains(RouteLine(routes, "fd00:1::/32"), "dev vpn0")) << routes;
  EXPECT_TRUE(Contains(RouteLine(routes, "fd00:2::/48"), "dev vpn0")) << routes;
  // The exclude lies inside an include, yet goes to lan0.
  EXPECT_TRUE(Contains(RouteLine(routes, "fd00:1:7::/48"), "dev lan0")) << routes;
  EXPECT_FALSE(log_.Has("AddIncludeRoute failed")) << "the two spellings of one subnet are one item";
}

TEST_F(RoutingNetns, Ipv6WithoutAClientAddressStillRunsIpv4) {
  d_->m_settings.IPv6 = true;
  d_->m_settings.LAN6 = B(u"fd00:1::/32");
  DeviceConnected();
  Projected();
  ASSERT_EQ(1, Patch(TRUE, FALSE));
  EXPECT_TRUE(log_.Has("Unknown local IPv6 address"));
  EXPECT_TRUE(log_.Has("PatchRouting6 error"));
  EXPECT_TRUE(Contains(RouteLine(Routes(), "10.1.0.0/16"), "dev vpn0"));
  // IPv6 got no route at all.
  EXPECT_EQ("", RouteLine(Routes6(), "fd00:1::/32"));
}

TEST_F(RoutingNetns, FirstRunResetsTheRoutingChangeBudget) {
  g_nRoutingChangedMs = 1500;  // left by the connection before
  DeviceConnected();
  Projected();
  ASSERT_EQ(1, Patch(TRUE, FALSE));
  // The first full run set it to 0.
  EXPECT_EQ(0u, g_nRoutingChangedMs);
  g_nRoutingChangedMs = 1000;
  ASSERT_EQ(1, Patch(FALSE, TRUE));
  EXPECT_EQ(1000u, g_nRoutingChangedMs) << "later runs of the same connection leave it";
  g_nRoutingChangedMs = 0;
}

// ---- the routing watch

class RoutingWatchNetns : public RoutingNetns {
 protected:
  void SetUp() override {
    RoutingNetns::SetUp();
    // A skip in the base SetUp only returns from that SetUp, so this one must stop too.
    if (IsSkipped()) return;
    d_->m_settings.LAN = B(u"10.1.0.0/255.255.0.0");
    DeviceConnected();
    Projected();
    // The route to the gateway that the dial step keeps outside the tunnel.
    ASSERT_TRUE(owner_->Run([this] {
      return d_->m_ipForwardTable.PatchRouteTable(FALSE, d_->m_settings.tunnelIPv4, 0xFFFFFFFFu,
                                                  d_->m_settings.vpnIPv4Address, TRUE, 1, nullptr);
    }));
    // The first run comes after the gateway route, so that route is part of the snapshot.
    ASSERT_EQ(1, Patch(TRUE, FALSE)) << log_.Text();
  }
  // Returns the change bits of VerifyRouting, with result receiving its out value.
  DWORD Verify(DWORD* result, DWORD betterRoute = 0) {
    return owner_->Run([=] { return d_->VerifyRouting(result, betterRoute); });
  }
};

TEST_F(RoutingWatchNetns, UnchangedTableAndTheBetterRouteBitAlone) {
  DWORD result = 1;
  EXPECT_EQ(0u, Verify(&result));
  EXPECT_EQ(1u, result);
  // put_checkBetterRoute sets the pending flag. Clearing m_bCheckBetterRoute leaves only the
  // pending request, which the next check with betterRoute 1 ends without a change being logged.
  owner_->Run([this] { d_->put_checkBetterRoute(1); });
  owner_->Run([this] { d_->m_bCheckBetterRoute = false; });  // a one-shot request
  ASSERT_TRUE(d_->m_bBetterRouteCheckPending);
  log_.Mark();
  EXPECT_EQ(0u, Verify(&result, 1));
  EXPECT_EQ(1u, result);
  EXPECT_FALSE(log_.Has("Routing table changed")) << log_.Text();
  EXPECT_FALSE(d_->m_bBetterRouteCheckPending) << "the one-shot request ends with the check";
}

TEST_F(RoutingWatchNetns, LostVpnAddressComesBackAtOnce) {
  ASSERT_TRUE(ns_->ip("addr del 10.8.0.5 peer 10.8.0.1 dev vpn0"));
  log_.Mark();
  DWORD result = 1;
  const DWORD bits = Verify(&result);
  EXPECT_NE(0u, bits & 0x20u);
  EXPECT_EQ(1u, result);
  EXPECT_FALSE(log_.Has("IPv4 Routing table")) << "no table is dumped first";
}

TEST_F(RoutingWatchNetns, UnenforcedChangeIsAcceptedWithANewSnapshot) {
  // A route beside the VPN's own, with EnforceRouteTable off.
  ASSERT_TRUE(ns_->ip("route add 203.0.113.0/24 via 192.168.50.1 dev lan0"));
  DWORD result = 1;
  EXPECT_EQ(0u, Verify(&result));
  EXPECT_EQ(1u, result);
  EXPECT_TRUE(log_.Has("Routing table changed")) << log_.Text();
  log_.Mark();
  EXPECT_EQ(0u, Verify(&result));
  EXPECT_FALSE(log_.Has("Routing table changed")) << "the change became the reference";
  EXPECT_TRUE(Contains(RouteLine(Routes(), "203.0.113.0/24"), "dev lan0"));
}

TEST_F(RoutingWatchNetns, EnforcedTableGetsItsLanRouteBack) {
  d_->m_settings.EnforceRouteTable = true;
  ASSERT_TRUE(ns_->ip("route del 10.1.0.0/16"));
  DWORD result = 1;
  EXPECT_EQ(0u, Verify(&result));
  EXPECT_EQ(1u, result) << log_.Text();
  EXPECT_TRUE(Contains(RouteLine(Routes(), "10.1.0.0/16"), "dev vpn0")) << Routes();
}

TEST_F(RoutingWatchNetns, EnforcedTableWithAVpnRecordThatCannotGoFails) {
  d_->m_settings.EnforceRouteTable = true;
  // An extra route on vpn0 that enforcement would have to remove.
  ASSERT_TRUE(ns_->ip("route add 198.18.0.0/15 dev vpn0"));
  // The driver refuses every route removal.
  for (DWORD code : {0x97010004u, 0x97010024u}) vemto_platform::VpnDeviceFailCode(code, ERROR_GEN_FAILURE);
  DWORD result = 1;
  EXPECT_EQ(0u, Verify(&result));
  // The failure codes are reset right after the check; the expectations follow.
  for (DWORD code : {0x97010004u, 0x97010024u}) vemto_platform::VpnDeviceFailCode(code, ERROR_SUCCESS);
  EXPECT_EQ(0u, result) << log_.Text();
  EXPECT_FALSE(log_.Has("Routing table changed but is not enforced. Ignore"));
  EXPECT_TRUE(Contains(RouteLine(Routes(), "198.18.0.0/15"), "dev vpn0"));
}

TEST_F(RoutingWatchNetns, LossOfEveryPhysicalAddressWaits) {
  const MIB_IPFORWARDTABLE* before = d_->m_ipForwardTable.snapshot();
  // lan0 loses its only address, and the namespace has no other physical one.
  ASSERT_TRUE(ns_->ip("addr flush dev lan0"));
  DWORD result = 1;
  EXPECT_EQ(0u, Verify(&result));
  EXPECT_EQ(1u, result);
  EXPECT_TRUE(log_.Has("Network interface not available. Waiting...")) << log_.Text();
  // Same pointer: no new snapshot was taken.
  EXPECT_EQ(before, d_->m_ipForwardTable.snapshot()) << "the reference stays";
}

TEST_F(RoutingWatchNetns, ExcludedNameRouteBySentMessages) {
  DWORD address = A("10.0.0.5");
  HWND window = d_->m_hWnd;
  // wParam 1 with lParam pointing at the address; the message returns 1.
  EXPECT_EQ(1, SendMessageW(window, WM_BV_ADD_IPV4_ROUTE, 1, reinterpret_cast<LPARAM>(&address)));
  EXPECT_TRUE(Contains(RouteLine(Routes(), "10.0.0.5"), "via 192.168.50.1 dev lan0")) << Routes();
  // The address is appended to ExcludeSubnets with a leading blank.
  EXPECT_EQ(CString(u" 10.0.0.5"), CString(static_cast<LPCWSTR>(d_->m_settings.ExcludeSubnets)));
  DWORD result = 1;
  log_.Mark();
  Verify(&result);
  EXPECT_FALSE(log_.Has("Routing table changed")) << "the route is part of the reference" << log_.Text();

  EXPECT_EQ(1, SendMessageW(window, WM_BV_REMOVE_IPV4_ROUTE, 1, reinterpret_cast<LPARAM>(&address)));
  EXPECT_EQ("", RouteLine(Routes(), "10.0.0.5"));
  // Removal takes the route away but leaves the text.
  EXPECT_EQ(CString(u" 10.0.0.5"), CString(static_cast<LPCWSTR>(d_->m_settings.ExcludeSubnets)));
}

TEST_F(RoutingWatchNetns, EphemeralRouteIgnoredInStandbyElseSuspendsTheTimers) {
  DWORD address = A("10.0.0.6");
  HWND window = d_->m_hWnd;
  owner_->Run([this] { d_->m_bStandby = true; });
  // In standby, the request returns 0 and no route is added.
  EXPECT_EQ(0, SendMessageW(window, WM_BV_ADD_EPHEMERAL_IPV4_ROUTE, 0, reinterpret_cast<LPARAM>(&address)));
  EXPECT_EQ("", RouteLine(Routes(), "10.0.0.6"));
  owner_->Run([this] { d_->m_bStandby = false; });
  // A null lParam returns 0 and is logged.
  EXPECT_EQ(0, SendMessageW(window, WM_BV_ADD_EPHEMERAL_IPV4_ROUTE, 0, 0));
  EXPECT_TRUE(log_.Has("Invalid parameter: lParam is NULL"));

  // With the connection check timer running, the ephemeral route suspends it, and removing the
  // route starts it again.
  ASSERT_TRUE(owner_->Run([this] { return d_->StartTimer(CHECK_CONNECTION, 500); }));
  EXPECT_EQ(1, SendMessageW(window, WM_BV_ADD_EPHEMERAL_IPV4_ROUTE, 0, reinterpret_cast<LPARAM>(&address)));
  EXPECT_TRUE(Contains(RouteLine(Routes(), "10.0.0.6"), "dev lan0")) << Routes();
  EXPECT_EQ(CString(), CString(static_cast<LPCWSTR>(d_->m_settings.ExcludeSubnets))) << "not kept in the text";
  EXPECT_TRUE(owner_->Run([this] { return d_->m_bCheckConnectionSuspended && d_->m_nCheckConnectionTimerID == 0; }))
      << "the connection check does not run while the exclusion stands";
  EXPECT_EQ(1, SendMessageW(window, WM_BV_REMOVE_EPHEMERAL_IPV4_ROUTE, 0, reinterpret_cast<LPARAM>(&address)));
  EXPECT_EQ("", RouteLine(Routes(), "10.0.0.6"));
  EXPECT_TRUE(owner_->Run([this] { return !d_->m_bCheckConnectionSuspended && d_->m_nCheckConnectionTimerID != 0; }));
}

// ---- without a namespace

TEST(RoutingWatch, UnreadableTableCountsAsAChangeNotAsALostAddress) {
  vemto_platform::TestRoot root;
  URecordingLog log(U_LOG_DEBUG);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  d.m_settings.vpnIPv4Address = A("10.8.0.5");
  d.m_settings.tunnelIPv4 = A("192.0.2.10");
  // The dialer's forward table gets a FakeRouteTable of the test's own, from which the table
  // cannot be read.
  ForwardTableAccess::Set(d.m_ipForwardTable, std::make_unique<routing_test::FakeRouteTable>());
  DWORD result = 1;
  EXPECT_EQ(0u, owner.Run([&] { return d.VerifyRouting(&result, 0); }));
  EXPECT_EQ(0u, result) << "a changed tick for the connection timer's budget";
  EXPECT_TRUE(log.contains("Error occurred"));
}

TEST(RoutingPolicy, AbortsBeforeTouchingTheTable) {
  vemto_platform::TestRoot root;
  URecordingLog log(U_LOG_DEBUG);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  struct Case {
    DWORD vpn;
    const char16_t* lan;
    const char* logged;
  } cases[] = {
      {0xFFFFFFFFu, u"10.0.0.0/8", "Unknown local IP"},
      {A("10.8.0.5"), u"", "Invalid LAN address space. Abort"},
  };
  // One dialer serves both cases; the log accumulates, but each case's message is distinct.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    d.m_settings.vpnIPv4Address = c.vpn;
    d.m_settings.LAN = B(c.lan);
    EXPECT_EQ(0, owner.Run([&] { return d.PatchRouting(TRUE, FALSE); }));
    EXPECT_TRUE(log.contains(c.logged));
  }
}

TEST(InitializeNADNSList, BuiltOncePerDialer) {
  vemto_platform::TestRoot root;
  URecordingLog log(U_LOG_DEBUG);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  // An empty DNS setting gives false and no map.
  EXPECT_FALSE(owner.Run([&] { return d.InitializeNADNSList(); }));
  d.m_settings.DNS = B(u"10.1.1.1;10.1.1.2, 10.1.1.3");
  EXPECT_TRUE(owner.Run([&] { return d.InitializeNADNSList(); }));
  // Semicolon, comma and blank all separate, and the values 0, 1 and 2 follow the order of the
  // addresses.
  EXPECT_EQ((std::map<DWORD, int>{{A("10.1.1.1"), 0}, {A("10.1.1.2"), 1}, {A("10.1.1.3"), 2}}),
            d.m_settings.naDnsAddresses);
  EXPECT_TRUE(log.contains("Added 10.1.1.2 to the NA DNS list"));
  d.m_settings.DNS = B(u"10.9.9.9");
  EXPECT_TRUE(owner.Run([&] { return d.InitializeNADNSList(); }));
  EXPECT_EQ(3u, d.m_settings.naDnsAddresses.size()) << "the map is not rebuilt";
}

}  // namespace
