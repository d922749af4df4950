// The patcher across a redial of the same connection: the VPN interface goes with its routes
// and a new one (a new index) comes; the include routes then stand on the new interface alone,
// as on the first dial, and the restore leaves nothing behind.
#include <gtest/gtest.h>

#include <string>

#include "routing/routing_table_patcher.h"
#include "routing/routing_table_patcher_test_util.h"

namespace {

using namespace routing_test;

class Redial : public PatcherNetns {
 protected:
  // One dial's IPv6 policy as the dialer runs it: the include interface by the client's
  // address, conflict resolution for split tunnelling, the include route, the first pass.
  void Dial() {
    ASSERT_EQ(0, patcher_.SetIncludeIface(CString(u"3fff:f::2")));
    patcher_.SetResolveConflicts(1);
    ASSERT_EQ(0, patcher_.AddIncludeRoute(CString(u"2001:db8::/32")));
    const SOCKADDR_STORAGE gateway = Sock("192.0.2.9");  // an IPv4 gateway, as the service's
    ASSERT_TRUE(patcher_.VerifyRouting(AF_INET6, &gateway, 0, 0, 0, 1));
  }
  std::string Routes() { return ns_.ipOutput("-6 route show root 2001:db8::/16"); }
};

TEST_F(Redial, TheRoutesOfTheLostInterfaceAreNeitherSplitNorRecreatedOutsideTheTunnel) {
  Dial();
  const std::string first = Routes();
  ASSERT_EQ(0u, first.find("2001:db8::/32 dev tun0 ")) << first;
  ASSERT_EQ(first.size() - 1, first.find('\n')) << "one route: " << first;

  // The link is lost: its TUN device goes, and the redial makes another one with the address.
  ASSERT_TRUE(ns_.ip("link del tun0"));
  ASSERT_TRUE(ns_.ip("tuntap add dev tun1 mode tun"));
  ASSERT_TRUE(ns_.ip("link set tun1 addrgenmode none"));
  ASSERT_TRUE(ns_.ip("link set tun1 up"));
  ASSERT_TRUE(ns_.ip("-6 addr add 3fff:f::2/64 dev tun1 nodad"));
  Dial();
  EXPECT_NE(tun_, patcher_.IncludeIfaceIndex());
  std::string expected = first;
  expected.replace(expected.find("tun0"), 4, "tun1");
  EXPECT_EQ(expected, Routes());
  EXPECT_EQ(1u, patcher_.AddedRoutes().size());

  EXPECT_TRUE(patcher_.RestoreAllRoutingChanges(0));
  EXPECT_EQ("", Routes());
}

}  // namespace
