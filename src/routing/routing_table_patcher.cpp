// The routing patcher's object, include interface, snapshots, include and exclude routes with
// conflict resolution, and the best-route lookups.
#include "routing/routing_table_patcher.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/exception.h"
#include "base/message_format.h"
#include "net/m_inet.h"
#include "routing/route_prefix.h"
#include "routing/routing_table_patcher_internal.h"

using namespace routing_patcher_detail;

// Snapshots are freed through the same route table that produced them. The route table itself is
// not deleted here, so the caller controls its lifetime.
RoutingTablePatcher::~RoutingTablePatcher() {
  if (m_routeTable) {
    if (m_routingSnapshot) m_routeTable->FreeIpForwardTable2(m_routingSnapshot);
    if (m_ipAddrTableSnapshot) m_routeTable->FreeIpAddrTable2(m_ipAddrTableSnapshot);
  }
}

// A null table fails and leaves any previously stored table in place.
bool RoutingTablePatcher::Init(CRouteTable* routeTable) {
  if (!routeTable) {
    U_LOG(U_LOG_ERROR, u"RoutingTablePatcher::Init", u"Initialization was failed, wrong argument");
    return false;
  }
  // Stored without taking ownership. Every later route-table call goes through it, and the methods
  // that check it fail with ERROR_CALL_NOT_IMPLEMENTED or return null while it is unset.
  m_routeTable = routeTable;
  return true;
}

int RoutingTablePatcher::SetIncludeIface(ULONG interfaceIndex) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::SetIncludeIface";
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"Set interface index for includes routes", interfaceIndex));
  const ULONG previous = m_includeIfaceIndex;
  m_includeIfaceIndex = interfaceIndex;
  // There is nothing to clean up on the first call (previous is 0), when the index is unchanged,
  // or before Init. The new index is stored in each of these cases.
  if (previous == 0 || previous == interfaceIndex || !m_routeTable) return 0;
  // A redial brings a new VPN interface. The routes added on the previous one went with it, as
  // its index is never given again; kept, the next verification would re-create them outside
  // the tunnel. The cached tables still show them, so a conflict search would split them.
  bool gone = true;
  // The previous interface counts as gone only if both families answer ERROR_NOT_FOUND. Any other
  // status, an error included, keeps its routes.
  for (ADDRESS_FAMILY family : {AF_INET6, AF_INET}) {
    MIB_IPINTERFACE_ROW row;
    memset(&row, 0, sizeof row);
    row.Family = family;
    row.InterfaceIndex = previous;
    if (m_routeTable->GetIpInterfaceEntry(&row) != ERROR_NOT_FOUND) gone = false;
  }
  if (gone) {
    const size_t before = addedRoutes.size();
    // Only routes recorded on the previous index are dropped from addedRoutes. Those on other
    // interfaces, such as exclude routes, stay.
    addedRoutes.erase(std::remove_if(addedRoutes.begin(), addedRoutes.end(),
                                     [previous](const RouteEntry& r) { return r.InterfaceIndex == previous; }),
                      addedRoutes.end());
    U_LOG(U_LOG_INFO, kFunction,
          formatMessage(u"%1, %2, %3", u"Previous include interface is gone with its routes", previous,
                        static_cast<unsigned>(before - addedRoutes.size())));
  }
  // Both snapshots are refreshed whenever the index actually changed, whether or not the old
  // interface was gone. Their results are not checked, and the call returns 0 either way.
  GetRoutingSnapshot(1);
  GetIpAddrTableSnapshot(1);
  return 0;
}

