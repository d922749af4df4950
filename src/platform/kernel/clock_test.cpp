/*
 * Tests ManualClock: while one exists, QueryPerformanceCounter, GetTickCount, GetTickCount64,
 * time() and the time-outs of blocked calls follow its time, which moves only on AdvanceMs or
 * AdvanceNs. Clocks nest, and destroying one brings back the previous clock or the real one.
 * Blocked calls with time-outs register as timed waiters, and WaitForTimedWaiters lets the test
 * hold off advancing until the threads are blocked. Signals still end timed waits, and INFINITE
 * waits ignore the clock entirely.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/windows.h"

namespace {

using vemto_platform::ManualClock;

// Closes the handle on scope exit, so an ASSERT that returns early leaves no event open.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

TEST(ManualClock, PerformanceCounterRunsAtTenMegahertzOnTheClock) {
  LARGE_INTEGER frequency{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // At 10 MHz one count is 100 ns, so advancing 2 ms must move the counter by 20000.
  EXPECT_EQ(10000000, frequency.QuadPart);
  ManualClock clock(1000);
  LARGE_INTEGER a{}, b{};
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  clock.AdvanceMs(2);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  EXPECT_EQ(20000, b.QuadPart - a.QuadPart) << "100 ns a tick, moved only by the test's clock";
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  // Nothing advanced between the two reads, so the counter did not move in real time.
  EXPECT_EQ(b.QuadPart, a.QuadPart);
  SetLastError(0);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(ManualClock, TickCountFollowsTheTestAndWraps) {
  const ULONGLONG before = GetTickCount64();
  {
    // Starts 5 ms short of 2^32; advancing 10 gives 0x100000004, whose low 32 bits are 4.
    ManualClock clock(0xFFFFFFFFull - 5);
    EXPECT_EQ(0xFFFFFFFFull - 5, GetTickCount64());
    EXPECT_EQ(0xFFFFFFFFu - 5, GetTickCount());
    clock.AdvanceMs(10);
    EXPECT_EQ(0x100000004ull, GetTickCount64());
    EXPECT_EQ(4u, GetTickCount()) << "the 32-bit count wraps as it does after 49.7 days";
    {
      // The inner clock takes over while it exists; its destructor puts the outer clock back.
      ManualClock inner(7);
      EXPECT_EQ(7u, GetTickCount());
    }
    EXPECT_EQ(4u, GetTickCount()) << "the outer clock comes back";
  }
  EXPECT_GE(GetTickCount64(), before) << "the real clock is back";
  // The default constructor starts at the current real tick count.
  ManualClock fromNow;
  EXPECT_GE(GetTickCount64(), before) << "a clock starts where the real ticks stand";
}

// time() is the calendar on the same clock: an hour of the test's time is an hour of the
// calendar, and the real calendar comes back with the real clock.
TEST(ManualClock, TimeFollowsTheTest) {
  const time_t realBefore = time(nullptr);
  {
    ManualClock clock;
    const time_t start = time(nullptr);
    EXPECT_GE(start, realBefore);
    // The clock's calendar starts where the real calendar stood when it was made, so it lies
    // within a minute of realBefore.
    EXPECT_LE(start, realBefore + 60);
    clock.AdvanceMs(1800 * 1000);
    time_t out = 0;
    EXPECT_EQ(start + 1800, time(&out));
    EXPECT_EQ(start + 1800, out);
    {
      // The inner clock's tick count is 5, yet time() goes on from the outer calendar; 3000 ms
      // then adds 3 s, giving start + 1803.
      ManualClock inner(5);
      EXPECT_EQ(start + 1800, time(nullptr)) << "a clock made later starts where the calendar stands";
      inner.AdvanceMs(3000);
      EXPECT_EQ(start + 1803, time(nullptr));
    }
    EXPECT_EQ(start + 1800, time(nullptr)) << "the outer clock comes back";
  }
  const time_t realAfter = time(nullptr);
  EXPECT_GE(realAfter, realBefore);
  EXPECT_LT(realAfter, realBefore + 600) << "the real calendar is back";
}

// Blocked calls with time-outs end when the test's clock passes them, not before, and not on
// their own in real time.
TEST(ManualClock, TimeOutsOfBlockedCallsEndWhenTimePasses) {
  ManualClock clock(1000);
  Handle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD shortWait = 0, longWait = 0;
  std::atomic<bool> slept{false};
  std::thread a([&] { shortWait = WaitForSingleObject(never, 100); });
  std::thread b([&] {
    HANDLE both[2] = {never, never};
    longWait = WaitForMultipleObjects(2, both, FALSE, 300);
  });
  std::thread c([&] {
    Sleep(200);
    slept = true;
  });
  // Waits in real time until all three threads are blocked; advancing earlier could come before
  // they take their deadlines from the clock.
  ASSERT_TRUE(clock.WaitForTimedWaiters(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // real time: nothing ends by itself
  EXPECT_EQ(3u, clock.TimedWaiters());
  // The deadlines are 1100, 1200 and 1300; advancing to 1099 passes none of them.
  clock.AdvanceMs(99);
  EXPECT_EQ(3u, clock.TimedWaiters());
  // Reaching 1100 passes only a's deadline.
  clock.AdvanceMs(1);
  a.join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), shortWait);
  EXPECT_FALSE(slept);
  clock.AdvanceMs(100);
  c.join();
  EXPECT_TRUE(slept);
  // Only b is left; its wait on two handles counts as a single waiter.
  EXPECT_EQ(1u, clock.TimedWaiters());
  clock.AdvanceMs(100);
  b.join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), longWait);
  // 1000 at the start plus 300 advanced in all.
  EXPECT_EQ(1300u, GetTickCount());
  // A zero time-out and a time-out that has passed never block.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(never, 0));
}

TEST(ManualClock, SignalsStillEndTimedWaitsAndInfiniteWaitsIgnoreTime) {
  ManualClock clock;
  Handle timed(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle untimed(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  DWORD timedResult = 0, untimedResult = 0;
  std::thread a([&] { timedResult = WaitForSingleObject(timed, 1000); });
  std::thread b([&] { untimedResult = WaitForSingleObject(untimed, INFINITE); });
  // Only a counts: b's INFINITE wait takes no deadline and never registers.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  SetEvent(timed);
  a.join();
  EXPECT_EQ(WAIT_OBJECT_0, timedResult);
  // Even a huge advance leaves the untimed wait blocked; only SetEvent ends it.
  clock.AdvanceMs(1000000);
  SetEvent(untimed);
  b.join();
  EXPECT_EQ(WAIT_OBJECT_0, untimedResult);
}

TEST(Deadline, PassesOnTheInstalledClock) {
  ManualClock clock;
  const auto d = vemto_platform::Deadline::AfterMs(50);
  EXPECT_FALSE(d.Passed());
  // LeftNs counts nanoseconds: 50 ms is 50,000,000, and one ns short of that leaves 1.
  EXPECT_EQ(50 * 1000000, d.LeftNs());
  clock.AdvanceNs(50 * 1000000 - 1);
  EXPECT_EQ(1, d.LeftNs());
  clock.AdvanceNs(1);
  EXPECT_TRUE(d.Passed());
  EXPECT_EQ(0, d.LeftNs());
  const auto never = vemto_platform::Deadline::AfterMs(INFINITE);
  EXPECT_TRUE(never.IsNever());
  // A Never deadline does not pass, however far the clock moves.
  clock.AdvanceMs(0xFFFFFFFFull * 4);
  EXPECT_FALSE(never.Passed());
}

}  // namespace
