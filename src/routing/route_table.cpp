/*
 * Supplies the default bodies of the route table interface, the conversion of an old IPv4 forward
 * row into a RouteEntry, and log texts for three kinds of route record. The family-independent
 * operations log their own method name and return 120 (ERROR_CALL_NOT_IMPLEMENTED), while the
 * interface and MIB operations return 120 without a record. Each formatter turns a null record
 * into its column header line and a row into one line laid out under those titles.
 */
#include "routing/route_table.h"

#include <cstring>

#include "base/message_format.h"
#include "net/m_inet.h"

namespace {

// The record's function field is the calling method's name, for example
// "CRouteTable::GetBestRoute2".
DWORD NotImplemented(LPCWSTR function) {
  U_LOG(U_LOG_ERROR, function, u"ERROR_CALL_NOT_IMPLEMENTED");
  return ERROR_CALL_NOT_IMPLEMENTED;
}

// Names for interface type codes, padded to one width for the comma-separated row; an unlisted
// code gives null, and FormatForwardRow2 then prints "Unknown: <code>" instead.
LPCWSTR InterfaceTypeName(ULONG64 type) {
  switch (type) {
    case 1: return u"Other              ";
    case 6: return u"Ethernet           ";
    case 9: return u"Token ring         ";
    case 23: return u"PPP                ";
    case 24: return u"Software loopback  ";
    case 37: return u"ATM                ";
    case 71: return u"802.11 wireless    ";
    case 131: return u"Tunnel encapsulation";
    case 144: return u"IEEE 1394(Firewire) ";
    default: return nullptr;
  }
}

// The comma is part of the text, so the four flags appended one after another stay separated.
LPCWSTR YesNo(BOOLEAN value) { return value ? u"YES," : u"NO,"; }

// The row's address goes into s_addr unchanged, so inet_ntoa prints it in the byte order the row
// stores.
CString Dotted(DWORD address) {
  in_addr in;
  in.s_addr = address;
  return CString(inet_ntoa(in));
}

}  // namespace

DWORD CRouteTable::CreateIpForwardEntry2(RouteEntry*) {
  return NotImplemented(u"CRouteTable::CreateIpForwardEntry2");
}
DWORD CRouteTable::SetIpForwardEntry2(RouteEntry*) { return NotImplemented(u"CRouteTable::SetIpForwardEntry2"); }
DWORD CRouteTable::DeleteIpForwardEntry2(RouteEntry*) {
  return NotImplemented(u"CRouteTable::DeleteIpForwardEntry2");
}
DWORD CRouteTable::GetIpForwardTable2(ADDRESS_FAMILY, ROUTE_TABLE**) {
  return NotImplemented(u"CRouteTable::GetIpForwardTable2");
}
// The default only records the call; it releases no memory.
void CRouteTable::FreeIpForwardTable2(ROUTE_TABLE*) { NotImplemented(u"CRouteTable::FreeIpForwardTable2"); }
DWORD CRouteTable::GetBestRoute2(RouteEntry*) { return NotImplemented(u"CRouteTable::GetBestRoute2"); }
DWORD CRouteTable::GetIpAddrTable2(ADDRESS_FAMILY, AddressEntryTable**) {
  return NotImplemented(u"CRouteTable::GetIpAddrTable2");
}
void CRouteTable::FreeIpAddrTable2(AddressEntryTable*) { NotImplemented(u"CRouteTable::FreeIpAddrTable2"); }

DWORD CRouteTable::GetInterfaceMetric(ADDRESS_FAMILY, ULONG, PULONG) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD CRouteTable::FreeMibTable(PVOID) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD CRouteTable::GetIpInterfaceTable(ADDRESS_FAMILY, PMIB_IPINTERFACE_TABLE*) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD CRouteTable::SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD CRouteTable::GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW) { return ERROR_CALL_NOT_IMPLEMENTED; }

DWORD CRouteTable::ConvertEntry(RouteEntry* to, const MIB_IPFORWARDROW* from) {
  static const LPCWSTR kFunction = u"CRouteTable::ConvertEntry";
  if (!to) {
    U_LOG(U_LOG_ERROR, kFunction, u"Wrong arguments - 'to' is  NULL");
    return ERROR_BAD_ARGUMENTS;
  }
  if (!from) {
    U_LOG(U_LOG_ERROR, kFunction, u"Wrong arguments - 'form' is NULL");
    return ERROR_BAD_ARGUMENTS;
  }
  // Zeroing first leaves both address fields zero past their SOCKADDR_IN part.
  memset(to, 0, sizeof *to);
  auto* destination = reinterpret_cast<SOCKADDR_IN*>(&to->Destination);
  destination->sin_family = AF_INET;
  destination->sin_addr.s_addr = from->dwForwardDest;
  auto* nextHop = reinterpret_cast<SOCKADDR_IN*>(&to->NextHop);
  nextHop->sin_family = AF_INET;  // also for 0.0.0.0: this form keeps no on-link mark
  nextHop->sin_addr.s_addr = from->dwForwardNextHop;
  to->InterfaceIndex = from->dwForwardIfIndex;
  to->Metric = from->dwForwardMetric1;
  to->Age = from->dwForwardAge;
  to->Protocol = from->dwForwardProto;

  // The mask is wrapped as an IPv4 socket address for sock_mask2plen; when it is refused, the
  // other fields are already written, PrefixLength stays 0 and the result is 160.
  SOCKADDR_IN mask{};
  mask.sin_family = AF_INET;
  mask.sin_addr.s_addr = from->dwForwardMask;
  BYTE prefix = 0;
  if (sock_mask2plen(reinterpret_cast<const SOCKADDR*>(&mask), &prefix) != 0) {
    U_LOG(U_LOG_ERROR, kFunction, u"Failed to convert sock_mask to plen");
    return ERROR_BAD_ARGUMENTS;
  }
  to->PrefixLength = prefix;
  return NO_ERROR;
}

