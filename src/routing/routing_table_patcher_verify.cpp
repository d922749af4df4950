// The routing patcher's verification pass, its subnet lists, and the undo of its changes.
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/message_format.h"
#include "net/m_inet.h"
#include "routing/route_prefix.h"
#include "routing/routing_table_patcher.h"
#include "routing/routing_table_patcher_internal.h"

using namespace routing_patcher_detail;

namespace {

// Families are compared first: rows of different kinds are simply different routes, not a
// comparison worth a warning.
bool SameRoute(const RouteEntry& a, const RouteEntry& b) {
  // Metric and the other fields are not compared, so two rows that differ only in metric count as
  // the same route.
  return a.InterfaceIndex == b.InterfaceIndex && a.PrefixLength == b.PrefixLength &&
         a.Destination.ss_family == b.Destination.ss_family && a.NextHop.ss_family == b.NextHop.ss_family &&
         SIN_ADDR_EQUAL(reinterpret_cast<const SOCKADDR*>(&a.Destination),
                        reinterpret_cast<const SOCKADDR*>(&b.Destination)) &&
         SIN_ADDR_EQUAL(reinterpret_cast<const SOCKADDR*>(&a.NextHop), reinterpret_cast<const SOCKADDR*>(&b.NextHop));
}

// What makes two rows the same route (SameRoute), packed for hashing, so that a pass over a
// table of n rows looks each up in the patcher's lists without scanning them.
struct RouteKey {
  // Layout: destination at bytes 0-21 (2 family, 16 address, 4 scope id), next hop at 22-43,
  // interface index at 44-47, prefix at 48, and bytes 49-51 are always zero.
  BYTE bytes[52];
  // A whole-array compare works only because KeyOf zeroes every byte a field does not write.
  bool operator==(const RouteKey& other) const { return memcmp(bytes, other.bytes, sizeof bytes) == 0; }
};

// Writes the family, then the address: 4 bytes for IPv4, or 16 bytes plus the scope id for IPv6,
// so IPv6 rows that differ only in scope id get different keys. For any other family only the
// family is written.
void PutAddress(BYTE* at, const SOCKADDR_STORAGE& address) {
  memcpy(at, &address.ss_family, 2);
  if (address.ss_family == AF_INET) {
    memcpy(at + 2, &reinterpret_cast<const SOCKADDR_IN&>(address).sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const SOCKADDR_IN6&>(address);
    memcpy(at + 2, &a6.sin6_addr, 16);
    memcpy(at + 18, &a6.sin6_scope_id, 4);
  }
}

// The memset keeps the unused tail of an IPv4 address and the padding at zero, so equal rows
// always produce byte-identical keys.
RouteKey KeyOf(const RouteEntry& row) {
  RouteKey key;
  memset(key.bytes, 0, sizeof key.bytes);
  PutAddress(key.bytes, row.Destination);
  PutAddress(key.bytes + 22, row.NextHop);
  memcpy(key.bytes + 44, &row.InterfaceIndex, 4);
  key.bytes[48] = row.PrefixLength;
  return key;
}

struct RouteKeyHash {
  size_t operator()(const RouteKey& key) const {
    // Each of the 52 bytes is XORed into the 64-bit state, which is then multiplied by the FNV
    // prime. Where size_t is 32 bits the result is truncated.
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (BYTE b : key.bytes) h = (h ^ b) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

// The rows of a list, by route.
class RouteIndex {
 public:
  // The capacity of twice the row count keeps the load low enough that building the index does not
  // rehash. Duplicate rows collapse into one key.
  explicit RouteIndex(const RouteEntryList& list) {
    m_keys.reserve(list.size() * 2);
    for (const RouteEntry& row : list) m_keys.insert(KeyOf(row));
  }
  // Each lookup builds a fresh key, so it costs one 52-byte hash and not a scan of the list.
  bool Has(const RouteEntry& row) const { return m_keys.count(KeyOf(row)) != 0; }
  // Lets a pass record the rows it adopts, so a later duplicate in the same table is seen as
  // already listed.
  void Add(const RouteEntry& row) { m_keys.insert(KeyOf(row)); }

 private:
  std::unordered_set<RouteKey, RouteKeyHash> m_keys;
};

// A host entry of the address: scope id cleared, the family's full length.
AddressEntry HostEntry(const SOCKADDR_STORAGE& address) {
  AddressEntry entry;
  memset(&entry, 0, sizeof entry);
  entry.Address = address;
  // The scope id is cleared so the host entry carries no interface scope, only the address bits.
  if (address.ss_family == AF_INET6) reinterpret_cast<SOCKADDR_IN6&>(entry.Address).sin6_scope_id = 0;
  entry.PrefixLength = HostAddressPrefix(address.ss_family);
  return entry;
}

// Some subnet of the list holds the row's destination.
bool InsideSubnets(const RouteEntry& row, const SubnetList& subnets) {
  for (const AddressEntry& subnet : subnets)
    if (subnet.Address.ss_family == row.Destination.ss_family && subnet.PrefixLength <= row.PrefixLength &&
        CompareAddresses(&subnet.Address, &row.Destination, subnet.PrefixLength))
      return true;
  return false;
}

bool OfFamily(ADDRESS_FAMILY family, const SOCKADDR_STORAGE& address) {
  // AF_UNSPEC selects every family.
  return family == AF_UNSPEC || address.ss_family == family;
}

bool SameAddress(const SOCKADDR_STORAGE& a, const SOCKADDR_STORAGE& b) {
  return SIN_ADDR_EQUAL(reinterpret_cast<const SOCKADDR*>(&a), reinterpret_cast<const SOCKADDR*>(&b));
}

CString AddressText(const SOCKADDR_STORAGE& address) { return sock_ntop(reinterpret_cast<const SOCKADDR*>(&address)); }

// 1168: the route (or, for a restore, its interface) is gone already; nothing is left to do.
bool Gone(DWORD error) { return error == NO_ERROR || error == ERROR_NOT_FOUND; }

// The tables one pass reads, released whatever way the pass ends.
class PassTables {
 public:
  explicit PassTables(CRouteTable* routeTable) : m_routeTable(routeTable) {}
  // Frees whichever tables are still held, so each early return in VerifyRouting releases them.
  ~PassTables() {
    if (routes) m_routeTable->FreeIpForwardTable2(routes);
    if (addresses) m_routeTable->FreeIpAddrTable2(addresses);
  }
  PassTables(const PassTables&) = delete;
  PassTables& operator=(const PassTables&) = delete;

  // Frees the previous table first, so a reread after a write does not leak it. A success that
  // returns no table is mapped to ERROR_READ_FAULT, so callers can rely on routes being non-null
  // after NO_ERROR.
  DWORD ReadRoutes() {
    if (routes) m_routeTable->FreeIpForwardTable2(routes);
    routes = nullptr;
    DWORD error = m_routeTable->GetIpForwardTable2(AF_UNSPEC, &routes);
    return error == NO_ERROR && !routes ? ERROR_READ_FAULT : error;
  }
  // The routes read, now the caller's.
  ROUTE_TABLE* TakeRoutes() {
    // Clearing the member stops the destructor from freeing a table that now belongs to the
    // caller.
    ROUTE_TABLE* taken = routes;
    routes = nullptr;
    return taken;
  }
  // Unlike ReadRoutes this does not free an earlier table; VerifyRouting calls it once per pass.
  DWORD ReadAddresses() {
    DWORD error = m_routeTable->GetIpAddrTable2(AF_UNSPEC, &addresses);
    return error == NO_ERROR && !addresses ? ERROR_READ_FAULT : error;
  }

  ROUTE_TABLE* routes = nullptr;
  AddressEntryTable* addresses = nullptr;

 private:
  CRouteTable* m_routeTable;
};

}  // namespace

// A linear scan using SameRoute. Null arguments are logged and answer false, the same as "not
// found".
bool RoutingTablePatcher::IsExistRouteInTable(const RouteEntry* route, const RouteEntryList* list) {
  if (!route || !list) {
    U_LOG(U_LOG_ERROR, u"RoutingTablePatcher::IsExistRouteInTable", u"Wrong arguments, route and/or table cannot be NULL");
    return false;
  }
  for (const RouteEntry& row : *list)
    if (SameRoute(row, *route)) return true;
  return false;
}

// Scans the dwNumEntries rows of a raw table with the same rule as the list overload.
bool RoutingTablePatcher::IsExistRouteInTable(const RouteEntry* route, const ROUTE_TABLE* table) {
  if (!route || !table) {
    U_LOG(U_LOG_ERROR, u"RoutingTablePatcher::IsExistRouteInTable", u"Wrong arguments, route and/or table cannot be NULL");
    return false;
  }
  for (ULONG i = 0; i < table->dwNumEntries; ++i)
    if (SameRoute(table->table[i], *route)) return true;
  return false;
}

// An interface counts as valid only while some address row carries its index, so an interface left
// with no addresses counts as invalid.
bool RoutingTablePatcher::IsIfaceIndexValid(ULONG interfaceIndex, const AddressEntryTable* addrTable) {
  if (!addrTable) {
    U_LOG(U_LOG_ERROR, u"RoutingTablePatcher::IsIfaceIndexValid", u"Invalid IP Address Table");
    return false;
  }
  for (ULONG i = 0; i < addrTable->dwNumEntries; ++i)
    if (addrTable->table[i].InterfaceIndex == interfaceIndex) return true;
  return false;
}

// Appends to both lists without clearing them. Addresses on the include interface go to
// includeSubnets and all others go to localSubnets, each as its subnet address with the address's
// prefix length. Only the local list is logged. Once the table is non-null the result is always 0.
int RoutingTablePatcher::GetLocalSubnets(ADDRESS_FAMILY family, const AddressEntryTable* addrTable,
                                         SubnetList& localSubnets, SubnetList& includeSubnets) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::GetLocalSubnets";
  if (!addrTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"pIpAddrTable is NULL");
    return ERROR_INVALID_PARAMETER;
  }
  for (ULONG i = 0; i < addrTable->dwNumEntries; ++i) {
    const AddressEntry& entry = addrTable->table[i];
    if (!OfFamily(family, entry.Address)) continue;
    AddressEntry subnet;
    memset(&subnet, 0, sizeof subnet);
    if (GetSubnetAddressFromPrefix(&entry.Address, entry.PrefixLength, &subnet.Address) != 0)
      U_LOG(U_LOG_ERROR, kFunction, u"Failed to query subnet information from IP address");
    subnet.PrefixLength = entry.PrefixLength;
    (entry.InterfaceIndex == m_includeIfaceIndex ? includeSubnets : localSubnets).push_back(subnet);
  }
  if (ULogEnabled(U_LOG_DEBUG))
    for (const AddressEntry& subnet : localSubnets)
      U_LOG(U_LOG_DEBUG, kFunction,
            formatMessage(u"Local Subnet - %1/%2", AddressText(subnet.Address), unsigned(subnet.PrefixLength)));
  return 0;
}

// Appends the patcher's added routes of the family that are not on the include interface, as
// destination and prefix. It always returns 0.
int RoutingTablePatcher::GetExcludeAddressSpace(ADDRESS_FAMILY family, SubnetList& subnets) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::GetExcludeAddressSpace";
  for (const RouteEntry& row : addedRoutes) {
    if (!OfFamily(family, row.Destination) || row.InterfaceIndex == m_includeIfaceIndex) continue;
    AddressEntry subnet;
    memset(&subnet, 0, sizeof subnet);
    subnet.Address = row.Destination;
    subnet.PrefixLength = row.PrefixLength;
    subnets.push_back(subnet);
  }
  if (ULogEnabled(U_LOG_DEBUG))
    for (const AddressEntry& subnet : subnets)
      U_LOG(U_LOG_DEBUG, kFunction,
            formatMessage(u"Excluded Subnets - %1/%2", AddressText(subnet.Address), unsigned(subnet.PrefixLength)));
  return 0;
}

