// An IPv4 address for a host text, and the local IPv4 address of the interface that routes to
// a host.
#pragma once

#include "base/cstring.h"
#include "platform/types.h"

class USocketHelper {
 public:
  // The IPv4 address (network byte order) of a dotted text, or else the first address the name
  // resolves to; 0 with a warning when there is none. Only IPv4; resolving blocks the caller.
  static ULONG inet_addr(LPCWSTR host);
  // The dotted address of the first IPv4 table row on the interface of the best route toward
  // the host. Raises "interface for provided host was not found" or "GetIpAddrTable failed".
  static CString getBestSourceIPForHost(const CString& host);
};
