// Internal helpers of the forwarding-table patcher's source files: row copies, address tests and
// the log call shorthand.
#pragma once

#include <cstdlib>
#include <cstring>

#include "base/message_format.h"
#include "net/m_inet.h"
#include "platform/iphlpapi.h"
#include "routing/ip_forward_table.h"
#include "routing/route_table.h"

namespace ipfwd {

constexpr DWORD kHostMask = 0xFFFFFFFF;
constexpr DWORD kLimitedBroadcast = 0xFFFFFFFF;

// 127.0.0.1 and 255.0.0.0 in network byte order.
inline DWORD Loopback() { return htonl(0x7F000001); }
inline DWORD ClassAMask() { return htonl(0xFF000000); }
inline bool ThroughLoopback(DWORD nextHop) { return (nextHop & ClassAMask()) == (Loopback() & ClassAMask()); }

// Masks are compared as stored words (for contiguous masks a larger one is a longer prefix).
inline bool MaskAtMost(DWORD a, DWORD b) { return a <= b; }

// A fresh C-heap copy of a row, or null.
inline MIB_IPFORWARDROW* CopyRow(const MIB_IPFORWARDROW& row) {
  auto* copy = static_cast<MIB_IPFORWARDROW*>(malloc(sizeof row));
  if (copy) memcpy(copy, &row, sizeof row);
  return copy;
}

// Destination, mask, next hop and interface equal.
inline bool SameRoute(const MIB_IPFORWARDROW& a, const MIB_IPFORWARDROW& b) {
  return a.dwForwardDest == b.dwForwardDest && a.dwForwardMask == b.dwForwardMask &&
         a.dwForwardNextHop == b.dwForwardNextHop && a.dwForwardIfIndex == b.dwForwardIfIndex;
}

inline bool IsLimitedBroadcast(const MIB_IPFORWARDROW& r) {
  return r.dwForwardDest == kLimitedBroadcast && r.dwForwardMask == kHostMask;
}

// An IPv4 address in the text of an adapter record, read no further than its array.
inline DWORD AdapterAddress(const IP_ADDRESS_STRING& text) {
  char copy[sizeof text.String + 1] = {};
  memcpy(copy, text.String, sizeof text.String);
  return inet_addr(copy);
}

// A subnet (A, M) of the list holds the route: (M AND mask AND destination) equals (M AND A) and
// M is at most the route's mask.
inline bool InSubnets(const UIpSubnetArray* subnets, DWORD destination, DWORD mask) {
  if (!subnets) return false;
  for (int i = 0; i < subnets->GetSize(); ++i) {
    const UIpSubnet& s = (*subnets)[i];
    if ((s.mask & mask & destination) == (s.mask & s.address) && MaskAtMost(s.mask, mask)) return true;
  }
  return false;
}

// The IPv4 address entries of a route table, released with it; empty when they cannot be read.
class IPv4AddressEntries {
 public:
  explicit IPv4AddressEntries(CRouteTable* routes) : m_routes(routes) {
    if (m_routes) m_routes->GetIpAddrTable2(AF_INET, &m_table);
  }
  ~IPv4AddressEntries() {
    if (m_table) m_routes->FreeIpAddrTable2(m_table);
  }
  IPv4AddressEntries(const IPv4AddressEntries&) = delete;
  IPv4AddressEntries& operator=(const IPv4AddressEntries&) = delete;

  // An entry of that interface has that address (a local address's own host route).
  bool Holds(DWORD interfaceIndex, DWORD address) const {
    if (!m_table) return false;
    for (ULONG i = 0; i < m_table->dwNumEntries; ++i) {
      const AddressEntry& a = m_table->table[i];
      if (a.Address.ss_family == AF_INET && a.InterfaceIndex == interfaceIndex &&
          reinterpret_cast<const SOCKADDR_IN&>(a.Address).sin_addr.s_addr == address)
        return true;
    }
    return false;
  }

 private:
  CRouteTable* m_routes;
  AddressEntryTable* m_table = nullptr;
};

template <typename Array, typename V>
bool Contains(const Array& array, const V& value) {
  for (int i = 0; i < array.GetSize(); ++i)
    if (array[i] == value) return true;
  return false;
}

}  // namespace ipfwd
