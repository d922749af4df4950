// UIpForwardTable: construction, table access, caches and lists, route patching, deleting and
// shadowing conflicting routes, and the restore on disconnect.
#include "routing/ip_forward_table.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "base/message_format.h"
#include "net/m_inet.h"
#include "routing/ip_forward_util.h"
#include "routing/net_io_api_route_table.h"
#include "routing/ws_control_route_table.h"

using namespace ipfwd;

namespace {

// Wrapping the code makes formatMessage print it as hexadecimal.
UMessageFormat::Hex64 HexCode(DWORD code) { return UMessageFormat::Hex64{code}; }

// Rows are released with free, so every row in these lists must come from malloc; the list is
// emptied so a second call does nothing.
void FreeRows(UArray<MIB_IPFORWARDROW*>& rows) {
  for (int i = 0; i < rows.GetSize(); ++i) free(rows[i]);
  rows.RemoveAll();
}

// Shifts the later pointers down one slot and shortens the list, keeping order. The row at index
// is not freed, so the caller frees it first or has handed it elsewhere. Example: [a, b, c] at
// index 1 becomes [a, c].
void RemoveAt(UArray<MIB_IPFORWARDROW*>& rows, int index) {
  for (int i = index; i + 1 < rows.GetSize(); ++i) rows[i] = rows[i + 1];
  rows.SetSize(rows.GetSize() - 1);
}

// The same shift for plain values, used by the address lists.
template <typename T>
void RemoveValueAt(UArray<T>& values, int index) {
  for (int i = index; i + 1 < values.GetSize(); ++i) values[i] = values[i + 1];
  values.SetSize(values.GetSize() - 1);
}

}  // namespace

UIpForwardTable::UIpForwardTable() {
  WSADATA data;
  // The result is kept so the destructor calls WSACleanup only when this startup succeeded.
  m_winsockStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

UIpForwardTable::~UIpForwardTable() {
  m_snapshot.reset();
  m_pRouteTable.reset();
  m_ipAddrTable.reset();
  // The off-subnet adapter list points into m_initialAdaptersInfo, so it is emptied before that
  // buffer is released.
  m_offSubnetGatewayAdapters.RemoveAll();
  m_initialAdaptersInfo.reset();
  // Rows still listed (no restore ran) are freed here too rather than leaked.
  FreeRows(m_addedRoutes);
  FreeRows(m_removedRoutes);
  if (m_winsockStarted) WSACleanup();
}

// The NetIO route table is tried first and the WsControl one only when its Init fails.
// m_pRouteTable keeps a helper only after a successful Init and is null after both fail, which the
// methods below check before touching the tables.
bool UIpForwardTable::Initialize() {
  static const LPCWSTR kFunction = u"UIpForwardTable::Initialize";
  std::unique_ptr<CRouteTable> table(new (std::nothrow) CNetIOApiRouteTable());
  if (!table) {
    U_LOG(U_LOG_ERROR, kFunction, u"Could not create route table helper");
    return false;
  }
  if (table->Init()) {
    m_pRouteTable = std::move(table);
    return true;
  }
  table.reset(new (std::nothrow) CWsControlRouteTable());
  if (!table) {
    U_LOG(U_LOG_ERROR, kFunction, u"Could not create route table helper");
    return false;
  }
  if (table->Init()) {
    m_pRouteTable = std::move(table);
    return true;
  }
  U_LOG(U_LOG_ERROR, kFunction, u"Could not init route table helper");
  m_pRouteTable.reset();
  return false;
}

// ---- Table access

PMIB_IPFORWARDTABLE UIpForwardTable::LoadIpForwardTable() {
  // Two calls: a size query with no buffer, which must answer ERROR_INSUFFICIENT_BUFFER with a
  // nonzero size, then a sorted read into a malloc'd buffer that the caller frees.
  static const LPCWSTR kFunction = u"UIpForwardTable::LoadIpForwardTable";
  if (!m_pRouteTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"m_pRouteTable == NULL");
    return nullptr;
  }
  ULONG size = 0;
  DWORD rc = m_pRouteTable->GetIpForwardTable(nullptr, &size, FALSE);
  if (rc != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Failed to get IP forwarding table (error: %1)", HexCode(rc)));
    return nullptr;
  }
  // The table can grow between the size query and the read; the helper then answers
  // ERROR_INSUFFICIENT_BUFFER with the new size, and up to five buffers are tried. Any other error
  // ends the loop.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto* table = static_cast<PMIB_IPFORWARDTABLE>(malloc(size));
    if (!table) {
      U_LOG(U_LOG_ERROR, kFunction, u"Failed allocate memory");
      return nullptr;
    }
    rc = m_pRouteTable->GetIpForwardTable(table, &size, TRUE);
    if (rc == NO_ERROR) return table;
    free(table);
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Failed to get IP forwarding table (error: %1)", HexCode(rc)));
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
  }
  return nullptr;
}

PMIB_IPADDRTABLE UIpForwardTable::GetIpAddrTable(BOOL order) {
  return static_cast<PMIB_IPADDRTABLE>(ReadSized(
      u"UIpForwardTable::GetIpAddrTable", u"Failed to get IP address table (GetIpAddrTable error: %1)", false,
      [&](void* buffer, ULONG* size) {
        return m_pRouteTable->GetIpAddrTable(static_cast<PMIB_IPADDRTABLE>(buffer), size, order);
      }));
}