bool RoutingTablePatcher::CreateExcludeRoute(RouteEntry* route, const ROUTE_TABLE* table) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::CreateExcludeRoute";
  if (!m_routeTable || !route) return false;
  RouteEntry best = *route;
  if (GetBestRouteToDestination(&best, table, U_SKIP_INCLUDE_ROUTES) != 0) {
    U_LOG(U_LOG_WARNING, kFunction, u"Cannot find route for Exclude destination");
    return false;
  }
  best.Destination = route->Destination;
  best.PrefixLength = route->PrefixLength;
  *route = best;
  LogRow(U_LOG_INFO, kFunction, u"New destination", *route);
  DWORD error = m_routeTable->CreateIpForwardEntry2(route);
  if (error != NO_ERROR) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Failed to create Exclude route", error));
    return false;
  }
  return true;
}

// Reads the route and address tables. When the gateway is IPv6 it makes sure a route to it exists
// off the include interface. Then, if changes are prohibited or this is the first pass, it
// recreates missing added routes and classifies every route of the family as kept, adopted, made
// safe or deleted. It ends by refreshing the routing snapshot. It returns false on a read failure,
// a failed gateway restore, a failed include-route create or a failed delete.
bool RoutingTablePatcher::VerifyRouting(ADDRESS_FAMILY family, const SOCKADDR_STORAGE* gatewayAddress,
                                        DWORD prohibitRoutingChanges, DWORD forceAllTrafficThroughTunnel,
                                        DWORD allowLocalSubnets, DWORD firstPass) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::VerifyRouting";
  if (!m_routeTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"m_routeTable is NULL");
    return false;
  }
  U_LOG(U_LOG_DEBUG, kFunction,
        formatMessage(u"Prohibit Routing Changes: %1, Allow Local Subnets: %2", static_cast<int>(prohibitRoutingChanges),
                      static_cast<int>(allowLocalSubnets)));
  PassTables tables(m_routeTable);
  DWORD error = tables.ReadRoutes();
  if (error != NO_ERROR) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Failed to get routing table", error));
    return false;
  }
  error = tables.ReadAddresses();
  if (error != NO_ERROR) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Failed to get interface table", error));
    return false;
  }
  // The safe list is rebuilt from scratch on a first pass, from the table as it stands at that
  // moment.
  if (firstPass) safeRoutes.clear();

  bool changed = false;  // a write of this pass: the table read at its start is then stale
  SubnetList self;
  // With no gateway the family is zero, so the IPv6 check is skipped, and the gateway test in the
  // first-pass safe rule compares families first and does not match.
  static const SOCKADDR_STORAGE kNoGateway = {};
  const SOCKADDR_STORAGE& gateway = gatewayAddress ? *gatewayAddress : kNoGateway;
  // Only an IPv6 gateway is checked here; an IPv4 gateway goes straight to the rest of the pass.
  if (gateway.ss_family == AF_INET6) {
    if (ULogEnabled(U_LOG_DEBUG))
      U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"%1, %2", u"Verify route to Zeph", AddressText(gateway)));
    const RouteEntry* toGateway = nullptr;
    // The first row whose destination is the gateway and that is not on the include interface ends
    // the search.
    for (ULONG i = 0; i < tables.routes->dwNumEntries && !toGateway; ++i) {
      const RouteEntry& row = tables.routes->table[i];
      if (row.Destination.ss_family == gateway.ss_family && row.InterfaceIndex != m_includeIfaceIndex &&
          SameAddress(row.Destination, gateway))
        toGateway = &row;
    }
    if (toGateway) {
      // The gateway's next hop becomes a self entry, so the route that carries traffic to it is
      // later kept as a local gateway.
      if (HasNextHop(*toGateway)) self.push_back(HostEntry(toGateway->NextHop));
    } else {
      U_LOG(U_LOG_ERROR, kFunction, u"Route to Zeph broken");
      // A missing gateway route can be rebuilt only from the copy kept in addedRoutes; without
      // such a copy the pass fails.
      RouteEntry* added = nullptr;
      for (RouteEntry& row : addedRoutes)
        if (SameAddress(row.Destination, gateway)) {
          added = &row;
          break;
        }
      if (!added) {
        U_LOG(U_LOG_ERROR, kFunction, u"Route to Zeph not found in addedRoutes");
        return false;
      }
      if (!CreateExcludeRoute(added, tables.routes)) {
        U_LOG(U_LOG_ERROR, kFunction, u"Failed to restore route to Zeph");
        return false;
      }
      changed = true;
      U_LOG(U_LOG_INFO, kFunction, u"Successfuly restored route to Zeph");
      // The write made the table read at the start stale, and the checks below look for rows in
      // it.
      error = tables.ReadRoutes();
      if (error != NO_ERROR) {
        U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Failed to refresh routing table", error));
        return false;
      }
    }
  }

  // Outside a first pass, and unless changes are prohibited, the pass does only the gateway check
  // and the snapshot update.
  if (prohibitRoutingChanges || firstPass) {
    for (RouteEntry& row : addedRoutes) {
      if (!OfFamily(family, row.Destination) || IsExistRouteInTable(&row, tables.routes)) continue;
      LogRow(U_LOG_WARNING, kFunction, u"Route missing from the table", row);
      // Set before the create, so the snapshot is refreshed even if re-adding fails.
      changed = true;
      // Include-interface rows are created again exactly as stored. Other rows are rebuilt through
      // the current best route, and a failure there does not end the pass.
      if (row.InterfaceIndex == m_includeIfaceIndex) {
        error = m_routeTable->CreateIpForwardEntry2(&row);
        if (error != NO_ERROR) {
          U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Failed to create removed LAN route", error));
          return false;
        }
      } else {
        CreateExcludeRoute(&row, tables.routes);
      }
    }

    SubnetList localSubnets, includeSubnets;
    int status = GetLocalSubnets(family, tables.addresses, localSubnets, includeSubnets);
    if (status != 0) {
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Failed to get local subnets", status));
      return false;
    }
    // Every address of the family becomes a host entry, so routes to the machine's own addresses
    // are kept.
    for (ULONG i = 0; i < tables.addresses->dwNumEntries; ++i) {
      const AddressEntry& entry = tables.addresses->table[i];
      if (!OfFamily(family, entry.Address)) continue;
      self.push_back(HostEntry(entry.Address));
      if (ULogEnabled(U_LOG_DEBUG))
        U_LOG(U_LOG_DEBUG, kFunction,
              formatMessage(u"Self IP - %1/%2", AddressText(entry.Address), unsigned(entry.PrefixLength)));
    }

    // Built once per pass, so each row's membership check is a hash lookup rather than a scan of
    // the lists.
    RouteIndex added(addedRoutes), safe(safeRoutes);
    // Deletes a copy, leaving the table being walked unchanged. It marks the pass as changed even
    // when the delete fails, and it answers whether the delete succeeded.
    auto deleteUnexpected = [&](const RouteEntry& row) {
      LogRow(U_LOG_INFO, kFunction, u"Unexpected route in the table", row);
      changed = true;
      RouteEntry victim = row;
      const DWORD failure = m_routeTable->DeleteIpForwardEntry2(&victim);
      if (failure != NO_ERROR)
        U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Failed to delete unexpected route", failure));
      return failure == NO_ERROR;
    };
    for (ULONG i = 0; i < tables.routes->dwNumEntries; ++i) {
      const RouteEntry& row = tables.routes->table[i];
      if (!OfFamily(family, row.Destination)) continue;
      // Rows on the include interface are kept if they are multicast, lie inside the interface's
      // own subnets, or are already listed. On a first pass any other such row is adopted into
      // addedRoutes, so it is removed later with the rest. On later passes it is deleted.
      if (row.InterfaceIndex == m_includeIfaceIndex) {
        if (isMulticastRoute(&row)) {
          LogRow(U_LOG_DEBUG, kFunction, u"Skipping multicast route", row);
        } else if (InsideSubnets(row, includeSubnets)) {
          LogRow(U_LOG_DEBUG, kFunction, u"Skipping PPP routes", row);
        } else if (added.Has(row)) {
        } else if (firstPass) {
          addedRoutes.push_back(row);  // from now on one of this patcher's routes
          added.Add(row);
        } else if (!deleteUnexpected(row)) {
          return false;
        }
        continue;
      }
      // Multicast and local-subnet rows are kept only when allowLocalSubnets is set. Self and
      // gateway hosts, interface index 1, safe rows and the patcher's own rows are always kept.
      if (allowLocalSubnets && isMulticastRoute(&row)) {
        LogRow(U_LOG_DEBUG, kFunction, u"Skipping multicast route", row);
      } else if (allowLocalSubnets && InsideSubnets(row, localSubnets)) {
        LogRow(U_LOG_DEBUG, kFunction, u"Skipping exclude route", row);
      } else if (InsideSubnets(row, self)) {
        LogRow(U_LOG_DEBUG, kFunction, u"Skipping self-IPs or local GW", row);
      } else if (row.InterfaceIndex == 1) {
        LogRow(U_LOG_DEBUG, kFunction, u"Skipping loopback route", row);
      } else if (safe.Has(row)) {
        LogRow(U_LOG_DEBUG, kFunction, u"Skipping safe/ignored route", row);
      } else if (added.Has(row)) {
      } else if (firstPass && (!forceAllTrafficThroughTunnel ||
                               (row.Destination.ss_family == gateway.ss_family && SameAddress(row.Destination, gateway)))) {
        LogRow(U_LOG_DEBUG, kFunction, u"Adding route to safe list", row);
        safeRoutes.push_back(row);
        safe.Add(row);
      } else {
        if (!deleteUnexpected(row)) return false;
        // Only first-pass deletions are recorded, so RestoreDeletedRoutes puts back only rows that
        // were in the table when the patcher first ran.
        if (firstPass) {
          LogRow(U_LOG_DEBUG, kFunction, u"Saving route to deletedRoutes", row);
          deletedRoutes.push_back(row);
        }
      }
    }
  }
  // After any write the table read at the start is stale, so the snapshot comes from
  // GetRoutingSnapshot instead.
  if (changed) {
    GetRoutingSnapshot(1);
  } else {
    // Nothing written: the table read at the start is the table at the end, kept as the snapshot.
    if (m_routingSnapshot) m_routeTable->FreeIpForwardTable2(m_routingSnapshot);
    // Ownership moves to m_routingSnapshot, after the previous snapshot is freed, so PassTables no
    // longer frees this table.
    m_routingSnapshot = tables.TakeRoutes();
  }
  return true;
}