int RoutingTablePatcher::SetIncludeIface(const CString& address) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::SetIncludeIface";
  if (!m_routeTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"Not initialized(m_routeTable is NULL)");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  SOCKADDR_STORAGE parsed;
  memset(&parsed, 0, sizeof parsed);
  int length = sizeof parsed;
  if (sock_pton(address, reinterpret_cast<SOCKADDR*>(&parsed), &length) != 0) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Wrong address", address));
    return ERROR_BAD_ARGUMENTS;
  }
  AddressEntryTable* table = nullptr;
  // The address table is requested only for the parsed address's family.
  DWORD error = m_routeTable->GetIpAddrTable2(parsed.ss_family, &table);
  if (error != NO_ERROR || !table) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Failed to get IP address configuration(%1)", error));
    if (table) m_routeTable->FreeIpAddrTable2(table);
    // A success status that comes with no table is reported as ERROR_NOT_FOUND.
    return error != NO_ERROR ? static_cast<int>(error) : ERROR_NOT_FOUND;
  }
  int result = ERROR_NOT_FOUND;
  ULONG found = 0;
  for (ULONG i = 0; i < table->dwNumEntries; ++i) {
    const AddressEntry& entry = table->table[i];
    if (entry.Address.ss_family != parsed.ss_family) continue;
    // Addresses are compared over the family's full host prefix, so only an exact address match
    // counts.
    if (!CompareAddresses(&entry.Address, &parsed, HostAddressPrefix(parsed.ss_family))) continue;
    // result is 0 only after a first match, so a second match ends the scan with -1. No match at
    // all leaves ERROR_NOT_FOUND.
    if (result == 0) {
      result = -1;  // one address on two interfaces: neither can be told to be the tunnel's
      break;
    }
    result = 0;
    found = entry.InterfaceIndex;
  }
  // The table is freed on every path past the fetch, before delegating to the index form.
  m_routeTable->FreeIpAddrTable2(table);
  if (result != 0) return result;
  return SetIncludeIface(found);
}

void RoutingTablePatcher::SetResolveConflicts(DWORD resolveConflicts) { m_resolveConflicts = resolveConflicts; }

// Returns the cached routing table, fetching it when absent or when refresh is nonzero. The
// patcher owns it until the next refresh or the destructor frees it, so a pointer held across a
// refresh is no longer valid.
ROUTE_TABLE* RoutingTablePatcher::GetRoutingSnapshot(DWORD refresh) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::GetRoutingSnapshot";
  if (!m_routeTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"Not initialized (m_routeTable is NULL)");
    return nullptr;
  }
  if (refresh && m_routingSnapshot) {
    m_routeTable->FreeIpForwardTable2(m_routingSnapshot);
    m_routingSnapshot = nullptr;
  }
  if (m_routingSnapshot) return m_routingSnapshot;
  ROUTE_TABLE* table = nullptr;
  // On failure nothing is cached, including when refresh already released the old table, so the
  // next call fetches again.
  if (m_routeTable->GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR || !table) {
    U_LOG(U_LOG_ERROR, kFunction, u"Failed to get routing table");
    if (table) m_routeTable->FreeIpForwardTable2(table);
    return nullptr;
  }
  m_routingSnapshot = table;
  return table;
}

// Follows the same caching and ownership rules as GetRoutingSnapshot, for the address table of
// both families.
AddressEntryTable* RoutingTablePatcher::GetIpAddrTableSnapshot(DWORD refresh) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::GetIpAddrTableSnapshot";
  if (!m_routeTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"Not initialized (m_routeTable is NULL)");
    return nullptr;
  }
  if (refresh && m_ipAddrTableSnapshot) {
    m_routeTable->FreeIpAddrTable2(m_ipAddrTableSnapshot);
    m_ipAddrTableSnapshot = nullptr;
  }
  if (m_ipAddrTableSnapshot) return m_ipAddrTableSnapshot;
  AddressEntryTable* table = nullptr;
  if (m_routeTable->GetIpAddrTable2(AF_UNSPEC, &table) != NO_ERROR || !table) {
    U_LOG(U_LOG_ERROR, kFunction, u"Failed to get IP address table");
    if (table) m_routeTable->FreeIpAddrTable2(table);
    return nullptr;
  }
  m_ipAddrTableSnapshot = table;
  return table;
}