// The adapters query may answer its size query with ERROR_BUFFER_OVERFLOW, so overflowToo is true
// here and false for the address table.
PIP_ADAPTER_INFO UIpForwardTable::GetAdaptersInfo() {
  return static_cast<PIP_ADAPTER_INFO>(ReadSized(
      u"UIpForwardTable::GetAdaptersInfo", u"Failed to get network adapters info (GetAdaptersInfo error: %1)", true,
      [&](void* buffer, ULONG* size) {
        return m_pRouteTable->GetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(buffer), size);
      }));
}

// The shared two-call read: read is called once with no buffer to learn the size, then once into a
// malloc'd buffer of that size, which the caller owns and frees. There is a single attempt, so a
// table that grows between the calls fails with the failure text, its %1 filled with the hex code.
void* UIpForwardTable::ReadSized(LPCWSTR function, LPCWSTR failure, bool overflowToo,
                                 const std::function<DWORD(void*, ULONG*)>& read) {
  if (!m_pRouteTable) {
    U_LOG(U_LOG_ERROR, function, u"m_pRouteTable == NULL");
    return nullptr;
  }
  ULONG size = 0;
  DWORD rc = read(nullptr, &size);
  // ERROR_BUFFER_OVERFLOW counts as a size answer only with overflowToo set, and an answer of size
  // 0 fails either way.
  const bool sized = rc == ERROR_INSUFFICIENT_BUFFER || (overflowToo && rc == ERROR_BUFFER_OVERFLOW);
  if (!sized || size == 0) {
    U_LOG(U_LOG_ERROR, function, formatMessage(failure, HexCode(rc)));
    return nullptr;
  }
  void* buffer = malloc(size);
  if (!buffer) {
    U_LOG(U_LOG_ERROR, function, u"Failed to allocate memory");
    return nullptr;
  }
  rc = read(buffer, &size);
  if (rc != NO_ERROR) {
    U_LOG(U_LOG_ERROR, function, formatMessage(failure, HexCode(rc)));
    free(buffer);
    return nullptr;
  }
  return buffer;
}

// Asks for IPv4 adapters with no flags. Only ERROR_BUFFER_OVERFLOW is accepted from the size
// query, and the codes are logged in decimal rather than through HexCode.
PIP_ADAPTER_ADDRESSES UIpForwardTable::GetAdaptersAddresses() {
  static const LPCWSTR kFunction = u"UIpForwardTable::GetAdaptersAddresses";
  if (!m_pRouteTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"m_pRouteTable == NULL");
    return nullptr;
  }
  ULONG size = 0;
  DWORD rc = m_pRouteTable->GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size);
  if (rc != ERROR_BUFFER_OVERFLOW) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"GetAdaptersAddresses 1 failed (error %1)", rc));
    return nullptr;
  }
  auto* list = static_cast<PIP_ADAPTER_ADDRESSES>(malloc(size));
  if (!list) {
    U_LOG(U_LOG_ERROR, kFunction, u"malloc failed");
    return nullptr;
  }
  rc = m_pRouteTable->GetAdaptersAddresses(AF_INET, 0, nullptr, list, &size);
  if (rc != NO_ERROR) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"GetAdaptersAddresses 2 failed (error %1)", rc));
    free(list);
    return nullptr;
  }
  return list;
}

// Searches the cached address table, not the live one, so the answer is only as current as the
// last CacheIPAddressTable. 0 means no cache or no match, and callers take 0 as not found.
DWORD UIpForwardTable::GetInterfaceIndexByAddress(DWORD address) const {
  if (!m_ipAddrTable) return 0;
  for (DWORD i = 0; i < m_ipAddrTable->dwNumEntries; ++i)
    if (m_ipAddrTable->table[i].dwAddr == address) return m_ipAddrTable->table[i].dwIndex;
  return 0;
}

DWORD UIpForwardTable::InetAddrFromWide(LPCWSTR text) {
  // A dotted address is at most 15 characters; a longer text is read no further than this.
  constexpr int kMax = 63;
  char narrow[kMax + 1] = {};
  if (text)
    for (int i = 0; i < kMax && text[i]; ++i) narrow[i] = static_cast<char>(text[i] & 0xFF);
  return inet_addr(narrow);
}

// ---- Snapshot and caches

bool UIpForwardTable::MakeSnapshot() {
  // The previous snapshot is released first; when the load fails the snapshot stays null and false
  // is returned.
  m_snapshot.reset(LoadIpForwardTable());
  return m_snapshot != nullptr;
}

int UIpForwardTable::CacheIPAddressTable() {
  // The cache is replaced even when the read fails, leaving it null; 1 is returned either way, and
  // interface lookups then give 0.
  m_ipAddrTable.reset(GetIpAddrTable(TRUE));
  U_LOG(U_LOG_INFO, u"UIpForwardTable::CacheIPAddressTable", u"Cache IP address table");
  LogIpAddressTable();
  return 1;
}

bool UIpForwardTable::CacheInitialIPAddressTable() {
  // Only the first call reads the adapters. Later calls return false and keep the state first
  // seen, which the restore uses to judge default routes through off-subnet gateways.
  if (m_initialAdaptersInfo) return false;
  m_offSubnetGatewayAdapters.RemoveAll();
  m_initialAdaptersInfo.reset(GetAdaptersInfo());
  // The adapters form a linked list inside one buffer, so the pointers added below stay valid only
  // while m_initialAdaptersInfo holds it.
  for (const IP_ADAPTER_INFO* adapter = m_initialAdaptersInfo.get(); adapter; adapter = adapter->Next) {
    if (!GwInDifferentSubnet(adapter)) continue;
    U_LOG(U_LOG_INFO, u"UIpForwardTable::CacheInitialIPAddressTable",
          formatMessage(u"Interface %1 has GW not in local subnet", adapter->Index));
    m_offSubnetGatewayAdapters.Add(adapter);
  }
  return true;
}

