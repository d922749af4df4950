/*
 * Checks the registry helpers and the remote-access setting readers against values written
 * straight into the registry under one test key. Each test gets a RegAccess fixture whose
 * recording logger, installed for the fixture's lifetime at level 63, collects every warning.
 * Tests can therefore assert both the returned values and exactly which lines were logged.
 * Table-driven cases write one value per case with Put and read it back, traced by label. The
 * settings tests write into the user's or the machine's hive and into the 32-bit or 64-bit view,
 * to show where each reader looks.
 */
#include "base/reg_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/recording_log.h"
#include "base/remote_access_settings.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

using ::testing::HasSubstr;

// Every value in these tests is put under this key; the settings tests expect the remote-access
// readers to look here too.
const char16_t kTestKey[] = u"SOFTWARE\\Vemto Networks\\RemoteAccess";

class RegAccess : public ::testing::Test {
 protected:
  // Writes raw bytes as a value of the given type, making the key when it is missing.
  static void Put(HKEY root, LPCWSTR subkey, LPCWSTR name, DWORD type, const void* data, size_t bytes,
                  REGSAM view = 0) {
    // Writes with the platform calls directly rather than the code under test, so reads are
    // checked against data written independently.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | view, nullptr, &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes)));
    RegCloseKey(key);
  }
  // Writes a four-byte REG_DWORD under kTestKey, in the 64-bit view unless the caller passes
  // another view; 0 means the default view.
  static void PutDword(HKEY root, LPCWSTR name, DWORD v, REGSAM view = KEY_WOW64_64KEY) {
    Put(root, kTestKey, name, REG_DWORD, &v, sizeof v, view);
  }

