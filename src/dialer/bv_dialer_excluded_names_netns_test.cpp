// Excluded names with real routes: the stand-in filter service, a process of its own, reports
// names to the listener of a connected dialer, whose window adds and removes the routes in a
// network namespace of the test's own (a veth "lan0" with a gateway for the LAN, a TUN "vpn0"
// for the VPN); `ip route` shows what each report did and what the disconnect left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "dialer/bv_dialer.h"
#include "dialer/dialer_test_util.h"
#include "dialer/excluded_domain_names.h"
#include "dialer/rpc_listener.h"
#include "location/filter_service_test_util.h"
#include "platform/paths.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "platform/vpn_device.h"
#include "platform/winsock.h"

namespace {

using dialer_test::DialerThread;

// The addresses the names of these tests resolve to.
const char* const kWatched[] = {"192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.20", "198.51.100.7", "198.51.100.8"};

class ExcludedNamesNetns : public ::testing::Test {
 protected:
  ExcludedNamesNetns() : root_(0755), standIn_(location_test::StandInFiles(root_)) {}

  void SetUp() override {
    ns_ = std::make_unique<vemto_platform::TestNetns>("dlexcl");
    if (!ns_->skipReason().empty()) GTEST_SKIP() << ns_->skipReason();
    ASSERT_TRUE(ns_->AddQuietLink("lan0", "lanpeer0"));
    for (const char* command : {"tuntap add dev vpn0 mode tun", "link set vpn0 addrgenmode none", "link set vpn0 up",
                                "addr add 192.168.50.2/24 dev lan0", "route add default via 192.168.50.1 dev lan0"})
      ASSERT_TRUE(ns_->ip(command)) << command;
    ASSERT_TRUE(ns_->Enter());
    vemto_platform::VpnDeviceReset();
    vemto_platform::VpnDeviceSetPresent(true);
    owner_ = std::make_unique<DialerThread>();
    d_ = owner_->dialer;
    DialerSettings& s = d_->m_settings;
    dialer_test::SetTunnelHost(s, "203.0.113.10");
    s.LAN = _bstr_t(u"10.1.0.0/255.255.0.0");
    // Device connected: the tables read; then the link's addresses after the projection, the
    // gateway kept outside the tunnel and the first run of the routing policy.
    before_ = Routes();
    ASSERT_TRUE(owner_->Run([this] {
      d_->m_routeTable.Init();
      d_->m_routingTablePatcher.Init(&d_->m_routeTable);
      return d_->m_ipForwardTable.Initialize() && d_->m_ipForwardTable.CacheIPAddressTable();
    }));
    ASSERT_TRUE(ns_->ip("addr add 10.8.0.5 peer 10.8.0.1 dev vpn0"));
    s.vpnIPv4Address = inet_addr("10.8.0.5");
    s.vpnServerIPv4Address = inet_addr("10.8.0.1");
    ASSERT_TRUE(owner_->Run([this] {
      return d_->m_ipForwardTable.PatchRouteTable(FALSE, d_->m_settings.tunnelIPv4, 0xFFFFFFFFu,
                                                  d_->m_settings.vpnIPv4Address, TRUE, 1, nullptr) &&
             d_->PatchRouting(TRUE, FALSE) == 1;
    }));
    ASSERT_NE(before_, Routes());
    // What the post-connect thread does first.
    ASSERT_TRUE(owner_->Run([this] { return StartRpcListener(d_->m_hWnd); }));
  }
  void TearDown() override {
    owner_.reset();  // the dialer's disconnect restores the table in the namespace
    StopRpcListener(true);
    CleanupExcludedDomainNames();
    standIn_.Stop();
    ns_.reset();
    vemto_platform::VpnDeviceReset();
  }

  std::string Routes() { return ns_->ipOutput("route show"); }
  // The routes of the watched addresses, one line each, in the table's order.
  std::vector<std::string> WatchedRoutes() {
    std::vector<std::string> found;
    std::istringstream lines(Routes());
    std::string line;
    while (std::getline(lines, line))
      for (const char* address : kWatched)
        if (line.compare(0, strlen(address) + 1, std::string(address) + " ") == 0) found.push_back(line);
    return found;
  }

