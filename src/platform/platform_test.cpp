/*
 * Checks the platform layer's Windows emulation: that the last error and impersonation are kept
 * per thread, Windows type sizes and HRESULT mapping, Interlocked return values, UTF-8/UTF-16
 * conversion with U+FFFD for bad input, and the mapping between uids and SIDs.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/windows.h"

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_MORE_DATA);
  DWORD seenByOther = 1;
  std::thread t([&] { seenByOther = GetLastError(); SetLastError(ERROR_ACCESS_DENIED); });
  t.join();
  // The new thread starts at 0, and its own SetLastError leaves the main thread's ERROR_MORE_DATA
  // untouched.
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
  // Increment returns the new value; Exchange returns the old one, 6, and leaves 9.
  EXPECT_EQ(6, InterlockedExchange(&v, 9));
  EXPECT_EQ(9, InterlockedCompareExchange(&v, 1, 7));  // no match: unchanged, returns old
  EXPECT_EQ(9, InterlockedCompareExchange(&v, 1, 9));
  EXPECT_EQ(1, v);
  // ExchangeAdd returns the value before adding, 1, and leaves 11.
  EXPECT_EQ(1, InterlockedExchangeAdd(&v, 10));
  EXPECT_EQ(11, v);
}

#include <unistd.h>
#include <thread>

#include "platform/accounts.h"
#include "platform/utf.h"

TEST(Utf, RoundTripsAndReplacesInvalid) {
  const std::u16string text = u"a\u00e9\u20ac\U0001F600z";
  std::string narrow = vemto_platform::Utf16ToUtf8(text.c_str());
  EXPECT_EQ("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", narrow);
  EXPECT_EQ(text, vemto_platform::Utf8ToUtf16(narrow.c_str()));
  const WCHAR lone[] = {u'x', 0xD800, u'y', 0};
  // A lone high surrogate becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ("x\xEF\xBF\xBDy", vemto_platform::Utf16ToUtf8(lone));
  EXPECT_EQ(u"\uFFFD\uFFFDq", vemto_platform::Utf8ToUtf16("\xC0\xAFq"));  // overlong encoding
  EXPECT_EQ(u"ab\uFFFD", vemto_platform::Utf8ToUtf16("ab\xE2\x82"));     // cut sequence
}

TEST(Accounts, SidsMapBothWays) {
  EXPECT_EQ("S-1-5-18", vemto_platform::SidFromUid(0));
  uid_t uid = 0;
  ASSERT_TRUE(vemto_platform::UidFromSid(vemto_platform::SidFromUid(1234), &uid));
  EXPECT_EQ(1234u, uid);
  // A SID that no uid maps to is refused.
  EXPECT_FALSE(vemto_platform::UidFromSid("S-1-5-32-544", &uid));
}

TEST(Accounts, ImpersonationIsPerThread) {
  // Changing a thread's account needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::thread t([] {
    ASSERT_TRUE(vemto_platform::BeginThreadImpersonation(65534, 65534));
    EXPECT_EQ(65534u, vemto_platform::ThreadAccountUid());
    vemto_platform::EndThreadImpersonation();
    EXPECT_EQ(0u, vemto_platform::ThreadAccountUid());
  });
  t.join();
  // The other thread's impersonation never reached the main thread.
  EXPECT_FALSE(vemto_platform::ThreadIsImpersonating());
}
