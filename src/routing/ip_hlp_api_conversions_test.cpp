// The conversions between the system's route and address records and the platform's, on
// memory alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/recording_log.h"
#include "routing/ip_hlp_api_route_table.h"
#include "routing/routing_test_util.h"

namespace {

using routing_test::Addr;

class Conversions : public routing_test::WithWinsock {
 protected:
  CIpHlpApiRouteTable table_;  // the conversions need no Init
};

const SOCKADDR_IN& In4(const SOCKADDR_STORAGE& a) { return reinterpret_cast<const SOCKADDR_IN&>(a); }
const SOCKADDR_IN6& In6(const SOCKADDR_STORAGE& a) { return reinterpret_cast<const SOCKADDR_IN6&>(a); }

MIB_IPFORWARDROW OldRow(const char* dest, DWORD mask, const char* nextHop) {
  MIB_IPFORWARDROW row{};
  row.dwForwardDest = Addr(dest);
  row.dwForwardMask = mask;
  row.dwForwardNextHop = Addr(nextHop);
  row.dwForwardIfIndex = 4;
  row.dwForwardProto = MIB_IPPROTO_NETMGMT;
  row.dwForwardMetric1 = 25;
  row.dwForwardAge = 3;
  return row;
}

// An IPv6 row on interface 6 with metric 256; the scope id is set on the next hop only, and a next
// hop of "::" makes it the on-link form.
MIB_IPFORWARD_ROW2 Row6(const char* dest, UINT8 prefix, const char* nextHop, ULONG scope) {
  MIB_IPFORWARD_ROW2 row{};
  row.DestinationPrefix.Prefix.Ipv6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, dest, &row.DestinationPrefix.Prefix.Ipv6.sin6_addr);
  row.DestinationPrefix.PrefixLength = prefix;
  row.NextHop.Ipv6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, nextHop, &row.NextHop.Ipv6.sin6_addr);
  row.NextHop.Ipv6.sin6_scope_id = scope;
  row.InterfaceIndex = 6;
  row.Metric = 256;
  row.Protocol = MIB_IPPROTO_NETMGMT;
  return row;
}

TEST_F(Conversions, OnLinkIpv4BothWaysAndIntoARow2) {
  const MIB_IPFORWARDROW old = OldRow("10.2.0.0", Addr("255.255.0.0"), "0.0.0.0");
  RouteEntry entry;
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTableEntry(&entry, &old));
  EXPECT_EQ(AF_UNSPEC, entry.NextHop.ss_family);  // on the link, unlike ConvertEntry
  EXPECT_EQ(16, entry.PrefixLength);
  // The row's NETMGMT protocol is not carried over, so the entry's Protocol stays at 0.
  EXPECT_EQ(0u, entry.Protocol);
  EXPECT_EQ(25u, entry.Metric);

  MIB_IPFORWARDROW back;
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTableEntry(&back, &entry));
  EXPECT_EQ(0u, back.dwForwardNextHop);
  EXPECT_EQ(old.dwForwardDest, back.dwForwardDest);
  EXPECT_EQ(old.dwForwardMask, back.dwForwardMask);

  MIB_IPFORWARD_ROW2 row2;
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTableEntry(&row2, &entry));
  // The ROW2 gets the destination's family with a zero address rather than AF_UNSPEC.
  EXPECT_EQ(AF_INET, row2.NextHop.si_family);
  EXPECT_EQ(0u, row2.NextHop.Ipv4.sin_addr.s_addr);
  EXPECT_EQ(16, row2.DestinationPrefix.PrefixLength);
  // Fields the entry does not hold stay zero.
  EXPECT_EQ(0u, row2.InterfaceLuid.Value);
  EXPECT_EQ(0u, row2.Protocol);
}

