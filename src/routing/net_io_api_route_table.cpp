/*
 * Reads routes through IP Helper but sends every write to the virtual adapter's driver. Init adds
 * ConvertLengthToIpv4Mask to the base's bindings; if that procedure is missing, Init unbinds
 * everything and fails. Each write lowers the route's metric by its interface's metric before the
 * driver gets the row. The new-form table read adds that interface metric back, so a written
 * metric reads back as given. The old-form table read is built from that IPv4 read, so it carries
 * the same restored metrics; a failed interface lookup counts as 0 both ways.
 */
#include "routing/net_io_api_route_table.h"

#include <cstddef>

#include "adapter/vpn_driver_helper.h"
#include "base/message_format.h"
#include "routing/bind_proc.h"

namespace {

// The values index the name and message arrays in OldFormWrite and Row2Write, so their order must
// match those arrays.
enum WriteKind { kCreate, kSet, kDelete };

// Wraps a status or index so that formatMessage prints it as hex.
UMessageFormat::Hex64 Hex(DWORD value) { return UMessageFormat::Hex64{value}; }

// The driver helper with its device open; null (logged) when the device cannot be opened.
UVPNDriverHelper* Driver(LPCWSTR function) {
  // Each write logs ENTER here under its own function name before the driver is fetched, so the
  // log shows attempts that fail before reaching the driver.
  U_LOG(U_LOG_DEBUG, function, u"ENTER");
  UVPNDriverHelper* driver = UVPNDriverHelper::GetInstance(1);
  if (!driver)
    U_LOG(U_LOG_ERROR, function,
          formatMessage(u"Failed to initialize driver helper (error: %1)", Hex(GetLastError())));
  return driver;
}

// Clamps at zero instead of wrapping. For example, metric 25 on an interface of metric 10 gives
// 15, and metric 5 on the same interface gives 0.
ULONG Reduced(ULONG metric, ULONG interfaceMetric) {
  return metric >= interfaceMetric ? metric - interfaceMetric : 0;
}

}  // namespace

int CNetIOApiRouteTable::Init() {
  // The base must succeed and leave the library loaded before the extra procedure can be bound
  // from it.
  if (!CIpHlpApiRouteTable::Init() || !m_hLibrary) return 0;
  BindProc(m_hLibrary, "ConvertLengthToIpv4Mask", &m_pfnConvertLengthToIpv4Mask);
  if (m_pfnConvertLengthToIpv4Mask) return 1;
  U_LOG(U_LOG_ERROR, u"CNetIOApiRouteTable::Init", u"Failed to get procedure address");
  // Unbinding everything keeps the old-form read, which checks m_pfnConvertLengthToIpv4Mask, from
  // running half-initialised.
  Unload();
  return 0;
}

// Returns 0 both when the library is not loaded and when the lookup fails, so callers cannot tell
// a failure from a real metric of 0. Reduced and the table read then leave metrics unchanged.
ULONG CNetIOApiRouteTable::GetInterfaceMetric(ADDRESS_FAMILY Family, ULONG InterfaceIndex) {
  static const LPCWSTR kFunction = u"CNetIOApiRouteTable::GetInterfaceMetric";
  if (!m_hLibrary || !m_pfnGetIpInterfaceEntry) {
    U_LOG(U_LOG_ERROR, kFunction, u"IPHLPAPI.DLL library not loaded");
    return 0;
  }
  MIB_IPINTERFACE_ROW row{};
  // The lookup key is the family plus the index, because the same interface has separate IPv4 and
  // IPv6 metrics.
  row.Family = Family;
  row.InterfaceIndex = InterfaceIndex;
  const DWORD status = m_pfnGetIpInterfaceEntry(&row);
  if (status == NO_ERROR) return row.Metric;
  U_LOG(U_LOG_ERROR, kFunction,
        formatMessage(u"Failed to get IP interface entry for Interface Index %1 (status: %2)", Hex(InterfaceIndex),
                      Hex(status)));
  return 0;
}