bool UIpForwardTable::GwInDifferentSubnet(const IP_ADAPTER_INFO* adapter) const {
  if (!adapter) return false;
  if (adapter->GatewayList.Next || adapter->IpAddressList.Next)
    U_LOG(U_LOG_WARNING, u"UIpForwardTable::GwInDifferentSubnet",
          formatMessage(u"Adapter with index %1 has more than one address/gateway. Currently such configurations are "
                        u"not fully supported and such systems may have some issues related to routing table "
                        u"manipulation",
                        adapter->Index));
  const DWORD gateway = AdapterAddress(adapter->GatewayList.IpAddress);
  const DWORD address = AdapterAddress(adapter->IpAddressList.IpAddress);
  const DWORD mask = AdapterAddress(adapter->IpAddressList.IpMask);
  return (gateway & mask) != (address & mask);
}

// ---- Lists

int UIpForwardTable::AddLocalDNSAddress(DWORD address) {
  // Duplicates are allowed; RemoveLocalDNSAddress drops every copy.
  m_localDNSAddresses.Add(address);
  return 1;
}

void UIpForwardTable::RemoveLocalDNSAddress(DWORD address) {
  // Walks backward so removing an entry does not skip the one shifted into its slot.
  for (int i = m_localDNSAddresses.GetSize() - 1; i >= 0; --i)
    if (m_localDNSAddresses[i] == address) RemoveValueAt(m_localDNSAddresses, i);
}

void UIpForwardTable::AddEphemeralExclusionAddress(DWORD address) {
  // No duplicates are kept, so removal can stop at the first match.
  if (Contains(m_ephemeralExclusions, address)) return;
  U_LOG(U_LOG_DEBUG, u"UIpForwardTable::AddEphemeralExclusionAddress",
        formatMessage(u"%1, %2", u"Adding address", IPAddrToString(address)));
  m_ephemeralExclusions.Add(address);
}

void UIpForwardTable::RemoveEphemeralExclusionAddress(DWORD address) {
  for (int i = 0; i < m_ephemeralExclusions.GetSize(); ++i) {
    if (m_ephemeralExclusions[i] != address) continue;
    U_LOG(U_LOG_DEBUG, u"UIpForwardTable::RemoveEphemeralExclusionAddress",
          formatMessage(u"%1, %2", u"Removing address", IPAddrToString(address)));
    RemoveValueAt(m_ephemeralExclusions, i);
    return;
  }
}

int UIpForwardTable::SetDisconnectedInterfaces(const UArray<DWORD>& indexes) {
  // The list is replaced, not merged; the return value is always 0.
  m_disconnectedInterfaces.RemoveAll();
  for (int i = 0; i < indexes.GetSize(); ++i) m_disconnectedInterfaces.Add(indexes[i]);
  return 0;
}

// ---- Patching