namespace {

// The row of an address form (every other field zero): 0, or 160 for a null address or a
// prefix its family does not have.
int RowOfAddress(LPCWSTR function, const SOCKADDR_STORAGE* address, UINT8 prefixLength, RouteEntry* row) {
  if (!address) {
    U_LOG(U_LOG_ERROR, function, u"Wrong 'address' argument. It cannot be null");
    return ERROR_BAD_ARGUMENTS;
  }
  if (PrefixCheck(address, prefixLength) != 0) {
    U_LOG(U_LOG_ERROR, function, formatMessage(u"%1, %2", u"Wrong prefix length", unsigned(prefixLength)));
    return ERROR_BAD_ARGUMENTS;
  }
  *row = RowFor(*address, prefixLength);
  return 0;
}

// The address and prefix length of a text form ("address[/length or netmask]"): 0 or 160.
int AddressOfText(LPCWSTR function, LPCWSTR adding, const CString& text, SOCKADDR_STORAGE* address,
                  UINT8* prefixLength) {
  // The text is logged under the caller's caption before parsing, so a text that fails to parse
  // still appears in the log.
  U_LOG(U_LOG_INFO, function, formatMessage(u"%1, %2", adding, text));
  // Zeroed first, so the parsed address keeps no leftover bytes beyond what AddressToSock writes.
  memset(address, 0, sizeof *address);
  if (AddressToSock(text, static_cast<size_t>(text.GetLength()), address, prefixLength) != 0) {
    U_LOG(U_LOG_ERROR, function, formatMessage(u"%1, %2", u"Bad argument", text));
    return ERROR_BAD_ARGUMENTS;
  }
  return 0;
}

}  // namespace

// ---- include routes ----

int RoutingTablePatcher::AddIncludeRoute(const SOCKADDR_STORAGE* address, UINT8 prefixLength) {
  RouteEntry row;
  const int result = RowOfAddress(u"RoutingTablePatcher::AddIncludeRoute", address, prefixLength, &row);
  // A failure to build the row is returned unchanged. Otherwise the row form does the rest.
  return result != 0 ? result : AddIncludeRoute(&row);
}

int RoutingTablePatcher::AddIncludeRoute(const CString& text) {
  SOCKADDR_STORAGE address;
  UINT8 prefixLength = 0;
  const int result =
      AddressOfText(u"RoutingTablePatcher::AddIncludeRoute", u"Adding include route...", text, &address, &prefixLength);
  return result != 0 ? result : AddIncludeRoute(&address, prefixLength);
}

int RoutingTablePatcher::AddIncludeRoute(const RouteEntry* route) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::AddIncludeRoute";
  if (!route) {
    U_LOG(U_LOG_ERROR, kFunction, u"Wrong arguments");
    return ERROR_BAD_ARGUMENTS;
  }
  LogRow(U_LOG_INFO, kFunction, u"Adding include route...", *route);
  // The route is logged before the initialization check, so even a call that fails here leaves a
  // trace.
  if (!m_routeTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"not initialized(m_routeTable is NULL)");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  int result = -1;
  try {
    RouteEntry include = *route;
    // The caller's next hop and interface are replaced: the include route always goes on-link
    // through the interface set by SetIncludeIface.
    memset(&include.NextHop, 0, sizeof include.NextHop);  // on-link
    include.InterfaceIndex = m_includeIfaceIndex;
    LogRow(U_LOG_INFO, kFunction, u"Adding include route", include);
    DWORD error = m_routeTable->CreateIpForwardEntry2(&include);
    if (error == NO_ERROR) {
      U_LOG(U_LOG_INFO, kFunction, u"Include route was added successfully");
      result = 0;
      // Recorded so that SetIncludeIface can drop it if its interface disappears.
      addedRoutes.push_back(include);
    } else {
      U_LOG(U_LOG_ERROR, kFunction, u"Adding include route was failed");
    }
    // The include route's own failure is the call's, whatever the conflict halves do: they
    // alone do not carry the prefix into the tunnel.
    const int includeError = error == NO_ERROR ? 0 : static_cast<int>(error);

    if (m_resolveConflicts) {
      U_LOG(U_LOG_INFO, kFunction, u"Searching conflicts with existent routes");
      // The cached snapshot is used without a refresh. If none can be fetched, it is null,
      // SearchAndResolveConflicts returns ERROR_BAD_ARGUMENTS, and that is only logged.
      ROUTE_TABLE* snapshot = GetRoutingSnapshot(0);
      RouteEntryList halves;
      // takeMetric 1 gives each half the include route's metric and age, in addition to its
      // interface and next hop.
      int status = SearchAndResolveConflicts(&include, snapshot, &halves, 1);
      if (status != 0) {
        U_LOG(U_LOG_ERROR, kFunction, u"Failed to resolve conflicts");
      } else {
        U_LOG(U_LOG_INFO, kFunction,
              formatMessage(u"%1, %2", u"Count of required additional routes for resolving conflicts",
                            static_cast<int>(halves.size())));
        for (RouteEntry& half : halves) {
          LogRow(U_LOG_INFO, kFunction, u"Adding include route (for conflict resolution)", half);
          if (m_routeTable->CreateIpForwardEntry2(&half) == NO_ERROR) {
            U_LOG(U_LOG_INFO, kFunction, u"Include route was added successfully");
            // A successful half sets result to 0 even if the include route failed. The
            // includeError check after the loop then puts the include route's error back.
            if (result != 0) result = 0;
            addedRoutes.push_back(half);
          } else {
            U_LOG(U_LOG_ERROR, kFunction, u"Adding include route was failed");
          }
        }
      }
    }
    // Worked cases: if the include fails and the halves succeed, the include error is returned. If
    // the include succeeds and every half fails, 0 is returned. A failed conflict search on its
    // own also leaves 0.
    if (includeError != 0) result = includeError;
  } catch (const UException& e) {
    // An UException yields its own code, and any other std::exception yields -1.
    result = e.getErrorCode();
    U_LOG(U_LOG_ERROR, kFunction, u"EXCEPTION caught: Exception");
  } catch (const std::exception& e) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Exception", e.what()));
    result = -1;
  }
  return result;
}

