#include "net/socket_helper.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/testing/test_netns.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace {

bool Logged(const URecordingLog& log, const std::string& part) {
  for (const auto& l : log.lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

ULONG Bytes(BYTE a, BYTE b, BYTE c, BYTE d) {
  BYTE bytes[4] = {a, b, c, d};
  ULONG value;
  memcpy(&value, bytes, 4);
  return value;
}

}  // namespace

TEST(USocketHelper, InetAddr) {
  URecordingLog log(2);
  EXPECT_EQ(Bytes(10, 0, 0, 1), USocketHelper::inet_addr(u"10.0.0.1"));
  EXPECT_EQ(Bytes(127, 0, 0, 1), USocketHelper::inet_addr(u"localhost"));
  // The all-ones address is what the platform's inet_addr answers for no address: it is
  // looked up as a name, and found as a number.
  EXPECT_EQ(Bytes(255, 255, 255, 255), USocketHelper::inet_addr(u"255.255.255.255"));
  EXPECT_FALSE(Logged(log, "Wrong address"));
  EXPECT_EQ(0u, USocketHelper::inet_addr(u"name.invalid"));
  EXPECT_TRUE(Logged(log, "Wrong address (name.invalid)"));
  // Not cut down to "localhost" with the high bytes dropped.
  EXPECT_EQ(0u, USocketHelper::inet_addr(u"local\u0168ost"));
  EXPECT_EQ(0u, USocketHelper::inet_addr(nullptr));
}

// In a namespace of its own: va0 10.77.1.1/24 with the default route, va1 10.77.2.1/24 and
// 10.77.2.9/24 with 192.0.2.0/24 through it; the source the kernel names must be the one
// chosen here for every destination.
TEST(USocketHelper, BestSourceAgreesWithTheKernel) {
  vemto_platform::TestNetns ns("srcip");
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  const char* setup[] = {
      "link add va0 type veth peer name vb0", "link add va1 type veth peer name vb1",
      "link set va0 up", "link set vb0 up", "link set va1 up", "link set vb1 up",
      "addr add 10.77.1.1/24 dev va0", "addr add 10.77.2.1/24 dev va1", "addr add 10.77.2.9/24 dev va1",
      "route add default via 10.77.1.254 dev va0", "route add 192.0.2.0/24 via 10.77.2.254 dev va1",
      "route add unreachable 203.0.113.0/24",
  };
  for (const char* command : setup) ASSERT_TRUE(ns.ip(command)) << command;
  struct Case {
    const char* host;
    const char16_t* source;
  } cases[] = {
      {"8.8.8.8", u"10.77.1.1"},      // the default route
      {"192.0.2.77", u"10.77.2.1"},   // the more specific one: the first row of its interface
      {"10.77.2.50", u"10.77.2.1"},   // on the link
      {"10.77.1.1", u"10.77.1.1"},    // an own address
      {"127.0.0.1", u"127.0.0.1"},
  };
  std::string kernel[5];
  for (size_t i = 0; i < 5; ++i) {
    std::istringstream words(ns.ipOutput(std::string("-o route get ") + cases[i].host));
    std::string w;
    while (words >> w)
      if (w == "src" && words >> kernel[i]) break;
  }
  ASSERT_TRUE(ns.Enter());
  URecordingLog log(48);
  for (size_t i = 0; i < 5; ++i) {
    const auto& c = cases[i];
    CString host(vemto_platform::Utf8ToUtf16(c.host).c_str());
    std::u16string source(USocketHelper::getBestSourceIPForHost(host));
    EXPECT_EQ(std::u16string(c.source), source) << c.host;
    EXPECT_EQ(kernel[i], vemto_platform::Utf16ToUtf8(source.c_str())) << c.host;
  }
  EXPECT_TRUE(Logged(log, "IP address to use"));
  EXPECT_EQ(u"127.0.0.1", std::u16string(USocketHelper::getBestSourceIPForHost(u"localhost")));

  // No route: the lookup failure is logged and no interface 0 has an address.
  try {
    USocketHelper::getBestSourceIPForHost(u"203.0.113.1");
    ADD_FAILURE() << "an unreachable host got a source";
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - interface for provided host was not found, 203.0.113.1",
              vemto_platform::Utf16ToUtf8(e.getMessage()));
  }
  EXPECT_TRUE(Logged(log, "GetBestRoute() failed, 1231"));
}
