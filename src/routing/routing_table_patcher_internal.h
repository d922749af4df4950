// What the routing patcher's sources share: rows built from addresses, the address bytes of a
// socket address, and records that carry a row's text.
#pragma once

#include <cstring>

#include "base/message_format.h"
#include "routing/routing_table_patcher.h"

namespace routing_patcher_detail {

// A row with the destination and prefix length, every other byte zero.
inline RouteEntry RowFor(const SOCKADDR_STORAGE& destination, UINT8 prefixLength) {
  RouteEntry row;
  memset(&row, 0, sizeof row);
  row.Destination = destination;
  row.PrefixLength = prefixLength;
  return row;
}

inline bool HasNextHop(const RouteEntry& row) { return row.NextHop.ss_family != AF_UNSPEC; }

// The 4 or 16 address bytes of an AF_INET or AF_INET6 address, first byte most significant.
inline BYTE* AddressBytes(SOCKADDR_STORAGE& address) {
  if (address.ss_family == AF_INET6) return reinterpret_cast<BYTE*>(&reinterpret_cast<SOCKADDR_IN6&>(address).sin6_addr);
  return reinterpret_cast<BYTE*>(&reinterpret_cast<SOCKADDR_IN&>(address).sin_addr);
}

// A record "text, row text"; the row's text is built only when the level is logged.
inline void LogRowAt(int level, const char* file, int line, LPCWSTR function, LPCWSTR text, const RouteEntry& row) {
  if (ULogEnabled(level)) ULogWrite(level, file, line, function, formatMessage(u"%1, %2", text, FormatRouteRow(&row)));
}
#define LogRow(level, function, text, row) LogRowAt((level), __FILE__, __LINE__, (function), (text), (row))

}  // namespace routing_patcher_detail