int RoutingTablePatcher::SearchAndResolveConflicts(const RouteEntry* route, const ROUTE_TABLE* table,
                                                   RouteEntryList* out, DWORD takeMetric) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::SearchAndResolveConflicts";
  if (!route || !table || !out) {
    U_LOG(U_LOG_ERROR, kFunction, u"Wrong arguments");
    return ERROR_BAD_ARGUMENTS;
  }
  // Appends to out without clearing it. With valid arguments the result is 0, even when nothing
  // conflicts or a split fails.
  for (ULONG i = 0; i < table->dwNumEntries; ++i) {
    const RouteEntry& row = table->table[i];
    if (row.Destination.ss_family != route->Destination.ss_family) continue;
    // Only rows at least as specific as the route can conflict, because a row with a shorter
    // prefix already loses to the route by longest-prefix match.
    if (row.PrefixLength < route->PrefixLength) continue;
    // The row must fall inside the route's prefix, compared over the route's prefix length.
    if (!CompareAddresses(&row.Destination, &route->Destination, route->PrefixLength)) continue;
    if (ULogEnabled(U_LOG_WARNING))
      U_LOG(U_LOG_WARNING, kFunction,
            formatMessage(u"%1, %2, %3", u"Found route with matched destination", FormatRouteRow(route),
                          FormatRouteRow(&row)));
    // A row on the route's own interface already sends traffic where the route does.
    if (row.InterfaceIndex == route->InterfaceIndex) {
      U_LOG(U_LOG_INFO, kFunction, u"They have same iface index, skip it...");
      continue;
    }
    if (ULogEnabled(U_LOG_WARNING))
      U_LOG(U_LOG_WARNING, kFunction,
            formatMessage(u"%1, %2, %3", u"Conflict routes were found", FormatRouteRow(route), FormatRouteRow(&row)));
    RouteEntryList split;
    // Splitting gives routes one bit longer than the row, so they beat it by prefix length while
    // covering exactly what it covered. A row that cannot be split is skipped, which does not end
    // the search.
    if (SplitRoute(&row, &split) != 0) {
      LogRow(U_LOG_ERROR, kFunction, u"Cannot split route", row);
      continue;
    }
    for (RouteEntry& half : split) {
      if (takeMetric) {
        half.Metric = route->Metric;
        half.Age = route->Age;
      }
      half.InterfaceIndex = route->InterfaceIndex;
      half.NextHop = route->NextHop;
      out->push_back(half);
      LogRow(U_LOG_WARNING, kFunction, u"Adding route as conflict resolving", half);
    }
  }
  return 0;
}

