// The routing patcher's decisions over tables a test writes: route splitting and conflicts,
// the best-route lookups, subnet lists, snapshots and the table logs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "net/m_inet.h"
#include "platform/utf.h"
#include "routing/fake_route_table.h"
#include "routing/routing_table_patcher.h"
#include "routing/routing_table_patcher_test_util.h"

namespace {

using routing_test::Row;
using routing_test::FakeRouteTable;
using routing_test::Sock;

// The patcher with its inner steps and lists reachable.
class Probe : public RoutingTablePatcher {
 public:
  using RoutingTablePatcher::deletedRoutes;
  using RoutingTablePatcher::SearchAndResolveConflicts;
  using RoutingTablePatcher::SplitRoute;
};

// The address text converted to UTF-8, so it can be compared with string literals.
std::string Text(const SOCKADDR_STORAGE& a) {
  return vemto_platform::Utf16ToUtf8(sock_ntop(reinterpret_cast<const SOCKADDR*>(&a)));
}

std::string Prefix(const RouteEntry& r) { return Text(r.Destination) + "/" + std::to_string(r.PrefixLength); }

class PatcherLogic : public ::testing::Test {
 protected:
  // Winsock is started for each test and released in TearDown. Interface 4 is the include
  // interface, the tunnel, in every test.
  void SetUp() override {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    ASSERT_TRUE(patcher_.Init(&table_));
    patcher_.SetIncludeIface(4);
  }
  void TearDown() override { WSACleanup(); }
  // The dump lines: level-0 records with an empty function field, text only.
  std::vector<std::string> Dump() {
    // Only lines beginning "0, " and containing ", , " count. The text is whatever follows the
    // first ", , ", with a trailing newline removed.
    std::vector<std::string> out;
    for (const std::string& line : log_.lines) {
      if (line.rfind("0, ", 0) != 0) continue;
      size_t at = line.find(", , ");
      if (at == std::string::npos) continue;
      std::string text = line.substr(at + 4);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(text);
    }
    return out;
  }

  // Records every level down to debug, so contains() also sees the patcher's debug messages.
  URecordingLog log_{U_LOG_DEBUG};
  FakeRouteTable table_;
  Probe patcher_;
};

TEST_F(PatcherLogic, SplittingARoute) {
  struct {
    RouteEntry route;
    int result;
    std::vector<std::string> out;
  } cases[] = {
      {Row("10.0.0.0", 7, nullptr, 3), 0, {"10.0.0.0/8", "11.0.0.0/8"}},
      {Row("2001:db8::", 32, nullptr, 3), 0, {"2001:db8::/33", "2001:db8:8000::/33"}},
      {Row("2001:db8:1::", 48, nullptr, 3), 0, {"2001:db8:1::/49", "2001:db8:1:8000::/49"}},
      {Row("0.0.0.0", 0, nullptr, 3), 0, {"0.0.0.0/1", "128.0.0.0/1"}},
      {Row("2001:db8::5", 128, nullptr, 3, 5), 0, {"2001:db8::5/128"}},
      {Row("2001:db8::5", 128, nullptr, 3, 1), -1, {}},
      {Row("2001:db8::5", 128, nullptr, 3, 0), -1, {}},
      {Row("10.1.2.3", 32, nullptr, 3, 0), -1, {}},
  };
  // Every output must keep the input's interface, whatever the prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(Prefix(c.route));
    RouteEntryList out;
    EXPECT_EQ(c.result, patcher_.SplitRoute(&c.route, &out));
    ASSERT_EQ(c.out.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(c.out[i], Prefix(out[i]));
      EXPECT_EQ(c.route.InterfaceIndex, out[i].InterfaceIndex);
    }
    // The copy of a host route must carry metric 1.
    if (c.route.PrefixLength == 128 && !out.empty()) {
      EXPECT_EQ(1u, out[0].Metric);
    }
  }
  // An unknown family and a null route both return 160.
  RouteEntry odd = Row("10.0.0.0", 8, nullptr, 3);
  odd.Destination.ss_family = 99;
  RouteEntryList out;
  EXPECT_EQ(ERROR_BAD_ARGUMENTS, patcher_.SplitRoute(&odd, &out));
  EXPECT_EQ(ERROR_BAD_ARGUMENTS, patcher_.SplitRoute(nullptr, &out));
}

