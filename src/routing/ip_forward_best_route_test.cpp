// The best route outside the VPN: local subnets by interface metric (kernel tables), and the
// walk of a given table with its exclusions and flags; then the forwarding-table logs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/m_inet.h"
#include "platform/utf.h"
#include "routing/ip_forward_table.h"
#include "routing/ip_forward_test_util.h"
#include "routing/route_prefix.h"

namespace {

using routing_test::Addr;
using routing_test::ForwardTableNetns;
using routing_test::TestForwardTable;

// Every row is an indirect route of the network-management protocol, so test rows differ only in
// destination, mask, next hop, interface and first metric, which are the fields the best-route
// walk compares.
MIB_IPFORWARDROW Row(const char* destination, const char* mask, const char* nextHop, DWORD index, DWORD metric) {
  MIB_IPFORWARDROW row{};
  row.dwForwardDest = Addr(destination);
  row.dwForwardMask = Addr(mask);
  row.dwForwardNextHop = Addr(nextHop);
  row.dwForwardIfIndex = index;
  row.dwForwardMetric1 = metric;
  row.dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
  row.dwForwardProto = MIB_IPPROTO_NETMGMT;
  return row;
}

// A forward table or address table of the platform's shape, from the C heap.
UHeapPtr<MIB_IPFORWARDTABLE> Table(const std::vector<MIB_IPFORWARDROW>& rows) {
  // The block is the header plus one row per entry, zero-filled, so fields that Row leaves out
  // read as zero; an empty vector gives a header with a count of 0.
  auto* t = static_cast<MIB_IPFORWARDTABLE*>(calloc(1, sizeof(MIB_IPFORWARDTABLE) + rows.size() * sizeof rows[0]));
  t->dwNumEntries = static_cast<DWORD>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) t->table[i] = rows[i];
  return UHeapPtr<MIB_IPFORWARDTABLE>(t);
}

UHeapPtr<MIB_IPADDRTABLE> Addresses(const std::vector<std::pair<const char*, DWORD>>& rows) {
  auto* t = static_cast<MIB_IPADDRTABLE*>(calloc(1, sizeof(MIB_IPADDRTABLE) + rows.size() * sizeof(MIB_IPADDRROW)));
  t->dwNumEntries = static_cast<DWORD>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    t->table[i].dwAddr = Addr(rows[i].first);
    t->table[i].dwIndex = rows[i].second;
    t->table[i].dwMask = Addr("255.255.255.0");
  }
  return UHeapPtr<MIB_IPADDRTABLE>(t);
}

// Interfaces 3 (192.0.2.10), 4 (198.51.100.10) and the VPN's 6 (203.0.113.5); interface 9 has no
// address. Local subnets are left out (flag 0x4) unless a case asks for them.
class BestRoute : public ::testing::Test {
 protected:
  // The fixture gets its address table here, before any case runs; RowsNeverChosen later resets it
  // to show the interface check is switched off without one.
  void SetUp() override {
    table_.m_ipAddrTable = Addresses({{"192.0.2.10", 3}, {"198.51.100.10", 4}, {"203.0.113.5", 6}});
  }
  // The chosen row's next hop and interface as "nexthop@index", or "none".
  std::string Best(const std::vector<MIB_IPFORWARDROW>& rows, const char* destination, DWORD flags,
                   DWORD preferred = 0) {
    // A fresh table is built on each call, and kBestRouteSkipLocalSubnets is always added, so only
    // the given rows and the removed-routes list can answer; the excluded address is always the
    // VPN's 203.0.113.5.
    auto t = Table(rows);
    UHeapPtr<MIB_IPFORWARDROW> best(table_.GetBestRouteToDestination(t.get(), Addr(destination), Addr("203.0.113.5"),
                                                                    flags | kBestRouteSkipLocalSubnets, nullptr,
                                                                    preferred));
    // A null result means no row in any searched source qualified.
    if (!best) return "none";
    return vemto_platform::Utf16ToUtf8(IPAddrToString(best->dwForwardNextHop)) + "@" +
           std::to_string(best->dwForwardIfIndex);
  }
  // Every case checks its log lines through contains, so this log records down to debug level.
  URecordingLog log_{U_LOG_DEBUG};
  TestForwardTable table_;
};

