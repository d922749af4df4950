// The availability monitor with a scripted location test and recording subscribers, on a clock
// the test moves: settling, test passes, requests, subscription, failing waits, stopping.
#include "location/network_availability_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/clock.h"
#include "platform/testing/test_netns.h"

namespace {

struct ScriptedTest : INetworkLocationTest {
  std::atomic<int> calls{0};
  std::atomic<int> result{kLocationRemote};
  std::atomic<bool> block{false};     // sleeps until its thread is asked to stop
  std::atomic<bool> woke{false};
  int TestNetworkLocation() override {
    ++calls;
    if (block) {
      Sleep(INFINITE);
      woke = true;
    }
    return result;
  }
  void PrepareSuffixes() override {}
};

struct Subscriber : INetworkAvailabilityChangedHandler {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;
  bool throws = false;

  void Push(const std::string& e) {
    {
      std::lock_guard<std::mutex> guard(lock);
      events.push_back(e);
    }
    changed.notify_all();
    if (throws) U_THROW(u"Subscriber", u"EXCEPTION - %s", u"subscriber failed");
  }
  void On_NetworkLocation(int location) override { Push("location " + std::to_string(location)); }
  void On_LocationTestStarting() override { Push("starting"); }
  void On_NetworkSettled() override { Push("settled"); }

  // Waits (real time) until n events have come.
  bool WaitFor(size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, within, [&] { return events.size() >= n; });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
};

// Waits in real time, up to 10 s, until the condition holds.
template <class Condition>
void WaitUntil(Condition condition) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int Count(URecordingLog& log, const std::string& text) {
  int n = 0;
  for (const auto& l : log.lines) n += l.find(text) != std::string::npos;
  return n;
}

// Runs in a namespace of its own where it can, so that no change of the host's network reaches
// the monitor's own change source.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ns.skipReason().empty()) {
      ASSERT_TRUE(ns.Enter());
    }
  }
  NetworkMonitorTiming Timing() {
    NetworkMonitorTiming t;
    t.settleMs = 10000;
    t.threadStopWaitMs = 5000;
    return t;
  }

  vemto_platform::TestNetns ns{"mon"};
  URecordingLog log{112};
  ScriptedTest test;
  Subscriber subscriber;
};

const std::vector<std::string> kOnePass = {"starting", "location 1"};

}  // namespace

TEST_F(MonitorTest, FirstRunTestsAtOnceAndSecondStartChangesNothing) {
  CNetworkAvailabilityMonitor monitor(nullptr, Timing());
  monitor.Stop();  // never started: only its log line
  EXPECT_TRUE(log.contains("Stopping network availability monitor"));
  EXPECT_FALSE(monitor.Start(1));
  EXPECT_TRUE(log.contains("No valid testing implementation supplied"));

  EXPECT_FALSE(monitor.Subscribe(nullptr));
  ASSERT_TRUE(monitor.Subscribe(&subscriber));
  ASSERT_TRUE(monitor.Subscribe(&subscriber));  // again, as every resume does: still one entry
  monitor.SetLocationTest(&test);
  ASSERT_TRUE(monitor.Start(1));
  ASSERT_TRUE(subscriber.WaitFor(2));
  ASSERT_TRUE(monitor.Start(1));
  EXPECT_TRUE(log.contains("Already monitoring"));
  monitor.Stop();
  EXPECT_EQ(kOnePass, subscriber.Events());  // one test, each event once
  EXPECT_EQ(1, test.calls);

  // Started again: a new worker and source; without the first-run flag it waits for a reason.
  test.result = kLocationLocal;
  ASSERT_TRUE(monitor.Start(0));
  ASSERT_TRUE(monitor.RequestLocationTest());
  ASSERT_TRUE(subscriber.WaitFor(4));
  monitor.Unsubscribe(&subscriber);
  monitor.Unsubscribe(&subscriber);  // not listed: nothing
  ASSERT_TRUE(monitor.RequestLocationTest());
  monitor.Stop();
  EXPECT_FALSE(monitor.RequestLocationTest());
  EXPECT_FALSE(monitor.On_NetworkChanged());
  EXPECT_EQ((std::vector<std::string>{"starting", "location 1", "starting", "location 2"}), subscriber.Events());
  // The last request ran unseen, or lost the race with the stop: either way no subscriber heard of it.
  EXPECT_TRUE(test.calls == 2 || test.calls == 3) << test.calls;
}

