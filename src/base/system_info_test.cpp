/*
 * Checks the machine description with a TestRoot member alive in each test, seeding registry
 * values with SetText and SetNumber where a test needs them. The short-name table is driven with
 * hand-built version records, GetOSInfo and the 8.1 fixup through registry values, and the
 * host-name functions against the name gethostname reports, reduced by NetBiosName to its expected
 * NetBIOS form. Log checks read the lines a URecordingLog captures while it is alive.
 */
#include "base/system_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/recording_log.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

const WCHAR kVersionKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Converts results to UTF-8 so they compare with narrow literals and gethostname text.
std::string Utf8(const CString& s) { return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(s)); }

// RegCreateKeyExW creates missing keys along the path, and a null name creates the key alone,
// which is how the hot-fix subkeys are made. The size counts the terminator in bytes: u"KB" takes
// (2 + 1) * 2 = 6.
void SetText(LPCWSTR key, LPCWSTR name, const std::u16string& value, REGSAM view = 0) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k, nullptr));
  if (name) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                            static_cast<DWORD>((value.size() + 1) * 2)));
  }
  RegCloseKey(k);
}

// Writes a 4-byte REG_DWORD under the version key in the 64-bit view.
void SetNumber(LPCWSTR name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kVersionKey, 0, nullptr, 0,
                                           KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
  RegCloseKey(k);
}

// The expected NetBIOS form of the host name: up to the first dot, at most 15 characters, upper
// case, so "build7.lan" gives "BUILD7".
std::string NetBiosName() {
  char buf[256] = {};
  gethostname(buf, sizeof(buf) - 1);
  std::string s = buf;
  s = s.substr(0, s.find('.')).substr(0, 15);
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

class SystemInfo : public ::testing::Test {
 protected:
  vemto_platform::TestRoot root_;
};

}  // namespace

TEST_F(SystemInfo, ShortNameFromVersionAndProduct) {
  struct Case {
    DWORD platform, major, minor, build;
    BYTE type;
    const char16_t* product;
    const char* expected;
  } cases[] = {
      {2, 10, 0, 22000, VER_NT_SERVER, u"", "Win11"},
      {2, 10, 0, 20348, VER_NT_SERVER, u"", "Win2015"},
      {2, 10, 0, 19045, VER_NT_WORKSTATION, u"", "Win10"},
      {2, 6, 3, 9600, VER_NT_WORKSTATION, u"", "Win8.1"},
      {2, 6, 2, 9200, VER_NT_SERVER, u"", "Win2012"},
      {2, 6, 1, 7601, VER_NT_WORKSTATION, u"", "Win7"},
      {2, 6, 0, 6002, VER_NT_DOMAIN_CONTROLLER, u"", "WinLH"},
      {2, 5, 2, 3790, VER_NT_SERVER, u"", "Win2003"},
      {2, 5, 2, 3790, VER_NT_WORKSTATION, u"", "WinXP"},  // x64 edition: the host is 64-bit
      {1, 4, 10, 0, 0, u"Windows 10 Pro", "Win10"},
      {1, 4, 10, 0, 0, u"Microsoft Windows 10", ""},  // the prefix must stand at the start
      {1, 4, 10, 0, 0, u"Microsoft Windows Server 2008 R2", "WinLH"},
      {2, 4, 0, 1381, VER_NT_WORKSTATION, u"Microsoft Windows NT", "WinNT4"},
      {2, 3, 51, 0, VER_NT_WORKSTATION, u"", ""},
  };
  // Platform 1 rows skip the version table, so only their product name counts; platform 2 rows
  // with a listed version ignore the product.
  for (const auto& c : cases) {
    OSVERSIONINFOEXW v = {};
    v.dwPlatformId = c.platform;
    v.dwMajorVersion = c.major;
    v.dwMinorVersion = c.minor;
    v.dwBuildNumber = c.build;
    v.wProductType = c.type;
    EXPECT_EQ(c.expected, Utf8(GetOSShortNameFromVersion(v, CString(c.product))))
        << c.major << "." << c.minor << " " << c.build;
  }
}

