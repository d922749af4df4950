/*
 * Tests the text helpers, the IPv6 subnet match, the private-range filter with exception subnets,
 * and the whole check driven by a given document. Each test records the log for its whole run and
 * checks the messages once after its table loop, so every case in a table adds to the same record.
 * Each table row runs under SCOPED_TRACE so a failure names its case. Documents are passed by
 * pointer so nothing is downloaded; only the last test passes null to reach the download path.
 */
#include "gateway/preconfig_check.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/m_strings.h"
#include "base/recording_log.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

using Texts = std::vector<CString>;

// Converts to std::string so EXPECT_EQ can compare against literal vectors and print both sides on
// failure.
std::vector<std::string> Narrow(const Texts& list) {
  std::vector<std::string> out;
  for (const CString& s : list) out.push_back(toStdString(s));
  return out;
}

// The inner text is placed after a fixed HEADER_COOKIE element inside config, so each case writes
// only the switches and lists it tests.
CString Document(const std::string& inner) {
  return toCString("<?xml version=\"1.0\"?><config><HEADER_COOKIE>yes</HEADER_COOKIE>" + inner + "</config>");
}

// An empty text still yields an empty Lan_LocalSubnetRange element.
std::string Subnets(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += "<Lan_LocalSubnetRange>" + t + "</Lan_LocalSubnetRange>";
  return out;
}

}  // namespace

TEST(PreconfigText, PrefixMasksAndDottedNumbers) {
  const std::pair<int, const char*> masks[] = {{20, "255.255.240.0"}, {24, "255.255.255.0"}, {31, "255.255.255.254"},
                                               {0, "0.0.0.0"},        {32, "255.255.255.255"}, {8, "255.0.0.0"},
                                               {1, "128.0.0.0"},      {-1, "Invalid input"},   {33, "Invalid input"}};
  for (const auto& m : masks) EXPECT_EQ(prefixLengthToDottedMask(m.first), m.second) << m.first;
  // The four numbers are packed most significant first: 198=0xC6, 51=0x33, 96=0x60, 1=0x01.
  EXPECT_EQ(dottedIPv4ToUInt32("198.51.96.1"), 0xC6336001u);
  EXPECT_EQ(dottedIPv4ToUInt32("255.255.240.0"), 0xFFFFF000u);
  EXPECT_EQ(splitDottedNumbers("172.31.255.1"), (std::vector<int>{172, 31, 255, 1}));
  // An empty text gives no numbers rather than an exception.
  EXPECT_TRUE(splitDottedNumbers("").empty());
  // The empty piece between two dots reaches stoi as an empty string; the next line's 11-digit
  // number exceeds int.
  EXPECT_THROW(splitDottedNumbers("10..1"), std::invalid_argument);
  EXPECT_THROW(splitDottedNumbers("10.99999999999.1.1"), std::out_of_range);
  EXPECT_TRUE(isIPv4AddressText("203.0.113.7"));
  // Rejected: three numbers, five numbers, IPv6 text, a four-digit part and a leading space.
  for (const char* text : {"203.0.113", "203.0.113.7.1", "2001:db8::1", "1234.0.0.1", " 1.2.3.4"})
    EXPECT_FALSE(isIPv4AddressText(text)) << text;
  // Invalid UTF-8 raises; an ASCII address survives the round trip unchanged.
  EXPECT_THROW(utf8ToWide("\xC3("), std::range_error);
  EXPECT_EQ(vemto_platform::Utf16ToUtf8(utf8ToWide("fe80::1")), "fe80::1");
}

