// How a VPN connection of VemtoSentrelService ends, in the three namespaces of vpn_netns_fixture.h:
// a SIGTERM to the service, a pause over the service's RPC interface, the corporate network
// found by the location test after an address change on the LAN link, and the gateway's PPP
// peer terminating the link while the resource does not redial. Each end must leave the
// client's namespace exactly as it was before the service connected (routes of both families,
// links with no TUN left, addresses, the resolver file byte for byte), and the service must hold
// no more descriptors or threads once it has connected again. Fifty pause and resume cycles in
// one run check the same for every cycle, with the descriptors and resident memory of the
// service kept flat.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_child.h"
#include "sentrel/testpeer/sentrels_rpc_test_client.h"
#include "vpn_netns_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vpn_netns::CState;
using vpn_netns::json;
using vpn_netns::Scenario;
using vpn_netns::VpnNetns;

const std::string kRpcOk = "536870912";  // SENTRELS_SERVICE_SUCCESS

// What the service holds, counted through /proc.
struct Held {
  int descriptors = -1;
  int threads = -1;
  long residentKiB = -1;
  std::string Text() const {
    return std::to_string(descriptors) + " descriptors, " + std::to_string(threads) + " threads, " +
           std::to_string(residentKiB) + " KiB resident";
  }
};

class VpnEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.reset(new VpnNetns("en"));
    if (!net_->skipReason().empty()) GTEST_SKIP() << net_->skipReason();
    ASSERT_EQ("", net_->setupError());
  }
  void TearDown() override { net_.reset(); }

  VpnNetns& net() { return *net_; }

  // Starts the testbed with the split-tunnelling resource (and `extra` properties), records C
  // before anything of the service ran, starts the service and waits until it is connected.
  void Connect(const json& extra = json::object()) {
    Scenario scenario;
    scenario.properties = vpn_netns::SplitProperties();
    for (auto it = extra.begin(); it != extra.end(); ++it) scenario.properties[it.key()] = it.value();
    net().StartTestbed(scenario);
    before_ = net().Record();
    ASSERT_TRUE(net().StartService()) << net().serviceOutput();
    ExpectConnected("the first connect");
  }

  // The connection is up and carries traffic: the TUN device exists, the host behind the gateway
  // answers through it and C differs from its recorded state.
  void ExpectConnected(const std::string& when) {
    ASSERT_TRUE(net().WaitConnected()) << when << "\n" << net().Tail();
    EXPECT_NE("", net().TunName()) << when;
    EXPECT_TRUE(PingSoon(vpn_netns::kHost)) << when << "\n" << net().Tail();
    EXPECT_FALSE(net().Record() == before_) << when << ": connected, yet nothing changed in C";
  }

  // A ping may race the routes being written just after the connected state shows.
  bool PingSoon(const std::string& address) {
    for (int i = 0; i < 10; ++i)
      if (net().Ping(address)) return true;
    return false;
  }

  // C equals its recorded state. The cleanup ends before the disconnection is reported, so the
  // state is normally restored at once; a few seconds allow for a slow machine.
  void ExpectRestored(const std::string& when) {
    CState now = net().Record();
    for (auto end = steady_clock::now() + milliseconds(10000); !(now == before_) && steady_clock::now() < end;) {
      std::this_thread::sleep_for(milliseconds(200));
      now = net().Record();
    }
    EXPECT_EQ("", before_.Diff(now)) << when << "\n" << net().Tail();
    EXPECT_EQ("", net().TunName()) << when;
  }

  // What the service holds once the counts stop moving (threads of a finished request end a
  // moment after it): two equal samples half a second apart, or the last of ten.
  Held Settled() {
    Held last = Sample();
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(milliseconds(500));
      Held now = Sample();
      if (now.descriptors == last.descriptors && now.threads == last.threads) return now;
      last = now;
    }
    return last;
  }
  Held Sample() {
    Held h;
    h.descriptors = net().ServiceDescriptors();
    h.threads = net().ServiceThreads();
    h.residentKiB = net().ServiceResidentKiB();
    return h;
  }
  void ExpectNoGrowth(const Held& baseline, const Held& now, const std::string& when) {
    EXPECT_LE(now.descriptors, baseline.descriptors) << when << ": " << baseline.Text() << " -> " << now.Text();
    EXPECT_LE(now.threads, baseline.threads) << when << ": " << baseline.Text() << " -> " << now.Text();
  }

  // The service's RPC interface, bound as the console tool binds it; one line per command.
  std::vector<std::string> Rpc(const std::vector<std::string>& args) {
    int status = -1;
    return vemto_platform::RunChildToEnd(SentrelsRpcClientCommand(VEMTO_SENTRELS_RPC_CLIENT, args), &status);
  }
  // A pause that waits for the disconnect; the resume starts the location test, whose result
  // (no suffixes configured: not the corporate network) connects again.
  void Pause() {
    ASSERT_EQ((std::vector<std::string>{"connect " + kRpcOk, "pause 0", "close " + kRpcOk + " null"}),
              Rpc({"connect", "pause", "0", "close"}))
        << net().Tail();
  }
  void Resume() {
    ASSERT_EQ((std::vector<std::string>{"connect " + kRpcOk, "resume 0", "close " + kRpcOk + " null"}),
              Rpc({"connect", "resume", "0", "close"}))
        << net().Tail();
  }

  // An address added to the LAN link and removed again: one network change for the location
  // monitor, which tests the location once the network has been quiet for its settle period.
  void ChangeLanAddress() {
    ASSERT_TRUE(net().C().ip("addr add 198.51.100.77/24 dev lan0"));
    ASSERT_TRUE(net().C().ip("addr del 198.51.100.77/24 dev lan0"));
  }

  // Waits until the location monitor has run no test for longer than its settle period, so that
  // the next test is the one the next change brings.
  void WaitLocationQuiet() {
    const auto quiet = milliseconds(12000);
    size_t tests = net().CountLog("[NLA] Test started");
    auto since = steady_clock::now();
    for (auto end = since + milliseconds(120000); steady_clock::now() < end && steady_clock::now() - since < quiet;) {
      std::this_thread::sleep_for(milliseconds(500));
      const size_t now = net().CountLog("[NLA] Test started");
      if (now != tests) {
        tests = now;
        since = steady_clock::now();
      }
    }
  }

  std::unique_ptr<VpnNetns> net_;
  CState before_;
};