CString FormatSocketAddress(const SOCKADDR* address, int length) { return sock_ntop(address, length); }

CString FormatForwardRow(const MIB_IPFORWARDROW* row) {
  CString text;
  // The header's last title, "Metrics[1-4]", stands over the four metric values that end each row.
  if (!row) {
    text.Format(u"%-15s %-15s %-15s %-9s %-4s %-10s %-6s %-s", u"Destination", u"Mask", u"Gateway", u"Interface",
                u"Type", u"Expire", u"Proto", u"Metrics[1-4]");
    return text;
  }
  // Each address takes a 15-character column, the length of the longest dotted IPv4 text.
  text.Format(u"%-15s %-15s %-15s %-9d %-4d %-10d %-6d %-2d %-2d %-2d %-2d", Dotted(row->dwForwardDest),
              Dotted(row->dwForwardMask), Dotted(row->dwForwardNextHop), row->dwForwardIfIndex, row->dwForwardType,
              row->dwForwardAge, row->dwForwardProto, row->dwForwardMetric1, row->dwForwardMetric2,
              row->dwForwardMetric3, row->dwForwardMetric4);
  return text;
}

CString FormatForwardRow2(const MIB_IPFORWARD_ROW2* row) {
  if (!row)
    return CString(
        u"InterfaceIndex,DestinationPrefix\\Length,NextHop,SitePrefixLength,Metric,InterfaceLuid,ValidLifetime,"
        u"PreferredLifetime,Protocol,Loopback,AutoconfigureAddress,Publish,Immortal,Age,Origin");
  // Both address fields are SOCKADDR_INET, so that size is the length handed to sock_ntop.
  const int length = sizeof(SOCKADDR_INET);
  CString prefix = FormatSocketAddress(reinterpret_cast<const SOCKADDR*>(&row->DestinationPrefix.Prefix), length);
  CString plen;
  plen.Format(u"/%d", row->DestinationPrefix.PrefixLength);
  prefix += plen;
  const CString nextHop = FormatSocketAddress(reinterpret_cast<const SOCKADDR*>(&row->NextHop), length);
  const ULONG64 type = row->InterfaceLuid.Info.IfType;
  CString typeName = InterfaceTypeName(type);
  // An unlisted type code is written as "Unknown: " followed by the code padded to 8.
  if (typeName.GetLength() == 0) typeName.Format(u"Unknown: %-8d ", static_cast<int>(type));

  CString text;
  // The LUID is cast to ULONG before printing, and the type name follows the LUID column with no
  // comma of its own.
  text.Format(u"%-4d,%-31s,%-31s,%-4d,%-8d,%-8d%s", row->InterfaceIndex, prefix, nextHop, row->SitePrefixLength,
              row->Metric, static_cast<ULONG>(row->InterfaceLuid.Value), typeName);
  text += formatMessage(u",%1,%2,%3,", row->ValidLifetime, row->PreferredLifetime,
                        static_cast<LONG>(row->Protocol)).str();
  text += YesNo(row->Loopback);
  text += YesNo(row->AutoconfigureAddress);
  text += YesNo(row->Publish);
  text += YesNo(row->Immortal);
  text += formatMessage(u"%1,%2", row->Age, static_cast<int>(row->Origin)).str();
  return text;
}

CString FormatRouteEntry(const RouteEntry* route) {
  CString text;
  if (!route) {
    text.Format(u"%-44s %-31s %-12s %-8s %-10s", u"Destination", u"Gateway", u"Interface", u"Metric", u"Expire");
    return text;
  }
  const int whole = sizeof(SOCKADDR_STORAGE);
  CString destination = FormatSocketAddress(reinterpret_cast<const SOCKADDR*>(&route->Destination), whole);
  // Only a length of exactly 128 drops the "/len" suffix, so an IPv4 host route still shows "/32".
  if (route->PrefixLength != 128) {
    CString withPrefix;
    withPrefix.Format(u"%s/%u", destination, static_cast<unsigned>(route->PrefixLength));
    destination = withPrefix;
  }
  CString gateway;
  // AF_UNSPEC reads "On-Link", either IP family prints the address, and any other family is
  // labeled "INVALID AF_<n>".
  const ADDRESS_FAMILY family = route->NextHop.ss_family;
  if (family == AF_UNSPEC)
    gateway = u"On-Link";
  else if (family == AF_INET || family == AF_INET6)
    gateway = FormatSocketAddress(reinterpret_cast<const SOCKADDR*>(&route->NextHop), whole);
  else
    gateway.Format(u"INVALID AF_%d", static_cast<int>(family));
  CString index;
  index.Format(u"(%u)", route->InterfaceIndex);
  text.Format(u"%-44s %-31s %-12s %-8d %-10lu", destination, gateway, index, route->Metric, route->Age);
  return text;
}
