// The dialer end to end in network namespaces the test makes, as the Network Access resource
// runs it: the dialer and its window on a thread that pumps messages, a recording event sink,
// host 127.0.0.1 and port 44444 (the tunnel manager's VPN listener, in the client's namespace).
// RAS dials that listener, whose tie reaches the testbed's PPP peer; the link's TUN device is the
// VPN interface and a veth pair stands for the physical LAN, with the testbed's namespace behind
// it and a far host behind the testbed. The routes the dialer makes are read with `ip`, traffic
// goes through the TUN device with ping, and the tables must be back exactly as they were once
// the connection has ended. The connection watch then runs on the test clock, tick by tick.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "channel/http_channel.h"
#include "dialer/bv_dialer.h"
#include "dialer/dialer_test_util.h"
#include "location/filter_service_test_util.h"
#include "net/resolve.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ras.h"
#include "platform/ras/ras_dial_test_util.h"
#include "platform/registry.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "platform/vpn_device.h"
#include "ras_testbed_util.h"
#include "testbed_client.h"
#include "tunnel/ip_server.h"
#include "tunnel/tie_pool.h"

namespace {

using dialer_test::DialerThread;
using testbed::json;
using testbed::Testbed;
using vemto_platform::TestNetns;
using Events = std::vector<std::string>;
using Properties = std::vector<std::pair<std::u16string, std::u16string>>;

const char kSession[] = "S1D";
// The port the Network Access resource gives the dialer: the VPN listener's.
const USHORT kListenerPort = 44444;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of `ip route` output for a destination ("default", "10.99.0.0/16").
std::vector<std::string> RouteLines(const std::string& table, const std::string& destination) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(table))
    if (line.compare(0, destination.size() + 1, destination + " ") == 0) found.push_back(line);
  return found;
}

// True when one of the destination's routes holds `part` ("dev vppp0", "via 10.88.0.1 dev vc").
bool HasRoute(const std::string& table, const std::string& destination, const std::string& part) {
  for (const std::string& line : RouteLines(table, destination))
    if (line.find(part) != std::string::npos) return true;
  return false;
}

class DialerTestbed : public ::testing::Test {
 protected:
  DialerTestbed() : client("dtc"), gateway("dtg"), far("dtf") {}

  void SetUp() override {
    for (TestNetns* ns : {&client, &gateway, &far})
      if (!ns->skipReason().empty()) GTEST_SKIP() << ns->skipReason();
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
    // The LAN: the client's veth with its default gateway, the testbed's namespace. No
    // addresses of their own on the veths, so that the client's tables change only by what the
    // test and the dialer do.
    ASSERT_TRUE(client.ip("link add vc type veth peer name vg netns " + gateway.name()));
    ASSERT_TRUE(client.ip("link set vc addrgenmode none"));
    ASSERT_TRUE(gateway.ip("link set vg addrgenmode none"));
    ASSERT_TRUE(client.ip("addr add 10.88.0.2/24 dev vc"));
    ASSERT_TRUE(client.ip("addr add fd88::2/64 dev vc nodad"));
    ASSERT_TRUE(client.ip("link set vc up"));
    ASSERT_TRUE(client.ip("route add default via 10.88.0.1 dev vc"));
    ASSERT_TRUE(client.ip("-6 route add default via fd88::1 dev vc"));
    ASSERT_TRUE(gateway.ip("addr add 10.88.0.1/24 dev vg"));
    ASSERT_TRUE(gateway.ip("addr add fd88::1/64 dev vg nodad"));
    ASSERT_TRUE(gateway.ip("link set vg up"));
    ASSERT_TRUE(ConnectFarHost(gateway, far));
    // The test thread, and every thread it starts (the dialer's, the listener's, the link's),
    // lives in the client's namespace.
    ASSERT_TRUE(client.Enter());

    // The driver state check wants both services registered with their files.
    ASSERT_TRUE(vemto_platform::EnsureDir(root.C("drivers"), 0755));
    root.Write("drivers/bvvpndrv.sys", "");
    root.Write("drivers/vemtoipfw.sys", "");
    dialer_test::RegisterService(u"bvvpndrv", u"C:\\drivers\\bvvpndrv.sys");
    dialer_test::RegisterService(u"vemtoipfw", u"C:\\drivers\\vemtoipfw.sys");
    vemto_platform::VpnDeviceSetPresent(true);
    static const vemto::WSAStartuper winsock(2, 2);
    USetDefaultEventHandler(&host);
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
    vemto_platform::SetRasSetting(RAS_LINK_PPP_KEY, u"RestartTimerMs", 300);
    // No keep-alives while the test clock stands or jumps.
    vemto_platform::SetRasSetting(RAS_LINK_PPP_KEY, u"EchoIntervalMs", 3600000);
  }