TEST_F(PatcherLogic, DefaultIncludeRouteConflictsWithEveryIpv6RouteOfAnotherInterface) {
  // The two IPv6 routes of interface 3 are split into halves. The IPv4 row is skipped by family,
  // and the include interface's own row is skipped and logged. The metric-5 host route is copied,
  // and the metric-1 host route is logged as unsplittable. Output follows table order.
  table_.routes = {
      Row("2001:db8:1::", 48, "3fff:a::fe", 3),
      Row("fd00::", 8, "3fff:a::fe", 3),
      Row("10.0.0.0", 8, "192.0.2.254", 3),       // another family
      Row("2001:db8:2::", 48, nullptr, 4),        // the include interface itself
      Row("2001:db8::5", 128, "3fff:a::fe", 3, 5),  // a host route: a copy
      Row("2001:db8::6", 128, "3fff:a::fe", 3, 1),  // cannot be split
  };
  ROUTE_TABLE* snapshot = patcher_.GetRoutingSnapshot(0);
  RouteEntry include = Row("::", 0, nullptr, 4, 7);
  include.Age = 9;
  RouteEntryList out;
  // With takeMetric set, every output takes the include route's interface, metric and age, and has
  // no next hop.
  ASSERT_EQ(0, patcher_.SearchAndResolveConflicts(&include, snapshot, &out, 1));
  std::vector<std::string> prefixes;
  for (const RouteEntry& r : out) {
    prefixes.push_back(Prefix(r));
    EXPECT_EQ(4u, r.InterfaceIndex);
    EXPECT_EQ(AF_UNSPEC, r.NextHop.ss_family);
    EXPECT_EQ(7u, r.Metric);
    EXPECT_EQ(9u, r.Age);
  }
  EXPECT_EQ((std::vector<std::string>{"2001:db8:1::/49", "2001:db8:1:8000::/49", "fd00::/9", "fd80::/9",
                                      "2001:db8::5/128"}),
            prefixes);
  EXPECT_TRUE(log_.contains("They have same iface index, skip it..."));
  EXPECT_TRUE(log_.contains("Cannot split route"));
  // A null table returns 160.
  EXPECT_EQ(ERROR_BAD_ARGUMENTS, patcher_.SearchAndResolveConflicts(&include, nullptr, &out, 1));
}

