// The network location test: the suffix syntax, the suffix list from the registry, the VPN
// check over the remote-access list, and the service's decision table with both probes (the
// loopback adapter carries the registry's suffix; dnsmasq answers the service records).
#include "location/network_location.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "location/location_test_util.h"
#include "platform/testing/test_dnsmasq.h"
#include "platform/testing/test_root.h"

using namespace location_test;

TEST(DnsSuffixSyntax, Cases) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"corp.example.com", true},
      {"*.lab.example.com", true},
      {" *.lab.example.com", false},  // a blank is no label character
      {"a-b_c.d", true},
      {"a--b.c", false},  // joiners are single
      {"a-_b", false},
      {"-a.b", false},
      {"a-.b", false},
      {"a.b.", false},  // trailing dot
      {".a.b", false},
      {"a..b", false},
      {"", false},
      {std::string(63, 'a') + ".b", true},
      {std::string(64, 'a') + ".b", false},
      {std::string(62, 'a') + "-b.c", false},  // 64 bytes with its joiner
      {"x." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + "." + std::string(62, 'e'), true},  // 256
      {"x." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + "." + std::string(63, 'e'), false},  // 257 bytes
      {"corp.\xc3\xa9xample.com", false},  // outside ASCII
      {"**", true},
      // Fails at its end after 200 characters that a backtracking matcher splits 2^199 ways.
      {std::string(200, 'a') + "!", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, IsValidDNSSuffix(c.text)) << c.text;
}

TEST(DnsSuffixSyntax, AgreesWithTheRegularExpression) {
  // Short texts, where a backtracking matcher is quick, over the characters that matter.
  const std::regex pattern("^[A-Za-z0-9*]+([-_]?[A-Za-z0-9*]+)*(\\.[A-Za-z0-9*]+([-_]?[A-Za-z0-9*]+)*)*$");
  const char alphabet[] = "aZ9*-_.!";
  std::mt19937 random(7);
  for (int i = 0; i < 50000; ++i) {
    std::string text(random() % 10, ' ');
    for (char& c : text) c = alphabet[random() % (sizeof alphabet - 1)];
    ASSERT_EQ(std::regex_match(text, pattern), IsValidDNSSuffix(text)) << "'" << text << "'";
  }
}

class LocationRegistry : public ::testing::Test {
 protected:
  vemto_platform::TestRoot root;
};

