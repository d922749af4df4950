/*
 * Checks the system-information and version calls against the host they run on. The name tests
 * rebuild the expected names from gethostname the same way the code does. They also exercise the
 * size protocol: a short or null buffer reports the needed length, and a filled buffer reports the
 * length without its terminator. The version tests write values into the registry version key
 * through the registry API. They then read them back through GetVersionExW, the registry and the
 * comparison helpers, relying on the seeding GetVersionExW does for missing values.
 */
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace {

std::string KernelHostName() {
  char buf[256] = {};
  gethostname(buf, sizeof(buf) - 1);
  return buf;
}

}  // namespace

TEST(GetComputerName, NetBiosFormAndSizeProtocol) {
  vemto_platform::TestRoot root;
  // The NetBIOS form is the name up to the first dot, cut to MAX_COMPUTERNAME_LENGTH and
  // upper-cased.
  std::string expected = KernelHostName().substr(0, KernelHostName().find('.')).substr(0, MAX_COMPUTERNAME_LENGTH);
  for (auto& c : expected) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  ASSERT_FALSE(expected.empty());

  // A buffer of MAX_COMPUTERNAME_LENGTH + 1 always fits the cut name plus its terminator.
  WCHAR buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(buf, &size));
  EXPECT_EQ(expected, vemto_platform::Utf16ToUtf8(buf));
  EXPECT_EQ(expected.size(), size);

  // A one-character buffer cannot hold even a one-letter name with its terminator. The call must
  // report the full size and leave the buffer untouched, which the u'z' check shows.
  WCHAR small[1] = {u'z'};
  size = 1;
  EXPECT_FALSE(GetComputerNameW(small, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BUFFER_OVERFLOW), GetLastError());
  EXPECT_EQ(expected.size() + 1, size);
  EXPECT_EQ(u'z', small[0]);

  // A null size pointer is refused even when a buffer is given.
  EXPECT_FALSE(GetComputerNameW(buf, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(GetComputerNameEx, DnsFormsFromTheKernelName) {
  vemto_platform::TestRoot root;
  const std::string full = KernelHostName();
  const size_t dot = full.find('.');
  struct Case {
    COMPUTER_NAME_FORMAT format;
    std::string expected;
  } cases[] = {
      {ComputerNameDnsHostname, full.substr(0, dot)},
      {ComputerNamePhysicalDnsHostname, full.substr(0, dot)},
      {ComputerNameDnsDomain, dot == std::string::npos ? "" : full.substr(dot + 1)},
      {ComputerNamePhysicalDnsFullyQualified, full},
  };
  // Each format is asked twice: first with no buffer and size 0 to learn the length with
  // terminator, then with exactly that many characters.
  for (const auto& c : cases) {
    DWORD size = 0;
    EXPECT_FALSE(GetComputerNameExW(c.format, nullptr, &size)) << c.format;
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(c.expected.size() + 1, size);
    // Sized from the first answer, so the second call has room for the terminator.
    std::u16string buf(size, u'\0');
    ASSERT_TRUE(GetComputerNameExW(c.format, &buf[0], &size));
    EXPECT_EQ(c.expected.size(), size);
    EXPECT_EQ(c.expected, vemto_platform::Utf16ToUtf8(buf.c_str()));
  }
  DWORD size = 10;
  WCHAR buf[10];
  // ComputerNameMax is past the last real format and must be rejected.
  EXPECT_FALSE(GetComputerNameExW(ComputerNameMax, buf, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(GetSystemInfo, HostProcessors) {
  vemto_platform::TestRoot root;
  SYSTEM_INFO si, native;
  GetSystemInfo(&si);
  GetNativeSystemInfo(&native);
  // Both records come from the same host values, so the processor counts match sysconf and each
  // other.
  EXPECT_EQ(static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)), si.dwNumberOfProcessors);
  EXPECT_EQ(si.dwNumberOfProcessors, native.dwNumberOfProcessors);
#if defined(__x86_64__)
  EXPECT_EQ(PROCESSOR_ARCHITECTURE_AMD64, si.wProcessorArchitecture);
#endif
  EXPECT_EQ(static_cast<DWORD>(sysconf(_SC_PAGESIZE)), si.dwPageSize);
}

TEST(GetSystemTime, IsUtcWithMilliseconds) {
  vemto_platform::TestRoot root;
  SYSTEMTIME st;
  // The precise clock on both sides: time() reads a coarse clock that may still show the
  // previous second.
  auto now = [] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  // The call's seconds must fall between two readings of the same clock taken around it.
  time_t before = now();
  GetSystemTime(&st);
  time_t after = now();
  struct tm tm = {};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  // timegm reads the fields as UTC, so a result in local time would fall outside the window unless
  // the zone is UTC.
  time_t t = timegm(&tm);
  EXPECT_LE(before, t);
  EXPECT_GE(after, t);
  EXPECT_LT(st.wMilliseconds, 1000);
  EXPECT_EQ(tm.tm_wday, st.wDayOfWeek);  // timegm normalised tm and set the weekday
}

TEST(GetModuleHandleEx, FindsTheLayersLibrariesByName) {
  vemto_platform::TestRoot root;
  HMODULE kernel = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(0, u"KERNEL32.DLL", &kernel));
  EXPECT_NE(nullptr, GetProcAddress(kernel, "GetComputerNameExW"));
  EXPECT_NE(nullptr, GetProcAddress(kernel, "GetNativeSystemInfo"));
  EXPECT_EQ(nullptr, GetProcAddress(kernel, "IsWow64Process"));  // a native process: no WOW64 layer
  HMODULE none = reinterpret_cast<HMODULE>(1);
  // A failed lookup must clear the handle, so the handle starts at a non-null value.
  EXPECT_FALSE(GetModuleHandleExW(0, u"nosuch.dll", &none));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  EXPECT_FALSE(GetModuleHandleExW(0, u"kernel32", nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}


namespace {

// Writes a string value into the version key of the chosen registry view, creating the key if
// needed; the byte count includes the terminator, at two bytes per character.
void SetVersionText(REGSAM view, LPCWSTR name, const std::u16string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                           nullptr, 0, KEY_SET_VALUE | view, nullptr, &k, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                          static_cast<DWORD>((value.size() + 1) * 2)));
  RegCloseKey(k);
}

// The extended record as GetVersionExW fills it.
bool QueryVersion(OSVERSIONINFOEXW* v) {
  *v = OSVERSIONINFOEXW{};
  // GetVersionExW chooses the record form by this size, so it must be the extended size.
  v->dwOSVersionInfoSize = sizeof(*v);
  return GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(v)) != FALSE;
}

void ExpectVersion(const OSVERSIONINFOEXW& v, DWORD major, DWORD minor, DWORD build) {
  EXPECT_EQ(major, v.dwMajorVersion);
  EXPECT_EQ(minor, v.dwMinorVersion);
  EXPECT_EQ(build, v.dwBuildNumber);
}

// Numbers are written only to the 64-bit view, the one GetVersionExW reads.
void SetVersionNumber(LPCWSTR name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                           nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr));
  // A REG_DWORD of exactly four bytes, the only form ReadNumber accepts.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
  RegCloseKey(k);
}