  void TearDown() override {
    owner.reset();
    if (server) {
      server->Close();
      delete server;
      server = nullptr;
    }
    UTiePoolManager::setInstance(nullptr);
    UHTTPChannel::resetPreconfigStateForTest(0);
    USetDefaultEventHandler(nullptr);
    vemto_platform::VpnDeviceReset();
    client.Leave();
  }

  // The testbed in its namespace and the VPN listener at 127.0.0.1:44444 that reaches it.
  void StartGateway(bool ipv6 = false) {
    json ppp = {{"restart", 0.3}, {"dns", {"10.77.0.53"}}, {"ipv6", ipv6}};
    const json config = {
        {"allow", {"10.88.0.0/24", "10.77.0.0/24", "10.99.1.0/24", "fd00:77::/64", "fd00:99::/64"}},
        {"timeouts", {{"idle", 120}}},
        {"listeners", json::array({json{{"name", "gw"}, {"role", "gateway"}, {"host", "10.88.0.1"},
                                        {"tls", {{"versions", {"1.2", "1.3"}}}}}})},
        {"gateway",
         {{"sessions", json::array({kSession})},
          {"myvpn", {{"mode", "ppp"}}},
          {"myvpn_ipv6", {{"header", "fd00:77::2"}}},
          {"ppp", ppp},
          {"tunnel",
           {{"client_ip", "10.77.0.2"}, {"server_ip", "10.77.0.1"}, {"client_ipv6", "fd00:77::2"},
            {"server_ipv6", "fd00:77::1"}}}}}};
    tb.reset(new Testbed(config, std::chrono::milliseconds(15000), gateway.name()));
    CString session(u"S1D");
    UCryptedString::EncryptString(session);
    server = new UIPServer;
    UPropertyList& p = server->m_properties;
    p.setProperty(u"TunnelHost", u"10.88.0.1");
    p.setProperty(u"TunnelPort", tb->port("gw"));
    p.setProperty(u"ServerName", u"localhost");
    p.setProperty(u"SessionID", session);
    p.setProperty(u"TunnelTypeInt", BV_TUNNEL_TYPE_VPN);
    p.setProperty(u"ChannelConnectionFlags", 0x0F);
    p.setProperty(u"UserAgent", u"dialer-test");
    p.setProperty(u"FastPPPMode", 0);
    server->m_nTunnelType = BV_TUNNEL_TYPE_VPN;
    server->m_strHost = u"127.0.0.1";
    server->m_nPort = kListenerPort;  // the client's namespace is the test's own: the port is free
    server->m_bPortAutoIncrement = 0;
    server->setEventHandler(&host);
    ASSERT_EQ(0, server->Open()) << Problems();
  }

  // What the client's tables hold: routes of both families in every table, links, addresses.
  std::string State() {
    return client.ipOutput("-d route show table all") + "---- IPv6\n" + client.ipOutput("-6 -d route show table all") +
           "---- links\n" + client.ipOutput("-d link") + "---- addresses\n" + client.ipOutput("addr");
  }

  // The Network Access properties of a connection through the testbed; `extra` adds to them.
  void Connect(const Properties& extra, const std::function<void(DialerSettings&)>& adjust = {}) {
    owner = std::make_unique<DialerThread>();
    d = owner->dialer;
    const std::string portText = std::to_string(tb->port("gw"));
    const std::u16string port(portText.begin(), portText.end());
    Properties props = {{u"tunnel_host", u"10.88.0.1"}, {u"tunnel_host_ip", u"10.88.0.1"}, {u"tunnel_port", port},
                        {u"Session_id", u"S1D"},        {u"EnforceDNSOrder", u"0"},         {u"AutoReconnectIfDropped", u"0"},
                        {u"IPv6", u"0"}};
    for (const auto& p : extra) props.push_back(p);
    owner->Run([&] {
      UPropertyList list;
      // A key given again overrides the default above.
      for (const auto& p : props) list.setProperty(p.first.c_str(), p.second.c_str());
      d->m_settings.Load(list);
      if (adjust) adjust(d->m_settings);
      d->m_settings.server = _bstr_t(u"gw.test");
      BSTR host = SysAllocString(u"127.0.0.1");
      EXPECT_EQ(S_OK, d->put_host(host));
      SysFreeString(host);
      EXPECT_EQ(S_OK, d->put_port(kListenerPort));
      EXPECT_EQ(S_OK, d->Connect());
    });
  }

