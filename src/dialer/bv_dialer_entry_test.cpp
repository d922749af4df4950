// The phonebook entry the dialer prepares, on the layer's phonebook file: the options a new
// entry gets, name servers, registration flags, IPv6, and when the entry is written at all.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "adapter/vpn_driver_helper.h"
#include "base/recording_log.h"
#include "dialer/bv_dialer.h"
#include "platform/files.h"
#include "platform/ras.h"
#include "platform/testing/test_root.h"
#include "platform/vpn_device.h"
#include "platform/winsock.h"

namespace {

const char16_t kPhonebook[] = u"C:\\pbk\\rasphone.pbk";
const char16_t kEntry[] = u"Corp VPN";
const char16_t kDevice[] = u"Vemto Networks VPN Adapter";

// Writes through RAS and counts the writes.
int g_writes = 0;
// Installed as the dialer's entry-write hook in SetUp, so a test can count how often
// PrepareRasEntry really writes the entry, while each write still reaches the phonebook through
// RasSetEntryPropertiesW.
DWORD CountingSet(LPCWSTR pbk, LPCWSTR name, LPRASENTRYW entry, DWORD size, LPBYTE info, DWORD infoSize) {
  ++g_writes;
  return RasSetEntryPropertiesW(pbk, name, entry, size, info, infoSize);
}
// Counts the attempt but writes nothing and fails with ERROR_ACCESS_DENIED, so a test can check
// that this code is what PrepareRasEntry returns.
DWORD RefusingSet(LPCWSTR, LPCWSTR, LPRASENTRYW, DWORD, LPBYTE, DWORD) {
  ++g_writes;
  return ERROR_ACCESS_DENIED;
}

// inet_addr gives the address in network byte order, the layout the RASIPADDR fields hold, so it
// compares directly with IpOf of an entry field.
DWORD Ip(const char* text) { return inet_addr(text); }

// Copies the four bytes of the RASIPADDR into a DWORD, so an unset address compares as 0.
DWORD IpOf(const RASIPADDR& address) {
  DWORD value;
  std::memcpy(&value, &address, sizeof value);
  return value;
}

// Zeroing first means text that inet_pton rejects leaves the all-zero address, which "::" produces
// when compared.
RASIPV6ADDR Ip6(const char* text) {
  RASIPV6ADDR address;
  std::memset(&address, 0, sizeof address);
  inet_pton(AF_INET6, text, &address);
  return address;
}

// Byte comparison, so passing "::" checks that a field was left empty.
bool SameIp6(const char* text, const RASIPV6ADDR& address) {
  const RASIPV6ADDR expected = Ip6(text);
  return std::memcmp(&expected, &address, sizeof address) == 0;
}

std::string Key(const char16_t* key) {
  WCHAR value[32] = {};
  GetPrivateProfileStringW(kEntry, key, u"<none>", value, 32, kPhonebook);
  return vemto_platform::Utf16ToUtf8(value);
}

class PhonebookEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The phonebook's directory must exist before anything writes the file.
    ASSERT_TRUE(vemto_platform::EnsureDir(root_.C("pbk"), 0755));
    // Closes any device left open and resets the device state, so each test starts with a present
    // adapter.
    UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
    vemto_platform::VpnDeviceReset();
    vemto_platform::VpnDeviceSetPresent(true);
    g_writes = 0;
    // Every test counts writes from zero through the counting hook.
    dialer_.m_pfnRasSetEntryProperties = CountingSet;
  }
  void TearDown() override {
    UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
    vemto_platform::VpnDeviceReset();
  }

  // Every call prepares the same entry in the same phonebook; only the device name varies.
  DWORD Prepare(const char16_t* device = kDevice) { return dialer_.PrepareRasEntry(kPhonebook, kEntry, device); }

  // dwSize must hold the structure size before RasGetEntryPropertiesW; a failed read is recorded
  // without stopping the test.
  RASENTRYW Read() {
    RASENTRYW entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    DWORD size = sizeof entry;
    EXPECT_EQ(0u, RasGetEntryPropertiesW(kPhonebook, kEntry, &entry, &size, nullptr, nullptr));
    return entry;
  }

  // Built WithDrive, as the phonebook path begins with a drive letter.
  vemto_platform::TestRoot root_{vemto_platform::TestRoot::WithDrive{}};
  // Debug level keeps the dialer's messages, such as "device name changed", for the checks.
  URecordingLog log_{U_LOG_DEBUG};
  CBVDialer dialer_;
};

