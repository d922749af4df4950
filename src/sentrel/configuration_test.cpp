/*
 * Tests the configuration readers against a registry that each test, and each loop case, gets from
 * its own TestRoot. SetText and SetDword write values under the Parameters or credentials keys.
 * readConfiguration or readCredentials then reads them back, and URecordingLog captures the log
 * lines that Logged searches. The cases fix the defaults, which gateway addresses and
 * store-location words are accepted, how intervals scale, verify's rules, toString's exact text
 * and the credentials round trip through the encryption functions.
 */
#include "sentrel/configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/resources.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "sentrel/data_encryption.h"

namespace vemto_platform {
namespace {
// Resource 20000 is where GetServiceName looks, so every expected key path and default store name
// below is built from this service name.
const StringResource kStrings[] = {{20000, u"VemtoSentrelService"}};
}
extern const ProgramResources kProgramResources = {kStrings, 1, false, 0, 0, 0, 0};
}  // namespace vemto_platform

namespace {

// Must equal GetParametersKeyPath() for this service name, or the reader would not see what the
// tests write.
const WCHAR kParams[] = u"SYSTEM\\CurrentControlSet\\services\\VemtoSentrelService\\Parameters";
const WCHAR kServers[] = u"SYSTEM\\CurrentControlSet\\services\\VemtoSentrelService\\Parameters\\VPNServers";

// The byte count includes the terminator: a 3-unit text is written as (3 + 1) * 2 = 8 bytes of
// REG_SZ.
void SetText(HKEY hive, LPCWSTR key, LPCWSTR name, const std::u16string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(hive, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                          static_cast<DWORD>((value.size() + 1) * 2)));
  RegCloseKey(k);
}

void SetDword(HKEY hive, LPCWSTR key, LPCWSTR name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(hive, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
  RegCloseKey(k);
}

// Converts to UTF-8 so that gtest failures print readable text.
std::string Utf8(const CString& s) { return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(s)); }

