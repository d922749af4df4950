// Asynchronous procedure calls: which waits run them, their order, waking a blocked alertable
// wait from another thread, the stop signal, and refused calls.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/windows.h"

namespace {

// g_lock guards g_ran and g_threads, which Record may append to from another thread.
std::mutex g_lock;
std::vector<int> g_ran;
std::vector<DWORD> g_threads;

// Keeps the value and the id of the thread that ran the call, so that tests can check where calls
// run.
void CALLBACK Record(ULONG_PTR value) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_ran.push_back(static_cast<int>(value));
  g_threads.push_back(GetCurrentThreadId());
}

// Queues a call of its own from inside a call: the same wait runs it too.
void CALLBACK RecordAndQueueMore(ULONG_PTR value) {
  Record(value);
  QueueUserAPC(Record, GetCurrentThread(), value + 1);
}

// Clears g_threads along with g_ran, so that each case starts from empty records.
std::vector<int> TakeRan() {
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<int> ran;
  ran.swap(g_ran);
  g_threads.clear();
  return ran;
}

DWORD WINAPI SleepAlertablyForever(LPVOID result) {
  *static_cast<DWORD*>(result) = SleepEx(INFINITE, TRUE);
  return 0;
}

}  // namespace

// Each case queues 1, 2 and 3 to this thread and waits once. Alertable forms must return
// WAIT_IO_COMPLETION after running all three in queue order. Plain forms must time out or return 0
// and leave the calls queued, and SleepEx(0, TRUE) then runs them, so the next case starts with an
// empty queue.
TEST(Apc, RunOnlyInAlertableWaitsInOrder) {
  HANDLE unset = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE set = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE two[] = {unset, unset};
  HANDLE mixed[] = {unset, set};
  struct Case {
    const char* name;
    std::function<DWORD()> wait;
    DWORD result;
    bool runs;
  } cases[] = {
      {"WaitForSingleObject", [&] { return WaitForSingleObject(unset, 0); }, WAIT_TIMEOUT, false},
      {"WaitForSingleObjectEx not alertable", [&] { return WaitForSingleObjectEx(unset, 0, FALSE); }, WAIT_TIMEOUT,
       false},
      {"WaitForMultipleObjectsEx not alertable",
       [&] { return WaitForMultipleObjectsEx(1, two, FALSE, 0, FALSE); }, WAIT_TIMEOUT, false},
      {"SleepEx not alertable", [] { return SleepEx(0, FALSE); }, 0, false},
      {"Sleep", [] { Sleep(0); return DWORD{0}; }, 0, false},
      {"WaitForSingleObjectEx", [&] { return WaitForSingleObjectEx(unset, 0, TRUE); }, WAIT_IO_COMPLETION, true},
      {"WaitForMultipleObjectsEx", [&] { return WaitForMultipleObjectsEx(1, two, FALSE, 1000, TRUE); },
       WAIT_IO_COMPLETION, true},
      // Calls queued before the wait go first, even with an object signalled.
      {"WaitForMultipleObjectsEx, object signalled", [&] { return WaitForMultipleObjectsEx(2, mixed, FALSE, 0, TRUE); },
       WAIT_IO_COMPLETION, true},
      {"SleepEx", [] { return SleepEx(0, TRUE); }, WAIT_IO_COMPLETION, true},
      {"SleepEx with a time", [] { return SleepEx(60000, TRUE); }, WAIT_IO_COMPLETION, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT ends the test at the first refused call, since later checks would only repeat that
    // failure.
    for (ULONG_PTR v : {1, 2, 3}) ASSERT_NE(0u, QueueUserAPC(Record, GetCurrentThread(), v));
    EXPECT_EQ(c.result, c.wait());
    EXPECT_EQ(c.runs ? std::vector<int>({1, 2, 3}) : std::vector<int>(), TakeRan());
    if (!c.runs) {
      EXPECT_EQ(WAIT_IO_COMPLETION, SleepEx(0, TRUE));  // still queued, and run now
      EXPECT_EQ(std::vector<int>({1, 2, 3}), TakeRan());
    }
  }
  // Nothing queued: the waits answer as their plain forms.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObjectEx(unset, 0, TRUE));
  // The set event is at index 1, so the plain answer is WAIT_OBJECT_0 + 1.
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjectsEx(2, mixed, FALSE, 0, TRUE));
  EXPECT_EQ(0u, SleepEx(0, TRUE));
  // A call that queues another: both run in the one wait.
  ASSERT_NE(0u, QueueUserAPC(RecordAndQueueMore, GetCurrentThread(), 10));
  // The queue is emptied in a loop, so the call queued by RecordAndQueueMore, with value 11, runs
  // in this same wait.
  EXPECT_EQ(WAIT_IO_COMPLETION, SleepEx(0, TRUE));
  EXPECT_EQ(std::vector<int>({10, 11}), TakeRan());
  CloseHandle(unset);
  CloseHandle(set);
}