TEST_F(SystemInfo, DescriptionFromTheSeededRegistry) {
  CString product, version, build, type, sp, hotFixes, shortName, language;
  DWORD processors = 0;
  // No hot-fix key: every other output is filled, the status says so.
  EXPECT_EQ(OSINFO_NO_HOTFIX_KEY,
            GetOSInfo(product, version, build, type, sp, hotFixes, shortName, language, processors));
  EXPECT_EQ("Windows 10 Pro", Utf8(product));
  EXPECT_EQ("6.3", Utf8(version));
  EXPECT_EQ("19045", Utf8(build));
  EXPECT_EQ("Multiprocessor Free", Utf8(type));
  EXPECT_EQ("", Utf8(sp));
  EXPECT_EQ("Win10", Utf8(shortName));
  // GetOSInfo takes the count from GetSystemInfo, expected to agree with the online count sysconf
  // reports.
  EXPECT_EQ(static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN)), processors);
  EXPECT_EQ("Win10", Utf8(GetOSShortName()));
  EXPECT_EQ("x86", Utf8(GetPlatform()));  // a native process: never WOW64
  EXPECT_FALSE(IsRunningUnderWow64());
}

TEST_F(SystemInfo, RedirectionWrappersAreFalseWithoutThePlatformCall) {
  URecordingLog log(80);
  PVOID old = nullptr;
  EXPECT_FALSE(My_Wow64DisableWow64FsRedirection(&old));
  EXPECT_FALSE(My_Wow64RevertWow64FsRedirection(old));
  // Each wrapper brackets the call with its own name's "Enter" and "Exit" records.
  std::vector<std::string> seen;
  for (const auto& l : log.lines) {
    for (const char* wrapper : {"My_Wow64DisableWow64FsRedirection", "My_Wow64RevertWow64FsRedirection"}) {
      // A line counts for a wrapper only when the wrapper's name is followed by a comma.
      if (l.find(std::string(wrapper) + ",") == std::string::npos) continue;
      if (l.find("Enter") != std::string::npos) seen.push_back(std::string(wrapper) + " Enter");
      if (l.find("Exit") != std::string::npos) seen.push_back(std::string(wrapper) + " Exit");
    }
  }
  EXPECT_EQ((std::vector<std::string>{"My_Wow64DisableWow64FsRedirection Enter", "My_Wow64DisableWow64FsRedirection Exit",
                                      "My_Wow64RevertWow64FsRedirection Enter", "My_Wow64RevertWow64FsRedirection Exit"}),
            seen);
}

TEST_F(SystemInfo, ServicePackAndHotFixes) {
  SetText(kVersionKey, u"CSDVersion", u"Service Pack 2, v.3311");
  const std::u16string hotFix = std::u16string(kVersionKey) + u"\\HotFix";
  // "Service" is a prefix of ServicePackUninstall and is skipped like it, so only the two KB keys
  // join the list after the SP2 entry.
  for (const char16_t* name : {u"KB100", u"Service", u"ServicePackUninstall", u"KB200"})
    SetText((hotFix + u"\\" + name).c_str(), nullptr, u"");
  CString product, version, build, type, sp, hotFixes, shortName, language;
  DWORD processors = 0;
  EXPECT_EQ(OSINFO_OK, GetOSInfo(product, version, build, type, sp, hotFixes, shortName, language, processors));
  EXPECT_EQ("Service Pack 2, v.3311", Utf8(sp));
  EXPECT_EQ("SP2;KB100;KB200;", Utf8(hotFixes));
}

