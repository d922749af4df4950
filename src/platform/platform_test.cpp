#include <gtest/gtest.h>

#include <thread>

#include "platform/windows.h"

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_MORE_DATA);
  DWORD seenByOther = 1;
  std::thread t([&] { seenByOther = GetLastError(); SetLastError(ERROR_ACCESS_DENIED); });
  t.join();
  EXPECT_EQ(0u, seenByOther);
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
}

TEST(Types, WindowsSizesAndValues) {
  static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(BOOL) == 4, "32-bit integers");
  static_assert(sizeof(WCHAR) == 2, "UTF-16 code units");
  static_assert(sizeof(HANDLE) == sizeof(void*), "pointer-sized handles");
  EXPECT_EQ(static_cast<HRESULT>(0x80070005), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(S_OK, HRESULT_FROM_WIN32(ERROR_SUCCESS));
}

TEST(Interlocked, ReturnsWindowsValues) {
  LONG v = 5;
  EXPECT_EQ(6, InterlockedIncrement(&v));
  EXPECT_EQ(6, InterlockedExchange(&v, 9));
  EXPECT_EQ(9, InterlockedCompareExchange(&v, 1, 7));  // no match: unchanged, returns old
  EXPECT_EQ(9, InterlockedCompareExchange(&v, 1, 9));
  EXPECT_EQ(1, v);
  EXPECT_EQ(1, InterlockedExchangeAdd(&v, 10));
  EXPECT_EQ(11, v);
}