TEST_F(PatcherLogic, BestRouteInATable) {
  // Longest prefix wins, then the lower metric, and a tie keeps the earlier row.
  table_.routes = {
      Row("2001:db8::", 32, "3fff:a::1", 3, 10),   // 0
      Row("2001:db8::", 48, "3fff:a::1", 3, 50),   // 1: longer prefix
      Row("2001:db9::", 32, "3fff:a::1", 3, 20),   // 2
      Row("2001:db9::", 32, "3fff:a::2", 5, 10),   // 3: same prefix, lower metric
      Row("2001:dba::", 32, "3fff:a::1", 3, 10),   // 4
      Row("2001:dba::", 32, "3fff:a::2", 5, 10),   // 5: a tie keeps 4
      Row("::", 0, nullptr, 6, 100),               // 6: on-link default
      Row("2001:dbb::", 32, "3fff:f::1", 4, 1),    // 7: on the include interface
      Row("10.0.0.0", 8, nullptr, 3, 0),           // 8: another family
  };
  ROUTE_TABLE* table = patcher_.GetRoutingSnapshot(0);
  // U_SKIP_INCLUDE_ROUTES drops row 7, so 2001:dbb::1 falls to the on-link default. For
  // 2001:dbc::1 only row 6 covers it; skipping link rows without the removed-route search leaves
  // nothing, which gives -1.
  struct {
    const char* destination;
    DWORD flags;
    int row;  // expected row, -1 for none
  } cases[] = {
      {"2001:db8::1", U_SKIP_LINK_ROUTES, 1},   {"2001:db9::1", U_SKIP_LINK_ROUTES, 3},
      {"2001:dba::1", U_SKIP_LINK_ROUTES, 4},   {"2001:db8::1", 0, 6},  // an on-link row wins over next hops
      {"2001:dbb::1", U_SKIP_LINK_ROUTES, 7},   {"2001:dbb::1", U_SKIP_INCLUDE_ROUTES, 6},
      {"2001:dbc::1", U_SKIP_LINK_ROUTES | U_SKIP_REMOVED_ROUTES, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.destination) + " flags " + std::to_string(c.flags));
    // The query is a /128 on interface 0. On success the whole row is overwritten, so it is
    // compared byte for byte with the table row.
    RouteEntry route = Row(c.destination, 128, nullptr, 0);
    const int result = patcher_.GetBestRouteToDestination(&route, table, c.flags);
    if (c.row < 0) {
      EXPECT_EQ(-1, result);
      continue;
    }
    ASSERT_EQ(0, result);
    EXPECT_EQ(0, memcmp(&route, &table_.routes[c.row], sizeof route)) << Prefix(route);
  }
  RouteEntry route = Row("2001:db8::1", 128, nullptr, 0);
  EXPECT_EQ(ERROR_BAD_ARGUMENTS, patcher_.GetBestRouteToDestination(&route, nullptr, 0));
  EXPECT_EQ(ERROR_BAD_ARGUMENTS, patcher_.GetBestRouteToDestination(nullptr, table, 0));
}

TEST_F(PatcherLogic, BestRouteFallsBackToTheDeletedRoutesNewestFirst) {
  table_.routes = {Row("::", 0, nullptr, 4)};  // only the tunnel
  table_.AddAddress("3fff:a::1", 64, 3);
  // Interface 3 owns an address and interface 9 owns none. The /48 row would win on prefix length,
  // but it is skipped and logged, which leaves the two /32 rows.
  patcher_.deletedRoutes = {
      Row("2001:db8::", 32, "3fff:a::fe", 3, 5),
      Row("2001:db8::", 32, "3fff:a::fd", 3, 5),   // newer, same prefix and metric: wins
      Row("2001:db8::", 48, "3fff:b::fe", 9, 1),   // its interface is gone
  };
  ROUTE_TABLE* table = patcher_.GetRoutingSnapshot(0);
  RouteEntry route = Row("2001:db8::1", 128, nullptr, 0);
  // The table holds only the tunnel route, which the flag skips, so the answer can come only from
  // the deleted routes.
  ASSERT_EQ(0, patcher_.GetBestRouteToDestination(&route, table, U_SKIP_INCLUDE_ROUTES));
  EXPECT_EQ("3fff:a::fd", Text(route.NextHop));
  EXPECT_TRUE(log_.contains("Interface Index no longer valid"));

  route = Row("2001:db8::1", 128, nullptr, 0);
  // Without the removed-route search nothing fits, which gives -1.
  EXPECT_EQ(-1, patcher_.GetBestRouteToDestination(&route, table, U_SKIP_INCLUDE_ROUTES | U_SKIP_REMOVED_ROUTES));
  // Without an address table nothing saved can be trusted: 1168.
  table_.addressError = ERROR_NOT_SUPPORTED;
  EXPECT_EQ(ERROR_NOT_FOUND, patcher_.GetBestRouteToDestination(&route, table, U_SKIP_INCLUDE_ROUTES));
}