TEST(PreconfigText, PrefixLengthAndIPv6Subnets) {
  URecordingLog log(112);
  struct Case {
    const char* subnet;
    int prefix;
    const char* address;
    const char* logged;
  };
  // "/ 48x" still gives 48, so a leading space and trailing text after the number are tolerated;
  // the address part is returned even when the prefix fails with -1.
  const Case cases[] = {
      {"2001:db8::/32", 32, "2001:db8::", nullptr},
      {"2001:db8::/ 48x", 48, "2001:db8::", nullptr},
      {"2001:db8::", -1, "2001:db8::", "Forward slash not found in the IPv6 address."},
      {"2001:db8::/abc", -1, "2001:db8::", "Error converting prefix length : "},
      {"2001:db8::/99999999999", -1, "2001:db8::", "Prefix length out of range: "},
  };
  for (const Case& c : cases) {
    CString address;
    EXPECT_EQ(extractPrefixLength(toCString(c.subnet), address), c.prefix) << c.subnet;
    EXPECT_EQ(toStdString(address), c.address);
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
  }
  struct InSubnet {
    const char* address;
    const char* subnet;
    bool inside;
  };
  // FE80::/10 spans fe80 to febf, since only the first 10 bits must match; fec0 differs in the
  // tenth bit. FC00::/7 covers both fc and fd, and /0 holds every address.
  const InSubnet table[] = {
      {"2001:db8:1::5", "2001:db8::/32", true},
      {"2001:db9::5", "2001:db8::/32", false},
      {"fe80::1", "FE80::/10", true},
      {"febf::1", "FE80::/10", true},
      {"fec0::1", "FE80::/10", false},
      {"fd12::1", "FC00::/7", true},
      {"2001:db8::1", "2001:db8::1/128", true},
      {"2001:db8::2", "2001:db8::1/128", false},
      {"2001:db8::2", "2001:db8::/0", true},
      // A prefix above 128 describes no network: nothing matches, whatever the address.
      {"2001:db8::1", "2001:db8::1/129", false},
      {"2001:db8::1", "2001:db8::1/2147483647", false},
      {"not an address", "2001:db8::/32", false},
      {"2001:db8::1", "bad::address::/32", false},
  };
  for (const InSubnet& t : table)
    EXPECT_EQ(isIPv6AddressInSubnet(toCString(t.address), toCString(t.subnet)), t.inside) << t.address << " in " << t.subnet;
  // The /129 rejection is logged with its value.
  EXPECT_TRUE(log.contains("Prefix length 129 above 128"));
}

