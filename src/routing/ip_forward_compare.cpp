// UIpForwardTable's watch operations: how the table changed since the snapshot, deleting new
// routes on the VPN interface, moving excluded-subnet routes to the current gateways, and
// accepting harmless changes as the new snapshot.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/exception.h"
#include "base/message_format.h"
#include "net/m_inet.h"
#include "routing/ip_forward_table.h"
#include "routing/ip_forward_util.h"

using namespace ipfwd;

namespace {

// The fields two rows must share to be equal for the comparison, in one sortable key.
struct RowKey {
  // The fields in order are destination, mask, next hop, interface, policy, type, protocol and
  // first metric; fields left out of the key, such as route age, do not make two rows differ.
  std::array<DWORD, 8> f;
  explicit RowKey(const MIB_IPFORWARDROW& r)
      : f{r.dwForwardDest,    r.dwForwardMask, r.dwForwardNextHop, r.dwForwardIfIndex,
          r.dwForwardPolicy,  r.dwForwardType, r.dwForwardProto,   r.dwForwardMetric1} {}
  // The std::array comparison is lexicographic, field by field in the order above, which gives
  // sort and binary_search the strict ordering they need.
  bool operator<(const RowKey& o) const { return f < o.f; }
};

// The rows of a table as sorted keys: a membership test in log time instead of a walk, so a
// comparison of two tables is not quadratic in their size.
class RowSet {
 public:
  // Building costs one sort, n log n; each Has is then a log n binary search, and duplicate rows
  // are simply kept. The table must not be null.
  explicit RowSet(const MIB_IPFORWARDTABLE* table) {
    m_keys.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) m_keys.emplace_back(table->table[i]);
    std::sort(m_keys.begin(), m_keys.end());
  }
  bool Has(const MIB_IPFORWARDROW& row) const { return std::binary_search(m_keys.begin(), m_keys.end(), RowKey(row)); }

 private:
  std::vector<RowKey> m_keys;
};

// The order of the entries fixes the order of the pieces in the result text.
const struct {
  int bit;
  LPCWSTR text;
} kBitTexts[] = {
    {kRouteToServerMissing, u"|Route to net_dst is missing"},
    {kNewRecordsOnVpnAdapter, u"|New records have added to VPN adapter"},
    {kNewRecordsOnOtherAdapter, u"|New records have added to other adapter"},
    {kChangedRecordsOnVpnAdapter, u"|Existing records on VPN adapter have changed"},
    {kChangedRecordsOnOtherAdapter, u"|Existing records on other adapter have changed"},
    {kVpnAddressMissing, u"|VPN IP is missing"},
    {kNewAddressTable, u"|New IP address table"},
    {kNoPublicAddress, u"|IP address table does not have any public IP (only VPN and loopback)"},
    {kDefaultRouteToVpnRemoved, u"|Default route to VPN removed (case of new adapter added)"},
    {kBetterRouteChecked,
     u"|Check better route to Zeph was completed and a route (good existing or new) was found"},
};

}  // namespace

// The pieces for each set bit are joined, each starting with "|", plus a closing "|"; for
// kRouteToServerMissing | kVpnAddressMissing this gives "|Route to net_dst is missing|VPN IP is
// missing|".
CString CompareTableResultText(int bits) {
  // -1 has every bit set, so it must be checked before the bit loop or it would print every text.
  if (bits == -1) return CString(u"Error occurred");
  if (bits == 0) return CString(u"OK");
  CString text;
  for (const auto& entry : kBitTexts)
    if (bits & entry.bit) text += entry.text;
  // A nonzero value with none of the listed bits set is reported by its number.
  if (text.GetLength() == 0) return formatMessage(u"Unknown Code(%1)", bits).str();
  text += u"|";
  return text;
}