DWORD CNetIOApiRouteTable::GetInterfaceMetric(ADDRESS_FAMILY Family, ULONG InterfaceIndex, PULONG pMetric) {
  // Only a null out-pointer is an error; a failed lookup still answers NO_ERROR, with 0 stored.
  if (!pMetric) return ERROR_INVALID_PARAMETER;
  *pMetric = GetInterfaceMetric(Family, InterfaceIndex);
  return NO_ERROR;
}

DWORD CNetIOApiRouteTable::AdjustRouteMetric(PMIB_IPFORWARDROW pRoute) {
  if (!pRoute) {
    U_LOG(U_LOG_ERROR, u"CNetIOApiRouteTable::AdjustRouteMetric", u"Invalid route parameter");
    return ERROR_INVALID_PARAMETER;
  }
  // The caller's row is changed in place. With Metric1 30 on an interface of metric 10, the driver
  // receives 20.
  pRoute->dwForwardMetric1 = Reduced(pRoute->dwForwardMetric1, GetInterfaceMetric(AF_INET, pRoute->dwForwardIfIndex));
  return NO_ERROR;
}

DWORD CNetIOApiRouteTable::AdjustRouteMetric(PMIB_IPFORWARD_ROW2 pRoute) {
  if (!pRoute) {
    U_LOG(U_LOG_ERROR, u"CNetIOApiRouteTable::AdjustRouteMetric", u"Invalid route parameter");
    return ERROR_INVALID_PARAMETER;
  }
  // The family comes from the destination prefix, so an IPv6 row is reduced by the interface's
  // IPv6 metric.
  pRoute->Metric = Reduced(pRoute->Metric, GetInterfaceMetric(pRoute->DestinationPrefix.Prefix.si_family,
                                                              pRoute->InterfaceIndex));
  return NO_ERROR;
}

// ---- Writes: all through the driver

DWORD CNetIOApiRouteTable::OldFormWrite(PMIB_IPFORWARDROW pRoute, int kind) {
  // Indexed by WriteKind; the chosen name is the function under which the driver helper's ENTER
  // and errors are logged.
  static const LPCWSTR kNames[] = {u"CNetIOApiRouteTable::CreateIpForwardEntry",
                                   u"CNetIOApiRouteTable::SetIpForwardEntry",
                                   u"CNetIOApiRouteTable::DeleteIpForwardEntry"};
  UVPNDriverHelper* driver = Driver(kNames[kind]);
  // An unopened device answers ERROR_NETWORK_ACCESS_DENIED for all three kinds, with nothing
  // changed.
  if (!driver) return ERROR_NETWORK_ACCESS_DENIED;
  // Saved before the reduction below so that a delete can hand back the caller's own value. A null
  // row saves 0 and then fails in AdjustRouteMetric with ERROR_INVALID_PARAMETER.
  const DWORD callersMetric = pRoute ? pRoute->dwForwardMetric1 : 0;
  const DWORD adjusted = AdjustRouteMetric(pRoute);
  if (adjusted != NO_ERROR) return adjusted;
  BOOL ok;
  if (kind == kCreate)
    ok = driver->AddRoute(pRoute);
  else if (kind == kSet)
    ok = driver->SetIpForwardEntry(pRoute);
  else
    ok = driver->RemoveRoute(pRoute);
  // Only a delete restores Metric1. After a create or set, the caller's row keeps the reduced
  // metric the driver saw.
  if (kind == kDelete) pRoute->dwForwardMetric1 = callersMetric;
  // A driver refusal maps to ERROR_NETWORK_ACCESS_DENIED whatever the driver's own cause.
  return ok ? NO_ERROR : ERROR_NETWORK_ACCESS_DENIED;
}

DWORD CNetIOApiRouteTable::CreateIpForwardEntry(PMIB_IPFORWARDROW pRoute) { return OldFormWrite(pRoute, kCreate); }
DWORD CNetIOApiRouteTable::SetIpForwardEntry(PMIB_IPFORWARDROW pRoute) { return OldFormWrite(pRoute, kSet); }
DWORD CNetIOApiRouteTable::DeleteIpForwardEntry(PMIB_IPFORWARDROW pRoute) { return OldFormWrite(pRoute, kDelete); }