TEST_F(Conversions, Ipv6NextHopsUnspecifiedIsOnLinkLinkLocalKeepsItsScope) {
  RouteEntry entry;
  MIB_IPFORWARD_ROW2 onLink = Row6("2001:db8:1::", 48, "::", 0);
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTableEntry(&entry, &onLink));
  EXPECT_EQ(AF_UNSPEC, entry.NextHop.ss_family);
  EXPECT_EQ(48, entry.PrefixLength);
  EXPECT_EQ(AF_INET6, entry.Destination.ss_family);

  MIB_IPFORWARD_ROW2 viaLinkLocal = Row6("2001:db8:2::", 64, "fe80::1", 6);
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTableEntry(&entry, &viaLinkLocal));
  EXPECT_EQ(AF_INET6, entry.NextHop.ss_family);
  // The link-local gateway keeps scope 6 through the conversion.
  EXPECT_EQ(6u, In6(entry.NextHop).sin6_scope_id);
  EXPECT_EQ(0, memcmp(&viaLinkLocal.NextHop.Ipv6.sin6_addr, &In6(entry.NextHop).sin6_addr, 16));

  MIB_IPFORWARD_ROW2 again;
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTableEntry(&again, &entry));
  // Converting back gives a byte-equal next hop and destination prefix, scope included.
  EXPECT_EQ(0, memcmp(&viaLinkLocal.NextHop, &again.NextHop, sizeof(SOCKADDR_INET)));
  EXPECT_EQ(0, memcmp(&viaLinkLocal.DestinationPrefix, &again.DestinationPrefix, sizeof again.DestinationPrefix));

  // An IPv6 entry has no old row.
  MIB_IPFORWARDROW old;
  // The gateway family is checked first, so this entry fails on its IPv6 gateway (23 in the log);
  // reloaded from the on-link row, it then fails on its IPv6 destination.
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_ARGUMENTS), table_.ConvertForwardTableEntry(&old, &entry));
  EXPECT_TRUE(log_.contains("Wrong gateway address (type), 23"));
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTableEntry(&entry, &onLink));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_ARGUMENTS), table_.ConvertForwardTableEntry(&old, &entry));
  EXPECT_TRUE(log_.contains("Wrong destination address (type), 23"));
}

TEST_F(Conversions, Ipv4EntryIntoAnOldRow) {
  RouteEntry entry{};
  auto& d = reinterpret_cast<SOCKADDR_IN&>(entry.Destination);
  d.sin_family = AF_INET;
  d.sin_addr.s_addr = Addr("10.3.4.0");
  auto& n = reinterpret_cast<SOCKADDR_IN&>(entry.NextHop);
  n.sin_family = AF_INET;
  n.sin_addr.s_addr = Addr("10.0.0.1");
  entry.PrefixLength = 24;
  entry.InterfaceIndex = 9;
  entry.Metric = 7;
  entry.Age = 5;
  entry.Protocol = MIB_IPPROTO_LOCAL;
  MIB_IPFORWARDROW row;
  // Filling with 0xAB shows that every field the conversion does not set comes out zero and
  // nothing is left from before.
  memset(&row, 0xAB, sizeof row);
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTableEntry(&row, &entry));
  EXPECT_EQ(Addr("255.255.255.0"), row.dwForwardMask);
  EXPECT_EQ(Addr("10.0.0.1"), row.dwForwardNextHop);
  EXPECT_EQ(9u, row.dwForwardIfIndex);
  EXPECT_EQ(7u, row.dwForwardMetric1);
  // Metrics 2 to 5 are MIB_IPROUTE_METRIC_UNUSED.
  for (DWORD m : {row.dwForwardMetric2, row.dwForwardMetric3, row.dwForwardMetric4, row.dwForwardMetric5})
    EXPECT_EQ(0xFFFFFFFFu, m);
  EXPECT_EQ(0u, row.dwForwardPolicy);
  EXPECT_EQ(0u, row.dwForwardType);
  EXPECT_EQ(0u, row.dwForwardProto);
  EXPECT_EQ(0u, row.dwForwardNextHopAS);

  // Both ends of the IPv4 range convert; the row is left holding the /32 mask.
  for (UINT8 prefix : {0, 32}) {
    entry.PrefixLength = prefix;
    EXPECT_EQ(NO_ERROR, table_.ConvertForwardTableEntry(&row, &entry));
  }
  EXPECT_EQ(0xFFFFFFFFu, row.dwForwardMask);
  // A prefix beyond an IPv4 address has no mask.
  for (UINT8 prefix : {33, 128, 255}) {
    entry.PrefixLength = prefix;
    // Each refused length leaves the mask at 0 from the memset, not at the previous
    // 255.255.255.255.
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_ARGUMENTS), table_.ConvertForwardTableEntry(&row, &entry)) << +prefix;
    EXPECT_EQ(0u, row.dwForwardMask);
  }
  EXPECT_TRUE(log_.contains("Wrong prefix length, 33"));
}

TEST_F(Conversions, BadMaskOfAnOldRowIsRefusedWithTheRowLogged) {
  const MIB_IPFORWARDROW old = OldRow("10.2.0.0", Addr("255.255.0.1"), "10.2.0.1");
  RouteEntry entry;
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_ARGUMENTS), table_.ConvertForwardTableEntry(&entry, &old));
  // The logged row text, with its spacing, comes from FormatForwardRow and must match exactly.
  EXPECT_TRUE(log_.contains("Cannot convert dwForwardMask (entry), 10.2.0.0        255.255.0.1"));
  EXPECT_EQ(4u, entry.InterfaceIndex);  // filled as far as it went
}