// Returns -1 on bad input or a failed load, otherwise a mask of findings; it can also replace the
// cached address table and delete the server's host route.
int UIpForwardTable::CompareTable(DWORD vpnAddress, DWORD serverAddress, BOOL checkBetterRoute) {
  static const LPCWSTR kFunction = u"UIpForwardTable::CompareTable";
  // 0xFFFFFFFF serves as the no-address marker for both addresses.
  if (vpnAddress == 0xFFFFFFFF) {
    U_LOG(U_LOG_ERROR, kFunction, u"Invalid arguments");
    return -1;
  }
  if (!m_snapshot) {
    U_LOG(U_LOG_ERROR, kFunction, u"Invalid argument - snapshot");
    return -1;
  }
  UHeapPtr<MIB_IPFORWARDTABLE> table(LoadIpForwardTable());
  if (!table) {
    U_LOG(U_LOG_ERROR, kFunction, u"Failed to load IP forwarding table");
    return -1;
  }
  int bits = 0;
  UHeapPtr<MIB_IPADDRTABLE> fresh(GetIpAddrTable(TRUE));
  // A failed address-table read is logged but not fatal; the checks below then use the cached
  // table.
  if (!fresh) {
    U_LOG(U_LOG_ERROR, kFunction, u"Failed to obtain IP address table");
  } else {
    // The table counts as changed when none is cached or the counts differ; otherwise each fresh
    // entry must match a cached one by interface and address, with masks not compared.
    bool changed = !m_ipAddrTable || m_ipAddrTable->dwNumEntries != fresh->dwNumEntries;
    for (DWORD i = 0; i < fresh->dwNumEntries && !changed; ++i) {
      bool found = false;
      // When no table is cached, changed is already true, so this loop never reads through the
      // null pointer.
      for (DWORD j = 0; j < m_ipAddrTable->dwNumEntries && !found; ++j)
        found = m_ipAddrTable->table[j].dwIndex == fresh->table[i].dwIndex &&
                m_ipAddrTable->table[j].dwAddr == fresh->table[i].dwAddr;
      changed = !found;
    }
    if (changed) {
      U_LOG(U_LOG_WARNING, kFunction, u"IP address table changed");
      m_ipAddrTable = std::move(fresh);
      LogIpAddressTable();
      // bits is still 0 here, so plain assignment loses nothing.
      bits = kNewAddressTable;
    }
  }
  if (m_ipAddrTable) {
    bool publicAddress = false;
    for (DWORD i = 0; i < m_ipAddrTable->dwNumEntries && !publicAddress; ++i) {
      const DWORD a = m_ipAddrTable->table[i].dwAddr;
      // Any address other than the VPN's, zero or loopback counts as public, private ranges
      // included.
      publicAddress = a != vpnAddress && a != 0 && a != Loopback();
    }
    if (!publicAddress) bits |= kNoPublicAddress;
  }

  // Without a server address the server-route checks are skipped.
  if (serverAddress != 0xFFFFFFFF) {
    MIB_IPFORWARDROW* serverRoute = nullptr;
    for (DWORD i = 0; i < table->dwNumEntries && !serverRoute; ++i) {
      MIB_IPFORWARDROW& row = table->table[i];
      if (row.dwForwardDest != serverAddress || row.dwForwardMask != kHostMask) continue;
      ULONG metric = 0;
      // A /32 route to the server is accepted if its metric is 1 or equals its interface's metric;
      // with an interface metric of 25, metric 25 passes and 30 does not.
      if (row.dwForwardMetric1 == 1 ||
          (m_pRouteTable && m_pRouteTable->GetInterfaceMetric(AF_INET, row.dwForwardIfIndex, &metric) == NO_ERROR &&
           metric == row.dwForwardMetric1))
        serverRoute = &row;
    }
    if (!serverRoute) {
      // The warning is suppressed when no public address exists, but the bit is set in either
      // case.
      if (!(bits & kNoPublicAddress)) U_LOG(U_LOG_WARNING, kFunction, u"Route to Zeph server is broken");
      bits |= kRouteToServerMissing;
    } else if (checkBetterRoute) {
      // Host routes are skipped so the existing server route cannot be chosen as its own better
      // route.
      UHeapPtr<MIB_IPFORWARDROW> best(GetBestRouteToDestination(
          table.get(), serverAddress, vpnAddress, kBestRouteSkipHostRoutes | kBestRouteIgnoreAdded, nullptr, 0));
      if (best) {
        // A different next hop or interface means a better path exists; the old route is deleted
        // and reported missing.
        if (best->dwForwardNextHop != serverRoute->dwForwardNextHop ||
            best->dwForwardIfIndex != serverRoute->dwForwardIfIndex) {
          U_LOG(U_LOG_INFO, kFunction,
                formatMessage(u"Found better route to Zeph on interface %1. Exisitng route deleted",
                              UMessageFormat::Hex64{best->dwForwardIfIndex}));
          if (m_pRouteTable) m_pRouteTable->DeleteIpForwardEntry(serverRoute);
          bits |= kRouteToServerMissing;
        }
        bits |= kBetterRouteChecked;
      }
    }
  }

  // vpnIf stays 0 if the VPN address is not in the cached table.
  DWORD vpnIf = 0;
  if (m_ipAddrTable)
    for (DWORD i = 0; i < m_ipAddrTable->dwNumEntries && !vpnIf; ++i)
      if (m_ipAddrTable->table[i].dwAddr == vpnAddress) vpnIf = m_ipAddrTable->table[i].dwIndex;
  bool vpnHostRoute = false;
  for (DWORD i = 0; i < table->dwNumEntries && !vpnHostRoute; ++i) {
    const MIB_IPFORWARDROW& row = table->table[i];
    // The VPN address counts as present either as a loopback host route on interface 1 or as an
    // on-link host route (next hop 0) on the VPN interface.
    vpnHostRoute = row.dwForwardDest == vpnAddress && row.dwForwardMask == kHostMask &&
                   ((row.dwForwardIfIndex == 1 && row.dwForwardNextHop == Loopback()) ||
                    (row.dwForwardIfIndex == vpnIf && row.dwForwardNextHop == 0));
  }
  if (!vpnHostRoute) {
    U_LOG(U_LOG_ERROR, kFunction, u"VPN interface IP is missing");
    bits |= kVpnAddressMissing;
  }

  // Both sets are built once; a row differing in any key field shows up in both loops, once as
  // missing and once as new.
  const RowSet current(table.get()), snapshot(m_snapshot.get());
  for (DWORD i = 0; i < m_snapshot->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& row = m_snapshot->table[i];
    if (IsLimitedBroadcast(row) || current.Has(row)) continue;
    if (row.dwForwardIfIndex == vpnIf) {
      U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"%1, %2", u"Routes missing from VPN interface", FormatIpForwardRow(&row)));
      bits |= kChangedRecordsOnVpnAdapter;
    } else {
      bits |= kChangedRecordsOnOtherAdapter;
    }
  }
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& row = table->table[i];
    if (snapshot.Has(row)) continue;
    U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"New routes added", FormatIpForwardRow(&row)));
    if (row.dwForwardIfIndex == vpnIf) {
      // A new limited-broadcast row is logged but sets no bit only on the VPN interface; on other
      // interfaces it still sets kNewRecordsOnOtherAdapter.
      if (IsLimitedBroadcast(row)) continue;
      U_LOG(U_LOG_WARNING, kFunction, u"New routes have found on VPN interface");
      bits |= kNewRecordsOnVpnAdapter;
    } else {
      bits |= kNewRecordsOnOtherAdapter;
    }
  }
  return bits;
}