// Splits a route into two routes one bit longer. A host route cannot get longer, so it instead
// becomes a copy with metric 1, and -1 is returned when its metric is already 1 or less.
int RoutingTablePatcher::SplitRoute(const RouteEntry* route, RouteEntryList* out) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::SplitRoute";
  if (!route || !out) {
    U_LOG(U_LOG_ERROR, kFunction, u"Wrong arguments");
    return ERROR_BAD_ARGUMENTS;
  }
  const ADDRESS_FAMILY family = route->Destination.ss_family;
  if (family != AF_INET && family != AF_INET6) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Unknown family", unsigned(family)));
    return ERROR_BAD_ARGUMENTS;
  }
  LogRow(U_LOG_INFO, kFunction, u"Original route", *route);
  const unsigned hostLength = family == AF_INET ? 32 : 128;
  if (route->PrefixLength == hostLength) {
    if (route->Metric <= 1) return -1;  // nothing can be preferred to it
    RouteEntry copy = *route;
    copy.Metric = 1;
    out->push_back(copy);
    LogRow(U_LOG_INFO, kFunction, u"Adding to array route with smaller metric", copy);
    return 0;
  }
  // k is the new prefix length. A length already past the family's host length, such as 33 for
  // IPv4, makes k too big, and the call fails.
  const unsigned k = route->PrefixLength + 1u;
  if (k > hostLength) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Wrong new prefix argument", k));
    return ERROR_BAD_ARGUMENTS;
  }
  // The first half keeps the row's destination bytes unchanged, with prefix k.
  RouteEntry first = *route;
  first.PrefixLength = static_cast<UINT8>(k);
  out->push_back(first);
  LogRow(U_LOG_INFO, kFunction, u"First route of split result", first);
  RouteEntry second = first;
  AddressBytes(second.Destination)[(k - 1) / 8] |= static_cast<BYTE>(0x80u >> ((k - 1) % 8));
  out->push_back(second);
  LogRow(U_LOG_INFO, kFunction, u"Second route of split result", second);
  return 0;
}

// ---- exclude routes ----

int RoutingTablePatcher::AddExcludeRoute(const SOCKADDR_STORAGE* address, UINT8 prefixLength) {
  RouteEntry row;
  const int result = RowOfAddress(u"RoutingTablePatcher::AddExcludeRoute", address, prefixLength, &row);
  return result != 0 ? result : AddExcludeRoute(&row);
}

int RoutingTablePatcher::AddExcludeRoute(const CString& text) {
  SOCKADDR_STORAGE address;
  UINT8 prefixLength = 0;
  const int result =
      AddressOfText(u"RoutingTablePatcher::AddExcludeRoute", u"Adding exclude route...", text, &address, &prefixLength);
  return result != 0 ? result : AddExcludeRoute(&address, prefixLength);
}

