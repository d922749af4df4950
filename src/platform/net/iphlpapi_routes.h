// The route table as IP Helper lists it, shared by its reads and its writes. Layer-internal.
#pragma once

#include <vector>

#include "platform/iphlpapi.h"
#include "platform/net/netlink_linux.h"

namespace vemto_platform {

// One route as a row names it: family, destination, prefix length, next hop (all zero on the
// link) and interface.
struct RouteKey {
  int family = 0;
  BYTE destination[16] = {};
  DWORD prefixLength = 0;
  BYTE nextHop[16] = {};
  DWORD ifIndex = 0;
};

bool SameRoute(const NetlinkRouteRow& row, const RouteKey& key);

// A route's row metric: its kernel priority less its interface's metric, not below 0.
inline DWORD RowMetric(DWORD priority, DWORD interfaceMetric) {
  return priority > interfaceMetric ? priority - interfaceMetric : 0;
}
// The kernel priority of a row metric, not above the largest.
inline DWORD KernelPriority(DWORD rowMetric, DWORD interfaceMetric) {
  return rowMetric > 0xFFFFFFFFu - interfaceMetric ? 0xFFFFFFFFu : rowMetric + interfaceMetric;
}

// The listed routes of family (AF_UNSPEC, AF_INET or AF_INET6) with their row metrics, and the
// links, from one read of the kernel.
struct ListedRoutes {
  std::vector<NetlinkRouteRow> routes;
  std::vector<DWORD> metrics;  // the row metric of each route
  std::vector<NetlinkLink> links;
  DWORD ifType(DWORD index) const;
};
DWORD ReadListedRoutes(int family, ListedRoutes* out);
// The calling thread's buffers for such a read, emptied: they keep their room from the last
// read, so a large table is decoded without growing them again (and without the page faults of
// fresh memory). Not for a read nested in another on the same thread.
ListedRoutes& ThreadListedRoutes();

// The platform's address of a route's bytes; a link-local IPv6 address carries the interface as
// its scope.
void RouteAddress(SOCKADDR_INET* out, int family, const BYTE* bytes, DWORD ifIndex);
// The route row of one listed route.
void ForwardRow2(const NetlinkRouteRow& route, DWORD metric, DWORD ifType, MIB_IPFORWARD_ROW2* row);

}  // namespace vemto_platform
