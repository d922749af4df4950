// The service watchers on the stand-in filter service as "VemtoFltSrv", on a clock the test
// moves: what the subscriber hears at the start, after a short and a lasting stop, for a
// service that does not exist, a refused subscriber, a lagging registration and a late worker.
#include "location/service_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "location/filter_service_test_util.h"
#include "platform/clock.h"
#include "platform/testing/test_root.h"

namespace {

struct Subscriber {
  std::atomic<int> calls{0};
  static bool Call(void* context) {
    ++static_cast<Subscriber*>(context)->calls;
    return true;
  }
};

const char kStarted[] = "Service (VemtoFltSrv) change notification received. Previous state (0), Current state (4).";
const char kStopped[] = "Service (VemtoFltSrv) change notification received. Previous state (4), Current state (1).";
const char kRestarted[] = "Service (VemtoFltSrv) change notification received. Previous state (1), Current state (4).";
const char kNotifyRunning[] = "Notify subscriber (VemtoFltSrv) SERVICE_RUNNING";
const char kNotifyStopped[] = "Notify subscriber (VemtoFltSrv) SERVICE_STOPPED";

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() : standIn_(root_.path()) {}
  void SetUp() override {
    location_test::InstallSystemctlStandIn(root_.path());
    ASSERT_TRUE(standIn_.Start());
  }

  // Moves the clock on by poll periods until a record holding `text` is written; false when
  // it is not there after maxMs of clock time.
  bool AdvanceUntil(vemto_platform::ManualClock& clock, const std::string& text, DWORD maxMs) {
    for (DWORD moved = 0;; moved += 500) {
      if (log_.WaitForLine(text, 100)) return true;
      if (moved >= maxMs) return false;
      clock.WaitForTimedWaiters(1, 1000);
      clock.AdvanceMs(500);
    }
  }

  // Starts the watcher on the running service, then stops the service and moves the clock
  // until the watcher has seen it.
  void StartThenStopTheService(vemto_platform::ManualClock& clock, ServiceRestartMonitor& monitor) {
    ASSERT_TRUE(monitor.Start(Subscriber::Call, &subscriber_));
    ASSERT_TRUE(log_.WaitForLine(kStarted));
    standIn_.Stop();
    ASSERT_TRUE(AdvanceUntil(clock, kStopped, 5000));
    EXPECT_EQ(0, subscriber_.calls.load());
  }

  // The subscriber is called just after its line is written.
  bool WaitForCalls(int n) {
    for (int i = 0; i < 1000 && subscriber_.calls.load() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // real time: the test's clock stands
    return subscriber_.calls.load() == n;
  }

  vemto_platform::TestRoot root_;
  location_test::FilterServiceStandIn standIn_;
  URecordingLog log_{80};
  Subscriber subscriber_;
};


}  // namespace

TEST_F(WatcherTest, RunningAtTheStartCallsNobodyNorDoesTheTimeOutAfterIt) {
  vemto_platform::ManualClock clock;
  ServiceRestartMonitor monitor(u"VemtoFltSrv");
  ASSERT_TRUE(monitor.Start(Subscriber::Call, &subscriber_));
  ASSERT_TRUE(log_.WaitForLine(kStarted));
  EXPECT_TRUE(log_.contains("Subscribed for service (VemtoFltSrv) change notifications. Mask (9)."));
  ASSERT_TRUE(AdvanceUntil(
      clock, "Service (VemtoFltSrv) change timeout event received. Previous state (4), Current state (4).", 12000));
  EXPECT_EQ(0, subscriber_.calls.load());
  monitor.Stop();
  EXPECT_TRUE(log_.contains("Received stop event. Exiting thread."));
}

TEST_F(WatcherTest, AStopAndAStartWithinTheQuietPeriodGiveOneRunningCall) {
  vemto_platform::ManualClock clock;
  ServiceRestartMonitor monitor(u"VemtoFltSrv");
  ASSERT_NO_FATAL_FAILURE(StartThenStopTheService(clock, monitor));
  clock.WaitForTimedWaiters(2, 1000);
  clock.AdvanceMs(2500);  // three seconds after the stop, it runs again
  ASSERT_TRUE(standIn_.Start());
  ASSERT_TRUE(AdvanceUntil(clock, kRestarted, 5000));
  ASSERT_TRUE(log_.WaitForLine(kNotifyRunning));
  EXPECT_TRUE(WaitForCalls(1));
  // The time-out after it changes nothing.
  ASSERT_TRUE(AdvanceUntil(
      clock, "Service (VemtoFltSrv) change timeout event received. Previous state (4), Current state (4).", 12000));
  EXPECT_EQ(1, subscriber_.calls.load());
  EXPECT_FALSE(log_.contains(kNotifyStopped));
}

