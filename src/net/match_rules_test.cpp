/*
 * Checks each match rule against lists of candidate texts and patterns. Most cases build a rule
 * through UExpressionMatch::createMatchObject by its expression type, set a pattern that must be
 * accepted and kept as written, and then expect a match or no match for each candidate. Lists of
 * patterns that must be refused check that setPattern returns -1 and leaves the rule unset.
 * Further cases call the static parse helpers and the DWORD overloads directly.
 */
#include "net/match_rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "net/expression_match.h"
#include "platform/utf.h"

namespace {

// Used only to print the pattern and candidate in a failure message.
std::string U8(LPCWSTR s) { return vemto_platform::Utf16ToUtf8(s); }

struct Candidate {
  const char16_t* text;
  bool matches;
};

// A rule of the type set from pattern, checked against each candidate.
void ExpectRule(int type, const char16_t* pattern, std::vector<Candidate> candidates) {
  // No pattern is passed at creation, so the rule is set only through setPattern below.
  std::unique_ptr<URootMatch> rule(UExpressionMatch::createMatchObject(type, nullptr));
  ASSERT_EQ(0, rule->setPattern(pattern)) << U8(pattern);
  // An accepted pattern is kept exactly as written, blanks included.
  EXPECT_EQ(std::u16string(pattern), std::u16string(rule->getPattern()));
  for (const auto& c : candidates) EXPECT_EQ(c.matches, rule->match(c.text)) << U8(pattern) << " ~ " << U8(c.text);
}

}  // namespace

TEST(UPatternMatch, Wildcards) {
  struct Case {
    const char16_t* pattern;
    std::vector<Candidate> candidates;
  } cases[] = {
      {u"*.corp.example", {{u"a.corp.example", true}, {u".corp.example", true}, {u"corp.example", false},
                           {u"a.corp.example.evil", false}, {u"A.CORP.EXAMPLE", false}}},
      {u"10.*", {{u"10.1.2.3", true}, {u"110.1.2.3", false}, {u"10.", true}, {u"10", false}}},
      {u"a*b*c", {{u"abc", true}, {u"aXbYc", true}, {u"acb", false}, {u"abcabc", true}, {u"abcab", false}}},
      {u"*", {{u"", true}, {u"anything", true}}},
      {u"", {{u"", true}, {u"x", false}}},
      {u"intranet", {{u"intranet", true}, {u"intranet2", false}, {u"xintranet", false}, {u"", false}}},
      {u"a**b", {{u"ab", true}, {u"aXXb", true}, {u"ba", false}}},
      // The last piece may not reuse characters an earlier piece took.
      {u"a*a", {{u"a", false}, {u"aa", true}, {u"aba", true}}},
      {u"ab*b", {{u"ab", false}, {u"abb", true}}},
      {u"*ab*", {{u"xaby", true}, {u"ab", true}, {u"a b", false}}},
  };
  for (const auto& c : cases) ExpectRule(PATTERN_EXPRESSION_TYPE, c.pattern, c.candidates);
  UPatternMatch numbers;
  numbers.setPattern(u"44*");
  // 443 is printed as "443" and matched against the wildcard.
  EXPECT_TRUE(numbers.match(static_cast<DWORD>(443)));
  EXPECT_FALSE(numbers.match(static_cast<DWORD>(80)));
}

TEST(UDWORDMatch, NumbersAndRanges) {
  URecordingLog quiet(0);
  ExpectRule(DWORD_RANGE_EXPRESSION_TYPE, u"1000-2000",
             {{u"1000", true}, {u"2000", true}, {u"1500", true}, {u"2001", false}, {u"999", false}, {u"abc", false}});
  ExpectRule(DWORD_RANGE_EXPRESSION_TYPE, u"7", {{u"7", true}, {u" 7 ", true}, {u"8", false}});
  ExpectRule(DWORD_RANGE_EXPRESSION_TYPE, u"5-5", {{u"5", true}, {u"4", false}, {u"6", false}});
  ExpectRule(DWORD_RANGE_EXPRESSION_TYPE, u"7 - 9", {{u"8", true}});
  // Texts that only look numeric are no numbers, and 32-bit overflow does not wrap into range.
  ExpectRule(DWORD_RANGE_EXPRESSION_TYPE, u"0-100",
             {{u"-", false}, {u"12-3", false}, {u"4294967297", false}, {u"", false}, {u"50", true}});
  // "-1" wraps modulo 2^32 to 4294967295, the one value in the pattern.
  ExpectRule(DWORD_RANGE_EXPRESSION_TYPE, u"4294967295", {{u"4294967295", true}, {u"-1", true}});

  // In order: a list, a range missing its end, a leading minus that splits into two items, a
  // reversed range, text, three numbers, empty, a lone '-', and a value beyond 32 bits.
  const char16_t* refused[] = {u"80,443", u"10-", u"-5", u"20-10", u"abc", u"1-2-3", u"", u"-", u"4294967377"};
  for (const char16_t* p : refused) {
    UDWORDMatch rule;
    EXPECT_EQ(-1, rule.setPattern(p)) << U8(p);
  }
  UDWORDMatch bounded;
  bounded.setLowerBound(1);
  bounded.setUpperBound(65535);
  // Below the lower bound of 1, and a range end above 65535.
  EXPECT_EQ(-1, bounded.setPattern(u"0"));
  EXPECT_EQ(-1, bounded.setPattern(u"1-70000"));
  EXPECT_EQ(0, bounded.setPattern(u"65535"));
  // A refused pattern unsets a set rule.
  EXPECT_EQ(-1, bounded.setPattern(u"70000"));
  EXPECT_FALSE(bounded.match(u"65535"));
  EXPECT_EQ(u"", std::u16string(bounded.getPattern()));
  EXPECT_EQ(u"", std::u16string(bounded.toString()));
}