std::u16string ReadVersionText(REGSAM view, LPCWSTR name) {
  HKEY k = nullptr;
  // Distinct markers tell a missing key from a missing value in a failed expectation.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_QUERY_VALUE | view,
                    &k) != ERROR_SUCCESS)
    return u"<no key>";
  WCHAR buf[128] = {};
  // Two bytes are held back so the last character stays 0 and the zero-initialised buffer stays
  // terminated.
  DWORD size = sizeof(buf) - 2;
  LSTATUS rc = RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::u16string(buf) : u"<none>";
}

}  // namespace

TEST(GetVersionEx, SeededDefaultsInBothViews) {
  vemto_platform::TestRoot root;
  OSVERSIONINFOEXW v;
  // The query seeds any missing values, so afterwards the registry holds the defaults checked
  // below.
  ASSERT_TRUE(QueryVersion(&v));
  // With nothing set, the record shows the defaults: 10.0 build 19045, an empty service-pack
  // string and a workstation.
  ExpectVersion(v, 10, 0, 19045);
  EXPECT_EQ(VER_PLATFORM_WIN32_NT, v.dwPlatformId);
  EXPECT_EQ(VER_NT_WORKSTATION, v.wProductType);
  EXPECT_EQ(0, v.szCSDVersion[0]);
  // Seeding writes both views, so each must show the same texts.
  for (REGSAM view : {static_cast<REGSAM>(KEY_WOW64_32KEY), static_cast<REGSAM>(KEY_WOW64_64KEY)}) {
    EXPECT_EQ(u"Windows 10 Pro", ReadVersionText(view, u"ProductName"));
    EXPECT_EQ(u"6.3", ReadVersionText(view, u"CurrentVersion"));
    EXPECT_EQ(u"19045", ReadVersionText(view, u"CurrentBuildNumber"));
    EXPECT_EQ(u"Multiprocessor Free", ReadVersionText(view, u"CurrentType"));
  }
}

