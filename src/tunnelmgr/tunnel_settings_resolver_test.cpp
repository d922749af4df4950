/*
 * Covers the resolver through its public calls: port counting and its refusals, the metric
 * formulas with worked values, narrowest-match choice and tie order, and refused versus inert
 * entries. It also covers host-name rules turning into address entries for IPv4 and IPv6
 * resolutions, and after clearEntries. Failures are checked by finding the expected text in the
 * UException message. Each table row is labelled with SCOPED_TRACE so a failure names its input.
 */
#include "tunnelmgr/tunnel_settings_resolver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/exception.h"

namespace {

// Turns each UTF-16 unit into a char, which only serves ASCII texts used as trace labels.
std::string narrow(const CString& text) {
  std::string out;
  for (LPCWSTR p = text; *p; ++p) out += static_cast<char>(*p);
  return out;
}

// The message of the UException that call raises, or "" when it raises none.
template <class F>
std::string failureOf(F call) {
  // Returns the message instead of asserting, so each caller picks the text to look for. It also
  // checks that every failure carries code -1.
  try {
    call();
  } catch (const UException& e) {
    EXPECT_EQ(-1, e.getErrorCode());
    return e.what();
  }
  return "";
}

// Codec names used as distinct markers; the resolver stores and returns them as plain text.
const WCHAR kLZO[] = u"NegotiateLZOCompression";
const WCHAR kBZ2[] = u"NegotiateBZIP2Compression";
const WCHAR kNull[] = u"NegotiateNULLCompression";

// Rows with count 0 must raise "invalid port range". "1-65535,1-65535" and "65535,1-65535" show
// the cap at 65535, and "0-10" fails on its zero bound.
TEST(TunnelSettingsResolverTest, PortRangeCountsAndRefusals) {
  struct Case {
    const char16_t* ports;
    DWORD count;  // 0: refused with "invalid port range"
  } cases[] = {
      {u"80", 1},           {u"80,443", 2},       {u"1000-1999", 1000}, {u"1-65535", 65535},
      {u"1-65535,1-65535", 65535},                 {u"80,1-10", 11},     {u"2000-1000", 0},
      {u"0-10", 0},         {u"", 0},             {u",", 0},            {u"1-2-3", 0},
      {u"-", 0},            {u"a-b", 0},          {u"65535,1-65535", 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.ports));
    if (c.count) {
      EXPECT_EQ(c.count, UTunnelSettingsResolver::getPortRange(c.ports));
    } else {
      EXPECT_NE(std::string::npos,
                failureOf([&] { UTunnelSettingsResolver::getPortRange(c.ports); }).find("invalid port range"));
    }
  }
}