// Deletes each added route still present in the snapshot and treats "not found" as removed. It
// returns the first error and keeps only the routes whose deletion failed.
int RoutingTablePatcher::RemoveAddedRoutes(DWORD skipIncludeRoutes) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::RemoveAddedRoutes";
  U_LOG(U_LOG_INFO, kFunction, u"Removing added routes...");
  if (!m_routeTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"Not initialized(m_routeTable is NULL)");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  ROUTE_TABLE* snapshot = GetRoutingSnapshot(1);
  int result = 0;
  // Only failed deletions are pushed here, so include routes skipped through skipIncludeRoutes,
  // and routes absent from the snapshot, also leave addedRoutes.
  RouteEntryList left;  // routes still in the table, for the next call
  for (RouteEntry& row : addedRoutes) {
    if (skipIncludeRoutes && row.InterfaceIndex == m_includeIfaceIndex) {
      LogRow(U_LOG_INFO, kFunction, u"Skipping include routes", row);
      continue;
    }
    // Without a table to look in, every route is tried: one left behind would stay for good.
    if (snapshot && !IsExistRouteInTable(&row, snapshot)) {
      LogRow(U_LOG_INFO, kFunction, u"Route is not existent in routing table", row);
      continue;
    }
    RouteEntry victim = row;
    DWORD error = m_routeTable->DeleteIpForwardEntry2(&victim);
    if (Gone(error)) {
      LogRow(U_LOG_INFO, kFunction, u"Route removed successfully", row);
    } else {
      LogRow(U_LOG_ERROR, kFunction, u"Failed to remove route", row);
      // The first error is the one returned; later errors are only logged.
      if (result == 0) result = static_cast<int>(error);
      left.push_back(row);
    }
  }
  addedRoutes.swap(left);
  return result;
}