TEST(UIPSubnetMatch, Networks) {
  URecordingLog quiet(0);
  // The pattern's host bits 1.2.3 are masked off, so any 10.x.x.x matches.
  ExpectRule(IPSUBNET_EXPRESSION_TYPE, u"10.1.2.3/255.0.0.0", {{u"10.200.0.1", true}, {u"11.0.0.1", false}});
  ExpectRule(IPSUBNET_EXPRESSION_TYPE, u"192.168.1.0/24",
             {{u"192.168.1.77", true}, {u"192.168.2.1", false}, {u"host.example", false},
              {u"::ffff:192.168.1.1", false}, {u"192.168.1.1:80", false}});
  UIPSubnetMatch rule;
  rule.setPattern(u"10.0.0.0/8");
  EXPECT_TRUE(rule.match(static_cast<DWORD>(0x0A000001)));
  EXPECT_FALSE(rule.match(static_cast<DWORD>(0x0B000001)));
  EXPECT_EQ(-1, rule.setPattern(u"10.0.0.0/33"));
  EXPECT_FALSE(rule.match(static_cast<DWORD>(0x0A000001)));  // unset again
}

TEST(UIP6SubnetMatch, NetworksAndMappedCandidates) {
  URecordingLog quiet(0);
  std::unique_ptr<URootMatch> rule(UExpressionMatch::createMatchObject(
      TCP6_EXPRESSION_TYPE, u"[0000:0000:0000:0000:0000:ffff:0a00:0000/104]:1-65535"));
  EXPECT_TRUE(rule->match(u"[::ffff:10.0.0.1]:80"));
  EXPECT_FALSE(rule->match(u"[::ffff:11.0.0.1]:80"));

  UIP6SubnetMatch net;
  ASSERT_EQ(0, net.setPattern(u"2001:0db8:0000:0000:0000:0000:0000:0000/32"));
  EXPECT_TRUE(net.match(u"2001:db8::5"));
  EXPECT_TRUE(net.match(u"2001:0db8:ffff::"));
  EXPECT_FALSE(net.match(u"2001:db9::5"));
  EXPECT_FALSE(net.match(static_cast<DWORD>(0)));
  // Records the log lines so the error that match writes for an unreadable candidate can be found.
  URecordingLog log(1);
  EXPECT_FALSE(net.match(u"fe80::1%5"));
  bool logged = false;
  for (const auto& l : log.lines) logged = logged || l.find("invalid ip, fe80::1%5") != std::string::npos;
  EXPECT_TRUE(logged);
  // 2010 characters after the prefix: the text is refused as an address.
  std::u16string huge = u"2001:db8::" + std::u16string(2000, u'1');
  EXPECT_FALSE(net.match(huge.c_str()));  // never copied past its buffer
  EXPECT_FALSE(net.match(u"2001:db8::\u0131"));  // not cut down to 2001:db8::1
  // Bits outside the mask in the written address: nothing matches.
  ASSERT_EQ(0, net.setPattern(u"2001:0db8:0000:0000:0000:0000:0000:0001/32"));
  EXPECT_FALSE(net.match(u"2001:db8::1"));
  // The compressed "::" form is refused as a pattern, though candidates may use it.
  EXPECT_EQ(-1, net.setPattern(u"2001:db8::/32"));
}

