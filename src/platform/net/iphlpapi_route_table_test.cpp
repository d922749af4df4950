// IP Helper's route tables and IP interface rows against the kernel, in a network namespace each
// test makes, compared with what `ip` shows of the same namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/route_netns_test_util.h"
#include "platform/windows.h"

namespace {

// The four bytes are copied unchanged, matching the layout of sin_addr.s_addr and of the legacy
// rows.
DWORD Ipv4Bytes(const BYTE* bytes) {
  DWORD v;
  memcpy(&v, bytes, 4);
  return v;
}

// A route as both sides can name it: family, destination bytes, prefix, next hop bytes,
// interface, metric and whether it is a local entry.
std::string RouteText(int family, const BYTE* destination, DWORD prefix, const BYTE* nextHop, DWORD ifIndex,
                      DWORD metric, bool local) {
  const size_t width = family == AF_INET ? 4 : 16;
  std::ostringstream out;
  out << (family == AF_INET ? "v4 " : "v6 ");
  // Two hex digits and the terminating zero.
  char hex[4];
  for (size_t i = 0; i < width; ++i) {
    snprintf(hex, sizeof hex, "%02x", destination[i]);
    out << hex;
  }
  out << "/" << prefix << " via ";
  for (size_t i = 0; i < width; ++i) {
    snprintf(hex, sizeof hex, "%02x", nextHop[i]);
    out << hex;
  }
  out << " if " << ifIndex << " metric " << metric << (local ? " local" : "");
  return out.str();
}

// Reads the union member of the row's own family, and reports Loopback as the local mark.
std::string RowText(const MIB_IPFORWARD_ROW2& row) {
  const int family = row.DestinationPrefix.Prefix.si_family;
  const BYTE* d = family == AF_INET ? reinterpret_cast<const BYTE*>(&row.DestinationPrefix.Prefix.Ipv4.sin_addr)
                                    : reinterpret_cast<const BYTE*>(&row.DestinationPrefix.Prefix.Ipv6.sin6_addr);
  const BYTE* n = family == AF_INET ? reinterpret_cast<const BYTE*>(&row.NextHop.Ipv4.sin_addr)
                                    : reinterpret_cast<const BYTE*>(&row.NextHop.Ipv6.sin6_addr);
  return RouteText(family, d, row.DestinationPrefix.PrefixLength, n, row.InterfaceIndex, row.Metric,
                   row.Loopback != FALSE);
}

// Each test gets a namespace with two link pairs, v1/p1 and v2/p2, holding addresses and routes.
// Afterwards index maps link names to their indexes. Routes in table 100 and the blackhole route
// are there so the tests can check they are left out.
class RouteTableNetns : public vemto_platform::RouteNetnsTest {
 protected:
  RouteTableNetns() : RouteNetnsTest("rtable") {}
  void SetUp() override {
    RouteNetnsTest::SetUp();
    // When the base class skips the test, nothing is set up and ns is not used.
    if (IsSkipped()) return;
    ASSERT_TRUE(ns.AddQuietLink("v1", "p1"));
    ASSERT_TRUE(ns.AddQuietLink("v2", "p2"));
    const char* setup[] = {
        "addr add 10.1.0.1/24 dev v1",
        "addr add 10.2.0.1/24 dev v2",
        "-6 addr add 2001:db8::1/64 dev v1 nodad",
        "route add default via 10.1.0.254 dev v1 proto boot",
        "route add 10.9.0.0/16 via 10.1.0.2 dev v1 metric 5 proto static",
        "route append 10.9.0.0/16 via 10.2.0.3 dev v2 metric 5 proto static",
        "route add 10.10.0.0/16 dev v2 metric 25",
        "-6 route add 2001:db8:9::/48 via 2001:db8::2 dev v1 metric 30",
        "-6 route append 2001:db8:9::/48 via 2001:db8::3 dev v1 metric 30",
        // Neither listed: another table, another kind.
        "route add 10.11.0.0/16 via 10.1.0.2 dev v1 table 100",
        "route add blackhole 10.12.0.0/16",
    };
    // The failing command is streamed into the message, so a broken setup names its line.
    for (const char* command : setup) ASSERT_TRUE(ns.ip(command)) << command;
    ReadIndexesAndEnter();
  }