DWORD CNetIOApiRouteTable::Row2Write(PMIB_IPFORWARD_ROW2 Row, int kind) {
  static const LPCWSTR kNames[] = {u"CNetIOApiRouteTable::CreateIpForwardEntry2",
                                   u"CNetIOApiRouteTable::SetIpForwardEntry2",
                                   u"CNetIOApiRouteTable::DeleteIpForwardEntry2"};
  static const LPCWSTR kFailed[] = {u"Failed to add route", u"Failed to set route", u"Failed to delete route"};
  const LPCWSTR function = kNames[kind];
  UVPNDriverHelper* driver = Driver(function);
  if (!driver) return ERROR_NETWORK_ACCESS_DENIED;
  // Without the bit the driver takes old rows only, IPv4 ones included.
  if (!(driver->getCapabilities() & VPN_DRIVER_CAP_IPV6)) {
    U_LOG(U_LOG_ERROR, function, u"Installed driver does not support IPv6");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  // Unlike OldFormWrite, no kind restores the metric, so the row keeps the reduced value after any
  // of the three writes. A null Row fails here, after the driver checks.
  const DWORD adjusted = AdjustRouteMetric(Row);
  if (adjusted != NO_ERROR) return adjusted;
  BOOL ok;
  if (kind == kCreate)
    ok = driver->CreateIpForwardEntry2(Row);
  else if (kind == kSet)
    ok = driver->SetIpForwardEntry2(Row);
  else
    ok = driver->DeleteIpForwardEntry2(Row);
  if (ok) return NO_ERROR;
  // The logged row already carries the reduced metric, not the caller's.
  U_LOG(U_LOG_ERROR, function, formatMessage(u"%1, %2", kFailed[kind], FormatForwardRow2(Row)));
  return ERROR_NETWORK_ACCESS_DENIED;
}

DWORD CNetIOApiRouteTable::CreateIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row) { return Row2Write(Row, kCreate); }
DWORD CNetIOApiRouteTable::SetIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row) { return Row2Write(Row, kSet); }
DWORD CNetIOApiRouteTable::DeleteIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row) { return Row2Write(Row, kDelete); }

DWORD CNetIOApiRouteTable::SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row) {
  UVPNDriverHelper* driver = Driver(u"CNetIOApiRouteTable::SetIpInterfaceEntry");
  if (!driver) return ERROR_NETWORK_ACCESS_DENIED;
  // No metric or family handling here; the row goes to the driver as given.
  return driver->SetIpInterfaceEntry(Row) ? NO_ERROR : ERROR_NETWORK_ACCESS_DENIED;
}

// ---- Reads

DWORD CNetIOApiRouteTable::GetIpForwardTable2(ADDRESS_FAMILY Family, PMIB_IPFORWARD_TABLE2* Table) {
  // The base fills the table from the system. Only a successful, non-empty result gets the
  // interface metrics added back.
  const DWORD result = CIpHlpApiRouteTable::GetIpForwardTable2(Family, Table);
  if (result != NO_ERROR || !Table || !*Table) return result;
  // The interface metric is per family as well as per interface: an IPv6 row that follows an
  // IPv4 row on the same interface must not take the IPv4 metric. Each pair is asked for once
  // per read (the rows of one interface need not be next to each other).
  struct Known {
    ADDRESS_FAMILY family;
    ULONG index;
    ULONG metric;
  };
  // A fixed cache of 16 family-and-interface pairs. Once it is full, new pairs overwrite slots in
  // turn (0, 1, … 15, 0), so a read over more than 16 pairs may ask for a pair again, but never
  // gives it a wrong metric.
  Known known[16];
  size_t knownCount = 0, nextSlot = 0;
  MIB_IPFORWARD_TABLE2* rows = *Table;
  for (ULONG i = 0; i < rows->NumEntries; ++i) {
    MIB_IPFORWARD_ROW2& row = rows->Table[i];
    const ADDRESS_FAMILY family = row.DestinationPrefix.Prefix.si_family;
    const Known* found = nullptr;
    for (size_t k = 0; k < knownCount && !found; ++k)
      if (known[k].index == row.InterfaceIndex && known[k].family == family) found = &known[k];
    if (!found) {
      Known& slot = known[knownCount < 16 ? knownCount++ : nextSlot++ % 16];
      slot = Known{family, row.InterfaceIndex, GetInterfaceMetric(family, row.InterfaceIndex)};
      found = &slot;
    }
    // Reverses AdjustRouteMetric. A route written with metric 25 on an interface of metric 10 is
    // stored as 15 and reads back as 25, unless the write was clamped to 0.
    row.Metric += found->metric;
  }
  return NO_ERROR;
}

