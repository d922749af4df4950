// UIpForwardTable's best route to a destination outside the VPN: local subnets, the given
// table, the routes the patcher deleted and the routes it added, in that order.
#include "routing/ip_forward_table.h"

#include <cstdlib>
#include <cstring>

#include "base/message_format.h"
#include "net/m_inet.h"
#include "routing/ip_forward_util.h"

using namespace ipfwd;

// Returns either the candidate or the unchanged best. The candidate is rejected when the
// destination lies outside its network, when its next hop is the excluded address or its interface
// the excluded one, or, once the address table is loaded, when its interface owns no address.
const MIB_IPFORWARDROW* UIpForwardTable::CheckForGateway(const MIB_IPFORWARDROW* candidate,
                                                         const MIB_IPFORWARDROW* best, DWORD destination,
                                                         DWORD excludedInterface, DWORD excludedAddress,
                                                         DWORD preferredInterface) {
  if (!candidate || (destination & candidate->dwForwardMask) != candidate->dwForwardDest) return best;
  if (candidate->dwForwardNextHop == excludedAddress || candidate->dwForwardIfIndex == excludedInterface) return best;
  if (m_ipAddrTable) {
    bool hasAddress = false;
    for (DWORD i = 0; i < m_ipAddrTable->dwNumEntries && !hasAddress; ++i)
      hasAddress = m_ipAddrTable->table[i].dwIndex == candidate->dwForwardIfIndex;
    if (!hasAddress) {
      U_LOG(U_LOG_INFO, u"UIpForwardTable::CheckForGateway",
            formatMessage(u"gateway found (%1) on invalid interface (%2)", IPAddrToString(candidate->dwForwardNextHop),
                          candidate->dwForwardIfIndex));
      return best;
    }
  }
  // A next hop that belongs to another interface rejects the candidate; an index of 0 passes.
  const DWORD nextHopOwner = GetInterfaceIndexByAddress(candidate->dwForwardNextHop);
  if (nextHopOwner != 0 && nextHopOwner != candidate->dwForwardIfIndex) return best;
  // A candidate on the preferred interface wins at once. Note that a later candidate with a longer
  // mask can still displace it.
  if (!best || (preferredInterface != 0 && candidate->dwForwardIfIndex == preferredInterface)) return candidate;
  const DWORD candidateMask = ntohl(candidate->dwForwardMask), bestMask = ntohl(best->dwForwardMask);
  if (candidateMask > bestMask) return candidate;
  if (candidateMask == bestMask && candidate->dwForwardMetric1 < best->dwForwardMetric1 &&
      (candidate->dwForwardDest != 0 || best->dwForwardDest == 0))
    return candidate;
  return best;
}

