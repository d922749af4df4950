/*
 * Unit tests for the host-text classifier, the IPv4 and IPv6 netmask readers, IPv6 Expand and the
 * eight-group reader, and subnet and subnet-list parsing. Each case table pairs an input text with
 * its expected value and the exact exception message, which Raised captures. Texts are widened or
 * narrowed with the platform UTF helpers so failures print readably. Taken together, the tables
 * fix the rules: Expand fills one '::' with zero groups, the expanded reader takes only eight
 * plain hex groups, and a subnet is read as address and mask separately, without masking the
 * address.
 */
#include "net/ip_address.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/utf.h"

namespace {

std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

// The message of what call raises, or "" when it raises nothing.
std::string Raised(const std::function<void()>& call) {
  // Every refusal is expected to carry error code -1; an exception of another type is not caught
  // here and fails the test.
  try {
    call();
  } catch (const UException& e) {
    EXPECT_EQ(-1, e.getErrorCode());
    return U8(e.getMessage());
  }
  return "";
}

// Widens the bytes to ints so they compare against an int vector literal.
std::vector<int> Bytes(const BYTE* b, size_t n) { return std::vector<int>(b, b + n); }

}  // namespace

// Class codes as the table fixes them: 3 for eight-group or compressed IPv6 text, with or without
// brackets; 2 for dotted IPv4, trailing space allowed; 1 for names, including underscores, spaces,
// and texts that only look like IPv4; 0 for an empty text, a scope, a port, a dotted tail, a
// leading hyphen or other bad characters.
TEST(HostAddressType, Classifies) {
  URecordingLog quiet(0);
  struct Case {
    const char16_t* text;
    int type;
  } cases[] = {
      {u"", 0},
      {u"::1", 3},
      {u"[::1]", 3},
      {u"fe80::1", 3},
      {u"2001:0db8:0000:0000:0000:0000:0000:0001", 3},
      {u"fe80::1%5", 0},
      {u"::ffff:10.0.0.1", 0},
      {u"[::1]:443", 0},
      {u"1:2:3:4:5:6:7::", 0},
      {u"10.0.0.1", 2},
      {u"10.0.0.1 ", 2},
      {u"10.0.0.256", 1},
      {u"10.0.0", 1},
      {u"vpn.example", 1},
      {u"my_host", 1},
      {u"my host", 1},
      {u"-host", 0},
      {u"ho$t", 0},
      {u"a(b)", 0},
      {u"vpn.example:443", 0},
      {u"10.0.0.1:443", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type, HostAddressType::Parse(c.text)) << U8(c.text);
  // 512 characters is the longest name still classed 1; one more makes it 0.
  std::u16string longName(512, u'a');
  EXPECT_EQ(1, HostAddressType::Parse(longName.c_str()));
  longName += u'a';
  EXPECT_EQ(0, HostAddressType::Parse(longName.c_str()));
}

TEST(HostAddressType, ToStringBracketsIPv6) {
  EXPECT_EQ(u"[::1]", std::u16string(HostAddressType::toString(u"::1")));
  // toString brackets a class-3 text as given, so an already bracketed text gets a second pair.
  EXPECT_EQ(u"[[::1]]", std::u16string(HostAddressType::toString(u"[::1]")));  // the text as given, bracketed
  EXPECT_EQ(u"10.0.0.1", std::u16string(HostAddressType::toString(u"10.0.0.1")));
  EXPECT_EQ(u"vpn.example", std::u16string(HostAddressType::toString(u"vpn.example")));
  URecordingLog quiet(0);
  EXPECT_EQ("EXCEPTION - invalid host, ho$t", Raised([] { HostAddressType::toString(u"ho$t"); }));
  EXPECT_EQ("EXCEPTION - invalid host, ", Raised([] { HostAddressType::toString(u""); }));
}

// Takes a prefix length or a dotted mask. A dotted mask with a gap, a prefix past 32, a prefix
// with a leading zero and 100 are refused as invalid, while a negative value gets its own message.
TEST(UIPv4Netmask, ParseAndPrefix) {
  URecordingLog quiet(0);
  struct Case {
    const char16_t* text;
    DWORD mask;
    const char* error;
  } cases[] = {
      {u"24", 0xFFFFFF00u, ""},
      {u" 24 ", 0xFFFFFF00u, ""},
      {u"255.255.255.0", 0xFFFFFF00u, ""},
      {u"0", 0, ""},
      {u"32", 0xFFFFFFFFu, ""},
      {u"0.0.0.0", 0, ""},
      {u"255.255.255.255", 0xFFFFFFFFu, ""},
      {u"33", 0, "EXCEPTION - invalid value, 33"},
      {u"255.0.255.0", 0, "EXCEPTION - invalid value, 255.0.255.0"},
      {u"100", 0, "EXCEPTION - invalid value, 100"},
      {u"024", 0, "EXCEPTION - invalid value, 024"},
      {u"-1", 0, "EXCEPTION - input value is negative, -1"},
      {u"", 0, "EXCEPTION - invalid value, "},
  };
  for (const auto& c : cases) {
    UIPv4Netmask m;
    EXPECT_EQ(c.error, Raised([&] { m.parse(c.text); })) << U8(c.text);
    if (!c.error[0]) {
      EXPECT_EQ(c.mask, m.m_mask) << U8(c.text);
    }
  }
  UIPv4Netmask m;
  m.m_mask = 0xFFFFFF00u;
  EXPECT_EQ(24, m.asCiscoValue());
  m.m_mask = 0;
  EXPECT_EQ(0, m.asCiscoValue());
  m.m_mask = 0xFFFFFFFFu;
  EXPECT_EQ(32, m.asCiscoValue());
  // 0xFF00FF00 has a gap, so it has no prefix length; the message quotes the mask as an unsigned
  // decimal.
  m.m_mask = 0xFF00FF00u;
  EXPECT_EQ("EXCEPTION - invalid value, 4278255360", Raised([&] { m.asCiscoValue(); }));
  EXPECT_EQ("EXCEPTION - invalid value, 33", Raised([&] { m.fromCiscoValue(33); }));
  // Every prefix from 0 to 32 comes back unchanged through fromCiscoValue and then asCiscoValue.
  for (UINT p = 0; p <= 32; ++p) {
    m.fromCiscoValue(p);
    EXPECT_EQ(static_cast<int>(p), m.asCiscoValue());
  }
}

// Expand changes a text only when it holds '::': filled groups are written as 0000 while given
// groups keep their own digits. A text without '::', even a non-address, comes back as is for the
// reader to judge.
TEST(UIPv6Address, Expand) {
  URecordingLog quiet(0);
  struct Case {
    const char16_t* text;
    const char16_t* expanded;  // null: refused
  } cases[] = {
      {u"fe80::1", u"fe80:0000:0000:0000:0000:0000:0000:1"},
      {u"::1", u"0000:0000:0000:0000:0000:0000:0000:1"},
      {u"::", u"0000:0000:0000:0000:0000:0000:0000:0000"},
      {u"1::", u"1:0000:0000:0000:0000:0000:0000:0000"},
      {u"1:2:3:4:5:6::8", u"1:2:3:4:5:6:0000:8"},
      {u"2001:db8:0:0:0:0:0:1", u"2001:db8:0:0:0:0:0:1"},  // no "::": unchanged
      {u"not an address", u"not an address"},
      {u"1:2:3:4:5:6:7::", nullptr},
      {u"::2:3:4:5:6:7:8", nullptr},
      // Only one run may be left out: filling both would read this as 1:2:3:0:4:0:0:0.
      {u"1:2:3::4::", nullptr},
      {u"1::2::3", nullptr},
      {u"1:::2", nullptr},
      {u"::4d:1eaf:ed0f:1:1:", nullptr},  // a stray colon at the end, not completed into a group
      {u":1:2:3:4:5::", nullptr},
  };
  // A refused text raises "invalid value" quoting the whole input.
  for (const auto& c : cases) {
    CString out;
    std::string error = Raised([&] { out = UIPv6Address::Expand(c.text); });
    if (c.expanded) {
      EXPECT_EQ("", error);
      EXPECT_EQ(std::u16string(c.expanded), std::u16string(out));
    } else {
      EXPECT_EQ("EXCEPTION - invalid value, " + U8(c.text), error);
    }
  }
}

// Only exactly eight hex groups of at most four digits pass: '::', a dotted tail, a scope, nine or
// seven groups and an empty text are refused with the input quoted.
TEST(UIPv6AddressExpanded, EightGroupsOnly) {
  URecordingLog quiet(0);
  struct Case {
    const char16_t* text;
    bool ok;
  } cases[] = {
      {u"2001:0db8:0000:0000:0000:0000:0000:0001", true},
      {u"2001:db8:0:0:0:0:0:1", true},
      {u"2001:db8::1", false},
      {u"1:2:3:4:5:6:7:8:9", false},
      {u"1:2:3:4:5:6:7", false},
      {u"0:0:0:0:0:ffff:10.0.0.1", false},
      {u"fe80:0:0:0:0:0:0:1%5", false},
      {u"12345:0:0:0:0:0:0:1", false},
      {u"g:0:0:0:0:0:0:1", false},
      {u"", false},
  };
  for (const auto& c : cases) {
    UIPv6AddressExpanded a;
    std::string error = Raised([&] { a.parse(c.text); });
    EXPECT_EQ(c.ok ? "" : "EXCEPTION - invalid value, " + U8(c.text), error);
  }
  UIPv6AddressExpanded a;
  a.parse(u"2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ((std::vector<int>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), Bytes(a.m_address, 16));
  // A text too long to be an address is refused before it is copied anywhere.
  std::u16string padded = u"1:2:3:4:5:6:7:8" + std::u16string(600, u' ');
  // The message quotes the whole padded text, trailing spaces included.
  EXPECT_EQ(std::string("EXCEPTION - invalid value, ") + vemto_platform::Utf16ToUtf8(padded.c_str()),
            Raised([&] { a.parse(padded.c_str()); }));
}

// Takes a prefix up to 128 or an eight-group mask. Values 129 to 255 are "invalid value", above
// 255 get the BYTE_MAX message, and a compressed mask is refused because only eight groups are
// read.
TEST(UIPv6NetmaskExpanded, ParseAndPrefix) {
  URecordingLog quiet(0);
  struct Case {
    const char16_t* text;
    int prefix;  // -1: refused
    const char* error;
  } cases[] = {
      {u"64", 64, ""},
      {u"65", 65, ""},
      {u"128", 128, ""},
      {u"0", 0, ""},
      {u"ffff:ffff:0000:0000:0000:0000:0000:0000", 32, ""},
      {u"ffff:ff80:0:0:0:0:0:0", 25, ""},
      {u"129", -1, "EXCEPTION - invalid value, 129"},
      {u"300", -1, "EXCEPTION - input value is greater then BYTE_MAX, 300"},
      {u"-5", -1, "EXCEPTION - input value is negative, -5"},
      {u"ffff:0000:ffff:0000:0000:0000:0000:0000", -1,
       "EXCEPTION - invalid value, ffff:0000:ffff:0000:0000:0000:0000:0000"},
      {u"ff7f:0:0:0:0:0:0:0", -1, "EXCEPTION - invalid value, ff7f:0:0:0:0:0:0:0"},
      {u"ffff:ffff::", -1, "EXCEPTION - invalid value, ffff:ffff::"},
  };
  for (const auto& c : cases) {
    UIPv6NetmaskExpanded m;
    EXPECT_EQ(c.error, Raised([&] { m.parse(c.text); })) << U8(c.text);
    if (c.prefix >= 0) {
      EXPECT_EQ(c.prefix, m.asCiscoValue()) << U8(c.text);
    }
  }
  UIPv6NetmaskExpanded m;
  m.parse(u"65");
  EXPECT_EQ((std::vector<int>{255, 255, 255, 255, 255, 255, 255, 255, 0x80, 0, 0, 0, 0, 0, 0, 0}), Bytes(m.m_mask, 16));
  // 0x7F is not a prefix byte, so asCiscoValue fails inside mask2plen and raises that failure
  // rather than "invalid value".
  m.m_mask[3] = 0x7F;
  EXPECT_EQ("EXCEPTION - mask2plen() failed", Raised([&] { m.asCiscoValue(); }));
  EXPECT_EQ("EXCEPTION - invalid value, 129", Raised([&] { m.fromCiscoValue(129); }));
}

// Address and mask are split at '/'. An empty part between or after slashes is skipped, as in
// "//8" or "8/", but a missing address, a missing mask or a third part is "invalid subnet". A
// dotted mask is kept as written and the address keeps its host bits.
TEST(UIPvXSubnet, IPv4) {
  URecordingLog quiet(0);
  struct Case {
    const char16_t* text;
    DWORD address;
    DWORD mask;
    const char* error;
  } cases[] = {
      {u"10.0.0.0/8", 0x0A000000u, 0xFF000000u, ""},
      {u"10.1.2.3/255.0.0.0", 0x0A010203u, 0xFF000000u, ""},  // kept as written
      {u"10.0.0.0//8", 0x0A000000u, 0xFF000000u, ""},
      {u"10.0.0.0/8/", 0x0A000000u, 0xFF000000u, ""},
      {u"10.0.0.0/", 0, 0, "EXCEPTION - invalid subnet, 10.0.0.0/"},
      {u"/8", 0, 0, "EXCEPTION - invalid subnet, /8"},
      {u"10.0.0.0/8/9", 0, 0, "EXCEPTION - invalid subnet, 10.0.0.0/8/9"},
      {u"host.example/8", 0, 0, "EXCEPTION - invalid value, host.example"},
      {u"10.0.0.0/33", 0, 0, "EXCEPTION - invalid value, 33"},
  };
  for (const auto& c : cases) {
    UIPv4Subnet s;
    EXPECT_EQ(c.error, Raised([&] { s.parse(c.text); })) << U8(c.text);
    if (!c.error[0]) {
      EXPECT_EQ(c.address, s.m_address.m_address) << U8(c.text);
      EXPECT_EQ(c.mask, s.m_mask.m_mask) << U8(c.text);
    }
  }
}

// The subnet's address goes through the eight-group reader, so '::' there is refused.
// ParseIPv6SubnetList does take compressed addresses and returns the list text unchanged, spacing
// included; an entry without a mask raises "invalid subnet", and a bad prefix or address raises
// "invalid value".
TEST(UIPvXSubnet, IPv6AndList) {
  URecordingLog quiet(0);
  UIPv6Subnet s;
  s.parse(u"2001:0db8:0000:0000:0000:0000:0000:0001/32");
  EXPECT_EQ(0x01, s.m_address.m_address[15]);  // not masked
  EXPECT_EQ(32, s.m_mask.asCiscoValue());
  EXPECT_EQ("EXCEPTION - invalid value, 2001:db8::", Raised([&] { s.parse(u"2001:db8::/32"); }));

  CString list(u"  2001:db8::/32   fd00::/ffff:ffff:ffff:ffff::  ");
  EXPECT_EQ(std::u16string(list), std::u16string(ParseIPv6SubnetList(list)));
  EXPECT_EQ(u"   ", std::u16string(ParseIPv6SubnetList(u"   ")));
  EXPECT_EQ("EXCEPTION - invalid subnet, 2001:db8::", Raised([] { ParseIPv6SubnetList(u"fd00::/8 2001:db8::"); }));
  EXPECT_EQ("EXCEPTION - invalid value, 129", Raised([] { ParseIPv6SubnetList(u"fd00::/129"); }));
  EXPECT_EQ("EXCEPTION - invalid value, fd00:::",
            Raised([] { ParseIPv6SubnetList(u"fd00:::/64"); }));
}