int RoutingTablePatcher::AddExcludeRoute(const RouteEntry* route) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::AddExcludeRoute";
  if (!route) {
    U_LOG(U_LOG_ERROR, kFunction, u"Wrong arguments");
    return ERROR_BAD_ARGUMENTS;
  }
  LogRow(U_LOG_INFO, kFunction, u"Adding exclude route...", *route);
  if (!m_routeTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"Not initialized(m_routeTable is NULL)");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  int result = -1;
  try {
    // The snapshot is refreshed so the lookup sees the routing table as it is now.
    ROUTE_TABLE* snapshot = GetRoutingSnapshot(1);
    RouteEntry exclude = *route;
    // Include-interface routes are skipped, so the exclude route copies the path the destination
    // takes outside the tunnel. No U_SKIP_REMOVED_ROUTES is passed, so when the table has no match
    // the removed routes are searched too.
    if (GetBestRouteToDestination(&exclude, snapshot, U_SKIP_INCLUDE_ROUTES) != 0)
      throw UException(ERROR_NOT_FOUND, UCutSourcePath(__FILE__), kFunction, __LINE__, u"EXCEPTION - %s, %s",
                       u"Cannot find route for exclude destination", static_cast<LPCWSTR>(FormatRouteRow(route)));
    // The lookup overwrote the whole entry with the matched row. The exclude's own destination and
    // prefix are put back, while the row's interface, next hop and metric are kept.
    exclude.Destination = route->Destination;
    exclude.PrefixLength = route->PrefixLength;
    LogRow(U_LOG_INFO, kFunction, u"Adding exclude route", exclude);
    DWORD error = m_routeTable->CreateIpForwardEntry2(&exclude);
    if (error != NO_ERROR)
      throw UException(static_cast<int>(error), UCutSourcePath(__FILE__), kFunction, __LINE__, u"EXCEPTION - %s",
                       u"Adding exclude route was failed");
    U_LOG(U_LOG_INFO, kFunction, u"Exclude route was added successfully");
    // Recorded only on success. A failure reaches the catch as an UException whose code becomes
    // the result: ERROR_NOT_FOUND for a missing route, or the creation status.
    addedRoutes.push_back(exclude);
    result = 0;
  } catch (const UException& e) {
    result = e.getErrorCode();
    U_LOG(U_LOG_ERROR, kFunction, u"EXCEPTION caught: RoutingTablePatcher::AddExcludeRoute - EXCEPTION");
  } catch (const std::exception& e) {
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"%1, %2", u"RoutingTablePatcher::AddExcludeRoute - EXCEPTION", e.what()));
    result = -1;
  }
  return result;
}

// ---- best route ----

namespace {

// The lookups' replacement rule: a longer prefix wins; an equal one wins with a strictly lower
// metric, unless it is a default route and the candidate is not. Ties keep the candidate.
bool Replaces(const RouteEntry& row, const RouteEntry* candidate) {
  // The first match always becomes the candidate.
  if (!candidate) return true;
  if (row.PrefixLength > candidate->PrefixLength) return true;
  return row.PrefixLength == candidate->PrefixLength && row.Metric < candidate->Metric &&
         !(IsDefaultRoute(&row) && !IsDefaultRoute(candidate));
}

}  // namespace

// Finds the best row whose prefix contains the route's destination and copies that whole row over
// *route. Callers that need their own destination back must restore it.
int RoutingTablePatcher::GetBestRouteToDestination(RouteEntry* route, const ROUTE_TABLE* table, DWORD flags) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::GetBestRouteToDestination";
  if (!table) {
    U_LOG(U_LOG_ERROR, kFunction, u"ROUTE_TABLE argument cannot be NULL");
    return ERROR_BAD_ARGUMENTS;
  }
  if (!route) {
    U_LOG(U_LOG_ERROR, kFunction, u"Destination argument cannot be NULL");
    return ERROR_BAD_ARGUMENTS;
  }
  const RouteEntry* primary = nullptr;
  const RouteEntry* secondary = nullptr;
  for (ULONG i = 0; i < table->dwNumEntries; ++i) {
    const RouteEntry& row = table->table[i];
    if (row.Destination.ss_family != route->Destination.ss_family) continue;
    const RouteEntry** candidate;
    // U_SKIP_LINK_ROUTES is tested first, so with both flags set only on-link rows are skipped
    // here.
    if (flags & U_SKIP_LINK_ROUTES) {
      if (!HasNextHop(row)) continue;
      candidate = &primary;
    } else if (flags & U_SKIP_INCLUDE_ROUTES) {
      if (row.InterfaceIndex == m_includeIfaceIndex) continue;
      candidate = &primary;
    } else {
      // With no flag, on-link rows compete separately from gateway rows, and any on-link match
      // wins over every gateway match regardless of prefix. For example, an on-link /8 beats a
      // gateway /24.
      candidate = HasNextHop(row) ? &secondary : &primary;
    }
    // Matched over the row's prefix length, so the destination must lie inside the row's prefix.
    if (!CompareAddresses(&route->Destination, &row.Destination, row.PrefixLength)) continue;
    // Ties keep the earlier row in table order.
    if (Replaces(row, *candidate)) *candidate = &row;
  }
  if (primary || secondary) {
    *route = primary ? *primary : *secondary;
    return 0;
  }
  int result = -1;
  // Without U_SKIP_REMOVED_ROUTES, deletedRoutes is searched next. With that flag, or when that
  // search also fails, the result is nonzero and *route is left unchanged.
  if (!(flags & U_SKIP_REMOVED_ROUTES)) {
    U_LOG(U_LOG_INFO, kFunction, u"no best destination found in current table, lookup in removed routes");
    result = GetBestRouteToDestinationFromArray(route, deletedRoutes, flags);
    if (result == 0) return 0;
  }
  LogRow(U_LOG_ERROR, kFunction, u"Failed to find best route", *route);
  return result;
}

