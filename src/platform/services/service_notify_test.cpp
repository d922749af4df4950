// Status-change notifications of services, against a systemctl stand-in whose unit state the
// test sets, on a clock the test moves: at once, polled, one-shot, lagging, closed handles,
// refused registrations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace {

// What OnNotify saw of the latest delivery; status starts nonzero so an expectation of
// ERROR_SUCCESS passes only once a delivery has written it.
struct Delivery {
  int calls = 0;
  DWORD state = 0;
  DWORD triggered = 0;
  DWORD status = 99;
  DWORD thread = 0;
};

// Runs as the queued call on the registering thread, finds the fixture's Delivery through
// pContext, and records the thread id so tests can check where the call ran.
void CALLBACK OnNotify(PVOID parameter) {
  auto* record = static_cast<PSERVICE_NOTIFYW>(parameter);
  auto* d = static_cast<Delivery*>(record->pContext);
  ++d->calls;
  d->state = record->ServiceStatus.dwCurrentState;
  d->triggered = record->dwNotificationTriggered;
  d->status = record->dwNotificationStatus;
  d->thread = GetCurrentThreadId();
}

class ServiceNotify : public ::testing::Test {
 protected:
  // The directory run/systemd/system under the test root makes SystemdRuns true, and the script
  // written as usr/bin/systemctl answers the state queries the layer makes.
  void SetUp() override {
    vemto_platform::EnsureDir(root_.path() + "/run/systemd/system", 0755);
    vemto_platform::EnsureDir(root_.path() + "/usr/bin", 0755);
    state_ = root_.path() + "/active-state";
    log_ = root_.path() + "/systemctl.log";
    SetState("inactive");
    const std::string tool = root_.path() + "/usr/bin/systemctl";
    // The script appends its arguments to log_, one line per run, exits 1 for any subcommand but
    // show, and for show prints LoadState=loaded and the ActiveState read from the state file, so
    // is-active fails while show reports whatever SetState wrote.
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> " << log_ << "\n[ \"$1\" = show ] || exit 1\n"
                        << "echo LoadState=loaded\necho ActiveState=$(cat " << state_ << ")\n";
    chmod(tool.c_str(), 0755);
    vemto_platform::ServiceNotifySettings settings;
    settings.lagBoundMs = 1000;
    vemto_platform::SetServiceNotifySettings(settings);
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(nullptr, scm_);
    // WatchedSvc is not the known service; with no registry record it opens because the script
    // reports it loaded.
    service_ = OpenServiceW(scm_, u"WatchedSvc", SERVICE_QUERY_STATUS);
    ASSERT_NE(nullptr, service_) << GetLastError();
    record_.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    record_.pfnNotifyCallback = OnNotify;
    record_.pContext = &delivery_;
  }
  void TearDown() override {
    // Closing cancels the handle's registration; when none waits afterwards it also stops and
    // joins the polling thread.
    if (service_) CloseServiceHandle(service_);
    if (scm_) CloseServiceHandle(scm_);
    // Settings belong to the process-wide notifier, so the default is restored for later tests.
    vemto_platform::SetServiceNotifySettings(vemto_platform::ServiceNotifySettings());
  }
  void SetState(const char* systemd) { std::ofstream(state_, std::ios::trunc) << systemd; }
  // Each systemctl run adds one newline-ended line to the log, so the newline count is the count
  // of runs.
  size_t Queries() {
    const std::string text = vemto_test::ReadWholeFile(log_);
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }
  // Moves the clock one poll period on once the polling thread sleeps on it, and waits (real
  // time) until it has asked for the state again.
  void OnePoll(vemto_platform::ManualClock& clock) {
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    const size_t before = Queries();
    clock.AdvanceMs(500);
    // Polls in 5 ms real-time steps, at most 1000 of them, for a new query.
    for (int i = 0; i < 1000 && Queries() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(Queries(), before);
  }

  vemto_platform::TestRoot root_;
  std::string state_, log_;
  SC_HANDLE scm_ = nullptr, service_ = nullptr;
  SERVICE_NOTIFYW record_{};
  Delivery delivery_;
};

}  // namespace

TEST_F(ServiceNotify, AStateAlreadyInTheMaskIsDeliveredInTheNextAlertableWait) {
  SetState("active");
  // Active maps to SERVICE_RUNNING, which is in the mask, and the handle has never been told of a
  // state, so Register queues the call at once instead of starting the polling thread.
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            NotifyServiceStatusChangeW(service_, SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_RUNNING, &record_));
  Sleep(0);
  EXPECT_EQ(0, delivery_.calls) << "only an alertable wait runs it";
  EXPECT_EQ(WAIT_IO_COMPLETION, SleepEx(0, TRUE));
  EXPECT_EQ(1, delivery_.calls);
  EXPECT_EQ(SERVICE_RUNNING, delivery_.state);
  EXPECT_EQ(SERVICE_NOTIFY_RUNNING, delivery_.triggered);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), delivery_.status);
  EXPECT_EQ(GetCurrentThreadId(), delivery_.thread);
  EXPECT_EQ(0u, SleepEx(0, TRUE)) << "one-shot";
  // The handle has been told of this state: registering again waits for the next one.
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            NotifyServiceStatusChangeW(service_, SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_RUNNING, &record_));
  // The handle was told of RUNNING, so this registration is not due; it waits for the polling
  // thread and no call is queued.
  EXPECT_EQ(0u, SleepEx(0, TRUE));
  // Another handle has not been told of it.
  SC_HANDLE other = OpenServiceW(scm_, u"WatchedSvc", SERVICE_QUERY_STATUS);
  SERVICE_NOTIFYW second = record_;
  // Told states are kept per handle: the new handle has none, so the same running state fires for
  // it at once.
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), NotifyServiceStatusChangeW(other, SERVICE_NOTIFY_RUNNING, &second));
  EXPECT_EQ(WAIT_IO_COMPLETION, SleepEx(0, TRUE));
  EXPECT_EQ(2, delivery_.calls);
  // service_'s registration still waits, so the polling thread runs on until TearDown closes
  // service_.
  CloseServiceHandle(other);
}