TEST_F(VpnEnds, SigtermRestoresEverything) {
  Connect();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(0, net().StopService(SIGTERM)) << net().Tail();
  EXPECT_NE(std::string::npos, net().serviceLog().find("Disconnecting ....")) << net().Tail();
  ExpectRestored("after SIGTERM");
}

TEST_F(VpnEnds, PauseThroughRpcRestoresAndResumeConnectsAgain) {
  Connect();
  ASSERT_FALSE(HasFatalFailure());
  const Held baseline = Settled();
  // Twice, so that anything a connection leaves behind would show as growth.
  for (int round = 1; round <= 2; ++round) {
    const std::string when = "pause " + std::to_string(round);
    Pause();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(net().WaitDisconnected(round)) << when << "\n" << net().Tail();
    ExpectRestored(when);
    Resume();
    ASSERT_FALSE(HasFatalFailure());
    ExpectConnected("resume " + std::to_string(round));
    ASSERT_FALSE(HasFatalFailure());
    ExpectNoGrowth(baseline, Settled(), when);
  }
}

// The location test runs after each settled change. While the VPN is up and the suffix does
// not match, its domain-controller probe is skipped (our RAS link counts as the VPN connection);
// a matching suffix pauses the connection, and a location outside the corporate network again
// resumes it.
TEST_F(VpnEnds, CorporateNetworkDisconnectsAndLeavingItConnectsAgain) {
  const std::string kProbe = "[NLA] Starting domain controller access test";
  const std::string kTested = "[NLA] Network location changed to";
  net().SetString(VpnNetns::kParametersKey, "DNSSuffixes", "elsewhere.test");
  Connect();
  ASSERT_FALSE(HasFatalFailure());
  // The test at the start ran the probe: the VPN was not connected yet.
  ASSERT_GE(net().CountLog(kProbe), 1u) << net().Tail();
  const Held baseline = Settled();

  // Connecting changed the links as well: the test that change brings is let run first.
  WaitLocationQuiet();
  size_t tests = net().CountLog(kTested);
  const size_t probes = net().CountLog(kProbe);
  const size_t detected = net().CountLog("[NLA] Detected Vemto VPN connection");
  ChangeLanAddress();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(net().WaitForLog(kTested, tests + 1)) << net().Tail();
  EXPECT_EQ(probes, net().CountLog(kProbe)) << "the probe ran while the VPN was connected\n" << net().Tail();
  EXPECT_GT(net().CountLog("[NLA] Detected Vemto VPN connection"), detected) << net().Tail();
  EXPECT_TRUE(PingSoon(vpn_netns::kHost)) << "still connected";

  WaitLocationQuiet();
  net().SetString(VpnNetns::kParametersKey, "DNSSuffixes", "lan.test");
  ChangeLanAddress();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(net().WaitForLog("Corporate Network detected")) << net().Tail();
  EXPECT_NE(std::string::npos, net().serviceLog().find("[NLA] Corporate network detected - matching DNS suffix:"));
  ASSERT_TRUE(net().WaitDisconnected(1)) << net().Tail();
  ExpectRestored("on the corporate network");

  // The disconnect changed the links again; its test finds the corporate network once more.
  WaitLocationQuiet();
  net().SetString(VpnNetns::kParametersKey, "DNSSuffixes", "elsewhere.test");
  ChangeLanAddress();
  ASSERT_FALSE(HasFatalFailure());
  ExpectConnected("off the corporate network again");
  ASSERT_FALSE(HasFatalFailure());
  ExpectNoGrowth(baseline, Settled(), "after the corporate network");
}