  // The routes the table should list, from `ip -o -d route show table all` of both families: the
  // main table's unicast routes (each next hop of a multipath route) and the local table's local
  // entries, less interfaceMetric of each route's interface and family.
  std::multiset<std::string> FromIp(int family, const std::map<std::string, DWORD>& interfaceMetric = {}) {
    std::multiset<std::string> out;
    const std::string option = family == AF_INET ? "-4" : "-6";
    std::istringstream lines(ns.ipOutput(option + " -o -d route show table all"));
    std::string line;
    while (std::getline(lines, line)) {
      // `ip -o` folds a multi-line route onto one line, marking the breaks with backslashes.
      // Turning them into spaces lets each nexthop's words be read like the rest.
      std::replace(line.begin(), line.end(), '\\', ' ');
      std::istringstream words(line);
      std::string type, destination, w;
      // With -d, ip prints the route type first, for example "unicast" or "local", then the
      // destination.
      words >> type >> destination;
      std::string table, via, dev;
      DWORD metric = 0;
      std::vector<std::pair<std::string, std::string>> hops;
      while (words >> w) {
        std::string value;
        if (w == "table") words >> table;
        if (w == "metric") words >> metric;
        // Each "via" opens a hop without a device. A following "dev" fills the open hop, or opens
        // a gateway-less hop if the last one already has a device. So "via A dev v1 ... via B dev
        // v2" yields two hops.
        if (w == "via") {
          words >> value;
          hops.emplace_back(value, "");
        }
        if (w == "dev") {
          words >> value;
          if (hops.empty() || !hops.back().second.empty()) hops.emplace_back("", value);
          else hops.back().second = value;
        }
      }
      // A route counts as local only if it is of type local and sits in the local table.
      const bool local = type == "local" && table == "local";
      // Filtering here keeps blackhole and other-table routes out before index.at below. index.at
      // would throw on a hop without a device.
      if (!(type == "unicast" && table == "main") && !local) continue;
      const size_t width = family == AF_INET ? 4 : 16;
      BYTE d[16] = {};
      DWORD prefix = static_cast<DWORD>(width * 8);
      if (destination == "default") {
        prefix = 0;
      } else {
        size_t slash = destination.find('/');
        if (slash != std::string::npos) prefix = static_cast<DWORD>(std::stoul(destination.substr(slash + 1)));
        // When there is no slash, substr(0, npos) is the whole string.
        EXPECT_EQ(1, inet_pton(family, destination.substr(0, slash).c_str(), d)) << destination;
      }
      for (const auto& hop : hops) {
        BYTE n[16] = {};
        if (!hop.first.empty()) {
          EXPECT_EQ(1, inet_pton(family, hop.first.c_str(), n)) << hop.first;
        }
        auto m = interfaceMetric.find(hop.second);
        // The interface metric is taken off and the result floored at 0. For example, 10.9/16 at
        // metric 5 on v1 with 40 expected gives 0.
        const DWORD less = m == interfaceMetric.end() ? 0 : m->second;
        out.insert(RouteText(family, d, prefix, n, index.at(hop.second), metric > less ? metric - less : 0, local));
      }
    }
    return out;
  }

