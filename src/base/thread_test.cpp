#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/exception.h"
#include "base/recording_log.h"
#include "base/timer_resolution.h"

namespace {

bool Logged(const URecordingLog& log, const std::string& text) {
  for (const auto& line : log.lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// A routine's world: it reports its id, waits for the gate and returns its code.
struct Job {
  UEvent gate{true, false};
  UEvent done{true, false};
  std::atomic<DWORD> tid{0};
  std::atomic<bool> sawStop{false};
  DWORD code = 0;
};

DWORD WINAPI GatedRoutine(LPVOID arg) {
  auto* job = static_cast<Job*>(arg);
  job->tid = GetCurrentThreadId();
  job->gate.wait(INFINITE);
  return job->code;
}

DWORD WINAPI Return5(LPVOID) { return 5; }

TEST(UThread, StartsRunsAndReportsExitCode) {
  Job job;
  job.code = 7;
  UThread t;
  EXPECT_FALSE(t.isRunning());
  ASSERT_TRUE(t.run(GatedRoutine, &job));
  EXPECT_TRUE(t.isRunning()) << "run returns once the thread has started";
  EXPECT_FALSE(t.wait(0));
  EXPECT_EQ(0u, t.getExitCode());
  job.gate.set();
  ASSERT_TRUE(t.wait(INFINITE));
  EXPECT_FALSE(t.isRunning());
  EXPECT_TRUE(t.wait(0));
  EXPECT_EQ(7u, t.getExitCode());
  EXPECT_EQ(job.tid.load(), t.getThreadId());
}

TEST(UThread, RefusesSecondRunAndNullRoutine) {
  URecordingLog log(63);
  Job job;
  UThread t;
  EXPECT_FALSE(t.run(nullptr, &job));
  EXPECT_TRUE(Logged(log, "a_runProc is NULL"));
  EXPECT_FALSE(t.run()) << "no routine stored";
  EXPECT_TRUE(Logged(log, "m_runProc is NULL"));

  ASSERT_TRUE(t.run(GatedRoutine, &job));
  EXPECT_FALSE(t.run());
  EXPECT_FALSE(t.run(Return5, nullptr));
  EXPECT_TRUE(Logged(log, "1, \\thread.cpp"));
  EXPECT_TRUE(Logged(log, "Thread is not finished yet"));
  job.gate.set();
  ASSERT_TRUE(t.wait(INFINITE));

  EXPECT_TRUE(t.run(Return5, nullptr));
  EXPECT_TRUE(Logged(log, "2, \\thread.cpp"));
  EXPECT_TRUE(Logged(log, "Thread run routine reset."));
  ASSERT_TRUE(t.wait(INFINITE));
  EXPECT_EQ(5u, t.getExitCode());
}

TEST(UThread, ConstructorStartsAtOnce) {
  UThread t(Return5, nullptr);
  ASSERT_TRUE(t.wait(INFINITE));
  EXPECT_EQ(5u, t.getExitCode());
}

TEST(UThread, TerminateOnThreadThatNeverRan) {
  URecordingLog log(112);
  UThread t;
  EXPECT_FALSE(t.terminate(3));
  EXPECT_TRUE(log.lines.empty());
}

DWORD WINAPI RaiseUException(LPVOID) { U_THROW(u"Test::raise", u"EXCEPTION - %s", u"routine failed"); }
DWORD WINAPI RaiseStandard(LPVOID) { throw std::runtime_error("standard failure"); }
DWORD WINAPI EndThread(LPVOID) { _endthreadex(9); }

TEST(UThread, RoutineEndingByExceptionOrThreadExitFinishes) {
  struct Case {
    const char* what;
    LPTHREAD_START_ROUTINE routine;
    const char* logged;
  } cases[] = {
      {"UException", RaiseUException, "EXCEPTION caught: UThread::internal_run_proc"},
      {"standard exception", RaiseStandard, "UThread::internal_run_proc, standard failure"},
      // The thread's unwind must pass the routine's boundary, not be swallowed by it.
      {"_endthreadex", EndThread, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    URecordingLog log(63);
    UThread t;
    ASSERT_TRUE(t.run(c.routine, nullptr));
    ASSERT_TRUE(t.wait(INFINITE));
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(0u, t.getExitCode());
    if (c.logged) {
      EXPECT_TRUE(Logged(log, c.logged));
    }
  }
}

DWORD WINAPI IgnoreStop(LPVOID arg) {
  auto* job = static_cast<Job*>(arg);
  job->gate.wait(INFINITE);
  job->sawStop = UThread::stopRequested();
  job->done.set();
  return 1;
}

DWORD WINAPI HonourStop(LPVOID) {
  while (!UThread::stopRequested()) Sleep(1);
  return 2;
}

// A routine that ignores the stop request is stopped the forced way: its blocking call returns,
// and the destructor returns only once the routine has.
TEST(UThread, DestructorForcesRoutineThatIgnoresStopRequest) {
  URecordingLog log(63);
  Job job;
  DWORD tid = 0;
  {
    auto t = std::make_unique<UThread>();
    t->setFinishTimeout(20);
    ASSERT_TRUE(t->run(IgnoreStop, &job));
    tid = t->getThreadId();
  }
  EXPECT_EQ(WAIT_OBJECT_0, job.done.wait(0)) << "the routine ended before the destructor returned";
  EXPECT_TRUE(job.sawStop);
  std::string id = std::to_string(tid);
  EXPECT_TRUE(Logged(log, "2, \\thread.cpp"));
  EXPECT_TRUE(Logged(log, "Thread is not finished yet - terminate(Thread ID), " + id));
  EXPECT_TRUE(Logged(log, "Working thread was terminated(Thread ID), " + id));
  EXPECT_FALSE(Logged(log, "overdue"));
}

TEST(UThread, DestructorStopsCooperativeRoutineWithoutForcingIt) {
  URecordingLog log(63);
  {
    UThread t(HonourStop, nullptr);
    EXPECT_TRUE(t.isRunning());
  }
  EXPECT_FALSE(Logged(log, "terminate"));
}

TEST(UThread, TerminateEndsBlockedRoutineBeforeReturning) {
  Job job;
  UThread t;
  ASSERT_TRUE(t.run(IgnoreStop, &job));
  EXPECT_TRUE(t.terminate(42));
  EXPECT_EQ(WAIT_OBJECT_0, job.done.wait(0));
  EXPECT_TRUE(job.sawStop);
  EXPECT_FALSE(t.isRunning());
  EXPECT_TRUE(t.wait(0));
  EXPECT_EQ(42u, t.getExitCode());
  EXPECT_FALSE(t.terminate(1)) << "nothing runs any more";
  ASSERT_TRUE(t.run(Return5, nullptr));
  ASSERT_TRUE(t.wait(INFINITE));
  EXPECT_EQ(5u, t.getExitCode());
}

// An active object as the system builds them: it holds its UThread (declared last, so destroyed
// first) and gives the routine itself; the routine uses the object whenever an outside event
// comes. Destroying the object while the routine waits must never leave the routine running
// against the freed object.
struct Active {
  explicit Active(HANDLE outside) : outside(outside) {}
  static DWORD WINAPI Routine(LPVOID arg) {
    auto* self = static_cast<Active*>(arg);
    while (WaitForSingleObject(self->outside, INFINITE) == WAIT_OBJECT_0) ++self->events;
    self->ended = true;
    return 0;
  }
  HANDLE outside;
  int events = 0;
  bool ended = false;
  UThread thread;
};

TEST(UThread, OwnerIsNeverUsedAfterItsDestruction) {
  URecordingLog log(63);
  UEvent outside(false, false);
  auto* active = new Active(outside.getHandle());
  active->thread.setFinishTimeout(20);
  ASSERT_TRUE(active->thread.run(Active::Routine, active));
  delete active;
  EXPECT_TRUE(Logged(log, "Working thread was terminated(Thread ID)"));
  // Were the routine still running, this would have it write to the freed object.
  outside.set();
  Sleep(20);
  EXPECT_EQ(WAIT_OBJECT_0, outside.wait(0)) << "no routine is left to take the event";
}

// A routine that never blocks cannot be stopped by its blocking calls: the destructor keeps
// waiting for it, and says so, rather than return while it runs.
DWORD WINAPI SpinUntilReleased(LPVOID arg) {
  auto* release = static_cast<std::atomic<bool>*>(arg);
  while (!*release) Sleep(1);  // returns at once once the thread is stopped
  return 3;
}

TEST(UThread, OverdueRoutineIsLoggedAndWaitedFor) {
  URecordingLog log(63);
  std::atomic<bool> release{false};
  std::atomic<bool> released{false};
  std::atomic<DWORD> tid{0};
  const std::string overdue = "Working thread is overdue, still waiting for it to end (Thread ID, ms), ";
  std::thread releaser([&] {
    // Two overdue records: the destructor went on waiting after the first.
    log.WaitForLine(overdue);
    log.WaitForLine(overdue + std::to_string(tid.load()) + ", 40");
    released = true;
    release = true;
  });
  {
    UThread t;
    t.setFinishTimeout(20);
    ASSERT_TRUE(t.run(SpinUntilReleased, &release));
    tid = t.getThreadId();
  }
  EXPECT_TRUE(released) << "the destructor returned while the routine still ran";
  releaser.join();
  EXPECT_TRUE(Logged(log, "Working thread is overdue, still waiting for it to end (Thread ID, ms)"));
  EXPECT_TRUE(Logged(log, "Working thread was terminated(Thread ID)"));
}

// A routine that destroys its own UThread cannot wait for itself: the UThread lets it go on,
// and the routine's end touches nothing of it.
struct SelfOwned {
  UThread* thread = new UThread;
  UEvent done{true, false};
};

DWORD WINAPI DeleteOwnThreadObject(LPVOID arg) {
  auto* owned = static_cast<SelfOwned*>(arg);
  delete owned->thread;
  owned->done.set();
  return 0;
}

TEST(UThread, RoutineMayDestroyItsOwnThreadObject) {
  URecordingLog log(63);
  SelfOwned owned;
  owned.thread->setFinishTimeout(20);
  ASSERT_TRUE(owned.thread->run(DeleteOwnThreadObject, &owned));
  ASSERT_EQ(WAIT_OBJECT_0, owned.done.wait(INFINITE));
  EXPECT_FALSE(Logged(log, "terminate(Thread ID)")) << "no wait for itself";
  EXPECT_FALSE(Logged(log, "is not in the signaled state")) << "its own handle closed without an error";
}

TEST(URTCTimerResolutionSetterWin, SelectsAtLeastTheMinimumAndEndsIt) {
  struct Case {
    UINT minimum, requested, selected;
  } cases[] = {{1, 1, 1}, {2, 1, 2}, {1, 5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minimum);
    vemto_platform::SetTimerDevCaps(c.minimum, 1000000);
    {
      URTCTimerResolutionSetterWin setter(c.requested);
      EXPECT_EQ(c.selected, setter.selectedPeriod());
      EXPECT_EQ(1, vemto_platform::ActiveTimerPeriodCount(c.selected));
    }
    EXPECT_EQ(0, vemto_platform::ActiveTimerPeriodCount(c.selected));
  }
  vemto_platform::SetTimerDevCaps(1, 1000000);
  // A period the timer refuses is not begun, and nothing is ended later.
  URTCTimerResolutionSetterWin refused(2000000);
  EXPECT_EQ(0u, refused.selectedPeriod());
}

}  // namespace
