/*
 * Implements an IPv4 route table on top of the WsControl function of WSOCK32.dll. Init loads the
 * library and binds the function, and every other call needs both, answering
 * ERROR_CALL_NOT_IMPLEMENTED without them. Writes turn a MIB_IPFORWARDROW into an IPRouteEntry and
 * send it as a set request; a delete is the same request with the row's type made invalid. Reads
 * first query the IP statistics for the row count, apply the usual two-call buffer-size protocol,
 * then fetch the raw records and copy them into MIB rows. The adapter queries are not supported.
 */
#include "routing/ws_control_route_table.h"

#include <cstdlib>
#include <cstring>

#include "base/message_format.h"
#include "platform/module.h"
#include "routing/bind_proc.h"

namespace {

const LPCWSTR kNotLoaded = u"Winsock library not loaded";

UMessageFormat::Hex64 Hex(DWORD value) { return UMessageFormat::Hex64{value}; }

// Builds the TDI object id for the network-layer entity, instance 0, in the protocol provider
// class. The id selects the statistics, the route table or the address table.
TDIObjectID IpObject(ULONG id) {
  TDIObjectID object{};
  object.toi_entity.tei_entity = CL_NL_ENTITY;
  object.toi_entity.tei_instance = 0;
  object.toi_class = INFO_CLASS_PROTOCOL;
  object.toi_type = INFO_TYPE_PROVIDER;
  object.toi_id = id;
  return object;
}

}  // namespace

CWsControlRouteTable::~CWsControlRouteTable() {
  if (m_hLibrary) FreeLibrary(m_hLibrary);
}

// Returns 1 only when the library loads and WsControl binds. On any failure it releases the
// library and clears both members, so every later call sees the table as not loaded.
int CWsControlRouteTable::Init() {
  static const LPCWSTR kFunction = u"CWsControlRouteTable::Init";
  m_hLibrary = LoadLibraryW(u"WSOCK32.dll");
  if (!m_hLibrary) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Could not load library WSOCK32.dll (error: %1)", Hex(GetLastError())));
  } else {
    BindProc(m_hLibrary, "WsControl", &m_pfnWsControl);
    if (m_pfnWsControl) return 1;
    U_LOG(U_LOG_ERROR, kFunction, u"Could not get procedure address for WsControl");
  }
  if (m_hLibrary) FreeLibrary(m_hLibrary);
  m_hLibrary = nullptr;
  m_pfnWsControl = nullptr;
  return 0;
}

