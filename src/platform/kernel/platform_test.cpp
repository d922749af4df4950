/*
 * Tests platform behaviour that programs depend on: the last error and impersonation being per
 * thread, Windows type sizes, run-time heap block sizes, Interlocked return values, UTF
 * conversions with replacement of invalid input, SID mapping from user ids, process tokens and
 * privileges, and the debug privilege following the CAP_SYS_PTRACE capability. The tests that need
 * root skip otherwise.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/windows.h"

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_MORE_DATA);
  DWORD seenByOther = 1;
  // A new thread starts with a last error of 0, and its own SetLastError must not reach the main
  // thread.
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

TEST(Memory, BlockSizesOfTheRunTimeHeap) {
  void* block = std::malloc(1000);
  EXPECT_GE(_msize(block), 1000u);
  std::free(block);
  auto* object = new std::string(100, 'x');
  // For an object made with new, _msize measures the object's own block; the 100 characters live
  // in a separate buffer the bound below excludes, with 64 bytes left for the allocator's
  // rounding.
  EXPECT_GE(_msize(object), sizeof(std::string));
  EXPECT_LT(_msize(object), sizeof(std::string) + 64) << "the object, not what it holds";
  delete object;
  EXPECT_EQ(static_cast<size_t>(-1), _msize(nullptr));
}

TEST(Interlocked, ReturnsWindowsValues) {
  LONG v = 5;
  // Increment returns the new value, while Exchange, CompareExchange and ExchangeAdd return the
  // value before the change.
  EXPECT_EQ(6, InterlockedIncrement(&v));
  EXPECT_EQ(6, InterlockedExchange(&v, 9));
  EXPECT_EQ(9, InterlockedCompareExchange(&v, 1, 7));  // no match: unchanged, returns old
  EXPECT_EQ(9, InterlockedCompareExchange(&v, 1, 9));
  EXPECT_EQ(1, v);
  EXPECT_EQ(1, InterlockedExchangeAdd(&v, 10));
  EXPECT_EQ(11, v);
}

#include <unistd.h>
#include <thread>

#include "platform/accounts.h"
#include "platform/utf.h"

TEST(Utf, RoundTripsAndReplacesInvalid) {
  // Characters of one, two, three and four UTF-8 bytes, the last one a surrogate pair in UTF-16.
  const std::u16string text = u"a\u00e9\u20ac\U0001F600z";
  std::string narrow = vemto_platform::Utf16ToUtf8(text.c_str());
  EXPECT_EQ("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", narrow);
  EXPECT_EQ(text, vemto_platform::Utf8ToUtf16(narrow.c_str()));
  // A high surrogate with no low one after it becomes one U+FFFD.
  const WCHAR lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ("x\xEF\xBF\xBDy", vemto_platform::Utf16ToUtf8(lone));
  EXPECT_EQ(u"\uFFFD\uFFFDq", vemto_platform::Utf8ToUtf16("\xC0\xAFq"));  // overlong encoding
  EXPECT_EQ(u"ab\uFFFD", vemto_platform::Utf8ToUtf16("ab\xE2\x82"));     // cut sequence
}

TEST(Accounts, SidsMapBothWays) {
  EXPECT_EQ("S-1-5-18", vemto_platform::SidFromUid(0));
  uid_t uid = 0;
  ASSERT_TRUE(vemto_platform::UidFromSid(vemto_platform::SidFromUid(1234), &uid));
  EXPECT_EQ(1234u, uid);
  EXPECT_FALSE(vemto_platform::UidFromSid("S-1-5-32-544", &uid));
}

TEST(Accounts, ImpersonationIsPerThread) {
  // Switching a thread's user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::thread t([] {
    ASSERT_TRUE(vemto_platform::BeginThreadImpersonation(65534, 65534));
    EXPECT_EQ(65534u, vemto_platform::ThreadAccountUid());
    vemto_platform::EndThreadImpersonation();
    EXPECT_EQ(0u, vemto_platform::ThreadAccountUid());
  });
  t.join();
  EXPECT_FALSE(vemto_platform::ThreadIsImpersonating());
}

namespace {

std::u16string TokenSidText(HANDLE token) {
  DWORD size = 0;
  // Two-call pattern: a query with no buffer fails with ERROR_INSUFFICIENT_BUFFER and reports the
  // size needed.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  std::string buffer(size, '\0');
  if (!GetTokenInformation(token, TokenUser, &buffer[0], size, &size)) return u"<failed>";
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(&buffer[0])->User.Sid, &text)) return u"<failed>";
  std::u16string result = text;
  LocalFree(text);
  return result;
}

}  // namespace

TEST(Tokens, TheProcessTokenNamesTheProcessAccountEvenWhileAThreadImpersonates) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  const std::u16string own = vemto_platform::Utf8ToUtf16(vemto_platform::SidFromUid(geteuid()).c_str());
  EXPECT_EQ(own, TokenSidText(token));
  if (geteuid() == 0) {
    std::thread t([&] {
      ASSERT_TRUE(vemto_platform::BeginThreadImpersonation(65534, 65534));
      // Under root the process account is uid 0, so even while this thread impersonates uid 65534
      // the process token still gives S-1-5-18.
      EXPECT_EQ(u"S-1-5-18", TokenSidText(token));
      vemto_platform::EndThreadImpersonation();
    });
    t.join();
  }
  // The right asked for at opening is the one that counts.
  TOKEN_PRIVILEGES privileges = {1, {{{20, 0}, SE_PRIVILEGE_ENABLED}}};
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_TRUE(CloseHandle(token));

  HANDLE other = nullptr;
  // A handle that is not the current process is refused with access denied.
  EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1234)), TOKEN_QUERY, &other));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST(Tokens, PrivilegeNamesAndSidTexts) {
  LUID luid = {0, 0};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &luid));
  EXPECT_EQ(20u, luid.LowPart);
  // An empty system name works like null, and the privilege name matches without regard to case.
  EXPECT_TRUE(LookupPrivilegeValueW(u"", u"sedebugprivilege", &luid));
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeNoSuchPrivilege", &luid));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE), GetLastError());

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &sid));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
  EXPECT_EQ(std::u16string(u"S-1-5-32-544"), text);
  LocalFree(text);
  FreeSid(sid);
  EXPECT_FALSE(ConvertSidToStringSidW(nullptr, &text));
}

// The debug privilege follows CAP_SYS_PTRACE: enabled where the process holds it, and reported
// as not assigned where it does not (a child that gave the capability up).
TEST(Tokens, EnablingTheDebugPrivilegeFollowsTheCapability) {
  // Opens the process token with the adjust right, applies the attributes to privilege 20 and
  // reports both the result and the last error, read at once because a TRUE result can still carry
  // ERROR_NOT_ALL_ASSIGNED.
  auto adjust = [](DWORD attributes, DWORD* error) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    TOKEN_PRIVILEGES privileges = {1, {{{20, 0}, attributes}}};
    const BOOL ok = AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    *error = GetLastError();
    CloseHandle(token);
    return ok == TRUE;
  };
  auto effective = [] {
    // Version 3 capability sets take two data structs; CAP_SYS_PTRACE lies in the first, which
    // covers capabilities 0 to 31.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    syscall(SYS_capget, &header, data);
    return (data[0].effective & (1u << CAP_SYS_PTRACE)) != 0;
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The capability is given up in a child so the test process keeps it.
  const pid_t child = fork();
  if (child == 0) {
    // Disabled and enabled again, then given up for good: no longer held.
    DWORD error = 0;
    int code = 0;
    // Each failing step sets its own bit in the exit code, so a non-zero status names the steps
    // that failed.
    if (!adjust(0, &error) || error != ERROR_SUCCESS || effective()) code |= 1;
    if (!adjust(SE_PRIVILEGE_ENABLED, &error) || error != ERROR_SUCCESS || !effective()) code |= 2;
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    syscall(SYS_capget, &header, data);
    // Clearing the permitted set too means the capability cannot be raised again.
    data[0].effective &= ~(1u << CAP_SYS_PTRACE);
    data[0].permitted &= ~(1u << CAP_SYS_PTRACE);
    if (syscall(SYS_capset, &header, data) != 0) code |= 4;
    // With the capability gone, enabling still returns TRUE but reports ERROR_NOT_ALL_ASSIGNED and
    // leaves it off.
    if (!adjust(SE_PRIVILEGE_ENABLED, &error) || error != ERROR_NOT_ALL_ASSIGNED || effective()) code |= 8;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}
