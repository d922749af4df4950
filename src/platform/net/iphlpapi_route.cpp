// IP Helper's best-route questions, answered by the kernel's own route lookup.
#include <cstring>

#include "platform/errors.h"
#include "platform/iphlpapi.h"
#include "platform/net/netlink_linux.h"

// Returns the mask as a DWORD whose bytes, read in memory order, are the mask in network order.
// For example, a length of 24 gives the bytes FF FF FF 00 on any host.
DWORD ConvertLengthToIpv4Mask(ULONG MaskLength, PULONG Mask) {
  if (!Mask) return ERROR_INVALID_PARAMETER;
  if (MaskLength > 32) {
    *Mask = INADDR_NONE;
    return ERROR_INVALID_PARAMETER;
  }
  // A length of zero is handled apart because shifting a 32-bit value by 32 is undefined in C++. A
  // length of 20 gives 0xFFFFFFFF << 12 = 0xFFFFF000.
  DWORD host = MaskLength == 0 ? 0 : 0xFFFFFFFFu << (32 - MaskLength);
  // The most significant byte goes first, so the stored DWORD is in network order whatever the
  // host's byte order.
  BYTE bytes[4] = {static_cast<BYTE>(host >> 24), static_cast<BYTE>(host >> 16), static_cast<BYTE>(host >> 8),
                   static_cast<BYTE>(host)};
  memcpy(Mask, bytes, 4);
  return NO_ERROR;
}

// Asks the netlink helper which IPv4 route the kernel would pick. The answer is copied into a
// zeroed legacy row, and the kernel's metric becomes Metric1.
DWORD GetBestRoute(DWORD dwDestAddr, DWORD dwSourceAddr, PMIB_IPFORWARDROW pBestRoute) {
  if (!pBestRoute) return ERROR_INVALID_PARAMETER;
  vemto_platform::NetlinkRoute4 route;
  DWORD rc = vemto_platform::NetlinkBestRoute4(dwDestAddr, dwSourceAddr, &route);
  if (rc != NO_ERROR) return rc;
  // Zeroing first leaves every field not set below at 0, such as policy, age and next-hop AS.
  memset(pBestRoute, 0, sizeof *pBestRoute);
  pBestRoute->dwForwardDest = route.destination;
  // The result is not checked; the mask comes from the kernel route's prefix length.
  ConvertLengthToIpv4Mask(route.prefixLength, &pBestRoute->dwForwardMask);
  pBestRoute->dwForwardNextHop = route.nextHop;
  pBestRoute->dwForwardIfIndex = route.ifIndex;
  pBestRoute->dwForwardType = route.forwardType;
  pBestRoute->dwForwardProto = route.forwardProto;
  pBestRoute->dwForwardMetric1 = route.metric;
  // Metrics 2 to 5 have no kernel counterpart and are marked unused.
  pBestRoute->dwForwardMetric2 = MIB_IPROUTE_METRIC_UNUSED;
  pBestRoute->dwForwardMetric3 = MIB_IPROUTE_METRIC_UNUSED;
  pBestRoute->dwForwardMetric4 = MIB_IPROUTE_METRIC_UNUSED;
  pBestRoute->dwForwardMetric5 = MIB_IPROUTE_METRIC_UNUSED;
  return NO_ERROR;
}

// Runs the same lookup with a source of 0 and keeps only the interface. The output is written only
// on success; on failure the error is passed through.
DWORD GetBestInterface(DWORD dwDestAddr, PDWORD pdwBestIfIndex) {
  if (!pdwBestIfIndex) return ERROR_INVALID_PARAMETER;
  MIB_IPFORWARDROW row;
  DWORD rc = GetBestRoute(dwDestAddr, 0, &row);
  if (rc == NO_ERROR) *pdwBestIfIndex = row.dwForwardIfIndex;
  return rc;
}

// A null row is ignored silently. Lifetimes and metric start at all ones, and every other field
// not set here stays zero.
void InitializeIpForwardEntry(PMIB_IPFORWARD_ROW2 Row) {
  if (!Row) return;
  memset(Row, 0, sizeof *Row);
  Row->ValidLifetime = 0xFFFFFFFFu;
  Row->PreferredLifetime = 0xFFFFFFFFu;
  Row->Metric = 0xFFFFFFFFu;
  Row->Protocol = MIB_IPPROTO_NETMGMT;
  Row->Loopback = TRUE;
  Row->AutoconfigureAddress = TRUE;
  Row->Immortal = TRUE;
}

