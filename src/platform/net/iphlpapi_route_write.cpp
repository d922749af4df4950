// IP Helper's route writes: create, set and delete in the kernel's main table, with the interface
// metrics kept by the layer and the exact restore of deleted routes (see iphlpapi.h).
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/errors.h"
#include "platform/iphlpapi.h"
#include "platform/net/interface_metrics.h"
#include "platform/net/iphlpapi_routes.h"

namespace {

using vemto_platform::NetlinkRouteRow;
using vemto_platform::RouteKey;

// ---- Exact restore: what the rows do not carry of the routes this process deleted

const size_t kRestoreLimit = 4096;

using RestoreKey = std::tuple<ULONG64, int, std::string, DWORD, std::string, DWORD>;

RestoreKey MakeRestoreKey(const RouteKey& key) {
  const size_t width = key.family == AF_INET ? 4 : 16;
  return RestoreKey{vemto_platform::CurrentNetworkNamespace(),
                    key.family,
                    std::string(reinterpret_cast<const char*>(key.destination), width),
                    key.prefixLength,
                    std::string(reinterpret_cast<const char*>(key.nextHop), width),
                    key.ifIndex};
}

struct RestoreStore {
  std::mutex lock;
  struct Kept {
    NetlinkRouteRow route;
    ULONG64 serial;  // when it was kept
  };
  std::map<RestoreKey, Kept> routes;
  std::deque<std::pair<RestoreKey, ULONG64>> order;  // oldest first; entries taken or kept anew since are stale
  ULONG64 next = 0;
};

RestoreStore& Restores() {
  static RestoreStore store;
  return store;
}

void KeepForRestore(const RouteKey& key, const NetlinkRouteRow& route) {
  RestoreStore& s = Restores();
  RestoreKey k = MakeRestoreKey(key);
  std::lock_guard<std::mutex> hold(s.lock);
  const ULONG64 serial = s.next++;
  s.routes[k] = RestoreStore::Kept{route, serial};
  s.order.emplace_back(k, serial);
  while (s.routes.size() > kRestoreLimit && !s.order.empty()) {
    auto it = s.routes.find(s.order.front().first);
    if (it != s.routes.end() && it->second.serial == s.order.front().second) s.routes.erase(it);
    s.order.pop_front();
  }
  if (s.order.size() > 2 * kRestoreLimit) {  // drop the stale entries
    std::deque<std::pair<RestoreKey, ULONG64>> live;
    for (const auto& o : s.order) {
      auto it = s.routes.find(o.first);
      if (it != s.routes.end() && it->second.serial == o.second) live.push_back(o);
    }
    s.order.swap(live);
  }
}

// The kept attributes of the route, taken out of the store; false when none are kept.
bool TakeRestore(const RouteKey& key, NetlinkRouteRow* out) {
  RestoreStore& s = Restores();
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = s.routes.find(MakeRestoreKey(key));
  if (it == s.routes.end()) return false;
  *out = it->second.route;
  s.routes.erase(it);
  return true;
}

// ---- The writes

enum class Write { kCreate, kSet, kDelete };

// The prefix has no bits beyond its length.
bool CleanPrefix(const BYTE* bytes, size_t width, DWORD length) {
  if (length > width * 8) return false;
  for (size_t bit = length; bit < width * 8; ++bit)
    if (bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
  return true;
}

// The main-table route of key, if the kernel has it.
DWORD FindMainRoute(const RouteKey& key, NetlinkRouteRow* out, bool* found) {
  std::vector<NetlinkRouteRow> routes;
  DWORD rc = vemto_platform::NetlinkRouteTable(key.family, &routes);
  if (rc != NO_ERROR) return rc;
  *found = false;
  for (const NetlinkRouteRow& route : routes) {
    if (route.local() || !vemto_platform::SameRoute(route, key)) continue;
    *out = route;
    *found = true;
    break;
  }
  return NO_ERROR;
}

DWORD AddRoute(const NetlinkRouteRow& route) {
  DWORD rc = vemto_platform::NetlinkAddRoute(route);
  // The kernel's "unreachable next hop" is a row that does not fit the interface.
  return rc == ERROR_NETWORK_UNREACHABLE ? ERROR_INVALID_PARAMETER : rc;
}

DWORD WriteRoute(Write op, const RouteKey& key, DWORD rowMetric) {
  const size_t width = key.family == AF_INET ? 4 : 16;
  if (!CleanPrefix(key.destination, width, key.prefixLength) || key.ifIndex == 0)
    return op == Write::kCreate ? ERROR_INVALID_PARAMETER : ERROR_NOT_FOUND;
  vemto_platform::NetlinkLink link;
  DWORD rc = vemto_platform::NetlinkLinkByIndex(key.ifIndex, &link);
  if (rc == ERROR_NOT_FOUND) return op == Write::kCreate ? ERROR_INVALID_PARAMETER : ERROR_NOT_FOUND;
  if (rc != NO_ERROR) return rc;
  const DWORD interfaceMetric = vemto_platform::GetInterfaceMetricState(key.family, key.ifIndex, link.name).metric;

  NetlinkRouteRow existing;
  bool found = false;
  rc = FindMainRoute(key, &existing, &found);
  if (rc != NO_ERROR) return rc;

  switch (op) {
    case Write::kCreate: {
      if (found) return ERROR_OBJECT_ALREADY_EXISTS;
      NetlinkRouteRow route;
      const bool restored = TakeRestore(key, &route);
      route.family = key.family;
      memcpy(route.destination, key.destination, sizeof route.destination);
      route.prefixLength = key.prefixLength;
      memcpy(route.nextHop, key.nextHop, sizeof route.nextHop);
      route.ifIndex = key.ifIndex;
      route.priority = vemto_platform::KernelPriority(rowMetric, interfaceMetric);
      if (!restored) vemto_platform::NetlinkRouteDefaults(&route);  // after the next hop: it sets the scope
      const NetlinkRouteRow kept = route;
      rc = AddRoute(route);
      if (rc == ERROR_INVALID_PARAMETER && restored) {
        // What was kept no longer fits (its preferred source went, say): the plain route then.
        vemto_platform::NetlinkRouteDefaults(&route);
        rc = AddRoute(route);
      }
      if (rc != NO_ERROR && restored) KeepForRestore(key, kept);  // for a later attempt
      return rc;
    }
    case Write::kSet: {
      if (!found) return ERROR_NOT_FOUND;
      NetlinkRouteRow route = existing;
      route.priority = vemto_platform::KernelPriority(rowMetric, interfaceMetric);
      if (route.priority == existing.priority) return NO_ERROR;
      // The kernel replaces by prefix, not by next hop: take this next hop out and put it back
      // with the new priority, so the prefix's other next hops stay as they are.
      rc = vemto_platform::NetlinkDeleteRoute(existing);
      if (rc != NO_ERROR) return rc;
      rc = AddRoute(route);
      if (rc != NO_ERROR) vemto_platform::NetlinkAddRoute(existing);  // back as it was
      return rc;
    }
    case Write::kDelete: {
      if (!found) return ERROR_NOT_FOUND;
      rc = vemto_platform::NetlinkDeleteRoute(existing);
      if (rc == NO_ERROR) KeepForRestore(key, existing);
      return rc;
    }
  }
  return ERROR_INVALID_PARAMETER;
}

// The key of an old row: a contiguous mask and a destination inside it, else false.
bool OldRowKey(const MIB_IPFORWARDROW& row, RouteKey* key) {
  const DWORD mask = ntohl(row.dwForwardMask);
  const DWORD inverse = ~mask;
  if (inverse & (inverse + 1)) return false;  // not contiguous
  DWORD length = 0;
  for (DWORD m = mask; m; m <<= 1) ++length;
  key->family = AF_INET;
  memcpy(key->destination, &row.dwForwardDest, 4);
  key->prefixLength = length;
  memcpy(key->nextHop, &row.dwForwardNextHop, 4);
  key->ifIndex = row.dwForwardIfIndex;
  return true;
}

DWORD WriteOldRow(Write op, const MIB_IPFORWARDROW* row) {
  if (!row) return ERROR_INVALID_PARAMETER;
  RouteKey key;
  if (!OldRowKey(*row, &key)) return ERROR_INVALID_PARAMETER;
  return WriteRoute(op, key, row->dwForwardMetric1);
}

DWORD WriteRow2(Write op, const MIB_IPFORWARD_ROW2* row) {
  if (!row) return ERROR_INVALID_PARAMETER;
  const ADDRESS_FAMILY family = row->DestinationPrefix.Prefix.si_family;
  if (family != AF_INET && family != AF_INET6) return ERROR_INVALID_PARAMETER;
  if (row->NextHop.si_family != family && row->NextHop.si_family != AF_UNSPEC) return ERROR_INVALID_PARAMETER;
  const size_t width = family == AF_INET ? 4 : 16;
  if (row->DestinationPrefix.PrefixLength > width * 8) return ERROR_INVALID_PARAMETER;
  RouteKey key;
  key.family = family;
  const auto* destination = family == AF_INET
                                ? reinterpret_cast<const BYTE*>(&row->DestinationPrefix.Prefix.Ipv4.sin_addr)
                                : reinterpret_cast<const BYTE*>(&row->DestinationPrefix.Prefix.Ipv6.sin6_addr);
  memcpy(key.destination, destination, width);
  key.prefixLength = row->DestinationPrefix.PrefixLength;
  if (row->NextHop.si_family == family) {
    const auto* nextHop = family == AF_INET ? reinterpret_cast<const BYTE*>(&row->NextHop.Ipv4.sin_addr)
                                            : reinterpret_cast<const BYTE*>(&row->NextHop.Ipv6.sin6_addr);
    memcpy(key.nextHop, nextHop, width);
  }
  key.ifIndex = static_cast<DWORD>(row->InterfaceLuid.Info.NetLuidIndex);
  if (key.ifIndex == 0) key.ifIndex = row->InterfaceIndex;
  const DWORD metric = row->Metric == 0xFFFFFFFFu ? 0 : row->Metric;
  return WriteRoute(op, key, metric);
}

}  // namespace

DWORD CreateIpForwardEntry(PMIB_IPFORWARDROW pRoute) { return WriteOldRow(Write::kCreate, pRoute); }
DWORD SetIpForwardEntry(PMIB_IPFORWARDROW pRoute) { return WriteOldRow(Write::kSet, pRoute); }
DWORD DeleteIpForwardEntry(PMIB_IPFORWARDROW pRoute) { return WriteOldRow(Write::kDelete, pRoute); }

DWORD CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* Row) { return WriteRow2(Write::kCreate, Row); }
DWORD SetIpForwardEntry2(const MIB_IPFORWARD_ROW2* Row) { return WriteRow2(Write::kSet, Row); }
DWORD DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* Row) { return WriteRow2(Write::kDelete, Row); }
