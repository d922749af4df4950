// The cleanup and the dialer's worker threads: no thread is killed, and a route request that
// comes while the cleanup waits for its threads is answered at once and changes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/recording_log.h"
#include "dialer/bv_dialer.h"
#include "dialer/dialer_test_util.h"
#include "platform/clock.h"
#include "platform/testing/test_root.h"

namespace {

using dialer_test::DialerThread;

// A post-connect thread that, once the cleanup signals its stop event, asks the dialer window
// for a route the way the excluded-name code does (a sent WM_USER+18).
struct LateRouteRequest {
  HWND window = nullptr;
  HANDLE stopEvent = nullptr;
  DWORD address = 0x0500000A;  // 10.0.0.5
  std::atomic<LRESULT> answer{-1};

  static DWORD WINAPI Proc(LPVOID self) {
    auto* r = static_cast<LateRouteRequest*>(self);
    WaitForSingleObject(r->stopEvent, INFINITE);
    r->answer = SendMessageW(r->window, WM_BV_ADD_IPV4_ROUTE, 1, reinterpret_cast<LPARAM>(&r->address));
    return 0;
  }
};

TEST(BVDialerCleanupTest, ARouteRequestDuringTheCleanupIsAnsweredZeroAtOnce) {
  vemto_platform::TestRoot root;
  URecordingLog log(48);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  LateRouteRequest request;
  owner.Run([&] {
    request.window = d.m_hWnd;
    request.stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    d.m_settings.configThreadStopEvent = request.stopEvent;
    d.m_hConfigThread = CreateThread(nullptr, 0, LateRouteRequest::Proc, &request, 0, nullptr);
  });
  const auto started = std::chrono::steady_clock::now();
  owner.Run([&] { d.Disconnect(); });
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(request.answer.load(), 0);
  EXPECT_TRUE(log.contains("refused: cleanup running"));
  EXPECT_FALSE(log.contains("Finalizing thread is still running")) << "the request did not hold the cleanup";
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  owner.Run([&] {
    EXPECT_EQ(d.m_hConfigThread, nullptr);
    EXPECT_EQ(d.m_settings.configThreadStopEvent, nullptr);
    EXPECT_FALSE(d.m_bCleanupRunning) << "route requests are served again by the next connection";
  });
}

// A connection thread that never looks at its stop: blocked on an event nobody sets.
struct StuckThread {
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> waitResult{0};
  std::atomic<DWORD> waitError{0};
  ~StuckThread() { CloseHandle(never); }

  static DWORD WINAPI Proc(LPVOID self) {
    auto* t = static_cast<StuckThread*>(self);
    const DWORD result = WaitForSingleObject(t->never, INFINITE);
    t->waitError = GetLastError();
    t->waitResult = result;
    return 0;
  }
};

TEST(BVDialerCleanupTest, ALateThreadIsLoggedAndStoppedNotKilled) {
  vemto_platform::TestRoot root;
  vemto_platform::ManualClock clock;
  URecordingLog log(48);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  StuckThread stuck;
  owner.Run([&] { d.m_hInitThread = CreateThread(nullptr, 0, StuckThread::Proc, &stuck, 0, nullptr); });
  ULONGLONG elapsed = 0;
  ASSERT_TRUE(owner.RunOnTestClock(clock, [&] { d.Disconnect(); }, 100, 60000, &elapsed));
  EXPECT_GE(elapsed, 5000u) << "the thread had its 5 s";
  EXPECT_TRUE(log.contains("Initialization thread is still running. Terminating"));
  // It ended at its blocking point, by itself: its wait returned with the stop.
  EXPECT_EQ(stuck.waitResult.load(), static_cast<DWORD>(WAIT_FAILED));
  EXPECT_EQ(stuck.waitError.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_TRUE(log.contains("CBVDialer::Cleanup, exit"));
  EXPECT_EQ(owner.events.Lines(), std::vector<std::string>{"OnDisconnected"});
  owner.Run([&] { EXPECT_EQ(d.m_hInitThread, nullptr); });
  EXPECT_TRUE(owner.DeleteOnTestClock(clock));
}

}  // namespace
