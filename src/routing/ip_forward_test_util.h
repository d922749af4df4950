// Tests only: the forwarding-table patcher in a namespace of the test's own, with a route table
// whose calls can be made to fail and whose forward table can carry rows the kernel would not
// hold.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "adapter/vpn_driver_helper.h"
#include "platform/testing/test_netns.h"
#include "platform/vpn_device.h"
#include "routing/ip_forward_table.h"
#include "routing/net_io_api_route_table.h"
#include "routing/routing_test_util.h"

namespace routing_test {

// The NetIO route table with armed answers: the listed calls of an operation answer `error` (0
// too) without reaching the system. Route writes are recorded.
class FaultyRouteTable : public CNetIOApiRouteTable {
 public:
  struct Fault {
    std::map<int, DWORD> answers;  // call number (from 1) -> answer
    int calls = 0;
    // These calls answer error.
    static Fault At(std::initializer_list<int> calls, DWORD error) {
      Fault f;
      for (int n : calls) f.answers[n] = error;
      return f;
    }
    Fault& And(int call, DWORD error) {
      answers[call] = error;
      return *this;
    }
    bool Hit(DWORD* rc) {
      auto it = answers.find(++calls);
      if (it == answers.end()) return false;
      *rc = it->second;
      return true;
    }
  };
  Fault create, remove, load;
  // Rows appended to every forward table read.
  std::vector<MIB_IPFORWARDROW> extraRows;
  // "create|delete <destination> metric <m> proto <p>: <result>" per route write.
  std::vector<std::string> writes;