  // Waits (real time) until the owner has heard `count` events.
  bool WaitForEvents(size_t count, int seconds = 40) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (owner->events.Lines().size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Dials and waits for the owner's OnConnected.
  void ConnectAndWait(const Properties& extra, const std::function<void(DialerSettings&)>& adjust = {}) {
    Connect(extra, adjust);
    ASSERT_TRUE(WaitForEvents(1)) << Problems() << tb->log();
    ASSERT_EQ(Events({"OnConnected(10.77.0.2)"}), owner->events.Lines()) << Problems();
    ASSERT_TRUE(log.contains("BV_RASCS_Configured"));
    tun = TunName();
    ASSERT_FALSE(tun.empty());
  }

  std::string TunName() { return RasTunName(client); }

  bool Ping(const std::string& address, bool six = false) { return PingFrom(client, address, six); }

  // The owner's Disconnect on its thread, on the real clock.
  void Disconnect() {
    owner->Run([&] { EXPECT_EQ(S_OK, d->Disconnect()); });
  }

  std::string Routes() { return client.ipOutput("route show"); }
  std::string Routes6() { return client.ipOutput("-6 route show"); }

  // The warnings and errors of the product's log, for a failing test's message.
  std::string Problems() {
    std::string out;
    for (const std::string& line : log.snapshot())
      if (line.rfind("1,", 0) == 0 || line.rfind("2,", 0) == 0) out += line + "\n";
    return out;
  }

  URecordingLog log{48};
  TestNetns client, gateway, far;
  vemto_platform::TestRoot root{vemto_platform::TestRoot::WithDrive{}, 0755};
  TestbedHost host{u"10.88.0.1"};
  std::unique_ptr<Testbed> tb;
  UIPServer* server = nullptr;
  std::unique_ptr<DialerThread> owner;
  CBVDialer* d = nullptr;
  std::string tun;
};

// ---- routing policy on the real link, and the exact restore

TEST_F(DialerTestbed, RoutesOfTheConnectionAndTheirExactRestore) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  struct Case {
    const char* name;
    Properties props;
    std::vector<CString> vulnerable;
    // Item forms the settings' own check refuses but the policy reads, put in after the load.
    const char16_t* lan;
    const char16_t* exclude;
    // destination, a part of one of its lines
    std::vector<std::pair<std::string, std::string>> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"split: LAN items, exclusions",
       {{u"LAN", u"10.99.0.0/16"}},
       {},
       u"10.99/16 10.98.2.3/255.255.0.0 10.97.7.7 fd00::/8 1.2.3.4.5",
       u"10.99.2/24  10.99.3.3",
       {{"10.99.0.0/16", "dev vppp"},
        {"10.98.0.0/16", "dev vppp"},
        {"10.97.7.7", "dev vppp"},
        {"10.99.2.0/24", "via 10.88.0.1 dev vc"},
        {"10.99.3.3", "via 10.88.0.1 dev vc"},
        {"10.88.0.1", "dev vc"},
        {"default", "via 10.88.0.1 dev vc"}},
       {"1.2.3.4", "10.98.2.3"}},
      {"full tunnelling",
       {{u"SplitTunneling", u"2"}},
       {},
       nullptr,
       nullptr,
       {{"default", "dev vppp"}, {"10.88.0.1", "dev vc"}},
       {}},
      {"local subnet access: the LAN stays outside without a route of its own",
       {{u"LAN", u"10.99.0.0/16"}, {u"AllowLocalSubnetAccess", u"1"}},
       {},
       nullptr,
       nullptr,
       {{"10.99.0.0/16", "dev vppp"}, {"10.88.0.0/24", "dev vc"}},
       {}},
      {"local subnet access with our LAN address vulnerable: the LAN goes into the tunnel",
       {{u"LAN", u"10.99.0.0/16"}, {u"AllowLocalSubnetAccess", u"1"}, {u"NetworkVulnerable", u"1"}},
       {u"10.88.0.2"},
       nullptr,
       nullptr,
       {{"10.99.0.0/16", "dev vppp"}, {"10.88.0.0/24", "dev vppp"}, {"10.88.0.1", "dev vc"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = State();
    ASSERT_NO_FATAL_FAILURE(ConnectAndWait(c.props, [&](DialerSettings& s) {
      s.vulnerableIPv4Addresses = c.vulnerable;
      if (c.lan) s.LAN = _bstr_t(c.lan);
      if (c.exclude) s.ExcludeSubnets = _bstr_t(c.exclude);
    }));
    const std::string routes = Routes();
    for (const auto& p : c.present) EXPECT_TRUE(HasRoute(routes, p.first, p.second)) << p.first << "\n" << routes;
    for (const auto& a : c.absent) EXPECT_TRUE(RouteLines(routes, a).empty()) << a << "\n" << routes;
    // The far host answers through the TUN device (LAN 10.99/16 or the default route).
    EXPECT_TRUE(Ping("10.99.1.2")) << routes << tb->log();
    EXPECT_NE(std::string::npos, client.ipOutput("route get 10.99.1.2").find("dev " + tun));

    Disconnect();
    EXPECT_EQ(Events({"OnConnected(10.77.0.2)", "OnDisconnected"}), owner->events.Lines());
    EXPECT_EQ(before, State()) << "the disconnect leaves the tables exactly as they were";
    EXPECT_NE(std::string::npos, client.ipOutput("route get 10.99.1.2").find("via 10.88.0.1 dev vc"));
    owner.reset();
    tb->wait("ppp_tun", {{"open", false}});
  }
}

TEST_F(DialerTestbed, Ipv6IncludeRoutesOnTheLink) {
  ASSERT_NO_FATAL_FAILURE(StartGateway(true));
  const std::string before = State();
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait({{u"LAN", u"10.99.1.0/24"}, {u"IPv6", u"1"}, {u"LAN6", u"fd00:99::/64"},
                                          {u"ExcludeSubnets6", u"fd00:99:0:0:8000::/65"}}));
  owner->Run([&] {
    EXPECT_EQ(std::u16string(u"fd00:77::2"), std::u16string(static_cast<LPCWSTR>(d->m_strClientIPv6Address)));
  });
  const std::string routes = Routes6();
  EXPECT_TRUE(HasRoute(routes, "fd00:99::/64", "dev " + tun)) << routes << Problems();
  EXPECT_TRUE(HasRoute(routes, "fd00:99:0:0:8000::/65", "dev vc")) << routes;
  EXPECT_TRUE(Ping("fd00:99::2", true)) << routes << tb->log();
  Disconnect();
  EXPECT_EQ(before, State());
}

// The link's address taken away with automatic reconnect on (on the real clock): the watch hangs
// up, finds the link gone on its next tick and dials again; the owner hears the reconnect.
TEST_F(DialerTestbed, LostVpnAddressWithAutoReconnectDialsAgain) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  const std::string before = State();
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait({{u"LAN", u"10.99.1.0/24"}, {u"AutoReconnectIfDropped", u"1"}}));
  ASSERT_TRUE(client.ip("addr del 10.77.0.2 peer 10.77.0.1 dev " + tun));
  ASSERT_TRUE(WaitForEvents(4)) << Problems();
  EXPECT_EQ(Events({"OnConnected(10.77.0.2)", "OnReconnecting(0)", "OnReconnecting(1)", "OnConnected(10.77.0.2)"}),
            owner->events.Lines());
  EXPECT_TRUE(log.contains("VPN interface unplugged - hangup and reconnect"));
  tun = TunName();
  EXPECT_TRUE(HasRoute(Routes(), "10.99.1.0/24", "dev " + tun)) << Routes();
  EXPECT_TRUE(Ping("10.99.1.2"));
  Disconnect();
  EXPECT_EQ(before, State());
}