// Deletes each current row on the VPN interface that is not in the snapshot, limited-broadcast
// rows aside; it keeps going after a failure and returns 0 or the last failing code, leaving the
// snapshot as it was.
int UIpForwardTable::RemoveNewRecordsOnInterface(DWORD vpnAddress) {
  static const LPCWSTR kFunction = u"UIpForwardTable::RemoveNewRecordsOnInterface";
  if (vpnAddress == 0xFFFFFFFF) {
    U_LOG(U_LOG_ERROR, kFunction, u"Invalid arguments");
    return -1;
  }
  if (!m_snapshot) {
    U_LOG(U_LOG_ERROR, kFunction, u"Invalid argument - snapshot table");
    return -1;
  }
  const DWORD vpnIf = GetInterfaceIndexByAddress(vpnAddress);
  UHeapPtr<MIB_IPFORWARDTABLE> table(LoadIpForwardTable());
  if (!table) {
    U_LOG(U_LOG_ERROR, kFunction, u"Could not load route table");
    return -1;
  }
  int result = 0;
  const RowSet snapshot(m_snapshot.get());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    MIB_IPFORWARDROW& row = table->table[i];
    if (row.dwForwardIfIndex != vpnIf || IsLimitedBroadcast(row) || snapshot.Has(row)) continue;
    U_LOG(U_LOG_WARNING, kFunction,
          formatMessage(u"%1, %2", u"New routes have found on VPN interface", FormatIpForwardRow(&row)));
    const DWORD rc = RemoveRow(&row, vpnAddress);
    if (rc != NO_ERROR) {
      U_LOG(U_LOG_ERROR, kFunction, u"Removing new records failed");
      result = static_cast<int>(rc);
    }
  }
  return result;
}

