#include "net/m_inet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/recording_log.h"
#include "net/resolve.h"
#include "platform/utf.h"

namespace {

bool Logged(const URecordingLog& log, const std::string& part) {
  for (const auto& l : log.lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

SOCKADDR_STORAGE Address(LPCWSTR text) {
  SOCKADDR_STORAGE s{};
  int length = sizeof s;
  EXPECT_EQ(0, sock_pton(text, reinterpret_cast<SOCKADDR*>(&s), &length));
  return s;
}

}  // namespace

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
  other.ss_family = 17;
  EXPECT_EQ(-1, sock_mask2plen(reinterpret_cast<SOCKADDR*>(&other), &length));
  EXPECT_TRUE(Logged(log, "Unexpected Family, 17"));
}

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
  EXPECT_EQ(28, length);
  EXPECT_EQ(AF_INET6, s.ss_family);

  URecordingLog log(80);
  length = sizeof s;
  EXPECT_EQ(WSAHOST_NOT_FOUND, sock_pton(u"localhost", reinterpret_cast<SOCKADDR*>(&s), &length));
  EXPECT_TRUE(Logged(log, "getaddrinfo failed, localhost, 11001"));
  EXPECT_TRUE(Logged(log, "enter"));
  EXPECT_TRUE(Logged(log, "exit"));
  EXPECT_EQ(-1, sock_pton(u"", reinterpret_cast<SOCKADDR*>(&s), &length));
}

TEST(SockNtop, RoundTrip) {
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
  EXPECT_EQ(0x1F, raw[2]);
  EXPECT_EQ(0x90, raw[3]);
  freeaddrinfo(list);
  list = nullptr;
  EXPECT_EQ(WSAHOST_NOT_FOUND, getaddrinfoT(u"name.invalid", nullptr, &hints, &list));
  EXPECT_EQ(nullptr, list);
}
