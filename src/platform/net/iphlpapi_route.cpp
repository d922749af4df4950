// IP Helper's best-route questions, answered by the kernel's own route lookup.
#include <cstring>

#include "platform/errors.h"
#include "platform/iphlpapi.h"
#include "platform/net/netlink_linux.h"

DWORD ConvertLengthToIpv4Mask(ULONG MaskLength, PULONG Mask) {
  if (!Mask) return ERROR_INVALID_PARAMETER;
  if (MaskLength > 32) {
    *Mask = INADDR_NONE;
    return ERROR_INVALID_PARAMETER;
  }
  DWORD host = MaskLength == 0 ? 0 : 0xFFFFFFFFu << (32 - MaskLength);
  BYTE bytes[4] = {static_cast<BYTE>(host >> 24), static_cast<BYTE>(host >> 16), static_cast<BYTE>(host >> 8),
                   static_cast<BYTE>(host)};
  memcpy(Mask, bytes, 4);
  return NO_ERROR;
}

DWORD GetBestRoute(DWORD dwDestAddr, DWORD dwSourceAddr, PMIB_IPFORWARDROW pBestRoute) {
  if (!pBestRoute) return ERROR_INVALID_PARAMETER;
  vemto_platform::NetlinkRoute4 route;
  DWORD rc = vemto_platform::NetlinkBestRoute4(dwDestAddr, dwSourceAddr, &route);
  if (rc != NO_ERROR) return rc;
  memset(pBestRoute, 0, sizeof *pBestRoute);
  pBestRoute->dwForwardDest = route.destination;
  ConvertLengthToIpv4Mask(route.prefixLength, &pBestRoute->dwForwardMask);
  pBestRoute->dwForwardNextHop = route.nextHop;
  pBestRoute->dwForwardIfIndex = route.ifIndex;
  pBestRoute->dwForwardType = route.forwardType;
  pBestRoute->dwForwardProto = route.forwardProto;
  pBestRoute->dwForwardMetric1 = route.metric;
  pBestRoute->dwForwardMetric2 = MIB_IPROUTE_METRIC_UNUSED;
  pBestRoute->dwForwardMetric3 = MIB_IPROUTE_METRIC_UNUSED;
  pBestRoute->dwForwardMetric4 = MIB_IPROUTE_METRIC_UNUSED;
  pBestRoute->dwForwardMetric5 = MIB_IPROUTE_METRIC_UNUSED;
  return NO_ERROR;
}

DWORD GetBestInterface(DWORD dwDestAddr, PDWORD pdwBestIfIndex) {
  if (!pdwBestIfIndex) return ERROR_INVALID_PARAMETER;
  MIB_IPFORWARDROW row;
  DWORD rc = GetBestRoute(dwDestAddr, 0, &row);
  if (rc == NO_ERROR) *pdwBestIfIndex = row.dwForwardIfIndex;
  return rc;
}