namespace {

// The address bytes of a row address of the family, null for another family.
const BYTE* AddressBytes(const SOCKADDR_INET* a, ADDRESS_FAMILY family) {
  // A family mismatch yields null. In GetBestRoute2 this makes a source of another family count as
  // no source at all.
  if (!a || a->si_family != family) return nullptr;
  return family == AF_INET ? reinterpret_cast<const BYTE*>(&a->Ipv4.sin_addr)
                           : reinterpret_cast<const BYTE*>(&a->Ipv6.sin6_addr);
}

// True when all width bytes are zero, that is, the unspecified address.
bool Unspecified(const BYTE* bytes, size_t width) {
  for (size_t i = 0; i < width; ++i)
    if (bytes[i]) return false;
  return true;
}

// The scope id is set only for fe80::/10 addresses: the first byte is 0xFE and the top two bits of
// the second are 10. So fe80 and febf match, while fec0 does not, because 0xC0 & 0xC0 is 0xC0.
void SetAddress(SOCKADDR_INET* out, ADDRESS_FAMILY family, const BYTE* bytes, DWORD scope) {
  memset(out, 0, sizeof *out);
  out->si_family = family;
  if (family == AF_INET) {
    memcpy(&out->Ipv4.sin_addr, bytes, 4);
  } else {
    memcpy(&out->Ipv6.sin6_addr, bytes, 16);
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) out->Ipv6.sin6_scope_id = scope;
  }
}

}  // namespace

// InterfaceLuid and AddressSortOptions are ignored. The destination's family picks the address
// width. The reported source is the caller's source if given, else the kernel's preferred source,
// else the unspecified address.
DWORD GetBestRoute2(NET_LUID* InterfaceLuid, NET_IFINDEX InterfaceIndex, const SOCKADDR_INET* SourceAddress,
                    const SOCKADDR_INET* DestinationAddress, ULONG AddressSortOptions, PMIB_IPFORWARD_ROW2 BestRoute,
                    SOCKADDR_INET* BestSourceAddress) {
  (void)InterfaceLuid;
  (void)AddressSortOptions;
  if (!DestinationAddress || !BestRoute || !BestSourceAddress) return ERROR_INVALID_PARAMETER;
  const ADDRESS_FAMILY family = DestinationAddress->si_family;
  if (family != AF_INET && family != AF_INET6) return ERROR_INVALID_PARAMETER;
  const size_t width = family == AF_INET ? 4 : 16;
  const BYTE* destination = AddressBytes(DestinationAddress, family);
  const BYTE* source = AddressBytes(SourceAddress, family);
  // An all-zero source is treated as none, so the kernel picks the source itself.
  if (source && Unspecified(source, width)) source = nullptr;
  vemto_platform::NetlinkRoute route;
  DWORD rc = vemto_platform::NetlinkBestRoute(family, destination, source, InterfaceIndex, &route);
  if (rc != NO_ERROR) return rc;
  InitializeIpForwardEntry(BestRoute);
  BestRoute->InterfaceIndex = route.ifIndex;
  // NetLuidIndex is a 24-bit field, so only the low 24 bits of the index are kept.
  BestRoute->InterfaceLuid.Info.NetLuidIndex = route.ifIndex & 0xFFFFFF;
  // The interface index serves as the scope, but SetAddress applies it only to link-local
  // addresses.
  SetAddress(&BestRoute->DestinationPrefix.Prefix, family, route.destination, route.ifIndex);
  BestRoute->DestinationPrefix.PrefixLength = static_cast<UINT8>(route.prefixLength);
  SetAddress(&BestRoute->NextHop, family, route.nextHop, route.ifIndex);
  BestRoute->Metric = route.metric;
  BestRoute->Protocol = route.forwardProto;
  // These override the defaults InitializeIpForwardEntry set, which are Loopback TRUE and a zero
  // origin.
  BestRoute->Loopback = FALSE;
  BestRoute->Origin = NlroManual;
  // Clearing first leaves port and flow fields zero on every branch below.
  memset(BestSourceAddress, 0, sizeof *BestSourceAddress);
  if (source)
    SetAddress(BestSourceAddress, family, source, route.ifIndex);
  else if (route.havePreferredSource)
    SetAddress(BestSourceAddress, family, route.preferredSource, route.ifIndex);
  else
    BestSourceAddress->si_family = family;  // the kernel names none: the unspecified address
  return NO_ERROR;
}