// Needs both a route snapshot and an address snapshot; if either is missing it returns
// ERROR_NOT_FOUND and leaves deletedRoutes untouched. Rows whose interface has no address and rows
// already in the table are dropped from the list. Only rows whose creation fails stay for the next
// call.
int RoutingTablePatcher::RestoreDeletedRoutes() {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::RestoreDeletedRoutes";
  U_LOG(U_LOG_INFO, kFunction, u"Restoring deleted routes...");
  if (!m_routeTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"Not initialized(m_routeTable is NULL)");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  ROUTE_TABLE* snapshot = GetRoutingSnapshot(1);
  if (!snapshot) {
    U_LOG(U_LOG_ERROR, kFunction, u"Failed to retrieve routing table snapshot");
    return ERROR_NOT_FOUND;
  }
  AddressEntryTable* addrTable = GetIpAddrTableSnapshot(1);
  if (!addrTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"Failed to retrieve ipaddr table snapshot");
    return ERROR_NOT_FOUND;
  }
  // On-link routes first: a route through a gateway is refused while the subnet that reaches
  // the gateway is still missing, and the table's order need not put that subnet first.
  int result = 0;
  std::vector<bool> failed(deletedRoutes.size(), false);
  for (const bool throughGateway : {false, true}) {
    for (size_t i = 0; i < deletedRoutes.size(); ++i) {
      const RouteEntry& row = deletedRoutes[i];
      if (HasNextHop(row) != throughGateway) continue;
      LogRow(U_LOG_INFO, kFunction, u"Restoring deleted route", row);
      if (!IsIfaceIndexValid(row.InterfaceIndex, addrTable)) {
        U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"Interface Index no longer valid", row.InterfaceIndex));
        continue;
      }
      // The snapshot is taken before any row is created, so rows restored earlier in this loop are
      // not seen here.
      if (IsExistRouteInTable(&row, snapshot)) {
        U_LOG(U_LOG_INFO, kFunction, u"Route already exists in current table");
        continue;
      }
      RouteEntry restored = row;
      DWORD error = m_routeTable->CreateIpForwardEntry2(&restored);
      if (Gone(error)) {
        U_LOG(U_LOG_INFO, kFunction, u" Route was restored successfully");
      } else {
        U_LOG(U_LOG_ERROR, kFunction, u"Failed to restore route");
        if (result == 0) result = static_cast<int>(error);
        failed[i] = true;
      }
    }
  }
  RouteEntryList left;  // routes that could not be put back, for the next call
  for (size_t i = 0; i < deletedRoutes.size(); ++i)
    if (failed[i]) left.push_back(deletedRoutes[i]);
  deletedRoutes.swap(left);
  return result;
}

// Both steps always run, deleted routes first. It returns true only when each reports 0, and the
// safe list is emptied either way.
bool RoutingTablePatcher::RestoreAllRoutingChanges(DWORD skipIncludeRoutes) {
  U_LOG(U_LOG_INFO, u"RoutingTablePatcher::RestoreAllRoutingChanges", u"Restoring all routing changes...");
  safeRoutes.clear();
  int restored = RestoreDeletedRoutes();
  int removed = RemoveAddedRoutes(skipIncludeRoutes);
  return restored == 0 && removed == 0;
}