TEST(UTCPMatch, AddressesWithPorts) {
  URecordingLog quiet(0);
  // A rule without ports still needs a candidate with a port.
  ExpectRule(TCP_EXPRESSION_TYPE, u"10.0.0.0/8", {{u"10.9.9.9:1234", true}, {u"10.9.9.9", false}});
  ExpectRule(TCP_EXPRESSION_TYPE, u"10.0.0.0/8:443",
             {{u"10.9.9.9:443", true}, {u"10.9.9.9:444", false}, {u"11.9.9.9:443", false}});
  ExpectRule(TCP_EXPRESSION_TYPE, u"10.0.0.0/255.0.0.0:1-1024",
             {{u"10.1.1.1:1024", true}, {u"10.1.1.1:1025", false}, {u"10.1.1.1:1", true}});
  // Empty ports, no mask, port 0, port above 65535, a prefix above 32, two port parts, empty, and
  // a port list.
  const char16_t* refused[] = {u"10.0.0.0/8:", u"10.0.0.0:80", u"10.0.0.0/8:0", u"10.0.0.0/8:70000",
                               u"10.0.0.0/33", u"10.0.0.0/8:80:81", u"", u"10.0.0.0/8:80,443"};
  for (const char16_t* p : refused) {
    UTCPMatch rule;
    EXPECT_EQ(-1, rule.setPattern(p)) << U8(p);
    EXPECT_EQ(u"", std::u16string(rule.getPattern())) << U8(p);
    EXPECT_FALSE(rule.match(u"10.0.0.1:80"));
  }
  CString address, mask, ports;
  // The address keeps its host bits, and /24 comes back as a dotted mask.
  UTCPMatch::parse(u"10.1.2.3/24:80", address, mask, ports);
  EXPECT_EQ(u"10.1.2.3", std::u16string(address));
  EXPECT_EQ(u"255.255.255.0", std::u16string(mask));
  EXPECT_EQ(u"80", std::u16string(ports));
}

TEST(UTCP6Match, BracketedAddressesWithPorts) {
  URecordingLog quiet(0);
  // Blanks around ':' are allowed by parse, and the mask may be written in full eight-group form.
  ExpectRule(TCP6_EXPRESSION_TYPE,
             u"[fd00:0000:0000:0000:0000:0000:0000:0000/ffff:ffff:ffff:ffff:0000:0000:0000:0000] : 1-65535",
             {{u"[fd00::1]:80", true}, {u"[fd01::1]:80", false}, {u"[ fd00::1 ]:80", true}});
  const char16_t* refused[] = {u"[2001:db8::/32]:443", u"[fd00:0000:0000:0000:0000:0000:0000:0000/64]",
                               u"[fd00:0000:0000:0000:0000:0000:0000:0000/64]:0",
                               u"[fd00:0000:0000:0000:0000:0000:0000:0000/64]:80 x", u""};
  for (const char16_t* p : refused) {
    UTCP6Match rule;
    EXPECT_EQ(-1, rule.setPattern(p)) << U8(p);
  }
  CString address, mask, ports;
  // The ports text is returned raw, inner and trailing blanks kept.
  EXPECT_EQ(0, UTCP6Match::parse(u"[a/b] : 1, 2-3 ", address, mask, ports));
  EXPECT_EQ(u"a", std::u16string(address));
  EXPECT_EQ(u"b", std::u16string(mask));
  EXPECT_EQ(u"1, 2-3 ", std::u16string(ports));
  // Forty characters exceed the 39-character address field.
  std::u16string longAddress = u"[" + std::u16string(40, u'1') + u"/64]:80";
  EXPECT_EQ(-1, UTCP6Match::parse(longAddress.c_str(), address, mask, ports));
}

TEST(UDNSMatch, HostPatterns) {
  URecordingLog quiet(0);
  ExpectRule(DNSHOST_EXPRESSION_TYPE, u"*.Corp.example", {{u"a.corp.example", false}, {u"a.Corp.example", false}});
  ExpectRule(DNSHOST_EXPRESSION_TYPE, u"*.corp.example", {{u"MAIL.CORP.EXAMPLE", true}, {u"corp.example", false}});
  // The ":443" part is kept only in the pattern, so the bare host matches and a candidate with a
  // port does not.
  ExpectRule(DNSHOST_EXPRESSION_TYPE, u"host.example:443", {{u"host.example", true}, {u"host.example:443", false}});
  UDNSMatch rule;
  EXPECT_EQ(-1, rule.setPattern(u"a:b:c"));
  EXPECT_EQ(-1, rule.setPattern(u""));
  EXPECT_FALSE(rule.match(static_cast<DWORD>(1)));
}
