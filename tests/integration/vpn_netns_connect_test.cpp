// VemtoSentrelService connecting for real in the namespaces of vpn_netns_fixture.h: it logs on to
// the testbed in G, connects the Network Access resource, dials through its loopback listener
// and the tunnel to the testbed's PPP peer, and patches C's routes and resolver file. Each
// scenario records C first and, once the service stopped, finds C exactly as recorded.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <regex>
#include <string>

#include "platform/errors.h"
#include "platform/registry.h"
#include "vpn_netns_fixture.h"

namespace {

using std::chrono::milliseconds;
using vpn_netns::CState;
using vpn_netns::json;
using vpn_netns::Scenario;
using vpn_netns::VpnNetns;

size_t TransferBytes() {
  const char* mib = getenv("VEMTO_E2E_MIB");
  return static_cast<size_t>(mib ? atoi(mib) : 256) << 20;
}

// The lines of `table` that hold every one of `parts`.
std::string Lines(const std::string& table, std::initializer_list<std::string> parts) {
  std::string out, line;
  std::istringstream in(table);
  while (std::getline(in, line)) {
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out += line + "\n";
  }
  return out;
}

// The first "nameserver" of a resolver file.
std::string FirstNameServer(const std::string& resolver) {
  std::smatch m;
  static const std::regex first("(^|\n)nameserver[ \t]+([^ \t\n]+)");
  return std::regex_search(resolver, m, first) ? m[2].str() : std::string();
}

// The fixture on its own: the service runs in C's view, logs on to the testbed in G through the
// LAN veth and fetches its resource; its /etc/resolv.conf is the root's file; stopping it leaves
// C as it was.
TEST(VpnNetnsFixture, ServiceLogsOnFromTheClientNamespaceAndLeavesItAsItWas) {
  VpnNetns net("e2fx");
  if (!net.skipReason().empty()) GTEST_SKIP() << net.skipReason();
  ASSERT_EQ("", net.setupError());
  const CState before = net.Record();
  EXPECT_NE(std::string::npos, before.routes4.find("default via 198.51.100.1 dev lan0")) << before.routes4;
  ASSERT_TRUE(net.RunIn(net.C(), "ping -c 1 -W 3 10.20.0.2").status != 0) << "H is reachable only through the VPN";

  Scenario scenario;
  scenario.properties = vpn_netns::SplitProperties();
  net.StartTestbed(scenario);
  ASSERT_TRUE(net.StartService()) << net.setupError();
  EXPECT_EQ(before.resolver, net.RunInService("cat /etc/resolv.conf").out);
  // Programs elsewhere on the machine (the testbed here) are out of the service's sight.
  EXPECT_NE(0, net.RunInService("test -d /proc/" + std::to_string(net.testbed().pid())).status);
  // Names that H's server answers are not known to the LAN.
  EXPECT_NE(0, net.RunInService("getent hosts www.corp.test").status);

  ASSERT_TRUE(net.WaitForLog("connected to server")) << net.Tail();
  EXPECT_EQ(true, net.testbed().wait("logon", json::object(), milliseconds(5000))["password_ok"]);
  EXPECT_EQ(net.testbed().wait("accept", {{"listener", "gw"}})["listener"], "gw");
  net.testbed().wait("favorites_request", json::object(), milliseconds(30000));
  EXPECT_TRUE(net.WaitForLog(std::string("connecting NA resource 'resource_id=") + vpn_netns::kResourceId))
      << net.Tail();
  EXPECT_EQ("Sentrel service is running\n", net.Info("--status"));
  EXPECT_GT(net.ServiceDescriptors(), 2);
  EXPECT_GT(net.ServiceThreads(), 1);

  EXPECT_NE(-1, net.StopService(SIGINT)) << net.Tail();
  EXPECT_EQ("", before.Diff(net.Record()));
}

// A dial that fails (no VPN adapter driver registered) is retried on the cycle's interval; the
// loopback listener each attempt opens goes with it, so listeners and descriptors stay flat.
TEST(VpnNetnsFixture, FailedDialsLeaveNoListenerBehind) {
  VpnNetns net("e2fl");
  if (!net.skipReason().empty()) GTEST_SKIP() << net.skipReason();
  ASSERT_EQ("", net.setupError());
  Scenario scenario;
  scenario.properties = vpn_netns::SplitProperties();
  net.StartTestbed(scenario);
  net.Configure();
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\bvvpndrv"));
  ASSERT_TRUE(net.StartService()) << net.setupError();
  const std::string failed = "resource connect operation failed";
  ASSERT_TRUE(net.WaitForLog(failed, 2)) << net.Tail();
  const int descriptors = net.ServiceDescriptors();
  ASSERT_TRUE(net.WaitForLog(failed, net.CountLog(failed) + 4)) << net.Tail();
  const std::string listeners = net.RunInService("ss -Hltn 'sport >= :44444 and sport <= :44544'").out;
  // At most the one of an attempt under way.
  EXPECT_LE(std::count(listeners.begin(), listeners.end(), '\n'), 1) << listeners;
  EXPECT_LE(net.ServiceDescriptors(), descriptors + 2);
  EXPECT_NE(-1, net.StopService(SIGINT)) << net.Tail();
}

struct Mode {
  const char* name;
  bool full;
  bool dtls;
  bool fast;
};

class VpnConnect : public ::testing::TestWithParam<Mode> {};

TEST_P(VpnConnect, ConnectsCarriesTrafficAndRestoresC) {
  const Mode mode = GetParam();
  VpnNetns net(std::string("e2") + mode.name);
  if (!net.skipReason().empty()) GTEST_SKIP() << net.skipReason();
  ASSERT_EQ("", net.setupError());
  const CState before = net.Record();

  Scenario scenario;
  scenario.properties = mode.full ? vpn_netns::FullProperties() : vpn_netns::SplitProperties();
  scenario.dtls = mode.dtls;
  scenario.fast = mode.fast;
  net.StartTestbed(scenario);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(net.StartService()) << net.setupError();
  ASSERT_TRUE(net.WaitConnected()) << net.Tail() << net.testbed().log();
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  RecordProperty("start_to_connected_ms", static_cast<int>(took.count()));
  std::printf("start to connected: %lld ms\n", static_cast<long long>(took.count()));

  const std::string tun = net.TunName();
  ASSERT_FALSE(tun.empty()) << net.C().ipOutput("-o link");
  EXPECT_TRUE(net.Ping(vpn_netns::kHost)) << net.Tail();
  EXPECT_TRUE(net.Ping(vpn_netns::kHost6)) << net.C().ipOutput("-6 route");

  // Routes while connected.
  const CState during = net.Record();
  EXPECT_FALSE(Lines(during.routes4, {"198.51.100.1 ", "dev lan0"}).empty())
      << "the public host route to the gateway goes through the LAN\n" << during.routes4;
  if (mode.full) {
    EXPECT_FALSE(Lines(during.routes4, {"default", "dev " + tun}).empty()) << during.routes4;
    EXPECT_TRUE(Lines(during.routes4, {"default via 198.51.100.1", "dev lan0"}).empty())
        << "the LAN's default route is deleted while connected\n" << during.routes4;
  } else {
    EXPECT_FALSE(Lines(during.routes4, {"10.20.0.0/24", "dev " + tun}).empty()) << during.routes4;
    EXPECT_FALSE(Lines(during.routes6, {"fd00:20::/64", "dev " + tun}).empty()) << during.routes6;
    EXPECT_EQ(Lines(before.routes4, {"default"}), Lines(during.routes4, {"default"}));
    EXPECT_EQ(Lines(before.routes6, {"default"}), Lines(during.routes6, {"default"}));
  }

  // DNS: H's server first, and names resolve through the tunnel.
  EXPECT_EQ(vpn_netns::kHost, FirstNameServer(net.RunInService("cat /etc/resolv.conf").out))
      << net.RunInService("cat /etc/resolv.conf").out;
  const vpn_netns::Output corp = net.RunInService(std::string("getent ahosts ") + vpn_netns::kCorpName);
  EXPECT_EQ(0, corp.status) << corp.out;
  EXPECT_NE(std::string::npos, corp.out.find("10.20.0.2")) << corp.out;
  EXPECT_NE(std::string::npos, corp.out.find("fd00:20::2")) << corp.out;
  EXPECT_NE(std::string::npos, net.HostDnsLog().find(std::string("www.corp.test from ") + vpn_netns::kVpnClient))
      << "asked through the tunnel\n" << net.HostDnsLog();

  // Bulk data both ways through the TUN, whole and unchanged.
  testbed::Testbed& tb = net.testbed();
  std::string why;
  EXPECT_TRUE(net.TransferAndHash(vpn_netns::kHost, TransferBytes(), &why))
      << why << "\nH listens on: " << net.RunIn(net.H(), "ss -Hltn").out << "\nH's services: "
      << vemto_test::ReadWholeFile(net.root().path() + "/host-services.out") << "\nthe testbed's connection ends: " << tb.records("close").dump()
      << "\nDTLS errors: " << tb.records("dtls_error").dump() << "\nPPP phases: " << tb.records("ppp_phase").dump()
      << "\n" << net.Tail();

  // The PPP peer saw the link negotiated and forwarded what went through it.
  EXPECT_FALSE(tb.records("ppp_lcp", {{"dir", "in"}, {"code", "Configure-Request"}}).empty());
  EXPECT_FALSE(tb.records("ppp_ipcp", {{"dir", "in"}, {"code", "Configure-Request"}}).empty());
  EXPECT_FALSE(tb.records("ppp_ipv6cp", {{"dir", "in"}, {"code", "Configure-Request"}}).empty());
  EXPECT_FALSE(tb.records(mode.dtls ? "dtls" : "tls").empty());
  const json ppp = tb.call("status")["ppp"];
  ASSERT_EQ(1u, ppp.size()) << ppp.dump();
  EXPECT_EQ(mode.fast ? "fast" : "hdlc", ppp[0].value("framing", "")) << ppp.dump();

  EXPECT_NE(-1, net.StopService(SIGINT)) << net.Tail();
  const json forward = tb.wait("ppp_forward", json::object(), milliseconds(20000));
  EXPECT_GT(forward.value("packets_in", 0), 1000) << forward.dump();
  EXPECT_GT(forward.value("packets_out", 0), 1000) << forward.dump();
  EXPECT_EQ("", before.Diff(net.Record()));
  EXPECT_TRUE(net.TunName().empty());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, VpnConnect,
                         ::testing::Values(Mode{"splittls", false, false, false}, Mode{"fulltls", true, false, false},
                                           Mode{"splitdtls", false, true, false},
                                           Mode{"splitfast", false, false, true},
                                           Mode{"fulldtlsfast", true, true, true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
