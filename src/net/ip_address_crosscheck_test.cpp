// The IPv6 readers and printers checked against the C library's inet_pton and inet_ntop on a
// large seeded random set: every position and length of a run of zero groups, IPv4-mapped and
// compatible forms, scopes, and single-character damage to valid texts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "base/exception.h"
#include "net/ip_address.h"
#include "net/m_inet.h"
#include "platform/utf.h"
#include "platform/windows.h"
#include "platform/net/winsock_linux.h"

namespace {

struct Address {
  BYTE b[16];
};

std::string Reference(const Address& a) {
  char text[INET6_ADDRSTRLEN];
  EXPECT_TRUE(vemto_platform::LinuxInetNtop(AF_INET6, a.b, text, sizeof text));
  return text;
}

bool ReferenceParse(const std::string& text, Address* a) {
  return vemto_platform::LinuxInetPton(AF_INET6, text.c_str(), a->b) == 1;
}

// Expanded and parsed as the product reads an IPv6 host text; false when refused.
bool OurParse(const std::string& text, Address* a) {
  CString wide(vemto_platform::Utf8ToUtf16(text.c_str()).c_str());
  try {
    UIPv6AddressExpanded parsed;
    parsed.parse(UIPv6Address::Expand(wide));
    memcpy(a->b, parsed.m_address, 16);
    return true;
  } catch (const UException&) {
    return false;
  }
}

int Colons(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == ':';
  return n;
}

// Random groups, then a run of zero groups of the given start and length; groups are often
// small so that printed groups have 1 to 4 digits.
Address Make(std::mt19937& rng, int zeroStart, int zeroLength) {
  Address a;
  for (int g = 0; g < 8; ++g) {
    uint32_t v = rng();
    switch (v % 4) {
      case 0: v &= 0xF; break;
      case 1: v &= 0xFF; break;
      case 2: v &= 0xFFF; break;
      default: v &= 0xFFFF; break;
    }
    if (v == 0) v = 1;  // zeros come only from the chosen run
    a.b[2 * g] = static_cast<BYTE>(v >> 8);
    a.b[2 * g + 1] = static_cast<BYTE>(v);
  }
  for (int g = zeroStart; g < zeroStart + zeroLength && g < 8; ++g) a.b[2 * g] = a.b[2 * g + 1] = 0;
  return a;
}

// Checks one address both ways; the C library prints an embedded IPv4 tail for mapped and
// compatible addresses, which the product's reader does not take.
void CheckAddress(const Address& a) {
  std::string text = Reference(a);
  Address ours{};
  bool parsed = OurParse(text, &ours);
  bool dotted = text.find('.') != std::string::npos;
  ASSERT_EQ(!dotted, parsed) << text;
  if (parsed) {
    ASSERT_EQ(0, memcmp(a.b, ours.b, 16)) << text;
    ASSERT_EQ(3, HostAddressType::Parse(CString(vemto_platform::Utf8ToUtf16(text.c_str()).c_str()))) << text;
  }

  IN6_ADDR in6;
  memcpy(in6.s6_addr, a.b, 16);
  std::string printed = vemto_platform::Utf16ToUtf8(IP6AddrToString(in6));
  static const BYTE kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(a.b, kMapped, 12) == 0) {
    BYTE v4[4];
    ASSERT_EQ(1, vemto_platform::LinuxInetPton(AF_INET, printed.c_str(), v4)) << printed;
    ASSERT_EQ(0, memcmp(a.b + 12, v4, 4)) << printed;
    return;
  }
  Address back{};
  ASSERT_TRUE(ReferenceParse(printed, &back)) << printed;
  ASSERT_EQ(0, memcmp(a.b, back.b, 16)) << printed;
  Address again{};
  ASSERT_TRUE(OurParse(printed, &again)) << printed;  // the printed form reads back here too
  ASSERT_EQ(0, memcmp(a.b, again.b, 16)) << printed;
}

}  // namespace

TEST(IPv6CrossCheck, EveryZeroRunAgainstTheCLibrary) {
  std::mt19937 rng(20240611);
  for (int start = 0; start < 8; ++start)
    for (int length = 0; start + length <= 8; ++length)
      for (int i = 0; i < 500; ++i) CheckAddress(Make(rng, start, length));
  // Two runs: the C library compresses the longer (the first of equal ones); either way the
  // text must read back.
  for (int i = 0; i < 5000; ++i) {
    Address a = Make(rng, static_cast<int>(rng() % 3), 1 + static_cast<int>(rng() % 2));
    int second = 4 + static_cast<int>(rng() % 3);
    for (int g = second; g < second + 1 + static_cast<int>(rng() % 2) && g < 8; ++g) a.b[2 * g] = a.b[2 * g + 1] = 0;
    CheckAddress(a);
  }
}