// Applies the same selection to a saved list, newest entry first, but each row's interface must
// still pass IsIfaceIndexValid against a freshly fetched address table.
int RoutingTablePatcher::GetBestRouteToDestinationFromArray(RouteEntry* route, const RouteEntryList& list,
                                                            DWORD flags) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::GetBestRouteToDestinationFromArray";
  U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"%1, %2", u"Enter", static_cast<int>(flags)));
  if (!route) {
    U_LOG(U_LOG_ERROR, kFunction, u"Destination argument cannot be NULL");
    return ERROR_BAD_ARGUMENTS;
  }
  if (!m_routeTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"Not initialized(m_routeTable is NULL)");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  AddressEntryTable* addrTable = nullptr;
  // The address table is fetched fresh, not taken from the snapshot, and is freed on every path
  // after this point.
  DWORD error = m_routeTable->GetIpAddrTable2(AF_UNSPEC, &addrTable);
  if (error != NO_ERROR || !addrTable) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Failed to get interface table", error));
    if (addrTable) m_routeTable->FreeIpAddrTable2(addrTable);
    // A failing status and a missing table both give ERROR_NOT_FOUND.
    return ERROR_NOT_FOUND;
  }
  const RouteEntry* primary = nullptr;
  const RouteEntry* secondary = nullptr;
  // Because the newest entry comes first and ties keep the current candidate, the most recently
  // saved of several equal rows wins.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {  // the newest saved row first
    const RouteEntry& row = *it;
    LogRow(U_LOG_DEBUG, kFunction, u"Checking removed route", row);
    if (row.Destination.ss_family != route->Destination.ss_family) {
      U_LOG(U_LOG_DEBUG, kFunction, u"Skipping unmatched address family");
      continue;
    }
    // Unlike in the table lookup, each flag filters here on its own, so both can apply at once.
    if ((flags & U_SKIP_LINK_ROUTES) && !HasNextHop(row)) {
      U_LOG(U_LOG_DEBUG, kFunction, u"Skipping Link Routes -- U_SKIP_LINK_ROUTES");
      continue;
    }
    if ((flags & U_SKIP_INCLUDE_ROUTES) && row.InterfaceIndex == m_includeIfaceIndex) {
      U_LOG(U_LOG_DEBUG, kFunction, u"Skipping Include Routes -- U_SKIP_INCLUDE_ROUTES");
      continue;
    }
    if (!IsIfaceIndexValid(row.InterfaceIndex, addrTable)) {
      U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"%1, %2", u"Interface Index no longer valid", row.InterfaceIndex));
      continue;
    }
    if (!CompareAddresses(&route->Destination, &row.Destination, row.PrefixLength)) continue;
    // With U_SKIP_LINK_ROUTES, every remaining row has a next hop, and all of them compete as
    // primary. Otherwise on-link rows are primary and gateway rows secondary, with primary winning
    // as in the table lookup.
    if ((flags & U_SKIP_LINK_ROUTES) || !HasNextHop(row)) {
      if (Replaces(row, primary)) {
        primary = &row;
        U_LOG(U_LOG_DEBUG, kFunction, u"Found Link-Route Match");
      }
    } else if (Replaces(row, secondary)) {
      secondary = &row;
      LogRow(U_LOG_DEBUG, kFunction, u"Found Match", row);
    }
  }
  m_routeTable->FreeIpAddrTable2(addrTable);
  if (!primary && !secondary) return -1;
  *route = primary ? *primary : *secondary;
  return 0;
}