// Matches a substring of any captured line, so the expected text need not be the whole log line.
bool Logged(const URecordingLog& log, const std::string& text) {
  for (const auto& l : log.lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class ConfigurationTest : public ::testing::Test {
 protected:
  vemto_platform::TestRoot root_;
};

}  // namespace

// With no Parameters key at all, every field takes its default: 30 s logon interval, 3 s retry,
// the service store location, and the service name followed by "\MY" as the store name. verify
// still fails because no server is configured, and that failure is logged.
TEST_F(ConfigurationTest, DefaultsWithoutAParametersKey) {
  URecordingLog log;
  Sentrels::Configuration c;
  Sentrels::ConfigurationRegistry::readConfiguration(c);
  EXPECT_EQ(30000, c.logonAttemptsInterval);
  EXPECT_EQ(3000, c.retryInterval);
  EXPECT_TRUE(c.servers.empty());
  EXPECT_FALSE(c.ignoreSSLErrors);
  EXPECT_EQ(0x50000u, c.clientCertStoreLocation);
  EXPECT_EQ("VemtoSentrelService\\MY", Utf8(c.clientCertStoreName));
  EXPECT_FALSE(c.verify());
  EXPECT_TRUE(Logged(log, "No VPN Servers configured"));
}

// Each address is written as Server0 alone. An accepted one is kept exactly as written, with no
// case folding and no path trimming. A rejected one leaves servers empty and is logged as skipped.
// The checks cover the scheme, a port above 65535, bracketed IPv6 and the label syntax.
TEST_F(ConfigurationTest, GatewayAddressesAreCheckedAndOnlyServer0Counts) {
  struct Case {
    const char16_t* value;
    bool accepted;
  } cases[] = {
      {u"https://vpn.example.com/", true},
      {u"HTTPS://Vpn.Example.com:8443/path", true},
      {u"https://192.0.2.7", true},
      {u"https://255.255.255.255/", true},
      {u"https://[2001:db8::1]:443/", true},
      {u"https://[fe80::1]/", true},
      {u"http://my_host.example.com", true},
      {u"vpn.example.com", false},                // no scheme
      {u"https://vpn.example.com:65536/", false},  // port out of range
      {u"https://[not-an-address]/", false},
      {u"https://-bad-.example.com/", false},
      {u"gopher://vpn.example.com/", false},
  };
  // A new TestRoot per case keeps a previous case's Server0 from being read again.
  for (const auto& c : cases) {
    vemto_platform::TestRoot fresh;
    URecordingLog log;
    SetText(HKEY_LOCAL_MACHINE, kServers, u"Server0", c.value);
    Sentrels::Configuration config;
    Sentrels::ConfigurationRegistry::readConfiguration(config);
    const std::string value = vemto_platform::Utf16ToUtf8(c.value);
    if (c.accepted) {
      ASSERT_EQ(1u, config.servers.size()) << value;
      EXPECT_EQ(value, Utf8(config.servers[0]));  // kept as written
    } else {
      EXPECT_TRUE(config.servers.empty()) << value;
      EXPECT_TRUE(Logged(log, "Failed to validate server " + value + ", skipping")) << value;
    }
  }

  // Server1 is never read, not even when Server0 is missing.
  SetText(HKEY_LOCAL_MACHINE, kServers, u"Server1", u"https://second.example.com/");
  // Server1 went into the fixture's root, where no Server0 exists, so an empty result shows that
  // only Server0 is consulted.
  Sentrels::Configuration config;
  Sentrels::ConfigurationRegistry::readConfiguration(config);
  EXPECT_TRUE(config.servers.empty());
}

// Four 63-character labels and three dots give 4 * 63 + 3 = 255, which is accepted. One more
// character gives 256, which is rejected. Underscores are allowed, and an empty label between two
// dots is not.
TEST_F(ConfigurationTest, HostLengthLimit) {
  // 256 characters in labels of 63: each label fits the pattern, the whole does not.
  std::u16string label(63, u'a');
  std::u16string host = label + u"." + label + u"." + label + u"." + label;  // 255
  EXPECT_EQ(255u, host.size());
  EXPECT_TRUE(isValidHost(host.c_str()));
  host += u"b";
  EXPECT_FALSE(isValidHost((host).c_str()));
  EXPECT_TRUE(isValidHost(u"under_score.example"));
  EXPECT_TRUE(isValidHost(u"2001:db8::1"));
  EXPECT_TRUE(isValidHost(u"10.1.2.3"));
  EXPECT_FALSE(isValidHost(u"a..b"));
}

// The location word is compared case-sensitively, so "Service" maps to 0 and shows as "unknown".
// Under "service", or with no word at all, the store name gets the service name and a backslash in
// front of it. Under "system" the name is used as given. When no name is set, the default stays
// the service-prefixed "MY" even for "system".
TEST_F(ConfigurationTest, StoreLocationWordsAndNames) {
  struct Case {
    const char16_t* location;  // null: not set
    const char16_t* name;      // null: not set
    DWORD expectedLocation;
    const char* expectedName;
    const char* shown;
  } cases[] = {
      {u"service", u"Mine", 0x50000, "VemtoSentrelService\\Mine", "service"},
      {u"system", u"Mine", 0x20000, "Mine", "system"},
      {u"system", nullptr, 0x20000, "VemtoSentrelService\\MY", "system"},
      {u"Service", nullptr, 0, "VemtoSentrelService\\MY", "unknown"},
      {nullptr, u"Other", 0x50000, "VemtoSentrelService\\Other", "service"},
  };
  for (const auto& c : cases) {
    vemto_platform::TestRoot fresh;
    if (c.location) SetText(HKEY_LOCAL_MACHINE, kParams, u"ClientCertStoreLocation", c.location);
    if (c.name) SetText(HKEY_LOCAL_MACHINE, kParams, u"ClientCertStoreName", c.name);
    Sentrels::Configuration config;
    Sentrels::ConfigurationRegistry::readConfiguration(config);
    EXPECT_EQ(c.expectedLocation, config.clientCertStoreLocation);
    EXPECT_EQ(c.expectedName, Utf8(config.clientCertStoreName));
    EXPECT_NE(std::string::npos,
              Utf8(config.toString()).find(std::string("Client Certificate Store Location: ") + c.shown + "\n"));
  }
}

// Seconds are scaled to milliseconds in 64 bits. For example, 4294968 * 1000 = 4294968000 exceeds
// 2^32 by 704, which is the value a 32-bit product would leave. A stored 0 stays 0 here, because
// only verify replaces it. IgnoreSSLErrors counts only when it is exactly 1, so 2 reads as false.
TEST_F(ConfigurationTest, IntervalsAndSslPolicy) {
  struct Case {
    DWORD seconds;
    LONGLONG expectedMs;
  } cases[] = {
      {0, 0},
      {45, 45000},
      {4294968, 4294968000LL},  // beyond 32 bits: no wrap to a 704 ms retry
      {0xFFFFFFFFu, 4294967295000LL},
  };
  for (const auto& c : cases) {
    vemto_platform::TestRoot fresh;
    SetDword(HKEY_LOCAL_MACHINE, kParams, u"LogonAttemptsInterval", c.seconds);
    SetDword(HKEY_LOCAL_MACHINE, kParams, u"IgnoreSSLErrors", 2);
    Sentrels::Configuration config;
    Sentrels::ConfigurationRegistry::readConfiguration(config);
    EXPECT_EQ(c.expectedMs, config.logonAttemptsInterval) << c.seconds;
    EXPECT_FALSE(config.ignoreSSLErrors);
  }
  SetDword(HKEY_LOCAL_MACHINE, kParams, u"IgnoreSSLErrors", 1);
  Sentrels::Configuration config;
  Sentrels::ConfigurationRegistry::readConfiguration(config);
  EXPECT_TRUE(config.ignoreSSLErrors);
}

// More servers than kMaxVPNServers (1) only logs a warning and verify still passes, while a zero
// interval is replaced by 30000 ms. An empty address at any index fails verify and logs that
// index.
TEST_F(ConfigurationTest, VerifyRules) {
  {
    URecordingLog log;
    Sentrels::Configuration c;
    c.servers = {CString(u"https://a"), CString(u"https://b")};
    c.logonAttemptsInterval = 0;
    EXPECT_TRUE(c.verify());
    EXPECT_EQ(30000, c.logonAttemptsInterval);
    EXPECT_TRUE(Logged(log, "number of VPN servers (2) in the configuration exceeds maximum allowed (1), not all "
                            "configured VPN Servers will be used"));
    EXPECT_TRUE(Logged(log, "Logon attempts interval parameter is set to 0. Default value 30 will be used"));
  }
  {
    URecordingLog log;
    Sentrels::Configuration c;
    c.servers = {CString(u"https://a"), CString()};
    EXPECT_FALSE(c.verify());
    EXPECT_TRUE(Logged(log, "VPN server address parameter is empty (index=1)"));
  }
}

// With no user name set, no Password line appears at all. The interval is shown in whole seconds,
// so 45500 ms prints as 45. The full expected text fixes the order of the lines and their trailing
// newlines.
TEST_F(ConfigurationTest, ToStringNeverShowsThePassword) {
  Sentrels::Configuration c;
  EXPECT_NE(std::string::npos, Utf8(c.toString()).find("UserName: <Not Set>\n"));
  EXPECT_EQ(std::string::npos, Utf8(c.toString()).find("Password"));

  c.userName = u"alice";
  c.password = u"s3cr3t-Pa55";
  c.servers = {CString(u"https://vpn.example.com/")};
  c.logonAttemptsInterval = 45500;
  const std::string text = Utf8(c.toString());
  EXPECT_EQ(std::string::npos, text.find("s3cr3t"));
  EXPECT_EQ(
      "Logon Attempts interval in seconds: 45\n"
      "UserName: alice\n"
      "Password: ***\n"
      "Number of VPN Servers: 1\n"
      "VPN Server0: https://vpn.example.com/\n"
      "Not Ignoring SSL errors\n"
      "Client Certificate Store Location: service\n"
      "Client Certificate Store Name: VemtoSentrelService\\MY\n",
      text);
  // An empty password next to a set user name prints "<empty>" rather than "***".
  c.password.Empty();
  EXPECT_NE(std::string::npos, Utf8(c.toString()).find("Password: <empty>\n"));
}

// Having no stored user name is the "no credentials" case: the call returns false, clears a stale
// userName and logs the reason. Values written under the current user's key with the default
// entropy decrypt back to the same non-ASCII texts. A stored password that is Base64 but not a
// protection block raises an exception instead of returning false.
TEST_F(ConfigurationTest, CredentialsRoundTripThroughTheRegistry) {
  URecordingLog log;
  Sentrels::Configuration c;
  c.userName = u"stale";
  EXPECT_FALSE(Sentrels::ConfigurationRegistry::readCredentials(c));
  EXPECT_TRUE((c.userName.GetLength() == 0));
  EXPECT_TRUE(Logged(log, "username is empty, assume no credentials provided"));

  const CString key = GetCredentialsKeyPath();
  EXPECT_EQ("Software\\Vemto Networks\\VemtoSentrelService", Utf8(key));
  const CString user = vemto::crypto::encryptStringPersistent(CString(u"b\u00f6b"));
  const CString pass = vemto::crypto::encryptStringPersistent(CString(u"pa\u20acss"));
  SetText(HKEY_CURRENT_USER, key, u"username", static_cast<LPCWSTR>(user));
  SetText(HKEY_CURRENT_USER, key, u"password", static_cast<LPCWSTR>(pass));
  ASSERT_TRUE(Sentrels::ConfigurationRegistry::readCredentials(c));
  EXPECT_EQ(CString(u"b\u00f6b"), c.userName);
  EXPECT_EQ(CString(u"pa\u20acss"), c.password);

  // A stored text that does not open is the caller's failure, not "no credentials".
  SetText(HKEY_CURRENT_USER, key, u"password", u"bm10NOYzUlusGy==");
  EXPECT_THROW(Sentrels::ConfigurationRegistry::readCredentials(c), UException);
}

// Copies every field into a second record, then assigns that record to itself through a reference.
// All fields must still hold the source's values afterwards.
TEST_F(ConfigurationTest, AssignmentCopiesEveryFieldAndSelfAssignmentKeepsThem) {
  Sentrels::Configuration source;
  source.userName = u"alice";
  source.password = u"pw";
  source.servers = {CString(u"https://a.example/")};
  source.logonAttemptsInterval = 45000;
  source.retryInterval = 1234;
  source.ignoreSSLErrors = true;
  source.clientCertStoreLocation = 0x20000;
  source.clientCertStoreName = u"Mine";
  Sentrels::Configuration copy;
  copy = source;
  Sentrels::Configuration& same = copy;
  copy = same;
  EXPECT_EQ(CString(u"alice"), copy.userName);
  EXPECT_EQ(CString(u"pw"), copy.password);
  ASSERT_EQ(1u, copy.servers.size());
  EXPECT_EQ(CString(u"https://a.example/"), copy.servers[0]);
  EXPECT_EQ(45000, copy.logonAttemptsInterval);
  EXPECT_EQ(1234, copy.retryInterval);
  EXPECT_TRUE(copy.ignoreSSLErrors);
  EXPECT_EQ(0x20000u, copy.clientCertStoreLocation);
  EXPECT_EQ(CString(u"Mine"), copy.clientCertStoreName);
}
