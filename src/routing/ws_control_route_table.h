// The IPv4 route and address tables through the old socket library's WsControl call, for
// systems without the newer IP Helper procedures. The family-independent operations and the
// adapter lists are not offered (120).
#pragma once

#include "platform/tdiinfo.h"
#include "routing/route_table.h"

class CWsControlRouteTable : public CRouteTable {
 public:
  CWsControlRouteTable() = default;
  ~CWsControlRouteTable() override;
  CWsControlRouteTable(const CWsControlRouteTable&) = delete;
  CWsControlRouteTable& operator=(const CWsControlRouteTable&) = delete;

  // Loads "WSOCK32.dll" and binds WsControl: 1, or 0 with the library released.
  int Init() override;
  // One set request of the route; a set makes the same request, a delete the same with type 2.
  DWORD CreateIpForwardEntry(PMIB_IPFORWARDROW pRoute) override;
  DWORD SetIpForwardEntry(PMIB_IPFORWARDROW pRoute) override;
  DWORD DeleteIpForwardEntry(PMIB_IPFORWARDROW pRoute) override;
  // Sized by the stack's statistics; the order argument is ignored.
  DWORD GetIpForwardTable(PMIB_IPFORWARDTABLE pIpForwardTable, PULONG pdwSize, BOOL bOrder) override;
  DWORD GetIpAddrTable(PMIB_IPADDRTABLE pIpAddrTable, PULONG pdwSize, BOOL bOrder) override;
  DWORD GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen) override;
  DWORD GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                             PULONG SizePointer) override;

 protected:
  HMODULE m_hLibrary = nullptr;
  decltype(&::WsControl) m_pfnWsControl = nullptr;

 private:
  // Queries the statistics and then `id`'s records into a new buffer of `count` records.
  DWORD QueryRecords(ULONG id, PULONG pdwSize, size_t rowSize, size_t recordSize, bool haveTable, void** records,
                     ULONG* count);
};