TEST_F(PatcherLogic, SubnetListsAndExcludeSpace) {
  // Each address is masked to its prefix, and the interface index in a subnet entry is zero.
  // Addresses of interface 4 go to the include list, so 3fff:f::2/64 becomes 3fff:f:: there.
  table_.AddAddress("192.0.2.77", 24, 3);
  table_.AddAddress("3fff:a::1", 64, 3);
  table_.AddAddress("3fff:f::2", 64, 4);  // the include interface
  AddressEntryTable* addresses = patcher_.GetIpAddrTableSnapshot(0);
  SubnetList local, include;
  ASSERT_EQ(0, patcher_.GetLocalSubnets(AF_INET6, addresses, local, include));
  ASSERT_EQ(1u, local.size());
  EXPECT_EQ("3fff:a::", Text(local[0].Address));
  EXPECT_EQ(64, local[0].PrefixLength);
  EXPECT_EQ(0u, local[0].InterfaceIndex);
  ASSERT_EQ(1u, include.size());
  EXPECT_EQ("3fff:f::", Text(include[0].Address));
  local.clear();
  include.clear();
  ASSERT_EQ(0, patcher_.GetLocalSubnets(AF_UNSPEC, addresses, local, include));
  EXPECT_EQ(2u, local.size());
  EXPECT_EQ("192.0.2.0", Text(local[0].Address));
  // A null address table returns 87.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, patcher_.GetLocalSubnets(AF_UNSPEC, nullptr, local, include));
}

TEST_F(PatcherLogic, SameRouteIgnoresMetricAndAge) {
  // Each variant differs from the listed row in one field: prefix length, next hop, interface, or
  // the next hop missing.
  RouteEntryList list = {Row("2001:db8::", 32, "3fff:a::fe", 3, 10)};
  RouteEntry same = list[0];
  same.Metric = 99;
  same.Age = 1000;
  EXPECT_TRUE(RoutingTablePatcher::IsExistRouteInTable(&same, &list));
  RouteEntry variants[] = {Row("2001:db8::", 33, "3fff:a::fe", 3), Row("2001:db8::", 32, "3fff:a::fd", 3),
                           Row("2001:db8::", 32, "3fff:a::fe", 5), Row("2001:db8::", 32, nullptr, 3)};
  for (const RouteEntry& v : variants) EXPECT_FALSE(RoutingTablePatcher::IsExistRouteInTable(&v, &list));
  EXPECT_FALSE(RoutingTablePatcher::IsExistRouteInTable(nullptr, &list));
  EXPECT_FALSE(RoutingTablePatcher::IsIfaceIndexValid(3, nullptr));
}

TEST_F(PatcherLogic, SnapshotsAreCachedUntilRefreshed) {
  // A call without refresh returns the cached pointer without reading again. A refresh frees the
  // old table before reading. A failed refresh still frees the old table and returns null.
  ROUTE_TABLE* first = patcher_.GetRoutingSnapshot(0);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, patcher_.GetRoutingSnapshot(0));
  EXPECT_EQ(1, table_.routeReads);
  ASSERT_NE(nullptr, patcher_.GetRoutingSnapshot(1));
  EXPECT_EQ(2, table_.routeReads);
  EXPECT_EQ(1, table_.routeFrees);
  table_.routeError = ERROR_NOT_SUPPORTED;
  EXPECT_EQ(nullptr, patcher_.GetRoutingSnapshot(1));
  EXPECT_EQ(2, table_.routeFrees);
  EXPECT_TRUE(log_.contains("Failed to get routing table"));

  // A patcher without a route table has no snapshot, and returns 120 for adds and removes.
  // VerifyRouting is false for it, and Init rejects null.
  RoutingTablePatcher bare;
  EXPECT_EQ(nullptr, bare.GetRoutingSnapshot(0));
  EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, bare.AddIncludeRoute(CString(u"10.0.0.0/8")));
  EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, bare.RemoveAddedRoutes(0));
  EXPECT_FALSE(bare.VerifyRouting(AF_INET6, nullptr, 1, 1, 1, 1));
  EXPECT_FALSE(bare.Init(nullptr));
}