bool UIpForwardTable::PatchRouteTable(BOOL bUseCachedoriginalTable, DWORD net_addr, DWORD net_mask,
                                      DWORD net_gateway, BOOL bPublicRoute, DWORD dwForwardMetric,
                                      const UIpSubnetArray* exclusionSubnets) {
  // Two paths. A public route copies the row of the best existing route to the destination onto
  // the new network and records it in m_addedRoutes. A VPN route first walks the live table
  // deleting rows that would override it, recording each deletion in m_removedRoutes for the
  // restore, then adds the route through net_gateway on the interface owning that address. True
  // also covers the cases where nothing needed adding.
  static const LPCWSTR kFunction = u"UIpForwardTable::PatchRouteTable";
  U_LOG(U_LOG_DEBUG, kFunction,
        formatMessage(u"bUseCachedoriginalTable %1, net_addr %2, net_mask %3, net_gateway %4, bPublicRoute %5, "
                      u"dwForwardMetric %6",
                      static_cast<int>(bUseCachedoriginalTable), IPAddrToString(net_addr), IPAddrToString(net_mask),
                      IPAddrToString(net_gateway), static_cast<int>(bPublicRoute), dwForwardMetric));
  const DWORD net = net_addr & net_mask;
  if (!m_pRouteTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"Invalid argument - m_pRouteTable");
    return false;
  }
  if (bUseCachedoriginalTable) U_LOG(U_LOG_WARNING, kFunction, u"called with UseCachedTable = TRUE. Obsoleted");
  // The live table is always read; the cached-table flag is only logged.
  UHeapPtr<MIB_IPFORWARDTABLE> table(LoadIpForwardTable());
  if (!table) {
    U_LOG(U_LOG_ERROR, kFunction, u"Invalid argument - pTable");
    return false;
  }
  // Used below to keep host routes to an interface's own address.
  const IPv4AddressEntries addresses(m_pRouteTable.get());
  DWORD result = static_cast<DWORD>(-1);
  if (bPublicRoute) {
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      // Any row with the same network and mask counts, whatever its gateway, so an existing public
      // route is never replaced.
      if (table->table[i].dwForwardDest == net && table->table[i].dwForwardMask == net_mask) {
        U_LOG(U_LOG_INFO, kFunction, u"Public record exists");
        return true;
      }
    }
    // The limited broadcast address gets no public route and still counts as success.
    if (net == kLimitedBroadcast) return true;
    DWORD localSubnet = 0;
    UHeapPtr<MIB_IPFORWARDROW> row(GetBestRouteToDestination(table.get(), net, net_gateway, 0, &localSubnet, 0));
    U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"Route in local subnet", static_cast<int>(localSubnet)));
    if (!row) {
      U_LOG(U_LOG_WARNING, kFunction,
            formatMessage(u"Public route to %1 not created - gateway not found", IPAddrToString(net)));
      return false;
    }
    // The best route's row is reused, so the new route keeps its interface and next hop; only
    // destination, mask, metric, protocol and type change.
    row->dwForwardDest = net;
    row->dwForwardMask = net_mask;
    row->dwForwardMetric1 = dwForwardMetric;
    row->dwForwardProto = MIB_IPPROTO_NETMGMT;
    row->dwForwardType = MIB_IPROUTE_TYPE_DIRECT;
    result = m_pRouteTable->CreateIpForwardEntry(row.get());
    if (result != NO_ERROR) {
      U_LOG(U_LOG_WARNING, kFunction,
            formatMessage(u"Failed to create IP forward entry (result: %1). Will retry", result));
      // The second try clears the extra fields, then SetIpForwardEntry is tried; a row it accepts
      // is recorded like a created one, so the restore deletes it.
      row->dwForwardPolicy = row->dwForwardAge = 0;
      row->dwForwardMetric2 = row->dwForwardMetric3 = row->dwForwardMetric4 = row->dwForwardMetric5 = 0;
      result = m_pRouteTable->CreateIpForwardEntry(row.get());
      if (result != NO_ERROR) {
        U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Failed to create IP forward entry (result: %1)", result));
        result = m_pRouteTable->SetIpForwardEntry(row.get());
        U_LOG(U_LOG_INFO, kFunction, formatMessage(u"SetIpForwardEntry returned %1)", result));
      }
    }
    // release hands the row to m_addedRoutes, whose rows FreeRows frees.
    if (result == NO_ERROR) m_addedRoutes.Add(row.release());
    return result == NO_ERROR;
  }

  // Found from the cached address table, so the VPN address must be cached; 0 stops the route from
  // being added below, though the conflict scan still runs first.
  const DWORD vpnIf = GetInterfaceIndexByAddress(net_gateway);
  bool skip = false;
  for (int i = static_cast<int>(table->dwNumEntries) - 1; i >= 0; --i) {
    MIB_IPFORWARDROW& x = table->table[i];
    U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"%1, %2", u"Check next route:", FormatIpForwardRow(&x)));
    // Rows with this bit of metric5 set are never taken as the covering VPN route and are not
    // spared for having a wider mask.
    const bool metric5Marked = (x.dwForwardMetric5 & 0x01000000) != 0;
    if ((net & x.dwForwardMask) == (x.dwForwardDest & x.dwForwardMask) && MaskAtMost(x.dwForwardMask, net_mask) &&
        !ThroughLoopback(x.dwForwardNextHop)) {
      U_LOG(U_LOG_DEBUG, kFunction, u"New route is completely within an existing route on VPN interface");
      if (x.dwForwardIfIndex == vpnIf && (x.dwForwardNextHop == net_gateway || x.dwForwardNextHop == 0) &&
          !metric5Marked) {
        U_LOG(U_LOG_INFO, kFunction, u"Found wider route with correct gateway - skip adding new route");
        skip = true;
      } else {
        U_LOG(U_LOG_DEBUG, kFunction,
              u"Found wider route but route is not on VPN interface or does not have the correct gateway");
      }
    }
    if ((net_mask & x.dwForwardMask & x.dwForwardDest) != net || ThroughLoopback(x.dwForwardNextHop)) continue;
    // Rows on interface index 1, which the log names loopback, are kept.
    if (x.dwForwardIfIndex == 1) {
      U_LOG(U_LOG_DEBUG, kFunction, u"Skip loopback");
      continue;
    }
    const bool host = x.dwForwardMask == kHostMask;
    if (host && addresses.Holds(x.dwForwardIfIndex, x.dwForwardDest)) continue;
    if (!MaskAtMost(net_mask, x.dwForwardMask) && !metric5Marked) {
      U_LOG(U_LOG_DEBUG, kFunction, u"Skip wider mask");
      continue;
    }
    if (host) {
      // The host route to the VPN gateway itself on the VPN interface is kept: it is how the
      // gateway is reached.
      if (x.dwForwardDest == net_gateway && x.dwForwardIfIndex == vpnIf) continue;
      if (Contains(m_localDNSAddresses, x.dwForwardDest)) {
        U_LOG(U_LOG_DEBUG, kFunction, u"Conflicting routes in exclusion list");
        continue;
      }
    }
    if (InSubnets(exclusionSubnets, x.dwForwardDest, x.dwForwardMask)) {
      U_LOG(U_LOG_DEBUG, kFunction, u"Conflicting routes in exclusion subnet list");
      continue;
    }
    // An identical route already present is neither deleted nor added again.
    if (x.dwForwardDest == net && x.dwForwardMask == net_mask &&
        (x.dwForwardNextHop == net_gateway || x.dwForwardNextHop == 0) && x.dwForwardMetric1 == dwForwardMetric &&
        x.dwForwardIfIndex == vpnIf) {
      skip = true;
      U_LOG(U_LOG_DEBUG, kFunction, u"Skip conflicting route cause it's the same");
      continue;
    }
    // A row with a smaller metric1 is kept, and metric1 0 counts only when 9999 is asked: asking
    // 1, a row of metric 0 is deleted; asking 9999, it is kept.
    if ((dwForwardMetric == 9999 || x.dwForwardMetric1 != 0) && x.dwForwardMetric1 < dwForwardMetric) {
      U_LOG(U_LOG_INFO, kFunction,
            formatMessage(u"%1, %2, %3", u"Conflicting route has higher metric - ignore", x.dwForwardMetric1,
                          dwForwardMetric));
      continue;
    }
    // Rows on interfaces given to SetDisconnectedInterfaces are kept.
    if (Contains(m_disconnectedInterfaces, x.dwForwardIfIndex)) {
      U_LOG(U_LOG_INFO, kFunction,
            formatMessage(u"%1, %2", u"Route on disabled Interface - ignore", FormatIpForwardRow(&x)));
      continue;
    }
    U_LOG(U_LOG_INFO, kFunction,
          formatMessage(u"%1, %2", u"Found conflicting route. Trying to delete record", FormatIpForwardRow(&x)));
    // RemoveRow can change x's type and extra metrics, and the copy recorded below carries those
    // changes.
    const DWORD removed = RemoveRow(&x, net_gateway);
    if (removed == NO_ERROR) {
      bool ours = false;
      // A deleted row matching one this class added (same network, mask and next hop) is not
      // recorded, so the restore does not recreate a route it also deletes.
      for (int a = m_addedRoutes.GetSize() - 1; a >= 0 && !ours; --a) {
        const MIB_IPFORWARDROW& added = *m_addedRoutes[a];
        ours = added.dwForwardDest == x.dwForwardDest && added.dwForwardMask == x.dwForwardMask &&
               added.dwForwardNextHop == x.dwForwardNextHop;
      }
      if (!ours) {
        // The record of this same route deleted before goes; a route to the same network through
        // another gateway is a route of its own and keeps its record.
        for (int r = 0; r < m_removedRoutes.GetSize(); ++r) {
          const MIB_IPFORWARDROW& old = *m_removedRoutes[r];
          if (old.dwForwardDest == x.dwForwardDest && old.dwForwardIfIndex == x.dwForwardIfIndex &&
              old.dwForwardMask == x.dwForwardMask && old.dwForwardNextHop == x.dwForwardNextHop &&
              old.dwForwardProto == x.dwForwardProto && old.dwForwardType == x.dwForwardType) {
            free(m_removedRoutes[r]);
            RemoveAt(m_removedRoutes, r);
            break;
          }
        }
        // If the copy cannot be allocated the deletion goes unrecorded and the restore will not
        // bring this row back.
        if (MIB_IPFORWARDROW* copy = CopyRow(x)) m_removedRoutes.Add(copy);
      }
    }
    U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"%1, %2", u"RemoveRow result", removed));
  }

  // The conflicts are gone by now even when nothing is added.
  if (InSubnets(exclusionSubnets, net, net_mask) || skip) return true;
  if (vpnIf == 0) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Failed to lookup index for %1", IPAddrToString(net_gateway)));
    return false;
  }
  // Zero-initialized, so unset fields such as age and the extra metrics are 0.
  MIB_IPFORWARDROW route{};
  route.dwForwardIfIndex = vpnIf;
  route.dwForwardDest = net;
  route.dwForwardMask = net_mask;
  route.dwForwardNextHop = net_gateway;
  route.dwForwardMetric1 = dwForwardMetric;
  route.dwForwardProto = MIB_IPPROTO_NETMGMT;
  route.dwForwardType = MIB_IPROUTE_TYPE_DIRECT;
  U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"%1, %2", u"Trying to add record", FormatIpForwardRow(&route)));
  result = m_pRouteTable->CreateIpForwardEntry(&route);
  if (result != NO_ERROR) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Failed to create IP forwarding entry (error: %1)", HexCode(result)));
    // Same retry order as the public path: clear the extra fields, create again, then
    // SetIpForwardEntry.
    route.dwForwardMetric2 = route.dwForwardMetric3 = route.dwForwardMetric4 = route.dwForwardMetric5 = 0;
    route.dwForwardAge = route.dwForwardPolicy = 0;
    result = m_pRouteTable->CreateIpForwardEntry(&route);
    if (result != NO_ERROR) {
      U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"%1, %2", u"CreateIpForward entry result", result));
      result = m_pRouteTable->SetIpForwardEntry(&route);
      U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"%1, %2", u"SetIpForwardEntry result", result));
    }
  }
  // Only a route the table accepted is recorded, so the restore deletes only what was created or
  // set here.
  if (result != NO_ERROR) return false;
  MIB_IPFORWARDROW* copy = CopyRow(route);
  if (!copy) return false;
  m_addedRoutes.Add(copy);
  return true;
}