  // The table is freed here. A failed call leaves table null and yields an empty set after the
  // EXPECT records the failure.
  std::multiset<std::string> FromTable2(ADDRESS_FAMILY family) {
    std::multiset<std::string> out;
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    EXPECT_EQ(NO_ERROR, GetIpForwardTable2(family, &table));
    if (!table) return out;
    for (ULONG i = 0; i < table->NumEntries; ++i) out.insert(RowText(table->Table[i]));
    FreeMibTable(table);
    return out;
  }
};

TEST_F(RouteTableNetns, ListsTheMainTableAndTheOwnAddressesAsIpShowsThem) {
  // Each family is compared on its own, then AF_UNSPEC must list exactly both together.
  const std::multiset<std::string> v4 = FromIp(AF_INET), v6 = FromIp(AF_INET6);
  EXPECT_EQ(v4, FromTable2(AF_INET));
  EXPECT_EQ(v6, FromTable2(AF_INET6));
  std::multiset<std::string> both = v4;
  both.insert(v6.begin(), v6.end());
  EXPECT_EQ(both, FromTable2(AF_UNSPEC));

  // The cases the mapping names, spelled out: both next hops of each two-path prefix, the
  // loopback entries on index 1, the own address as a host route, and nothing of table 100 or
  // of the blackhole.
  const BYTE net9[4] = {10, 9, 0, 0}, hop2[4] = {10, 1, 0, 2}, hop3[4] = {10, 2, 0, 3}, none[16] = {};
  // The two next hops of 10.9/16 each appear once, on their own interfaces.
  EXPECT_EQ(1u, v4.count(RouteText(AF_INET, net9, 16, hop2, index["v1"], 5, false)));
  EXPECT_EQ(1u, v4.count(RouteText(AF_INET, net9, 16, hop3, index["v2"], 5, false)));
  const BYTE loopNet[4] = {127, 0, 0, 0}, loop[4] = {127, 0, 0, 1}, own[4] = {10, 1, 0, 1};
  // The loopback entries are checked on index 1, so lo is first confirmed to have that index.
  EXPECT_EQ(1u, index["lo"]);
  EXPECT_EQ(1u, v4.count(RouteText(AF_INET, loopNet, 8, none, 1, 0, true)));
  EXPECT_EQ(1u, v4.count(RouteText(AF_INET, loop, 32, none, 1, 0, true)));
  // The host's own address appears as a local host route with metric 0 on its own link.
  EXPECT_EQ(1u, v4.count(RouteText(AF_INET, own, 32, none, index["v1"], 0, true)));
  // The unset bytes are zero, so net6 is 2001:db8:9:: and hop6a becomes 2001:db8::2. hop6b is
  // fully overwritten by the copy before its last byte changes.
  BYTE net6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9}, hop6a[16] = {0x20, 0x01, 0x0d, 0xb8}, hop6b[16];
  hop6a[15] = 2;
  memcpy(hop6b, hop6a, 16);
  hop6b[15] = 3;
  EXPECT_EQ(1u, v6.count(RouteText(AF_INET6, net6, 48, hop6a, index["v1"], 30, false)));
  EXPECT_EQ(1u, v6.count(RouteText(AF_INET6, net6, 48, hop6b, index["v1"], 30, false)));
  for (const std::string& route : v4) {
    EXPECT_EQ(std::string::npos, route.find("v4 0a0b0000")) << route;
    EXPECT_EQ(std::string::npos, route.find("v4 0a0c0000")) << route;
  }
}

TEST_F(RouteTableNetns, OldTableHasItsSizeProtocolOrderAndRowShape) {
  ULONG size = 0;
  // A null table is the size query; the count is taken from ip to check the size.
  ASSERT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetIpForwardTable(nullptr, &size, TRUE));
  const size_t count = FromIp(AF_INET).size();
  // The 4 bytes are the dwNumEntries head before the rows.
  EXPECT_EQ(4 + count * sizeof(MIB_IPFORWARDROW), size);
  std::vector<BYTE> buffer(size);
  auto* table = reinterpret_cast<PMIB_IPFORWARDTABLE>(buffer.data());
  ULONG tooSmall = size - 1;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetIpForwardTable(table, &tooSmall, TRUE));
  // A short buffer is refused, and the size is rewritten to the full need.
  EXPECT_EQ(size, tooSmall);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetIpForwardTable(table, nullptr, TRUE));
  ASSERT_EQ(NO_ERROR, GetIpForwardTable(table, &size, TRUE));
  ASSERT_EQ(count, table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& row = table->table[i];
    if (i > 0) {
      // Only the destination order is checked, and equal destinations may sit side by side.
      EXPECT_LE(ntohl(table->table[i - 1].dwForwardDest), ntohl(row.dwForwardDest));
    }
    EXPECT_EQ(row.dwForwardNextHop ? static_cast<DWORD>(MIB_IPROUTE_TYPE_INDIRECT)
                                   : static_cast<DWORD>(MIB_IPROUTE_TYPE_DIRECT),
              row.dwForwardType);
    EXPECT_EQ(0u, row.dwForwardPolicy);
    EXPECT_EQ(0u, row.dwForwardNextHopAS);
    EXPECT_EQ(0u, row.dwForwardAge);
    for (DWORD m : {row.dwForwardMetric2, row.dwForwardMetric3, row.dwForwardMetric4, row.dwForwardMetric5})
      EXPECT_EQ(MIB_IPROUTE_METRIC_UNUSED, m);
    // The default route was added with proto boot on v1.
    if (row.dwForwardDest == 0 && row.dwForwardMask == 0) {
      EXPECT_EQ(static_cast<DWORD>(MIB_IPPROTO_NETMGMT), row.dwForwardProto);  // "proto boot"
      EXPECT_EQ(index["v1"], row.dwForwardIfIndex);
    }
  }
}