// An old table of n rows in one malloc'd block, as the platform's reads give it.
MIB_IPFORWARDTABLE* OldTable(const std::vector<MIB_IPFORWARDROW>& rows) {
  // One calloc block holding the header and n rows, released with free.
  auto* t = static_cast<MIB_IPFORWARDTABLE*>(calloc(1, sizeof(MIB_IPFORWARDTABLE) + rows.size() * sizeof(MIB_IPFORWARDROW)));
  t->dwNumEntries = static_cast<DWORD>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) t->table[i] = rows[i];
  return t;
}

TEST_F(Conversions, TablesKeepTheFullCountPastABadRow) {
  // The header holds one row, so two more give room for the three written below.
  MIB_IPFORWARD_TABLE2* rows2 =
      static_cast<MIB_IPFORWARD_TABLE2*>(calloc(1, sizeof(MIB_IPFORWARD_TABLE2) + 2 * sizeof(MIB_IPFORWARD_ROW2)));
  rows2->NumEntries = 3;
  rows2->Table[0] = Row6("2001:db8:1::", 48, "::", 0);
  routing_test::At(rows2->Table, 1) = Row6("2001:db8:2::", 48, "::", 0);
  // Family 99 makes the middle row fail only at the final destination check, after its fields were
  // copied.
  routing_test::At(rows2->Table, 1).DestinationPrefix.Prefix.si_family = 99;
  routing_test::At(rows2->Table, 2) = Row6("2001:db8:3::", 48, "fe80::2", 6);
  ROUTE_TABLE* routes = nullptr;
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTable(&routes, rows2));
  ASSERT_NE(nullptr, routes);
  // The count stays 3 though one row failed, and the call still reported NO_ERROR.
  EXPECT_EQ(3u, routes->dwNumEntries);
  EXPECT_EQ(48, routes->table[0].PrefixLength);
  EXPECT_EQ(6u, routing_test::At(routes->table, 1).InterfaceIndex);  // written as far as it went
  EXPECT_EQ(99, routing_test::At(routes->table, 1).Destination.ss_family);
  EXPECT_EQ(AF_INET6, routing_test::At(routes->table, 2).NextHop.ss_family);
  // The spare entry is there and zero.
  const BYTE* spare = reinterpret_cast<const BYTE*>(&routing_test::At(routes->table, 3));
  // ConvertIntoNew zeroed these bytes; no entry conversion writes them.
  for (size_t i = 0; i < sizeof(RouteEntry); ++i) ASSERT_EQ(0, spare[i]);
  // 160 is the failed row's ERROR_BAD_ARGUMENTS, logged under the kLoop text.
  EXPECT_TRUE(log_.contains("CCIpHlpApiRouteTable::ConvertForwardTable, failed to convert entry (error, route), 160"));
  table_.FreeIpForwardTable2(routes);
  free(rows2);

  MIB_IPFORWARDTABLE* old = OldTable({OldRow("10.0.0.0", Addr("255.0.0.0"), "0.0.0.0"),
                                      OldRow("10.1.0.0", Addr("255.0.255.0"), "10.0.0.1"),
                                      OldRow("10.2.0.0", Addr("255.255.0.1"), "10.0.0.1")});
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTable(&routes, old));
  EXPECT_EQ(3u, routes->dwNumEntries);
  EXPECT_EQ(8, routes->table[0].PrefixLength);
  EXPECT_EQ(16, routing_test::At(routes->table, 1).PrefixLength);
  EXPECT_EQ(0, routing_test::At(routes->table, 2).PrefixLength);
  EXPECT_EQ(4u, routing_test::At(routes->table, 2).InterfaceIndex);
  // The old-table loop logs its own text, which also carries the error description.
  EXPECT_TRUE(log_.contains("failed to convert entry (erorr, description, route), 160"));
  table_.FreeIpForwardTable2(routes);
  free(old);
}

