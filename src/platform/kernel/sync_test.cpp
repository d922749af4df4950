/*
 * Exercises the Win32-style synchronisation calls through their public entry points: events, waits
 * over one or several handles, mutexes (recursion, abandonment, the per-thread fast path, and
 * named ones shared with a second process), semaphores, critical sections, threads and timer
 * periods. Each test creates its objects through the API and checks both the results and
 * GetLastError, and Handle closes what a test owns when the test ends. The cross-process mutex
 * tests re-run this same binary, picking the child test with a gtest filter and naming the mutex
 * in an environment variable. Some tests reach into vemto_platform internals (LookupHandle,
 * ManualClock, ActiveTimerPeriodCount) to see state that the API alone does not show.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "platform/windows.h"

// Passed to posix_spawn so the child gets this process's environment, which at that moment
// includes VEMTO_SYNC_CHILD_MUTEX.
extern char** environ;

namespace {

// Owns a handle for the length of a test.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    // A null h is skipped, so a failed creation, or a test that cleared h after closing the handle
    // itself, closes nothing.
    if (h) CloseHandle(h);
  }
  // The implicit conversion lets a Handle go straight into the API calls.
  operator HANDLE() const { return h; }
};

TEST(Events, AutoAndManualReset) {
  struct Case {
    BOOL manual;
    DWORD secondWait;
  } cases[] = {{FALSE, WAIT_TIMEOUT}, {TRUE, WAIT_OBJECT_0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    Handle e(CreateEventW(nullptr, c.manual, FALSE, nullptr));
    ASSERT_NE(nullptr, e.h);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(e, 0));
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(SetEvent(e));  // setting a set event changes nothing
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
    EXPECT_EQ(c.secondWait, WaitForSingleObject(e, 0));
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(e, 0));
  }
  // Created already set (third argument TRUE), so the first wait succeeds without any SetEvent.
  Handle initiallySet(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(initiallySet, 0));
}

TEST(Events, SetWakesWaiterOnOtherThread) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  DWORD result = 0;
  // SetEvent may run before or after the waiter blocks; either way the auto-reset event stays set
  // until the wait consumes it, so the result is WAIT_OBJECT_0.
  std::thread waiter([&] { result = WaitForSingleObject(e, INFINITE); });
  SetEvent(e);
  waiter.join();
  EXPECT_EQ(WAIT_OBJECT_0, result);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(e, 0));  // consumed by the waiter
}

// An event's descriptor is written only while a thread is blocked on it: a set that nobody
// waits for costs no system call. A blocked waiter is still woken, on either kind of wait (the
// manual-reset fast path and the general one, here through a wait with a semaphore).
TEST(Events, DescriptorIsWrittenOnlyForABlockedWaiter) {
  for (BOOL manual : {TRUE, FALSE}) {
    for (bool mixed : {false, true}) {
      SCOPED_TRACE(std::string(manual ? "manual" : "auto") + (mixed ? " mixed wait" : ""));
      Handle e(CreateEventW(nullptr, manual, FALSE, nullptr));
      Handle other(CreateSemaphoreW(nullptr, 0, 1, nullptr));
      // The event's internal descriptor: it is readable only after a byte has been written to wake
      // a waiter.
      const int fd = vemto_platform::LookupHandle(e)->WaitFd();
      auto readable = [fd] {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
      };
      ASSERT_TRUE(SetEvent(e));
      // The event is set, but nobody waits, so nothing was written to the descriptor.
      EXPECT_FALSE(readable());
      // Cleared so that the waiter below really blocks instead of returning at once.
      ASSERT_TRUE(ResetEvent(e));
      // A waiter on the process clock's deadline: the test knows when it blocks.
      vemto_platform::ManualClock clock;
      DWORD result = 0;
      std::thread waiter([&] {
        const HANDLE both[2] = {e, other};
        result = mixed ? WaitForMultipleObjects(2, both, FALSE, 60000) : WaitForSingleObject(e, 60000);
      });
      // The 60000 ms time-out makes the waiter register with the clock, so this returns once it is
      // blocked and the SetEvent must wake it.
      ASSERT_TRUE(clock.WaitForTimedWaiters(1));
      ASSERT_TRUE(SetEvent(e));
      waiter.join();
      EXPECT_EQ(WAIT_OBJECT_0, result);
      // The waiter consumed an auto-reset event, but a manual-reset one stays set.
      EXPECT_EQ(manual ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(e, 0));
    }
  }
}

// Two threads hand a turn back and forth through manual-reset events, each set, reset and waited
// for on every turn, with a third event in some of the waits (wait-any over several) and one
// turn in eight through the general wait: no set is lost between a waiter's look and its block.
// Run under the thread sanitizer too.
TEST(Events, PingPongLosesNoSet) {
  Handle ping(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle pong(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle sem(CreateSemaphoreW(nullptr, 0, 1, nullptr));
  // Of the 3000 turns, 375 (i % 8 == 7) use the semaphore wait, 1125 other odd turns wait with
  // `never`, and 1500 even turns wait on the event alone.
  const int kTurns = 3000;
  auto wait = [&](HANDLE h, int turn) {
    if (turn % 8 == 7) {
      // The semaphore has no count and is never released, so only h can answer, at index 1.
      const HANDLE set[2] = {sem, h};  // a semaphore: the general wait
      return WaitForMultipleObjects(2, set, FALSE, 10000) == WAIT_OBJECT_0 + 1;
    }
    if (turn % 2) {
      const HANDLE set[2] = {never, h};
      return WaitForMultipleObjects(2, set, FALSE, 10000) == WAIT_OBJECT_0 + 1;
    }
    return WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
  };
  std::atomic<int> failures{0};
  // The other thread resets ping before it sets pong: the main thread sets ping for the next turn
  // only after it sees pong, so a reset done afterwards could erase that set.
  std::thread other([&] {
    for (int i = 0; i < kTurns; ++i) {
      if (!wait(ping, i)) ++failures;
      ResetEvent(ping);
      SetEvent(pong);
    }
  });
  for (int i = 0; i < kTurns; ++i) {
    SetEvent(ping);
    if (!wait(pong, i)) ++failures;
    // Reset before the next SetEvent(ping), so the pong the other thread sets for the next turn
    // cannot be cleared here.
    ResetEvent(pong);
  }
  other.join();
  EXPECT_EQ(0, failures.load());
}

// Each call below gets a live handle of the wrong kind and must fail with ERROR_INVALID_HANDLE.
TEST(Handles, WrongKindsAndClosedHandlesFail) {
  Handle sem(CreateSemaphoreW(nullptr, 0, 1, nullptr));
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD exitCode = 0;
  // Each call given a live handle of another kind.
  const struct {
    const char* call;
    std::function<BOOL()> run;
  } calls[] = {
      {"SetEvent", [&] { return SetEvent(sem); }},
      {"ResetEvent", [&] { return ResetEvent(sem); }},
      {"ReleaseMutex", [&] { return ReleaseMutex(sem); }},
      {"ReleaseSemaphore", [&] { return ReleaseSemaphore(event, 1, nullptr); }},
      {"GetExitCodeThread", [&] { return GetExitCodeThread(event, &exitCode); }},
  };
  for (const auto& c : calls) {
    SetLastError(0);
    EXPECT_FALSE(c.run()) << c.call;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError()) << c.call;
  }
  // None of the failed calls signalled the semaphore, so its count is still 0.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(sem, 0));  // no count was added

  // Created set, so a wait that still reached the object would succeed; after the close it must
  // fail instead.
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(e));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(e));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(e, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(Handles, CloseDuringWaitIsSafe) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> result{0};
  // The close may land before the wait looks the handle up or during the 50 ms it blocks.
  std::thread waiter([&] { result = WaitForSingleObject(e, 50); });
  EXPECT_TRUE(CloseHandle(e));
  waiter.join();
  // The waiter either found the handle closed already or waited on its object to the end.
  EXPECT_TRUE(result == WAIT_TIMEOUT || result == WAIT_FAILED) << result;
}

TEST(Waits, BadArgumentsFail) {
  Handle e(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  // The same handle twice: refused in a wait-all, accepted in a wait-any.
  HANDLE twice[2] = {e, e};
  HANDLE bogus[1] = {reinterpret_cast<HANDLE>(0x7)};
  // One more handle than a wait accepts.
  HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
  for (auto& h : many) h = e;
  struct Case {
    const char* what;
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {"no handles", 0, twice, FALSE, ERROR_INVALID_PARAMETER},
      {"too many", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
      {"duplicate in wait-all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
      {"not a handle", 1, bogus, FALSE, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(c.count, c.handles, c.all, 0));
    EXPECT_EQ(c.error, GetLastError());
  }
  // Wait-any tolerates the same handle twice.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, twice, FALSE, 0));
}

// The argument becomes the exit code; with nullptr it is 0.
DWORD WINAPI ReturnArgument(LPVOID arg) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(arg)); }

TEST(Waits, AnyReturnsLowestSignalledIndexOverMixedKinds) {
  Handle unset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle sem(CreateSemaphoreW(nullptr, 1, 1, nullptr));
  Handle thread(CreateThread(nullptr, 0, ReturnArgument, nullptr, 0, nullptr));
  // The thread has ended, so its handle is signalled for all the waits below.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
  HANDLE hs[3] = {unset, sem, thread};
  // Index 0 is unset, so the semaphore at index 1 answers and its only count is taken.
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, hs, FALSE, 0));
  EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(3, hs, FALSE, 0));  // the count was taken
  EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(3, hs, FALSE, 0));  // a thread stays signalled
  HANDLE pending[2] = {unset, sem};
  // Neither the unset event nor the empty semaphore becomes signalled within the 20 ms.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(2, pending, FALSE, 20));
}

TEST(Waits, AllTakesNothingUntilEveryObjectIsSignalled) {
  Handle a(CreateEventW(nullptr, FALSE, TRUE, nullptr));  // auto-reset, set
  Handle s(CreateSemaphoreW(nullptr, 0, 5, nullptr));
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  HANDLE hs[3] = {a, s, m};
  // The semaphore has no count, so the wait-all times out and takes neither the set event nor the
  // free mutex.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForMultipleObjects(3, hs, TRUE, 0));

  // 1234 is no wait result, so it shows that the waiter has not returned yet.
  std::atomic<DWORD> result{1234};
  std::atomic<bool> mutexHeldByWaiter{false};
  std::thread waiter([&] {
    result = WaitForMultipleObjects(3, hs, TRUE, INFINITE);
    // The release succeeds only if the wait-all made the waiter the mutex's owner.
    mutexHeldByWaiter = ReleaseMutex(m) != FALSE;
  });
  // While the wait-all is pending, the event it does not yet take stays available to others.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a, INFINITE));
  // The semaphore still has no count, so the wait-all has not returned.
  EXPECT_EQ(1234u, result.load());
  // The event is set again and the semaphore gets one count: now all three objects are signalled,
  // and the waiter takes them together.
  SetEvent(a);
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(s, 1, &previous));
  waiter.join();
  EXPECT_EQ(WAIT_OBJECT_0, result.load());
  EXPECT_TRUE(mutexHeldByWaiter);
  // Each object was taken once: the event reset, the count gone.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(a, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(s, 0));
}

TEST(Mutexes, OwnershipAndRecursion) {
  // Created owned, so this thread holds it once; the wait below makes that twice.
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  ASSERT_NE(nullptr, m.h);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));  // the owner enters again
  DWORD other = 0;
  BOOL otherRelease = TRUE;
  DWORD otherError = 0;
  // Another thread can neither take the mutex nor release it.
  std::thread([&] {
    other = WaitForSingleObject(m, 0);
    otherRelease = ReleaseMutex(m);
    otherError = GetLastError();
  }).join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), other);
  EXPECT_FALSE(otherRelease);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), otherError);

  // Held twice, released once: still held once.
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), other) << "still held once";
  // The second release frees the mutex, so the third one below has nothing to release.
  EXPECT_TRUE(ReleaseMutex(m));
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), GetLastError());
}

// The thread's exit code is its wait result: WAIT_OBJECT_0 when it took the mutex, which it then
// still owns as it ends.
DWORD WINAPI TakeMutexAndEnd(LPVOID arg) { return WaitForSingleObject(static_cast<HANDLE>(arg), INFINITE); }

TEST(Mutexes, OwnerThreadEndingAbandonsIt) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  // A thread of the layer's own and a thread of the C++ library both abandon what they own.
  Handle t(CreateThread(nullptr, 0, TakeMutexAndEnd, m.h, 0, nullptr));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
  DWORD exitCode = 1;
  ASSERT_TRUE(GetExitCodeThread(t, &exitCode));
  EXPECT_EQ(WAIT_OBJECT_0, exitCode);
  // The owner ended without releasing, so the next taker gets WAIT_ABANDONED.
  EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(m, 0));
  EXPECT_TRUE(ReleaseMutex(m)) << "an abandoned mutex is owned by the thread that got it";
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0)) << "abandonment is reported once";
  ASSERT_TRUE(ReleaseMutex(m));

  // The same check for a std::thread, which ends owning the mutex just the same.
  std::thread([&] { TakeMutexAndEnd(m.h); }).join();
  Handle e(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE hs[2] = {e, m};
  // Index 1 in a wait-all reports the abandoned mutex: WAIT_ABANDONED_0 + 1.
  EXPECT_EQ(WAIT_ABANDONED_0 + 1, WaitForMultipleObjects(2, hs, TRUE, 0));
  EXPECT_TRUE(ReleaseMutex(m));
}

// Many threads taking one mutex in turn, each again and again (after its first wait a thread
// takes it on its own fast path): no two hold it at once, and a waiter is always woken.
TEST(Mutexes, ThreadsTakeTurnsAndWaitersAreWoken) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  // 4 threads × 2000 rounds: counter must end at 8000.
  constexpr int kThreads = 4, kRounds = 2000;
  int counter = 0;  // guarded by m alone
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Now and then a wait with a time-out, and a nested take, to mix the paths.
        if (WaitForSingleObject(m, (i + t) % 7 ? INFINITE : 60000) != WAIT_OBJECT_0) ++failures;
        // A nested take on every fifth round, undone by the extra release below, so each round
        // ends with the mutex free.
        if (i % 5 == 0 && WaitForSingleObject(m, 0) != WAIT_OBJECT_0) ++failures;
        // Read and write are split so that two holders at once would lose an increment and leave
        // counter below 8000.
        const int seen = counter;
        counter = seen + 1;
        if (i % 5 == 0 && !ReleaseMutex(m)) ++failures;
        if (!ReleaseMutex(m)) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(kThreads * kRounds, counter);
}

DWORD WINAPI TakeTwiceReleaseOnceAndEnd(LPVOID m) {
  WaitForSingleObject(m, INFINITE);  // found through the table
  ReleaseMutex(m);
  WaitForSingleObject(m, INFINITE);  // taken again on the thread's own path
  WaitForSingleObject(m, INFINITE);
  ReleaseMutex(m);
  return 0;  // still owned once: abandoned
}

TEST(Mutexes, FastPathKeepsAbandonmentAndClosedHandles) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  Handle t(CreateThread(nullptr, 0, TakeTwiceReleaseOnceAndEnd, m.h, 0, nullptr));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
  // The thread's count went 1, 0, 1, 2, 1, so it ended owning the mutex and this wait reports the
  // abandonment.
  EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(m, 0));
  ASSERT_TRUE(ReleaseMutex(m));
  // Taken and released again here (now on this thread's path); then the handle is closed.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
  ASSERT_TRUE(ReleaseMutex(m));
  HANDLE closed = m.h;
  ASSERT_TRUE(CloseHandle(closed));
  // Cleared so that Handle's destructor does not close the handle a second time.
  m.h = nullptr;
  SetLastError(0);
  // This thread took the mutex on its own path before the close, yet the wait still reports the
  // handle as closed.
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(closed, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(ReleaseMutex(closed));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST(Semaphores, CountAndMaximum) {
  // Count 1, maximum 2: one release fits, the next one does not.
  Handle s(CreateSemaphoreW(nullptr, 1, 2, nullptr));
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(1, previous);
  previous = -1;
  SetLastError(0);
  // 2 + 1 would pass the maximum of 2, so the call fails and leaves previous untouched.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TOO_MANY_POSTS), GetLastError());
  EXPECT_EQ(-1, previous);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s, 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(s, 0));
  // The count is 0 after the two waits: 3 would pass 2, but 2 fits exactly.
  EXPECT_FALSE(ReleaseSemaphore(s, 3, nullptr)) << "a release beyond the maximum changes nothing";
  EXPECT_TRUE(ReleaseSemaphore(s, 2, nullptr));

  struct Bad {
    LONG initial, maximum;
  } bad[] = {{0, 0}, {-1, 1}, {2, 1}};
  for (const auto& b : bad) {
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateSemaphoreW(nullptr, b.initial, b.maximum, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }
  // A valid handle, but a release count of 0 is refused.
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(CriticalSections, ReentrantAndExclusive) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
  EnterCriticalSection(&cs);
  // The owner may enter again; the section is now held twice.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  BOOL other = TRUE;
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&cs);
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other) << "entered twice, left once";
  LeaveCriticalSection(&cs);
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    if (other) LeaveCriticalSection(&cs);
  }).join();
  // Left twice after two entries, so another thread gets in.
  EXPECT_TRUE(other);
  DeleteCriticalSection(&cs);
}

// Shared with a test thread: go releases it, tid records its own id, and unwound is set when its
// stack is unwound.
struct Gate {
  HANDLE go;
  std::atomic<DWORD> tid{0};
  bool unwound = false;
};

DWORD WINAPI WaitForGateThenReturn7(LPVOID arg) {
  auto* gate = static_cast<Gate*>(arg);
  gate->tid = GetCurrentThreadId();
  WaitForSingleObject(gate->go, INFINITE);
  return 7;
}

// The signature _beginthreadex expects; it never returns, because _endthreadex ends the thread.
unsigned __stdcall EndThroughEndthreadex(void* arg) {
  auto* gate = static_cast<Gate*>(arg);
  struct Flag {
    bool* unwound;
    ~Flag() { *unwound = true; }
  } flag{&gate->unwound};
  // The test expects this to end the thread with code 9 after running flag's destructor.
  _endthreadex(9);
}

TEST(Threads, ExitCodeAndSignalledHandle) {
  Gate gate;
  Handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  gate.go = go;
  DWORD tid = 0;
  Handle t(CreateThread(nullptr, 0, WaitForGateThenReturn7, &gate, 0, &tid));
  ASSERT_NE(nullptr, t.h);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  // The thread is blocked on go, so it has no exit code yet.
  EXPECT_EQ(STILL_ACTIVE, code);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(t, 0));
  SetEvent(go);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, INFINITE));
  // The id CreateThread reported matches the id the thread sees itself.
  EXPECT_EQ(tid, gate.tid.load());
  EXPECT_NE(GetCurrentThreadId(), tid);
  EXPECT_EQ(static_cast<DWORD>(getpid()), GetCurrentProcessId());
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(7u, code);

  Gate ended;
  unsigned id = 0;
  // Asks for a 64 KiB stack; a return of 0 would mean failure.
  uintptr_t raw = _beginthreadex(nullptr, 64 * 1024, EndThroughEndthreadex, &ended, 0, &id);
  ASSERT_NE(0u, raw);
  Handle t2(reinterpret_cast<HANDLE>(raw));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t2, INFINITE));
  ASSERT_TRUE(GetExitCodeThread(t2, &code));
  EXPECT_EQ(9u, code);
  EXPECT_TRUE(ended.unwound);
  EXPECT_NE(0u, id);
}

TEST(Threads, ForkedChildHasItsOwnThreadId) {
  DWORD parent = GetCurrentThreadId();
  pid_t pid = fork();
  // In the child, the thread id must equal its pid and differ from the parent's; _exit keeps the
  // child from running gtest's exit handling and static destructors.
  if (pid == 0) _exit(GetCurrentThreadId() == static_cast<DWORD>(getpid()) && GetCurrentThreadId() != parent ? 0 : 1);
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Threads, RefusedArguments) {
  SetLastError(0);
  // A null start routine is refused.
  EXPECT_EQ(nullptr, CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // A suspended start is refused as unsupported.
  EXPECT_EQ(nullptr, CreateThread(nullptr, 0, ReturnArgument, nullptr, CREATE_SUSPENDED, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
  errno = 0;
  // _beginthreadex reports a refusal through errno and a return of 0.
  EXPECT_EQ(0u, _beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(EINVAL, errno);
}

// The tests below look for the lock files under root_.path() + "/run/vemto/mutex".
class NamedMutexes : public ::testing::Test {
 protected:
  vemto_platform::TestRoot root_;
};

TEST_F(NamedMutexes, OneObjectPerNameInTheProcess) {
  Handle a(CreateMutexW(nullptr, TRUE, u"Global\\sync-test-one"));
  ASSERT_NE(nullptr, a.h);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
  // The name already exists in this process: b is a new handle to a's object, and the second TRUE
  // grants no further ownership, so the mutex is held once.
  Handle b(CreateMutexW(nullptr, TRUE, u"Global\\sync-test-one"));
  ASSERT_NE(nullptr, b.h);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  DWORD other = 0;
  std::thread([&] { other = WaitForSingleObject(b, 0); }).join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), other);
  // That one release frees the mutex for the thread below, whichever handle was used.
  EXPECT_TRUE(ReleaseMutex(b)) << "the same mutex through either handle";
  std::thread([&] {
    other = WaitForSingleObject(b, 0);
    ReleaseMutex(b);
  }).join();
  EXPECT_EQ(WAIT_OBJECT_0, other);
}

TEST_F(NamedMutexes, NameCannotLeaveTheLockFolder) {
  // '/' is written as %2F, so the lock file is "..%2F..%2Fescape.lock" inside the lock folder.
  Handle m(CreateMutexW(nullptr, FALSE, u"../../escape"));
  ASSERT_NE(nullptr, m.h);
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/run/escape.lock"));
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/escape.lock"));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_.path() + "/run/vemto/mutex")) {
    (void)entry;
    ++files;
  }
  // The folder holds exactly the one lock file.
  EXPECT_EQ(1, files);
  auto perms = std::filesystem::status(root_.path() + "/run/vemto/mutex").permissions();
  // The lock folder is made with mode 0700, so others have no access at all.
  EXPECT_EQ(std::filesystem::perms::none, perms & std::filesystem::perms::others_all);
  SetLastError(0);
  // A backslash left after the prefix is refused.
  EXPECT_EQ(nullptr, CreateMutexW(nullptr, FALSE, u"Global\\a\\b"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_PATHNAME), GetLastError());
}

// Another process: this test program run for the child test below, which takes the named
// mutex for at most 30 ms and ends without releasing it. Returns the child's wait result.
int TakeInOtherProcess(const char* name) {
  // The spawned copy runs only the child test.
  std::string filter = "--gtest_filter=NamedMutexChild.TakeAndEnd";
  char* argv[] = {const_cast<char*>("sync_child"), filter.data(), nullptr};
  // Set just for the spawn and removed right after, so later tests in this process never see it.
  setenv("VEMTO_SYNC_CHILD_MUTEX", name, 1);
  pid_t pid = -1;
  // /proc/self/exe runs this same test binary again.
  int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ);
  unsetenv("VEMTO_SYNC_CHILD_MUTEX");
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // The child's exit code is the low byte of its wait result; -1 when the spawn failed or the
  // child did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NamedMutexChild, TakeAndEnd) {
  const char* name = getenv("VEMTO_SYNC_CHILD_MUTEX");
  // Skipped in an ordinary run, where the variable is not set.
  if (!name) GTEST_SKIP() << "runs only as the other process of a named-mutex test";
  HANDLE h = CreateMutexW(nullptr, FALSE, vemto_platform::Utf8ToUtf16(name).c_str());
  // _exit ends the process without releasing the mutex; WAIT_TIMEOUT (0x102) becomes 2 after the
  // mask, and 255 means the creation failed.
  _exit(h ? static_cast<int>(WaitForSingleObject(h, 30) & 0xFF) : 255);
}

TEST_F(NamedMutexes, SerialiseAcrossProcessesAndReportAbandonment) {
  // This process owns the mutex, so the child's 30 ms wait times out.
  Handle m(CreateMutexW(nullptr, TRUE, u"sync-test-cross"));
  ASSERT_NE(nullptr, m.h);
  EXPECT_EQ(static_cast<int>(WAIT_TIMEOUT & 0xFF), TakeInOtherProcess("sync-test-cross"));
  ASSERT_TRUE(ReleaseMutex(m));
  // The other process takes it and ends without releasing it.
  EXPECT_EQ(static_cast<int>(WAIT_OBJECT_0), TakeInOtherProcess("sync-test-cross"));
  // The child ended holding the mutex; its mark is still in the lock file, so taking the mutex
  // here reports WAIT_ABANDONED.
  EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(m, INFINITE));
  ASSERT_TRUE(ReleaseMutex(m));
  // The release cleared the mark, so the next take is a plain one.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
  ASSERT_TRUE(ReleaseMutex(m));
}

TEST(MultimediaTimer, PeriodsPairUp) {
  TIMECAPS caps{};
  ASSERT_EQ(TIMERR_NOERROR, timeGetDevCaps(&caps, sizeof caps));
  EXPECT_EQ(1u, caps.wPeriodMin);
  // A null caps pointer, a period of 0, and an end without a matching begin are all refused.
  EXPECT_EQ(TIMERR_NOCANDO, timeGetDevCaps(nullptr, sizeof caps));
  EXPECT_EQ(TIMERR_NOCANDO, timeBeginPeriod(0));
  EXPECT_EQ(TIMERR_NOCANDO, timeEndPeriod(3));
  ASSERT_EQ(TIMERR_NOERROR, timeBeginPeriod(3));
  ASSERT_EQ(TIMERR_NOERROR, timeBeginPeriod(3));
  // Begins for the same period are counted: two begins give 2, two ends bring the count back to 0,
  // and a third end is refused.
  EXPECT_EQ(2, vemto_platform::ActiveTimerPeriodCount(3));
  EXPECT_EQ(TIMERR_NOERROR, timeEndPeriod(3));
  EXPECT_EQ(TIMERR_NOERROR, timeEndPeriod(3));
  EXPECT_EQ(TIMERR_NOCANDO, timeEndPeriod(3));
  EXPECT_EQ(0, vemto_platform::ActiveTimerPeriodCount(3));
}

}  // namespace

// The main thread's own records go before the static objects at exit; a static object's
// destructor may still take and release a mutex then.
TEST(MutexDeathTest, TakenByAStaticObjectsDestructorAtExit) {
  // The threadsafe style runs the death-test body in a fresh run of the binary instead of a plain
  // fork of this multi-threaded one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
        WaitForSingleObject(mutex, INFINITE);  // the thread's list exists
        ReleaseMutex(mutex);
        struct AtExit {
          ~AtExit() {
            // exit(0) runs this after the main thread's records are gone; exit code 3 means the
            // untracked take or release failed.
            if (WaitForSingleObject(mutex, 1000) != WAIT_OBJECT_0 || !ReleaseMutex(mutex)) _exit(3);
          }
        };
        static AtExit atExit;
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