  URecordingLog log_{80};
  vemto_platform::TestRoot root_;
  location_test::FilterServiceStandIn standIn_;
  std::unique_ptr<vemto_platform::TestNetns> ns_;
  std::unique_ptr<DialerThread> owner_;
  CBVDialer* d_ = nullptr;
  std::string before_;  // the table when the device connected
};

std::string Outside(const char* address) { return std::string(address) + " via 192.168.50.1 dev lan0 "; }

TEST_F(ExcludedNamesNetns, OneRouteOutsideTheTunnelPerAddressInUse) {
  ASSERT_TRUE(standIn_.Start());
  const std::string name255(255, 'n');
  const std::string name256 = name255 + "x";
  const struct Step {
    std::string name, list;
    int status;
    std::vector<const char*> routed;
  } steps[] = {
      {"www.bank.example", "192.0.2.10 192.0.2.11", 1, {"192.0.2.10", "192.0.2.11"}},
      // Another name with an address in use: still one route for it.
      {"www.tax.example", "192.0.2.11", 1, {"192.0.2.10", "192.0.2.11"}},
      // The same name in other case replaces the first report: 192.0.2.10 has no name left.
      {"WWW.BANK.EXAMPLE", "192.0.2.11", 1, {"192.0.2.11"}},
      // A bad item drops the whole name; the other name keeps 192.0.2.11 routed.
      {"www.bank.example", "192.0.2.12 not-an-address", 0, {"192.0.2.11"}},
      // The last name drops it: the route goes.
      {"www.tax.example", "", 0, {}},
      {name255, "198.51.100.7", 1, {"198.51.100.7"}},
      {name256, "198.51.100.8", 0, {"198.51.100.7"}},
      {"twice.example", "198.51.100.8  198.51.100.8", 1, {"198.51.100.7", "198.51.100.8"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name.substr(0, 20) + " [" + step.list + "]");
    EXPECT_EQ("callback " + step.name + " " + std::to_string(step.status), standIn_.Callback(step.name, step.list));
    const std::vector<std::string> routes = WatchedRoutes();
    ASSERT_EQ(step.routed.size(), routes.size()) << Routes();
    for (size_t i = 0; i < routes.size(); ++i) EXPECT_EQ(0u, routes[i].find(Outside(step.routed[i]))) << routes[i];
  }
  EXPECT_TRUE(log_.contains("is too long"));
  EXPECT_TRUE(log_.contains("WSAStringToAddress failed (error "));

  // The disconnect puts the table back as it was when the device connected (the hang-up takes
  // the link's address).
  EXPECT_EQ(S_OK, owner_->Run([this] { return d_->Disconnect(); }));
  EXPECT_EQ(before_, Routes());
  EXPECT_FALSE(IsRpcListenerListening());
}

TEST_F(ExcludedNamesNetns, ACallerOfAnotherAccountAddsNoRoute) {
  // Another account may serve an endpoint of its own here, as any local program may.
  const std::string endpoints = vemto_platform::RootPath("run/vemto");
  vemto_platform::EnsureDir(endpoints, 0777);
  chmod(endpoints.c_str(), 01777);
  ASSERT_TRUE(standIn_.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}));
  EXPECT_EQ("callback www.bank.example 5", standIn_.Callback("www.bank.example", "192.0.2.10"));
  EXPECT_EQ(std::vector<std::string>(), WatchedRoutes());
  EXPECT_TRUE(SnapshotExcludedDomainNames().names.empty());
}

// A report arrives while the window's thread is busy and is still waiting for its route when
// the disconnect begins on that thread: the call ends, the disconnect does not wait out its
// bounds, and neither the earlier name's route nor the late one's stays.
TEST_F(ExcludedNamesNetns, AReportInFlightDuringTheDisconnectLeavesNoRoute) {
  ASSERT_TRUE(standIn_.Start());
  ASSERT_EQ("callback www.bank.example 1", standIn_.Callback("www.bank.example", "192.0.2.10"));
  ASSERT_EQ(1u, WatchedRoutes().size());

  standIn_.ClearCalls();
  std::chrono::steady_clock::duration took{};
  const DWORD waited = owner_->Run([&] {
    standIn_.RequestCallback("www.tax.example", "192.0.2.20 192.0.2.11");
    // The call's first route request is sent to this thread, which has not answered it yet.
    const DWORD w = MsgWaitForMultipleObjects(0, nullptr, FALSE, 20000, QS_SENDMESSAGE);
    const auto started = std::chrono::steady_clock::now();
    d_->Disconnect();
    took = std::chrono::steady_clock::now() - started;
    return w;
  });
  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), waited);
  EXPECT_LT(took, std::chrono::milliseconds(5000)) << "no wait of the cleanup ran out";
  EXPECT_FALSE(log_.contains("Cleanup thread is still running"));
  EXPECT_TRUE(log_.contains("refused: cleanup running"));
  // The stand-in writes its line once the call has returned to it.
  for (int i = 0; i < 2000 && standIn_.Calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(std::vector<std::string>({"callback www.tax.example 0"}), standIn_.Calls());
  EXPECT_EQ(std::vector<std::string>(), WatchedRoutes());
  EXPECT_EQ(before_, Routes());
  EXPECT_FALSE(IsRpcListenerListening());
  EXPECT_FALSE(SnapshotExcludedDomainNames().hasWindow);
}

}  // namespace