// The order flag is ignored, so rows come in the order the new-form read returns them.
DWORD CNetIOApiRouteTable::GetIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize, BOOL) {
  static const LPCWSTR kFunction = u"CNetIOApiRouteTable::GetIpForwardTable";
  // Checks the NetIO binding, not only the library, because the mask conversion below calls it
  // unconditionally.
  if (!m_hLibrary || !m_pfnConvertLengthToIpv4Mask) {
    U_LOG(U_LOG_ERROR, kFunction, u"IPHLPAPI.DLL library not loaded");
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  if (!pdwSize) return ERROR_INVALID_PARAMETER;
  PMIB_IPFORWARD_TABLE2 rows = nullptr;
  // This calls the overload above, so Metric1 below already includes the interface metric.
  const DWORD result = GetIpForwardTable2(AF_INET, &rows);
  if (result != NO_ERROR) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Failed to get IP forward table (status: %1)", Hex(result)));
    return result;
  }
  const ULONG count = rows ? rows->NumEntries : 0;
  // The header up to the row array plus one row per route. For example, with the count at offset 4
  // and 56-byte rows, three routes need 4 + 168 = 172 bytes.
  const ULONG required = static_cast<ULONG>(offsetof(MIB_IPFORWARDTABLE, table) + count * sizeof(MIB_IPFORWARDROW));
  // Both a null buffer and a short size store the required size and answer
  // ERROR_INSUFFICIENT_BUFFER. The new table is freed either way, so each call re-reads the
  // routes.
  if (!pIpForwardTable || *pdwSize < required) {
    *pdwSize = required;
    FreeMibTable(rows);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  pIpForwardTable->dwNumEntries = count;
  for (ULONG i = 0; i < count; ++i) {
    const MIB_IPFORWARD_ROW2& from = rows->Table[i];
    MIB_IPFORWARDROW& to = pIpForwardTable->table[i];
    to.dwForwardDest = from.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr;
    ULONG mask = 0;
    // The prefix length becomes a dotted mask; for example, 16 gives the mask 255.255.0.0.
    m_pfnConvertLengthToIpv4Mask(from.DestinationPrefix.PrefixLength, &mask);
    to.dwForwardMask = mask;
    to.dwForwardPolicy = 0;
    to.dwForwardNextHop = from.NextHop.Ipv4.sin_addr.s_addr;
    to.dwForwardIfIndex = from.InterfaceIndex;
    to.dwForwardType = MIB_IPROUTE_TYPE_DIRECT;  // also for routes through a gateway
    to.dwForwardProto = from.Protocol;
    to.dwForwardAge = from.Age;
    to.dwForwardNextHopAS = 0;
    // Metrics 2 to 5 have no source in the new row and are set to the unused marker.
    to.dwForwardMetric1 = from.Metric;
    to.dwForwardMetric2 = to.dwForwardMetric3 = to.dwForwardMetric4 = to.dwForwardMetric5 =
        MIB_IPROUTE_METRIC_UNUSED;
  }
  FreeMibTable(rows);
  return NO_ERROR;
}