// Returns NO_ERROR when the row is gone or, if it stays, when a shadowing route was created;
// otherwise an error code. The row is changed in place: a type of 0 becomes direct and metrics 2
// to 5 become 0xFFFFFFFF, and these changes remain after return.
DWORD UIpForwardTable::RemoveRow(MIB_IPFORWARDROW* row, DWORD gateway) {
  if (!m_pRouteTable) return ERROR_CALL_NOT_IMPLEMENTED;
  if (row->dwForwardType == 0) row->dwForwardType = MIB_IPROUTE_TYPE_DIRECT;
  row->dwForwardMetric2 = row->dwForwardMetric3 = row->dwForwardMetric4 = row->dwForwardMetric5 = 0xFFFFFFFF;
  DWORD first = m_pRouteTable->DeleteIpForwardEntry(row);
  if (first == NO_ERROR) return NO_ERROR;

  // A route the system will not delete as it is: add a twin of a high metric, delete the
  // route, then the twin.
  const DWORD protocol = row->dwForwardProto;
  const DWORD metric = row->dwForwardMetric1;
  row->dwForwardProto = MIB_IPPROTO_NETMGMT;
  // The twin differs only in protocol and metric 1000, so the original can be deleted under its
  // own metric and the twin afterwards.
  row->dwForwardMetric1 = 1000;
  DWORD last = m_pRouteTable->CreateIpForwardEntry(row);
  if (last == NO_ERROR) {
    row->dwForwardMetric1 = metric;
    last = m_pRouteTable->DeleteIpForwardEntry(row);
    if (last == NO_ERROR) {
      row->dwForwardMetric1 = 1000;
      // The original is gone here, so first becomes NO_ERROR even if deleting the twin then fails.
      first = NO_ERROR;
      last = m_pRouteTable->DeleteIpForwardEntry(row);
    }
  }
  row->dwForwardProto = protocol;
  row->dwForwardMetric1 = metric;

  // Reached when the twin could not be created, the original could not be deleted or the twin
  // could not be deleted.
  if (last != NO_ERROR) {
    // Still there: shadow it with a better route through the VPN.
    const DWORD index = GetInterfaceIndexByAddress(gateway);
    // Nothing is shadowed when the row is already on the gateway's interface, found from the
    // cached address table.
    if (index != row->dwForwardIfIndex) {
      const DWORD keptIndex = row->dwForwardIfIndex, keptNextHop = row->dwForwardNextHop;
      row->dwForwardIfIndex = index;
      row->dwForwardNextHop = gateway;
      row->dwForwardMetric1 = 1;
      const DWORD shadow = m_pRouteTable->CreateIpForwardEntry(row);
      row->dwForwardIfIndex = keptIndex;
      row->dwForwardNextHop = keptNextHop;
      row->dwForwardMetric1 = metric;
      // The original fields are put back first. If only the twin was left behind the result is
      // NO_ERROR whatever the shadow gave; otherwise the shadow's result decides.
      return first != NO_ERROR ? shadow : NO_ERROR;
    }
  }
  return first;
}

