/*
 * Tests the per-thread stop signal against the Windows-style waits and sleeps. A thread made by
 * CreateThread blocks on an event that is never set. The test raises its stop with
 * RaiseThreadStop, then checks what the blocking call reported and that a wait which need not
 * block still succeeds. IgnoreStopSignal lets a stopped thread block again only inside its scope.
 * RaiseThreadStop refuses handles that are not threads, and a std::thread sees no stop raised.
 */
#include "platform/blocking.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/windows.h"

namespace {

// Closes the handle on scope exit, so an ASSERT that returns early leaves no events or threads
// open; it converts to HANDLE for the API calls.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

// A blocking call on `never` (an event nobody sets) and what it reports once it returns.
struct StopCase {
  const char* what;
  std::function<std::string(HANDLE never)> block;
};

// A string outcome lets the cases compare one value, and a mismatch shows the error code.
std::string WaitOutcome(DWORD result) {
  return result == WAIT_FAILED ? "failed " + std::to_string(GetLastError()) : "result " + std::to_string(result);
}

// Shared with the blocked thread; the test reads outcome and afterStop only after the thread
// handle is signaled.
struct StopRun {
  const StopCase* c;
  HANDLE never;
  HANDLE entered;
  std::string outcome;
  DWORD afterStop = 0;
};

DWORD WINAPI BlockThenProbe(LPVOID arg) {
  auto* run = static_cast<StopRun*>(arg);
  // Marks that the thread is about to block; the test cannot see it inside the wait, hence the 20
  // ms check that follows.
  SetEvent(run->entered);
  run->outcome = run->c->block(run->never);
  // Once stopped, a call that need not block still does its work.
  HANDLE set = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  // A manual-reset event created already set: this wait has nothing to block on, and WAIT_OBJECT_0
  // is expected.
  run->afterStop = WaitForSingleObject(set, INFINITE);
  CloseHandle(set);
  // Exit code 1 shows the stop is still raised once the blocking call has returned; the test
  // expects 1.
  return vemto_platform::ThreadStopRaised() ? 1 : 0;
}

// A thread stuck in any of the layer's blocking calls gets out of it once its stop signal is
// raised, and every later block returns at once.
TEST(ThreadStop, BlockingCallsOfAStoppedThreadReturn) {
  // Both waits are expected to fail with ERROR_OPERATION_ABORTED, while sleeps just return.
  const std::string aborted = "failed " + std::to_string(ERROR_OPERATION_ABORTED);
  const struct {
    StopCase c;
    std::string outcome;
  } cases[] = {
      {{"wait for one, no time-out", [](HANDLE never) { return WaitOutcome(WaitForSingleObject(never, INFINITE)); }},
       aborted},
      {{"wait for all, long time-out",
        [](HANDLE never) {
          // other is already set, but a wait for all still needs never, so the call blocks.
          HANDLE other = CreateEventW(nullptr, TRUE, TRUE, nullptr);
          HANDLE both[2] = {never, other};
          std::string outcome = WaitOutcome(WaitForMultipleObjects(2, both, TRUE, 3600000));
          CloseHandle(other);
          return outcome;
        }},
       aborted},
      {{"sleeps",
        [](HANDLE) {
          // Both sleeps must end: the first when the stop is raised, the second at once because
          // the thread is already stopped.
          Sleep(INFINITE);
          Sleep(3600000);
          return std::string("slept");
        }},
       "slept"},
  };
  for (const auto& test : cases) {
    const StopCase& c = test.c;
    SCOPED_TRACE(c.what);
    Handle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    StopRun run{&c, never, entered, std::string(), 0};
    Handle thread(CreateThread(nullptr, 0, BlockThenProbe, &run, 0, nullptr));
    ASSERT_NE(nullptr, thread.h);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(entered, INFINITE));
    // No exit within 20 real ms shows the call was blocking and did not return early.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 20)) << "blocked until stopped";
    ASSERT_TRUE(vemto_platform::RaiseThreadStop(thread));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_EQ(test.outcome, run.outcome);
    EXPECT_EQ(WAIT_OBJECT_0, run.afterStop);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(1u, code);
  }
}

// An owner whose own thread is stopped still waits for its worker to end: inside the scope
// its waits block again, and after it they are refused again.
struct OwnerRun {
  HANDLE stopped, workerEnded;
  DWORD whileIgnoring = 0, afterwards = 0;
};

DWORD WINAPI OwnerWaitsForWorker(LPVOID arg) {
  auto* run = static_cast<OwnerRun*>(arg);
  while (!vemto_platform::ThreadStopRaised()) Sleep(1);
  SetEvent(run->stopped);
  {
    vemto_platform::IgnoreStopSignal ignore;
    // Inside the scope the wait blocks despite the stop, until the test sets workerEnded.
    run->whileIgnoring = WaitForSingleObject(run->workerEnded, INFINITE);
  }
  // Reset so the second wait has nothing to return at once; the test expects it to fail because
  // the stop applies again.
  ResetEvent(run->workerEnded);
  run->afterwards = WaitForSingleObject(run->workerEnded, INFINITE);
  return 0;
}

TEST(ThreadStop, IgnoringTheStopLetsAnOwnerWaitForItsWorker) {
  Handle stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle workerEnded(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OwnerRun run{stopped, workerEnded};
  Handle thread(CreateThread(nullptr, 0, OwnerWaitsForWorker, &run, 0, nullptr));
  ASSERT_TRUE(vemto_platform::RaiseThreadStop(thread));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(stopped, INFINITE));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 20)) << "waits for the worker";
  SetEvent(workerEnded);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
  EXPECT_EQ(WAIT_OBJECT_0, run.whileIgnoring);
  EXPECT_EQ(WAIT_FAILED, run.afterwards);
}

TEST(ThreadStop, OnlyThreadsTheLayerStartedCanBeStopped) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SetLastError(0);
  // An event handle is no thread: the call fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(vemto_platform::RaiseThreadStop(event));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(vemto_platform::RaiseThreadStop(nullptr));
  bool raised = true;
  // A std::thread has no stop signal set, so ThreadStopRaised is false there.
  std::thread([&] { raised = vemto_platform::ThreadStopRaised(); }).join();
  EXPECT_FALSE(raised);
}

}  // namespace