TEST_F(SystemInfo, Windows81FixupFromTheRegistry) {
  // The numbers go to the 64-bit view, the text to the default view that the fixup check reads.
  SetNumber(u"CurrentMajorVersionNumber", 6);
  SetNumber(u"CurrentMinorVersionNumber", 2);
  SetText(kVersionKey, u"CurrentVersion", u"6.3");
  URecordingLog log(80);
  OSVERSIONINFOEXW v;
  ASSERT_TRUE(GetOSVersionInfo(v));
  EXPECT_EQ(6u, v.dwMajorVersion);
  EXPECT_EQ(3u, v.dwMinorVersion);
  int fixups = 0;
  for (const auto& l : log.lines)
    if (l.find("Windows 8.1 fixup: Change version returned by GetVersionEx from 6.2 to 6.3") != std::string::npos)
      ++fixups;
  // Exactly one record: the single GetOSVersionInfo call logs the fixup once.
  EXPECT_EQ(1, fixups);
  EXPECT_EQ("Win8.1", Utf8(GetOSShortNameFromVersion(v, CString(u""))));
}

TEST_F(SystemInfo, HostNames) {
  const std::string name = NetBiosName();
  ASSERT_FALSE(name.empty());
  BYTE buffer[64];
  memset(buffer, 0xAB, sizeof(buffer));
  // One byte short of the name's UTF-8 length.
  DWORD size = static_cast<DWORD>(name.size()) - 1;
  EXPECT_FALSE(GetUTF8HostName(buffer, &size));  // too small: the size needed, nothing copied
  EXPECT_EQ(name.size(), size);
  EXPECT_EQ(0xAB, buffer[0]);
  size = sizeof(buffer);
  ASSERT_TRUE(GetUTF8HostName(buffer, &size));
  EXPECT_EQ(name, std::string(reinterpret_cast<char*>(buffer), size));
  EXPECT_EQ(0xAB, buffer[size]);  // no terminator written

  CString expected;
  EncodeBase64(reinterpret_cast<const BYTE*>(name.data()), static_cast<int>(name.size()), expected);
  EXPECT_EQ(Utf8(expected), Utf8(SGetEncodedHostName()));

  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  // The fully qualified DNS name must equal gethostname's full text; the NetBIOS name must equal
  // the shortened upper-case form.
  EXPECT_EQ(host, Utf8(UGetComputerNameEx(ComputerNamePhysicalDnsFullyQualified)));
  EXPECT_EQ(name, Utf8(UGetComputerNameEx(ComputerNameNetBIOS)));
}

TEST_F(SystemInfo, LocaleTags) {
  CString tag;
  ASSERT_TRUE(GetLocaleName(u"de-CH", tag));
  EXPECT_EQ("de-CH", Utf8(tag));
  ASSERT_TRUE(GetLocaleName(u"fr", tag));  // no country: the language alone
  EXPECT_EQ("fr", Utf8(tag));
  EXPECT_TRUE(GetLocaleName(nullptr, tag));  // the user's default
  EXPECT_NE(0, tag.GetLength());
}

TEST_F(SystemInfo, InterfaceTypeNames) {
  struct Case {
    ULONG64 type;
    const char* name;
  } cases[] = {
      {1, "IF_TYPE_OTHER"},
      {6, "IF_TYPE_ETHERNET_CSMACD"},
      {9, "IF_TYPE_ISO88025_TOKENRING"},
      {23, "IF_TYPE_PPP"},
      {24, "IF_TYPE_SOFTWARE_LOOPBACK"},
      {37, "IF_TYPE_ATM"},
      {71, "IF_TYPE_IEEE80211"},
      {131, "IF_TYPE_TUNNEL"},
      {144, "IF_TYPE_IEEE1394"},
      {53, "IF_TYPE_UNKNOWN(53)"},
      {0x100000006ull, "IF_TYPE_UNKNOWN(6)"},
      {0xFFFFFFFFull, "IF_TYPE_UNKNOWN(-1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, Utf8(NetIfTypeToString(c.type))) << c.type;
}