// ---- logs ----

TEST_F(PatcherLogic, RouteTableLogIsAHeaderAndOneLinePerRow) {
  // An empty IPv6 table dumps only the header.
  patcher_.LogRouteTable(AF_INET6);
  ASSERT_EQ(1u, Dump().size());  // an empty table: the header only
  EXPECT_EQ(std::string("Destination") + std::string(28, ' ') + "   Gateway" + std::string(24, ' ') +
                "   Flags      Netif          Expire       Proto                  Preferred Source Address" +
                std::string(11, ' '),
            Dump()[0]);
  log_.lines.clear();
  // The on-link row shows "link#12" as its gateway, "(12)" as its Netif and its age 30 under
  // Expire. The IPv4 row is not dumped for an IPv6 request, which gives two lines.
  RouteEntry row = Row("2001:db8::", 32, nullptr, 12);
  row.Age = 30;
  table_.routes = {row, Row("10.0.0.0", 8, "192.0.2.1", 3)};
  patcher_.LogRouteTable(AF_INET6);
  const auto lines = Dump();
  ASSERT_EQ(2u, lines.size());
  // Column widths in order: destination 39, gateway 31, flags 8, Netif 12, expire 10, each
  // followed by three spaces. The remaining columns are empty for this row.
  std::string expected = "2001:db8::/32";
  expected.resize(39, ' ');
  expected += "   link#12";
  expected.resize(39 + 3 + 31 + 3, ' ');
  expected += std::string(8, ' ') + "   (12)";
  expected.resize(39 + 3 + 31 + 3 + 8 + 3 + 12 + 3, ' ');
  expected += "30" + std::string(8, ' ') + "   ";
  EXPECT_EQ(expected, lines[1]);

  log_.lines.clear();
  // A failed read writes no dump line and logs the code 50.
  table_.routeError = ERROR_NOT_SUPPORTED;
  patcher_.LogRouteTable(AF_INET6);
  EXPECT_TRUE(Dump().empty());
  EXPECT_TRUE(log_.contains("Failed to get Routing Configuration, 50"));
}

TEST_F(PatcherLogic, AddressTableLogOfAllFamiliesFromAPerFamilyTableShowsIpv6First) {
  table_.AddAddress("192.0.2.1", 24, 3);
  table_.AddAddress("2001:db8::1", 64, 12);
  // A table that lists one family at a time forces the per-family path: IPv6 with its own header
  // first, then IPv4.
  table_.perFamilyOnly = true;
  patcher_.LogIpAddrTable(AF_UNSPEC);
  const auto lines = Dump();
  std::string header = "Address";
  header.resize(45, ' ');
  header += "   Netif";
  header.resize(45 + 3 + 15, ' ');
  auto entry = [](std::string address, const char* netif) {
    address.resize(45, ' ');
    std::string n = netif;
    n.resize(15, ' ');
    return address + "   " + n + "   ";
  };
  EXPECT_EQ((std::vector<std::string>{header, entry("2001:db8::1/64", "(12)"), header, entry("192.0.2.1/24", "( 3)")}),
            lines);

  log_.lines.clear();
  // Each family's failure is logged separately. A request for a single family logs the general
  // message instead.
  table_.addressError = ERROR_NOT_SUPPORTED;
  patcher_.LogIpAddrTable(AF_UNSPEC);
  EXPECT_TRUE(log_.contains("Failed to get IPv6 Configuration, 50"));
  EXPECT_TRUE(log_.contains("Failed to get IPv4 Configuration, 50"));
  patcher_.LogIpAddrTable(AF_INET);
  EXPECT_TRUE(log_.contains("Failed to get IP Configuration, 50"));
  EXPECT_TRUE(Dump().empty());
}

}  // namespace

