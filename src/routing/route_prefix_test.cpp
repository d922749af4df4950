// The address-and-prefix helpers as tables of cases, the address-text parser's bounds, and the
// route row text.
#include "routing/route_prefix.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/m_inet.h"
#include "platform/utf.h"
#include "routing/routing_test_util.h"

namespace {

using Prefix = routing_test::WithWinsock;

// Picks IPv6 when the text holds a ':'; the scope is stored only for IPv6, and every other field
// stays zero.
SOCKADDR_STORAGE Sock(const char* text, ULONG scope = 0) {
  SOCKADDR_STORAGE s{};
  if (strchr(text, ':')) {
    auto& a = reinterpret_cast<SOCKADDR_IN6&>(s);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    a.sin6_scope_id = scope;
  } else {
    auto& a = reinterpret_cast<SOCKADDR_IN&>(s);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
  }
  return s;
}

// The address alone (scope and port left out).
std::string Text(const SOCKADDR_STORAGE& s) {
  // Copies only the family and address bytes into a zeroed structure, so the scope and port a case
  // sets never reach sock_ntop.
  SOCKADDR_STORAGE bare{};
  bare.ss_family = s.ss_family;
  if (s.ss_family == AF_INET)
    reinterpret_cast<SOCKADDR_IN&>(bare).sin_addr = reinterpret_cast<const SOCKADDR_IN&>(s).sin_addr;
  else
    reinterpret_cast<SOCKADDR_IN6&>(bare).sin6_addr = reinterpret_cast<const SOCKADDR_IN6&>(s).sin6_addr;
  return vemto_platform::Utf16ToUtf8(sock_ntop(reinterpret_cast<const SOCKADDR*>(&bare)));
}

// Family 1 is neither AF_INET nor AF_INET6 and drives the unknown-family branches.
constexpr ADDRESS_FAMILY kUnixFamily = 1;

// NextHop, InterfaceIndex and Age stay zero, so unless a test sets them FormatRouteRow shows the
// row as "link#0".
RouteEntry Route(const char* destination, UINT8 prefix) {
  RouteEntry r{};
  r.Destination = Sock(destination);
  r.PrefixLength = prefix;
  return r;
}

TEST_F(Prefix, HostPrefixAndPrefixCheckPerFamily) {
  EXPECT_EQ(32, HostAddressPrefix(AF_INET));
  EXPECT_EQ(128, HostAddressPrefix(AF_INET6));
  EXPECT_EQ(0, HostAddressPrefix(kUnixFamily));
  EXPECT_TRUE(log_.contains("Wrong address family, 1"));
  const struct {
    const char* address;
    ULONG length;
    DWORD rc;
  } cases[] = {{"10.0.0.1", 32, 0}, {"10.0.0.1", 33, 160}, {"::1", 128, 0}, {"::1", 129, 160}, {"::1", 0, 0}};
  for (const auto& c : cases) {
    SOCKADDR_STORAGE s = Sock(c.address);
    EXPECT_EQ(c.rc, PrefixCheck(&s, c.length)) << c.address << "/" << c.length;
  }
  EXPECT_TRUE(log_.contains("Wrong prefix length, 33"));
  // A zeroed address has family 0 and is refused even at length 0.
  SOCKADDR_STORAGE none{};
  EXPECT_EQ(160u, PrefixCheck(&none, 0));
  EXPECT_TRUE(log_.contains("Unknown family of destination, 0"));
}

TEST_F(Prefix, SubnetAddressKeepsFamilyAndScope) {
  const struct {
    const char* address;
    ULONG length;
    const char* subnet;
  } cases[] = {
      {"192.168.17.130", 20, "192.168.16.0"}, {"192.168.17.130", 32, "192.168.17.130"}, {"192.168.17.130", 0, "0.0.0.0"},
      {"2001:db8::1", 128, "2001:db8::1"},    {"2001:db8:ffff::1", 33, "2001:db8:8000::"}, {"2001:db8::1", 0, "::"},
  };
  // Scope 7 and port 53 check that the whole-structure copy keeps them; the port is set through
  // SOCKADDR_IN, whose port field lies where SOCKADDR_IN6 keeps its own. Worked case:
  // 2001:db8:ffff::1/33 keeps four bytes plus the top bit of 0xff, giving 2001:db8:8000::.
  for (const auto& c : cases) {
    SOCKADDR_STORAGE in = Sock(c.address, 7), out{};
    reinterpret_cast<SOCKADDR_IN&>(in).sin_port = htons(53);
    ASSERT_EQ(0u, GetSubnetAddressFromPrefix(&in, c.length, &out)) << c.address;
    EXPECT_EQ(c.subnet, Text(out)) << c.address << "/" << c.length;
    EXPECT_EQ(in.ss_family, out.ss_family);
    EXPECT_EQ(htons(53), reinterpret_cast<SOCKADDR_IN&>(out).sin_port);
    if (in.ss_family == AF_INET6) {
      EXPECT_EQ(7u, reinterpret_cast<SOCKADDR_IN6&>(out).sin6_scope_id);
    }
  }
  // 33 bits fail PrefixCheck before the result is written.
  SOCKADDR_STORAGE in = Sock("10.0.0.1"), out{};
  EXPECT_EQ(160u, GetSubnetAddressFromPrefix(&in, 33, &out));
}

TEST_F(Prefix, CompareAddressesOverAPrefix) {
  const struct {
    const char* a;
    ULONG scopeA;
    const char* b;
    ULONG scopeB;
    ULONG length;
    bool equal;
  } cases[] = {
      {"10.1.2.3", 0, "10.1.255.0", 0, 16, true},   {"10.1.2.3", 0, "10.1.255.0", 0, 17, false},
      {"10.1.2.3", 0, "10.1.2.3", 0, 32, true},     {"10.1.2.3", 0, "10.1.2.3", 0, 33, false},
      {"10.1.2.3", 0, "2001:db8::", 0, 0, false},   {"fe80::1", 1, "fe80::1", 2, 64, false},
      {"fe80::1", 1, "fe80::1", 2, 128, false},     {"fe80::1", 1, "fe80::2", 2, 0, true},
      {"2001:db8::", 3, "2001:db8:1::", 3, 47, true}, {"2001:db8::", 3, "2001:db8:1::", 3, 48, false},
      {"2001:db8::", 0, "2001:db8::", 0, 129, false},
  };
  // At /47 the two IPv6 addresses differ only in the lowest bit of byte 5, which HighBits(7),
  // 0xFE, masks out; at /48 memcmp covers six bytes and finds the difference. Different scopes
  // fail at /64 and /128 but not at /0.
  for (const auto& c : cases) {
    SOCKADDR_STORAGE a = Sock(c.a, c.scopeA), b = Sock(c.b, c.scopeB);
    EXPECT_EQ(c.equal, CompareAddresses(&a, &b, c.length)) << c.a << " " << c.b << " /" << c.length;
  }
  // The mixed-family case logs this record even at length 0; the IPv4 /33 case logs the prefix
  // record.
  EXPECT_TRUE(log_.contains("Cannot compare addresses with different family"));
  EXPECT_TRUE(log_.contains("Wrong prefix argument, 33"));
}

TEST_F(Prefix, DefaultAndMulticastRoutes) {
  const struct {
    const char* destination;
    UINT8 length;
    bool multicast;
    bool isDefault;
  } cases[] = {
      {"ff02::1:2", 128, true, false}, {"ff05::", 16, false, false},       {"ff00::", 8, true, false},
      {"ff01::", 16, true, false},     {"ff02::", 12, false, false},       {"224.0.0.0", 4, true, false},
      {"240.0.0.0", 4, false, false},  {"255.255.255.255", 32, true, false}, {"224.0.0.1", 32, false, false},
      {"0.0.0.0", 0, false, true},     {"::", 0, false, true},              {"10.0.0.0", 0, false, false},
  };
  for (const auto& c : cases) {
    RouteEntry r = Route(c.destination, c.length);
    EXPECT_EQ(c.multicast, isMulticastRoute(&r)) << c.destination << "/" << int(c.length);
    EXPECT_EQ(c.isDefault, IsDefaultRoute(&r)) << c.destination << "/" << int(c.length);
  }
  EXPECT_FALSE(isMulticastRoute(nullptr));
  EXPECT_TRUE(log_.contains("Wrong argument"));
  // A zeroed route has prefix 0, so family 1 reaches IsDefaultRoute's family warning.
  RouteEntry odd{};
  odd.Destination.ss_family = kUnixFamily;
  EXPECT_FALSE(IsDefaultRoute(&odd));
  EXPECT_TRUE(log_.contains("Unexpected address family, 1"));
}

TEST_F(Prefix, AddressTextsWithAndWithoutPrefix) {
  const struct {
    const char16_t* text;
    DWORD rc;
    const char* address;
    int length;
  } cases[] = {
      {u"10.0.0.0/8", 0, "10.0.0.0", 8},
      {u"10.0.0.0/255.255.0.0", 0, "10.0.0.0", 16},
      {u"10.0.0.0/255.0.0.0", 0, "10.0.0.0", 8},
      {u"2001:db8::/ffff:ffff::", 0, "2001:db8::", 32},
      {u"2001:db8::/64", 0, "2001:db8::", 64},
      {u"fe80::1", 0, "fe80::1", 128},
      {u" 10.1.2.3 ", 0, "10.1.2.3", 32},
      {u" 10.0.0.0 / 16 ", 0, "10.0.0.0", 16},
      {u"10.0.0.0/abc", 0, "10.0.0.0", 0},
      {u"10.0.0.0/255.0.255.0", 0, "10.0.0.0", 16},
      {u"10.0.0.0/40", 160, nullptr, 0},
      {u"10.0.0.0/33", 160, nullptr, 0},
      {u"10.0.0.0/-1", 160, nullptr, 0},
      {u"2001:db8::/129", 160, nullptr, 0},
      {u"/24", 160, nullptr, 0},
      {u"", 160, nullptr, 0},
      {u"   ", 160, nullptr, 0},
      {u"host.example/24", 160, nullptr, 0},
      {u"10.0.0.0/255.0.0.7", 160, nullptr, 0},
      {u"10.0.0.0/1.2.3", 160, nullptr, 0},
  };
  // The length starts at 99, so a success must overwrite it. /abc parses to 0, /40 passes the
  // numeric 0..128 bound but not the IPv4 one, and /1.2.3 contains '.' and so goes to the netmask
  // parser, which refuses it.
  for (const auto& c : cases) {
    SOCKADDR_STORAGE s{};
    UINT8 length = 99;
    const std::string name = vemto_platform::Utf16ToUtf8(c.text);
    ASSERT_EQ(c.rc, AddressToSock(c.text, &s, &length)) << name;
    if (c.rc != 0) continue;
    EXPECT_EQ(c.address, Text(s)) << name;
    EXPECT_EQ(c.length, length) << name;
  }
  // The empty-destination record comes from "/24", "" and "   "; the other three come from
  // host.example, -1 and /33.
  EXPECT_TRUE(log_.contains("Destination address is empty"));
  EXPECT_TRUE(log_.contains("Wrong 'address' argument, host.example"));
  EXPECT_TRUE(log_.contains("Wrong prefix argument. Cannot get plen value, -1"));
  EXPECT_TRUE(log_.contains("Wrong prefix length, 33"));
}

// A text from the settings is read no further than its end or the length limit.
TEST_F(Prefix, AddressTextsAreReadWithinTheirBounds) {
  // Exactly the characters of "10.0.0.0/8" in a block of its own, with no terminator after it.
  const std::u16string text = u"10.0.0.0/8";
  // Exactly ten units with no terminator, so any read past the count would leave the block.
  std::unique_ptr<char16_t[]> exact(new char16_t[text.size()]);
  memcpy(exact.get(), text.data(), text.size() * sizeof(char16_t));
  SOCKADDR_STORAGE s{};
  UINT8 length = 0;
  ASSERT_EQ(0u, AddressToSock(exact.get(), text.size(), &s, &length));
  EXPECT_EQ(8, length);
  // A shorter count reads only what it covers.
  s = SOCKADDR_STORAGE{};
  ASSERT_EQ(0u, AddressToSock(exact.get(), 8, &s, &length));
  EXPECT_EQ("10.0.0.0", Text(s));
  EXPECT_EQ(32, length);
  // A terminator inside the count ends the text.
  const char16_t early[] = u"10.1.0.0\0/8";
  s = SOCKADDR_STORAGE{};
  // The terminator at index 8 ends the text before "/8", although the count is 11.
  ASSERT_EQ(0u, AddressToSock(early, 11, &s, &length));
  EXPECT_EQ(32, length);

  // Over the limit: refused, in either form, however it would parse.
  std::u16string longText = u"10.0.0.0/" + std::u16string(kMaxAddressTextLength, u'0') + u"8";
  // 9 + 255 + 1 is 265 units, over the limit, so both forms refuse it, although its zeros would
  // still read as /8.
  EXPECT_EQ(160u, AddressToSock(longText.c_str(), &s, &length));
  EXPECT_EQ(160u, AddressToSock(longText.data(), longText.size(), &s, &length));
  // 9 + 245 + 1 is exactly 255 units and is accepted; the leading zeros of the prefix part read as
  // decimal 8.
  std::u16string atLimit = u"10.0.0.0/" + std::u16string(kMaxAddressTextLength - 10, u'0') + u"8";
  ASSERT_EQ(kMaxAddressTextLength, atLimit.size());
  EXPECT_EQ(0u, AddressToSock(atLimit.c_str(), &s, &length));
  EXPECT_EQ(8, length);
  // A null text counts as empty and fails as an empty destination.
  EXPECT_EQ(160u, AddressToSock(nullptr, &s, &length));
}

TEST_F(Prefix, RouteRowTextInColumns) {
  // Header: seven titles padded to 39, 31, 8, 12, 10, 20 and 35 characters, with three blanks
  // between them.
  EXPECT_EQ(
      "Destination                               Gateway                           Flags      Netif          "
      "Expire       Proto                  Preferred Source Address           ",
      vemto_platform::Utf16ToUtf8(FormatRouteRow(nullptr)));
  // Columns of 39, 31, 8, 12 and 10 characters, each followed by three blanks.
  const auto columns = [](std::string d, std::string g, std::string n, std::string e) {
    d.resize(39, ' ');
    g.resize(31, ' ');
    n.resize(12, ' ');
    e.resize(10, ' ');
    return d + "   " + g + "   " + std::string(8, ' ') + "   " + n + "   " + e + "   ";
  };
  RouteEntry onLink = Route("2001:db8::", 32);
  onLink.InterfaceIndex = 12;
  onLink.Age = 5;
  // The zero NextHop has family AF_UNSPEC, so the gateway column reads "link#12".
  EXPECT_EQ(columns("2001:db8::/32", "link#12", "(12)", "5"), vemto_platform::Utf16ToUtf8(FormatRouteRow(&onLink)));
  RouteEntry via = Route("10.0.0.0", 8);
  via.NextHop = Sock("0.0.0.0");
  via.InterfaceIndex = 3;
  EXPECT_EQ(columns("10.0.0.0/8", "0.0.0.0", "(3)", "0"), vemto_platform::Utf16ToUtf8(FormatRouteRow(&via)));
}

}  // namespace
