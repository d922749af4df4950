// The connection's watches end to end, with VemtoSentrelService connected through the testbed in
// the client's namespace: the tunnel dropped under it and dialled again, a route that another
// program adds while connected, and standby through the session manager's signals. Each scenario
// starts from a recorded state of the client's namespace and ends by comparing it with that record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_child.h"
#include "platform/testing/test_private_bus.h"
#include "vpn_netns_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vpn_netns::CState;
using vpn_netns::json;
using vpn_netns::Scenario;
using vpn_netns::VpnNetns;

bool Eventually(const std::function<bool()>& done, milliseconds limit) {
  for (auto end = steady_clock::now() + limit;; std::this_thread::sleep_for(milliseconds(200))) {
    if (done()) return true;
    if (steady_clock::now() >= end) return false;
  }
}

// The routes of both families as a sorted list of lines, the TUN device's name (a new device on
// every dial) written as "TUN": what two connects of one scenario must have in common.
std::string ConnectedRoutes(const CState& state, const std::string& tun) {
  static const std::regex kernelLinkLocal("^local fe80::[0-9a-f:]+ dev TUN");
  std::vector<std::string> lines;
  for (const std::string* text : {&state.routes4, &state.routes6}) {
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (!tun.empty())
        for (size_t at = line.find(tun); at != std::string::npos; at = line.find(tun, at + 3)) line.replace(at, tun.size(), "TUN");
      // The kernel gives every new device a link-local address of its own choosing.
      lines.push_back(std::regex_replace(line, kernelLinkLocal, "local fe80::(kernel) dev TUN"));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The lines of the service's log that hold both texts.
std::string LinesWith(const VpnNetns& net, const std::string& first, const std::string& second) {
  std::string out;
  std::istringstream log(net.serviceLog());
  for (std::string line; std::getline(log, line);)
    if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) out += line + "\n";
  return out;
}

// The log's lines of level 0 (always written), errors and warnings, for a failing check's message.
std::string Problems(const VpnNetns& net) {
  std::string out;
  std::istringstream log(net.serviceLog());
  for (std::string line; std::getline(log, line);)
    for (const char* level : {", 0, ", ", 1, ", ", 2, "})
      if (line.find(level) != std::string::npos && line.find(level) < 60) out += line.substr(0, 300) + "\n";
  return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
}

// Waits until a line of the service's log holds both texts.
bool WaitForLine(const VpnNetns& net, const std::string& first, const std::string& second, milliseconds limit) {
  return Eventually([&] { return !LinesWith(net, first, second).empty(); }, limit);
}

// Starts the gateway with the scenario and the service, and waits until it is connected and
// the host behind the gateway answers through the tunnel. Fails the test otherwise.
void Connect(VpnNetns& net, const Scenario& scenario) {
  net.StartTestbed(scenario);
  ASSERT_TRUE(net.StartService()) << net.serviceOutput();
  ASSERT_TRUE(net.WaitConnected()) << net.Tail();
  ASSERT_TRUE(Eventually([&] { return net.Ping(vpn_netns::kHost); }, milliseconds(10000))) << net.Tail();
}

// Stops the service and expects the client's namespace as it was recorded.
void StopAndCompare(VpnNetns& net, const CState& before) {
  EXPECT_EQ(0, net.StopService()) << net.Tail();
  EXPECT_EQ("", before.Diff(net.Record()));
}

#define SKIP_WITHOUT_NAMESPACES(net)                                 \
  do {                                                               \
    if (!(net).skipReason().empty()) GTEST_SKIP() << (net).skipReason(); \
    ASSERT_EQ("", (net).setupError());                               \
  } while (0)

// The gateway closes the connection that carries PPP, with automatic reconnect on. The tunnel
// connects again by itself and PPP negotiates anew over it; when the gateway turns that attempt
// away, the RAS link ends and the dialer dials again. Either way the host answers again and the
// routes are those of the first connect, and the resource stays connected throughout.
struct Drop {
  const char* name;
  bool refuseTunnelReconnect;
  const char* reconnect;  // what the log lines of the reconnect begin with
};

void PrintTo(const Drop& c, std::ostream* os) { *os << c.name; }

class VpnNetnsDrop : public ::testing::TestWithParam<Drop> {};

TEST_P(VpnNetnsDrop, ReconnectsWithTheSameRoutes) {
  const Drop& c = GetParam();
  VpnNetns net(c.refuseTunnelReconnect ? "wdd" : "wdt");
  SKIP_WITHOUT_NAMESPACES(net);
  Scenario scenario;
  scenario.properties = vpn_netns::SplitProperties();
  scenario.properties["AutoReconnectIfDropped"] = "1";
  // One failed attempt ends the tunnel's own reconnect.
  scenario.properties["tcp_reconnect_timeout"] = "0";
  const CState before = net.Record();
  Connect(net, scenario);
  if (HasFatalFailure()) return;
  const std::string firstTun = net.TunName();
  const std::string first = ConnectedRoutes(net.Record(), firstTun);
  const std::string resourceEnds = LinesWith(net, "NA resource '", "' disconnected");
  const std::string resourceConnects = LinesWith(net, "NA resource '", "' connected");

  if (c.refuseTunnelReconnect) net.testbed().configure("gateway", {{"tunnel_script", {{{"close", true}}}}});
  net.DropTunnel();
  ASSERT_TRUE(WaitForLine(net, c.reconnect, "] - ENDS (SUCCESS)", milliseconds(60000))) << net.Tail();
  // The dialer's reconnect tells the resource, which is connected again; the tunnel's own
  // reconnect is below it.
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string now = LinesWith(net, "NA resource '", "' connected");
        return now.size() > resourceConnects.size() || !c.refuseTunnelReconnect;
      },
      milliseconds(30000)))
      << net.Tail();
  EXPECT_EQ("Sentrel service is running\n", net.Info("--status"));
  EXPECT_TRUE(Eventually([&] { return net.Ping(vpn_netns::kHost); }, milliseconds(15000))) << net.Tail();
  EXPECT_TRUE(Eventually([&] { return net.Ping(vpn_netns::kHost6); }, milliseconds(15000))) << net.Tail();
  const std::string tun = net.TunName();
  ASSERT_FALSE(tun.empty());
  EXPECT_EQ(first, ConnectedRoutes(net.Record(), tun));
  const std::string drops = LinesWith(net, "RAS Connection Dropped", "VPN IP");
  EXPECT_EQ(c.refuseTunnelReconnect ? 1 : 0, std::count(drops.begin(), drops.end(), '\n')) << drops << Problems(net);
  if (!c.refuseTunnelReconnect) {
    EXPECT_EQ(firstTun, tun) << "the link outlived the tunnel's reconnect";
  }
  EXPECT_EQ(0u, net.CountLog("RAS error")) << net.Tail();
  EXPECT_EQ(resourceEnds, LinesWith(net, "NA resource '", "' disconnected"));

  StopAndCompare(net, before);
}

