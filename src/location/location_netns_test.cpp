// The network location end to end in a network namespace each test makes: a real address change
// reaches the availability monitor through the platform's notifications, settles once, and the
// service's location test finds the corporate network by an adapter's DNS suffix (from the
// resolver configuration) or by a domain controller's service record (from dnsmasq).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "base/restart_flag.h"
#include "location/location_test_util.h"
#include "location/network_availability_monitor.h"
#include "platform/clock.h"
#include "platform/testing/test_dnsmasq.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"

using namespace location_test;

namespace {

struct Subscriber : INetworkAvailabilityChangedHandler {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;
  void Push(const std::string& e) {
    {
      std::lock_guard<std::mutex> guard(lock);
      events.push_back(e);
    }
    changed.notify_all();
  }
  void On_NetworkLocation(int location) override { Push("location " + std::to_string(location)); }
  void On_LocationTestStarting() override { Push("starting"); }
  void On_NetworkSettled() override { Push("settled"); }
  bool WaitFor(size_t n, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, within, [&] { return events.size() >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
};

struct ChangeCounter : INetworkChangeNotifyHandler {
  std::atomic<int> changes{0};
  BOOL On_NetworkChanged() override {
    ++changes;
    return TRUE;
  }
};

// A namespace with a veth pair d0/p0 that is up and makes no addresses of its own, and a root
// with its own registry and resolver configuration.
class LocationNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
    ASSERT_TRUE(ns.AddQuietLink("d0", "p0"));
    ASSERT_TRUE(ns.Enter());
  }
  void ResolverConfiguration(const std::string& text) {
    vemto_platform::EnsureDir(root.path() + "/etc", 0755);
    std::ofstream(root.path() + "/etc/resolv.conf") << text;
  }
  // Starts a monitor without a first test, changes an address, lets the change settle on the
  // test clock and returns what the subscriber heard.
  std::vector<std::string> SettleOneAddressChange(CNetworkLocationTestImplForSentrels& test) {
    vemto_platform::ManualClock clock;
    Subscriber subscriber;
    CNetworkAvailabilityMonitor monitor(&test);
    monitor.Subscribe(&subscriber);
    EXPECT_TRUE(monitor.Start(0));
    EXPECT_TRUE(ns.ip("addr add 10.91.0.1/24 dev d0"));
    EXPECT_TRUE(clock.WaitForTimedWaiters(1));  // the change arrived and is settling
    for (int i = 0; i < 100 && !subscriber.WaitFor(3, std::chrono::milliseconds(100)); ++i) clock.AdvanceMs(10000);
    // Later quiet periods bring nothing more.
    clock.AdvanceMs(30000);
    subscriber.WaitFor(4, std::chrono::milliseconds(200));
    monitor.Stop();
    return subscriber.Events();
  }

  vemto_platform::TestNetns ns{"loc"};
  vemto_platform::TestRoot root;
  URecordingLog log{112};
};

}  // namespace

TEST_F(LocationNetns, AnAdapterSuffixMakesItCorporateWithoutAnyNameServer) {
  ResolverConfiguration("search corp.example.test\n");
  SetString(ParametersKey(), u"DNSSuffixes", u"corp.example.test");
  CNetworkLocationTestImplForSentrels test(ParametersKey());
  EXPECT_EQ((std::vector<std::string>{"settled", "starting", "location 2"}), SettleOneAddressChange(test));
  EXPECT_EQ(kDetectedBySuffix, test.detectionMethod());
  EXPECT_TRUE(log.contains("[NLA] Adapter DNS suffix is 'corp.example.test'"));
  EXPECT_FALSE(log.contains("[NLA] Starting domain controller access test"));

  ResolverConfiguration("search home.test\n");  // elsewhere, and nothing to ask
  EXPECT_EQ(kLocationRemote, test.TestNetworkLocation());
}

TEST_F(LocationNetns, ADomainControllerAnswerMakesItCorporate) {
  vemto_platform::TestDnsmasq dns({"--local=/test/", "--srv-host=_ldap._tcp.dc._msdcs.corp.example.test,dc1.corp.example.test,389"},
                                  ns.name());
  if (!dns.skipReason().empty()) GTEST_SKIP() << dns.skipReason();
  ResolverConfiguration("nameserver 127.0.0.1\n");  // the namespace's own loopback, no search list
  SetString(ParametersKey(), u"DNSSuffixes", u"corp.example.test");
  CNetworkLocationTestImplForSentrels test(ParametersKey());
  EXPECT_EQ((std::vector<std::string>{"settled", "starting", "location 2"}), SettleOneAddressChange(test));
  EXPECT_EQ(kDetectedByDomainController, test.detectionMethod());
  EXPECT_TRUE(log.contains("[NLA] DNS response OK"));

  SetString(ParametersKey(), u"DNSSuffixes", u"other.example.test");  // a domain without controllers
  EXPECT_EQ(kLocationRemote, test.TestNetworkLocation());
}

TEST_F(LocationNetns, ChangeSourcesTellTheirSubscribersAndAskForARestart) {
  CIpInterfaceChangeMonitor interfaces;
  CNetworkAddrChangeMonitor addresses;
  ChangeCounter a, b;
  interfaces.Subscribe(&a);
  addresses.Subscribe(&b);
  ASSERT_TRUE(interfaces.Start());
  ASSERT_TRUE(addresses.Start());
  ASSERT_TRUE(addresses.Start());  // already watching
  bCanRestartSNService = false;
  ASSERT_TRUE(ns.ip("addr add 10.91.0.1/24 dev d0"));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((a.changes == 0 || b.changes == 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(a.changes, 1);
  EXPECT_GE(b.changes, 1);
  EXPECT_TRUE(bCanRestartSNService);
  interfaces.Stop();
  addresses.Stop();
  EXPECT_FALSE(log.contains("Timed out waiting"));
  int seenA = a.changes, seenB = b.changes;
  ASSERT_TRUE(ns.ip("addr add 10.91.0.2/24 dev d0"));
  EXPECT_EQ(seenA, a.changes);  // stopped: their threads and registrations are gone
  EXPECT_EQ(seenB, b.changes);
  bCanRestartSNService = false;
}