TEST_F(BestRoute, LongestMaskThenLowestMetric) {
  const std::vector<MIB_IPFORWARDROW> rows = {
      Row("0.0.0.0", "0.0.0.0", "192.0.2.1", 3, 0),
      Row("10.110.0.0", "255.255.0.0", "192.0.2.1", 3, 5),
      Row("10.110.1.0", "255.255.255.0", "198.51.100.1", 4, 9),
      Row("10.111.0.0", "255.255.0.0", "192.0.2.1", 3, 5),
      Row("10.111.0.0", "255.255.0.0", "198.51.100.1", 4, 3),
  };
  EXPECT_EQ("198.51.100.1@4", Best(rows, "10.110.1.1", 0));
  EXPECT_EQ("192.0.2.1@3", Best(rows, "10.110.2.1", 0));
  // The two 10.111/16 rows tie on mask, so metric 3 on interface 4 beats metric 5 on interface 3.
  EXPECT_EQ("198.51.100.1@4", Best(rows, "10.111.0.1", 0));
  EXPECT_EQ("192.0.2.1@3", Best(rows, "8.8.8.8", 0));
  EXPECT_TRUE(log_.contains("Route to 8.8.8.8 found at current table"));
}

// The walk runs from the last row to the first: a preferred candidate wins over what came before
// it, and a later one elsewhere replaces it only by a longer mask or a lower metric.
TEST_F(BestRoute, PreferredInterface) {
  // The walk meets the interface-4 row first, then the interface-3 row with the same /16 mask and
  // a lower metric.
  const std::vector<MIB_IPFORWARDROW> laterElsewhere = {
      Row("10.112.0.0", "255.255.0.0", "192.0.2.1", 3, 3),
      Row("10.112.0.0", "255.255.0.0", "198.51.100.1", 4, 5),
  };
  // With interface 4 preferred, the row found first is the preferred candidate, but the
  // interface-3 row after it still replaces it by its lower metric (3 < 5).
  EXPECT_EQ("192.0.2.1@3", Best(laterElsewhere, "10.112.0.1", 0, 4));  // lower metric after the preferred
  // With interface 3 preferred, the preferred row comes second and wins, giving the same answer.
  EXPECT_EQ("192.0.2.1@3", Best(laterElsewhere, "10.112.0.1", 0, 3));
  const std::vector<MIB_IPFORWARDROW> preferredLast = {
      Row("10.112.0.0", "255.255.0.0", "198.51.100.1", 4, 5),
      Row("10.112.0.0", "255.255.255.0", "192.0.2.1", 3, 3),
  };
  // The /24 on interface 3 is met first; the preferred /16 on interface 4 comes after it and wins
  // over it despite the shorter mask.
  EXPECT_EQ("198.51.100.1@4", Best(preferredLast, "10.112.0.1", 0, 4));
  EXPECT_TRUE(log_.contains("on interface 4"));
}