bool UIpForwardTable::AddRoute(MIB_IPFORWARDROW* row) {
  static const LPCWSTR kFunction = u"UIpForwardTable::AddRoute";
  // Without a helper nothing is done and true is returned.
  if (!m_pRouteTable) return true;
  const DWORD rc = m_pRouteTable->CreateIpForwardEntry(row);
  if (rc != NO_ERROR) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"CreateIpForwardEntry failed %1", rc));
    return false;
  }
  // The copy, not the caller's row, goes to m_addedRoutes.
  MIB_IPFORWARDROW* copy = CopyRow(*row);
  if (!copy) {
    U_LOG(U_LOG_ERROR, kFunction, u"malloc failed");
    return false;
  }
  m_addedRoutes.Add(copy);
  return true;
}

bool UIpForwardTable::RemoveRoute(MIB_IPFORWARDROW* row) {
  if (!m_pRouteTable) return true;
  // After the deletion every record of this route is dropped from m_addedRoutes, walking backward
  // so removals skip nothing; a failed deletion leaves the records.
  if (!DeleteIpForwardEntryHard(row)) {
    U_LOG(U_LOG_ERROR, u"UIpForwardTable::RemoveRoute", u"DeleteIpForwardEntryHard failed");
    return false;
  }
  for (int i = m_addedRoutes.GetSize() - 1; i >= 0; --i) {
    if (!SameRoute(*m_addedRoutes[i], *row)) continue;
    free(m_addedRoutes[i]);
    RemoveAt(m_addedRoutes, i);
  }
  return true;
}

// Deletes once, then reloads the table and, if a matching route is still there, deletes once more.
// A failed reload gives false even though the first deletion succeeded.
bool UIpForwardTable::DeleteIpForwardEntryHard(MIB_IPFORWARDROW* row) {
  static const LPCWSTR kFunction = u"UIpForwardTable::DeleteIpForwardEntryHard";
  DWORD rc = m_pRouteTable->DeleteIpForwardEntry(row);
  if (rc != NO_ERROR) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"DeleteIpForwardEntry 1 failed %1", rc));
    return false;
  }
  UHeapPtr<MIB_IPFORWARDTABLE> table(LoadIpForwardTable());
  if (!table) {
    U_LOG(U_LOG_ERROR, kFunction, u"LoadIpForwardTable failed");
    return false;
  }
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    if (!SameRoute(table->table[i], *row)) continue;
    rc = m_pRouteTable->DeleteIpForwardEntry(row);
    if (rc != NO_ERROR) {
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"DeleteIpForwardEntry 2 failed %1", rc));
      return false;
    }
    break;
  }
  return true;
}

// Every recorded route with this destination and mask is deleted and its record freed; a failed
// deletion keeps its record for the restore and makes the result false.
bool UIpForwardTable::RemoveAddedRoute(DWORD destination, DWORD mask) {
  static const LPCWSTR kFunction = u"UIpForwardTable::RemoveAddedRoute";
  if (!m_pRouteTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"m_pRouteTable == NULL");
    return false;
  }
  bool ok = true;
  for (int i = 0; i < m_addedRoutes.GetSize();) {
    MIB_IPFORWARDROW* row = m_addedRoutes[i];
    if (row->dwForwardDest != destination || row->dwForwardMask != mask) {
      ++i;
      continue;
    }
    const DWORD rc = m_pRouteTable->DeleteIpForwardEntry(row);
    if (rc != NO_ERROR) {
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"DeleteIpForwardEntry failed (error %1)", rc));
      ok = false;
      ++i;
      continue;
    }
    free(row);
    RemoveAt(m_addedRoutes, i);  // the next entry moved into slot i
  }
  return ok;
}

