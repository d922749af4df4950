// The conversions between the system's route and address records and the platform's.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/message_format.h"
#include "base/system_texts.h"
#include "net/m_inet.h"
#include "routing/ip_hlp_api_route_table.h"

namespace {

// Per-table argument and allocation errors log under kTable, failures of single entries inside the
// table loops under kLoop, and errors of one record under kEntry; the tests match these texts
// exactly.
const LPCWSTR kTable = u"CIpHlpApiRouteTable::ConvertForwardTable";
const LPCWSTR kLoop = u"CCIpHlpApiRouteTable::ConvertForwardTable";
const LPCWSTR kEntry = u"CIpHlpApiRouteTable::ConvertForwardTableEntry";

// Used by every table conversion when either the source table or the destination pointer is null;
// the message names the source in both cases, and the result is ERROR_BAD_ARGUMENTS (160).
DWORD NullSource() {
  U_LOG(U_LOG_ERROR, kTable, u"pSrcTable is NULL - ERROR_BAD_ARGUMENTS");
  return ERROR_BAD_ARGUMENTS;
}

DWORD NullEntry() {
  U_LOG(U_LOG_ERROR, kEntry, u"ERROR_BAD_ARGUMENTS");
  return ERROR_BAD_ARGUMENTS;
}

// Logs the label followed by the family number, so an IPv6 address where only IPv4 is taken logs
// as "…, 23" in the tests.
DWORD WrongFamily(LPCWSTR what, int family) {
  U_LOG(U_LOG_ERROR, kEntry, formatMessage(u"%1, %2", what, family));
  return ERROR_BAD_ARGUMENTS;
}

SOCKADDR_IN* In4(SOCKADDR_STORAGE* address) { return reinterpret_cast<SOCKADDR_IN*>(address); }
const SOCKADDR_IN* In4(const SOCKADDR_STORAGE* address) { return reinterpret_cast<const SOCKADDR_IN*>(address); }

// A byte scan that tells the IPv6 unspecified address "::" from a real next hop.
bool AllZero(const void* bytes, size_t size) {
  const auto* p = static_cast<const BYTE*>(bytes);
  for (size_t i = 0; i < size; ++i)
    if (p[i]) return false;
  return true;
}

// A new zeroed table of `size` bytes; null (logged) when it cannot be had.
template <typename Table>
DWORD Allocate(Table** out, size_t size, LPCWSTR failure) {
  *out = static_cast<Table*>(calloc(1, size));
  // On failure *out is left null; on success calloc's zeroing is what leaves unconverted fields at
  // 0, such as the prefix length of a mask that cannot be converted.
  if (!*out) {
    U_LOG(U_LOG_ERROR, kTable, failure);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  return NO_ERROR;
}

}  // namespace

DWORD CIpHlpApiRouteTable::ConvertForwardTable(AddressEntryTable** ppDst, const MIB_IPADDRTABLE* pSrcTable) {
  if (!pSrcTable || !ppDst) return NullSource();
  const DWORD result = Allocate(ppDst, AddressEntryTableSize(pSrcTable->dwNumEntries),
                                u"Memory allocation falure  - ERROR_INSUFFICIENT_BUFFER");
  if (result != NO_ERROR) return result;
  AddressEntryTable* table = *ppDst;
  for (DWORD i = 0; i < pSrcTable->dwNumEntries; ++i) {
    const MIB_IPADDRROW& row = pSrcTable->table[i];
    AddressEntry& entry = table->table[i];
    In4(&entry.Address)->sin_family = AF_INET;
    In4(&entry.Address)->sin_addr.s_addr = row.dwAddr;
    entry.InterfaceIndex = row.dwIndex;
    BYTE prefix = 0;
    if (mask2plen(reinterpret_cast<const BYTE*>(&row.dwMask), 4, &prefix) == 0) entry.PrefixLength = prefix;
  }
  // The count is set after the entries are written; zero rows still give the caller an allocated
  // table of no entries.
  table->dwNumEntries = pSrcTable->dwNumEntries;
  return NO_ERROR;
}

DWORD CIpHlpApiRouteTable::ConvertForwardTable(AddressEntryTable** ppDst, const MIB_UNICASTIPADDRESS_TABLE* pSrcTable) {
  if (!pSrcTable || !ppDst) return NullSource();
  const DWORD result = Allocate(ppDst, AddressEntryTableSize(pSrcTable->NumEntries),
                                u"Memory allocation falure  - ERROR_INSUFFICIENT_BUFFER");
  if (result != NO_ERROR) return result;
  AddressEntryTable* table = *ppDst;
  for (ULONG i = 0; i < pSrcTable->NumEntries; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = pSrcTable->Table[i];
    AddressEntry& entry = table->table[i];
    // The whole socket address is copied, so an IPv6 address keeps its scope id.
    memcpy(&entry.Address, &row.Address, sizeof row.Address);
    entry.PrefixLength = row.OnLinkPrefixLength;
    entry.InterfaceIndex = row.InterfaceIndex;
  }
  table->dwNumEntries = pSrcTable->NumEntries;
  return NO_ERROR;
}

namespace {

// The two route-table forms into a new table share their steps.
template <typename Source>
DWORD ConvertIntoNew(CIpHlpApiRouteTable* self, ROUTE_TABLE** ppDst, const Source* pSrcTable) {
  // Builds the table in two passes through the caller-buffer overload: a size query, then the fill
  // into a block of exactly that size, which the tests release with FreeIpForwardTable2.
  if (!pSrcTable || !ppDst) return NullSource();
  ULONG size = 0;
  // With a null destination and a size of 0, CheckBuffer stores the required size and answers 122,
  // so that result is dropped on purpose.
  self->ConvertForwardTable(nullptr, &size, pSrcTable);  // answers 122 with the size
  // Every entry is zeroed by its conversion before it is filled: only the head and the spare
  // entry are zeroed here, so a table of many routes is not written twice.
  *ppDst = static_cast<ROUTE_TABLE*>(malloc(size));
  if (!*ppDst) {
    U_LOG(U_LOG_ERROR, kTable, u"Memory allocation failed - ERROR_INSUFFICIENT_BUFFER");
    return ERROR_INSUFFICIENT_BUFFER;
  }
  memset(*ppDst, 0, offsetof(ROUTE_TABLE, table));
  // The spare entry is the last sizeof(RouteEntry) bytes: for two routes the block is
  // sizeof(ROUTE_TABLE) plus two entries, so entries 0 and 1 are filled and entry 2 stays zero.
  memset(reinterpret_cast<BYTE*>(*ppDst) + size - sizeof(RouteEntry), 0, sizeof(RouteEntry));
  return self->ConvertForwardTable(*ppDst, &size, pSrcTable);
}

// 122 with the size stored when the caller's buffer cannot take count entries; 160 for a null
// destination; else 0.
DWORD CheckBuffer(ROUTE_TABLE* pDstTable, PULONG pdwSize, ULONG count) {
  const ULONG required = static_cast<ULONG>(RouteTableSize(count));
  // The size test comes before the null-destination test, so a size query with a null table
  // answers 122 and writes the size; a null pdwSize also answers 122 but writes nothing.
  if (!pdwSize || *pdwSize < required) {
    if (pdwSize) *pdwSize = required;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (!pDstTable) {
    U_LOG(U_LOG_ERROR, kTable, u"pDstTable is NULL - ERROR_BAD_ARGUMENTS");
    return ERROR_BAD_ARGUMENTS;
  }
  return NO_ERROR;
}

}  // namespace

DWORD CIpHlpApiRouteTable::ConvertForwardTable(ROUTE_TABLE** ppDst, const MIB_IPFORWARDTABLE* pSrcTable) {
  return ConvertIntoNew(this, ppDst, pSrcTable);
}

DWORD CIpHlpApiRouteTable::ConvertForwardTable(ROUTE_TABLE** ppDst, const MIB_IPFORWARD_TABLE2* pSrcTable) {
  return ConvertIntoNew(this, ppDst, pSrcTable);
}

DWORD CIpHlpApiRouteTable::ConvertForwardTable(ROUTE_TABLE* pDstTable, PULONG pdwSize,
                                               const MIB_IPFORWARDTABLE* pSrcTable) {
  if (!pSrcTable) return NullSource();
  const DWORD checked = CheckBuffer(pDstTable, pdwSize, pSrcTable->dwNumEntries);
  if (checked != NO_ERROR) return checked;
  for (DWORD i = 0; i < pSrcTable->dwNumEntries; ++i) {
    // A failed entry is logged with its source row and the loop goes on; that entry keeps whatever
    // its conversion wrote before failing.
    const DWORD error = ConvertForwardTableEntry(&pDstTable->table[i], &pSrcTable->table[i]);
    if (error != NO_ERROR)
      U_LOG(U_LOG_ERROR, kLoop,
            formatMessage(u"%1, %2, %3, %4", u"failed to convert entry (erorr, description, route)", error,
                          SGetErrorMessage(error), FormatForwardRow(&pSrcTable->table[i])));
  }
  // The count is the source's, failed entries included, and the call reports NO_ERROR, so a bad
  // row shows only in the log.
  pDstTable->dwNumEntries = pSrcTable->dwNumEntries;
  return NO_ERROR;
}

DWORD CIpHlpApiRouteTable::ConvertForwardTable(ROUTE_TABLE* pDstTable, PULONG pdwSize,
                                               const MIB_IPFORWARD_TABLE2* pSrcTable) {
  if (!pSrcTable) return NullSource();
  const DWORD checked = CheckBuffer(pDstTable, pdwSize, pSrcTable->NumEntries);
  if (checked != NO_ERROR) return checked;
  for (ULONG i = 0; i < pSrcTable->NumEntries; ++i) {
    const DWORD error = ConvertForwardTableEntry(&pDstTable->table[i], &pSrcTable->Table[i]);
    if (error != NO_ERROR)
      U_LOG(U_LOG_ERROR, kLoop,
            formatMessage(u"%1, %2, %3", u"failed to convert entry (error, route)", error,
                          FormatForwardRow2(&pSrcTable->Table[i])));
  }
  pDstTable->dwNumEntries = pSrcTable->NumEntries;
  return NO_ERROR;
}

DWORD CIpHlpApiRouteTable::ConvertForwardTableEntry(RouteEntry* pDst, const MIB_IPFORWARDROW* pSrc) {
  if (!pDst || !pSrc) return NullEntry();
  // Zeroing first is what lets ConvertIntoNew skip zeroing the entries; Protocol stays 0 because
  // dwForwardProto is not carried.
  memset(pDst, 0, sizeof *pDst);
  pDst->InterfaceIndex = pSrc->dwForwardIfIndex;
  pDst->Metric = pSrc->dwForwardMetric1;
  pDst->Age = pSrc->dwForwardAge;
  In4(&pDst->Destination)->sin_family = AF_INET;
  In4(&pDst->Destination)->sin_addr.s_addr = pSrc->dwForwardDest;
  if (pSrc->dwForwardNextHop != 0) {  // else on the link: family 0
    In4(&pDst->NextHop)->sin_family = AF_INET;
    In4(&pDst->NextHop)->sin_addr.s_addr = pSrc->dwForwardNextHop;
  }
  BYTE prefix = 0;
  if (mask2plen(reinterpret_cast<const BYTE*>(&pSrc->dwForwardMask), 4, &prefix) != 0) {
    U_LOG(U_LOG_ERROR, kEntry, formatMessage(u"%1, %2", u"Cannot convert dwForwardMask (entry)", FormatForwardRow(pSrc)));
    return ERROR_BAD_ARGUMENTS;
  }
  pDst->PrefixLength = prefix;
  return NO_ERROR;
}

DWORD CIpHlpApiRouteTable::ConvertForwardTableEntry(RouteEntry* pDst, const MIB_IPFORWARD_ROW2* pSrc) {
  if (!pDst || !pSrc) return NullEntry();
  memset(pDst, 0, sizeof *pDst);
  pDst->InterfaceIndex = pSrc->InterfaceIndex;
  pDst->Metric = pSrc->Metric;
  pDst->Age = pSrc->Age;
  // The destination is copied whole before its family is checked, so a bad family (99 in the
  // tests) still leaves a filled entry behind the error.
  memcpy(&pDst->Destination, &pSrc->DestinationPrefix.Prefix, sizeof(SOCKADDR_INET));
  pDst->PrefixLength = pSrc->DestinationPrefix.PrefixLength;
  switch (pSrc->NextHop.si_family) {
    case AF_UNSPEC:
      memcpy(&pDst->NextHop, &pSrc->NextHop, sizeof(SOCKADDR_INET));
      break;
    case AF_INET:
      // An all-zero IPv4 next hop is not copied, so the memset leaves AF_UNSPEC, the on-link form
      // the old row conversion also gives.
      if (pSrc->NextHop.Ipv4.sin_addr.s_addr != 0) memcpy(&pDst->NextHop, &pSrc->NextHop, sizeof(SOCKADDR_INET));
      break;
    case AF_INET6:
      // An IPv6 next hop other than "::" is copied with its scope id, 6 for fe80::1 in the tests.
      if (!AllZero(&pSrc->NextHop.Ipv6.sin6_addr, sizeof pSrc->NextHop.Ipv6.sin6_addr))
        memcpy(&pDst->NextHop, &pSrc->NextHop, sizeof(SOCKADDR_INET));  // with its scope
      break;
    default:
      return WrongFamily(u"Wrong gateway address (type)", pSrc->NextHop.si_family);
  }
  const ADDRESS_FAMILY family = pSrc->DestinationPrefix.Prefix.si_family;
  if (family != AF_INET && family != AF_INET6) return WrongFamily(u"Wrong destination address (type)", family);
  return NO_ERROR;
}

DWORD CIpHlpApiRouteTable::ConvertForwardTableEntry(MIB_IPFORWARDROW* pDst, const RouteEntry* pSrc) {
  if (!pDst || !pSrc) return NullEntry();
  memset(pDst, 0, sizeof *pDst);
  // dwForwardDest is read through the IPv4 view before the family is known; only the family check
  // at the end decides whether the row is accepted.
  const ADDRESS_FAMILY family = pSrc->Destination.ss_family;
  pDst->dwForwardDest = In4(&pSrc->Destination)->sin_addr.s_addr;
  if (family == AF_INET) {
    // A prefix beyond an IPv4 address has no mask: refused rather than handed to plen2mask.
    if (pSrc->PrefixLength > 32) {
      U_LOG(U_LOG_ERROR, kEntry, formatMessage(u"%1, %2", u"Wrong prefix length", pSrc->PrefixLength));
      return ERROR_BAD_ARGUMENTS;
    }
    SOCKADDR_IN mask{};
    mask.sin_family = AF_INET;
    plen2mask(pSrc->PrefixLength, reinterpret_cast<SOCKADDR*>(&mask));
    pDst->dwForwardMask = mask.sin_addr.s_addr;
  }
  pDst->dwForwardIfIndex = pSrc->InterfaceIndex;
  pDst->dwForwardAge = pSrc->Age;
  pDst->dwForwardMetric1 = pSrc->Metric;
  // Metrics 2 to 5 become 0xFFFFFFFF, while policy, type, protocol and next-hop AS stay zero from
  // the memset.
  pDst->dwForwardMetric2 = pDst->dwForwardMetric3 = pDst->dwForwardMetric4 = pDst->dwForwardMetric5 =
      MIB_IPROUTE_METRIC_UNUSED;
  const ADDRESS_FAMILY nextHop = pSrc->NextHop.ss_family;
  // The gateway is checked before the destination: an IPv6 route through an IPv6 gateway logs the
  // gateway error, and an on-link IPv6 route reaches the destination error.
  if (nextHop == AF_INET)
    pDst->dwForwardNextHop = In4(&pSrc->NextHop)->sin_addr.s_addr;
  else if (nextHop != AF_UNSPEC)
    return WrongFamily(u"Wrong gateway address (type)", nextHop);
  if (family != AF_INET) return WrongFamily(u"Wrong destination address (type)", family);
  return NO_ERROR;
}

DWORD CIpHlpApiRouteTable::ConvertForwardTableEntry(MIB_IPFORWARD_ROW2* pDst, const RouteEntry* pSrc) {
  if (!pDst || !pSrc) return NullEntry();
  memset(pDst, 0, sizeof *pDst);
  pDst->Age = pSrc->Age;
  pDst->InterfaceIndex = pSrc->InterfaceIndex;
  pDst->Metric = pSrc->Metric;
  // Both addresses are copied at SOCKADDR_INET size, keeping IPv6 scope ids; InterfaceLuid and
  // Protocol stay zero.
  memcpy(&pDst->DestinationPrefix.Prefix, &pSrc->Destination, sizeof(SOCKADDR_INET));
  pDst->DestinationPrefix.PrefixLength = pSrc->PrefixLength;
  memcpy(&pDst->NextHop, &pSrc->NextHop, sizeof(SOCKADDR_INET));
  const ADDRESS_FAMILY family = pSrc->Destination.ss_family;
  const ADDRESS_FAMILY nextHop = pSrc->NextHop.ss_family;
  if (nextHop == AF_UNSPEC)
    pDst->NextHop.si_family = family;  // the zero address of the destination's family
  else if (nextHop != AF_INET && nextHop != AF_INET6)
    return WrongFamily(u"Wrong gateway address (type)", nextHop);
  if (family != AF_INET && family != AF_INET6) return WrongFamily(u"Wrong destination address (type)", family);
  return NO_ERROR;
}