// Only rows whose destination and mask match an excluded subnet exactly are adjusted; a null list
// means nothing to do, and the first failure stops the walk.
bool UIpForwardTable::AdjustGateways(const UIpSubnetArray* excludedSubnets, DWORD vpnAddress) {
  static const LPCWSTR kFunction = u"UIpForwardTable::AdjustGateways";
  if (!excludedSubnets) return true;
  if (!m_pRouteTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"m_pRouteTable is invalid");
    return false;
  }
  // Both lists are owned here, so an exception out of AdjustGateway frees them as well.
  UHeapPtr<MIB_IPFORWARDTABLE> table(LoadIpForwardTable());
  if (!table) {
    U_LOG(U_LOG_ERROR, kFunction, u"LoadIpForwardTable failed");
    return false;
  }
  UHeapPtr<IP_ADAPTER_INFO> adapters(GetAdaptersInfo());
  if (!adapters) {
    U_LOG(U_LOG_ERROR, kFunction, u"GetAdaptersInfo failed");
    return false;
  }
  // The removed-routes list is logged before any route is moved.
  LogTable(m_removedRoutes, u"Removed routes list:");
  bool ok = true;
  for (DWORD i = 0; i < table->dwNumEntries && ok; ++i) {
    const MIB_IPFORWARDROW& row = table->table[i];
    for (int s = 0; s < excludedSubnets->GetSize() && ok; ++s) {
      const UIpSubnet& subnet = (*excludedSubnets)[s];
      if (row.dwForwardDest != subnet.address || row.dwForwardMask != subnet.mask) continue;
      // AdjustGateway rewrites next hop and interface in place, so it gets a copy and the loaded
      // table stays intact.
      MIB_IPFORWARDROW copy = row;
      ok = AdjustGateway(adapters.get(), &copy, vpnAddress);
    }
  }
  return ok;
}

