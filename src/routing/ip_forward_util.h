// Internal helpers of the forwarding-table patcher's source files: row copies, address tests and
// the log call shorthand.
#pragma once

#include <cstdlib>
#include <cstring>

#include "base/message_format.h"
#include "net/m_inet.h"
#include "platform/iphlpapi.h"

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

template <typename Array, typename V>
bool Contains(const Array& array, const V& value) {
  for (int i = 0; i < array.GetSize(); ++i)
    if (array[i] == value) return true;
  return false;
}

}  // namespace ipfwd
