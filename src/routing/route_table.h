// The one interface through which the routing patchers read and change the system's route,
// address and interface tables, whatever facility does the work (IP Helper, the adapter's
// driver, WsControl), and the system's own family-independent route and address records.
//
// Results are Windows error codes, 0 for success; nothing is thrown. A table an operation
// allocates is released through the same route table with the matching free operation.
// A route table holds no lock: its owner keeps two calls into it from overlapping.
#pragma once

#include "base/cstring.h"
#include "platform/iphlpapi.h"
#include "platform/windows.h"

// A route of either family. Only the SOCKADDR_INET part of the address fields is ever filled;
// NextHop of family 0 with a zero address is a route on the link (no gateway).
struct RouteEntry {
  SOCKADDR_STORAGE Destination;
  SOCKADDR_STORAGE NextHop;
  ULONG InterfaceIndex;
  UINT8 PrefixLength;
  ULONG Metric;
  ULONG Age;       // seconds
  ULONG Protocol;  // MIB_IPPROTO_*; only ConvertEntry fills it
};
typedef RouteEntry* PRouteEntry;

// A count and the entries, in one zero-filled block with one spare entry.
struct ROUTE_TABLE {
  ULONG dwNumEntries;
  RouteEntry table[ANY_SIZE];
};
typedef ROUTE_TABLE* PROUTE_TABLE;

struct AddressEntry {
  SOCKADDR_STORAGE Address;
  UINT8 PrefixLength;  // on-link prefix length
  ULONG InterfaceIndex;
};

struct AddressEntryTable {
  ULONG dwNumEntries;
  AddressEntry table[ANY_SIZE];
};

// Bytes of a ROUTE_TABLE / AddressEntryTable for count entries, with its spare entry.
inline size_t RouteTableSize(ULONG count) { return sizeof(ROUTE_TABLE) + size_t(count) * sizeof(RouteEntry); }
inline size_t AddressEntryTableSize(ULONG count) {
  return sizeof(AddressEntryTable) + size_t(count) * sizeof(AddressEntry);
}

class CRouteTable {
 public:
  virtual ~CRouteTable() = default;

  // Binds the strategy's facility: 1 when the route table can be used, else 0.
  virtual int Init() = 0;
  // The old IPv4 operations, with the platform functions' records and size protocol.
  virtual DWORD CreateIpForwardEntry(PMIB_IPFORWARDROW pRoute) = 0;
  virtual DWORD SetIpForwardEntry(PMIB_IPFORWARDROW pRoute) = 0;
  virtual DWORD DeleteIpForwardEntry(PMIB_IPFORWARDROW pRoute) = 0;
  virtual DWORD GetIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize, BOOL bOrder) = 0;
  virtual DWORD GetIpAddrTable(PMIB_IPADDRTABLE pIpAddrTable, PULONG pdwSize, BOOL bOrder) = 0;
  virtual DWORD GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen) = 0;
  virtual DWORD GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved,
                                     PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer) = 0;

  // The family-independent operations; these defaults log and answer 120.
  virtual DWORD CreateIpForwardEntry2(RouteEntry* pRoute);
  virtual DWORD SetIpForwardEntry2(RouteEntry* pRoute);
  virtual DWORD DeleteIpForwardEntry2(RouteEntry* pRoute);
  // The routes of a family (AF_UNSPEC: both) as a new table, in the system's order.
  virtual DWORD GetIpForwardTable2(ADDRESS_FAMILY Family, ROUTE_TABLE** ppRouteTable);
  virtual void FreeIpForwardTable2(ROUTE_TABLE* pRouteTable);
  // The caller fills Destination and InterfaceIndex (0: any); on success the entry is the best
  // route.
  virtual DWORD GetBestRoute2(RouteEntry* pRoute);
  virtual DWORD GetIpAddrTable2(ADDRESS_FAMILY Family, AddressEntryTable** ppIpAddrTable);
  virtual void FreeIpAddrTable2(AddressEntryTable* pIpAddrTable);

  // These defaults answer 120 without a record.
  virtual DWORD GetInterfaceMetric(ADDRESS_FAMILY Family, ULONG InterfaceIndex, PULONG pMetric);
  virtual DWORD FreeMibTable(PVOID Memory);
  virtual DWORD GetIpInterfaceTable(ADDRESS_FAMILY Family, PMIB_IPINTERFACE_TABLE* Table);
  virtual DWORD SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row);
  virtual DWORD GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row);

  // A RouteEntry of an old row, keeping a 0.0.0.0 next hop as an IPv4 address and the
  // protocol: 0, or 160 for a null argument or a mask with a byte no prefix gives.
  static DWORD ConvertEntry(RouteEntry* to, const MIB_IPFORWARDROW* from);
};

// Log texts of route records; a null record gives the column header.
CString FormatForwardRow(const MIB_IPFORWARDROW* row);
CString FormatForwardRow2(const MIB_IPFORWARD_ROW2* row);
CString FormatRouteEntry(const RouteEntry* route);
// The numeric host text of an address; empty when it has none.
CString FormatSocketAddress(const SOCKADDR* address, int length);