// ---- the connection watch, tick by tick on the test clock

class DialerWatchTestbed : public DialerTestbed {
 protected:
  // From the connection on, the process's clock stands; the dialer's watch timer ticks each time
  // the test moves it on by the timer's period.
  void StartClock() {
    clock = std::make_unique<vemto_platform::ManualClock>();
    // The timer set on the real clock starts again on this one: its next tick is the test's.
    owner->Run([&] {
      ASSERT_TRUE(d->StopTimer(CHECK_CONNECTION));
      ASSERT_TRUE(d->StartTimer(CHECK_CONNECTION, CBVDialer::kWatchPeriodMs));
    });
  }

  // One CHECK_CONNECTION tick: the clock moves on by 500 ms and the test waits until the tick
  // has been handled (or the dialer has stopped its timer).
  void Tick() {
    const DWORD ticks = owner->Run([] { return g_nCheckConnectionTicks; });
    clock->AdvanceMs(CBVDialer::kWatchPeriodMs);
    for (int i = 0; i < 500; ++i) {
      if (owner->Run([&] { return g_nCheckConnectionTicks != ticks || d->m_nCheckConnectionTimerID == 0; })) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no tick";
  }
  DWORD ChangedMs() { return owner->Run([] { return g_nRoutingChangedMs; }); }
  bool Connected() { return owner->Run([&] { return d->m_bConnected; }); }

  // Moves the clock on until the owner has heard `count` events (the disconnect's pauses and
  // bounded waits are on the clock).
  bool AdvanceUntilEvents(size_t count) {
    for (int moved = 0; moved < 200000; moved += 100) {
      if (owner->events.Lines().size() >= count) return true;
      clock->AdvanceMs(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return owner->events.Lines().size() >= count;
  }

  // Moves the clock on until the dialer's thread has finished what it is doing.
  void Settle() { ASSERT_TRUE(owner->RunOnTestClock(*clock, [] {}, 100, 200000)); }

  void TearDown() override {
    if (owner && clock) {
      EXPECT_TRUE(owner->DeleteOnTestClock(*clock));
    }
    owner.reset();
    clock.reset();
    DialerTestbed::TearDown();
  }

  std::unique_ptr<vemto_platform::ManualClock> clock;
};

// A record on the VPN interface that the enforced table cannot remove makes every tick a
// changed one: three are tolerated and a good tick resets the budget; a fourth in a row drops
// the connection with the watch's error alone.
TEST_F(DialerWatchTestbed, ThreeChangedTicksThenAGoodOneAndTheFourthDrops) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait({{u"LAN", u"10.99.1.0/24"}, {u"EnforceRouteTable", u"1"}}));
  StartClock();
  Tick();
  EXPECT_EQ(0u, ChangedMs()) << Problems();

  const DWORD removals[] = {0x97010004u, 0x97010024u};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(client.ip("route add 198.18.0.0/15 dev " + tun));
    for (DWORD code : removals) vemto_platform::VpnDeviceFailCode(code, ERROR_GEN_FAILURE);
    for (DWORD tick = 1; tick <= 3; ++tick) {
      Tick();
      EXPECT_EQ(tick * 500, ChangedMs());
      EXPECT_TRUE(Connected());
    }
    EXPECT_TRUE(log.contains("Routing table changed. Keep watching for 2 seconds"));
    EXPECT_TRUE(HasRoute(Routes(), "198.18.0.0/15", "dev " + tun));
    if (round == 0) {
      // The driver takes the removal now: the repair succeeds and the budget starts again.
      for (DWORD code : removals) vemto_platform::VpnDeviceFailCode(code, ERROR_SUCCESS);
      Tick();
      EXPECT_EQ(0u, ChangedMs());
      EXPECT_TRUE(Connected());
      EXPECT_TRUE(RouteLines(Routes(), "198.18.0.0/15").empty()) << Routes();
      EXPECT_TRUE(HasRoute(Routes(), "10.99.1.0/24", "dev " + tun));
      EXPECT_TRUE(Ping("10.99.1.2"));
    }
  }
  // The fourth changed tick hangs up, and the hang-up's waits are on the clock.
  clock->AdvanceMs(CBVDialer::kWatchPeriodMs);
  ASSERT_TRUE(AdvanceUntilEvents(2));
  Settle();
  for (DWORD code : removals) vemto_platform::VpnDeviceFailCode(code, ERROR_SUCCESS);
  EXPECT_TRUE(log.contains("Routing table changed (v4:0,v6:1). Connection being dropped"));
  EXPECT_EQ(Events({"OnConnected(10.77.0.2)", "OnError(<null>,9)"}), owner->events.Lines());
  EXPECT_FALSE(Connected());
  EXPECT_TRUE(owner->DeleteOnTestClock(*clock));
  // The driver refused route removals up to the drop, so only the link's own state is checked.
  EXPECT_EQ("", TunName());
}

