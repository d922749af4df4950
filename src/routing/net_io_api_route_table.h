// The route table the system uses: reads through IP Helper, writes every route and interface
// entry through the virtual adapter's driver, and corrects metrics by the interface metric.
// Route tables read through it carry effective metrics (route plus interface metric); metrics
// handed to its writes are effective too and lose the interface metric on the way to the
// driver. Single-route reads (GetBestRoute2, GetIpForwardEntry2) are not corrected.
#pragma once

#include "routing/ip_hlp_api_route_table.h"

class CNetIOApiRouteTable : public CIpHlpApiRouteTable {
 public:
  CNetIOApiRouteTable() = default;

  // The base's Init, then ConvertLengthToIpv4Mask: 0 (library released) when it is missing.
  int Init() override;
  using CIpHlpApiRouteTable::CreateIpForwardEntry2;
  using CIpHlpApiRouteTable::DeleteIpForwardEntry2;
  using CIpHlpApiRouteTable::GetIpForwardTable;
  using CIpHlpApiRouteTable::GetIpForwardTable2;
  using CIpHlpApiRouteTable::SetIpForwardEntry2;
  DWORD CreateIpForwardEntry(PMIB_IPFORWARDROW pRoute) override;
  DWORD SetIpForwardEntry(PMIB_IPFORWARDROW pRoute) override;
  DWORD DeleteIpForwardEntry(PMIB_IPFORWARDROW pRoute) override;
  // Built from the AF_INET row-level table (order ignored): type 3, metrics 2 to 5 unused.
  DWORD GetIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize, BOOL bOrder) override;
  // Stores the interface metric (0 when it cannot be had) and answers 0.
  DWORD GetInterfaceMetric(ADDRESS_FAMILY Family, ULONG InterfaceIndex, PULONG pMetric) override;
  DWORD SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row) override;
  DWORD GetIpForwardTable2(ADDRESS_FAMILY Family, PMIB_IPFORWARD_TABLE2* Table) override;
  DWORD CreateIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row) override;
  DWORD DeleteIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row) override;
  DWORD SetIpForwardEntry2(PMIB_IPFORWARD_ROW2 Row) override;

  // The interface metric the IP stack gives the interface; 0 when it cannot be had.
  ULONG GetInterfaceMetric(ADDRESS_FAMILY Family, ULONG InterfaceIndex);
  // Takes the interface metric off the row's metric (not below 0): 0, or 87 for a null row.
  DWORD AdjustRouteMetric(PMIB_IPFORWARDROW pRoute);
  DWORD AdjustRouteMetric(PMIB_IPFORWARD_ROW2 pRoute);

 protected:
  decltype(&::ConvertLengthToIpv4Mask) m_pfnConvertLengthToIpv4Mask = nullptr;

 private:
  DWORD OldFormWrite(PMIB_IPFORWARDROW pRoute, int kind);
  DWORD Row2Write(PMIB_IPFORWARD_ROW2 Row, int kind);
};