// An auto-reset event that is never set: only the queued call can end the waiter's infinite wait.
TEST(Apc, QueuedFromAnotherThreadWakesTheWaitAndRunsOnTheWaitingThread) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD waiterId = 0;
  std::atomic<DWORD> result{0};
  std::pair<HANDLE, std::atomic<DWORD>*> args(event, &result);
  HANDLE waiter = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* args = static_cast<std::pair<HANDLE, std::atomic<DWORD>*>*>(p);
        args->second->store(WaitForSingleObjectEx(args->first, INFINITE, TRUE));
        return 0;
      },
      &args, 0, &waiterId);
  ASSERT_NE(nullptr, waiter);
  // Whenever the call comes (before or during the block), the wait ends with it.
  ASSERT_NE(0u, QueueUserAPC(Record, waiter, 7));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, 10000));
  EXPECT_EQ(WAIT_IO_COMPLETION, result.load());
  {
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(std::vector<int>({7}), g_ran);
    // The call ran on the waiting thread, not on the thread that queued it.
    EXPECT_EQ(std::vector<DWORD>({waiterId}), g_threads);
  }
  TakeRan();
  // The thread has ended: nothing more is queued to it.
  SetLastError(0);
  // An ended thread's queue refuses new calls; QueueUserAPC then reports ERROR_GEN_FAILURE.
  EXPECT_EQ(0u, QueueUserAPC(Record, waiter, 8));
  EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
  CloseHandle(waiter);
  CloseHandle(event);
}

TEST(Apc, AlertableSleepEndsOnTheClockAndOnTheThreadStop) {
  {
    // The sleep can end only once the manual clock is advanced by its full 5000 ms, and a timeout
    // makes SleepEx return 0.
    vemto_platform::ManualClock clock;
    std::atomic<DWORD> result{99};
    std::thread t([&] { result = SleepEx(5000, TRUE); });
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    clock.AdvanceMs(5000);
    t.join();
    EXPECT_EQ(0u, result.load());
  }
  DWORD result = 99;
  HANDLE t = CreateThread(nullptr, 0, SleepAlertablyForever, &result, 0, nullptr);
  ASSERT_NE(nullptr, t);
  // Still running after 50 ms: the infinite alertable sleep is blocked.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(t, 50));
  ASSERT_TRUE(vemto_platform::RaiseThreadStop(t));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 10000));
  // SleepEx reports anything but a run call as 0, so the stop gives 0 too.
  EXPECT_EQ(0u, result);
  CloseHandle(t);
}

TEST(Apc, RefusedCalls) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  EXPECT_EQ(0u, QueueUserAPC(nullptr, GetCurrentThread(), 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(0u, QueueUserAPC(Record, event, 0));  // an event is no thread
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  HANDLE both[] = {event, event};
  // Wait-all is refused for alertable waits.
  EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjectsEx(2, both, TRUE, 0, TRUE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
  EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjectsEx(0, nullptr, FALSE, 0, TRUE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  CloseHandle(event);
  // None of the refused calls ran.
  EXPECT_TRUE(TakeRan().empty());
}