TEST_F(Conversions, EmptyTablesAndTheCallersBufferForm) {
  // Zero rows still give an allocated table of no entries.
  MIB_IPFORWARDTABLE* empty = OldTable({});
  ROUTE_TABLE* routes = nullptr;
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTable(&routes, empty));
  ASSERT_NE(nullptr, routes);
  EXPECT_EQ(0u, routes->dwNumEntries);
  table_.FreeIpForwardTable2(routes);

  MIB_IPFORWARDTABLE* two = OldTable({OldRow("10.0.0.0", Addr("255.0.0.0"), "0.0.0.0"),
                                      OldRow("10.1.0.0", Addr("255.255.0.0"), "10.0.0.1")});
  ULONG size = 0;
  // A size query: null destination and a size of 0.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), table_.ConvertForwardTable(nullptr, &size, two));
  EXPECT_EQ(sizeof(ROUTE_TABLE) + 2 * sizeof(RouteEntry), size);  // count, two entries and the spare
  // A buffer one byte short is refused, and the required size is written back.
  ULONG small = size - 1;
  std::vector<BYTE> buffer(size);
  auto* dst = reinterpret_cast<ROUTE_TABLE*>(buffer.data());
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), table_.ConvertForwardTable(dst, &small, two));
  EXPECT_EQ(size, small);
  // A null size pointer is also answered 122, with nothing written.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), table_.ConvertForwardTable(dst, nullptr, two));
  // Only with a large enough size is a null destination an error, 160, rather than a size query.
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_ARGUMENTS), table_.ConvertForwardTable(nullptr, &size, two));
  EXPECT_TRUE(log_.contains("pDstTable is NULL - ERROR_BAD_ARGUMENTS"));
  // With the exact size both rows are written, the /16 into the second.
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTable(dst, &size, two));
  EXPECT_EQ(2u, dst->dwNumEntries);
  EXPECT_EQ(16, routing_test::At(dst->table, 1).PrefixLength);
  // A typed null picks the old-table overload; the null source is refused before the destination
  // pointer is used.
  const MIB_IPFORWARDTABLE* none = nullptr;
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_ARGUMENTS), table_.ConvertForwardTable(&routes, none));
  EXPECT_TRUE(log_.contains("pSrcTable is NULL - ERROR_BAD_ARGUMENTS"));
  free(empty);
  free(two);
}

TEST_F(Conversions, AddressTables) {
  // MIB_IPADDRTABLE holds one row, so one more makes room for two.
  auto* old = static_cast<MIB_IPADDRTABLE*>(calloc(1, sizeof(MIB_IPADDRTABLE) + sizeof(MIB_IPADDRROW)));
  old->dwNumEntries = 2;
  old->table[0] = {Addr("10.0.0.2"), 3, Addr("255.255.255.0"), 1, 65535, 0, 0};
  routing_test::At(old->table, 1) = {Addr("10.0.1.2"), 4, Addr("255.255.0.1"), 1, 65535, 0, 0};  // a mask of no prefix: 0
  AddressEntryTable* addresses = nullptr;
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTable(&addresses, old));
  ASSERT_EQ(2u, addresses->dwNumEntries);
  EXPECT_EQ(AF_INET, addresses->table[0].Address.ss_family);
  EXPECT_EQ(Addr("10.0.0.2"), In4(addresses->table[0].Address).sin_addr.s_addr);
  EXPECT_EQ(24, addresses->table[0].PrefixLength);
  EXPECT_EQ(3u, addresses->table[0].InterfaceIndex);
  // The table conversion does not fail on that row; only its prefix length is missing.
  EXPECT_EQ(0, routing_test::At(addresses->table, 1).PrefixLength);
  EXPECT_EQ(4u, routing_test::At(addresses->table, 1).InterfaceIndex);
  table_.FreeIpAddrTable2(addresses);
  free(old);

  // The header alone has room for the one row.
  auto* unicast = static_cast<MIB_UNICASTIPADDRESS_TABLE*>(calloc(1, sizeof(MIB_UNICASTIPADDRESS_TABLE)));
  unicast->NumEntries = 1;
  unicast->Table[0].Address.Ipv6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::9", &unicast->Table[0].Address.Ipv6.sin6_addr);
  unicast->Table[0].Address.Ipv6.sin6_scope_id = 8;
  unicast->Table[0].OnLinkPrefixLength = 64;
  unicast->Table[0].InterfaceIndex = 8;
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTable(&addresses, unicast));
  ASSERT_EQ(1u, addresses->dwNumEntries);
  // The whole socket address is copied, scope 8 included.
  EXPECT_EQ(0, memcmp(&unicast->Table[0].Address, &addresses->table[0].Address, sizeof(SOCKADDR_INET)));
  EXPECT_EQ(64, addresses->table[0].PrefixLength);
  EXPECT_EQ(8u, addresses->table[0].InterfaceIndex);
  table_.FreeIpAddrTable2(addresses);
  // Zero entries still give an allocated table, released as usual.
  unicast->NumEntries = 0;
  ASSERT_EQ(NO_ERROR, table_.ConvertForwardTable(&addresses, unicast));
  EXPECT_EQ(0u, addresses->dwNumEntries);
  table_.FreeIpAddrTable2(addresses);
  free(unicast);
}

}  // namespace
