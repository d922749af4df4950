/*
 * Tests the mask, text and comparison helpers declared in m_inet.h, along with getaddrinfoT,
 * ResolveHostName, WSAStartuper and WideInetPton. Socket addresses are built by reading numeric
 * text through sock_pton in Address. URecordingLog objects at a given level capture records that
 * Logged then searches by substring. Several cases check raw byte offsets of family, port and
 * address inside the socket-address structs.
 */
#include "net/m_inet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "net/resolve.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"

namespace {

// Matches the part anywhere in any captured line, so the order of records does not matter.
bool Logged(const URecordingLog& log, const std::string& part) {
  for (const auto& l : log.lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// The storage is zeroed before sock_pton, so bytes past the written struct stay zero.
SOCKADDR_STORAGE Address(LPCWSTR text) {
  SOCKADDR_STORAGE s{};
  int length = sizeof s;
  EXPECT_EQ(0, sock_pton(text, reinterpret_cast<SOCKADDR*>(&s), &length));
  return s;
}

}  // namespace

// On each refusal mask2plen must leave length at its preset 99.
TEST(Mask2plen, Bytes) {
  struct Case {
    std::vector<BYTE> bytes;
    int result;
    int length;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0x00}, 0, 24},
      {{0xFF, 0x00, 0xFF, 0x00}, 0, 16},  // each byte alone
      {{0xFF, 0x7F}, -1, 99},
      {{0xFF, 0xFF, 0xFF, 0x01}, -1, 99},
      {std::vector<BYTE>(16, 0xFF), 0, 128},
      {std::vector<BYTE>(17, 0xFF), -1, 99},
      {{0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE}, 0, 28},
  };
  for (const auto& c : cases) {
    BYTE length = 99;
    EXPECT_EQ(c.result, mask2plen(c.bytes.data(), static_cast<int>(c.bytes.size()), &length));
    EXPECT_EQ(c.length, length);
  }
  URecordingLog log(1);
  BYTE length = 0;
  const BYTE bad[] = {0xFF, 0x7F};
  mask2plen(bad, 2, &length);
  EXPECT_TRUE(Logged(log, "Invalid byte, 127"));
  mask2plen(bad, 17, &length);
  EXPECT_TRUE(Logged(log, "Incorrect byte count, 17"));
  EXPECT_EQ(-1, mask2plen(nullptr, 4, &length));
  EXPECT_TRUE(Logged(log, "Invalid parameter"));
}

TEST(SockMask2plen, Families) {
  struct Case {
    LPCWSTR mask;
    int result;
    int length;
  } cases[] = {
      {u"255.255.255.0", 0, 24}, {u"255.0.255.0", 0, 16}, {u"255.255.255.1", -1, 0},
      {u"ffff:ffff:ffff:ffff::", 0, 64}, {u"ffff:ff00::", 0, 24},
  };
  for (const auto& c : cases) {
    SOCKADDR_STORAGE s = Address(c.mask);
    BYTE length = 0;
    EXPECT_EQ(c.result, sock_mask2plen(reinterpret_cast<SOCKADDR*>(&s), &length)) << c.length;
    EXPECT_EQ(c.length, length);
  }
  URecordingLog log(1);
  BYTE length = 0;
  EXPECT_EQ(-1, sock_mask2plen(nullptr, &length));
  SOCKADDR_STORAGE other{};
  // A family that neither branch takes.
  other.ss_family = 17;
  EXPECT_EQ(-1, sock_mask2plen(reinterpret_cast<SOCKADDR*>(&other), &length));
  EXPECT_TRUE(Logged(log, "Unexpected Family, 17"));
}

