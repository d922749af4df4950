/*
 * Tests the layer's Winsock resolver calls through the platform headers. getaddrinfo must return
 * numeric answers in the platform's socket address layout and report failures as WSA codes, which
 * also become the last error. getnameinfo must print numeric hosts, including scoped ones, and
 * refuse short addresses, short buffers and unknown families. inet_pton must take only strict
 * numeric text. Every list that getaddrinfo returns is released with freeaddrinfo.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/windows.h"

// An addrlen of 16 is a sockaddr_in and 28 a sockaddr_in6; firstBytes are compared with the start
// of the address field.
TEST(Winsock, NumericAnswersInPlatformLayout) {
  struct Case {
    const char* host;
    int family;
    size_t addrlen;
    BYTE firstBytes[4];  // of the address field
  } cases[] = {
      {"10.1.2.3", AF_INET, 16, {10, 1, 2, 3}},
      {"::1", AF_INET6, 28, {0, 0, 0, 0}},
      {"2001:db8::1", AF_INET6, 28, {0x20, 0x01, 0x0d, 0xb8}},
  };
  for (const auto& c : cases) {
    ADDRINFOA hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    PADDRINFOA list = nullptr;
    ASSERT_EQ(0, getaddrinfo(c.host, "443", &hints, &list)) << c.host;
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(c.family, list->ai_family);
    EXPECT_EQ(SOCK_DGRAM, list->ai_socktype);
    EXPECT_EQ(c.addrlen, list->ai_addrlen);
    EXPECT_EQ(c.family, list->ai_addr->sa_family);
    const BYTE* raw = reinterpret_cast<const BYTE*>(list->ai_addr);
    // Port 443 is 0x01BB, so the bytes at offsets 2 and 3 must read 0x01 then 0xBB.
    EXPECT_EQ(0x01, raw[2]);  // port 443 in network order
    EXPECT_EQ(0xBB, raw[3]);
    // The IPv4 address follows the 2-byte family and 2-byte port; the IPv6 address comes 4 bytes
    // later, after the flow info.
    size_t at = c.family == AF_INET ? 4 : 8;
    EXPECT_EQ(0, memcmp(c.firstBytes, raw + at, 4)) << c.host;
    // The struct fields are read too, so the byte offsets and the declared layout must agree.
    if (c.family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(list->ai_addr);
      EXPECT_EQ(c.firstBytes[0], in6->sin6_addr.s6_addr[0]);
    } else {
      const auto* in = reinterpret_cast<const struct sockaddr_in*>(list->ai_addr);
      EXPECT_EQ(10, in->sin_addr.S_un.S_un_b.s_b1);
    }
    freeaddrinfo(list);
  }
}

TEST(Winsock, ResolverErrorsAreWsaCodes) {
  ADDRINFOA hints{};
  hints.ai_flags = AI_NUMERICHOST;
  // The list starts non-null so the check below shows that a failure writes nullptr back.
  PADDRINFOA list = reinterpret_cast<PADDRINFOA>(1);
  SetLastError(0);
  EXPECT_EQ(WSAHOST_NOT_FOUND, getaddrinfo("host.invalid", nullptr, &hints, &list));
  EXPECT_EQ(static_cast<DWORD>(WSAHOST_NOT_FOUND), GetLastError());
  EXPECT_EQ(nullptr, list);
  hints.ai_family = 10;  // the Linux number for IPv6 is no family here
  EXPECT_EQ(WSAEAFNOSUPPORT, getaddrinfo("::1", nullptr, &hints, &list));
  hints.ai_family = AF_INET;
  // A flag bit outside the known AI_ bits must give WSAEINVAL.
  hints.ai_flags = 0x40000000;
  EXPECT_EQ(WSAEINVAL, getaddrinfo("10.0.0.1", nullptr, &hints, &list));
  // A null node with a null service and null hints still answers WSAHOST_NOT_FOUND.
  EXPECT_EQ(WSAHOST_NOT_FOUND, getaddrinfo(nullptr, nullptr, nullptr, &list));
}

TEST(Winsock, NameInfoNumericHost) {
  struct Case {
    const char* text;
  } cases[] = {{"192.168.1.20"}, {"fe80::1"}, {"::ffff:10.0.0.1"}, {"2001:db8::abcd"}};
  for (const auto& c : cases) {
    ADDRINFOA hints{};
    hints.ai_flags = AI_NUMERICHOST;
    PADDRINFOA list = nullptr;
    ASSERT_EQ(0, getaddrinfo(c.text, nullptr, &hints, &list));
    char host[NI_MAXHOST] = {};
    EXPECT_EQ(0, getnameinfo(list->ai_addr, static_cast<socklen_t>(list->ai_addrlen), host, sizeof host, nullptr,
                             0, NI_NUMERICHOST));
    EXPECT_EQ(std::string(c.text), host);
    freeaddrinfo(list);
  }
  // A link-local address with scope 5 must print the scope as a "%5" suffix.
  sockaddr_in6 scoped{};
  scoped.sin6_family = AF_INET6;
  scoped.sin6_addr.s6_addr[0] = 0xfe;
  scoped.sin6_addr.s6_addr[1] = 0x80;
  scoped.sin6_addr.s6_addr[15] = 1;
  scoped.sin6_scope_id = 5;
  char host[NI_MAXHOST] = {};
  EXPECT_EQ(0, getnameinfo(reinterpret_cast<sockaddr*>(&scoped), sizeof scoped, host, sizeof host, nullptr, 0,
                           NI_NUMERICHOST));
  EXPECT_EQ(std::string("fe80::1%5"), host);
}

TEST(Winsock, NameInfoRefusals) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  char host[NI_MAXHOST];
  // 8 bytes is shorter than the 16 of a sockaddr_in, so the call refuses with WSAEFAULT.
  EXPECT_EQ(WSAEFAULT, getnameinfo(reinterpret_cast<sockaddr*>(&in), 8, host, sizeof host, nullptr, 0, NI_NUMERICHOST));
  struct sockaddr_storage other{};
  other.ss_family = 10;
  EXPECT_EQ(WSAEAFNOSUPPORT,
            getnameinfo(reinterpret_cast<sockaddr*>(&other), sizeof other, host, sizeof host, nullptr, 0, NI_NUMERICHOST));
  EXPECT_EQ(static_cast<DWORD>(WSAEAFNOSUPPORT), GetLastError());
  char tiny[4];
  in.sin_addr.s_addr = 0x0101A8C0;  // 192.168.1.1
  EXPECT_EQ(WSAEFAULT, getnameinfo(reinterpret_cast<sockaddr*>(&in), sizeof in, tiny, sizeof tiny, nullptr, 0,
                                   NI_NUMERICHOST));
}

// Short forms, hex parts, scope suffixes and text of the other family all yield 0, not an error.
TEST(Winsock, InetPtonTakesStrictNumericTexts) {
  const struct {
    int family;
    const char* text;
    int result;
    BYTE first[4];
  } cases[] = {
      {AF_INET, "10.1.2.3", 1, {10, 1, 2, 3}},
      {AF_INET, "255.255.255.255", 1, {255, 255, 255, 255}},
      {AF_INET, "10.1.2", 0, {}},
      {AF_INET, "0x0a.1.2.3", 0, {}},
      {AF_INET, "::1", 0, {}},
      {AF_INET6, "2001:db8::1", 1, {0x20, 0x01, 0x0d, 0xb8}},
      {AF_INET6, "fe80::1%3", 0, {}},
      {AF_INET6, "10.1.2.3", 0, {}},
  };
  for (const auto& c : cases) {
    BYTE out[16] = {};
    EXPECT_EQ(c.result, inet_pton(c.family, c.text, out)) << c.text;
    if (c.result == 1) {
      EXPECT_EQ(0, memcmp(c.first, out, 4)) << c.text;
    }
  }
  BYTE out[16];
  SetLastError(0);
  // -1 with a last error marks a failed call, apart from 0 for text that is not an address.
  EXPECT_EQ(-1, inet_pton(AF_UNSPEC, "10.1.2.3", out));
  EXPECT_EQ(static_cast<DWORD>(WSAEAFNOSUPPORT), GetLastError());
  EXPECT_EQ(-1, inet_pton(AF_INET, nullptr, out));
  EXPECT_EQ(static_cast<DWORD>(WSAEFAULT), GetLastError());
}