TEST_F(LocationRegistry, SuffixListFromTheRegistry) {
  CNetworkLocationTestImplForSentrels test(ParametersKey());
  struct Case {
    const WCHAR* value;  // null: no value
    std::vector<std::string> suffixes;
  } cases[] = {
      {u"corp.example.com, *.lab.example.com", {"corp.example.com"}},
      {u"corp.example.com,*.lab.example.com", {"corp.example.com", "*.lab.example.com"}},
      {u"bad..name,,ok.test,caf\u00e9.test,", {"ok.test"}},
      {u"", {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    if (c.value)
      SetString(ParametersKey(), u"DNSSuffixes", c.value);
    else
      DeleteValue(ParametersKey(), u"DNSSuffixes");
    test.PrepareSuffixes();
    EXPECT_EQ(c.suffixes, test.suffixes());
  }
}

TEST(VpnConnection, OnlyAConnectedProductAdapterCounts) {
  struct Case {
    const WCHAR* device;
    RASCONNSTATE state;
    bool counts;
  } cases[] = {
      {u"Vemto Networks VPN Adapter", RASCS_Connected, true},
      {u"Vemto Networks VPN Adapter #2", RASCS_Connected, true},  // the beginning is compared
      {u"Brevane Inc. VPN Adapter", RASCS_Connected, true},
      {u"Vemto Networks VPN Adapter", RASCS_ConnectDevice, false},  // still dialling
      {u"vemto networks vpn adapter", RASCS_Connected, false},  // case matters
      {u"Other VPN Adapter", RASCS_Connected, false},
  };
  EXPECT_FALSE(IsVPNConnected());
  for (const auto& c : cases) {
    RasConnection connection(c.device, c.state);
    EXPECT_EQ(c.counts, IsVPNConnected()) << vemto_platform::Utf16ToUtf8(c.device);
  }
  // Among several, one qualifying connection is enough; the list grows past its first guess.
  RasConnection a(u"Modem", RASCS_Connected), b(u"Other", RASCS_Connected), c(u"Vemto Networks VPN Adapter", RASCS_Connected);
  EXPECT_TRUE(IsVPNConnected());
}

// The service's test in the host's namespace: the loopback adapter's registry "Domain" decides
// the suffix probe, a dnsmasq of the test's own the domain-controller probe.
class ServiceLocationTest : public LocationRegistry {
 protected:
  void SetUp() override {
    if (!dns.skipReason().empty()) GTEST_SKIP() << dns.skipReason();
    ASSERT_TRUE(vemto_platform::SetDnsQueryServers({dns.server()}));
  }
  void TearDown() override { vemto_platform::SetDnsQueryServers({}); }

  vemto_platform::TestDnsmasq dns{{"--local=/test/", "--srv-host=_ldap._tcp.dc._msdcs.corp.example.test,dc1.corp.example.test,389"}};
  URecordingLog log{112};
  CNetworkLocationTestImplForSentrels test{ParametersKey()};
};

TEST_F(ServiceLocationTest, DecisionTable) {
  // No suffixes: nothing is tested.
  EXPECT_EQ(kLocationNotTested, test.TestNetworkLocation());
  EXPECT_TRUE(log.contains("suffixes are empty"));
  EXPECT_FALSE(log.contains("[NLA] Test started"));

  // A matching adapter suffix (case and wildcard) is enough, whatever the VPN does.
  SetAdapterDomain("lo", u"Domain", u"Site1.Example.Test");
  SetString(ParametersKey(), u"DNSSuffixes", u"*.example.test");
  {
    RasConnection vpn(u"Vemto Networks VPN Adapter", RASCS_Connected);
    EXPECT_EQ(kLocationLocal, test.TestNetworkLocation());
  }
  EXPECT_EQ(kDetectedBySuffix, test.detectionMethod());
  EXPECT_EQ(CString(u"Site1.Example.Test"), test.detectedName());
  EXPECT_TRUE(log.contains("[NLA] Network location:, LOCAL"));

  // No suffix match: the domain controllers decide, unless the VPN is up.
  SetAdapterDomain("lo", u"Domain", u"home.test");
  SetString(ParametersKey(), u"DNSSuffixes", u"*.example.test,corp.example.test");
  EXPECT_EQ(kLocationLocal, test.TestNetworkLocation());
  EXPECT_EQ(kDetectedByDomainController, test.detectionMethod());
  EXPECT_EQ(CString(u"corp.example.test"), test.detectedName());
  EXPECT_TRUE(log.contains("[NLA] DNS suffix, *.example.test"));
  EXPECT_FALSE(log.contains("[NLA] Testing domain:, *.example.test"));  // a pattern names no domain
  {
    RasConnection vpn(u"Vemto Networks VPN Adapter", RASCS_Connected);
    log.lines.clear();
    EXPECT_EQ(kLocationRemote, test.TestNetworkLocation());
    EXPECT_FALSE(log.contains("[NLA] Starting domain controller access test"));
    EXPECT_EQ(kDetectedByDomainController, test.detectionMethod());  // kept from the last detection

    // The first test after the list was empty asks the domain controllers even over the VPN.
    DeleteValue(ParametersKey(), u"DNSSuffixes");
    EXPECT_EQ(kLocationNotTested, test.TestNetworkLocation());
    SetString(ParametersKey(), u"DNSSuffixes", u"corp.example.test");
    log.lines.clear();
    EXPECT_EQ(kLocationLocal, test.TestNetworkLocation());
    EXPECT_TRUE(log.contains("[NLA] DNS response OK"));
    log.lines.clear();
    EXPECT_EQ(kLocationRemote, test.TestNetworkLocation());  // and only the first
    EXPECT_FALSE(log.contains("[NLA] Starting domain controller access test"));
  }

  // A domain without service records, or an alias only: no match.
  SetString(ParametersKey(), u"DNSSuffixes", u"other.test");
  EXPECT_EQ(kLocationRemote, test.TestNetworkLocation());
  EXPECT_TRUE(log.contains("[NLA] Domain not detected, other.test"));
}

TEST_F(ServiceLocationTest, DhcpSuffixAndAdaptersNotLookedAt) {
  SetString(ParametersKey(), u"DNSSuffixes", u"nowhere.invalid-suffix,*.dhcp.test");
  SetAdapterDomain("lo", u"Domain", u"");
  SetAdapterDomain("lo", u"DhcpDomain", u"site.dhcp.test");
  EXPECT_EQ(kLocationLocal, test.TestNetworkLocation());
  EXPECT_EQ(CString(u"site.dhcp.test"), test.detectedName());
  EXPECT_TRUE(log.contains("[NLA] DHCP domain suffix is 'site.dhcp.test'"));
}

TEST_F(LocationRegistry, BaseTesterHonoursTheBlockedTrafficOption) {
  URecordingLog log(112);
  CNetworkLocationTestImpl test;
  SetString(GetNLAConfigurationKeyPath(), u"DNSSuffixes", u"corp.example.test");
  SetDword(GetNLAConfigurationKeyPath(), u"DisconnectedVPNTrafficOption", 0);
  EXPECT_EQ(kLocationNotTested, test.TestNetworkLocation());
  EXPECT_TRUE(test.suffixes().empty());  // not even read
  EXPECT_TRUE(log.contains("[NLA] Disconnected VPN traffic option is to block traffic, No need to test location"));
  // The option is read once: a later change does not count until a new tester.
  SetDword(GetNLAConfigurationKeyPath(), u"DisconnectedVPNTrafficOption", 1);
  EXPECT_EQ(kLocationNotTested, test.TestNetworkLocation());

  CNetworkLocationTestImpl second;
  SetAdapterDomain("lo", u"Domain", u"corp.example.test");
  EXPECT_EQ(kLocationLocal, second.TestNetworkLocation());
  EXPECT_EQ((std::vector<std::string>{"corp.example.test"}), second.suffixes());
}