// Three calls: the first creates the entry (one write), the second finds nothing changed and
// writes nothing, the third, with another device name, writes once more.
TEST_F(PhonebookEntry, NewEntryOptionsThenNoRewriteThenOneWriteForAnotherDevice) {
  ASSERT_EQ(0u, Prepare());
  EXPECT_EQ(1, g_writes);
  RASENTRYW entry = Read();
  // Exact equality: a new entry gets these options and no other bit, RASEO_SpecificNameServers
  // included.
  EXPECT_EQ(RASEO_IpHeaderCompression | RASEO_ModemLights | RASEO_ShowDialingProgress | RASEO_SecureLocalFiles,
            entry.dwfOptions);
  EXPECT_EQ(RASEO2_DontNegotiateMultilink | RASEO2_SecureFileAndPrint, entry.dwfOptions2);
  EXPECT_EQ(RASFP_Ppp, entry.dwFramingProtocol);
  EXPECT_EQ(RASNP_Ip, entry.dwfNetProtocols);
  EXPECT_EQ(std::u16string(u"GENERIC"), std::u16string(entry.szDeviceType));
  EXPECT_EQ(std::u16string(kDevice), std::u16string(entry.szDeviceName));
  EXPECT_EQ(u'\0', entry.szLocalPhoneNumber[0]);
  // These keys are read from the file itself; with no name servers the DNS flags are "0".
  EXPECT_EQ("1", Key(u"IpInterfaceMetric"));
  EXPECT_EQ("1", Key(u"Ipv6InterfaceMetric"));
  EXPECT_EQ("0", Key(u"IpDnsFlags"));

  // Clearing the log lets the next check see only what the second call logged.
  log_.lines.clear();
  EXPECT_EQ(0u, Prepare());
  EXPECT_EQ(1, g_writes) << "an unchanged entry is not written again";
  EXPECT_FALSE(log_.contains("need to update entry"));

  // Only the device name differs, and that alone causes a write and the log line.
  EXPECT_EQ(0u, Prepare(u"Vemto Networks VPN Adapter (1)"));
  EXPECT_EQ(2, g_writes);
  EXPECT_TRUE(log_.contains("device name changed"));
  EXPECT_EQ(std::u16string(u"Vemto Networks VPN Adapter (1)"), std::u16string(Read().szDeviceName));
}