// The link's address taken away: the tick returns the missing address at once, before any
// table is logged, and without automatic reconnect the connection ends and the tables come back.
TEST_F(DialerWatchTestbed, LostVpnAddressAloneDropsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  const std::string before = State();
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait({{u"LAN", u"10.99.1.0/24"}}));
  StartClock();
  owner->Run([&] { d->StopTimer(CHECK_CONNECTION); });  // the tick below is the only one
  ASSERT_TRUE(client.ip("addr del 10.77.0.2 peer 10.77.0.1 dev " + tun));
  const size_t mark = log.snapshot().size();
  DWORD bits = 0;
  DWORD result = 1;
  owner->Run([&] { bits = d->VerifyRouting(&result, 0); });
  EXPECT_EQ(0x20u, bits & 0x20u);
  EXPECT_EQ(1u, result);
  const std::vector<std::string> lines = log.snapshot();
  for (size_t i = mark; i < lines.size(); ++i) {
    EXPECT_EQ(std::string::npos, lines[i].find("Routing table")) << lines[i];
  }

  ASSERT_TRUE(owner->RunOnTestClock(
      *clock, [&] {
        BOOL handled = TRUE;
        d->OnTimer(WM_TIMER, CHECK_CONNECTION, 0, handled);
      },
      100, 120000));
  EXPECT_TRUE(log.contains("VPN interface unplugged - drop connection"));
  EXPECT_EQ(Events({"OnConnected(10.77.0.2)", "OnDisconnected"}), owner->events.Lines());
  EXPECT_TRUE(owner->DeleteOnTestClock(*clock));
  EXPECT_EQ(before, State());
}