TEST(GetVersionEx, AdministratorsValuesWinAndStay) {
  vemto_platform::TestRoot root;
  // These values exist before the first query, so seeding leaves them alone and GetVersionExW
  // reports them.
  SetVersionNumber(u"CurrentMajorVersionNumber", 6);
  SetVersionNumber(u"CurrentMinorVersionNumber", 1);
  SetVersionText(KEY_WOW64_64KEY, u"CurrentBuildNumber", u"7601");
  SetVersionText(KEY_WOW64_64KEY, u"CSDVersion", u"Service Pack 1");
  SetVersionText(KEY_WOW64_64KEY, u"InstallationType", u"Server");
  // ProductName is set only in the 32-bit view; the 64-bit view lacks it and gets the default from
  // seeding.
  SetVersionText(KEY_WOW64_32KEY, u"ProductName", u"Windows Server 2008 R2");
  OSVERSIONINFOEXW v;
  ASSERT_TRUE(QueryVersion(&v));
  ExpectVersion(v, 6, 1, 7601);
  EXPECT_EQ(u"Service Pack 1", std::u16string(v.szCSDVersion));
  // The service-pack number is parsed from the text after "Service Pack ", and an installation
  // type other than Client or Domain Controller reads as a server.
  EXPECT_EQ(1, v.wServicePackMajor);
  EXPECT_EQ(VER_NT_SERVER, v.wProductType);
  EXPECT_EQ(u"Windows Server 2008 R2", ReadVersionText(KEY_WOW64_32KEY, u"ProductName"));
  EXPECT_EQ(u"Windows 10 Pro", ReadVersionText(KEY_WOW64_64KEY, u"ProductName"));  // only the missing one seeded

  // The plain record is filled too; other sizes are refused.
  OSVERSIONINFOW plain = {};
  plain.dwOSVersionInfoSize = sizeof(plain);
  ASSERT_TRUE(GetVersionExW(&plain));
  EXPECT_EQ(7601u, plain.dwBuildNumber);
  // Only the two record sizes are accepted, and 100 matches neither.
  plain.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExW(&plain));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST(VerifyVersionInfo, ComparesMajorMinorAndServicePackAsOneVersion) {
  vemto_platform::TestRoot root;  // 10.0, no service pack
  struct Case {
    WORD major, minor, sp;
    bool expected;
  } cases[] = {
      {6, 0, 0, true}, {6, 3, 0, true}, {10, 0, 0, true}, {10, 0, 1, false}, {10, 1, 0, false}, {11, 0, 0, false},
  };
  // Each call starts with error 0 so that a false result can be shown to set
  // ERROR_OLD_WIN_VERSION. Against 10.0 with service pack 0, 10.0.1 fails on the service pack and
  // 10.1 fails on the minor, though the majors are equal.
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.expected, IsWindowsVersionOrGreater(c.major, c.minor, c.sp)) << c.major << "." << c.minor;
    if (!c.expected) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_OLD_WIN_VERSION), GetLastError());
    }
  }
  OSVERSIONINFOEXW want = {};
  want.dwOSVersionInfoSize = sizeof(want);
  // The seeded build is 19045, so "22000 or later" is false and "less than 22000" is true.
  want.dwBuildNumber = 22000;
  EXPECT_FALSE(VerifyVersionInfoW(&want, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER_EQUAL)));
  EXPECT_TRUE(VerifyVersionInfoW(&want, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_LESS)));
  EXPECT_FALSE(VerifyVersionInfoW(&want, VER_BUILDNUMBER, 0));  // no condition given
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}
