// IP Helper's route tables, read from the kernel's main and local tables (the mapping is told in
// iphlpapi.h), and the tables' common free.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "platform/errors.h"
#include "platform/iphlpapi.h"
#include "platform/net/interface_metrics.h"
#include "platform/net/iphlpapi_routes.h"

namespace vemto_platform {

// Two routes match on family, prefix length, interface and the family's width of destination and
// next-hop bytes. Metric, protocol and expiry are not compared. The width comes from the key's
// family.
bool SameRoute(const NetlinkRouteRow& row, const RouteKey& key) {
  const size_t width = key.family == AF_INET ? 4 : 16;
  return row.family == key.family && row.prefixLength == key.prefixLength && row.ifIndex == key.ifIndex &&
         memcmp(row.destination, key.destination, width) == 0 && memcmp(row.nextHop, key.nextHop, width) == 0;
}

// A linear search over the links read with the routes; an index with no link gives 0.
DWORD ListedRoutes::ifType(DWORD index) const {
  for (const NetlinkLink& link : links)
    if (link.index == index) return link.ifType;
  return 0;
}

// One buffer per thread, emptied on each call, so the reference stays valid only until the next
// call on the same thread. Every table function here reads it again rather than reusing an earlier
// result.
ListedRoutes& ThreadListedRoutes() {
  static thread_local ListedRoutes listed;
  listed.routes.clear();
  listed.metrics.clear();
  listed.links.clear();
  return listed;
}

// Links are read first, then routes. On either error the call returns at once and out may be
// partly filled. On success, local twins are removed and metrics is filled so that metrics[i]
// belongs to routes[i].
DWORD ReadListedRoutes(int family, ListedRoutes* out) {
  DWORD rc = NetlinkLinks(&out->links);
  if (rc == NO_ERROR) rc = NetlinkRouteTable(family, &out->routes);
  if (rc != NO_ERROR) return rc;
  // A host route the main table holds too (IPv6 keeps ::1 in both) is listed once, as the main
  // table's: that is the one writes reach.
  std::vector<NetlinkRouteRow>& routes = out->routes;
  // The index only advances when nothing is erased, because erasing shifts the next row into
  // position i.
  for (size_t i = 0; i < routes.size();) {
    bool twin = false;
    if (routes[i].local()) {
      RouteKey key;
      key.family = routes[i].family;
      memcpy(key.destination, routes[i].destination, sizeof key.destination);
      key.prefixLength = routes[i].prefixLength;
      key.ifIndex = routes[i].ifIndex;
      // Only non-local rows count as twins, so two local-table rows never remove each other. Each
      // local row scans the whole list.
      for (const NetlinkRouteRow& other : routes) twin = twin || (!other.local() && SameRoute(other, key));
    }
    if (twin)
      routes.erase(routes.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
  std::vector<std::pair<DWORD, std::string>> names;
  names.reserve(out->links.size());
  for (const NetlinkLink& link : out->links) names.emplace_back(link.index, link.name);
  // The interface metrics are taken once by index and name and shared by every route below.
  const InterfaceMetricsSnapshot interfaceMetrics(names);
  out->metrics.resize(out->routes.size());
  for (size_t i = 0; i < out->routes.size(); ++i) {
    const NetlinkRouteRow& route = out->routes[i];
    // Each row's metric combines the kernel priority with the interface metric for the route's own
    // family and interface.
    out->metrics[i] = RowMetric(route.priority, interfaceMetrics.Metric(route.family, route.ifIndex));
  }
  return NO_ERROR;
}

// Same rule as the best-route code: only a link-local IPv6 address gets the interface index as its
// scope id.
void RouteAddress(SOCKADDR_INET* out, int family, const BYTE* bytes, DWORD ifIndex) {
  memset(out, 0, sizeof *out);
  out->si_family = static_cast<ADDRESS_FAMILY>(family);
  if (family == AF_INET) {
    memcpy(&out->Ipv4.sin_addr, bytes, 4);
  } else {
    memcpy(&out->Ipv6.sin6_addr, bytes, 16);
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) out->Ipv6.sin6_scope_id = ifIndex;
  }
}

// The row is rebuilt from zero. The LUID keeps 24 bits of the index and 16 of the interface type.
// Without a kernel expiry the lifetimes are all ones and Immortal is TRUE; with one, both
// lifetimes carry the remaining time.
void ForwardRow2(const NetlinkRouteRow& route, DWORD metric, DWORD ifType, MIB_IPFORWARD_ROW2* row) {
  memset(row, 0, sizeof *row);
  row->InterfaceLuid.Info.NetLuidIndex = route.ifIndex & 0xFFFFFF;
  row->InterfaceLuid.Info.IfType = ifType & 0xFFFF;
  row->InterfaceIndex = route.ifIndex;
  RouteAddress(&row->DestinationPrefix.Prefix, route.family, route.destination, route.ifIndex);
  row->DestinationPrefix.PrefixLength = static_cast<UINT8>(route.prefixLength);
  RouteAddress(&row->NextHop, route.family, route.nextHop, route.ifIndex);
  row->ValidLifetime = route.haveExpires ? route.expires : 0xFFFFFFFFu;
  row->PreferredLifetime = row->ValidLifetime;
  row->Metric = metric;
  row->Protocol = route.forwardProto;
  // Loopback marks entries from the kernel's local table, the routes to the host's own addresses.
  row->Loopback = route.local() ? TRUE : FALSE;
  row->AutoconfigureAddress = FALSE;
  row->Publish = FALSE;
  row->Immortal = route.haveExpires ? FALSE : TRUE;
  row->Age = 0;
  // The origin number is cast straight across, so the two enums must agree in their values.
  row->Origin = static_cast<NL_ROUTE_ORIGIN>(route.origin);
}

}  // namespace vemto_platform

namespace {

using vemto_platform::ListedRoutes;
using vemto_platform::NetlinkRouteRow;

// Copies the four address bytes unchanged, so the DWORD stays in network order as the legacy row
// expects.
DWORD Ipv4(const BYTE* bytes) {
  DWORD v;
  memcpy(&v, bytes, 4);
  return v;
}

void ForwardRow(const NetlinkRouteRow& route, DWORD metric, MIB_IPFORWARDROW* row) {
  memset(row, 0, sizeof *row);
  row->dwForwardDest = Ipv4(route.destination);
  ConvertLengthToIpv4Mask(route.prefixLength, &row->dwForwardMask);
  row->dwForwardNextHop = Ipv4(route.nextHop);
  row->dwForwardIfIndex = route.ifIndex;
  // A zero next hop means an on-link route, so the type is direct; any gateway makes it indirect.
  row->dwForwardType = row->dwForwardNextHop ? MIB_IPROUTE_TYPE_INDIRECT : MIB_IPROUTE_TYPE_DIRECT;
  row->dwForwardProto = route.forwardProto;
  row->dwForwardMetric1 = metric;
  row->dwForwardMetric2 = MIB_IPROUTE_METRIC_UNUSED;
  row->dwForwardMetric3 = MIB_IPROUTE_METRIC_UNUSED;
  row->dwForwardMetric4 = MIB_IPROUTE_METRIC_UNUSED;
  row->dwForwardMetric5 = MIB_IPROUTE_METRIC_UNUSED;
}

// Ascending by destination, mask, policy, next hop and interface, the addresses as numbers.
bool ForwardRowBefore(const MIB_IPFORWARDROW& a, const MIB_IPFORWARDROW& b) {
  auto key = [](const MIB_IPFORWARDROW& r) {
    return std::make_tuple(ntohl(r.dwForwardDest), ntohl(r.dwForwardMask), r.dwForwardPolicy,
                           ntohl(r.dwForwardNextHop), r.dwForwardIfIndex);
  };
  return key(a) < key(b);
}

// AF_UNSPEC stands for both families together.
bool KnownFamily(ADDRESS_FAMILY family) { return family == AF_UNSPEC || family == AF_INET || family == AF_INET6; }

// A table block of count rows of rowSize after a head of headSize, zeroed; null when out of memory.
void* TableBlock(size_t headSize, size_t rowSize, size_t count) {
  // Taking at least one row keeps the calloc size above the head alone even for an empty table.
  // calloc zeroes the block, so any rows not filled stay zero.
  return calloc(1, headSize + rowSize * std::max<size_t>(count, 1));
}

}  // namespace

// The routes are read again on every call, so a size query and the fill after it may see different
// tables. If routes were added in between, the fill returns ERROR_INSUFFICIENT_BUFFER again with
// the new size.
DWORD GetIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize, BOOL bOrder) {
  if (!pdwSize) return ERROR_INVALID_PARAMETER;
  ListedRoutes& listed = vemto_platform::ThreadListedRoutes();
  DWORD rc = vemto_platform::ReadListedRoutes(AF_INET, &listed);
  if (rc != NO_ERROR) return rc;
  const size_t count = listed.routes.size();
  // An empty table is reported as ERROR_NO_DATA before any size is given out.
  if (count == 0) return ERROR_NO_DATA;
  // The head is dwNumEntries followed by the rows. Any size that does not fit the ULONG
  // out-parameter is refused.
  const size_t need = offsetof(MIB_IPFORWARDTABLE, table) + count * sizeof(MIB_IPFORWARDROW);
  if (need > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
  // A null table and a short buffer both only report the needed size; nothing is written into the
  // table.
  if (!pIpForwardTable || *pdwSize < need) {
    *pdwSize = static_cast<ULONG>(need);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  pIpForwardTable->dwNumEntries = static_cast<DWORD>(count);
  for (size_t i = 0; i < count; ++i) ForwardRow(listed.routes[i], listed.metrics[i], &pIpForwardTable->table[i]);
  // Without bOrder the rows stay in the order the routes were read.
  if (bOrder) std::sort(pIpForwardTable->table, pIpForwardTable->table + count, ForwardRowBefore);
  return NO_ERROR;
}

// *Table is cleared first, so every failure after the null check leaves it null. A successful
// table is heap memory the caller frees with FreeMibTable, and an empty one still comes back with
// NumEntries 0.
DWORD GetIpForwardTable2(ADDRESS_FAMILY Family, PMIB_IPFORWARD_TABLE2* Table) {
  if (!Table) return ERROR_INVALID_PARAMETER;
  *Table = nullptr;
  if (!KnownFamily(Family)) return ERROR_INVALID_PARAMETER;
  ListedRoutes& listed = vemto_platform::ThreadListedRoutes();
  DWORD rc = vemto_platform::ReadListedRoutes(Family, &listed);
  if (rc != NO_ERROR) return rc;
  const size_t count = listed.routes.size();
  auto* table = static_cast<PMIB_IPFORWARD_TABLE2>(
      TableBlock(offsetof(MIB_IPFORWARD_TABLE2, Table), sizeof(MIB_IPFORWARD_ROW2), count));
  if (!table) return ERROR_NOT_ENOUGH_MEMORY;
  table->NumEntries = static_cast<ULONG>(count);
  // Links are few: remember the last one's type instead of searching for every route.
  DWORD lastIndex = 0, lastType = 0;
  for (size_t i = 0; i < count; ++i) {
    const NetlinkRouteRow& route = listed.routes[i];
    if (route.ifIndex != lastIndex) {
      lastIndex = route.ifIndex;
      lastType = listed.ifType(route.ifIndex);
    }
    vemto_platform::ForwardRow2(route, listed.metrics[i], lastType, &table->Table[i]);
  }
  *Table = table;
  return NO_ERROR;
}

// Finds one route by its key and overwrites the whole caller's row with it on success. On
// ERROR_NOT_FOUND or any failure the row is left as given.
DWORD GetIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row) {
  if (!Row) return ERROR_INVALID_PARAMETER;
  const ADDRESS_FAMILY family = Row->DestinationPrefix.Prefix.si_family;
  if (family != AF_INET && family != AF_INET6) return ERROR_INVALID_PARAMETER;
  // An AF_UNSPEC next hop is accepted, and the key's next-hop bytes are then not copied from the
  // row.
  if (Row->NextHop.si_family != family && Row->NextHop.si_family != AF_UNSPEC) return ERROR_INVALID_PARAMETER;
  const size_t width = family == AF_INET ? 4 : 16;
  vemto_platform::RouteKey key;
  key.family = family;
  key.prefixLength = Row->DestinationPrefix.PrefixLength;
  // The LUID's index is used first, with InterfaceIndex as the fallback when it is zero. If both
  // are zero, any interface matches.
  key.ifIndex = static_cast<DWORD>(Row->InterfaceLuid.Info.NetLuidIndex);
  if (key.ifIndex == 0) key.ifIndex = Row->InterfaceIndex;
  const auto* destination = family == AF_INET
                                ? reinterpret_cast<const BYTE*>(&Row->DestinationPrefix.Prefix.Ipv4.sin_addr)
                                : reinterpret_cast<const BYTE*>(&Row->DestinationPrefix.Prefix.Ipv6.sin6_addr);
  memcpy(key.destination, destination, width);
  if (Row->NextHop.si_family == family) {
    const auto* nextHop = family == AF_INET ? reinterpret_cast<const BYTE*>(&Row->NextHop.Ipv4.sin_addr)
                                            : reinterpret_cast<const BYTE*>(&Row->NextHop.Ipv6.sin6_addr);
    memcpy(key.nextHop, nextHop, width);
  }
  ListedRoutes& listed = vemto_platform::ThreadListedRoutes();
  DWORD rc = vemto_platform::ReadListedRoutes(family, &listed);
  if (rc != NO_ERROR) return rc;
  const bool anyInterface = key.ifIndex == 0;
  for (size_t i = 0; i < listed.routes.size(); ++i) {
    // For any interface, the key takes each route's own index in turn, so the interface comparison
    // always passes.
    if (anyInterface) key.ifIndex = listed.routes[i].ifIndex;
    if (!vemto_platform::SameRoute(listed.routes[i], key)) continue;
    // key.ifIndex equals the matched route's index here, whether given or taken from the route.
    vemto_platform::ForwardRow2(listed.routes[i], listed.metrics[i], listed.ifType(key.ifIndex), Row);
    return NO_ERROR;
  }
  return ERROR_NOT_FOUND;
}

// Frees every table this layer returns; free of null does nothing.
void FreeMibTable(PVOID Memory) { free(Memory); }