TEST_F(RouteTableNetns, MetricIsThePriorityLessTheInterfaceMetricOfItsFamily) {
  // One interface, different metrics per family: each route takes its own family's.
  SetInterfaceMetric(AF_INET, index["v2"], 20);
  SetInterfaceMetric(AF_INET6, index["v1"], 7);
  // 10.9/16 has priority 5, so 5 less 40 floors at 0 instead of wrapping around.
  SetInterfaceMetric(AF_INET, index["v1"], 40);  // above the priority of 10.9/16: 0, not below
  EXPECT_EQ(FromIp(AF_INET, {{"v2", 20}, {"v1", 40}}), FromTable2(AF_INET));
  EXPECT_EQ(FromIp(AF_INET6, {{"v1", 7}}), FromTable2(AF_INET6));

  const BYTE net10[4] = {10, 10, 0, 0}, none[4] = {};
  // 10.10/16 was added with metric 25 on v2, and 25 less v2's 20 is 5.
  EXPECT_EQ(1u, FromTable2(AF_INET).count(RouteText(AF_INET, net10, 16, none, index["v2"], 5, false)));
  ULONG size = 0;
  // The legacy table must show the same reduced metric, unsorted this time.
  ASSERT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetIpForwardTable(nullptr, &size, FALSE));
  std::vector<BYTE> buffer(size);
  auto* table = reinterpret_cast<PMIB_IPFORWARDTABLE>(buffer.data());
  ASSERT_EQ(NO_ERROR, GetIpForwardTable(table, &size, FALSE));
  bool seen = false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    // The raw DWORDs are compared, since both keep network byte order.
    if (table->table[i].dwForwardDest != Ipv4Bytes(net10)) continue;
    seen = true;
    EXPECT_EQ(5u, table->table[i].dwForwardMetric1);
  }
  EXPECT_TRUE(seen);

  // The kept values read back through the interface rows and the adapters.
  MIB_IPINTERFACE_ROW row;
  memset(&row, 0, sizeof row);
  row.Family = AF_INET;
  // Only the LUID index is given, and the call must fill InterfaceIndex from it.
  row.InterfaceLuid.Info.NetLuidIndex = index["v2"];
  ASSERT_EQ(NO_ERROR, GetIpInterfaceEntry(&row));
  EXPECT_EQ(20u, row.Metric);
  EXPECT_EQ(index["v2"], row.InterfaceIndex);
  ULONG adaptersSize = 0;
  // A null buffer makes the size query, answered with ERROR_BUFFER_OVERFLOW.
  ASSERT_EQ(static_cast<ULONG>(ERROR_BUFFER_OVERFLOW),
            GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &adaptersSize));
  std::vector<BYTE> adapters(adaptersSize);
  auto* first = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(adapters.data());
  ASSERT_EQ(static_cast<ULONG>(NO_ERROR), GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, first, &adaptersSize));
  int checked = 0;
  for (auto* a = first; a; a = a->Next) {
    if (a->IfIndex == index["v1"]) {
      EXPECT_EQ(40u, a->Ipv4Metric);
      EXPECT_EQ(7u, a->Ipv6Metric);
      ++checked;
    }
  }
  // Exactly one adapter must carry v1's index, with both family metrics kept apart.
  EXPECT_EQ(1, checked);
}