// Returns true with no change when the row's interface has no adapter or nothing needs to move;
// false only when removing or re-adding fails.
bool UIpForwardTable::AdjustGateway(const IP_ADAPTER_INFO* adapters, MIB_IPFORWARDROW* row, DWORD vpnAddress) {
  static const LPCWSTR kFunction = u"UIpForwardTable::AdjustGateway";
  const IP_ADAPTER_INFO* adapter = adapters;
  while (adapter && adapter->Index != row->dwForwardIfIndex) adapter = adapter->Next;
  if (!adapter) return true;
  // The table is reloaded on each call, so adjustments already made for earlier rows are visible.
  UHeapPtr<MIB_IPFORWARDTABLE> table(LoadIpForwardTable());
  if (!table) U_THROW(kFunction, u"EXCEPTION - %s", u"Pointer is NULL");
  // The row's own interface is passed as the preferred one, so the walk favours keeping the route
  // where it is.
  UHeapPtr<MIB_IPFORWARDROW> best(GetBestRouteToDestination(table.get(), row->dwForwardDest, vpnAddress,
                                                            kBestRouteIgnoreAdded, nullptr, row->dwForwardIfIndex));
  DWORD gateway = 0, index = row->dwForwardIfIndex;
  if (best) {
    gateway = best->dwForwardNextHop;
    index = best->dwForwardIfIndex;
  } else {
    // Without a best route, the adapter's first listed gateway is used.
    gateway = AdapterAddress(adapter->GatewayList.IpAddress);
  }
  bool local = false;
  for (const IP_ADDR_STRING* a = &adapter->IpAddressList; a && !local; a = a->Next) {
    const DWORD address = AdapterAddress(a->IpAddress), mask = AdapterAddress(a->IpMask);
    local = MaskAtMost(mask, row->dwForwardMask) && (mask & address) == (mask & row->dwForwardDest & row->dwForwardMask);
  }
  // With gateway 0 the route moves only when the subnet is local to the adapter, and then it
  // becomes an on-link route.
  if (gateway == 0 && !local) return true;
  if (gateway == row->dwForwardNextHop && index == row->dwForwardIfIndex) return true;
  if (index == row->dwForwardIfIndex)
    U_LOG(U_LOG_INFO, kFunction,
          formatMessage(u"Adjust required for route to %1/%2 on interface %3, GW '%4' -> '%5'",
                        IPAddrToString(row->dwForwardDest), IPAddrToString(row->dwForwardMask), row->dwForwardIfIndex,
                        IPAddrToString(row->dwForwardNextHop), IPAddrToString(gateway)));
  else
    U_LOG(U_LOG_INFO, kFunction,
          formatMessage(u"Adjust required for route to %1/%2 GW '%4' -> '%5', interface %3 -> %6",
                        IPAddrToString(row->dwForwardDest), IPAddrToString(row->dwForwardMask), row->dwForwardIfIndex,
                        IPAddrToString(row->dwForwardNextHop), IPAddrToString(gateway), index));
  // The old row is removed before the changed one is added; either failure returns false.
  if (!RemoveRoute(row)) {
    U_LOG(U_LOG_ERROR, kFunction, u"RemoveRoute failed");
    return false;
  }
  row->dwForwardNextHop = gateway;
  row->dwForwardIfIndex = index;
  if (!AddRoute(row)) {
    U_LOG(U_LOG_ERROR, kFunction, u"AddRoute failed");
    return false;
  }
  return true;
}

