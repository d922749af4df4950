// The excluded-domain store against a window that stands for the dialer window: the route
// requests each report brings, the counts shared by names, refusals, and a call that cannot get
// the lock or arrives once the cleanup has begun.
#include "dialer/excluded_domain_names.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "dialer/route_request_window_test_util.h"
#include "platform/clock.h"
#include "platform/utf.h"

namespace {

using Requests = std::vector<std::string>;

int Report(const std::string& name, const std::string& list) {
  CString n(vemto_platform::Utf8ToUtf16(name.c_str()).c_str()), a(vemto_platform::Utf8ToUtf16(list.c_str()).c_str());
  return SetExcludedIpv4Addresses(n, a);
}

// "name=addresses" per name in order, then "address:count" per address in order.
std::vector<std::string> Held() {
  const ExcludedDomainsSnapshot s = SnapshotExcludedDomainNames();
  std::vector<std::string> held;
  for (const auto& n : s.names)
    held.push_back(vemto_platform::Utf16ToUtf8(n.name) + "=" + vemto_platform::Utf16ToUtf8(n.addresses));
  for (const auto& a : s.addresses) {
    in_addr in;
    in.s_addr = a.address;
    held.push_back(std::string(inet_ntoa(in)) + ":" + std::to_string(a.refCount) + (a.routeAdded ? "" : "(no route)"));
  }
  return held;
}

class ExcludedDomainNamesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitExcludedDomainNames(window_.m_hWnd)); }
  void TearDown() override { CleanupExcludedDomainNames(); }

  URecordingLog log_{80};
  dialer_test::RouteRequestWindow window_;
};

TEST_F(ExcludedDomainNamesTest, EachReportReplacesTheNamesAddressesAndRoutesFollowTheCounts) {
  const std::string longName(255, 'n');
  struct Step {
    std::string name, list;
    int result;
    Requests requests;
    std::vector<std::string> held;
    const char* logged;
  } steps[] = {
      {"a.example", "192.0.2.1 192.0.2.2", 1, {"add 192.0.2.1", "add 192.0.2.2", "changed"},
       {"a.example=192.0.2.1 192.0.2.2", "192.0.2.1:1", "192.0.2.2:1"}, nullptr},
      // A second name with an address in use: no second route.
      {"b.example", "192.0.2.2", 1, {}, {"a.example=192.0.2.1 192.0.2.2", "b.example=192.0.2.2", "192.0.2.1:1", "192.0.2.2:2"},
       nullptr},
      // The first name without that address: the other name still uses it.
      {"a.example", "192.0.2.1", 1, {}, {"b.example=192.0.2.2", "a.example=192.0.2.1", "192.0.2.1:1", "192.0.2.2:1"}, nullptr},
      // The last name drops it: its route goes.
      {"b.example", "", 0, {"remove 192.0.2.2", "changed"}, {"a.example=192.0.2.1", "192.0.2.1:1"},
       "no address is specified"},
      // Case does not make another name; extra blanks separate the same addresses.
      {"A.EXAMPLE", "  192.0.2.1   192.0.2.3 ", 1, {"add 192.0.2.3", "changed"},
       {"A.EXAMPLE=192.0.2.1 192.0.2.3", "192.0.2.1:1", "192.0.2.3:1"}, nullptr},
      // A bad item drops the whole name, the addresses counted before it included.
      {"a.example", "192.0.2.3 not-an-address 192.0.2.4", 0, {"remove 192.0.2.1", "remove 192.0.2.3", "changed"}, {},
       "WSAStringToAddress failed (error "},
      {longName, "198.51.100.7", 1, {"add 198.51.100.7", "changed"}, {longName + "=198.51.100.7", "198.51.100.7:1"},
       nullptr},
      {longName + "x", "198.51.100.8", 0, {}, {longName + "=198.51.100.7", "198.51.100.7:1"}, "is too long"},
      // The same address twice for one name counts twice.
      {"c.example", "203.0.113.5 203.0.113.5", 1, {"add 203.0.113.5", "changed"},
       {longName + "=198.51.100.7", "c.example=203.0.113.5 203.0.113.5", "198.51.100.7:1", "203.0.113.5:2"}, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name.substr(0, 20) + " [" + step.list + "]");
    EXPECT_EQ(step.result, Report(step.name, step.list));
    EXPECT_EQ(step.requests, window_.Take());
    EXPECT_EQ(step.held, Held());
    if (step.logged) {
      EXPECT_TRUE(log_.contains(step.logged));
    }
  }
}

