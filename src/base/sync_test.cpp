/*
 * Exercises the synchronization wrappers: UEvent reset modes, UMutex waits alone and with a second
 * handle, named mutexes, the UAutoSync scope lock over a mutex and a critical section, and
 * USemaphore counts. Each competing wait runs on a helper thread that is joined at once, because a
 * mutex or critical section lets its owning thread in again. An abandoned mutex is made by letting
 * a helper thread end while it still holds one. Failure paths are checked through the thrown
 * UException and through the lines a URecordingLog captures while it is alive.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/testing/test_root.h"

namespace {

// Matches text anywhere inside a recorded line, so a function name within a longer record counts.
bool Logged(const URecordingLog& log, const std::string& text) {
  for (const auto& line : log.lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(UEvent, ResetModes) {
  struct Case {
    bool manual;
    // What a second zero-time wait returns right after a successful one: an auto-reset event was
    // consumed by the first wait and times out, while a manual one stays signaled until reset.
    DWORD secondWait;
  } cases[] = {{false, WAIT_TIMEOUT}, {true, WAIT_OBJECT_0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    UEvent e(c.manual, false);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), e.wait(0));
    EXPECT_TRUE(e.set());
    EXPECT_EQ(WAIT_OBJECT_0, e.wait(0));
    EXPECT_EQ(c.secondWait, e.wait(0));
    EXPECT_TRUE(e.reset());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), e.wait(0));
  }
  UEvent set(true, true);
  EXPECT_EQ(WAIT_OBJECT_0, set.wait(0));
}

// Takes the mutex on another thread and ends that thread without releasing it.
void AbandonOnOtherThread(UMutex& m) {
  std::thread([&] { EXPECT_EQ(WAIT_OBJECT_0, m.Acquire(INFINITE)); }).join();
}

TEST(UMutex, AcquireWithSecondHandle) {
  UMutex m(false);
  UEvent stop(true, false);
  EXPECT_EQ(WAIT_OBJECT_0, m.Acquire(stop.getHandle(), 0)) << "a free mutex comes first";
  m.Release();

  DWORD result = 0;
  std::thread([&] { result = m.Acquire(nullptr, 0); }).join();  // no second handle
  EXPECT_EQ(WAIT_OBJECT_0, result);  // the thread took it and ended: now abandoned
  // Taking an abandoned mutex makes this thread its owner, so the helper threads below cannot get
  // it until the release further down.
  EXPECT_EQ(WAIT_ABANDONED, m.Acquire(stop.getHandle(), 0));

  stop.set();
  // The wait returns the index of the handle that ended it, so 1 means the stop event won over the
  // mutex this thread holds.
  std::thread([&] { result = m.Acquire(stop.getHandle(), 20); }).join();
  EXPECT_EQ(1u, result) << "held by this thread, so the stop signal wins";
  std::thread([&] { result = m.Acquire(nullptr, 20); }).join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), result);
  m.Release();

  UMutex other(false);
  AbandonOnOtherThread(other);
  // Owned by this thread from creation, so the helper's wait can only end through the second
  // handle.
  UMutex held(true);
  std::thread([&] { result = held.Acquire(other.getHandle(), 0); }).join();
  EXPECT_EQ(static_cast<DWORD>(-1), result) << "an abandoned second handle is a failure";
}

TEST(UMutex, NamedMutexesShareTheirObject) {
  vemto_platform::TestRoot root;
  UMutex a(nullptr, true, u"sync-base-test");
  UMutex b(nullptr, false, u"sync-base-test");
  DWORD result = 0;
  std::thread([&] { result = b.Acquire(0); }).join();
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), result);
  a.Release();
  std::thread([&] {
    result = b.Acquire(0);
    // Released before the thread ends, so the mutex is not left abandoned.
    b.Release();
  }).join();
  EXPECT_EQ(WAIT_OBJECT_0, result);
}

TEST(UAutoSync, MutexTimeOutRaises) {
  URecordingLog log(63);
  UMutex m(false);
  UEvent taken(true, false), done(true, false);
  std::thread holder([&] {
    m.Acquire(INFINITE);
    taken.set();
    done.wait(INFINITE);
    m.Release();
  });
  taken.wait(INFINITE);
  bool raised = false;
  try {
    UAutoSync lock(&m, 50);
  } catch (const UException& e) {
    raised = true;
    EXPECT_EQ(-1, e.getErrorCode());
    EXPECT_STREQ("EXCEPTION - Acquire() failed", e.what());
  }
  // Must come before the join: the holder keeps the mutex while it waits on done, so joining first
  // would never return.
  done.set();
  holder.join();
  EXPECT_TRUE(raised);
  EXPECT_TRUE(Logged(log, "UAutoSync::UAutoSync"));
}

TEST(UAutoSync, AbandonedMutexCountsAsAcquired) {
  UMutex m(false);
  AbandonOnOtherThread(m);
  {
    // Succeeds although the mutex is abandoned; the lock owns it until the closing brace.
    UAutoSync lock(&m, 100);
    DWORD result = 0;
    std::thread([&] { result = m.Acquire(0); }).join();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), result) << "held inside the scope";
  }
  DWORD result = 0;
  std::thread([&] {
    result = m.Acquire(0);
    m.Release();
  }).join();
  EXPECT_EQ(WAIT_OBJECT_0, result) << "released at the end of the scope";
}

TEST(UAutoSync, CriticalSectionIsReentrant) {
  UCriticalSection cs;
  BOOL other = TRUE;
  {
    // The cast value equals INFINITE; the same thread enters twice, so the two locks nest.
    UAutoSync outer(&cs, static_cast<DWORD>(-1));
    UAutoSync inner(&cs, static_cast<DWORD>(-1));
    std::thread([&] { other = TryEnterCriticalSection(cs.getCriticalSection()); }).join();
    EXPECT_FALSE(other);
  }
  std::thread([&] {
    other = TryEnterCriticalSection(cs.getCriticalSection());
    // Leaves again on success so the section is not left owned by a finished thread.
    if (other) cs.Unlock();
  }).join();
  EXPECT_TRUE(other);
}

TEST(USemaphore, ReleaseBeyondMaximumChangesNothing) {
  USemaphore s(0, 1);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), s.Acquire(0));
  EXPECT_TRUE(s.Release());
  // The count is already at its maximum of 1, so this release fails and leaves the count at 1, as
  // the two acquisitions below show.
  EXPECT_FALSE(s.Release());
  EXPECT_EQ(WAIT_OBJECT_0, s.Acquire(0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), s.Acquire(0));
}

TEST(USemaphore, BadCountsRaise) {
  URecordingLog log(63);
  // An initial count of 2 above the maximum of 1 makes creation fail inside the constructor, which
  // logs and throws.
  EXPECT_THROW(USemaphore(2, 1), UException);
  EXPECT_TRUE(Logged(log, "CreateSemaphore() failed"));
}

}  // namespace
