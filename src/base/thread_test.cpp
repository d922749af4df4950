#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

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

TEST(UThread, DestructorLeavesRoutineThatIgnoresStop) {
  URecordingLog log(63);
  Job job;  // outlives the thread object, as a routine's own state must
  DWORD tid = 0;
  {
    auto t = std::make_unique<UThread>();
    t->setFinishTimeout(20);
    ASSERT_TRUE(t->run(IgnoreStop, &job));
    tid = t->getThreadId();
  }
  std::string id = std::to_string(tid);
  EXPECT_TRUE(Logged(log, "2, \\thread.cpp"));
  EXPECT_TRUE(Logged(log, "Thread is not finished yet - terminate(Thread ID), " + id));
  EXPECT_TRUE(Logged(log, "Working thread was terminated(Thread ID), " + id));
  // The left thread goes on and ends on its own without touching the destroyed object.
  job.gate.set();
  ASSERT_EQ(WAIT_OBJECT_0, job.done.wait(INFINITE));
  EXPECT_TRUE(job.sawStop);
}

TEST(UThread, DestructorStopsCooperativeRoutineWithoutLeavingIt) {
  URecordingLog log(63);
  {
    UThread t(HonourStop, nullptr);
    EXPECT_TRUE(t.isRunning());
  }
  EXPECT_FALSE(Logged(log, "terminate"));
}

TEST(UThread, TerminateLeavesThreadAndCountsAsFinished) {
  Job job;
  UThread t;
  ASSERT_TRUE(t.run(IgnoreStop, &job));
  EXPECT_TRUE(t.terminate(42));
  EXPECT_FALSE(t.isRunning());
  EXPECT_TRUE(t.wait(0));
  EXPECT_EQ(42u, t.getExitCode());
  // The object can run a new thread while the left one still runs.
  ASSERT_TRUE(t.run(Return5, nullptr));
  ASSERT_TRUE(t.wait(INFINITE));
  EXPECT_EQ(5u, t.getExitCode());
  job.gate.set();
  ASSERT_EQ(WAIT_OBJECT_0, job.done.wait(INFINITE));
  EXPECT_TRUE(job.sawStop);
  EXPECT_EQ(5u, t.getExitCode()) << "the left thread's end changes nothing";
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