INSTANTIATE_TEST_SUITE_P(
    Drops, VpnNetnsDrop,
    ::testing::Values(Drop{"TheTunnelReconnects", false, "[Tunnel RECONNECT (Server: 198.51.100.1"},
                      Drop{"TheDialerReconnects", true, "[DIALER RECONNECT (Entry: "}),
    [](const ::testing::TestParamInfo<Drop>& info) { return std::string(info.param.name); });

// A route another program adds in the client's namespace while connected. With
// "EnforceRouteTable" the watch takes it out, and the host answers through the tunnel; without
// it the watch accepts it. The connection stays up past the 2 s a changed table is tolerated.
// The disconnect gives the route back as it was added (the restore puts back what the patch
// deleted), unless its device went with the VPN.
struct ForeignRoute {
  const char* name;
  bool enforce;       // "EnforceRouteTable"
  const char* route;  // arguments of "ip route add"; "TUN" stands for the VPN's device
  const char* destination;
  bool survives;  // the route is there after the disconnect
};

void PrintTo(const ForeignRoute& c, std::ostream* os) { *os << c.name; }

class VpnNetnsForeignRoute : public ::testing::TestWithParam<ForeignRoute> {};

TEST_P(VpnNetnsForeignRoute, RepairedWhenEnforcedElseAccepted) {
  const ForeignRoute& c = GetParam();
  VpnNetns net(std::string("wf") + (c.enforce ? "e" : "a"));
  SKIP_WITHOUT_NAMESPACES(net);
  Scenario scenario;
  scenario.properties = vpn_netns::SplitProperties();
  scenario.properties["EnforceRouteTable"] = c.enforce ? "1" : "0";
  const CState before = net.Record();
  Connect(net, scenario);
  if (HasFatalFailure()) return;
  const std::string tun = net.TunName();
  ASSERT_FALSE(tun.empty());
  const std::string connected = ConnectedRoutes(net.Record(), tun);

  std::string route = c.route;
  const size_t at = route.find("TUN");
  if (at != std::string::npos) route.replace(at, 3, tun);
  const std::string show = "-d route show " + std::string(c.destination);
  const size_t changes = net.CountLog("Routing table changed,");
  ASSERT_TRUE(net.C().ip("route add " + route)) << route;
  const std::string added = net.C().ipOutput(show);
  ASSERT_FALSE(added.empty());
  ASSERT_TRUE(net.WaitForLog("Routing table changed,", changes + 1, milliseconds(10000))) << net.Tail();
  std::this_thread::sleep_for(milliseconds(3000));
  EXPECT_EQ(0u, net.CountLog("Connection being dropped")) << Problems(net);
  EXPECT_EQ("Sentrel service is running\n", net.Info("--status"));
  if (c.enforce) {
    EXPECT_EQ("", net.C().ipOutput(show));
    EXPECT_EQ(connected, ConnectedRoutes(net.Record(), tun));
    EXPECT_TRUE(net.Ping(vpn_netns::kHost)) << Problems(net);
  } else {
    EXPECT_EQ(added, net.C().ipOutput(show));
  }

  EXPECT_EQ(0, net.StopService()) << net.Tail();
  EXPECT_EQ(c.survives ? added : "", net.C().ipOutput(show));
  if (c.survives) {
    ASSERT_TRUE(net.C().ip("route del " + route));
  }
  EXPECT_EQ("", before.Diff(net.Record()));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, VpnNetnsForeignRoute,
    ::testing::Values(
        ForeignRoute{"EnforcedOnTheVpnDevice", true, "203.0.113.0/24 dev TUN", "203.0.113.0/24", false},
        ForeignRoute{"EnforcedInsideTheVpnLan", true, "10.20.0.0/25 via 198.51.100.1 dev lan0 onlink", "10.20.0.0/25",
                     true},
        ForeignRoute{"NotEnforcedInsideTheVpnLan", false, "10.20.0.0/25 via 198.51.100.1 dev lan0 onlink",
                     "10.20.0.0/25", true},
        ForeignRoute{"NotEnforcedOnTheLan", false, "203.0.113.0/24 via 198.51.100.1 dev lan0 onlink", "203.0.113.0/24",
                     true}),
    [](const ::testing::TestParamInfo<ForeignRoute>& info) { return std::string(info.param.name); });