DWORD CWsControlRouteTable::CreateIpForwardEntry(PMIB_IPFORWARDROW pRoute) {
  static const LPCWSTR kFunction = u"CWsControlRouteTable::CreateIpForwardEntry";
  if (!pRoute) return ERROR_INVALID_PARAMETER;
  if (!m_hLibrary) {
    U_LOG(U_LOG_ERROR, kFunction, kNotLoaded);
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  // calloc zeroes the request, so every field not set below goes out as zero.
  auto* request = static_cast<TCP_REQUEST_SET_INFORMATION_EX*>(calloc(1, TCP_SET_ROUTE_REQUEST_SIZE));
  if (!request) {
    U_LOG(U_LOG_ERROR, kFunction, u"Could not allocate memory");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  request->ID = IpObject(IP_MIB_RTTABLE_ENTRY_ID);
  request->BufferSize = sizeof(IPRouteEntry);
  IPRouteEntry entry{};
  entry.ire_dest = pRoute->dwForwardDest;
  entry.ire_index = pRoute->dwForwardIfIndex;
  entry.ire_metric1 = pRoute->dwForwardMetric1;
  entry.ire_metric2 = pRoute->dwForwardMetric2;
  entry.ire_metric3 = pRoute->dwForwardMetric3;
  entry.ire_metric4 = pRoute->dwForwardMetric4;
  entry.ire_nexthop = pRoute->dwForwardNextHop;
  entry.ire_type = pRoute->dwForwardType;
  entry.ire_proto = pRoute->dwForwardProto;
  entry.ire_age = 0;
  entry.ire_mask = pRoute->dwForwardMask;
  entry.ire_metric5 = pRoute->dwForwardMetric5;
  memcpy(request->Buffer, &entry, sizeof entry);
  // A set request carries no reply, so there is no output buffer and the response length is zero.
  // WsControl's result is returned unchanged.
  DWORD requestLength = TCP_SET_ROUTE_REQUEST_SIZE, responseLength = 0;
  const DWORD result = m_pfnWsControl(IPPROTO_TCP, WSCNTL_TCPIP_SET_INFO, request, &requestLength, nullptr,
                                      &responseLength);
  free(request);
  return result;
}

// Sends the same set request as a create.
DWORD CWsControlRouteTable::SetIpForwardEntry(PMIB_IPFORWARDROW pRoute) { return CreateIpForwardEntry(pRoute); }

DWORD CWsControlRouteTable::DeleteIpForwardEntry(PMIB_IPFORWARDROW pRoute) {
  if (!pRoute) return ERROR_INVALID_PARAMETER;
  if (!m_hLibrary) {
    U_LOG(U_LOG_ERROR, u"CWsControlRouteTable::DeleteIpForwardEntry", kNotLoaded);
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  // Works on a copy, so the caller's row keeps its own type.
  MIB_IPFORWARDROW invalid = *pRoute;
  invalid.dwForwardType = MIB_IPROUTE_TYPE_INVALID;  // a set of type 2 removes the entry
  return CreateIpForwardEntry(&invalid);
}

// Queries the IP statistics for the row count. If the caller gave no table, or a size below the
// required one, it reports the required size and returns ERROR_INSUFFICIENT_BUFFER. Otherwise it
// fetches the raw records into a new buffer that the caller owns and must free.
DWORD CWsControlRouteTable::QueryRecords(ULONG id, PULONG pdwSize, size_t rowSize, size_t recordSize, bool haveTable,
                                         void** records, ULONG* count) {
  const LPCWSTR function =
      id == IP_MIB_RTTABLE_ENTRY_ID ? u"CWsControlRouteTable::GetIpForwardTable" : u"CWsControlRouteTable::GetIpAddrTable";
  if (!pdwSize) {
    U_LOG(U_LOG_ERROR, function, u"Invalid argument");
    return ERROR_INVALID_PARAMETER;
  }
  if (!m_hLibrary) {
    U_LOG(U_LOG_ERROR, function, kNotLoaded);
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  TCP_REQUEST_QUERY_INFORMATION_EX request{};
  request.ID = IpObject(IP_MIB_STATS_ID);
  IPSNMPInfo stats{};
  DWORD requestLength = sizeof request, responseLength = sizeof stats;
  DWORD result = m_pfnWsControl(IPPROTO_TCP, WSCNTL_TCPIP_QUERY_INFO, &request, &requestLength, &stats, &responseLength);
  if (result != NO_ERROR) {
    U_LOG(U_LOG_ERROR, function, formatMessage(u"WsControl failed (error: %1)", Hex(result)));
    return result;
  }
  const ULONG n = id == IP_MIB_RTTABLE_ENTRY_ID ? stats.ipsi_numroutes : stats.ipsi_numaddr;
  // The count word plus one MIB row per entry; for 3 routes with 56-byte MIB_IPFORWARDROW rows
  // this is 4 + 168 = 172 bytes. The count is queried fresh on each call.
  const size_t required = sizeof(DWORD) + size_t(n) * rowSize;
  if (!haveTable || *pdwSize < required) {
    *pdwSize = static_cast<ULONG>(required);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // At least one record is allocated, so a count of zero still returns a non-null buffer for the
  // caller to free.
  void* buffer = calloc(n ? n : 1, recordSize);
  if (!buffer) {
    U_LOG(U_LOG_ERROR, function, u"Could not allocate memory");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  request.ID = IpObject(id);
  requestLength = sizeof request;
  responseLength = static_cast<DWORD>(size_t(n) * recordSize);
  result = m_pfnWsControl(IPPROTO_TCP, WSCNTL_TCPIP_QUERY_INFO, &request, &requestLength, buffer, &responseLength);
  if (result != NO_ERROR) {
    U_LOG(U_LOG_ERROR, function, formatMessage(u"WsControl failed (error: %1)", Hex(result)));
    free(buffer);
    return result;
  }
  *records = buffer;
  *count = n;
  return NO_ERROR;
}

// Copies each raw route into a MIB row. Policy and next-hop AS, which the raw record lacks, are
// set to zero.
DWORD CWsControlRouteTable::GetIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize, BOOL) {
  void* buffer = nullptr;
  ULONG n = 0;
  const DWORD result = QueryRecords(IP_MIB_RTTABLE_ENTRY_ID, pdwSize, sizeof(MIB_IPFORWARDROW), sizeof(IPRouteEntry),
                                    pIpForwardTable != nullptr, &buffer, &n);
  if (result != NO_ERROR) return result;
  const auto* entries = static_cast<const IPRouteEntry*>(buffer);
  pIpForwardTable->dwNumEntries = n;
  for (ULONG i = 0; i < n; ++i) {
    const IPRouteEntry& e = entries[i];
    MIB_IPFORWARDROW& row = pIpForwardTable->table[i];
    row.dwForwardDest = e.ire_dest;
    row.dwForwardMask = e.ire_mask;
    row.dwForwardPolicy = 0;
    row.dwForwardNextHop = e.ire_nexthop;
    row.dwForwardIfIndex = e.ire_index;
    row.dwForwardType = e.ire_type;
    row.dwForwardProto = e.ire_proto;
    row.dwForwardAge = e.ire_age;
    row.dwForwardNextHopAS = 0;
    row.dwForwardMetric1 = e.ire_metric1;
    row.dwForwardMetric2 = e.ire_metric2;
    row.dwForwardMetric3 = e.ire_metric3;
    row.dwForwardMetric4 = e.ire_metric4;
    row.dwForwardMetric5 = e.ire_metric5;
  }
  free(buffer);
  return NO_ERROR;
}

// Copies each raw address into a MIB row and logs it. The address and mask are printed byte by
// byte in memory order, which for these network-order values gives the usual dotted form, such as
// 192.0.2.1.
DWORD CWsControlRouteTable::GetIpAddrTable(PMIB_IPADDRTABLE pIpAddrTable, PULONG pdwSize, BOOL) {
  static const LPCWSTR kFunction = u"CWsControlRouteTable::GetIpAddrTable";
  void* buffer = nullptr;
  ULONG n = 0;
  const DWORD result = QueryRecords(IP_MIB_ADDRTABLE_ENTRY_ID, pdwSize, sizeof(MIB_IPADDRROW), sizeof(IPAddrEntry),
                                    pIpAddrTable != nullptr, &buffer, &n);
  if (result != NO_ERROR) return result;
  const auto* entries = static_cast<const IPAddrEntry*>(buffer);
  pIpAddrTable->dwNumEntries = n;
  U_LOG(U_LOG_INFO, kFunction, u"IP address table:");
  for (ULONG i = 0; i < n; ++i) {
    const IPAddrEntry& e = entries[i];
    MIB_IPADDRROW& row = pIpAddrTable->table[i];
    row.dwAddr = e.iae_addr;
    row.dwIndex = e.iae_index;
    row.dwMask = e.iae_mask;
    row.dwBCastAddr = e.iae_bcastaddr;
    row.dwReasmSize = e.iae_reasmsize;
    row.unused1 = e.iae_context;
    row.wType = e.iae_pad;
    const auto* a = reinterpret_cast<const BYTE*>(&row.dwAddr);
    const auto* m = reinterpret_cast<const BYTE*>(&row.dwMask);
    U_LOG(U_LOG_INFO, kFunction,
          formatMessage(u"Interface %1 address %2.%3.%4.%5 mask %6.%7.%8.%9", row.dwIndex, a[0], a[1], a[2], a[3],
                        m[0], m[1], m[2], m[3]));
  }
  free(buffer);
  return NO_ERROR;
}

// Not supported here; it always returns ERROR_CALL_NOT_IMPLEMENTED.
DWORD CWsControlRouteTable::GetAdaptersInfo(PIP_ADAPTER_INFO, PULONG) {
  U_LOG(U_LOG_WARNING, u"CWsControlRouteTable::GetAdaptersInfo", u"Not implemented");
  return ERROR_CALL_NOT_IMPLEMENTED;
}

// Not supported here; it always returns ERROR_CALL_NOT_IMPLEMENTED.
DWORD CWsControlRouteTable::GetAdaptersAddresses(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG) {
  U_LOG(U_LOG_WARNING, u"CWsControlRouteTable::GetAdaptersAddresses", u"Not implemented");
  return ERROR_CALL_NOT_IMPLEMENTED;
}
