// Tests only: a namespace shaped as the dialer sees the machine once the VPN is up: a LAN veth
// (lan0, peer lan1) with addresses from the documentation ranges and a gateway behind it, and a
// TUN (tun0) standing for the VPN interface; the NetIO route table over the adapter's device.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "adapter/vpn_driver_helper.h"
#include "base/recording_log.h"
#include "platform/testing/test_netns.h"
#include "platform/vpn_device.h"
#include "routing/fake_route_table.h"
#include "routing/net_io_api_route_table.h"
#include "routing/routing_table_patcher.h"
#include "routing/routing_test_util.h"

namespace routing_test {

// A row "destination/prefix" through nextHop (null: on-link) on an interface.
inline RouteEntry Row(const char* destination, UINT8 prefix, const char* nextHop, ULONG index, ULONG metric = 0) {
  RouteEntry row;
  memset(&row, 0, sizeof row);
  row.Destination = Sock(destination);
  if (nextHop) row.NextHop = Sock(nextHop);
  row.PrefixLength = prefix;
  row.InterfaceIndex = index;
  row.Metric = metric;
  return row;
}

// The NetIO route table with faults a test arms: the next creates or deletes answer an error
// (a delete armed with "gone" does its work first, as when the route went on its own).
class ScriptedRouteTable : public CNetIOApiRouteTable {
 public:
  using CNetIOApiRouteTable::CreateIpForwardEntry2;
  using CNetIOApiRouteTable::DeleteIpForwardEntry2;
  DWORD CreateIpForwardEntry2(RouteEntry* route) override {
    if (createFailures > 0) {
      --createFailures;
      return createError;
    }
    return CNetIOApiRouteTable::CreateIpForwardEntry2(route);
  }
  DWORD DeleteIpForwardEntry2(RouteEntry* route) override {
    if (deleteFailures > 0) {
      --deleteFailures;
      if (deleteError == ERROR_NOT_FOUND) CNetIOApiRouteTable::DeleteIpForwardEntry2(route);
      return deleteError;
    }
    return CNetIOApiRouteTable::DeleteIpForwardEntry2(route);
  }
  int createFailures = 0;
  DWORD createError = ERROR_NETWORK_ACCESS_DENIED;
  int deleteFailures = 0;
  DWORD deleteError = ERROR_NETWORK_ACCESS_DENIED;
};

class PatcherNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.skipReason().empty()) GTEST_SKIP() << ns_.skipReason();
    ASSERT_TRUE(ns_.AddQuietLink("lan0", "lan1"));
    ASSERT_TRUE(ns_.ip("tuntap add dev tun0 mode tun"));
    ASSERT_TRUE(ns_.ip("link set tun0 addrgenmode none"));
    ASSERT_TRUE(ns_.ip("link set tun0 up"));
    ASSERT_TRUE(ns_.ip("addr add 192.0.2.1/24 dev lan0"));
    ASSERT_TRUE(ns_.ip("-6 addr add 3fff:a::1/64 dev lan0 nodad"));
    ASSERT_TRUE(ns_.ip("-6 addr add 3fff:f::2/64 dev tun0 nodad"));
    ASSERT_TRUE(ns_.ip("route add default via 192.0.2.254 dev lan0"));
    ASSERT_TRUE(ns_.ip("-6 route add default via 3fff:a::fe dev lan0"));
    ASSERT_TRUE(ns_.Enter());
    lan_ = IndexOf(u"lan0");
    tun_ = IndexOf(u"tun0");
    ASSERT_NE(0u, lan_);
    ASSERT_NE(0u, tun_);
    for (DWORD index : {lan_, tun_})
      for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) SetInterfaceMetric(family, index, 0);
    vemto_platform::VpnDeviceReset();
    vemto_platform::VpnDeviceSetPresent(true);
    vemto_platform::VpnDeviceSetCapabilities(VPN_DRIVER_CAP_IPV6);
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    ASSERT_EQ(1, table_.Init());
    ASSERT_TRUE(patcher_.Init(&table_));
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : log_.lines) printf("log: %s", line.c_str());
    if (UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(FALSE)) helper->CloseDevice();
    vemto_platform::VpnDeviceReset();
    ns_.Leave();
    WSACleanup();
  }
  // "ip route show <args>" of the family of the prefix (IPv6 for "default").
  std::string Show(const std::string& args) {
    const bool v4 = args.find(':') == std::string::npos && args != "default";
    return ns_.ipOutput(std::string(v4 ? "-4" : "-6") + " route show " + args);
  }

  vemto_platform::TestNetns ns_{"rtpatch"};
  URecordingLog log_{U_LOG_DEBUG};
  ScriptedRouteTable table_;
  RoutingTablePatcher patcher_;
  DWORD lan_ = 0;
  DWORD tun_ = 0;
};

}  // namespace routing_test