TEST_F(BestRoute, RowsNeverChosen) {
  const struct {
    const char* name;
    MIB_IPFORWARDROW row;
  } cases[] = {
      {"through the excluded address", Row("10.113.0.0", "255.255.0.0", "203.0.113.5", 3, 0)},
      {"on the excluded address's interface", Row("10.113.0.0", "255.255.0.0", "203.0.113.6", 6, 0)},
      {"next hop another interface's address", Row("10.113.0.0", "255.255.0.0", "198.51.100.10", 3, 0)},
      {"on an interface without address", Row("10.113.0.0", "255.255.0.0", "192.0.2.1", 9, 0)},
      {"host route with flag 0x1", Row("10.113.0.1", "255.255.255.255", "192.0.2.1", 3, 0)},
      {"not covering the destination", Row("10.114.0.0", "255.255.0.0", "192.0.2.1", 3, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ("none", Best({c.row}, "10.113.0.1", kBestRouteSkipHostRoutes)) << c.name;
  EXPECT_TRUE(log_.contains("gateway found (192.0.2.1) on invalid interface (9)"));
  // Without flag 0x1 the host route is taken; without an address table the interface check is off.
  EXPECT_EQ("192.0.2.1@3", Best({cases[4].row}, "10.113.0.1", 0));
  // With no address table, interface 9 can no longer be found invalid, so its row is accepted
  // below.
  table_.m_ipAddrTable.reset();
  EXPECT_EQ("192.0.2.1@9", Best({cases[3].row}, "10.113.0.1", kBestRouteSkipRemoved));
}

TEST_F(BestRoute, SourcesAfterTheTableAndTheNotFoundLetters) {
  MIB_IPFORWARDROW removed = Row("10.115.0.0", "255.255.0.0", "198.51.100.1", 4, 0);
  // The given table is empty, so the answer can only come from the removed-routes list.
  table_.m_removedRoutes.Add(routing_test::CopyRowForTest(removed));
  EXPECT_EQ("198.51.100.1@4", Best({}, "10.115.0.1", 0));
  EXPECT_TRUE(log_.contains("Route to 10.115.0.1 found at removed routes, R:F"));
  // kBestRouteSkipRemoved drops that list as a source, so the same destination finds nothing.
  EXPECT_EQ("none", Best({}, "10.115.0.1", kBestRouteSkipRemoved));
  EXPECT_EQ("none", Best({}, "10.116.0.1", 0));
  // The letters name the sources that were searched; L is absent because Best always adds
  // kBestRouteSkipLocalSubnets.
  EXPECT_TRUE(log_.contains("Route to 10.116.0.1 not found. Searched in CRA, R:N"));
  // Clearing the lines makes each following contains check see only what the direct calls below
  // log.
  log_.lines.clear();
  auto t = Table({});
  // Called directly with flags 0, local subnets stay in, so the search list reads LCRA.
  UHeapPtr<MIB_IPFORWARDROW> none(table_.GetBestRouteToDestination(t.get(), Addr("10.116.0.1"), Addr("203.0.113.5"), 0,
                                                                  nullptr, 0));
  EXPECT_EQ(nullptr, none);
  EXPECT_TRUE(log_.contains("Searched in LCRA"));
  // kBestRouteIgnoreAdded drops the A source, leaving "LCR,".
  none.reset(table_.GetBestRouteToDestination(t.get(), Addr("10.116.0.1"), Addr("203.0.113.5"), kBestRouteIgnoreAdded,
                                              nullptr, 0));
  EXPECT_TRUE(log_.contains("Searched in LCR,"));
  // With 0x1F set, every source is dropped and the log reports an empty search.
  none.reset(table_.GetBestRouteToDestination(t.get(), Addr("10.116.0.1"), Addr("203.0.113.5"), 0x1F, nullptr, 0));
  EXPECT_TRUE(log_.contains("Searched in <empty>"));
}

// Local subnets against the kernel: the lower interface metric wins, then the first address row;
// the answer is a host route through the own address.
using BestRouteLocal = ForwardTableNetns;

TEST_F(BestRouteLocal, LocalSubnetByInterfaceMetric) {
  ASSERT_TRUE(Ip("addr add 192.0.2.130/25 dev wan0"));
  // The address table is cached again after the kernel change; otherwise the new wan0 address
  // would not be a candidate.
  table_->CacheIPAddressTable();
  // The metric pairs for (lan0, wan0) cover lan0 higher, lan0 lower, and a tie.
  for (const auto& metrics : std::vector<std::pair<ULONG, ULONG>>{{20, 10}, {10, 20}, {10, 10}}) {
    for (auto [index, metric] : {std::make_pair(lan0_, metrics.first), std::make_pair(wan0_, metrics.second)}) {
      // The interface entry is read, changed and written back, so only its metric changes.
      MIB_IPINTERFACE_ROW row{};
      row.Family = AF_INET;
      row.InterfaceIndex = index;
      ASSERT_EQ(NO_ERROR, ::GetIpInterfaceEntry(&row));
      row.Metric = metric;
      ASSERT_EQ(NO_ERROR, ::SetIpInterfaceEntry(&row));
    }
    DWORD local = 0;
    // The table is reloaded each round so the walk sees the state after the metric change.
    UHeapPtr<MIB_IPFORWARDTABLE> t(table_->LoadIpForwardTable());
    UHeapPtr<MIB_IPFORWARDROW> best(table_->GetBestRouteToDestination(t.get(), Addr("192.0.2.200"), Vpn(), 0, &local, 0));
    ASSERT_NE(nullptr, best);
    // The answer comes from a local subnet, so the out-parameter reports 1.
    EXPECT_EQ(1u, local);
    EXPECT_EQ(Addr("192.0.2.200"), best->dwForwardDest);
    // The answer is a /32 host route to the destination itself, not a subnet row.
    EXPECT_EQ(0xFFFFFFFFu, best->dwForwardMask);
    DWORD expected = metrics.first < metrics.second ? lan0_ : wan0_;
    // On equal metrics the expected interface is whichever of the two appears first in the cached
    // address table.
    if (metrics.first == metrics.second) {  // the first address row in the table
      const MIB_IPADDRTABLE* a = table_->ipAddrTable();
      for (DWORD i = 0; i < a->dwNumEntries; ++i)
        if (a->table[i].dwIndex == lan0_ || a->table[i].dwIndex == wan0_) {
          expected = a->table[i].dwIndex;
          break;
        }
    }
    EXPECT_EQ(expected, best->dwForwardIfIndex) << metrics.first << "/" << metrics.second;
    EXPECT_EQ(Addr(expected == lan0_ ? "192.0.2.10" : "192.0.2.130"), best->dwForwardNextHop);
  }
  EXPECT_TRUE(log_.contains("Route to 192.0.2.200 found at local subnet"));
}

// ---- Logs

TEST_F(BestRoute, LogTableOfAnEmptyList) {
  // An empty list still logs its title line followed by the row header with a count of 0.
  UArray<MIB_IPFORWARDROW*> empty;
  table_.LogTable(empty, u"Removed routes list:");
  std::vector<std::string> lines;
  for (const std::string& line : log_.lines)
    if (line.find(", LogTable, ") != std::string::npos) lines.push_back(line);
  // The header text is whatever FormatRouteRow gives for a null row.
  const std::string header = vemto_platform::Utf16ToUtf8(FormatRouteRow(nullptr));
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(", LogTable, Removed routes list:"));
  EXPECT_NE(std::string::npos, lines[1].find(", LogTable, " + header + ", 0\n"));
}

TEST_F(BestRoute, ForwardRowText) {
  MIB_IPFORWARDROW row = Row("10.1.0.0", "255.255.0.0", "0.0.0.0", 12, 0);
  const std::string text = vemto_platform::Utf16ToUtf8(UIpForwardTable::FormatIpForwardRow(&row));
  EXPECT_EQ(0u, text.find("10.1.0.0/16 "));
  EXPECT_NE(std::string::npos, text.find("   0.0.0.0 "));  // an IPv4 row always shows its gateway
  // The interface index shows in parentheses.
  EXPECT_NE(std::string::npos, text.find("(12)"));
  // Given a null row, FormatIpForwardRow yields the same header as FormatRouteRow.
  EXPECT_EQ(vemto_platform::Utf16ToUtf8(FormatRouteRow(nullptr)),
            vemto_platform::Utf16ToUtf8(UIpForwardTable::FormatIpForwardRow(nullptr)));
}

using ForwardLogs = ForwardTableNetns;

TEST_F(ForwardLogs, RouteTableLinesNumberedFromOne) {
  // The first row is on the VPN interface; interface 999 matches no address, so its line reads
  // Unknown.
  auto t = Table({Row("10.1.0.0", "255.255.0.0", "203.0.113.5", vpn0_, 1), Row("10.2.0.0", "255.255.0.0", "192.0.2.1", 999, 7)});
  ::testing::internal::CaptureStdout();
  table_->LogRouteTable(t.get(), Vpn());
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Rows are numbered from 1, the interface shows as its address, and the VPN interface's row ends
  // with (Secure).
  const std::string first =
      "Route #1: Destination: 10.1.0.0 Mask: 255.255.0.0 Gateway: 203.0.113.5 Interface: 203.0.113.5 Metric: 1 (Secure)";
  // A row off the VPN interface keeps a trailing space where the tag would go.
  const std::string second =
      "Route #2: Destination: 10.2.0.0 Mask: 255.255.0.0 Gateway: 192.0.2.1 Interface: Unknown Metric: 7 ";
  EXPECT_EQ(first + "\n" + second + "\n", out);
  // In the log at level 0 with an empty function field.
  EXPECT_TRUE(log_.contains("0, \\route_prefix.cpp, "));
  bool found = false;
  // rfind with position 0 tests whether the line starts with the level "0, ".
  for (const std::string& line : log_.lines) found = found || (line.rfind("0, ", 0) == 0 && line.find(", , " + first + "\n") != std::string::npos);
  EXPECT_TRUE(found);
  // A null table is rejected with a logged error.
  table_->LogRouteTable(nullptr, Vpn());
  EXPECT_TRUE(log_.contains("Invalid argument - pTable"));
  // The address table has not been cached yet, so there is nothing to log.
  table_->LogIpAddressTable();
  EXPECT_TRUE(log_.contains("no stored address table available"));
  table_->CacheIPAddressTable();
  EXPECT_TRUE(log_.contains(", IP address table\n"));
}

}  // namespace