TEST_F(RouteTableNetns, EntryOfOneRouteAndItsAbsence) {
  MIB_IPFORWARD_ROW2 row;
  // Starting from the initialized row leaves its LUID zero, so InterfaceIndex is the key's
  // interface.
  InitializeIpForwardEntry(&row);
  row.DestinationPrefix.Prefix.si_family = AF_INET6;
  const BYTE net6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9};
  memcpy(&row.DestinationPrefix.Prefix.Ipv6.sin6_addr, net6, 16);
  row.DestinationPrefix.PrefixLength = 48;
  row.NextHop.si_family = AF_INET6;
  BYTE hop[16] = {0x20, 0x01, 0x0d, 0xb8};
  hop[15] = 3;
  memcpy(&row.NextHop.Ipv6.sin6_addr, hop, 16);
  row.InterfaceIndex = index["v1"];
  // The key names the second next hop, 2001:db8::3, of the two-path IPv6 prefix.
  ASSERT_EQ(NO_ERROR, GetIpForwardEntry2(&row));
  EXPECT_EQ(30u, row.Metric);
  EXPECT_EQ(static_cast<ULONG>(IF_TYPE_ETHERNET_CSMACD), row.InterfaceLuid.Info.IfType);
  EXPECT_EQ(index["v1"], row.InterfaceLuid.Info.NetLuidIndex);
  EXPECT_EQ(FALSE, row.Loopback);
  EXPECT_EQ(TRUE, row.Immortal);
  EXPECT_EQ(0xFFFFFFFFu, row.ValidLifetime);
  // The found route has overwritten the row, but with the same destination and interface, so
  // changing the next hop alone tests a missing hop.
  hop[15] = 4;
  memcpy(&row.NextHop.Ipv6.sin6_addr, hop, 16);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetIpForwardEntry2(&row));

  // A route that expires says how long it has left, and is not immortal.
  ASSERT_TRUE(ns.ip("-6 route add 2001:db8:a::/48 via 2001:db8::4 dev v1 expires 300"));
  const BYTE expiring[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x0a};
  memcpy(&row.DestinationPrefix.Prefix.Ipv6.sin6_addr, expiring, 16);
  ASSERT_EQ(NO_ERROR, GetIpForwardEntry2(&row));
  EXPECT_EQ(FALSE, row.Immortal);
  EXPECT_LE(row.ValidLifetime, 300u);
  EXPECT_GT(row.ValidLifetime, 200u);

  // A link-local next hop names its link as its scope.
  ASSERT_TRUE(ns.ip("-6 route add 2001:db8:b::/48 via fe80::9 dev v1"));
  const BYTE viaLinkLocal[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x0b}, linkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                                                                    0,    0,    0, 0, 0, 0, 0, 9};
  memcpy(&row.DestinationPrefix.Prefix.Ipv6.sin6_addr, viaLinkLocal, 16);
  // The earlier match set the LUID index to v1, and that now selects the interface.
  memcpy(&row.NextHop.Ipv6.sin6_addr, linkLocal, 16);
  ASSERT_EQ(NO_ERROR, GetIpForwardEntry2(&row));
  EXPECT_EQ(index["v1"], row.NextHop.Ipv6.sin6_scope_id);
  // The destination is not link-local, so it keeps scope 0.
  EXPECT_EQ(0u, row.DestinationPrefix.Prefix.Ipv6.sin6_scope_id);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetIpForwardEntry2(nullptr));
  // The table pointer is made non-null first, to show that a bad family clears it.
  PMIB_IPFORWARD_TABLE2 table = reinterpret_cast<PMIB_IPFORWARD_TABLE2>(&row);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetIpForwardTable2(99, &table));
  EXPECT_EQ(nullptr, table);
  // Freeing null must be harmless.
  FreeMibTable(nullptr);
}