TEST_F(ExcludedDomainNamesTest, ARefusedRouteIsAskedForAgainByTheNextReport) {
  window_.addAnswer = 0;
  EXPECT_EQ(0, Report("a.example", "192.0.2.1"));
  EXPECT_TRUE(log_.contains("SendMessage failed to add route"));
  EXPECT_EQ(Requests({"add 192.0.2.1"}), window_.Take());
  EXPECT_EQ(std::vector<std::string>({"a.example=192.0.2.1", "192.0.2.1:1(no route)"}), Held());

  window_.addAnswer = 1;
  EXPECT_EQ(1, Report("b.example", "192.0.2.9"));
  EXPECT_EQ(Requests({"add 192.0.2.1", "add 192.0.2.9", "changed"}), window_.Take());

  // A refused removal still forgets the address; no change is announced.
  window_.removeAnswer = 0;
  EXPECT_EQ(0, Report("b.example", ""));
  EXPECT_EQ(Requests({"remove 192.0.2.9"}), window_.Take());
  EXPECT_TRUE(log_.contains("SendMessage failed to remove route"));
}

TEST_F(ExcludedDomainNamesTest, WithoutAWindowOrOnceTheCleanupBeganCallsAreRefused) {
  CleanupExcludedDomainNames();
  EXPECT_FALSE(InitExcludedDomainNames(nullptr));
  EXPECT_TRUE(log_.contains("NULL window handle passed as parameter"));
  EXPECT_EQ(0, Report("a.example", "192.0.2.1"));
  EXPECT_TRUE(log_.contains("Not initialized"));

  ASSERT_TRUE(InitExcludedDomainNames(window_.m_hWnd));
  EXPECT_EQ(1, Report("a.example", "192.0.2.1"));
  window_.Take();
  RefuseExcludedDomainCalls();
  EXPECT_EQ(0, Report("a.example", ""));
  EXPECT_EQ(0, Report("b.example", "192.0.2.2"));
  EXPECT_EQ(Requests(), window_.Take());
  EXPECT_EQ(std::vector<std::string>({"a.example=192.0.2.1", "192.0.2.1:1"}), Held());

  // The next connection's listener serves again.
  CleanupExcludedDomainNames();
  EXPECT_EQ(std::vector<std::string>(), Held());
  ASSERT_TRUE(InitExcludedDomainNames(window_.m_hWnd));
  EXPECT_EQ(1, Report("b.example", "192.0.2.2"));
  EXPECT_EQ(Requests({"add 192.0.2.2", "changed"}), window_.Take());
}

// The cleanup begins while a call waits for the window to add its first route and another call
// waits for the lock: neither adds anything afterwards.
TEST_F(ExcludedDomainNamesTest, ACallInProgressWhenTheCleanupBeginsAddsNoFurtherRoute) {
  window_.HoldNextAdd();
  auto first = std::async(std::launch::async, [] { return Report("a.example", "192.0.2.1 192.0.2.2"); });
  ASSERT_TRUE(window_.WaitHeld());
  auto second = std::async(std::launch::async, [] { return Report("b.example", "192.0.2.9"); });
  RefuseExcludedDomainCalls();
  window_.Release();
  EXPECT_EQ(0, first.get());
  EXPECT_EQ(0, second.get());
  EXPECT_EQ(Requests({"add 192.0.2.1", "changed"}), window_.Take());
}

TEST_F(ExcludedDomainNamesTest, ACallThatCannotGetTheLockWithinFiveSecondsChangesNothing) {
  vemto_platform::ManualClock clock;
  window_.HoldNextAdd();
  auto first = std::async(std::launch::async, [] { return Report("a.example", "192.0.2.1"); });
  ASSERT_TRUE(window_.WaitHeld());
  auto second = std::async(std::launch::async, [] { return Report("b.example", "192.0.2.9"); });
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  clock.AdvanceMs(kExcludedDomainsCallWaitMs - 1);
  EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(50)));
  clock.AdvanceMs(1);
  EXPECT_EQ(0, second.get());
  EXPECT_TRUE(log_.contains("Exception thrown while peforming SetExcludedIpv4Addresses"));
  window_.Release();
  EXPECT_EQ(1, first.get());
  EXPECT_EQ(Requests({"add 192.0.2.1", "changed"}), window_.Take());
  EXPECT_EQ(std::vector<std::string>({"a.example=192.0.2.1", "192.0.2.1:1"}), Held());
}

}  // namespace