TEST(PreconfigCheck, PrivateRangesAndExceptionSubnets) {
  URecordingLog log(112);
  struct Case {
    const char* name;
    Texts ipv4, ipv6, subnets;
    bool ok;
    std::vector<std::string> public4, public6;
  };
  const Case cases[] = {
      {"private IPv4 edges", {u"172.31.255.1", u"192.168.0.1", u"10.0.0.9", u"172.16.0.1"}, {}, {}, true, {}, {}},
      {"public IPv4 neighbours", {u"172.32.0.1", u"192.169.0.1", u"11.0.0.1", u"172.15.0.1"}, {}, {}, false,
       {"172.32.0.1", "192.169.0.1", "11.0.0.1", "172.15.0.1"}, {}},
      {"private IPv6", {}, {u"fe80::1", u"fc00::1", u"fd12::1"}, {}, true, {}, {}},
      {"public IPv6", {}, {u"2001:db8::1"}, {}, false, {}, {"2001:db8::1"}},
      {"subnet /24", {u"203.0.113.7"}, {}, {u"203.0.113.0/24"}, true, {}, {}},
      {"one address", {u"203.0.113.7", u"203.0.113.8"}, {}, {u"203.0.113.7"}, false, {"203.0.113.8"}, {}},
      {"subnet /20", {u"198.51.111.200", u"198.51.112.1"}, {}, {u"198.51.96.0/20"}, false, {"198.51.112.1"}, {}},
      {"IPv6 subnet", {}, {u"2001:db8:1::5", u"2001:db9::5"}, {u"2001:db8::/32"}, false, {}, {"2001:db9::5"}},
      {"prefix not a number is 32", {u"10.1.0.0", u"8.8.8.8", u"8.8.8.9"}, {}, {u"8.8.8.8/abc"}, false, {"8.8.8.9"}, {}},
      {"IPv4 /33 matches nothing", {u"8.8.8.8"}, {}, {u"8.8.8.8/33"}, false, {"8.8.8.8"}, {}},
      {"IPv4 /-1 matches nothing", {u"8.8.8.8"}, {}, {u"0.0.0.0/-1"}, false, {"8.8.8.8"}, {}},
      {"IPv4 /0 matches all", {u"8.8.8.8"}, {}, {u"0.0.0.0/0"}, true, {}, {}},
      {"IPv6 /129 matches nothing", {}, {u"2001:db8::1"}, {u"2001:db8::1/129"}, false, {}, {"2001:db8::1"}},
      {"an address twice", {u"8.8.4.4", u"8.8.4.4"}, {}, {}, false, {"8.8.4.4", "8.8.4.4"}, {}},
      {"mixed families", {u"8.8.4.4"}, {u"2001:db8::1"}, {u"2001:db8::/32", u"8.8.0.0/16"}, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded with "stale" to show the lists are cleared before being filled whenever interface
    // addresses are given.
    Texts public4{u"stale"}, public6{u"stale"};
    EXPECT_EQ(isGivenIpFallingUnderPrivateIPRanges(c.ipv4, c.ipv6, c.subnets, public4, public6), c.ok);
    EXPECT_EQ(Narrow(public4), c.public4);
    EXPECT_EQ(Narrow(public6), c.public6);
  }
  // The log holds messages from all cases above, so these checks run once after the loop.
  EXPECT_TRUE(log.contains("Invalid argument "));
  EXPECT_TRUE(log.contains("Exception subnet 8.8.8.8 has prefix length 33: no address matches"));
  EXPECT_TRUE(log.contains("Exception subnet 0.0.0.0 has prefix length -1: no address matches"));
  // A text with a single number is judged on what it has, never past it.
  Texts p4, p6;
  // A lone "172" has no second number to place in 16..31, so it counts as public; a lone "10" is
  // private on its first number alone.
  EXPECT_FALSE(isGivenIpFallingUnderPrivateIPRanges({u"172"}, {}, {}, p4, p6));
  EXPECT_TRUE(isGivenIpFallingUnderPrivateIPRanges({u"10"}, {}, {}, p4, p6));
}

TEST(PreconfigCheck, SwitchesAndResults) {
  URecordingLog log(112);
  struct Case {
    const char* name;
    std::string document;  // "-" for an empty document
    CString url, resolved;
    Texts ipv4, ipv6;
    int result;
    bool vulnerable, valid;
    std::vector<std::string> gateways, public4;
  };
  // Switch values are compared case-sensitively: only "False" turns the local check off and only
  // "True" turns the server check on.
  const std::string serverOn = "<ServerIPCheckEnabled>True</ServerIPCheckEnabled>";
  const std::string listed = "<IP_ServerIP>192.0.2.10</IP_ServerIP><IP_ServerIP>2001:DB8::1</IP_ServerIP>";
  const Case cases[] = {
      {"neither switch, private", "", u"gw.example", u"192.0.2.10", {u"192.168.1.2"}, {}, 0, false, true, {}, {}},
      {"neither switch, public", "", u"gw.example", u"192.0.2.10", {u"8.8.8.8"}, {}, 1, true, true, {}, {"8.8.8.8"}},
      {"local off", "<LocalNetCheckEnabled>False</LocalNetCheckEnabled>", u"gw", u"192.0.2.10", {u"8.8.8.8"}, {}, 0,
       false, true, {}, {}},
      {"local 'false' stays on", "<LocalNetCheckEnabled>false</LocalNetCheckEnabled>", u"gw", u"192.0.2.10",
       {u"8.8.8.8"}, {}, 1, true, true, {}, {"8.8.8.8"}},
      {"server 'true' stays off", "<ServerIPCheckEnabled>true</ServerIPCheckEnabled>", u"gw", u"198.51.100.1", {}, {},
       0, false, true, {}, {}},
      {"server listed", serverOn + listed, u"gw", u"192.0.2.10", {}, {}, 0, false, true, {"192.0.2.10", "2001:DB8::1"}, {}},
      {"server not listed", serverOn + listed, u"gw", u"198.51.100.1", {u"10.0.0.1"}, {}, 2, false, false,
       {"192.0.2.10", "2001:DB8::1"}, {}},
      {"another text form", serverOn + listed, u"gw", u"2001:db8::1", {}, {}, 2, false, false,
       {"192.0.2.10", "2001:DB8::1"}, {}},
      {"leading zeros", serverOn + listed, u"gw", u"192.0.2.010", {}, {}, 2, false, false, {"192.0.2.10", "2001:DB8::1"}, {}},
      {"both fail", serverOn + listed, u"gw", u"198.51.100.1", {u"8.8.8.8"}, {}, 3, true, false,
       {"192.0.2.10", "2001:DB8::1"}, {"8.8.8.8"}},
      {"server on, none listed", serverOn, u"gw", u"192.0.2.10", {}, {}, 2, false, false, {}, {}},
      {"server on, none listed, local fails", serverOn, u"gw", u"192.0.2.10", {u"8.8.8.8"}, {}, 3, true, false, {},
       {"8.8.8.8"}},
      {"url is the address", serverOn + listed, u"192.0.2.10", u"", {}, {}, 0, false, true,
       {"192.0.2.10", "2001:DB8::1"}, {}},
      {"no address to compare", serverOn, u"gw.example", u"", {}, {}, 6, false, false, {}, {}},
      {"empty document", "-", u"gw", u"192.0.2.10", {u"8.8.8.8"}, {}, 4, false, false, {}, {}},
      {"exception subnet list", "<Lan_LocalSubnetRange>203.0.113.0/24</Lan_LocalSubnetRange><Lan_LocalSubnetRange>"
                                "</Lan_LocalSubnetRange><Lan_LocalSubnetRange>8.8.8.8</Lan_LocalSubnetRange>",
       u"gw", u"192.0.2.10", {u"203.0.113.7", u"8.8.8.8"}, {}, 1, true, true, {}, {"8.8.8.8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "-" becomes a default CString, so an empty document is still passed by pointer and no
    // download is tried.
    const CString document = c.document == "-" ? CString() : Document(c.document);
    // Both flags start true so each case shows the value the check itself sets.
    bool vulnerable = true, valid = true;
    Texts public4, public6, gateways;
    EXPECT_EQ(verifyPreConfigLocalAndServerIpInformation(c.url, c.resolved, c.ipv4, c.ipv6, vulnerable, valid, public4,
                                                         public6, gateways, &document, 443),
              c.result);
    EXPECT_EQ(vulnerable, c.vulnerable);
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(Narrow(gateways), c.gateways);
    EXPECT_EQ(Narrow(public4), c.public4);
  }
  EXPECT_TRUE(log.contains("ALERT: Provided Resolved IP 198.51.100.1 is NOT a Valid Zeph Server IP"));
  EXPECT_TRUE(log.contains("a_serverUrl is IP address instaed of HostName"));
  EXPECT_TRUE(log.contains("pre/config.php response not received"));
  EXPECT_TRUE(log.contains("LocalNetCheckEnabled is disabled"));
  EXPECT_TRUE(log.contains("Server IP check is disabled "));
}

TEST(PreconfigCheck, EmptyInterfaceListsLeaveThePublicListsAlone) {
  URecordingLog log(112);
  // The exception subnet would cover 10.x, but with no interface addresses the local check never
  // reaches it.
  const CString document = Document(Subnets({"10.0.0.0/8"}));
  bool vulnerable = true, valid = false;
  Texts public4{u"kept"}, public6{u"kept6"}, gateways;
  EXPECT_EQ(verifyPreConfigLocalAndServerIpInformation(u"gw", u"192.0.2.1", {}, {}, vulnerable, valid, public4,
                                                       public6, gateways, &document, 443),
            0);
  EXPECT_FALSE(vulnerable);
  // With both interface lists empty, the check returns 0 without clearing the caller's lists.
  EXPECT_EQ(Narrow(public4), std::vector<std::string>{"kept"});
  EXPECT_EQ(Narrow(public6), std::vector<std::string>{"kept6"});
  EXPECT_TRUE(log.contains("vectors are empty to compare"));
  // The Part lets an interface text that is no dotted number escape the check.
  EXPECT_THROW(verifyPreConfigLocalAndServerIpInformation(u"gw", u"192.0.2.1", {u"eth0"}, {}, vulnerable, valid,
                                                          public4, public6, gateways, &document, 443),
               std::invalid_argument);
}

// A null document makes the check download the document itself; the test root is set up first for
// that path.
TEST(PreconfigCheck, NoDocumentAndAFailedDownloadGivesFour) {
  vemto_platform::TestRoot root;
  URecordingLog log(112);
  bool vulnerable = true, valid = true;
  Texts public4, public6, gateways;
  // Port 1 on loopback refuses: the download through the tunnel stack brings nothing.
  EXPECT_EQ(verifyPreConfigLocalAndServerIpInformation(u"127.0.0.1", u"127.0.0.1", {u"8.8.8.8"}, {}, vulnerable, valid,
                                                       public4, public6, gateways, nullptr, 1),
            4);
  // When nothing is received, the result is 4 and both flags end false.
  EXPECT_FALSE(vulnerable);
  EXPECT_FALSE(valid);
  // The public and gateway lists stay empty because the check stops before comparing anything.
  EXPECT_TRUE(public4.empty());
  EXPECT_TRUE(gateways.empty());
  EXPECT_TRUE(log.contains("Exception while down loading the pre/Config response"));
}