TEST_F(RouteTableNetns, InterfaceRowsPerLinkAndFamily) {
  // IPv6 is turned off on v2 and IPv4 forwarding on on v1, so the rows can show both.
  ASSERT_EQ(0, system(("ip netns exec " + ns.name() + " sysctl -qw net.ipv6.conf.v2.disable_ipv6=1").c_str()));
  ASSERT_EQ(0, system(("ip netns exec " + ns.name() + " sysctl -qw net.ipv4.conf.v1.forwarding=1").c_str()));
  ASSERT_TRUE(ns.ip("link set v1 mtu 1400"));
  PMIB_IPINTERFACE_TABLE table = nullptr;
  ASSERT_EQ(NO_ERROR, GetIpInterfaceTable(AF_UNSPEC, &table));
  ASSERT_NE(nullptr, table);
  std::set<std::pair<int, DWORD>> rows;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPINTERFACE_ROW& r = table->Table[i];
    rows.insert({r.Family, r.InterfaceIndex});
    // Every row's LUID index must equal its interface index.
    EXPECT_EQ(r.InterfaceIndex, r.InterfaceLuid.Info.NetLuidIndex);
    if (r.InterfaceIndex == index["v1"]) {
      if (r.Family == AF_INET) {
        EXPECT_EQ(TRUE, r.ForwardingEnabled);
      }
      EXPECT_EQ(1400u, r.NlMtu);
      EXPECT_EQ(TRUE, r.Connected);
      EXPECT_EQ(TRUE, r.UseAutomaticMetric);
      // Without stored state, a link uses the automatic metric and reports 0.
      EXPECT_EQ(0u, r.Metric);
    }
    if (r.InterfaceIndex == 1) {
      EXPECT_EQ(static_cast<ULONG>(IF_TYPE_SOFTWARE_LOOPBACK), r.InterfaceLuid.Info.IfType);
    }
  }
  FreeMibTable(table);
  // The list has no IPv6 row for v2, because IPv6 was disabled there.
  const std::set<std::pair<int, DWORD>> want = {{AF_INET, 1},           {AF_INET6, 1},           {AF_INET, index["v1"]},
                                                {AF_INET6, index["v1"]}, {AF_INET, index["v2"]}, {AF_INET, index["p1"]},
                                                {AF_INET6, index["p1"]}, {AF_INET, index["p2"]}, {AF_INET6, index["p2"]}};
  EXPECT_EQ(want, rows);

  MIB_IPINTERFACE_ROW row;
  memset(&row, 0, sizeof row);
  row.Family = AF_INET6;
  row.InterfaceIndex = index["v2"];
  // With IPv6 off, the row is missing, and it can be neither read nor written.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetIpInterfaceEntry(&row));  // IPv6 is off there
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), SetIpInterfaceEntry(&row));
  row.InterfaceIndex = 9999;
  row.Family = AF_INET;
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetIpInterfaceEntry(&row));
  // An unknown family is an invalid parameter, unlike an unknown index, which is not found.
  row.Family = 99;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetIpInterfaceEntry(&row));

  // Kept state: the flags read back; a link renamed is another interface and starts afresh.
  row.Family = AF_INET;
  row.InterfaceIndex = index["v1"];
  ASSERT_EQ(NO_ERROR, GetIpInterfaceEntry(&row));
  row.Metric = 15;
  row.UseAutomaticMetric = FALSE;
  row.DisableDefaultRoutes = TRUE;
  // The MTU is not set through this row, so it reads back as the link's 1400.
  row.NlMtu = 9000;  // not the layer's to set
  ASSERT_EQ(NO_ERROR, SetIpInterfaceEntry(&row));
  memset(&row, 0, sizeof row);
  row.Family = AF_INET;
  row.InterfaceIndex = index["v1"];
  ASSERT_EQ(NO_ERROR, GetIpInterfaceEntry(&row));
  EXPECT_EQ(15u, row.Metric);
  EXPECT_EQ(FALSE, row.UseAutomaticMetric);
  EXPECT_EQ(TRUE, row.DisableDefaultRoutes);
  EXPECT_EQ(1400u, row.NlMtu);
  // The rename keeps the index, yet the stored metric and flags no longer apply, and the row reads
  // back as fresh.
  ASSERT_TRUE(ns.ip("link set v1 down") && ns.ip("link set v1 name v9") && ns.ip("link set v9 up"));
  ASSERT_EQ(NO_ERROR, GetIpInterfaceEntry(&row));
  EXPECT_EQ(0u, row.Metric);
  EXPECT_EQ(TRUE, row.UseAutomaticMetric);
}

TEST_F(RouteTableNetns, UnicastAddressTable) {
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  ASSERT_EQ(NO_ERROR, GetUnicastIpAddressTable(AF_INET, &table));
  ASSERT_NE(nullptr, table);
  std::set<std::pair<DWORD, DWORD>> got;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    EXPECT_EQ(AF_INET, table->Table[i].Address.si_family);
    got.insert({table->Table[i].Address.Ipv4.sin_addr.s_addr, table->Table[i].InterfaceIndex});
  }
  FreeMibTable(table);
  const BYTE lo[4] = {127, 0, 0, 1}, a1[4] = {10, 1, 0, 1}, a2[4] = {10, 2, 0, 1};
  const std::set<std::pair<DWORD, DWORD>> want = {
      {Ipv4Bytes(lo), 1}, {Ipv4Bytes(a1), index["v1"]}, {Ipv4Bytes(a2), index["v2"]}};
  // The IPv4 list must be exactly lo's and the two link addresses, with no others.
  EXPECT_EQ(want, got);
  ASSERT_EQ(NO_ERROR, GetUnicastIpAddressTable(AF_INET6, &table));
  bool own = false;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const BYTE* a = reinterpret_cast<const BYTE*>(&table->Table[i].Address.Ipv6.sin6_addr);
    // Only 2001:db8::1 on v1 is looked for, by its first two bytes and last byte. Other IPv6
    // addresses may also be listed.
    own = own || (a[0] == 0x20 && a[1] == 0x01 && a[15] == 1 && table->Table[i].InterfaceIndex == index["v1"]);
  }
  EXPECT_TRUE(own);
  FreeMibTable(table);
  // A null table pointer is refused.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetUnicastIpAddressTable(AF_INET, nullptr));
}

}  // namespace