// The session manager on a private bus: PrepareForSleep true takes the routes back and hangs up,
// false dials again and the host answers.
class VpnNetnsStandby : public ::testing::Test {
 protected:
  std::vector<std::string> Held() {
    auto r = vemto_platform::dbus::SystemBus().Call(
        {"org.freedesktop.login1", "/org/freedesktop/login1", "org.vemto.Test", "Held", {}});
    std::vector<std::string> out;
    for (const auto& v : r.args.empty() ? std::vector<vemto_platform::dbus::Value>() : r.args[0].items) out.push_back(v.s);
    return out;
  }
  bool HoldsSleepInhibitor() {
    for (const std::string& h : Held())
      if (h.rfind("sleep|", 0) == 0) return true;
    return false;
  }
  void EmitSleep(bool start) {
    auto r = vemto_platform::dbus::SystemBus().Call({"org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.vemto.Test", "EmitSleep",
                                                     {vemto_platform::dbus::Value::Bool(start)}});
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), r.status) << r.errorName;
  }
};

TEST_F(VpnNetnsStandby, SleepRestoresRoutesAndHangsUpWakeDialsAgain) {
  VpnNetns net("ws");
  SKIP_WITHOUT_NAMESPACES(net);
  const std::string busDir = net.root().path() + "/bus";
  ASSERT_EQ(0, mkdir(busDir.c_str(), 0700));
  // The service inherits the bus's address from this process.
  vemto_platform::TestPrivateBus bus(busDir);
  vemto_platform::TestChild login;
  ASSERT_TRUE(bus.StartStandIn(&login, std::string(VEMTO_DBUS_STANDINS_DIR) + "/login1_standin.py"));
  Scenario scenario;
  scenario.properties = vpn_netns::SplitProperties();
  scenario.properties["AutoReconnectIfDropped"] = "1";
  const CState before = net.Record();
  Connect(net, scenario);
  if (HasFatalFailure()) return;
  const std::string connected = ConnectedRoutes(net.Record(), net.TunName());
  // The dialer's hidden window holds a sleep inhibitor once it listens for the signals.
  ASSERT_TRUE(Eventually([&] { return HoldsSleepInhibitor(); }, milliseconds(10000))) << net.Tail();

  EmitSleep(true);
  ASSERT_TRUE(net.WaitForLog("Power Changed Event - Enter (wParam: 4,", 1, milliseconds(15000))) << net.Tail();
  EXPECT_TRUE(Eventually([&] { return net.TunName().empty(); }, milliseconds(15000))) << net.Tail();
  const CState asleep = net.Record();
  EXPECT_EQ(before.routes4, asleep.routes4);
  EXPECT_EQ(before.routes6, asleep.routes6);
  EXPECT_EQ(before.links, asleep.links);
  // Nothing dials while the system sleeps, and the resource was not told of a disconnect.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ("", LinesWith(net, "[DIALER RECONNECT", ""));
  EXPECT_TRUE(net.TunName().empty());
  EXPECT_EQ("", LinesWith(net, "NA resource '", "' disconnected"));

  EmitSleep(false);
  ASSERT_TRUE(net.WaitForLog("Power Changed Event - Enter (wParam: 18,", 1, milliseconds(15000))) << net.Tail();
  EXPECT_TRUE(WaitForLine(net, "[DIALER RECONNECT", "] - ENDS (SUCCESS)", milliseconds(30000))) << Problems(net);
  EXPECT_TRUE(Eventually([&] { return net.Ping(vpn_netns::kHost); }, milliseconds(30000))) << net.Tail();
  const std::string tun = net.TunName();
  ASSERT_FALSE(tun.empty());
  EXPECT_EQ(connected, ConnectedRoutes(net.Record(), tun));

  StopAndCompare(net, before);
}

}  // namespace