TEST(IPv6CrossCheck, EmbeddedIPv4AndScopes) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    Address a{};
    for (int k = 12; k < 16; ++k) a.b[k] = static_cast<BYTE>(rng());
    if (i % 2) a.b[10] = a.b[11] = 0xFF;  // mapped, else the compatible form
    if (a.b[12] == 0) a.b[12] = 1;        // keep it out of the "::" and "::1" special cases
    CheckAddress(a);

    // The same address written with a dotted tail: the C library and the resolver-backed
    // helpers read it; the product's eight-group reader does not, and the candidate test of
    // the match rules (which uses inet_pton) does.
    char dotted[64];
    snprintf(dotted, sizeof dotted, "::%s%u.%u.%u.%u", (i % 2) ? "ffff:" : "", a.b[12], a.b[13], a.b[14], a.b[15]);
    Address ref{}, ours{};
    ASSERT_TRUE(ReferenceParse(dotted, &ref)) << dotted;
    ASSERT_EQ(0, memcmp(a.b, ref.b, 16)) << dotted;
    ASSERT_FALSE(OurParse(dotted, &ours)) << dotted;
    BYTE viaLayer[16];
    std::u16string wide = vemto_platform::Utf8ToUtf16(dotted);
    ASSERT_EQ(1, InetPtonW(AF_INET6, wide.c_str(), viaLayer));
    ASSERT_EQ(0, memcmp(a.b, viaLayer, 16));

    // A numeric scope: refused by inet_pton and by the product's reader, read by the layer's
    // socket-address text form with the scope in its own field.
    Address scoped = Make(rng, 1, 3);
    uint32_t scope = rng() % 100000 + 1;
    std::string withScope = Reference(scoped) + "%" + std::to_string(scope);
    ASSERT_FALSE(ReferenceParse(withScope, &ref)) << withScope;
    ASSERT_FALSE(OurParse(withScope, &ours)) << withScope;
    SOCKADDR_IN6 s{};
    INT length = sizeof s;
    std::u16string wideScope = vemto_platform::Utf8ToUtf16(("[" + withScope + "]:443").c_str());
    ASSERT_EQ(0, WSAStringToAddressW(&wideScope[0], AF_INET6, nullptr, reinterpret_cast<LPSOCKADDR>(&s), &length));
    ASSERT_EQ(0, memcmp(scoped.b, s.sin6_addr.s6_addr, 16)) << withScope;
    ASSERT_EQ(scope, s.sin6_scope_id);
    char back[INET6_ADDRSTRLEN + 16];
    DWORD backLength = sizeof back;
    ASSERT_EQ(0, WSAAddressToStringA(reinterpret_cast<LPSOCKADDR>(&s), sizeof s, nullptr, back, &backLength));
    ASSERT_EQ("[" + withScope + "]:443", std::string(back));
  }
}

TEST(IPv6CrossCheck, DamagedTextsAgreeWithTheCLibrary) {
  std::mt19937 rng(99);
  const char alphabet[] = "0123456789abcdefABCDEF:.%[] gx";
  int acceptedByBoth = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text = Reference(Make(rng, static_cast<int>(rng() % 8), static_cast<int>(rng() % 4)));
    switch (rng() % 3) {
      case 0: text[rng() % text.size()] = alphabet[rng() % (sizeof alphabet - 1)]; break;
      case 1: text.insert(rng() % (text.size() + 1), 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      default: text.erase(rng() % text.size(), 1); break;
    }
    Address ref{}, ours{};
    bool theirs = ReferenceParse(text, &ref);
    bool mine = OurParse(text, &ours);
    if (mine) {
      // Whatever is read here is an address the C library reads to the same bytes.
      ASSERT_TRUE(theirs) << text;
      ASSERT_EQ(0, memcmp(ref.b, ours.b, 16)) << text;
      ++acceptedByBoth;
    } else if (theirs) {
      // Refused here but read there: only a dotted tail or a "::" among eight colons.
      ASSERT_TRUE(text.find('.') != std::string::npos || Colons(text) > 7) << text;
    }
  }
  EXPECT_GT(acceptedByBoth, 500);  // the damage leaves enough valid texts to compare
}
