// How a VPN connection of VemtoSentrelService ends, in the three namespaces of vpn_netns_fixture.h:
// a SIGTERM to the service, a pause over the service's RPC interface (the console tool's client
// binding; the tool itself has no pause command), the corporate network
// found by the location test after an address change on the LAN link, and the gateway's PPP
// peer terminating the link while the resource does not redial. Each end must leave the
// client's namespace exactly as it was before the service connected (routes of both families,
// links with no TUN left, addresses, the resolver file byte for byte), and the service must hold
// no more descriptors or threads once it has connected again. Fifty pause and resume cycles in
// one run check the same for every cycle, with the descriptors and resident memory of the
// service kept flat.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows.h"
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
  std::vector<std::string> what;  // each descriptor's target and each thread's name, sorted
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
  // A failed test keeps the service's log beside the test program, named after the test; so
  // does every test when VEMTO_KEEP_LOG is set.
  void TearDown() override {
    if (net_ && (HasFailure() || getenv("VEMTO_KEEP_LOG")) && net_->skipReason().empty()) {
      const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
      const std::string path = std::string("vpn_netns_ends.") + info->name() + ".log";
      if (FILE* f = fopen(path.c_str(), "w")) {
        const std::string log = net_->serviceLog();
        fwrite(log.data(), 1, log.size(), f);
        fclose(f);
        printf("the service's log: %s\n", path.c_str());
      }
    }
    pauser_.reset();
    net_.reset();
  }

  VpnNetns& net() { return *net_; }

  // Starts the testbed with the split-tunnelling resource (and `extra` properties), records C
  // before anything of the service ran, starts the service and waits until it is connected.
  void Connect(const json& extra = json::object()) {
    Scenario scenario;
    scenario.properties = vpn_netns::SplitProperties();
    for (auto it = extra.begin(); it != extra.end(); ++it) scenario.properties[it.key()] = it.value();
    net().StartTestbed(scenario);
    // The checks count lines of the service's log: it must not be moved aside at 5 MiB mid-run.
    // The logger reads its limit from the service account's own hive (root's, as this test's).
    HKEY logging = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Vemto Networks\\RemoteAccess\\Logging", 0,
                                             nullptr, 0, KEY_SET_VALUE, nullptr, &logging, nullptr));
    const DWORD limit = 1u << 30;
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(logging, u"MaxLogFileSize", 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&limit), sizeof limit));
    RegCloseKey(logging);
    before_ = net().Record();
    ASSERT_TRUE(net().StartService()) << net().serviceOutput();
    ExpectConnected("the first connect", 0);
  }

  // How often the resource has connected so far.
  size_t Connects() const { return net_->CountLog(ConnectedLine()); }
  static std::string ConnectedLine() {
    return std::string("NA resource 'resource_id=") + vpn_netns::kResourceId + "' connected";
  }

  // The resource connected once more than `connects` times, and the connection carries traffic:
  // the TUN device exists, the host behind the gateway answers through it and C differs from its
  // recorded state.
  void ExpectConnected(const std::string& when, size_t connects) {
    ASSERT_TRUE(net().WaitForLog(ConnectedLine(), connects + 1, milliseconds(90000))) << when << "\n" << net().Tail();
    EXPECT_EQ("Sentrel service is running\n", net().Info("--status")) << when;
    EXPECT_NE("", TunSoon()) << when;
    EXPECT_TRUE(PingSoon(vpn_netns::kHost)) << when << "\n" << net().Tail();
    EXPECT_FALSE(net().Record() == before_) << when << ": connected, yet nothing changed in C";
  }

  // A link dump that runs while links change can come back cut short: asked again.
  std::string TunSoon() {
    std::string tun = net().TunName();
    for (int i = 0; i < 10 && tun.empty(); ++i) {
      std::this_thread::sleep_for(milliseconds(200));
      tun = net().TunName();
    }
    return tun;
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
    h.what = Inventory(net().servicePid());
    return h;
  }
  // What the descriptors point to and the threads' names, so that a growth says what grew.
  static std::vector<std::string> Inventory(pid_t pid) {
    std::vector<std::string> out;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (DIR* d = opendir((proc + "/fd").c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[512];
        const ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;  // closed while the list was read: not held
        std::string t(target, static_cast<size_t>(n));
        // Socket and pipe numbers differ from one connection to the next; their kind does not.
        for (const char* numbered : {"socket:[", "pipe:["})
          if (t.compare(0, strlen(numbered), numbered) == 0) t = t.substr(0, strlen(numbered) - 2);
        out.push_back("fd " + t);
      }
      closedir(d);
    }
    if (DIR* d = opendir((proc + "/task").c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(proc + "/task/" + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        out.push_back("thread " + name);
      }
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The entries `now` has beyond `before` (a multiset difference).
  static std::string Grown(const Held& before, const Held& now) {
    std::vector<std::string> extra;
    std::set_difference(now.what.begin(), now.what.end(), before.what.begin(), before.what.end(),
                        std::back_inserter(extra));
    std::string text;
    for (const std::string& e : extra) text += "  + " + e + "\n";
    return text;
  }
  // What the service holds while connected, at the same age of every connection: past the
  // dialer's first DNS watch (its 20th tick, at 10 s), which arms a registry notification (whose
  // watcher thread the process starts at its first use and keeps).
  Held HeldConnected() {
    std::this_thread::sleep_for(milliseconds(12000));
    return Settled();
  }
  // Threads and every kind of descriptor stay at the baseline's count or below. Event
  // descriptors only where `events` is set: the layer keeps in each thread a few references to
  // the unnamed mutexes the thread waited for last (eight at most), so a mutex closed after such
  // a wait keeps its descriptor until the thread waits for others; they level off over cycles
  // (the fifty cycles check that) but may differ between two single connections.
  void ExpectNoGrowth(const Held& baseline, const Held& now, const std::string& when, bool events = false) {
    const std::string text = when + ": " + baseline.Text() + " -> " + now.Text() + "\n" + Grown(baseline, now);
    EXPECT_LE(now.threads, baseline.threads) << text;
    std::map<std::string, int> before, after;
    for (const std::string& e : baseline.what) ++before[e];
    for (const std::string& e : now.what) ++after[e];
    for (const auto& kind : after) {
      if (kind.first.compare(0, 3, "fd ") != 0) continue;
      if (!events && kind.first == kEventDescriptor) continue;
      EXPECT_LE(kind.second, before[kind.first]) << kind.first << "\n" << text;
    }
  }
  static constexpr const char* kEventDescriptor = "fd anon_inode:[eventfd]";
  static int Count(const Held& h, const std::string& kind) {
    return static_cast<int>(std::count(h.what.begin(), h.what.end(), kind));
  }

  // A pause over the service's RPC interface, bound as the console tool binds it: it lasts while
  // the client that asked for it stays connected, and the pause waits for the disconnect. Closing
  // the client resumes: the location test runs, and its result (no suffix matches: not the
  // corporate network) connects again.
  void Pause() {
    pauser_.reset(new vemto_platform::TestChild);
    // Beside the service, in its namespaces: the service checks its callers through its /proc.
    std::vector<std::string> command = {"/usr/bin/nsenter", "-t", std::to_string(net().servicePid()), "-p", "-m", "-n",
                                        "--"};
    for (const std::string& a :
         SentrelsRpcClientCommand(VEMTO_SENTRELS_RPC_CLIENT, {"connect", "pause", "0", "wait", "close"}))
      command.push_back(a);
    ASSERT_TRUE(pauser_->Start(command));
    EXPECT_EQ("connect " + kRpcOk, pauser_->ReadLine()) << net().Tail();
    EXPECT_EQ("pause 0", pauser_->ReadLine(30000)) << net().Tail();
    ASSERT_EQ("waiting", pauser_->ReadLine()) << net().Tail();
  }
  void Resume() {
    ASSERT_TRUE(pauser_) << "no pause to end";
    pauser_->CloseStdin();
    EXPECT_EQ("close " + kRpcOk + " null", pauser_->ReadLine(30000)) << net().Tail();
    EXPECT_EQ(0, pauser_->Wait());
    pauser_.reset();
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
  std::unique_ptr<vemto_platform::TestChild> pauser_;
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
  const Held baseline = HeldConnected();
  // Twice, so that anything a connection leaves behind would show as growth.
  for (int round = 1; round <= 2; ++round) {
    const std::string when = "pause " + std::to_string(round);
    Pause();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(net().WaitDisconnected(round)) << when << "\n" << net().Tail();
    ExpectRestored(when);
    const size_t connects = Connects();
    Resume();
    ASSERT_FALSE(HasFatalFailure());
    ExpectConnected("resume " + std::to_string(round), connects);
    ASSERT_FALSE(HasFatalFailure());
    ExpectNoGrowth(baseline, HeldConnected(), when);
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
  // Connecting changed the links as well: the test that change brings is let run first.
  WaitLocationQuiet();
  const Held baseline = Settled();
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
  // ("Non Corporate Network detected" holds the text as well.)
  ASSERT_TRUE(net().WaitForLog("On_NetworkLocation, Corporate Network detected")) << net().Tail();
  EXPECT_NE(std::string::npos, net().serviceLog().find("[NLA] Corporate network detected - matching DNS suffix:"));
  ASSERT_TRUE(net().WaitDisconnected(1)) << net().Tail();
  ExpectRestored("on the corporate network");

  // The disconnect changed the links again; its test finds the corporate network once more (the
  // LAN's suffix is its own, not the VPN's list left in the resolver file while it is put back).
  const size_t connects = Connects();
  WaitLocationQuiet();
  EXPECT_EQ(connects, Connects()) << "connected again on the corporate network\n" << net().Tail();
  net().SetString(VpnNetns::kParametersKey, "DNSSuffixes", "elsewhere.test");
  ChangeLanAddress();
  ASSERT_FALSE(HasFatalFailure());
  ExpectConnected("off the corporate network again", connects);
  ASSERT_FALSE(HasFatalFailure());
  ExpectNoGrowth(baseline, HeldConnected(), "after the corporate network");
}

// The PPP peer ends the link. The dialer takes the RAS link's end as an error of the connection
// (the resource goes to its error state, without a disconnection event), does not redial
// ("AutoReconnectIfDropped" 0) and its cleanup restores C. The gateway refuses the resource list
// meanwhile, so that the connection cycle cannot connect the resource again before C is compared.
TEST_F(VpnEnds, PppTerminatedWithoutAutomaticReconnectRestores) {
  Connect({{"AutoReconnectIfDropped", "0"}});
  ASSERT_FALSE(HasFatalFailure());
  const Held baseline = HeldConnected();

  const std::string kCleanedUp = "CBVDialer::OnDisconnected, Exit";
  const size_t cleanups = net().CountLog(kCleanedUp);
  net().testbed().configure("gateway", {{"favorites", {{"status", 500}}}});
  net().TerminatePpp();
  ASSERT_TRUE(net().WaitForLog("The connection was terminated by the remote computer.")) << net().Tail();
  ASSERT_TRUE(net().WaitForLog(kCleanedUp, cleanups + 1)) << net().Tail();
  EXPECT_EQ(std::string::npos, net().serviceLog().find("RAS reconnect")) << net().Tail();
  EXPECT_EQ(std::string::npos, net().serviceLog().find("RASCS_ReconnectPending")) << net().Tail();
  ExpectRestored("after the PPP peer's terminate");

  const size_t connects = Connects();
  net().testbed().configure("gateway", {{"favorites", {{"status", 200}}}});
  ExpectConnected("once the resource is offered again", connects);
  ASSERT_FALSE(HasFatalFailure());
  ExpectNoGrowth(baseline, HeldConnected(), "after the PPP peer's terminate");
}

size_t Cycles() {
  const char* n = getenv("VEMTO_E2E_CYCLES");
  return n ? static_cast<size_t>(atoi(n)) : 50;
}

// Connect and disconnect cycles in one run of the service: every disconnect restores C exactly,
// and what the service holds while disconnected stays flat: no thread, socket, pipe, file or
// other descriptor more after the last cycle than after the first, and the event descriptors
// level off (few more after the last cycle than halfway).
TEST_F(VpnEnds, FiftyConnectAndDisconnectCycles) {
  Connect();
  ASSERT_FALSE(HasFatalFailure());
  // One connection past the dialer's first DNS watch: what the process starts once is there.
  HeldConnected();
  const size_t cycles = Cycles();
  std::vector<Held> held;
  for (size_t cycle = 1; cycle <= cycles; ++cycle) {
    const std::string when = "cycle " + std::to_string(cycle);
    Pause();
    ASSERT_FALSE(HasFatalFailure()) << when;
    ASSERT_TRUE(net().WaitDisconnected(cycle)) << when << "\n" << net().Tail();
    ExpectRestored(when);
    ASSERT_FALSE(HasFailure()) << when;
    held.push_back(Settled());
    printf("[ cycle %2zu ] disconnected: %s (%d event descriptors)\n", cycle, held.back().Text().c_str(),
           Count(held.back(), kEventDescriptor));
    fflush(stdout);
    const size_t connects = Connects();
    Resume();
    ASSERT_FALSE(HasFatalFailure()) << when;
    ExpectConnected(when, connects);
    ASSERT_FALSE(HasFatalFailure()) << when;
  }
  const Held& first = held.front();
  const Held& half = held[held.size() / 2];
  const Held& last = held.back();
  RecordProperty("descriptors_first", first.descriptors);
  RecordProperty("descriptors_last", last.descriptors);
  RecordProperty("threads_first", first.threads);
  RecordProperty("threads_last", last.threads);
  RecordProperty("resident_kib_first", static_cast<int>(first.residentKiB));
  RecordProperty("resident_kib_last", static_cast<int>(last.residentKiB));
  ExpectNoGrowth(first, last, "after " + std::to_string(cycles) + " cycles");
  // The mutexes the threads keep are a handful per thread, taken as their slots fill: in the
  // second half fewer than one new event descriptor in five cycles, where a leak of one a cycle
  // would add one each.
  EXPECT_LE(Count(last, kEventDescriptor) - Count(half, kEventDescriptor), static_cast<int>(cycles - cycles / 2) / 5)
      << "event descriptors still growing: " << half.Text() << " -> " << last.Text();
}

}  // namespace