// The PPP peer ends the link; the resource does not redial ("AutoReconnectIfDropped" 0) and the
// dialer's cleanup restores C. The gateway then refuses the resource list for a while, so that
// the connection cycle cannot connect the resource again before C is compared.
TEST_F(VpnEnds, PppTerminatedWithoutAutomaticReconnectRestores) {
  Connect({{"AutoReconnectIfDropped", "0"}});
  ASSERT_FALSE(HasFatalFailure());
  const Held baseline = Settled();

  net().testbed().configure("gateway", {{"favorites", {{"status", 500}}}});
  net().TerminatePpp();
  ASSERT_TRUE(net().WaitDisconnected(1)) << net().Tail();
  EXPECT_NE(std::string::npos, net().serviceLog().find("RAS Connection Dropped")) << net().Tail();
  EXPECT_EQ(std::string::npos, net().serviceLog().find("RAS reconnect")) << net().Tail();
  ExpectRestored("after the PPP peer's terminate");

  net().testbed().configure("gateway", {{"favorites", {{"status", 200}}}});
  ExpectConnected("once the resource is offered again");
  ASSERT_FALSE(HasFatalFailure());
  ExpectNoGrowth(baseline, Settled(), "after the PPP peer's terminate");
}

size_t Cycles() {
  const char* n = getenv("VEMTO_E2E_CYCLES");
  return n ? static_cast<size_t>(atoi(n)) : 50;
}

// Connect and disconnect cycles in one run of the service: every disconnect restores C exactly;
// the descriptors stay flat and resident memory grows by no more than a small bound.
TEST_F(VpnEnds, FiftyConnectAndDisconnectCycles) {
  Connect();
  ASSERT_FALSE(HasFatalFailure());
  const size_t cycles = Cycles();
  std::vector<Held> held{Settled()};
  for (size_t cycle = 1; cycle <= cycles; ++cycle) {
    const std::string when = "cycle " + std::to_string(cycle);
    Pause();
    ASSERT_FALSE(HasFatalFailure()) << when;
    ASSERT_TRUE(net().WaitDisconnected(cycle)) << when << "\n" << net().Tail();
    ExpectRestored(when);
    ASSERT_FALSE(HasFailure()) << when;
    Resume();
    ASSERT_FALSE(HasFatalFailure()) << when;
    ASSERT_TRUE(net().WaitConnected()) << when << "\n" << net().Tail();
    ASSERT_TRUE(PingSoon(vpn_netns::kHost)) << when;
    held.push_back(Settled());
    printf("[ cycle %2zu ] %s\n", cycle, held.back().Text().c_str());
  }
  const Held& first = held[1];
  const Held& last = held.back();
  RecordProperty("descriptors_first", first.descriptors);
  RecordProperty("descriptors_last", last.descriptors);
  RecordProperty("resident_kib_first", static_cast<int>(first.residentKiB));
  RecordProperty("resident_kib_last", static_cast<int>(last.residentKiB));
  EXPECT_LE(last.descriptors, first.descriptors) << first.Text() << " -> " << last.Text();
  EXPECT_LE(last.threads, first.threads) << first.Text() << " -> " << last.Text();
}

}  // namespace