TEST(TunnelSettingsResolverTest, PatternMetrics) {
  // Exact name with one port: no wildcard term, and 1 * 16.
  EXPECT_EQ(16u, UTunnelSettingsResolver::getDNSPatternMetrics(u"www.example.com:443"));
  EXPECT_EQ(0x100000u + 16, UTunnelSettingsResolver::getDNSPatternMetrics(u"*.example.com:443"));
  // No port list, so the all-ports term 0xFFFF0 is used.
  EXPECT_EQ(0x100000u + 0xFFFF0, UTunnelSettingsResolver::getDNSPatternMetrics(u"*.example.com"));
  // A /32 cancels the base: 0x2000001 - 32 * 0x100000 = 1, plus 16 for one port.
  EXPECT_EQ(17u, UTunnelSettingsResolver::getTCPPatternMetrics(u"10.1.2.3/255.255.255.255:443"));
  EXPECT_EQ(0x2000001u - 8 * 0x100000 + 0xFFFF0, UTunnelSettingsResolver::getTCPPatternMetrics(u"10.0.0.0/255.0.0.0"));
  EXPECT_EQ(0x2000001u - 24 * 0x100000 + 32,
            UTunnelSettingsResolver::getTCPPatternMetrics(u"192.168.1.0/255.255.255.0:80,443"));
  // An IPv6 /128 gives 0x8000001 - 128 * 0x100000 = 1, plus 16.
  EXPECT_EQ(0x8000001u - 128 * 0x100000 + 16,
            UTunnelSettingsResolver::getTCP6PatternMetrics(
                u"[fd00:0:0:0:0:0:0:1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:443"));
  EXPECT_EQ(0x8000001u - 64 * 0x100000 + 2 * 16,
            UTunnelSettingsResolver::getTCP6PatternMetrics(u"[fd00:0:0:0:0:0:0:0/ffff:ffff:ffff:ffff:0:0:0:0]:80,443"));

  struct Refusal {
    std::string message;
    std::function<void()> call;
  } refusals[] = {
      {"invalid pattern", [] { UTunnelSettingsResolver::getDNSPatternMetrics(u"a:b:c"); }},
      {"invalid pattern", [] { UTunnelSettingsResolver::getDNSPatternMetrics(u""); }},
      {"invalid pattern", [] { UTunnelSettingsResolver::getTCPPatternMetrics(u"10.0.0.0/8:1:2"); }},
      {"invalid value", [] { UTunnelSettingsResolver::getTCPPatternMetrics(u"10.0.0.0/255.0.255.0:80"); }},
      {"invalid port range", [] { UTunnelSettingsResolver::getTCPPatternMetrics(u"10.0.0.0/8:90-80"); }},
      {"invalid pattern", [] { UTunnelSettingsResolver::getTCP6PatternMetrics(u"fd00::1/64:80"); }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    EXPECT_NE(std::string::npos, failureOf(r.call).find(r.message));
  }
}

// The /32 port-443 rule (metric 17) wins only where both rules match. An IPv6 query finds no IPv6
// entries and gets "none", and a host name raises.
TEST(TunnelSettingsResolverTest, NarrowestMatchingEntryWins) {
  UTunnelSettingsResolver resolver;
  resolver.addEntryTCP(u"10.0.0.0/255.0.0.0:1-65535", kLZO);
  resolver.addEntryTCP(u"10.1.2.3/255.255.255.255:443", kBZ2);
  ASSERT_EQ(2u, resolver.tcpEntries().size());
  EXPECT_EQ(17u, resolver.tcpEntries()[1]->m_metric);

  EXPECT_EQ(CString(kBZ2), resolver.getCompressionSettingsForHost(u"10.1.2.3", 443));
  EXPECT_EQ(CString(kLZO), resolver.getCompressionSettingsForHost(u"10.1.2.3", 80));
  EXPECT_EQ(CString(kLZO), resolver.getCompressionSettingsForHost(u"10.200.0.1", 443));
  EXPECT_EQ(CString(u"none"), resolver.getCompressionSettingsForHost(u"11.0.0.1", 443));
  EXPECT_EQ(CString(u"none"), resolver.getCompressionSettingsForHost(u"fd00::1", 443));
  EXPECT_NE(std::string::npos,
            failureOf([&] { resolver.getCompressionSettingsForHost(u"www.example.com", 443); })
                .find("wrong host ip address"));

  // Equal metrics: the entry added first keeps the win.
  resolver.addEntryTCP(u"10.1.2.3/255.255.255.255:443", kNull);
  // The third entry ties at 17, but the strict comparison keeps the earlier kBZ2.
  EXPECT_EQ(CString(kBZ2), resolver.getCompressionSettingsForHost(u"10.1.2.3", 443));
}

// Tells the two failure kinds apart: a metric failure adds nothing, while an expression refusal
// adds an entry with no expressions.
TEST(TunnelSettingsResolverTest, RefusedPatternsAddNothingOrMatchNothing) {
  UTunnelSettingsResolver resolver;
  // A metric that cannot be computed adds no entry.
  EXPECT_FALSE(failureOf([&] { resolver.addEntryTCP(u"10.0.0.0/255.0.0.0:0-80", kLZO); }).empty());
  EXPECT_FALSE(failureOf([&] { resolver.addEntryDNS(u"a:80:90", kLZO); }).empty());
  EXPECT_TRUE(resolver.tcpEntries().empty());
  EXPECT_TRUE(resolver.dnsEntries().empty());

  // A pattern whose metric reads but whose expression is refused stays and matches nothing.
  resolver.addEntryTCP(u"10.0.0.0/255.0.0.0:80;garbage", kLZO);
  ASSERT_EQ(1u, resolver.tcpEntries().size());
  EXPECT_EQ(0, resolver.tcpEntries()[0]->m_expression.getCount());
  EXPECT_EQ(CString(u"none"), resolver.getCompressionSettingsForHost(u"10.0.0.1", 80));
  // The compressed IPv6 form passes the metric but not the expression, so it too stays as an inert
  // IPv6 entry.
  ASSERT_TRUE(failureOf([&] { resolver.addEntryTCP(u"[fd00::1/64]:80", kLZO); }).empty());
  ASSERT_EQ(1u, resolver.tcp6Entries().size());
  EXPECT_EQ(0, resolver.tcp6Entries()[0]->m_expression.getCount());
  EXPECT_EQ(CString(u"none"), resolver.getCompressionSettingsForHost(u"fd00::1", 80));
}

// One resolution derives a /32 entry from each matching rule, in rule order and with that rule's
// metric. The exact name (16) beats the wildcard (0x100000 + 16) on port 443, and neither matches
// port 80.
TEST(TunnelSettingsResolverTest, HostNameEntriesDeriveAddressEntries) {
  UTunnelSettingsResolver resolver;
  resolver.addEntryDNS(u"*.example.com:443", kLZO);
  resolver.addEntryDNS(u"www.example.com:443", kBZ2);
  ASSERT_EQ(2u, resolver.dnsEntries().size());
  EXPECT_EQ(CString(u"443"), resolver.dnsEntries()[0]->m_ports);

  resolver.addResolvedHost4(u"www.example.com", u"192.0.2.7");
  ASSERT_EQ(2u, resolver.tcpEntries().size());
  EXPECT_EQ(0x100000u + 16, resolver.tcpEntries()[0]->m_metric);
  EXPECT_EQ(16u, resolver.tcpEntries()[1]->m_metric);
  EXPECT_EQ(CString(kBZ2), resolver.getCompressionSettingsForHost(u"192.0.2.7", 443));
  EXPECT_EQ(CString(u"none"), resolver.getCompressionSettingsForHost(u"192.0.2.7", 80));

  // The same pair again derives nothing more; a second name for the address does.
  resolver.addResolvedHost4(u"www.example.com", u"192.0.2.7");
  EXPECT_EQ(2u, resolver.tcpEntries().size());
  // The new name is appended to the address record and derives an entry only from the wildcard
  // rule, the one it matches.
  resolver.addResolvedHost4(u"mail.example.com", u"192.0.2.7");
  EXPECT_EQ(3u, resolver.tcpEntries().size());
  EXPECT_EQ(CString(u" www.example.com; mail.example.com;"), resolver.resolvedHosts4().getProperty(u"192.0.2.7"));

  // A refresh empties the entries; names resolved earlier come back with their rules.
  resolver.clearEntries();
  EXPECT_EQ(CString(u"none"), resolver.getCompressionSettingsForHost(u"192.0.2.7", 443));
  resolver.addEntryDNS(u"www.example.com", kNull);
  ASSERT_EQ(1u, resolver.tcpEntries().size());
  EXPECT_EQ(CString(kNull), resolver.getCompressionSettingsForHost(u"192.0.2.7", 8080));

  // An IPv6 text passed to the IPv4 call raises in the address parse.
  EXPECT_NE(std::string::npos,
            failureOf([&] { resolver.addResolvedHost4(u"x.example.com", u"fd00::1"); }).find("invalid value"));
}

// One bracketed /128 entry, carrying the rule's "80,443", matches both the compressed and the
// expanded query form on those ports but not on 22.
TEST(TunnelSettingsResolverTest, IPv6ResolvedHostsDeriveIPv6Entries) {
  UTunnelSettingsResolver resolver;
  resolver.addEntryDNS(u"*.example.com:80,443", kLZO);
  resolver.addResolvedHost6(u"v6.example.com", u"fd00:0:0:0:0:0:0:7");
  ASSERT_EQ(1u, resolver.tcp6Entries().size());
  EXPECT_EQ(CString(kLZO), resolver.getCompressionSettingsForHost(u"fd00::7", 443));
  EXPECT_EQ(CString(kLZO), resolver.getCompressionSettingsForHost(u"fd00:0:0:0:0:0:0:7", 80));
  EXPECT_EQ(CString(u"none"), resolver.getCompressionSettingsForHost(u"fd00::7", 22));
  // Only the eight-group form is recorded.
  EXPECT_NE(std::string::npos,
            failureOf([&] { resolver.addResolvedHost6(u"v6.example.com", u"fd00::7"); }).find("invalid value"));
}

}  // namespace