TEST_F(MonitorTest, ABurstOfChangesSettlesOnce) {
  vemto_platform::ManualClock clock;
  CNetworkAvailabilityMonitor monitor(&test, Timing());
  monitor.Subscribe(&subscriber);
  ASSERT_TRUE(monitor.Start(0));
  for (int change = 0; change < 5; ++change) {
    ASSERT_TRUE(monitor.On_NetworkChanged());
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));  // settling
    // Steps well inside the 10 s log limit: a loaded worker may see a change one step late.
    clock.AdvanceMs(1000);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker takes the last change
  clock.AdvanceMs(8000);  // 9 s after the last change: not yet
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(subscriber.Events().empty());
  for (int i = 0; i < 100 && !subscriber.WaitFor(3, std::chrono::milliseconds(100)); ++i) clock.AdvanceMs(1000);
  monitor.Stop();
  EXPECT_EQ((std::vector<std::string>{"settled", "starting", "location 1"}), subscriber.Events());
  EXPECT_EQ(1, test.calls);
  // Once per 10 s, not once per change; a loaded worker may take the last change so late that the
  // simulated span passes 10 s, which allows a second line.
  const int lines = Count(log, "Network event occurred while waiting for connection to settle");
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 2);
}

TEST_F(MonitorTest, StopDuringTheSettleWaitTestsNothing) {
  vemto_platform::ManualClock clock;
  CNetworkAvailabilityMonitor monitor(&test, Timing());
  monitor.Subscribe(&subscriber);
  ASSERT_TRUE(monitor.Start(0));
  ASSERT_TRUE(monitor.On_NetworkChanged());
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  monitor.Stop();
  EXPECT_TRUE(subscriber.Events().empty());
  EXPECT_EQ(0, test.calls);
  EXPECT_TRUE(log.contains("Terminate signal received"));
  EXPECT_FALSE(log.contains("Timed out waiting"));
}

TEST_F(MonitorTest, ARequestDuringTheSettleWaitRunsAfterTheSettledPass) {
  vemto_platform::ManualClock clock;
  CNetworkAvailabilityMonitor monitor(&test, Timing());
  monitor.Subscribe(&subscriber);
  ASSERT_TRUE(monitor.Start(0));
  ASSERT_TRUE(monitor.On_NetworkChanged());
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  ASSERT_TRUE(monitor.RequestLocationTest());
  for (int i = 0; i < 100 && !subscriber.WaitFor(5, std::chrono::milliseconds(100)); ++i) clock.AdvanceMs(10000);
  monitor.Stop();
  EXPECT_EQ((std::vector<std::string>{"settled", "starting", "location 1", "starting", "location 1"}),
            subscriber.Events());
}

TEST_F(MonitorTest, AFailingSubscriberDoesNotKeepTheOthersUninformed) {
  Subscriber failing;
  failing.throws = true;
  CNetworkAvailabilityMonitor monitor(&test, Timing());
  monitor.Subscribe(&failing);
  monitor.Subscribe(&subscriber);
  ASSERT_TRUE(monitor.Start(1));
  ASSERT_TRUE(subscriber.WaitFor(2));
  monitor.Stop();
  EXPECT_EQ(kOnePass, failing.Events());
  EXPECT_EQ(kOnePass, subscriber.Events());
  EXPECT_TRUE(log.contains("EXCEPTION caught: CNetworkAvailabilityMonitor::FireEvent - exception"));
}

namespace {

std::atomic<int> g_waits{0};
// Fails its first three calls, as a wait on a broken handle would.
DWORD WINAPI FailingWait(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
  if (++g_waits <= 3) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return WaitForMultipleObjects(count, handles, all, ms);
}

}  // namespace

TEST_F(MonitorTest, AFailingWaitPausesBeforeItWaitsAgain) {
  vemto_platform::ManualClock clock;
  g_waits = 0;
  NetworkMonitorTiming timing = Timing();
  timing.wait = FailingWait;
  CNetworkAvailabilityMonitor monitor(&test, timing);
  ASSERT_TRUE(monitor.Start(0));
  // The pauses double from the first: 100, 200, 400 ms. While the clock stands still the worker
  // waits no more; a test pass follows each pause.
  const DWORD pauses[] = {100, 200, 400};
  for (int failure = 1; failure <= 3; ++failure) {
    WaitUntil([&] { return g_waits >= failure; });
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    clock.AdvanceMs(pauses[failure - 1] - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time enough to spin, had it spun
    EXPECT_EQ(failure, g_waits.load());
    EXPECT_EQ(failure - 1, test.calls.load());
    clock.AdvanceMs(1);
  }
  WaitUntil([&] { return test.calls >= 3; });
  monitor.Stop();
  EXPECT_EQ(3, test.calls);
  EXPECT_EQ(3, Count(log, "WaitForMultipleObjects failed. Error: 6"));
}

TEST_F(MonitorTest, AStuckWorkerIsAskedToStopNotKilled) {
  NetworkMonitorTiming timing = Timing();
  timing.threadStopWaitMs = 50;
  test.block = true;
  CNetworkAvailabilityMonitor monitor(&test, timing);
  monitor.Subscribe(&subscriber);
  ASSERT_TRUE(monitor.Start(1));
  ASSERT_TRUE(subscriber.WaitFor(1));  // "starting": the test now sleeps
  monitor.Stop();
  EXPECT_TRUE(log.contains("Timed out waiting for monitoring thread to finish. Terminating thread"));
  EXPECT_TRUE(test.woke);  // its sleep ended, and Stop returned only after the worker had
  EXPECT_EQ(1, test.calls);
}