  DWORD CreateIpForwardEntry(PMIB_IPFORWARDROW row) override {
    DWORD rc = 0;
    return Record("create", row, create.Hit(&rc) ? rc : CNetIOApiRouteTable::CreateIpForwardEntry(row));
  }
  DWORD DeleteIpForwardEntry(PMIB_IPFORWARDROW row) override {
    DWORD rc = 0;
    return Record("delete", row, remove.Hit(&rc) ? rc : CNetIOApiRouteTable::DeleteIpForwardEntry(row));
  }
  DWORD Record(const char* what, PMIB_IPFORWARDROW row, DWORD rc) {
    char text[128];
    snprintf(text, sizeof text, "%s %u.%u.%u.%u metric %u proto %u: %u", what, row->dwForwardDest & 0xFF,
             (row->dwForwardDest >> 8) & 0xFF, (row->dwForwardDest >> 16) & 0xFF, row->dwForwardDest >> 24,
             row->dwForwardMetric1, row->dwForwardProto, rc);
    writes.push_back(text);
    return rc;
  }
  DWORD GetIpForwardTable(PMIB_IPFORWARDTABLE table, PULONG size, BOOL order) override {
    DWORD rc = 0;
    if (load.Hit(&rc)) {
      if (*size == 0) *size = sizeof(MIB_IPFORWARDTABLE);
      return rc;
    }
    const ULONG extra = static_cast<ULONG>(extraRows.size() * sizeof(MIB_IPFORWARDROW));
    ULONG inner = *size >= extra ? *size - extra : 0;
    rc = CNetIOApiRouteTable::GetIpForwardTable(inner ? table : nullptr, &inner, order);
    *size = inner + extra;
    if (rc != NO_ERROR || !table) return rc;
    for (const MIB_IPFORWARDROW& row : extraRows) table->table[table->dwNumEntries++] = row;
    return NO_ERROR;
  }
};

// The patcher with its state open to the test.
class TestForwardTable : public UIpForwardTable {
 public:
  using UIpForwardTable::m_ipAddrTable;
  using UIpForwardTable::m_removedRoutes;
  using UIpForwardTable::SetRouteTable;
  // Replaces the route table by a FaultyRouteTable; null when it does not init.
  FaultyRouteTable* UseFaultyTable() {
    auto* table = new FaultyRouteTable();
    SetRouteTable(std::unique_ptr<CRouteTable>(table));
    return table->Init() ? table : nullptr;
  }
};

// lan0 192.0.2.10/24 with the default route through 192.0.2.1, wan0 198.51.100.10/24, and the
// VPN's TUN vpn0 203.0.113.5 (peer 203.0.113.6); the test's thread in the namespace and the
// patcher initialised.
class ForwardTableNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.skipReason().empty()) GTEST_SKIP() << ns_.skipReason();
    ASSERT_TRUE(ns_.AddQuietLink("lan0", "lan0p"));
    ASSERT_TRUE(ns_.AddQuietLink("wan0", "wan0p"));
    const char* setup[] = {
        "addr add 192.0.2.10/24 dev lan0",
        "addr add 198.51.100.10/24 dev wan0",
        "tuntap add dev vpn0 mode tun",
        "link set vpn0 up",
        "addr add 203.0.113.5/32 peer 203.0.113.6 dev vpn0",
        "route add default via 192.0.2.1 dev lan0",
    };
    for (const char* command : setup) ASSERT_TRUE(ns_.ip(command)) << command;
    ASSERT_TRUE(ns_.Enter());
    lan0_ = IndexOf(u"lan0");
    wan0_ = IndexOf(u"wan0");
    vpn0_ = IndexOf(u"vpn0");
    ASSERT_NE(0u, lan0_ * wan0_ * vpn0_);
    // Interface metrics are kept by the layer per namespace, beyond this test's: set, never assumed.
    for (DWORD index : {lan0_, wan0_, vpn0_}) {
      MIB_IPINTERFACE_ROW row{};
      row.Family = AF_INET;
      row.InterfaceIndex = index;
      ASSERT_EQ(NO_ERROR, ::GetIpInterfaceEntry(&row));
      row.Metric = 0;
      row.DisableDefaultRoutes = FALSE;
      ASSERT_EQ(NO_ERROR, ::SetIpInterfaceEntry(&row));
    }
    vemto_platform::VpnDeviceReset();
    vemto_platform::VpnDeviceSetPresent(true);
    table_.reset(new TestForwardTable());
    ASSERT_TRUE(table_->Initialize());
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : log_.lines) printf("log: %s", line.c_str());
    table_.reset();
    if (UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(FALSE)) helper->CloseDevice();
    vemto_platform::VpnDeviceReset();
    ns_.Leave();
  }

  // `ip -4 -o route show <args>` with trailing blanks and line breaks cut.
  std::string Show(const std::string& args) {
    std::string out = ns_.ipOutput("-4 -o route show " + args);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::string AllRoutes() { return ns_.ipOutput("-d route show table all") + ns_.ipOutput("-6 -d route show table all"); }
  bool Ip(const std::string& args) { return ns_.ip(args); }

  // The row of the patcher's own table read with that destination, prefix and interface.
  MIB_IPFORWARDROW TableRow(const char* destination, const char* mask, DWORD index) {
    MIB_IPFORWARDROW found{};
    PMIB_IPFORWARDTABLE t = table_->LoadIpForwardTable();
    if (!t) return found;
    for (DWORD i = 0; i < t->dwNumEntries; ++i)
      if (t->table[i].dwForwardDest == Addr(destination) && t->table[i].dwForwardMask == Addr(mask) &&
          t->table[i].dwForwardIfIndex == index)
        found = t->table[i];
    free(t);
    return found;
  }

  static DWORD Vpn() { return Addr("203.0.113.5"); }

  vemto_platform::TestNetns ns_{"ipfwd"};
  URecordingLog log_{U_LOG_DEBUG};
  std::unique_ptr<TestForwardTable> table_;
  DWORD lan0_ = 0, wan0_ = 0, vpn0_ = 0;
};

// A C-heap copy, as the patcher's lists own them.
inline MIB_IPFORWARDROW* CopyRowForTest(const MIB_IPFORWARDROW& row) {
  auto* copy = static_cast<MIB_IPFORWARDROW*>(malloc(sizeof row));
  *copy = row;
  return copy;
}

inline UIpSubnet Subnet(const char* address, const char* mask) { return UIpSubnet{Addr(address), Addr(mask)}; }

}  // namespace routing_test
