// The route table over IP Helper, bound by name at run time so that a system without the newer
// family-independent procedures still runs: what is missing answers 120 when used, and IPv4
// falls back to the old procedures. While the "RemoteAccess" service runs (or starts), the
// old-form writes go straight to the virtual adapter's driver.
//
// Only the base of the NetIO route table; never used on its own.
#pragma once

#include "platform/iphlpapi.h"
#include "platform/module.h"
#include "routing/route_table.h"

class CIpHlpApiRouteTable : public CRouteTable {
 public:
  CIpHlpApiRouteTable() = default;
  ~CIpHlpApiRouteTable() override;
  CIpHlpApiRouteTable(const CIpHlpApiRouteTable&) = delete;
  CIpHlpApiRouteTable& operator=(const CIpHlpApiRouteTable&) = delete;

  // Loads the library and binds its procedures; 0 when the library or one of the five old
  // procedures is missing (everything then unbound), else 1.
  int Init() override;
  DWORD CreateIpForwardEntry(PMIB_IPFORWARDROW pRoute) override;
  DWORD SetIpForwardEntry(PMIB_IPFORWARDROW pRoute) override;
  DWORD DeleteIpForwardEntry(PMIB_IPFORWARDROW pRoute) override;
  DWORD GetIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize, BOOL bOrder) override;
  DWORD GetIpAddrTable(PMIB_IPADDRTABLE pIpAddrTable, PULONG pdwSize, BOOL bOrder) override;
  DWORD GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen) override;
  DWORD GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                             PULONG SizePointer) override;
  DWORD CreateIpForwardEntry2(RouteEntry* pRoute) override;
  DWORD SetIpForwardEntry2(RouteEntry* pRoute) override;
  DWORD DeleteIpForwardEntry2(RouteEntry* pRoute) override;
  DWORD GetIpForwardTable2(ADDRESS_FAMILY Family, ROUTE_TABLE** ppRouteTable) override;
  void FreeIpForwardTable2(ROUTE_TABLE* pRouteTable) override;
  DWORD GetBestRoute2(RouteEntry* pRoute) override;
  DWORD GetIpAddrTable2(ADDRESS_FAMILY Family, AddressEntryTable** ppIpAddrTable) override;
  void FreeIpAddrTable2(AddressEntryTable* pIpAddrTable) override;
  DWORD FreeMibTable(PVOID Memory) override;
  // Stores null first; 0 and no table when the procedure is missing.
  DWORD GetIpInterfaceTable(ADDRESS_FAMILY Family, PMIB_IPINTERFACE_TABLE* Table) override;
  DWORD SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row) override;
  DWORD GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row) override;

  // The allocating old-form reads (at most five calls of the caller-buffer form); released with
  // FreeIpForwardTable / FreeIpAddrTable.
  virtual DWORD GetIpForwardTable(PMIB_IPFORWARDTABLE* ppIpForwardTable, BOOL bOrder);
  // The new table, or null on failure.
  virtual PMIB_IPADDRTABLE GetIpAddrTable(BOOL bOrder);
  virtual DWORD GetIpAddrTable(PMIB_IPADDRTABLE* ppIpAddrTable, BOOL bOrder);
  virtual DWORD GetBestRoute(DWORD dwDestAddr, DWORD dwSourceAddr, PMIB_IPFORWARDROW pBestRoute);
  virtual void FreeIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable);
  virtual void FreeIpAddrTable(PMIB_IPADDRTABLE pIpAddrTable);
  // The row-level operations, with the platform's records; tables released with FreeMibTable.
  virtual DWORD GetIpForwardTable2(ADDRESS_FAMILY Family, PMIB_IPFORWARD_TABLE2* Table);
  virtual DWORD GetIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row);
  virtual DWORD GetBestRoute2(NET_LUID* InterfaceLuid, NET_IFINDEX InterfaceIndex, const SOCKADDR_INET* SourceAddress,
                              const SOCKADDR_INET* DestinationAddress, ULONG AddressSortOptions,
                              PMIB_IPFORWARD_ROW2 BestRoute, SOCKADDR_INET* BestSourceAddress);
  virtual DWORD CreateIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row);
  virtual DWORD DeleteIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row);
  virtual DWORD SetIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row);
  virtual DWORD InitializeIpForwardEntry(PMIB_IPFORWARD_ROW2 Row);
  virtual DWORD GetUnicastIpAddressTable(ADDRESS_FAMILY Family, PMIB_UNICASTIPADDRESS_TABLE* Table);

  // Conversions between the system's records and the platform's. The table forms into a new
  // table always give the source's count; a row that cannot be converted stays as far as it
  // was written. 0, 122 (allocation, or a caller's size too small, stored) or 160.
  DWORD ConvertForwardTable(AddressEntryTable** ppDst, const MIB_IPADDRTABLE* pSrcTable);
  DWORD ConvertForwardTable(AddressEntryTable** ppDst, const MIB_UNICASTIPADDRESS_TABLE* pSrcTable);
  DWORD ConvertForwardTable(ROUTE_TABLE** ppDst, const MIB_IPFORWARDTABLE* pSrcTable);
  DWORD ConvertForwardTable(ROUTE_TABLE** ppDst, const MIB_IPFORWARD_TABLE2* pSrcTable);
  DWORD ConvertForwardTable(ROUTE_TABLE* pDstTable, PULONG pdwSize, const MIB_IPFORWARDTABLE* pSrcTable);
  DWORD ConvertForwardTable(ROUTE_TABLE* pDstTable, PULONG pdwSize, const MIB_IPFORWARD_TABLE2* pSrcTable);
  DWORD ConvertForwardTableEntry(RouteEntry* pDst, const MIB_IPFORWARDROW* pSrc);
  DWORD ConvertForwardTableEntry(RouteEntry* pDst, const MIB_IPFORWARD_ROW2* pSrc);
  DWORD ConvertForwardTableEntry(MIB_IPFORWARDROW* pDst, const RouteEntry* pSrc);
  DWORD ConvertForwardTableEntry(MIB_IPFORWARD_ROW2* pDst, const RouteEntry* pSrc);

 protected:
  // Unbinds everything and releases the library.
  void Unload();

  decltype(&::GetIpForwardTable) m_pfnGetIpForwardTable = nullptr;
  decltype(&::CreateIpForwardEntry) m_pfnCreateIpForwardEntry = nullptr;
  decltype(&::DeleteIpForwardEntry) m_pfnDeleteIpForwardEntry = nullptr;
  decltype(&::SetIpForwardEntry) m_pfnSetIpForwardEntry = nullptr;
  decltype(&::GetIpAddrTable) m_pfnGetIpAddrTable = nullptr;
  decltype(&::GetAdaptersInfo) m_pfnGetAdaptersInfo = nullptr;
  decltype(&::GetAdaptersAddresses) m_pfnGetAdaptersAddresses = nullptr;
  decltype(&::GetBestRoute) m_pfnGetBestRoute = nullptr;
  decltype(&::GetIpForwardTable2) m_pfnGetIpForwardTable2 = nullptr;
  decltype(&::GetIpForwardEntry2) m_pfnGetIpForwardEntry2 = nullptr;
  decltype(&::GetBestRoute2) m_pfnGetBestRoute2 = nullptr;
  decltype(&::CreateIpForwardEntry2) m_pfnCreateIpForwardEntry2 = nullptr;
  decltype(&::DeleteIpForwardEntry2) m_pfnDeleteIpForwardEntry2 = nullptr;
  decltype(&::SetIpForwardEntry2) m_pfnSetIpForwardEntry2 = nullptr;
  decltype(&::InitializeIpForwardEntry) m_pfnInitializeIpForwardEntry = nullptr;
  decltype(&::FreeMibTable) m_pfnFreeMibTable = nullptr;
  decltype(&::GetUnicastIpAddressTable) m_pfnGetUnicastIpAddressTable = nullptr;
  decltype(&::GetIpInterfaceTable) m_pfnGetIpInterfaceTable = nullptr;
  decltype(&::SetIpInterfaceEntry) m_pfnSetIpInterfaceEntry = nullptr;
  decltype(&::GetIpInterfaceEntry) m_pfnGetIpInterfaceEntry = nullptr;
  HMODULE m_hLibrary = nullptr;
  BOOL m_bRemoteAccessRunning = FALSE;

 private:
  DWORD OldFormWrite(PMIB_IPFORWARDROW pRoute, int kind);
  DWORD EntryWrite(RouteEntry* pRoute, int kind);
};