TEST_F(WatcherTest, ALastingStopIsToldAfterTheQuietPeriodAndTheReturnAtOnce) {
  vemto_platform::ManualClock clock;
  ServiceRestartMonitor monitor(u"VemtoFltSrv");
  ASSERT_NO_FATAL_FAILURE(StartThenStopTheService(clock, monitor));
  ASSERT_TRUE(AdvanceUntil(clock, kNotifyStopped, 12000));
  EXPECT_TRUE(log_.contains(
      "Service (VemtoFltSrv) change timeout event received. Previous state (1), Current state (1)."));
  EXPECT_TRUE(WaitForCalls(1));
  ASSERT_TRUE(standIn_.Start());
  ASSERT_TRUE(AdvanceUntil(clock, kNotifyRunning, 5000));
  EXPECT_TRUE(WaitForCalls(2));
}

TEST_F(WatcherTest, AServiceThatDoesNotExistIsLoggedAndCallsNobody) {
  ServiceRestartMonitor monitor(u"NoSuchSvc");
  ASSERT_TRUE(monitor.Start(Subscriber::Call, &subscriber_));
  ASSERT_TRUE(log_.WaitForLine("Failed to open service handle (NoSuchSvc). Exiting thread."));
  EXPECT_TRUE(log_.contains("Failed to open service (NoSuchSvc). (Error: 1060 (0x424)"));
  monitor.Stop();
  EXPECT_EQ(0, subscriber_.calls.load());
}

TEST_F(WatcherTest, StopUnstartedAndRefusedSubscribersStartNothing) {
  ServiceRestartMonitor monitor(u"VemtoFltSrv");
  monitor.Stop();
  EXPECT_FALSE(log_.contains("Waiting for working thread to exit."));
  EXPECT_FALSE(monitor.Start(nullptr, &subscriber_));
  EXPECT_TRUE(log_.contains("Subscriber callback is NULL"));
  EXPECT_FALSE(monitor.Start(Subscriber::Call, nullptr));
  EXPECT_TRUE(log_.contains("Service change subscriber context is NULL"));
  monitor.Stop();
  EXPECT_FALSE(log_.contains("Subscribed for service"));
  EXPECT_FALSE(log_.contains("Waiting for working thread to exit."));
}

namespace {
std::vector<SC_HANDLE> g_registeredOn;
DWORD LaggingOnce(SC_HANDLE service, DWORD mask, PSERVICE_NOTIFYW record) {
  g_registeredOn.push_back(service);
  if (g_registeredOn.size() == 1) return ERROR_SERVICE_NOTIFY_CLIENT_LAGGING;
  return NotifyServiceStatusChangeW(service, mask, record);
}
}  // namespace

TEST_F(WatcherTest, ALaggingRegistrationReopensTheServiceOnce) {
  g_registeredOn.clear();
  ServiceMonitorSettings settings;
  settings.registerNotify = LaggingOnce;
  ServiceRestartMonitor monitor(u"VemtoFltSrv", settings);
  ASSERT_TRUE(monitor.Start(Subscriber::Call, &subscriber_));
  ASSERT_TRUE(log_.WaitForLine(kStarted));
  monitor.Stop();
  ASSERT_GE(g_registeredOn.size(), 2u);
  EXPECT_NE(g_registeredOn[0], g_registeredOn[1]) << "registered again on a new handle";
  EXPECT_EQ(1u, std::count(g_registeredOn.begin(), g_registeredOn.end(), g_registeredOn[0]));
  EXPECT_FALSE(log_.contains("Failed to register for service status change notifications"));
}

namespace {
// A watcher whose reaction never returns by itself: it sleeps until its thread is asked to stop.
class StuckMonitor : public ServiceMonitor {
 public:
  explicit StuckMonitor(const ServiceMonitorSettings& s) : ServiceMonitor(u"VemtoFltSrv", s) {}
  ~StuckMonitor() override { Stop(); }
  std::atomic<bool> entered{false}, left{false};

 protected:
  bool NotifyServiceChange(DWORD, DWORD) override {
    entered = true;
    Sleep(INFINITE);
    left = true;
    return true;
  }
};
}  // namespace

TEST_F(WatcherTest, ALateWorkerIsReportedAndEndedWithoutBeingKilled) {
  ServiceMonitorSettings settings;
  settings.quietPeriodMs = 50;
  settings.stopWaitMs = 100;
  StuckMonitor monitor(settings);
  ASSERT_TRUE(monitor.Start());
  for (int i = 0; i < 1000 && !monitor.entered; ++i) Sleep(10);
  ASSERT_TRUE(monitor.entered);
  monitor.Stop();
  EXPECT_TRUE(monitor.left) << "its own code ran to the end";
  EXPECT_TRUE(log_.contains("The thread is not responding (TID: "));
  EXPECT_TRUE(log_.contains(", timeout in msec: 100)"));
  EXPECT_TRUE(log_.contains("The thread has been terminated (TID: "));
}