// The adapter installer running while connected: the tick hangs the link up, the next one finds
// it dropped and, without automatic reconnect, ends the connection without an error event.
TEST_F(DialerWatchTestbed, InstallerRunningInsideATickHangsUp) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  const std::string before = State();
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait({{u"LAN", u"10.99.1.0/24"}}));
  const std::string dir = root.path() + "/bin";
  ASSERT_TRUE(vemto_platform::EnsureDir(dir, 0755));
  const std::string program = dir + "/NdisInstall.exe";
  ASSERT_EQ(0, system(("cp /bin/sleep '" + program + "'").c_str()));
  vemto_platform::TestChild installer;
  ASSERT_TRUE(installer.Start({program, "600"}));
  for (int i = 0; i < 200 && vemto_test::ReadWholeFile("/proc/" + std::to_string(installer.pid()) + "/comm") !=
                                  "NdisInstall.exe\n";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  StartClock();
  Tick();
  EXPECT_TRUE(log.contains("McAfee NDIS installer running - hangup"));
  // The hang-up took the link and its TUN device away at once.
  for (int i = 0; i < 500 && !TunName().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ("", TunName());
  EXPECT_EQ(Events({"OnConnected(10.77.0.2)"}), owner->events.Lines()) << "no error event";
  installer.Kill(SIGKILL);
  ASSERT_TRUE(AdvanceUntilEvents(2));
  Settle();
  EXPECT_TRUE(log.contains("RAS Connection Dropped - VPN IP: 10.77.0.2, Tunnel IP: 10.88.0.1"));
  EXPECT_EQ(Events({"OnConnected(10.77.0.2)", "OnDisconnected"}), owner->events.Lines());
  EXPECT_TRUE(owner->DeleteOnTestClock(*clock));
  EXPECT_EQ(before, State());
}

// The DNS watch on every 20th tick while the tunnel's DNS is enforced without the filter
// service: the first such tick arms the change notice on the TCP/IP parameters, a change there
// makes the next one start the re-patch thread, a good tick after the thread has ended reaps its
// handle, and the next 20th tick arms a new notice.
TEST_F(DialerWatchTestbed, DnsWatchArmsRepatchesAndReapsItsThread) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  const std::string before = State();
  ASSERT_NO_FATAL_FAILURE(
      ConnectAndWait({{u"LAN", u"10.99.1.0/24"}, {u"EnforceDNSOrder", u"1"}, {u"DNS", u"10.77.0.53"}}));
  StartClock();
  auto applies = [&] {
    int n = 0;
    for (const std::string& line : log.snapshot()) n += line.find("DNS servers 10.77.0.53") != std::string::npos;
    return n;
  };
  const int appliedAtConnect = applies();
  ASSERT_GE(appliedAtConnect, 1) << "the post-connect thread applied the DNS settings";
  struct Handles {
    HANDLE event, thread;
    HKEY key;
  };
  auto handles = [&] { return owner->Run([&] { return Handles{d->m_hDNSChangeEvent, d->m_hDNSPatchThread, d->m_hTcpipParametersKey}; }); };
  // Ticks that are not a 20th do nothing of this; the counter is process-wide and never reset,
  // so the test puts it just before the next multiple of 20.
  auto beforeTwentieth = [&] { owner->Run([] { g_nCheckConnectionTicks += 19 - g_nCheckConnectionTicks % 20; }); };

  beforeTwentieth();
  Tick();
  Handles h = handles();
  ASSERT_NE(nullptr, h.event) << Problems();
  EXPECT_NE(nullptr, h.key);
  EXPECT_EQ(nullptr, h.thread);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(h.event, 0));

  // Another program rewrites a TCP/IP parameter.
  HKEY parameters = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", 0,
                                           nullptr, 0, KEY_SET_VALUE, nullptr, &parameters, nullptr));
  const std::u16string other = u"192.0.2.53";
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(parameters, u"NameServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                                          static_cast<DWORD>((other.size() + 1) * sizeof(WCHAR))));
  RegCloseKey(parameters);
  // The notice comes from the registry's watcher thread.
  for (int i = 0; i < 1000 && WaitForSingleObject(h.event, 0) != WAIT_OBJECT_0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(h.event, 0)) << "the notice fired";

  Tick();  // not a 20th: the signalled notice waits
  EXPECT_EQ(nullptr, handles().thread);
  beforeTwentieth();
  Tick();
  const HANDLE thread = handles().thread;
  ASSERT_NE(nullptr, thread) << "the re-patch thread started";
  for (int i = 0; i < 2000 && WaitForSingleObject(thread, 0) != WAIT_OBJECT_0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(thread, 0));
  EXPECT_EQ(appliedAtConnect + 1, applies()) << "the thread applied the settings again";
  h = handles();
  EXPECT_EQ(nullptr, h.event) << "the thread closed the notice's event";
  EXPECT_EQ(thread, h.thread) << "its handle stays until a tick reaps it";

  Tick();
  EXPECT_EQ(nullptr, handles().thread) << "a good tick reaped the ended thread";
  beforeTwentieth();
  Tick();
  h = handles();
  EXPECT_NE(nullptr, h.event) << "a new notice is armed";
  EXPECT_EQ(nullptr, h.thread);
  EXPECT_EQ(appliedAtConnect + 1, applies());
  EXPECT_TRUE(Connected());
  EXPECT_EQ(0u, ChangedMs());

  ASSERT_TRUE(owner->RunOnTestClock(*clock, [&] { EXPECT_EQ(S_OK, d->Disconnect()); }, 100, 200000));
  EXPECT_EQ(Events({"OnConnected(10.77.0.2)", "OnDisconnected"}), owner->events.Lines());
  owner->Run([&] {
    EXPECT_EQ(nullptr, d->m_hDNSChangeEvent);
    EXPECT_EQ(nullptr, d->m_hTcpipParametersKey);
  });
  EXPECT_TRUE(owner->DeleteOnTestClock(*clock));
  EXPECT_EQ(before, State());
}

