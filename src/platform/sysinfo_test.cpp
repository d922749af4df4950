/*
 * Tests that check the system-information calls against what the host kernel reports directly. The
 * computer name's NetBIOS and DNS forms are checked against gethostname, the processor count and
 * page size against sysconf, and the UTC clock against time(). Module lookup is checked by library
 * name. Most tests also drive the buffer-size protocol and check the error GetLastError reports
 * for bad input.
 */
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "platform/utf.h"
#include "platform/windows.h"

namespace {

// The buffer is zeroed and gethostname is given one byte less than its size, so the last byte
// stays zero and the string is terminated even if the name is cut short.
std::string KernelHostName() {
  char buf[256] = {};
  gethostname(buf, sizeof(buf) - 1);
  return buf;
}

}  // namespace

TEST(GetComputerName, NetBiosFormAndSizeProtocol) {
  // The expected NetBIOS form is the part before the first dot, cut to 15 characters and then
  // upper-cased. For example "web1.lan" becomes "web1" and then "WEB1", and a 20-character name
  // with no dot keeps its first 15 characters.
  std::string expected = KernelHostName().substr(0, KernelHostName().find('.')).substr(0, MAX_COMPUTERNAME_LENGTH);
  for (auto& c : expected) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  ASSERT_FALSE(expected.empty());

  WCHAR buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(buf, &size));
  EXPECT_EQ(expected, vemto_platform::Utf16ToUtf8(buf));
  EXPECT_EQ(expected.size(), size);

  // A one-character buffer cannot hold a character and the terminator. The call must leave the
  // buffer untouched (the 'z' is checked) and report the size needed, terminator included.
  WCHAR small[1] = {u'z'};
  size = 1;
  EXPECT_FALSE(GetComputerNameW(small, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_OVERFLOW), GetLastError());
  EXPECT_EQ(expected.size() + 1, size);
  EXPECT_EQ(u'z', small[0]);

  // A null size pointer is refused outright.
  EXPECT_FALSE(GetComputerNameW(buf, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(GetComputerNameEx, DnsFormsFromTheKernelName) {
  const std::string full = KernelHostName();
  const size_t dot = full.find('.');
  // When the name has no dot, find gives npos. The host forms then expect the whole name, and the
  // domain form expects an empty string.
  struct Case {
    COMPUTER_NAME_FORMAT format;
    std::string expected;
  } cases[] = {
      {ComputerNameDnsHostname, full.substr(0, dot)},
      {ComputerNamePhysicalDnsHostname, full.substr(0, dot)},
      {ComputerNameDnsDomain, dot == std::string::npos ? "" : full.substr(dot + 1)},
      {ComputerNamePhysicalDnsFullyQualified, full},
  };
  for (const auto& c : cases) {
    // A zero size with a null buffer asks for the size needed, which must count the terminator. A
    // buffer of exactly that size must then succeed, and the size reported back must not count it.
    DWORD size = 0;
    EXPECT_FALSE(GetComputerNameExW(c.format, nullptr, &size)) << c.format;
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(c.expected.size() + 1, size);
    std::u16string buf(size, u'\0');
    ASSERT_TRUE(GetComputerNameExW(c.format, &buf[0], &size));
    EXPECT_EQ(c.expected.size(), size);
    EXPECT_EQ(c.expected, vemto_platform::Utf16ToUtf8(buf.c_str()));
  }
  // ComputerNameMax is only the bound of the formats, not a format, so it must be refused.
  DWORD size = 10;
  WCHAR buf[10];
  EXPECT_FALSE(GetComputerNameExW(ComputerNameMax, buf, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(GetSystemInfo, HostProcessors) {
  SYSTEM_INFO si, native;
  GetSystemInfo(&si);
  GetNativeSystemInfo(&native);
  // The count must be the processors currently online, and the native view must agree with it.
  EXPECT_EQ(static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)), si.dwNumberOfProcessors);
  EXPECT_EQ(si.dwNumberOfProcessors, native.dwNumberOfProcessors);
#if defined(__x86_64__)
  EXPECT_EQ(PROCESSOR_ARCHITECTURE_AMD64, si.wProcessorArchitecture);
#endif
  EXPECT_EQ(static_cast<DWORD>(sysconf(_SC_PAGESIZE)), si.dwPageSize);
}

TEST(GetSystemTime, IsUtcWithMilliseconds) {
  SYSTEMTIME st;
  // The reported time, turned back into seconds by timegm (UTC), must fall between two time()
  // readings taken around the call.
  time_t before = time(nullptr);
  GetSystemTime(&st);
  time_t after = time(nullptr);
  struct tm tm = {};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  time_t t = timegm(&tm);
  EXPECT_LE(before, t);
  EXPECT_GE(after, t);
  EXPECT_LT(st.wMilliseconds, 1000);
  EXPECT_EQ(tm.tm_wday, st.wDayOfWeek);  // timegm normalised tm and set the weekday
}

TEST(GetModuleHandleEx, FindsTheLayersLibrariesByName) {
  HMODULE kernel = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(0, u"KERNEL32.DLL", &kernel));
  EXPECT_NE(nullptr, GetProcAddress(kernel, "GetComputerNameExW"));
  EXPECT_NE(nullptr, GetProcAddress(kernel, "GetNativeSystemInfo"));
  EXPECT_EQ(nullptr, GetProcAddress(kernel, "IsWow64Process"));  // a native process: no WOW64 layer
  // The handle is preset to a non-null value so the test sees the failed lookup reset it to null.
  HMODULE none = reinterpret_cast<HMODULE>(1);
  EXPECT_FALSE(GetModuleHandleExW(0, u"nosuch.dll", &none));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  EXPECT_FALSE(GetModuleHandleExW(0, u"kernel32", nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}