// Returns false at the first conflict or missing LAN route with the snapshot unchanged; only when
// both checks pass does the current table become the new snapshot.
bool UIpForwardTable::FixTable(DWORD vpnAddress, DWORD serverAddress, const UIpSubnetArray* lanRoutes,
                               const UIpSubnetArray* excludedSubnets) {
  static const LPCWSTR kFunction = u"UIpForwardTable::FixTable";
  if (!m_pRouteTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"Invalid argument - m_pRouteTable");
    return false;
  }
  if (vpnAddress == 0xFFFFFFFF) {
    U_LOG(U_LOG_ERROR, kFunction, u"Invalid arguments");
    return false;
  }
  UHeapPtr<MIB_IPFORWARDTABLE> table(LoadIpForwardTable());
  if (!table) {
    U_LOG(U_LOG_ERROR, kFunction, u"Could not load route table");
    return false;
  }
  const IPv4AddressEntries addresses(m_pRouteTable.get());
  const DWORD vpnIf = GetInterfaceIndexByAddress(vpnAddress);

  // Each VPN-interface row is checked against every row on other interfaces, so the cost is VPN
  // rows times all rows.
  for (DWORD v = 0; v < table->dwNumEntries; ++v) {
    const MIB_IPFORWARDROW& vpn = table->table[v];
    if (vpn.dwForwardIfIndex != vpnIf) continue;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_IPFORWARDROW& c = table->table[i];
      if (c.dwForwardIfIndex == vpnIf) continue;
      if (Contains(m_disconnectedInterfaces, c.dwForwardIfIndex)) {
        U_LOG(U_LOG_INFO, kFunction,
              formatMessage(u"%1, %2", u"Route is on disconnected interface. Ignore.", FormatIpForwardRow(&c)));
        continue;
      }
      if ((c.dwForwardMask & vpn.dwForwardMask & vpn.dwForwardDest) !=
          (c.dwForwardDest & c.dwForwardMask & vpn.dwForwardMask))
        continue;
      U_LOG(U_LOG_DEBUG, kFunction,
            formatMessage(u"%1/%2 potentially conflicts with %3/%4 on interface %5",
                          UMessageFormat::Hex64{vpn.dwForwardDest}, UMessageFormat::Hex64{vpn.dwForwardMask},
                          IPAddrToString(c.dwForwardDest), IPAddrToString(c.dwForwardMask), c.dwForwardIfIndex));
      if (!MaskAtMost(vpn.dwForwardMask, c.dwForwardMask)) {
        U_LOG(U_LOG_DEBUG, kFunction, u"Skip wider mask");
        continue;
      }
      // Only host routes to the local DNS addresses are exempt.
      if (c.dwForwardMask == kHostMask && Contains(m_localDNSAddresses, c.dwForwardDest)) {
        U_LOG(U_LOG_DEBUG, kFunction, u"Skip conflicting routes in exclusion list");
        continue;
      }
      if (Contains(m_ephemeralExclusions, c.dwForwardDest)) {
        U_LOG(U_LOG_DEBUG, kFunction,
              formatMessage(u"%1, %2", u"Skip conflicting routes in ephemeral exclusion list", FormatIpForwardRow(&c)));
        continue;
      }
      // Loopback routes cannot conflict: next hop is the loopback address, or an on-link route on
      // interface 1.
      if (c.dwForwardNextHop == Loopback() || (c.dwForwardNextHop == 0 && c.dwForwardIfIndex == 1)) continue;
      if (addresses.Holds(c.dwForwardIfIndex, c.dwForwardDest)) continue;
      // The server's own host route is expected to bypass the VPN.
      if (serverAddress != 0xFFFFFFFF && c.dwForwardDest == serverAddress && c.dwForwardMask == kHostMask) continue;
      if (InSubnets(excludedSubnets, c.dwForwardDest, c.dwForwardMask)) continue;
      U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"%1, %2", u"Conflicting route", FormatIpForwardRow(&c)));
      return false;
    }
  }

  // A null LAN list counts as empty.
  const int lanCount = lanRoutes ? lanRoutes->GetSize() : 0;
  for (int l = 0; l < lanCount; ++l) {
    const UIpSubnet& lan = (*lanRoutes)[l];
    bool present = false;
    for (DWORD i = 0; i < table->dwNumEntries && !present; ++i) {
      const MIB_IPFORWARDROW& row = table->table[i];
      // A LAN route is present only on the VPN interface with an exact destination and mask,
      // through the VPN address or on-link.
      present = row.dwForwardIfIndex == vpnIf && row.dwForwardDest == lan.address && row.dwForwardMask == lan.mask &&
                (row.dwForwardNextHop == vpnAddress || row.dwForwardNextHop == 0);
    }
    if (present) continue;
    if (InSubnets(excludedSubnets, lan.address, lan.mask)) {
      U_LOG(U_LOG_DEBUG, kFunction, u"LAN route missing but is in exclusion list");
      continue;
    }
    bool withinOther = false;
    for (int o = 0; o < lanCount && !withinOther; ++o) {
      if (o == l) continue;
      const UIpSubnet& other = (*lanRoutes)[o];
      withinOther = (other.mask & lan.mask & lan.address) == (other.mask & other.address) &&
                    MaskAtMost(other.mask, lan.mask);
    }
    if (withinOther) {
      U_LOG(U_LOG_INFO, kFunction, u"LAN route missing but is in within other LAN route");
      continue;
    }
    U_LOG(U_LOG_INFO, kFunction,
          formatMessage(u"LAN route %1/%2 not found", IPAddrToString(lan.address), IPAddrToString(lan.mask)));
    U_LOG(U_LOG_WARNING, kFunction, u"VPN route not found");
    return false;
  }
  U_LOG(U_LOG_INFO, kFunction, u"non critical changes in routing table ignored");
  // The snapshot is replaced only here, and later calls to CompareTable and
  // RemoveNewRecordsOnInterface compare against it.
  m_snapshot = std::move(table);
  return true;
}