// The filter service restarted while connected (its stand-in stopped and started again): the
// dialer's restart watch notices it and the connection ends, the tables restored.
TEST_F(DialerWatchTestbed, FilterServiceRestartEndsTheConnection) {
  const std::string files = root.path() + "/standin-files";
  ASSERT_TRUE(vemto_platform::EnsureDir(files, 0777));
  location_test::InstallSystemctlStandIn(root.path());
  location_test::FilterServiceStandIn standIn(files);
  ASSERT_TRUE(standIn.Start());
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  const std::string before = State();
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait({{u"LAN", u"10.99.1.0/24"}}));
  ASSERT_TRUE(log.WaitForLine("Service (VemtoFltSrv) change notification received. Previous state (0), Current state (4)."))
      << Problems();
  EXPECT_TRUE(Ping("10.99.1.2"));
  StartClock();
  standIn.Stop();
  // The watch looks at the service on the clock; each look runs the service manager's tool, which
  // takes real time. Well within the watch's quiet period, after which a stop alone is told.
  bool seen = false;
  for (int moved = 0; moved <= 8000 && !seen; moved += 500) {
    seen = log.WaitForLine("Previous state (4), Current state (1).", 300);
    if (!seen) {
      clock->WaitForTimedWaiters(1, 1000);
      clock->AdvanceMs(500);
    }
  }
  ASSERT_TRUE(seen) << Problems();
  EXPECT_EQ(Events({"OnConnected(10.77.0.2)"}), owner->events.Lines()) << "a stop alone is not told at once";
  ASSERT_TRUE(standIn.Start());
  ASSERT_TRUE(AdvanceUntilEvents(2)) << Problems();
  Settle();
  EXPECT_TRUE(log.contains("DNS Relay Proxy Service change notification received."));
  EXPECT_EQ(Events({"OnConnected(10.77.0.2)", "OnDisconnected"}), owner->events.Lines());
  EXPECT_EQ("", TunName());
  EXPECT_TRUE(owner->DeleteOnTestClock(*clock));
  EXPECT_EQ(before, State());
}