namespace {

TEST_F(PatcherLogic, UndoWithoutATableToLookInStillTriesEveryRouteAndKeepsWhatFailed) {
  // Both include routes go through, and each is recorded as added.
  ASSERT_EQ(0, patcher_.AddIncludeRoute(CString(u"2001:db8:1::/48")));
  ASSERT_EQ(0, patcher_.AddIncludeRoute(CString(u"2001:db8:2::/48")));
  table_.routeError = ERROR_NOT_SUPPORTED;
  table_.deleteError = ERROR_NETWORK_ACCESS_DENIED;
  // Even without a route table to read, both deletes are tried and both failed routes are kept.
  // The second call deletes them and empties the list.
  EXPECT_EQ(ERROR_NETWORK_ACCESS_DENIED, patcher_.RemoveAddedRoutes(0));
  EXPECT_EQ(2u, table_.deleted.size());
  EXPECT_EQ(2u, patcher_.AddedRoutes().size());
  table_.deleteError = 0;
  EXPECT_EQ(0, patcher_.RemoveAddedRoutes(0));
  EXPECT_TRUE(patcher_.AddedRoutes().empty());

  // Nothing to compare with: the deleted routes stay, and the restore says so.
  patcher_.deletedRoutes = {Row("2001:db8:3::", 48, "3fff:a::fe", 3)};
  // With no table to compare against, the deleted route is kept and the restore returns 1168. The
  // combined undo then returns false and still keeps the route.
  EXPECT_EQ(ERROR_NOT_FOUND, patcher_.RestoreDeletedRoutes());
  EXPECT_EQ(1u, patcher_.DeletedRoutes().size());
  EXPECT_FALSE(patcher_.RestoreAllRoutingChanges(0));
  EXPECT_EQ(1u, patcher_.DeletedRoutes().size());
}

}  // namespace

namespace {

TEST_F(PatcherLogic, ExcludeAddressSpaceIsTheDestinationsOfTheExcludeRoutes) {
  table_.routes = {Row("::", 0, "3fff:a::fe", 3), Row("0.0.0.0", 0, "192.0.2.254", 3)};
  // Added route 0 is the include route, so route 1 is the IPv6 exclude route.
  ASSERT_EQ(0, patcher_.AddIncludeRoute(CString(u"2001:db8::/32")));
  ASSERT_EQ(0, patcher_.AddExcludeRoute(CString(u"2001:db8:e::/48")));
  ASSERT_EQ(0, patcher_.AddExcludeRoute(CString(u"10.9.0.0/16")));
  // The exclude route is a copy of the best route outside the tunnel, with its own destination.
  EXPECT_EQ(3u, patcher_.AddedRoutes()[1].InterfaceIndex);
  EXPECT_EQ("3fff:a::fe", Text(patcher_.AddedRoutes()[1].NextHop));
  EXPECT_EQ("2001:db8:e::/48", Prefix(patcher_.AddedRoutes()[1]));
  SubnetList subnets;
  // Only exclude routes of the family count, and the include route is left out. The subnet keeps
  // the destination and prefix, with interface 0.
  ASSERT_EQ(0, patcher_.GetExcludeAddressSpace(AF_INET6, subnets));
  ASSERT_EQ(1u, subnets.size());
  EXPECT_EQ("2001:db8:e::", Text(subnets[0].Address));
  EXPECT_EQ(48, subnets[0].PrefixLength);
  EXPECT_EQ(0u, subnets[0].InterfaceIndex);
  // The list is appended, not cleared: one entry before, plus two, makes three.
  ASSERT_EQ(0, patcher_.GetExcludeAddressSpace(AF_UNSPEC, subnets));
  EXPECT_EQ(3u, subnets.size());  // appended: the IPv6 one again and the IPv4 one
}

}  // namespace
