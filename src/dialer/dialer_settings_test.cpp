/*
 * Exercises DialerSettings construction, Load and the four list checks. Each test builds a
 * UPropertyList from ordered key/value pairs, loads a fresh record and compares its fields. The
 * _bstr_t fields are read through Text so that null (never assigned) and empty are told apart.
 * Table tests run one fresh record per case under SCOPED_TRACE. Together they pin down the rules:
 * case-insensitive key lookup with the first entry winning, the flag words, scanned numbers and
 * their range errors, flag reconciliation, and how far a raising Load gets.
 */
#include "dialer/dialer_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/utf.h"

namespace {

using Items = std::vector<std::pair<std::u16string, std::u16string>>;

UPropertyList List(const Items& items) {
  UPropertyList list;
  for (const auto& item : items) list.addItem(CString(item.first.c_str()), CString(item.second.c_str()));
  return list;
}

std::u16string Text(const _bstr_t& text) {
  const WCHAR* p = text;
  // Maps a null string to "<null>" so that a field Load never assigned differs from one it set to
  // "".
  return p ? std::u16string(p) : std::u16string(u"<null>");
}

std::string Message(const UException& e) { return vemto_platform::Utf16ToUtf8(e.getMessage()); }

TEST(DialerSettingsTest, ConstructionGivesTheInitialValues) {
  DialerSettings s;
  EXPECT_TRUE(s.IPv4);
  EXPECT_FALSE(s.IPv6);
  EXPECT_TRUE(s.EnforceDNSOrder);
  EXPECT_TRUE(s.enableNetBios);
  EXPECT_TRUE(s.ClientForMicrosoftNetworks);
  EXPECT_EQ(Text(s.LAN), u"<null>");
  EXPECT_EQ(s.tunnelIPv4, 0xFFFFFFFFu);
  EXPECT_EQ(s.vpnIPv4Address, 0xFFFFFFFFu);
  EXPECT_EQ(s.tunnelAddress.ss_family, 0);
  EXPECT_TRUE(s.naDnsAddresses.empty());
}

TEST(DialerSettingsTest, AnEmptyListTunnelsBothFamiliesAndAbsentTextsReadEmpty) {
  DialerSettings s;
  UPropertyList empty;
  s.Load(empty);
  EXPECT_TRUE(s.IPv4);
  // IPv6 starts off at construction, but an absent key reads as "", which does not clear it.
  EXPECT_TRUE(s.IPv6);
  EXPECT_EQ(Text(s.LAN), u"");
  EXPECT_EQ(Text(s.LAN6), u"");
  EXPECT_EQ(Text(s.tunnel_host), u"");
  EXPECT_EQ(Text(s.Session_id), u"");
  EXPECT_EQ(s.tunnel_port, 0);
  EXPECT_EQ(s.tunnelIPv4, 0xFFFFFFFFu);
}

// One key's value and what the field reads afterwards.
TEST(DialerSettingsTest, FlagParsing) {
  struct Case {
    const char16_t* key;
    const char16_t* value;
    bool DialerSettings::*field;
    bool expected;
  } cases[] = {
      {u"IPv4", u"2", &DialerSettings::IPv4, false},
      {u"IPv4", u"no", &DialerSettings::IPv4, false},
      {u"IPv4", u"Off", &DialerSettings::IPv4, false},
      {u"IPv4", u"false", &DialerSettings::IPv4, true},
      {u"IPv4", u"", &DialerSettings::IPv4, true},
      {u"IPv6", u"0", &DialerSettings::IPv6, false},
      {u"IPv6", u"yes", &DialerSettings::IPv6, true},
      {u"EnforceRouteTable", u"yes", &DialerSettings::EnforceRouteTable, true},
      {u"EnforceRouteTable", u"On", &DialerSettings::EnforceRouteTable, true},
      {u"EnforceRouteTable", u"true", &DialerSettings::EnforceRouteTable, false},
      {u"EnforceRouteTable", u"", &DialerSettings::EnforceRouteTable, false},
      {u"NetworkVulnerable", u"1", &DialerSettings::NetworkVulnerable, true},
      {u"NetworkVulnerable", u"yes", &DialerSettings::NetworkVulnerable, false},
      {u"NetworkVulnerable", u"01", &DialerSettings::NetworkVulnerable, false},
      {u"fastpppmode", u"1", &DialerSettings::fastpppmode, true},
      {u"fastpppmode", u"1x", &DialerSettings::fastpppmode, true},
      {u"fastpppmode", u"2", &DialerSettings::fastpppmode, false},
      {u"fastpppmode", u"yes", &DialerSettings::fastpppmode, false},
      {u"AutoReconnectIfDropped", u"ON", &DialerSettings::AutoReconnectIfDropped, true},
      {u"enableNetBios", u"NO", &DialerSettings::enableNetBios, false},
      // Key names ignore case.
      {u"enforcestonewall", u"1", &DialerSettings::EnforceStoneWall, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vemto_platform::Utf16ToUtf8(c.key) + "=" + vemto_platform::Utf16ToUtf8(c.value));
    DialerSettings s;
    UPropertyList list = List({{c.key, c.value}});
    s.Load(list);
    EXPECT_EQ(s.*(c.field), c.expected);
  }
}

TEST(DialerSettingsTest, TheFirstOfTwoEqualKeysWinsIgnoringCase) {
  DialerSettings s;
  // The lowercase entry comes first and wins even though its case differs from the key Load asks
  // for.
  UPropertyList list = List({{u"splittunneling", u"2"}, {u"SplitTunneling", u"0"}});
  s.Load(list);
  EXPECT_EQ(s.SplitTunneling, 2);
}

TEST(DialerSettingsTest, AccessFlagsAreReconciled) {
  struct Case {
    const char16_t* subnet;
    const char16_t* stoneWall;
    const char16_t* dhcp;
    bool stoneWallAfter;
    bool dhcpAfter;
  } cases[] = {
      {u"yes", u"1", u"1", false, false},  // subnet access overrides both
      {u"0", u"1", u"1", true, true},      // DHCP survives only here
      {u"0", u"0", u"1", false, false},
      {u"0", u"1", u"0", true, false},
  };
  for (const auto& c : cases) {
    DialerSettings s;
    UPropertyList list = List({{u"AllowLocalSubnetAccess", c.subnet},
                               {u"EnforceStoneWall", c.stoneWall},
                               {u"AllowLocalDHCPAccess", c.dhcp}});
    s.Load(list);
    EXPECT_EQ(s.EnforceStoneWall, c.stoneWallAfter);
    EXPECT_EQ(s.AllowLocalDHCPAccess, c.dhcpAfter);
  }
}

TEST(DialerSettingsTest, SplitListsAndFullTunnelling) {
  {
    DialerSettings s;
    UPropertyList list = List({{u"SplitTunneling", u"2"}, {u"DNS_SPLIT", u"*.corp.example"}});
    s.Load(list);
    EXPECT_EQ(Text(s.LAN), u"0.0.0.0/0.0.0.0");
    EXPECT_EQ(Text(s.LAN6), u"::/0");
    // LAN and LAN6 were both empty when DNS_SPLIT was checked for clearing, which happens before
    // the full-tunnel routes are set.
    EXPECT_EQ(Text(s.DNS_SPLIT), u"");  // cleared before the full-tunnel lists were set
  }
  {
    DialerSettings s;
    UPropertyList list = List({{u"LAN", u"10.1.0.0/255.255.0.0 10.2.0.0/16"},
                               {u"DNS_SPLIT", u"*.corp.example ?x.example"},
                               {u"IPv6", u"0"},
                               {u"LAN6", u"fd00::/8"}});
    s.Load(list);
    EXPECT_EQ(Text(s.LAN), u"10.1.0.0/255.255.0.0 10.2.0.0/16");
    EXPECT_EQ(Text(s.DNS_SPLIT), u"*.corp.example ?x.example");
    EXPECT_EQ(Text(s.LAN6), u"");  // IPv6 off: not read
  }
  {
    DialerSettings s;
    // "not an address" would fail verifyIPAddressList if the IPv4 lists were read.
    UPropertyList list = List({{u"IPv4", u"no"}, {u"LAN", u"10.0.0.0/8"}, {u"DNS", u"not an address"}});
    s.Load(list);  // the IPv4 group is not even checked
    EXPECT_EQ(Text(s.LAN), u"");
    EXPECT_EQ(Text(s.DNS), u"");
  }
}

TEST(DialerSettingsTest, PortsAndNumbers) {
  struct Case {
    const char16_t* value;
    int expected;  // -1: raises
  } cases[] = {{u"443", 443}, {u"443abc", 443}, {u"abc", 0}, {u"", 0}, {u"65535", 65535},
               {u"70000", -1}, {u"-1", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(vemto_platform::Utf16ToUtf8(c.value));
    DialerSettings s;
    UPropertyList list = List({{u"tunnel_port", c.value}});
    if (c.expected < 0) {
      EXPECT_THROW(s.Load(list), UException);
    } else {
      s.Load(list);
      EXPECT_EQ(s.tunnel_port, c.expected);
    }
  }
  DialerSettings s;
  UPropertyList list = List({{u"dynamicUpdatePacketFilter", u"4294967295"}});
  s.Load(list);
  EXPECT_EQ(s.dynamicUpdatePacketFilter, 0xFFFFFFFFu);
}

TEST(DialerSettingsTest, TheDtlsPortIsReadOnlyWithDtlsOn) {
  DialerSettings off;
  UPropertyList withoutDtls = List({{u"tunnel_dtls", u"0"}, {u"tunnel_port_dtls", u"4433"}});
  off.Load(withoutDtls);
  EXPECT_EQ(off.tunnel_port_dtls, 0);
  DialerSettings on;
  UPropertyList withDtls = List({{u"tunnel_dtls", u"yes"}, {u"tunnel_port_dtls", u"4433"}});
  on.Load(withDtls);
  EXPECT_EQ(on.tunnel_port_dtls, 4433);
}

TEST(DialerSettingsTest, TunnelAddress) {
  WSADATA data;
  // Address parsing in Load needs Winsock started.
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  URecordingLog log(63);
  {
    DialerSettings s;
    UPropertyList list = List({{u"tunnel_host_ip", u"192.0.2.7"}});
    s.Load(list);
    EXPECT_EQ(s.tunnelAddress.ss_family, AF_INET);
    const BYTE* b = reinterpret_cast<const BYTE*>(&s.tunnelIPv4);
    // Network byte order puts the first octet, 192, at the lowest address.
    EXPECT_EQ((std::vector<BYTE>(b, b + 4)), (std::vector<BYTE>{192, 0, 2, 7}));
    EXPECT_EQ(std::u16string(s.tunnel_host_ip_real), u"192.0.2.7");  // absent: copied
  }
  {
    DialerSettings s;
    UPropertyList list = List({{u"tunnel_host_ip", u"2001:db8::7"}, {u"tunnel_host_ip_real", u""}});
    s.Load(list);
    EXPECT_EQ(s.tunnelAddress.ss_family, AF_INET6);
    EXPECT_EQ(s.tunnelIPv4, 0xFFFFFFFFu);
    EXPECT_EQ(std::u16string(s.tunnel_host_ip_real), u"");  // present though empty
  }
  {
    DialerSettings s;
    UPropertyList list = List({{u"tunnel_host_ip", u"gw.example"}});
    s.Load(list);
    EXPECT_EQ(s.tunnelAddress.ss_family, 0);
    EXPECT_EQ(s.tunnelIPv4, 0xFFFFFFFFu);
    // A host name is not a numeric address, so Load logs and keeps the zeroed address and unknown
    // IPv4 value.
    EXPECT_TRUE(log.contains("Can't parse TunnelAddress, gw.example"));
  }
  WSACleanup();
}

TEST(DialerSettingsTest, VulnerabilityIsLogged) {
  URecordingLog log(63);
  DialerSettings s;
  UPropertyList list = List({{u"NetworkVulnerable", u"1"}});
  s.Load(list);
  EXPECT_TRUE(log.contains("Reading traffic tunneling rules"));
  // The message's own leading blank is part of the matched text.
  EXPECT_TRUE(log.contains(",  LocalSubnet IPs are Vulnerable"));
}

TEST(DialerSettingsTest, ABadListItemEndsTheLoadAtItsKey) {
  DialerSettings s;
  s.WINS = _bstr_t(u"old");
  UPropertyList list = List({{u"LAN", u"10.0.0.0/8"},
                             {u"DNS", u"10.0.0.53 bad!word"},
                             {u"WINS", u"10.0.0.1"},
                             {u"AllowLocalSubnetAccess", u"1"},
                             {u"EnforceStoneWall", u"1"}});
  try {
    s.Load(list);
    FAIL() << "no exception";
  } catch (const UException& e) {
    // The check of DNS raises at its second item, after LAN has been assigned.
    EXPECT_EQ(Message(e), "EXCEPTION - wrong IP address, bad!word");
    EXPECT_EQ(vemto_platform::Utf16ToUtf8(e.getFunction()), "verifyIPAddressList");
  }
  EXPECT_EQ(Text(s.LAN), u"10.0.0.0/8");   // read before
  EXPECT_EQ(Text(s.DNS), u"<null>");       // never replaced
  EXPECT_EQ(Text(s.WINS), u"old");         // after the bad key
  EXPECT_TRUE(s.AllowLocalSubnetAccess);   // read before DNS
  // It was read as 1 but would have been forced off by reconciliation, which never runs after the
  // raise; the value is simply the default false.
  EXPECT_FALSE(s.EnforceStoneWall);        // after: never read, never reconciled
}

TEST(DialerSettingsTest, ListChecks) {
  struct Case {
    CString (*check)(const CString&);
    const char16_t* list;
    const char* error;  // null: passes
  } cases[] = {
      {verifyFQDNMaskList, u"*.corp.example  a?c.example ", nullptr},
      {verifyFQDNMaskList, u"", nullptr},
      {verifyFQDNMaskList, u"good.example bad!name", "EXCEPTION - wrong DNS mask, bad!name"},
      {verifyFQDNMaskList, u"-leading.example", "EXCEPTION - wrong DNS mask, -leading.example"},
      {verifyDNSSuffixList, u"corp.example lab.example", nullptr},
      {verifyDNSSuffixList, u"*.corp.example", "EXCEPTION - wrong DNS suffix, *.corp.example"},
      {verifyDNSSuffixList, u"10.0.0.1", "EXCEPTION - wrong DNS suffix, 10.0.0.1"},
      {verifyIPAddressList, u"10.0.0.1 fd00::53 [fd00::54]", nullptr},
      {verifyIPAddressList, u"10.0.0.1 dns.example", "EXCEPTION - wrong IP address, dns.example"},
      {verifySubnetList, u"10.1.0.0/255.255.0.0 10.2.0.0/16", nullptr},
      {verifySubnetList, u"10.1.0.0", "EXCEPTION - invalid subnet, 10.1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vemto_platform::Utf16ToUtf8(c.list));
    CString list(c.list);
    if (!c.error) {
      EXPECT_EQ(std::u16string(c.check(list)), std::u16string(c.list));
      continue;
    }
    try {
      c.check(list);
      ADD_FAILURE() << "passed";
    } catch (const UException& e) {
      EXPECT_EQ(Message(e), c.error);
    }
  }
}

}  // namespace
