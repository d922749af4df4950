// The routing policy's texts: subnet items, pairs, the tunnel's DNS list, list membership.
#include "dialer/ipv4_subnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/winsock.h"

namespace {

DWORD A(const char* dotted) { return inet_addr(dotted); }

// For a refused item the three texts are null and never read.
struct SubnetCase {
  const char16_t* text;
  bool accepted;
  const char* address;  // as parsed, before the caller masks it
  const char* mask;
  const char* masked;
};

TEST(ParseIPv4Subnet, ItemsAsTheSettingsWriteThem) {
  const SubnetCase cases[] = {
      {u"10.1/16", true, "10.1.0.0", "255.255.0.0", "10.1.0.0"},
      {u"10.1.2.3/255.255.0.0", true, "10.1.2.3", "255.255.0.0", "10.1.0.0"},
      {u"10.1.2.3/16", true, "10.1.2.3", "255.255.0.0", "10.1.0.0"},
      {u"10", true, "10.0.0.0", "255.0.0.0", "10.0.0.0"},
      {u"10.1", true, "10.1.0.0", "255.255.0.0", "10.1.0.0"},
      {u"172.16.5", true, "172.16.5.0", "255.255.255.0", "172.16.5.0"},
      {u"192.168.1.5", true, "192.168.1.5", "255.255.255.255", "192.168.1.5"},
      {u"0.0.0.0/0.0.0.0", true, "0.0.0.0", "0.0.0.0", "0.0.0.0"},
      {u"10.0.0.0/0", true, "10.0.0.0", "0.0.0.0", "0.0.0.0"},
      {u"10.0.0.0/-3", true, "10.0.0.0", "0.0.0.0", "0.0.0.0"},
      {u"10.0.0.7/32", true, "10.0.0.7", "255.255.255.255", "10.0.0.7"},
      {u"10.0.0.7/99999999999999999999", true, "10.0.0.7", "255.255.255.255", "10.0.0.7"},
      {u"10.9.8.7/25", true, "10.9.8.7", "255.255.255.128", "10.9.8.0"},
      // The dotted mask is taken as written, even when its ones are not contiguous.
      {u"10.9.8.7/255.0.255.0", true, "10.9.8.7", "255.0.255.0", "10.0.8.0"},
      {u"fd00::/8", false, nullptr, nullptr, nullptr},
      {u"1.2.3.4.5", false, nullptr, nullptr, nullptr},
      {u"1.2.3.4.5/32", false, nullptr, nullptr, nullptr},
      {u"", false, nullptr, nullptr, nullptr},
      {u"/16", false, nullptr, nullptr, nullptr},
      {u"300.1/16", false, nullptr, nullptr, nullptr},
      {u"a.b/16", false, nullptr, nullptr, nullptr},
      // Only 15 characters of the address are read: this one is cut to "10.100.200.111." and fails.
      {u"10.100.200.1111", false, nullptr, nullptr, nullptr},
  };
  for (const SubnetCase& c : cases) {
    // Narrows each char16_t to char, which is enough for these ASCII items.
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)).c_str());
    // Non-zero seeds prove an accepted item writes both outputs, such as the zero mask of "/0".
    DWORD address = 0x12345678, mask = 0x9abcdef0;
    const int result = ParseIPv4Subnet(c.text, &address, &mask);
    EXPECT_EQ(c.accepted ? 1 : 0, result);
    if (!c.accepted) continue;
    EXPECT_EQ(A(c.address), address);
    EXPECT_EQ(A(c.mask), mask);
    EXPECT_EQ(A(c.masked), address & mask);
  }
  // Null text is refused before either output is touched, so these stay unread.
  DWORD address, mask;
  EXPECT_EQ(0, ParseIPv4Subnet(nullptr, &address, &mask));
}

TEST(FormatIPv4Subnet, DottedPair) {
  EXPECT_EQ(CString(u"10.1.0.0/255.255.0.0"), FormatIPv4Subnet(UIpSubnet{A("10.1.0.0"), A("255.255.0.0")}));
  EXPECT_EQ(CString(u"192.0.2.1/255.255.255.255"), FormatIPv4Subnet(UIpSubnet{A("192.0.2.1"), 0xFFFFFFFFu}));
}

TEST(AddNADNSAddresses, PositionsAndSeparators) {
  struct Case {
    const char16_t* list;
    std::vector<std::pair<const char*, int>> expected;
    std::vector<const char16_t*> logged;
  };
  // Items after the second all get position 2; a list of separators alone yields no items, because
  // empty tokens are skipped.
  const Case cases[] = {
      {u"10.1.1.1;10.1.1.2, 10.1.1.3", {{"10.1.1.1", 0}, {"10.1.1.2", 1}, {"10.1.1.3", 2}},
       {u"10.1.1.1", u"10.1.1.2", u"10.1.1.3"}},
      {u"10.1.1.1 10.1.1.2\t10.1.1.3:10.1.1.4",
       {{"10.1.1.1", 0}, {"10.1.1.2", 1}, {"10.1.1.3", 2}, {"10.1.1.4", 2}},
       {u"10.1.1.1", u"10.1.1.2", u"10.1.1.3", u"10.1.1.4"}},
      // A repeated address keeps its first position; the repeat still counts as an item.
      {u"10.1.1.1,10.1.1.1,10.1.1.9", {{"10.1.1.1", 0}, {"10.1.1.9", 2}}, {u"10.1.1.1", u"10.1.1.9"}},
      {u" ;, ", {}, {}},
  };
  for (const Case& c : cases) {
    std::map<DWORD, int> map;
    std::vector<CString> logged;
    // The callback runs only when emplace inserts, so a repeated address is logged once.
    AddNADNSAddresses(CString(c.list), map, [&](const CString& token) { logged.push_back(token); });
    std::map<DWORD, int> expected;
    for (const auto& e : c.expected) expected[A(e.first)] = e.second;
    EXPECT_EQ(expected, map);
    ASSERT_EQ(c.logged.size(), logged.size());
    for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(CString(c.logged[i]), logged[i]);
  }
}

// Matching is whole-item: a suffix ("92.168…") or a longer text does not match, and the double
// blank's empty item matches nothing here.
TEST(SubnetListContains, WholeItemsOnly) {
  const CString list(u"10.0.0.0/255.0.0.0  192.168.1.5/255.255.255.0");
  EXPECT_TRUE(SubnetListContains(list, u"192.168.1.5/255.255.255.0"));
  EXPECT_TRUE(SubnetListContains(list, u"10.0.0.0/255.0.0.0"));
  EXPECT_FALSE(SubnetListContains(list, u"192.168.1.5/255.255.255.00"));
  EXPECT_FALSE(SubnetListContains(list, u"92.168.1.5/255.255.255.0"));
  // An empty list yields one empty item, which is not the searched text.
  EXPECT_FALSE(SubnetListContains(u"", u"10.0.0.0/255.0.0.0"));
}

}  // namespace