  std::string Text(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

  vemto_platform::TestRoot root_;
  // Level 63 lets every record through; the constructor makes this the process-wide logger until
  // the fixture ends.
  URecordingLog log_{63};
};

TEST_F(RegAccess, SGetRegistryAsStringByType) {
  const BYTE dword[] = {0xD2, 0x04, 0, 0};  // 1234
  const BYTE dwordLong[] = {0xD2, 0x04, 0, 0, 9};
  const BYTE dwordShort[] = {0xD2, 0x04, 0};
  const BYTE bigEndian[] = {0, 0, 1, 2};  // 258
  const BYTE qword[] = {1, 0, 0, 0, 0, 0, 0, 0};
  // The literal adds its own null, so the data is five characters, ten bytes: a, null, b, null,
  // null.
  const WCHAR multi[] = u"a\0b\0";  // "a", "b" and the list's end
  // With a null inside the data and no option, the text stops at %X%, and the variable is not
  // expanded.
  const WCHAR expand[] = u"%X%\0y";
  // No null is stored here; the terminator StringFromData writes after the data supplies it.
  const WCHAR unterminated[] = {u'h', u'i'};
  struct Case {
    const char* label;
    DWORD type;
    std::vector<BYTE> data;
    DWORD options;
    // Every case reads with the default DEF, so DEF in this column means the data was refused.
    const char* expected;  // with the default "DEF"
  } cases[] = {
      {"multi as first string", REG_MULTI_SZ, {reinterpret_cast<const BYTE*>(multi), reinterpret_cast<const BYTE*>(multi) + sizeof multi}, 0, "a"},
      {"multi with blanks", REG_MULTI_SZ, {reinterpret_cast<const BYTE*>(multi), reinterpret_cast<const BYTE*>(multi) + sizeof multi}, SGETREG_NULLS_TO_BLANKS, "a b "},
      {"expand not expanded", REG_EXPAND_SZ, {reinterpret_cast<const BYTE*>(expand), reinterpret_cast<const BYTE*>(expand) + sizeof expand}, 0, "%X%"},
      {"expand with blanks", REG_EXPAND_SZ, {reinterpret_cast<const BYTE*>(expand), reinterpret_cast<const BYTE*>(expand) + sizeof expand}, SGETREG_NULLS_TO_BLANKS, "%X% y"},
      {"plain string keeps nulls", REG_SZ, {reinterpret_cast<const BYTE*>(multi), reinterpret_cast<const BYTE*>(multi) + sizeof multi}, SGETREG_NULLS_TO_BLANKS, "a"},
      {"empty string", REG_SZ, {0, 0}, 0, ""},
      {"no bytes", REG_SZ, {}, 0, "DEF"},
      {"one byte", REG_SZ, {'x'}, 0, "DEF"},
      {"no terminator stored", REG_SZ, {reinterpret_cast<const BYTE*>(unterminated), reinterpret_cast<const BYTE*>(unterminated) + sizeof unterminated}, 0, "hi"},
      {"dword", REG_DWORD, {dword, dword + 4}, 0, "1234"},
      {"dword of 5 bytes", REG_DWORD, {dwordLong, dwordLong + 5}, 0, "1234"},
      {"dword of 3 bytes", REG_DWORD, {dwordShort, dwordShort + 3}, 0, "DEF"},
      {"big endian", REG_DWORD_BIG_ENDIAN, {bigEndian, bigEndian + 4}, 0, "258"},
      {"binary", REG_BINARY, {dword, dword + 4}, 0, "DEF"},
      {"qword", REG_QWORD, {qword, qword + 8}, 0, "DEF"},
  };
  // The same value name is overwritten each round, so a case sees only its own data.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Put(HKEY_LOCAL_MACHINE, kTestKey, u"V", c.type, c.data.data(), c.data.size());
    // No extra view is passed, so the read uses the same default view in which Put wrote.
    EXPECT_EQ(c.expected, Text(SGetRegistryAsString(HKEY_LOCAL_MACHINE, kTestKey, u"V", u"DEF", 0, c.options)));
  }
  // A missing value and a missing key both give the default; with no default given, the result is
  // empty.
  EXPECT_EQ("DEF", Text(SGetRegistryAsString(HKEY_LOCAL_MACHINE, kTestKey, u"Missing", u"DEF")));
  EXPECT_EQ("DEF", Text(SGetRegistryAsString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere", u"V", u"DEF")));
  EXPECT_EQ("", Text(SGetRegistryAsString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere", u"V")));
  // Missing keys and values are not logged.
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(RegAccess, SGetRegistryAsStringReadsLargeValuesWhole) {
  // 998 bytes fit the first read; longer data needs the one resize.
  for (size_t chars : {498u, 499u, 500u, 2499u, 40000u}) {
    std::u16string text(chars, u'x');
    text.back() = u'E';
    // The terminator is written too, so the stored size is (chars + 1) * 2.
    Put(HKEY_LOCAL_MACHINE, kTestKey, u"Big", REG_SZ, text.c_str(), (text.size() + 1) * 2);
    CString got = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kTestKey, u"Big", u"DEF");
    EXPECT_EQ(static_cast<int>(chars), got.GetLength()) << chars;
    // The last character shows that the tail of a resized read arrives, not only its length.
    EXPECT_EQ(u'E', static_cast<LPCWSTR>(got)[chars - 1]);
  }
}

TEST_F(RegAccess, SGetRegistryAsStringNullRootLogsAndGivesDefault) {
  EXPECT_EQ("DEF", Text(SGetRegistryAsString(nullptr, kTestKey, u"V", u"DEF")));
  // One line is the exception's own message and one is the catch boundary's, in that order.
  ASSERT_EQ(2u, log_.lines.size());
  EXPECT_THAT(log_.lines[0], HasSubstr("SGetRegistryAsString() - a_hKey parameter can not be NULL"));
  EXPECT_THAT(log_.lines[1], HasSubstr("EXCEPTION caught: SGetRegistryAsString - EXCEPTION"));
}

TEST_F(RegAccess, ViewsAndUserHive) {
  PutDword(HKEY_LOCAL_MACHINE, u"Only64", 64);
  // The value exists only in the 64-bit view: a read with KEY_WOW64_64KEY sees it, a read without
  // it gets the default, for both readers.
  EXPECT_EQ("64", Text(SGetRegistryAsString(HKEY_LOCAL_MACHINE, kTestKey, u"Only64", u"none", KEY_WOW64_64KEY)));
  EXPECT_EQ("none", Text(SGetRegistryAsString(HKEY_LOCAL_MACHINE, kTestKey, u"Only64", u"none")));
  EXPECT_EQ(64u, GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, kTestKey, u"Only64", 7, KEY_WOW64_64KEY));
  EXPECT_EQ(7u, GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, kTestKey, u"Only64", 7));
}

TEST_F(RegAccess, GetRegistryAsDWORDW) {
  const BYTE three[] = {1, 2, 3};
  const BYTE five[] = {1, 2, 3, 4, 5};
  Put(HKEY_LOCAL_MACHINE, kTestKey, u"Three", REG_BINARY, three, 3);
  Put(HKEY_LOCAL_MACHINE, kTestKey, u"Five", REG_DWORD, five, 5);
  // Four bytes: the character 9 and its terminator.
  Put(HKEY_LOCAL_MACHINE, kTestKey, u"Text", REG_SZ, u"9", 4);
  // Short data is the low bytes of the number, never mixed with the default.
  EXPECT_EQ(0x030201u, GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, kTestKey, u"Three", 0xFFFFFFFFu));
  EXPECT_EQ(u'9', GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, kTestKey, u"Text", 0));  // the type is not looked at
  EXPECT_TRUE(log_.lines.empty());
  // Five bytes do not fit the four-byte number, so the read fails with ERROR_MORE_DATA (234) and
  // the default comes back with one warning.
  EXPECT_EQ(77u, GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, kTestKey, u"Five", 77));
  ASSERT_EQ(1u, log_.lines.size());
  EXPECT_THAT(log_.lines[0], HasSubstr("error reading value=\"Five\" from key=\"" + Text(kTestKey) + "\" error=234 (0xea) "));

  log_.lines.clear();
  // A missing key is reported with status 2, ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(5u, GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere", u"V", 5));
  ASSERT_EQ(1u, log_.lines.size());
  EXPECT_THAT(log_.lines[0], HasSubstr("error opening key \"SOFTWARE\\Nowhere\" error=2"));
  // Below level 2 nothing is written.
  log_.SetLevel(1);
  log_.lines.clear();
  EXPECT_EQ(5u, GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere", u"V", 5));
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(RegAccess, GetRegistryAsStringWAndValueQueries) {
  Put(HKEY_CLASSES_ROOT, u"AppID\\{X}", u"LocalService", REG_SZ, u"Svc", 8);
  // Starts with a marker so the test can see that the first character is cleared.
  WCHAR buf[130] = {u'z'};
  // The key {Y} does not exist: -1 comes back, yet buf[0] is still cleared.
  EXPECT_EQ(-1, GetRegistryAsStringW(HKEY_CLASSES_ROOT, u"AppID\\{Y}", u"LocalService", buf, sizeof buf));
  EXPECT_EQ(0, buf[0]);
  // Key present, value missing: the query's own status comes back.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetRegistryAsStringW(HKEY_CLASSES_ROOT, u"AppID\\{X}", u"Other", buf, sizeof buf));
  EXPECT_EQ(ERROR_SUCCESS, GetRegistryAsStringW(HKEY_CLASSES_ROOT, u"AppID\\{X}", u"LocalService", buf, sizeof buf));
  EXPECT_EQ(std::u16string(u"Svc"), buf);
  // Four bytes cannot hold the 8 bytes of "Svc" and its null, so the query reports
  // ERROR_MORE_DATA.
  EXPECT_EQ(ERROR_MORE_DATA, GetRegistryAsStringW(HKEY_CLASSES_ROOT, u"AppID\\{X}", u"LocalService", buf, 4));

  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID\\{X}", 0, KEY_READ, &key));
  // The size includes the stored terminator: four characters, eight bytes.
  EXPECT_EQ(8, GetRegistryValueSize(key, u"LocalService"));
  EXPECT_EQ(-1, GetRegistryValueSize(key, u"Other"));
  EXPECT_EQ(REG_SZ, GetRegistryValueType(key, u"LocalService"));
  EXPECT_EQ(REG_NONE, GetRegistryValueType(key, u"Other"));
  EXPECT_TRUE(IsRegistryValuePresent(key, u"LocalService"));
  EXPECT_FALSE(IsRegistryValuePresent(key, u"Other"));
  // A null key or a null name gives false before any query.
  EXPECT_FALSE(IsRegistryValuePresent(nullptr, u"LocalService"));
  EXPECT_FALSE(IsRegistryValuePresent(key, nullptr));
  RegCloseKey(key);
}

TEST_F(RegAccess, OpenKeyForWriteFallsBackToOpening) {
  // Made when missing, no log.
  HKEY key = openKeyForWriteW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Svc\\Parameters");
  ASSERT_NE(nullptr, key);
  RegCloseKey(key);
  EXPECT_TRUE(log_.lines.empty());

  // A parent handle without the right to make subkeys: the existing key is opened after one line.
  HKEY parent = nullptr;
  // A parent opened only with KEY_READ: creating under it is refused with 5, access denied, and
  // the fallback open then succeeds.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Svc", 0, KEY_READ, &parent));
  key = openKeyForWriteW(parent, u"Parameters");
  ASSERT_NE(nullptr, key);
  ASSERT_EQ(1u, log_.lines.size());
  // The first warning shows the parent handle as a decimal number.
  EXPECT_THAT(log_.lines[0], HasSubstr("openKeyForWriteW(" + std::to_string(reinterpret_cast<uintptr_t>(parent)) +
                                       ", Parameters) - RegCreateKeyExW() error = 5"));
  RegCloseKey(key);

  // Neither made nor found: null after the second line, and the string write fails.
  log_.lines.clear();
  // The fallback open also fails, with 2, so both warnings are logged and null is returned.
  EXPECT_EQ(nullptr, openKeyForWriteW(parent, u"Missing"));
  ASSERT_EQ(2u, log_.lines.size());
  EXPECT_THAT(log_.lines[1], HasSubstr("Failed to open registry key (RegOpenKeyExW() key: 0x"));
  EXPECT_THAT(log_.lines[1], HasSubstr(", subkey: Missing, result: 2)"));
  log_.lines.clear();
  EXPECT_EQ(-1, AddRegistryStringValueW(parent, u"Missing", u"v", u"text"));
  // Two lines come from openKeyForWriteW and the third is the writer's own.
  ASSERT_EQ(3u, log_.lines.size());
  EXPECT_THAT(log_.lines[2], HasSubstr("Failed to open key for writing (key: 0x"));
  RegCloseKey(parent);
}

TEST_F(RegAccess, AddRegistryStringValueStoresTheTerminator) {
  const char16_t kParams[] = u"SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService\\Parameters";
  for (const char16_t* text : {u"user", u""}) {
    // Runs twice on the same value, so the empty text also shows an existing value being
    // overwritten.
    ASSERT_EQ(0, AddRegistryStringValueW(HKEY_LOCAL_MACHINE, kParams, u"username", text));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParams, 0, KEY_READ, &key));
    // 10 bytes for "user" and 2 for the empty text: the terminator is stored in both.
    EXPECT_EQ(static_cast<LONG>((std::char_traits<char16_t>::length(text) + 1) * 2), GetRegistryValueSize(key, u"username"));
    EXPECT_EQ(REG_SZ, GetRegistryValueType(key, u"username"));
    RegCloseKey(key);
    // The empty text reads back as empty rather than DEF, since its two stored bytes pass the size
    // check.
    EXPECT_EQ(Text(text), Text(SGetRegistryAsString(HKEY_LOCAL_MACHINE, kParams, u"username", u"DEF")));
  }
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(RegAccess, NamesOfRootsAndTypes) {
  struct {
    HKEY key;
    const char* name;
  } roots[] = {{HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
               {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
               {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
               {HKEY_USERS, "HKEY_USERS"},
               {reinterpret_cast<HKEY>(0x1A2Bu), "Unknown HKEY value: 0x1a2b"},
               {nullptr, "Unknown HKEY value: 0x0"}};
  for (const auto& r : roots) EXPECT_EQ(r.name, Text(HKEYToString(r.key)));
  const char* types[] = {"REG_NONE",
                         "REG_SZ",
                         "REG_EXPAND_SZ",
                         "REG_BINARY",
                         "REG_DWORD",
                         "REG_DWORD_BIG_ENDIAN",
                         "REG_LINK",
                         "REG_MULTI_SZ",
                         "REG_RESOURCE_LIST",
                         "REG_FULL_RESOURCE_DESCRIPTOR",
                         "REG_RESOURCE_REQUIREMENTS_LIST",
                         "REG_QWORD"};
  // Types 0 to 11 are named by the table; 12 and beyond are formatted as unknown.
  for (DWORD t = 0; t < 12; ++t) EXPECT_EQ(types[t], Text(RegTypeToString(t)));
  EXPECT_EQ("REG_UNKNOWN(0xc)", Text(RegTypeToString(12)));
  EXPECT_EQ("REG_UNKNOWN(0xffffffff)", Text(RegTypeToString(0xFFFFFFFFu)));
}

// Same fixture, so the settings tests share the root and the recorder.
class RemoteAccessSettings : public RegAccess {};

TEST_F(RemoteAccessSettings, UserHiveWinsEvenWithZero) {
  struct Case {
    const char* label;
    int user;     // -1: not set
    int machine;  // -1: not set
    bool expected;
  } cases[] = {
      {"nowhere", -1, -1, true},
      {"user 0 hides machine 1", 0, 1, false},
      {"machine only", -1, 5, true},
      {"machine 0", -1, 0, false},
      {"user 1 hides machine 0", 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Deletes the value from both hives in the 64-bit view before each case, so no earlier case
    // leaks into the next.
    for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(hive, kTestKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, u"EnableOptimizedTunnelCompression");
        RegCloseKey(key);
      }
    }
    // A value in the user's hive decides over any value in the machine's hive, even when it is 0.
    if (c.user >= 0) PutDword(HKEY_CURRENT_USER, u"EnableOptimizedTunnelCompression", static_cast<DWORD>(c.user));
    if (c.machine >= 0) PutDword(HKEY_LOCAL_MACHINE, u"EnableOptimizedTunnelCompression", static_cast<DWORD>(c.machine));
    EXPECT_EQ(c.expected, IsOptimizedTunnelCompressionEnabled());
  }
  // Set only in the 32-bit view: not seen.
  PutDword(HKEY_LOCAL_MACHINE, u"DoNotTryNextDevice", 5, 0);
  EXPECT_FALSE(ReadRemoteAccessDwordUserFirst(u"DoNotTryNextDevice", KEY_WOW64_64KEY).found);
  // Asking the 32-bit view finds the value and its number.
  RemoteAccessDword r = ReadRemoteAccessDwordUserFirst(u"DoNotTryNextDevice", KEY_WOW64_32KEY);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(5u, r.value);
}

TEST_F(RemoteAccessSettings, ReaderTakesAnyTypeUpToFourBytes) {
  const BYTE two[] = {0x34, 0x12};
  const BYTE five[] = {1, 2, 3, 4, 5};
  Put(HKEY_LOCAL_MACHINE, kTestKey, u"Two", REG_BINARY, two, 2, KEY_WOW64_64KEY);
  Put(HKEY_LOCAL_MACHINE, kTestKey, u"Five", REG_DWORD, five, 5, KEY_WOW64_64KEY);
  PutDword(HKEY_CURRENT_USER, u"AskAboutUntrustedSSLCert", 1, 0);

  // Two bytes 0x34, 0x12 of type REG_BINARY read as 0x1234: the type is not checked, and short
  // data fills the low bytes.
  RemoteAccessDword r = ReadRemoteAccessDword(u"Two", HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(0x1234u, r.value);
  // Five bytes are too long and count as not found, with no log line.
  EXPECT_FALSE(ReadRemoteAccessDword(u"Five", HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY).found);
  EXPECT_FALSE(ReadRemoteAccessDword(u"Missing", HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY).found);
  // A setting read from the machine only does not see the user's value.
  EXPECT_FALSE(ReadRemoteAccessDword(u"AskAboutUntrustedSSLCert", HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY).found);
  // Asking the user's hive in the same view finds it.
  EXPECT_TRUE(ReadRemoteAccessDword(u"AskAboutUntrustedSSLCert", HKEY_CURRENT_USER, KEY_WOW64_32KEY).found);
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(RemoteAccessSettings, EachSettingHasItsHivesViewAndDefault) {
  // Nothing set: the defaults.
  EXPECT_FALSE(IsAskAboutUntrustedSSLCertSet());
  EXPECT_FALSE(IsDoNotTryNextDeviceSet());
  // With nothing stored, the caller's default 10 comes back.
  EXPECT_EQ(10u, GetReconnectFailureRetrialCounter(10));
  // 3000000 is the default of both timeouts.
  EXPECT_EQ(3000000u, GetDTLSRecvTimeout());
  EXPECT_EQ(3000000u, GetDTLSSendTimeout());
  EXPECT_TRUE(IsTlsPingEnabled());

  // Read where each one is read: the user's hive first for the dialer's settings, the
  // machine's 32-bit view for the certificate setting, the machine's 64-bit view otherwise.
  PutDword(HKEY_CURRENT_USER, u"AskAboutUntrustedSSLCert", 1, 0);
  EXPECT_FALSE(IsAskAboutUntrustedSSLCertSet()) << "the user's hive is not asked";
  PutDword(HKEY_LOCAL_MACHINE, u"AskAboutUntrustedSSLCert", 1, KEY_WOW64_64KEY);
  EXPECT_FALSE(IsAskAboutUntrustedSSLCertSet()) << "the 64-bit view is not asked";
  PutDword(HKEY_LOCAL_MACHINE, u"AskAboutUntrustedSSLCert", 1, KEY_WOW64_32KEY);
  EXPECT_TRUE(IsAskAboutUntrustedSSLCertSet());

  PutDword(HKEY_LOCAL_MACHINE, u"DoNotTryNextDevice", 5);
  EXPECT_TRUE(IsDoNotTryNextDeviceSet());
  PutDword(HKEY_CURRENT_USER, u"ReconnectFailureRetrialCounter", 0);
  PutDword(HKEY_LOCAL_MACHINE, u"ReconnectFailureRetrialCounter", 7);
  // The user's 0 wins over the machine's 7.
  EXPECT_EQ(0u, GetReconnectFailureRetrialCounter(10));
  PutDword(HKEY_LOCAL_MACHINE, u"EnableTlsPing", 0);
  EXPECT_FALSE(IsTlsPingEnabled());

  struct Case {
    DWORD stored, expected;
  } clamps[] = {{100, 500000}, {500000, 500000}, {4000000, 4000000}, {30000000, 30000000}, {90000000, 30000000}};
  for (const auto& c : clamps) {
    PutDword(HKEY_LOCAL_MACHINE, u"DTLSRecvTimeout", c.stored);
    PutDword(HKEY_LOCAL_MACHINE, u"DTLSSendTimeout", c.stored);
    EXPECT_EQ(c.expected, GetDTLSRecvTimeout()) << c.stored;
    EXPECT_EQ(c.expected, GetDTLSSendTimeout()) << c.stored;
  }
  // None of the reads above logs anything, even for missing values.
  EXPECT_TRUE(log_.lines.empty());
}

}  // namespace