bool UIpForwardTable::RemoveRoutes(DWORD gateway, DWORD /*secondAddress*/, DWORD destination, DWORD interfaceIndex) {
  static const LPCWSTR kFunction = u"UIpForwardTable::RemoveRoutes";
  // 0xFFFFFFFF is refused as the gateway; the same value for interfaceIndex means look it up by
  // gateway, and for destination means any destination.
  if (gateway == 0xFFFFFFFF) {
    U_LOG(U_LOG_ERROR, kFunction, u"Invalid gateway");
    return false;
  }
  UHeapPtr<MIB_IPFORWARDTABLE> table(LoadIpForwardTable());
  if (!table) {
    U_LOG(U_LOG_ERROR, kFunction, u"Failed to load table");
    return false;
  }
  if (interfaceIndex == 0xFFFFFFFF) interfaceIndex = GetInterfaceIndexByAddress(gateway);
  DWORD combined = 0;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    MIB_IPFORWARDROW& row = table->table[i];
    // A row matches by next hop or by interface, either one.
    if (row.dwForwardNextHop != gateway && row.dwForwardIfIndex != interfaceIndex) continue;
    if (destination != 0xFFFFFFFF && row.dwForwardDest != destination) continue;
    // The host route to the gateway itself is kept so the gateway stays reachable.
    if (row.dwForwardDest == gateway && row.dwForwardMask == kHostMask) continue;
    // These deletions are not recorded, so the restore does not bring them back.
    const DWORD rc = RemoveRow(&row, gateway);
    if (rc != NO_ERROR) U_LOG(U_LOG_ERROR, kFunction, u"Failed to remove route");
    // The codes are ORed, so the result is true only when every removal returned NO_ERROR.
    combined |= rc;
  }
  return combined == 0;
}

bool UIpForwardTable::EnableDefaultRoutes(DWORD interfaceIndex) {
  static const LPCWSTR kFunction = u"UIpForwardTable::EnableDefaultRoutes";
  if (interfaceIndex == 0 || !m_pRouteTable) return false;
  MIB_IPINTERFACE_ROW row{};
  row.Family = AF_INET;
  row.InterfaceIndex = interfaceIndex;
  DWORD rc = m_pRouteTable->GetIpInterfaceEntry(&row);
  if (rc != NO_ERROR) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"GetIpInterfaceEntry failed (error %1)", rc));
    return false;
  }
  // The interface row is written back only when default routes are disabled.
  if (!row.DisableDefaultRoutes) return true;
  row.DisableDefaultRoutes = FALSE;
  rc = m_pRouteTable->SetIpInterfaceEntry(&row);
  if (rc != NO_ERROR) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"SetIpInterfaceEntry failed (error %1)", rc));
    return false;
  }
  return true;
}

// ---- Restore