// 16 is the IPv4 struct's size and fits, while 8 does not, and that refusal leaves length as
// given. raw[4] to raw[7] are sin_addr, after family and port.
TEST(SockPton, NumericTextsOnly) {
  SOCKADDR_STORAGE s{};
  int length = 16;
  EXPECT_EQ(0, sock_pton(u"10.1.2.3", reinterpret_cast<SOCKADDR*>(&s), &length));
  EXPECT_EQ(16, length);
  EXPECT_EQ(AF_INET, s.ss_family);
  const BYTE* raw = reinterpret_cast<const BYTE*>(&s);
  EXPECT_EQ(10, raw[4]);
  EXPECT_EQ(3, raw[7]);

  length = 8;
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, sock_pton(u"10.1.2.3", reinterpret_cast<SOCKADDR*>(&s), &length));
  EXPECT_EQ(8, length);

  length = sizeof s;
  EXPECT_EQ(0, sock_pton(u"2001:db8::5", reinterpret_cast<SOCKADDR*>(&s), &length));
  // 28 is the size of SOCKADDR_IN6.
  EXPECT_EQ(28, length);
  EXPECT_EQ(AF_INET6, s.ss_family);

  URecordingLog log(80);
  length = sizeof s;
  // With AI_NUMERICHOST a name is a resolver error, not a lookup. The failure is raised inside
  // sock_pton and logged, and the resolver's code is returned.
  EXPECT_EQ(WSAHOST_NOT_FOUND, sock_pton(u"localhost", reinterpret_cast<SOCKADDR*>(&s), &length));
  EXPECT_TRUE(Logged(log, "getaddrinfo failed, localhost, 11001"));
  EXPECT_TRUE(Logged(log, "enter"));
  EXPECT_TRUE(Logged(log, "exit"));
  // An empty text gives -1, not a resolver code.
  EXPECT_EQ(-1, sock_pton(u"", reinterpret_cast<SOCKADDR*>(&s), &length));
}

TEST(SockNtop, RoundTrip) {
  // getnameinfo's numeric form compresses zeros and keeps the ::ffff: prefix of a mapped address,
  // unlike IP6AddrToString.
  const char16_t* texts[] = {u"10.1.2.3", u"::1", u"2001:db8::abcd", u"fe80::1", u"::ffff:10.0.0.1"};
  for (const char16_t* t : texts) {
    SOCKADDR_STORAGE s = Address(t);
    EXPECT_EQ(std::u16string(t), std::u16string(sock_ntop(reinterpret_cast<SOCKADDR*>(&s))));
  }
  EXPECT_EQ(u"", std::u16string(sock_ntop(nullptr)));
  SOCKADDR_STORAGE other{};
  other.ss_family = 17;
  EXPECT_EQ(u"", std::u16string(sock_ntop(reinterpret_cast<SOCKADDR*>(&other))));
  SOCKADDR_STORAGE v4 = Address(u"10.0.0.1");
  EXPECT_EQ(u"", std::u16string(sock_ntop(reinterpret_cast<SOCKADDR*>(&v4), 4)));  // too short: empty
}

// A text that cannot be converted gives -1 with a record; otherwise the resolver's own code is
// returned.
TEST(GetaddrinfoT, ConversionsAndResolver) {
  URecordingLog log(1);
  PADDRINFOA list = nullptr;
  EXPECT_EQ(-1, getaddrinfoT(u"", nullptr, nullptr, &list));
  EXPECT_TRUE(Logged(log, "Unable to convert host"));
  EXPECT_EQ(-1, getaddrinfoT(u"127.0.0.1", u"", nullptr, &list));
  EXPECT_TRUE(Logged(log, "Unable to convert port"));
  ADDRINFOA hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  ASSERT_EQ(0, getaddrinfoT(u"127.0.0.1", u"8080", &hints, &list));
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(AF_INET, list->ai_family);
  const BYTE* raw = reinterpret_cast<const BYTE*>(list->ai_addr);
  // Port 8080 is 0x1F90, stored at bytes 2 and 3 in network order.
  EXPECT_EQ(0x1F, raw[2]);
  EXPECT_EQ(0x90, raw[3]);
  freeaddrinfo(list);
  list = nullptr;
  // A failed lookup leaves the list null.
  EXPECT_EQ(WSAHOST_NOT_FOUND, getaddrinfoT(u"name.invalid", nullptr, &hints, &list));
  EXPECT_EQ(nullptr, list);
}