// The tick's IPv6 check with the table enforced: a removed include route is put back at once;
// when it cannot be, the tick counts as changed, and the next good one resets the budget.
TEST_F(DialerWatchTestbed, Ipv6CheckRepairsOrCountsAChange) {
  ASSERT_NO_FATAL_FAILURE(StartGateway(true));
  const std::string before = State();
  ASSERT_NO_FATAL_FAILURE(ConnectAndWait({{u"LAN", u"10.99.1.0/24"},
                                          {u"IPv6", u"1"},
                                          {u"LAN6", u"fd00:99::/64"},
                                          {u"EnforceRouteTable", u"1"}}));
  ASSERT_TRUE(HasRoute(Routes6(), "fd00:99::/64", "dev " + tun)) << Routes6() << Problems();
  StartClock();
  Tick();
  EXPECT_EQ(0u, ChangedMs()) << Problems();

  ASSERT_TRUE(client.ip("-6 route del fd00:99::/64 dev " + tun));
  Tick();
  EXPECT_EQ(0u, ChangedMs()) << Problems();
  EXPECT_TRUE(HasRoute(Routes6(), "fd00:99::/64", "dev " + tun)) << "repaired within the tick\n" << Routes6();

  const DWORD create6 = 0x97010020u;
  vemto_platform::VpnDeviceFailCode(create6, ERROR_GEN_FAILURE);
  ASSERT_TRUE(client.ip("-6 route del fd00:99::/64 dev " + tun));
  Tick();
  vemto_platform::VpnDeviceFailCode(create6, ERROR_SUCCESS);
  EXPECT_EQ(500u, ChangedMs());
  EXPECT_TRUE(log.contains("VerifyRouting(AF_INET6) failed"));
  EXPECT_TRUE(RouteLines(Routes6(), "fd00:99::/64").empty()) << Routes6();
  Tick();
  EXPECT_EQ(0u, ChangedMs());
  EXPECT_TRUE(HasRoute(Routes6(), "fd00:99::/64", "dev " + tun)) << Routes6();
  EXPECT_TRUE(Connected());
  EXPECT_TRUE(Ping("fd00:99::2", true));

  ASSERT_TRUE(owner->RunOnTestClock(*clock, [&] { EXPECT_EQ(S_OK, d->Disconnect()); }, 100, 200000));
  EXPECT_EQ(Events({"OnConnected(10.77.0.2)", "OnDisconnected"}), owner->events.Lines());
  EXPECT_TRUE(owner->DeleteOnTestClock(*clock));
  EXPECT_EQ(before, State());
}

// The testbed ends PPP while connected: with automatic reconnect the owner hears the reconnect
// and the connection again, the routes are those of the first connect and the far host answers;
// without it the connection ends. Either way the disconnect restores the tables.
TEST_F(DialerTestbed, PeerEndsTheLinkReconnectsOrDisconnects) {
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  for (bool autoReconnect : {true, false}) {
    SCOPED_TRACE(autoReconnect);
    const std::string before = State();
    ASSERT_NO_FATAL_FAILURE(
        ConnectAndWait({{u"LAN", u"10.99.1.0/24"}, {u"AutoReconnectIfDropped", autoReconnect ? u"1" : u"0"}}));
    const std::string firstRoutes = Routes();
    tb->call("inject", {{"actions", json::array({json{{"do", "terminate"}}})}});
    if (autoReconnect) {
      ASSERT_TRUE(WaitForEvents(4)) << Problems();
      EXPECT_EQ(Events({"OnConnected(10.77.0.2)", "OnReconnecting(0)", "OnReconnecting(1)", "OnConnected(10.77.0.2)"}),
                owner->events.Lines())
          << Problems();
      tun = TunName();
      std::string again = Routes();
      // The new link may have another TUN device name.
      EXPECT_EQ(Lines(firstRoutes).size(), Lines(again).size()) << firstRoutes << again;
      EXPECT_TRUE(HasRoute(again, "10.99.1.0/24", "dev " + tun)) << again;
      EXPECT_TRUE(Ping("10.99.1.2")) << again;
      Disconnect();
      EXPECT_EQ("OnDisconnected", owner->events.Lines().back());
    } else {
      ASSERT_TRUE(WaitForEvents(2)) << Problems();
      EXPECT_EQ(Events({"OnConnected(10.77.0.2)", "OnDisconnected"}), owner->events.Lines()) << Problems();
    }
    EXPECT_EQ(before, State());
    owner.reset();
  }
}

}  // namespace