bool UIpForwardTable::SaveIpForwardTable(int argument) {
  // Restores in two phases: routes this class added are deleted, then removed routes are
  // recreated. Failed deletions stay recorded for another try, while removed-route records are all
  // freed at the end, recreated or not.
  static const LPCWSTR kFunction = u"UIpForwardTable::SaveIpForwardTable";
  if (argument) U_LOG(U_LOG_INFO, kFunction, u"called with non-null argument. Obsoleted\n");
  if (!m_pRouteTable) {
    U_LOG(U_LOG_INFO, kFunction, u"Table - NULL");
    return false;
  }
  bool ok = true;
  UArray<MIB_IPFORWARDROW*> left;  // added routes still in the table: the next restore tries again
  for (int i = 0; i < m_addedRoutes.GetSize(); ++i) {
    const DWORD rc = m_pRouteTable->DeleteIpForwardEntry(m_addedRoutes[i]);
    if (rc == NO_ERROR) continue;
    U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"DeleteIpForwardEntry() failed", rc));
    // A route that is already gone (its interface went with the link) is as good as deleted;
    // any other failure leaves a VPN route behind, so the restore did not succeed. The driver's
    // route table reports every refusal alike, so absence is read from the table itself.
    if (rc != ERROR_NOT_FOUND && InTable(*m_addedRoutes[i])) {
      ok = false;
      left.Add(m_addedRoutes[i]);
      // The slot is nulled so FreeRows, whose free ignores null, does not release a row now held
      // by left.
      m_addedRoutes[i] = nullptr;
    }
  }
  FreeRows(m_addedRoutes);
  for (int i = 0; i < left.GetSize(); ++i) m_addedRoutes.Add(left[i]);

  UArray<MIB_IPFORWARDROW*> retry;  // rows still owned by m_removedRoutes
  // Walked backward, so the latest deletions are undone first.
  for (int i = m_removedRoutes.GetSize() - 1; i >= 0; --i) {
    MIB_IPFORWARDROW* r = m_removedRoutes[i];
    U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"Candidate route to restore: %1", FormatIpForwardRow(r)));
    bool valid = true;
    // Without a cached address table every recorded row is recreated.
    if (m_ipAddrTable) {
      const MIB_IPADDRROW* own = nullptr;
      for (DWORD a = 0; a < m_ipAddrTable->dwNumEntries && !own; ++a)
        if (m_ipAddrTable->table[a].dwIndex == r->dwForwardIfIndex) own = &m_ipAddrTable->table[a];
      if (!own) {
        // A row whose interface has no address in the cache is recreated only when that interface
        // was set as disconnected.
        valid = Contains(m_disconnectedInterfaces, r->dwForwardIfIndex);
        if (!valid)
          U_LOG(U_LOG_WARNING, kFunction,
                formatMessage(u"Skip invalid route to %1 (interface index %2 not valid)",
                              IPAddrToString(r->dwForwardDest), r->dwForwardIfIndex));
      } else {
        const DWORD a = own->dwAddr, m = own->dwMask;
        if ((r->dwForwardDest & m) == (a & m) && r->dwForwardNextHop != 0 && r->dwForwardNextHop != a) {
          U_LOG(U_LOG_INFO, kFunction,
                formatMessage(u"Skip invalid route to %1 (local route has invalid gateway, %2)",
                              IPAddrToString(r->dwForwardDest), FormatIpForwardRow(r)));
          valid = false;
        } else if ((r->dwForwardDest & r->dwForwardMask) == 0 && (r->dwForwardNextHop & m) != (a & m)) {
          // A default row (network 0) through a gateway outside the interface's subnet is restored
          // only if an adapter with that index, address and mask was recorded with an off-subnet
          // gateway at the first caching.
          bool recorded = false;
          for (int o = 0; o < m_offSubnetGatewayAdapters.GetSize() && !recorded; ++o) {
            const IP_ADAPTER_INFO* adapter = m_offSubnetGatewayAdapters[o];
            recorded = adapter->Index == r->dwForwardIfIndex &&
                       AdapterAddress(adapter->IpAddressList.IpAddress) == a &&
                       AdapterAddress(adapter->IpAddressList.IpMask) == m;
          }
          if (!recorded) {
            U_LOG(U_LOG_INFO, kFunction,
                  formatMessage(u"Skip invalid (outdated) route to %1 (%2)", IPAddrToString(r->dwForwardDest),
                                FormatForwardRow(r)));
            valid = false;
          }
        }
      }
    }
    if (!valid) continue;
    DWORD firstError = NO_ERROR;
    // A failed row stays owned by m_removedRoutes; retry only points at it.
    if (!RecreateRoute(r, &firstError)) retry.Add(r);
  }
  // A route through a gateway can need a route to that gateway which comes later in the list
  // (the subnet route of its interface): what failed is tried once more after the others.
  for (int i = 0; i < retry.GetSize(); ++i) {
    // A fresh firstError per row, so the logged code is this row's own first failure.
    DWORD firstError = NO_ERROR;
    if (RecreateRoute(retry[i], &firstError)) continue;
    U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"CreateIpForwardEntry failed", firstError));
    ok = false;
  }
  // Skipped and failed rows are freed too, so no later restore retries them.
  FreeRows(m_removedRoutes);
  return ok;
}

// Three tries: the row as recorded, then a plain copy with protocol NETMGMT, type direct and the
// extra fields zeroed, then SetIpForwardEntry with that plain copy. firstError takes the first
// failure code only when the caller passed NO_ERROR.
bool UIpForwardTable::RecreateRoute(MIB_IPFORWARDROW* row, DWORD* firstError) {
  // Each attempt gets its own copy: a route table may adjust the row it is given (the NetIO table
  // takes the interface metric off), and the recorded row is tried again after the others.
  MIB_IPFORWARDROW attempt = *row;
  DWORD rc = m_pRouteTable->CreateIpForwardEntry(&attempt);
  if (rc == NO_ERROR) return true;
  if (*firstError == NO_ERROR) *firstError = rc;
  MIB_IPFORWARDROW plain = *row;
  plain.dwForwardProto = MIB_IPPROTO_NETMGMT;
  plain.dwForwardMetric2 = plain.dwForwardMetric3 = plain.dwForwardMetric4 = plain.dwForwardMetric5 = 0;
  plain.dwForwardAge = plain.dwForwardPolicy = 0;
  plain.dwForwardType = MIB_IPROUTE_TYPE_DIRECT;
  attempt = plain;
  if (m_pRouteTable->CreateIpForwardEntry(&attempt) == NO_ERROR) return true;
  // Reset again because the failed create may have adjusted attempt.
  attempt = plain;
  return m_pRouteTable->SetIpForwardEntry(&attempt) == NO_ERROR;
}

bool UIpForwardTable::InTable(const MIB_IPFORWARDROW& row) {
  // Each call reads the whole table afresh and compares with SameRoute.
  UHeapPtr<MIB_IPFORWARDTABLE> table(LoadIpForwardTable());
  if (!table) return true;  // unknown: assume the route is still there
  for (DWORD i = 0; i < table->dwNumEntries; ++i)
    if (SameRoute(table->table[i], row)) return true;
  return false;
}

void UIpForwardTable::RestoreRouteTable(int argument) {
  static const LPCWSTR kFunction = u"UIpForwardTable::RestoreRouteTable";
  // Callers get no result; only the log tells whether the restore succeeded.
  if (SaveIpForwardTable(argument))
    U_LOG(U_LOG_INFO, kFunction, u"Routing table restored");
  else
    U_LOG(U_LOG_ERROR, kFunction,
          u"Failed to properly restore routing table. Possibly routing table is corrupted. Restart the system");
}