// Each case starts from a new entry and the baseline settings of the loop, changes only what its
// set function changes, and checks the entry read back.
TEST_F(PhonebookEntry, SettingsIntoTheEntry) {
  struct Case {
    const char* what;
    std::function<void(DialerSettings&)> set;
    std::function<void(const RASENTRYW&)> check;
  } cases[] = {
      {"WINS joined by a colon gives both WINS addresses",
       [](DialerSettings& s) { s.WINS = u"10.0.0.7:10.0.0.8"; },
       [](const RASENTRYW& e) {
         // The colon splits WINS into main and alternate; DNS stays 0, yet the
         // specific-name-servers option is on.
         EXPECT_EQ(Ip("10.0.0.7"), IpOf(e.ipaddrWins));
         EXPECT_EQ(Ip("10.0.0.8"), IpOf(e.ipaddrWinsAlt));
         EXPECT_EQ(0u, IpOf(e.ipaddrDns));
         EXPECT_NE(0u, e.dwfOptions & RASEO_SpecificNameServers);
       }},
      {"the first two DNS servers",
       [](DialerSettings& s) { s.DNS = u"10.0.0.53 10.0.0.54 10.0.0.55"; },
       [](const RASENTRYW& e) {
         // Of three blank-separated servers only the first two are kept; the third is dropped.
         EXPECT_EQ(Ip("10.0.0.53"), IpOf(e.ipaddrDns));
         EXPECT_EQ(Ip("10.0.0.54"), IpOf(e.ipaddrDnsAlt));
         EXPECT_NE(0u, e.dwfOptions & RASEO_SpecificNameServers);
       }},
      {"two IPv6 servers split at a blank",
       [](DialerSettings& s) { s.DNS6 = u"fd00::53 fd00::54"; },
       [](const RASENTRYW& e) {
         EXPECT_TRUE(SameIp6("fd00::53", e.ipv6addrDns));
         EXPECT_TRUE(SameIp6("fd00::54", e.ipv6addrDnsAlt));
         EXPECT_NE(0u, e.dwfOptions2 & RASEO2_IPv6SpecificNameServers);
       }},
      {"a colon belongs to the IPv6 address: no second server",
       [](DialerSettings& s) { s.DNS6 = u"fd00::1:2"; },
       [](const RASENTRYW& e) {
         // "fd00::1:2" is a single valid IPv6 address, so the colon does not split it and the
         // alternate stays "::".
         EXPECT_TRUE(SameIp6("fd00::1:2", e.ipv6addrDns));
         EXPECT_TRUE(SameIp6("::", e.ipv6addrDnsAlt));
       }},
      {"two IPv6 addresses joined by a colon parse as none",
       [](DialerSettings& s) { s.DNS6 = u"fd00::53:fd00::54"; },
       [](const RASENTRYW& e) {
         // The whole text does not parse as one address, so no IPv6 server is set and the option
         // stays off.
         EXPECT_EQ(0u, e.dwfOptions2 & RASEO2_IPv6SpecificNameServers);
         EXPECT_TRUE(SameIp6("::", e.ipv6addrDns));
       }},
      {"DNS6 alone: registration follows the two settings",
       [](DialerSettings& s) {
         s.DNS6 = u"fd00::53";
         s.DNSRegisterConnection = true;
       },
       [](const RASENTRYW& e) {
         // Registration without the suffix writes IpDnsFlags "1"; with the suffix option as well
         // it becomes "5", as the next case checks.
         EXPECT_NE(0u, e.dwfOptions2 & RASEO2_RegisterIpWithDNS);
         EXPECT_EQ(0u, e.dwfOptions2 & RASEO2_UseDNSSuffixForRegistration);
         EXPECT_EQ("1", Key(u"IpDnsFlags"));
       }},
      {"the suffix too",
       [](DialerSettings& s) {
         s.DNS = u"10.0.0.53";
         s.DNSRegisterConnection = true;
         s.DNSUseDNSSuffixForRegistration = true;
       },
       [](const RASENTRYW&) { EXPECT_EQ("5", Key(u"IpDnsFlags")); }},
      {"only the first suffix",
       [](DialerSettings& s) { s.DNSSuffix = u"corp.example other.example"; },
       [](const RASENTRYW& e) { EXPECT_EQ(std::u16string(u"corp.example"), std::u16string(e.szDnsSuffix)); }},
      {"sharing and NetBIOS switched",
       [](DialerSettings& s) {
         s.ClientForMicrosoftNetworks = true;
         s.FileAndPrinterSharingForMicrosoftNetworks = true;
         s.enableNetBios = false;
       },
       [](const RASENTRYW& e) {
         // Sharing on clears the secure-file options in both option words; NetBIOS off sets the
         // disable flag.
         EXPECT_EQ(0u, e.dwfOptions & RASEO_SecureLocalFiles);
         EXPECT_EQ(0u, e.dwfOptions2 & (RASEO2_SecureFileAndPrint | RASEO2_SecureClientForMSNet));
         EXPECT_NE(0u, e.dwfOptions2 & RASEO2_DisableNbtOverIP);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null key deletes the entry's whole section, so each case prepares a new entry, not an
    // update.
    WritePrivateProfileStringW(kEntry, nullptr, nullptr, kPhonebook);  // a new entry each time
    DialerSettings& s = dialer_.m_settings;
    s.WINS = u"";
    s.DNS = u"";
    s.DNS6 = u"";
    s.DNSSuffix = u"";
    s.DNSRegisterConnection = s.DNSUseDNSSuffixForRegistration = false;
    // Baseline: client on, sharing off, NetBIOS on, no name servers or suffix.
    s.ClientForMicrosoftNetworks = true;
    s.FileAndPrinterSharingForMicrosoftNetworks = false;
    s.enableNetBios = true;
    c.set(s);
    ASSERT_EQ(0u, Prepare());
    c.check(Read());
  }
}

TEST_F(PhonebookEntry, RegistrationFlagsFromThePhonebookAreClearedWithoutNameServers) {
  ASSERT_EQ(0u, Prepare());
  // Writing "5" into the file between two prepares; with no name servers in the settings, the
  // second prepare clears both registration bits and writes the key back as "0".
  ASSERT_TRUE(WritePrivateProfileStringW(kEntry, u"IpDnsFlags", u"5", kPhonebook));
  ASSERT_EQ(0u, Prepare());
  EXPECT_EQ(0u, Read().dwfOptions2 & (RASEO2_RegisterIpWithDNS | RASEO2_UseDNSSuffixForRegistration));
  EXPECT_EQ("0", Key(u"IpDnsFlags"));
}

TEST_F(PhonebookEntry, DriverWithoutIPv6TurnsIPv6Off) {
  struct Case {
    DWORD capabilities;
    bool ipv6;
    DWORD protocols;
  } cases[] = {{0x10, false, RASNP_Ip}, {0x30, true, RASNP_Ip | RASNP_Ipv6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capabilities);
    // The device is closed on each pass, so the next Prepare meets the capabilities set just
    // after.
    UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
    vemto_platform::VpnDeviceSetCapabilities(c.capabilities);
    dialer_.m_settings.IPv6 = true;
    // The gateway's answer for the client's address: none listens there, so it is empty.
    dialer_.m_settings.tunnel_host = u"127.0.0.1";
    dialer_.m_settings.tunnel_port = 1;
    ASSERT_EQ(0u, Prepare());
    // The decision is written back into m_settings.IPv6, not only into the entry.
    EXPECT_EQ(c.ipv6, dialer_.m_settings.IPv6);
    const RASENTRYW entry = Read();
    EXPECT_EQ(c.protocols, entry.dwfNetProtocols);
    // The gateway gave no address, so no specific IPv6 address is set in either case.
    EXPECT_EQ(0u, entry.dwfOptions2 & RASEO2_SpecificIPv6Addr) << "no address from the gateway";
  }
}

// The refused write is tried once and its error returned, yet the three keys are still in the
// file; DNS set with registration on gives flags "1".
TEST_F(PhonebookEntry, FailedWriteStillWritesTheThreeKeysAndIsReturned) {
  dialer_.m_pfnRasSetEntryProperties = RefusingSet;
  dialer_.m_settings.DNS = u"10.0.0.53";
  dialer_.m_settings.DNSRegisterConnection = true;
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), Prepare());
  EXPECT_EQ(1, g_writes);
  EXPECT_EQ("1", Key(u"IpInterfaceMetric"));
  EXPECT_EQ("1", Key(u"Ipv6InterfaceMetric"));
  EXPECT_EQ("1", Key(u"IpDnsFlags"));
  EXPECT_TRUE(log_.contains("RasSetEntryProperties returned"));
}

TEST_F(PhonebookEntry, NameRasRefuses) {
  // A name beginning with a dot is refused before any write: ERROR_INVALID_NAME comes back, the
  // log says "is invalid" and the hook is never called.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), dialer_.PrepareRasEntry(kPhonebook, u".hidden", kDevice));
  EXPECT_TRUE(log_.contains("is invalid"));
  EXPECT_EQ(0, g_writes);
}

}  // namespace
