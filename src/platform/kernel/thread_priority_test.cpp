// The priority-boost setting: kept per thread, through the pseudo handle and a thread's handle.
#include <gtest/gtest.h>

#include "platform/windows.h"

namespace {

struct Seen {
  BOOL initial = 7;
  BOOL afterSet = 7;
  HANDLE proceed = nullptr;
};

DWORD WINAPI SetOwnBoost(LPVOID p) {
  auto* seen = static_cast<Seen*>(p);
  GetThreadPriorityBoost(GetCurrentThread(), &seen->initial);
  SetThreadPriorityBoost(GetCurrentThread(), TRUE);
  GetThreadPriorityBoost(GetCurrentThread(), &seen->afterSet);
  WaitForSingleObject(seen->proceed, INFINITE);
  return 0;
}

TEST(ThreadPriorityBoost, KeptPerThreadAndSeenThroughItsHandle) {
  Seen seen;
  seen.proceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, SetOwnBoost, &seen, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  // The worker's setting, read from here through its handle once it has made it.
  BOOL disabled = FALSE;
  for (int i = 0; i < 2000 && !disabled; ++i) {
    ASSERT_TRUE(GetThreadPriorityBoost(thread, &disabled));
    if (!disabled) Sleep(1);
  }
  EXPECT_TRUE(disabled);
  // This thread's own setting is untouched.
  BOOL mine = 7;
  ASSERT_TRUE(GetThreadPriorityBoost(GetCurrentThread(), &mine));
  EXPECT_FALSE(mine);
  // Set through the handle, read back.
  ASSERT_TRUE(SetThreadPriorityBoost(thread, FALSE));
  ASSERT_TRUE(GetThreadPriorityBoost(thread, &disabled));
  EXPECT_FALSE(disabled);
  SetEvent(seen.proceed);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
  EXPECT_FALSE(seen.initial);
  EXPECT_TRUE(seen.afterSet);

  HANDLE event = seen.proceed;  // no thread behind it
  EXPECT_FALSE(SetThreadPriorityBoost(event, TRUE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(GetThreadPriorityBoost(event, &disabled));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  CloseHandle(thread);
  CloseHandle(event);
}

TEST(ThreadPriorityBoost, ThreadTheLayerDidNotStartKeepsItsOwn) {
  BOOL value = 7;
  ASSERT_TRUE(SetThreadPriorityBoost(GetCurrentThread(), TRUE));
  ASSERT_TRUE(GetThreadPriorityBoost(GetCurrentThread(), &value));
  EXPECT_TRUE(value);
  ASSERT_TRUE(SetThreadPriorityBoost(GetCurrentThread(), FALSE));
  ASSERT_TRUE(GetThreadPriorityBoost(GetCurrentThread(), &value));
  EXPECT_FALSE(value);
  EXPECT_FALSE(GetThreadPriorityBoost(GetCurrentThread(), nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOACCESS), GetLastError());
}

}  // namespace
