// The TUN device of a link against the kernel, in a namespace of the test's own: made with its
// MTU, description, point-to-point pair and IPv6 addresses; a packet written to it is answered
// by the kernel and read back; closing it removes the link with its addresses.
#include "platform/ras/tun_device.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/net/netlink_linux.h"
#include "platform/testing/test_netns.h"

namespace {

using vemto_platform::NetlinkLink;
using vemto_platform::TestNetns;
using vemto_platform::TunDevice;

uint32_t V4(int a, int b, int c, int d) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                            static_cast<uint8_t>(d)};
  uint32_t value;
  memcpy(&value, bytes, 4);
  return value;
}

uint16_t Checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo request from `from` to `to` with a payload.
std::vector<uint8_t> EchoRequest(uint32_t from, uint32_t to, uint16_t id) {
  std::vector<uint8_t> p(20 + 8 + 16, 0);
  p[0] = 0x45;
  p[2] = 0;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;  // ICMP
  memcpy(&p[12], &from, 4);
  memcpy(&p[16], &to, 4);
  const uint16_t ipSum = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(ipSum >> 8);
  p[11] = static_cast<uint8_t>(ipSum);
  p[20] = 8;  // echo request
  p[24] = static_cast<uint8_t>(id >> 8);
  p[25] = static_cast<uint8_t>(id);
  for (size_t i = 28; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  const uint16_t icmpSum = Checksum(p.data() + 20, p.size() - 20);
  p[22] = static_cast<uint8_t>(icmpSum >> 8);
  p[23] = static_cast<uint8_t>(icmpSum);
  return p;
}

class TunDeviceNetns : public ::testing::Test {
 protected:
  TunDeviceNetns() : ns("tun") {}
  void SetUp() override {
    if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
    ASSERT_TRUE(ns.Enter());
  }
  TestNetns ns;
};

TEST_F(TunDeviceNetns, CarriesPacketsWithItsAddressesAndGoesWhenClosed) {
  TunDevice tun;
  ASSERT_EQ(0u, tun.Open("vppp%d"));
  ASSERT_EQ(0, tun.name().rfind("vppp", 0)) << tun.name();
  ASSERT_NE(0u, tun.index());
  ASSERT_EQ(0u, tun.Configure(1400, "Vemto Networks VPN Adapter"));
  ASSERT_EQ(0u, tun.AddIpv4PointToPoint(V4(10, 77, 0, 2), V4(10, 77, 0, 1)));
  const uint8_t global[16] = {0xfd, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const uint8_t linkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 1};
  ASSERT_EQ(0u, tun.AddIpv6(global, 64));
  ASSERT_EQ(0u, tun.AddIpv6(linkLocal, 64));

  std::vector<NetlinkLink> links;
  ASSERT_EQ(0u, vemto_platform::NetlinkLinks(&links));
  const NetlinkLink* link = nullptr;
  for (const NetlinkLink& l : links)
    if (l.index == tun.index()) link = &l;
  ASSERT_TRUE(link);
  EXPECT_EQ(tun.name(), link->name);
  EXPECT_EQ("Vemto Networks VPN Adapter", link->alias);
  EXPECT_EQ(23u, link->ifType);  // the platform's PPP type
  EXPECT_EQ(1400u, link->mtu);
  EXPECT_TRUE(link->adminUp);
  const std::string addresses = ns.ipOutput("-o addr show dev " + tun.name());
  EXPECT_NE(std::string::npos, addresses.find("inet 10.77.0.2 peer 10.77.0.1/32")) << addresses;
  EXPECT_NE(std::string::npos, addresses.find("inet6 fd00:77::2/64")) << addresses;
  EXPECT_NE(std::string::npos, addresses.find("inet6 fe80::1234:0:0:1/64")) << addresses;

  // The kernel answers an echo request that came over the link with a reply into the device.
  const std::vector<uint8_t> request = EchoRequest(V4(10, 77, 0, 1), V4(10, 77, 0, 2), 0x4242);
  uint8_t buffer[2048];
  while (tun.Read(buffer, sizeof buffer) > 0) {
  }  // router solicitations and the like the kernel sent first
  ASSERT_TRUE(tun.Write(request.data(), request.size()));
  bool replied = false;
  for (int i = 0; i < 50 && !replied; ++i) {
    pollfd p = {tun.fd(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n;
    while ((n = tun.Read(buffer, sizeof buffer)) > 0)
      replied |= n == static_cast<ssize_t>(request.size()) && (buffer[0] >> 4) == 4 && buffer[20] == 0 &&
                 buffer[24] == 0x42 && buffer[25] == 0x42 && memcmp(buffer + 12, request.data() + 16, 4) == 0;
  }
  EXPECT_TRUE(replied);

  const std::string name = tun.name();
  tun.Close();
  EXPECT_FALSE(tun.IsOpen());
  EXPECT_EQ(std::string::npos, ns.ipOutput("-o link").find(name));
}

TEST_F(TunDeviceNetns, RefusesWorkBeforeItIsOpen) {
  TunDevice tun;
  const uint8_t address[16] = {0xfd};
  EXPECT_NE(0u, tun.Configure(1500, "x"));
  EXPECT_NE(0u, tun.AddIpv4PointToPoint(V4(10, 0, 0, 1), V4(10, 0, 0, 2)));
  EXPECT_NE(0u, tun.AddIpv6(address, 64));
}

}  // namespace
