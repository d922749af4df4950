#include "platform/ras/phone_number.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using vemto_platform::DecodeRasPhoneNumber;
using vemto_platform::RasPhoneTarget;

std::string Dotted(uint32_t address) {
  unsigned char b[4];
  memcpy(b, &address, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// The numbers as the dialer writes them: the address's bytes in memory order read as a
// little-endian number, the port's bytes swapped, an identifier ignored.
TEST(RasPhoneNumber, DecodesWhatTheDialerEncodes) {
  struct Case {
    const char16_t* number;
    const char* address;
    uint16_t port;
  } cases[] = {
      {u"16777343:40109", "127.0.0.1", 44444},
      {u"16777343:40109:7", "127.0.0.1", 44444},
      {u":40109", "127.0.0.1", 44444},              // no address: the loopback listener
      {u"33554559:256", "127.0.0.2", 1},
      {u"4294967295:65535", "255.255.255.255", 65535},
      {u"16820416:20480", "192.168.0.1", 80},
      {u"16777343:40109:", "127.0.0.1", 44444},     // an empty identifier
  };
  for (const Case& c : cases) {
    RasPhoneTarget target;
    ASSERT_TRUE(DecodeRasPhoneNumber(c.number, &target)) << std::u16string(c.number).size();
    EXPECT_EQ(c.address, Dotted(target.address));
    EXPECT_EQ(c.port, target.port);
  }
}

TEST(RasPhoneNumber, RefusesWhatNamesNoListener) {
  for (const char16_t* number : {u"", u"16777343", u"16777343:", u"16777343:0", u"16777343:65536",
                                 u"4294967296:40109", u"127.0.0.1:40109", u"16777343:40109:1:2", u" 16777343:40109",
                                 u"16777343:-1", u"16777343:40109:x", u"+16777343:40109", u"99999999999999999999:1"}) {
    RasPhoneTarget target;
    EXPECT_FALSE(DecodeRasPhoneNumber(number, &target)) << std::string(number, number + std::u16string(number).size());
  }
}

}  // namespace