// Each case sets a port first, then checks that the port and every byte after the address bytes
// are unchanged; a refused prefix also leaves the address as it was.
TEST(Plen2mask, WritesOnlyTheAddressBytes) {
  struct Case {
    LPCWSTR address;  // gives the family; its bytes are overwritten
    UINT length;
    int result;
    LPCWSTR mask;  // expected address text afterwards
  } cases[] = {
      {u"10.1.2.3", 0, 0, u"0.0.0.0"},
      {u"10.1.2.3", 20, 0, u"255.255.240.0"},
      {u"10.1.2.3", 32, 0, u"255.255.255.255"},
      {u"10.1.2.3", 33, -1, u"10.1.2.3"},  // no room past the four bytes
      {u"2001:db8::5", 0, 0, u"::"},
      {u"2001:db8::5", 65, 0, u"ffff:ffff:ffff:ffff:8000::"},
      {u"2001:db8::5", 128, 0, u"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {u"2001:db8::5", 129, -1, u"2001:db8::5"},
  };
  URecordingLog log(1);
  for (const auto& c : cases) {
    SOCKADDR_STORAGE s = Address(c.address);
    auto* in = reinterpret_cast<SOCKADDR_IN*>(&s);
    in->sin_port = 0x5000;
    SOCKADDR_STORAGE before = s;
    EXPECT_EQ(c.result, plen2mask(c.length, reinterpret_cast<SOCKADDR*>(&s))) << c.length;
    EXPECT_EQ(std::u16string(c.mask), std::u16string(sock_ntop(reinterpret_cast<SOCKADDR*>(&s))));
    EXPECT_EQ(0x5000, in->sin_port);
    // Address bytes end at offset 8 in SOCKADDR_IN (family, port, address) and at 24 in
    // SOCKADDR_IN6 (family, port, flowinfo, address).
    size_t addressEnd = s.ss_family == AF_INET ? 8 : 24;
    EXPECT_EQ(0, memcmp(reinterpret_cast<BYTE*>(&before) + addressEnd, reinterpret_cast<BYTE*>(&s) + addressEnd,
                        sizeof s - addressEnd));  // scope and everything after untouched
  }
  EXPECT_TRUE(Logged(log, "Incorrect prefix length, 33"));
  SOCKADDR_STORAGE unspec{};
  EXPECT_EQ(-1, plen2mask(8, reinterpret_cast<SOCKADDR*>(&unspec)));
  // An unknown family is logged as a warning, so a level-2 log is set up to see that record.
  URecordingLog warnings(2);
  EXPECT_EQ(-1, plen2mask(8, reinterpret_cast<SOCKADDR*>(&unspec)));
  EXPECT_TRUE(Logged(warnings, "Unexpected Family, 0"));
  EXPECT_EQ(-1, plen2mask(8, nullptr));
  EXPECT_TRUE(Logged(warnings, "Invalid parameter"));
}

// Different ports and flowinfo leave addresses equal, while different scope ids do not; two
// AF_UNSPEC storages with different padding compare equal.
TEST(SinAddrEqual, FamiliesPortsAndScopes) {
  SOCKADDR_STORAGE a80 = Address(u"10.0.0.1"), a443 = Address(u"10.0.0.1"), b = Address(u"10.0.0.2");
  reinterpret_cast<SOCKADDR_IN*>(&a80)->sin_port = 0x5000;
  reinterpret_cast<SOCKADDR_IN*>(&a443)->sin_port = 0xBB01;
  auto sa = [](SOCKADDR_STORAGE& s) { return reinterpret_cast<SOCKADDR*>(&s); };
  EXPECT_TRUE(SIN_ADDR_EQUAL(sa(a80), sa(a443)));
  EXPECT_FALSE(SIN_ADDR_EQUAL(sa(a80), sa(b)));

  SOCKADDR_STORAGE s3 = Address(u"fe80::1"), s4 = Address(u"fe80::1"), s3b = Address(u"fe80::1");
  reinterpret_cast<SOCKADDR_IN6*>(&s3)->sin6_scope_id = 3;
  reinterpret_cast<SOCKADDR_IN6*>(&s3b)->sin6_scope_id = 3;
  reinterpret_cast<SOCKADDR_IN6*>(&s3b)->sin6_flowinfo = 77;
  reinterpret_cast<SOCKADDR_IN6*>(&s4)->sin6_scope_id = 4;
  EXPECT_TRUE(SIN_ADDR_EQUAL(sa(s3), sa(s3b)));
  EXPECT_FALSE(SIN_ADDR_EQUAL(sa(s3), sa(s4)));

  SOCKADDR_STORAGE u1{}, u2{};
  u2.__ss_pad1[3] = 9;
  EXPECT_TRUE(SIN_ADDR_EQUAL(sa(u1), sa(u2)));

  URecordingLog log(2);
  // Mixed families are unequal, and the record gives both families as numbers.
  EXPECT_FALSE(SIN_ADDR_EQUAL(sa(a80), sa(s3)));
  EXPECT_TRUE(Logged(log, "Comparing different address families, 2, 23"));
  SOCKADDR_STORAGE o1{}, o2{};
  o1.ss_family = o2.ss_family = 17;
  // Two addresses of the same unknown family are unequal too, as is a null argument.
  EXPECT_FALSE(SIN_ADDR_EQUAL(sa(o1), sa(o2)));
  EXPECT_FALSE(SIN_ADDR_EQUAL(nullptr, sa(o2)));
}

// IP6AddrToString never compresses and writes each group with three or four digits. Only ten zero
// bytes followed by ffff count as mapped.
TEST(AddressTexts, IPv4AndIPv6Printing) {
  SOCKADDR_STORAGE v4 = Address(u"192.168.1.20");
  EXPECT_EQ(u"192.168.1.20",
            std::u16string(IPAddrToString(reinterpret_cast<SOCKADDR_IN*>(&v4)->sin_addr.s_addr)));
  struct Case {
    LPCWSTR address;
    LPCWSTR printed;
  } cases[] = {
      {u"::", u"000:000:000:000:000:000:000:000"},
      {u"::ffff:192.168.1.1", u"192.168.1.1"},
      {u"2001:db8::1", u"2001:db8:000:000:000:000:000:001"},
      {u"fe80::a:ff:100:abcd", u"fe80:000:000:000:00a:0ff:100:abcd"},
      {u"::ffff:0:0:1", u"000:000:000:000:ffff:000:000:001"},  // ffff one group early: not mapped
  };
  for (const auto& c : cases) {
    SOCKADDR_STORAGE s = Address(c.address);
    EXPECT_EQ(std::u16string(c.printed),
              std::u16string(IP6AddrToString(reinterpret_cast<SOCKADDR_IN6*>(&s)->sin6_addr)));
  }
}

// ResolveHostName replaces the array's old entries with distinct addresses, without ports; on
// failure it returns false and leaves the array as it was.
TEST(ResolveHostName, LocalhostAndFailures) {
  URecordingLog log(80);
  UArray<CString> addresses;
  addresses.SetSize(5);
  ASSERT_TRUE(vemto::ResolveHostName(u"localhost", addresses));
  ASSERT_GE(addresses.GetSize(), 1);
  for (int i = 0; i < addresses.GetSize(); ++i) {
    std::u16string a(addresses[i]);
    EXPECT_TRUE(a == u"127.0.0.1" || a == u"::1") << vemto_platform::Utf16ToUtf8(addresses[i]);
    for (int j = 0; j < i; ++j) EXPECT_NE(a, std::u16string(addresses[j]));  // one entry per address
  }
  EXPECT_TRUE(Logged(log, "hostname \"localhost\" resolved to "));

  addresses.SetSize(1);
  addresses[0] = u"kept";
  EXPECT_FALSE(vemto::ResolveHostName(u"name.invalid", addresses));
  ASSERT_EQ(1, addresses.GetSize());
  EXPECT_EQ(u"kept", std::u16string(addresses[0]));
  EXPECT_TRUE(Logged(log, "getaddrinfo(name.invalid) failed with error: 11001"));

  ASSERT_TRUE(vemto::ResolveHostName(u"10.1.2.3", addresses));
  ASSERT_EQ(1, addresses.GetSize());
  EXPECT_EQ(u"10.1.2.3", std::u16string(addresses[0]));  // no port: none was asked for

  // Each call's start-up is undone: nothing is left started.
  while (WSACleanup() == 0) {
  }
  { vemto::WSAStartuper scope(2, 2); }
  EXPECT_EQ(SOCKET_ERROR, WSACleanup());
  try {
    // An unsupported version makes the constructor raise with WSAStartup's code in the message.
    vemto::WSAStartuper bad(0, 1);
    ADD_FAILURE() << "version 0.1 started";
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - WSAStartup failed, 10092", vemto_platform::Utf16ToUtf8(e.getMessage()));
  }
}

// Characters outside ASCII are refused before narrowing, and a 600-digit text is cut at 519
// characters and still is no address.
TEST(WideInetPton, FamiliesAndNonAsciiText) {
  BYTE v4[4] = {};
  EXPECT_EQ(1, WideInetPton(AF_INET, u"10.1.2.3", v4));
  EXPECT_EQ(std::vector<BYTE>({10, 1, 2, 3}), std::vector<BYTE>(v4, v4 + 4));
  BYTE v6[16] = {};
  EXPECT_EQ(1, WideInetPton(AF_INET6, u"fe80::1", v6));
  EXPECT_EQ(0xFE, v6[0]);
  EXPECT_EQ(0x80, v6[1]);
  EXPECT_EQ(1, v6[15]);
  EXPECT_EQ(0, WideInetPton(AF_INET, u"fe80::1", v4));
  EXPECT_EQ(0, WideInetPton(AF_INET6, u"host.example", v6));
  // Cut to their low bytes these would read 1.2.3.4 and ::1: they are no addresses.
  EXPECT_EQ(0, WideInetPton(AF_INET, u"\u0131.2.3.4", v4));
  EXPECT_EQ(0, WideInetPton(AF_INET6, u"::\u0131", v6));
  EXPECT_EQ(0, WideInetPton(AF_INET, u"1.2.3.4\u0100", v4));
  // Past 519 characters the text is cut, so a long tail cannot make it an address.
  std::u16string longText(600, u'1');
  EXPECT_EQ(0, WideInetPton(AF_INET, longText.c_str(), v4));
}

TEST(FormatInetAddress, BothFamiliesAndRefusals) {
  const BYTE v4[4] = {192, 0, 2, 10};
  const BYTE v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  const BYTE mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  // 65 characters is room enough for any of these texts.
  char buffer[65];
  EXPECT_STREQ("192.0.2.10", FormatInetAddress(AF_INET, v4, buffer, sizeof buffer));
  EXPECT_STREQ("2001:db8::1", FormatInetAddress(AF_INET6, v6, buffer, sizeof buffer));
  EXPECT_STREQ("::ffff:10.0.0.1", FormatInetAddress(AF_INET6, mapped, buffer, sizeof buffer));

  URecordingLog log(U_LOG_ERROR);
  char small[11];  // "192.0.2.10" and its terminator just fit
  EXPECT_STREQ("192.0.2.10", FormatInetAddress(AF_INET, v4, small, sizeof small));
  // The size counts the terminator: 11 fits the 10-character text and 10 does not.
  EXPECT_EQ(nullptr, FormatInetAddress(AF_INET, v4, small, 10));
  // An unknown family and a null address are refused before WSAAddressToStringA is called; only
  // the short buffer reaches it and logs its failure.
  EXPECT_EQ(nullptr, FormatInetAddress(7, v4, buffer, sizeof buffer));
  EXPECT_EQ(nullptr, FormatInetAddress(AF_INET, nullptr, buffer, sizeof buffer));
  EXPECT_TRUE(Logged(log, "WSAAddressToStringA failed"));
}