TEST_F(ServiceNotify, AChangeIsFoundByThePollingThreadAndDeliveredToTheRegisteringThread) {
  vemto_platform::ManualClock clock;
  // Inactive maps to SERVICE_STOPPED, outside the mask, so Register starts the polling thread.
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), NotifyServiceStatusChangeW(service_, SERVICE_NOTIFY_RUNNING, &record_));
  OnePoll(clock);
  SetState("activating");  // start pending: not in the mask
  OnePoll(clock);
  EXPECT_EQ(0u, SleepEx(0, TRUE));
  SetState("active");
  std::atomic<bool> done{false};
  // Advances the clock each time the polling thread sleeps on it, until the delivery ends the main
  // thread's wait.
  std::thread mover([&] {
    while (!done) {
      if (clock.TimedWaiters() > 0) clock.AdvanceMs(500);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The event is never set, so this alertable wait can end only by running a queued call.
  const DWORD result = WaitForSingleObjectEx(never, INFINITE, TRUE);
  done = true;
  mover.join();
  CloseHandle(never);
  EXPECT_EQ(WAIT_IO_COMPLETION, result);
  EXPECT_EQ(1, delivery_.calls);
  EXPECT_EQ(SERVICE_RUNNING, delivery_.state);
  EXPECT_EQ(GetCurrentThreadId(), delivery_.thread);
}

TEST_F(ServiceNotify, ANotificationLeftUntakenPastTheBoundMakesTheNextRegistrationLag) {
  vemto_platform::ManualClock clock;
  SetState("inactive");
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), NotifyServiceStatusChangeW(service_, SERVICE_NOTIFY_STOPPED, &record_));
  clock.AdvanceMs(1000);  // at the bound: not yet lagging, the new one replaces it
  // Replacing a queued call takes it back and forgets the told state, so this registration fires
  // at once, queued at the new time.
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), NotifyServiceStatusChangeW(service_, SERVICE_NOTIFY_STOPPED, &record_));
  clock.AdvanceMs(1001);
  // 1001 ms since the second call was queued exceeds the 1000 ms bound: that call is dropped and
  // nothing new is registered.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOTIFY_CLIENT_LAGGING),
            NotifyServiceStatusChangeW(service_, SERVICE_NOTIFY_STOPPED, &record_));
  EXPECT_EQ(0u, SleepEx(0, TRUE)) << "the lagging notification is dropped";
  EXPECT_EQ(0, delivery_.calls);
  // Reopened, the handle registers again.
  CloseServiceHandle(service_);
  // Closing forgot the handle's told state; the new handle's STOPPED fires at once.
  service_ = OpenServiceW(scm_, u"WatchedSvc", SERVICE_QUERY_STATUS);
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), NotifyServiceStatusChangeW(service_, SERVICE_NOTIFY_STOPPED, &record_));
  EXPECT_EQ(WAIT_IO_COMPLETION, SleepEx(0, TRUE));
  EXPECT_EQ(1, delivery_.calls);
  EXPECT_EQ(SERVICE_STOPPED, delivery_.state);
}

TEST_F(ServiceNotify, ClosingTheHandleDropsItsRegistrationAndItsCall) {
  SetState("active");
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), NotifyServiceStatusChangeW(service_, SERVICE_NOTIFY_RUNNING, &record_));
  // Active is in the mask, so the call was already queued; closing takes it back from the thread's
  // queue, so the next alertable wait finds nothing.
  ASSERT_TRUE(CloseServiceHandle(service_));
  service_ = nullptr;
  EXPECT_EQ(0u, SleepEx(0, TRUE));
  EXPECT_EQ(0, delivery_.calls);
}

TEST_F(ServiceNotify, RefusedRegistrations) {
  SERVICE_NOTIFYW bad = record_;
  bad.dwVersion = 1;
  // Mask 9 lies within the seven state bits, so the refusals up to the null record come from the
  // record or an empty mask.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), NotifyServiceStatusChangeW(service_, 9, &bad));
  bad = record_;
  bad.pfnNotifyCallback = nullptr;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), NotifyServiceStatusChangeW(service_, 9, &bad));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), NotifyServiceStatusChangeW(service_, 0, &record_));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), NotifyServiceStatusChangeW(service_, 9, nullptr));
  // A manager handle fails the service lookup, which comes before every parameter check.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), NotifyServiceStatusChangeW(scm_, 9, &record_));
  SC_HANDLE configOnly = OpenServiceW(scm_, u"WatchedSvc", SERVICE_QUERY_CONFIG);
  ASSERT_NE(nullptr, configOnly);
  // Rights are checked before parameters, so a good record still meets ERROR_ACCESS_DENIED without
  // SERVICE_QUERY_STATUS.
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), NotifyServiceStatusChangeW(configOnly, 9, &record_));
  CloseServiceHandle(configOnly);
  EXPECT_EQ(0u, SleepEx(0, TRUE));
}
