// The LAN adapters' address lists against the kernel's links in a namespace of the test's own:
// operational, disconnected and dormant veths, a TUN (a PPP link here) and loopback.
#include "routing/network_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "platform/testing/test_netns.h"
#include "platform/utf.h"

namespace {

std::vector<std::string> Sorted(const std::list<CString>& texts) {
  std::vector<std::string> out;
  for (const CString& t : texts) out.push_back(vemto_platform::Utf16ToUtf8(t));
  std::sort(out.begin(), out.end());
  return out;
}

class NetworkInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.skipReason().empty()) GTEST_SKIP() << ns_.skipReason();
    // Operational, with an address of each family on one end and none on the other.
    ASSERT_TRUE(ns_.AddQuietLink("lan0", "lan1"));
    ASSERT_TRUE(ns_.ip("addr add 10.1.0.2/24 dev lan0"));
    ASSERT_TRUE(ns_.ip("-6 addr add 2001:db8:1::2/64 dev lan0 nodad"));
    // Disconnected: its peer is down.
    ASSERT_TRUE(ns_.AddQuietLink("dis0", "dis1"));
    ASSERT_TRUE(ns_.ip("addr add 10.2.0.2/24 dev dis0"));
    ASSERT_TRUE(ns_.ip("-6 addr add 2001:db8:2::2/64 dev dis0 nodad"));
    ASSERT_TRUE(ns_.ip("link set dis1 down"));
    // Up with a carrier but not operational: dormant.
    ASSERT_TRUE(ns_.AddQuietLink("dor0", "dor1"));
    ASSERT_TRUE(ns_.ip("link set dor0 mode dormant"));
    ASSERT_TRUE(ns_.ip("-6 addr add 2001:db8:3::2/64 dev dor0 nodad"));
    ASSERT_TRUE(ns_.ip("link set dor1 down"));
    // A point-to-point link, which the layer gives the PPP type.
    ASSERT_TRUE(ns_.ip("tuntap add dev ppp0 mode tun"));
    ASSERT_TRUE(ns_.ip("addr add 10.3.0.2/24 dev ppp0"));
    ASSERT_TRUE(ns_.ip("-6 addr add 2001:db8:4::2/64 dev ppp0 nodad"));
    ASSERT_TRUE(ns_.ip("link set ppp0 up"));
    ASSERT_TRUE(ns_.Enter());
  }
  void TearDown() override { ns_.Leave(); }

  vemto_platform::TestNetns ns_{"netinfo"};
  URecordingLog log_{U_LOG_DEBUG};
};

TEST_F(NetworkInfoTest, ListsLanAddressesAndCountsTheOperationalAdapters) {
  // The dormant link's status is 3 only once its peer is up (a carrier) and nothing woke it.
  ASSERT_TRUE(ns_.ip("link set dor1 up"));
  ASSERT_NE(std::string::npos, ns_.ipOutput("link show dor0").find("DORMANT"));
  CNetworkInfo info;
  std::list<CString> ipv4, ipv6;
  const int count = info.GetActiveAdaptersAddresses(ipv4, ipv6, MIB_IF_OPER_STATUS_CONNECTED);
  // Every adapter but PPP and loopback, whatever its status; "0.0.0.0" where it has no IPv4.
  EXPECT_EQ((std::vector<std::string>{"0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0", "10.1.0.2", "10.2.0.2"}),
            Sorted(ipv4));
  // The first IPv6 address of operational adapters only: not the disconnected, the dormant or
  // the PPP one.
  EXPECT_EQ((std::vector<std::string>{"2001:db8:1::2"}), Sorted(ipv6));
  // lan0, lan1 and dor1 are operational (5); dis0 and dis1 are down (2), dor0 dormant (3), and
  // the TUN without a reader has no carrier.
  EXPECT_EQ(3 + 1, count);
}

TEST_F(NetworkInfoTest, WithoutGetAdaptersAddressesOnlyTheIpv4PartRuns) {
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "GetAdaptersAddresses", true);
  CNetworkInfo info;
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "GetAdaptersAddresses", false);
  bool warned = false;
  for (const std::string& line : log_.lines)
    warned = warned || (line.rfind("2, ", 0) == 0 &&
                        line.find("GetProcAddress on GetAdaptersAddresses failed. Is the system older than Windows XP?") !=
                            std::string::npos);
  EXPECT_TRUE(warned);
  std::list<CString> ipv4, ipv6;
  EXPECT_EQ(2, info.GetActiveAdaptersAddresses(ipv4, ipv6, MIB_IF_OPER_STATUS_OPERATIONAL));
  EXPECT_EQ(6u, ipv4.size());
  EXPECT_TRUE(ipv6.empty());
}

TEST_F(NetworkInfoTest, MissingRequiredProcedureFailsInitAndEveryLaterCall) {
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "GetIfEntry", true);
  CNetworkInfo info;
  EXPECT_EQ(-1, info.Init());
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", "GetIfEntry", false);
  EXPECT_TRUE(log_.contains("CNetworkInfo::Init - GetProcAddress on GetIfEntry failed"));
  EXPECT_TRUE(log_.contains("EXCEPTION caught: CNetworkInfo::Init()  - EXCEPTION"));
  EXPECT_TRUE(log_.contains("Failed to initialize network info"));
  std::list<CString> ipv4, ipv6;
  EXPECT_EQ(0, info.GetActiveAdaptersAddresses(ipv4, ipv6, 0));
  EXPECT_TRUE(ipv4.empty());
  EXPECT_TRUE(log_.contains("GetProcAddress on GetIfEntry failed"));

  vemto_platform::SetLibraryAbsent("iphlpapi.dll", nullptr, true);
  CNetworkInfo none;
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", nullptr, false);
  EXPECT_TRUE(log_.contains("CNetworkInfo::Init - LoadLibrary failed (IPHLPAPI.DLL)"));
  EXPECT_EQ(0, none.GetActiveAdaptersAddresses(ipv4, ipv6, 0));
  EXPECT_TRUE(log_.contains("GetProcAddress on GetAdaptersInfo failed"));
}

}  // namespace