// Tries up to four sources in turn, each only when nothing has been found yet and its flag does
// not skip it. It returns a copy made by CopyRow, which the caller owns, or null when no route is
// found or the allocation fails.
MIB_IPFORWARDROW* UIpForwardTable::GetBestRouteToDestination(const MIB_IPFORWARDTABLE* table, DWORD destination,
                                                             DWORD excludedAddress, DWORD flags, DWORD* localSubnet,
                                                             DWORD preferredInterface) {
  static const LPCWSTR kFunction = u"UIpForwardTable::GetBestRouteToDestination";
  const DWORD excludedInterface = GetInterfaceIndexByAddress(excludedAddress);
  MIB_IPFORWARDROW local{};
  const MIB_IPFORWARDROW* best = nullptr;
  LPCWSTR source = nullptr;
  CString suffix;
  if (preferredInterface) suffix = formatMessage(u" on interface %1", preferredInterface).str();

  if (!(flags & kBestRouteSkipLocalSubnets)) {
    // The address table is loaded once and kept. CheckForGateway filters interfaces by it only
    // after it has been loaded, which never happens when local subnets are skipped from the first
    // call on.
    if (!m_ipAddrTable) m_ipAddrTable.reset(GetIpAddrTable(TRUE));
    if (m_ipAddrTable) {
      // An interface whose metric cannot be read, or reads 0, gets 9998, below the starting 9999,
      // so it can still be chosen while any real metric beats it. Because the comparison is
      // strict, the first of equal metrics stays.
      ULONG bestMetric = 9999;
      for (DWORD i = 0; i < m_ipAddrTable->dwNumEntries; ++i) {
        const MIB_IPADDRROW& row = m_ipAddrTable->table[i];
        ULONG metric = 0;
        if (!m_pRouteTable || m_pRouteTable->GetInterfaceMetric(AF_INET, row.dwIndex, &metric) != NO_ERROR) metric = 0;
        if (metric == 0) metric = 9998;
        if (row.dwAddr == 0 || row.dwAddr == excludedAddress) continue;
        if ((destination & row.dwMask) != (row.dwAddr & row.dwMask) || metric >= bestMetric) continue;
        local = MIB_IPFORWARDROW{};
        local.dwForwardDest = destination;
        local.dwForwardMask = kHostMask;
        local.dwForwardNextHop = row.dwAddr;
        local.dwForwardIfIndex = row.dwIndex;
        bestMetric = metric;
        best = &local;
      }
      if (best) {
        source = u"local subnet";
        if (localSubnet) *localSubnet |= 1;
      }
    }
  }

  if (!best && !(flags & kBestRouteSkipTable) && table) {
    // The table is walked from its end. A later-checked row with equal mask and metric does not
    // displace the best, so among equal rows the one nearest the end wins.
    for (int i = static_cast<int>(table->dwNumEntries) - 1; i >= 0; --i) {
      const MIB_IPFORWARDROW& row = table->table[i];
      if ((flags & kBestRouteSkipHostRoutes) && row.dwForwardMask == kHostMask) continue;
      // With kBestRouteIgnoreAdded, table rows equal to an added route in destination, interface,
      // mask, next hop, protocol and type are passed over as well.
      if (flags & kBestRouteIgnoreAdded) {
        bool ours = false;
        for (int a = 0; a < m_addedRoutes.GetSize() && !ours; ++a) {
          const MIB_IPFORWARDROW& added = *m_addedRoutes[a];
          ours = added.dwForwardDest == row.dwForwardDest && added.dwForwardIfIndex == row.dwForwardIfIndex &&
                 added.dwForwardMask == row.dwForwardMask && added.dwForwardNextHop == row.dwForwardNextHop &&
                 added.dwForwardProto == row.dwForwardProto && added.dwForwardType == row.dwForwardType;
        }
        if (ours) continue;
      }
      best = CheckForGateway(&row, best, destination, excludedInterface, excludedAddress, preferredInterface);
    }
    if (best) source = u"current table";
  }

  if (!best && !(flags & kBestRouteSkipRemoved)) {
    CString trace;
    int steps = 0;
    // The trace gets one letter per removed route: N while none is found, - when the best is
    // unchanged, F when a new best is taken, with a colon before every tenth step. Twelve routes
    // found at the third give "NNF-------:--".
    for (int i = m_removedRoutes.GetSize() - 1; i >= 0; --i) {
      const MIB_IPFORWARDROW* before = best;
      best = CheckForGateway(m_removedRoutes[i], best, destination, excludedInterface, excludedAddress,
                             preferredInterface);
      if (steps > 0 && steps % 10 == 0) trace += u":";
      trace += !best ? u"N" : (best == before ? u"-" : u"F");
      ++steps;
    }
    // ", R:" is added whenever this stage runs, even with no removed routes.
    suffix += u", R:";
    suffix += trace;
    if (best) source = u"removed routes";
  }

  if (!best && !(flags & kBestRouteIgnoreAdded)) {
    for (int i = m_addedRoutes.GetSize() - 1; i >= 0; --i)
      best = CheckForGateway(m_addedRoutes[i], best, destination, excludedInterface, excludedAddress,
                             preferredInterface);
    if (best) source = u"added routes";
  }

  if (!best) {
    CString searched;
    // The letters name the stages that were not skipped (L, C, R, A). C appears even when table is
    // null, and "<empty>" is used when every stage was skipped.
    if (!(flags & kBestRouteSkipLocalSubnets)) searched += u"L";
    if (!(flags & kBestRouteSkipTable)) searched += u"C";
    if (!(flags & kBestRouteSkipRemoved)) searched += u"R";
    if (!(flags & kBestRouteIgnoreAdded)) searched += u"A";
    if (searched.GetLength() == 0) searched = u"<empty>";
    U_LOG(U_LOG_INFO, kFunction,
          formatMessage(u"Route to %1 not found. Searched in %2", IPAddrToString(destination), searched).str() + suffix);
    return nullptr;
  }
  U_LOG(U_LOG_INFO, kFunction,
        formatMessage(u"Route to %1 found at %2", IPAddrToString(destination), source).str() + suffix);
  MIB_IPFORWARDROW* copy = CopyRow(*best);
  if (!copy) U_LOG(U_LOG_ERROR, kFunction, u"Failed to allocate memory");
  return copy;
}
