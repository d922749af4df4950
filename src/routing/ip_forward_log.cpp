// UIpForwardTable's diagnostic texts: the row text, row lists, whole forward tables (to the log
// and standard output) and the cached address table's heading.
#include <cstdlib>

#include "base/message_format.h"
#include "net/m_inet.h"
#include "routing/ip_forward_table.h"
#include "routing/route_prefix.h"

// A null row gives the heading text from FormatRouteRow; otherwise the row is converted to a
// RouteEntry first, so rows and heading share one column layout.
CString UIpForwardTable::FormatIpForwardRow(const MIB_IPFORWARDROW* row) {
  if (!row) return FormatRouteRow(nullptr);
  RouteEntry entry{};
  CRouteTable::ConvertEntry(&entry, row);
  return FormatRouteRow(&entry);
}

void UIpForwardTable::LogTable(const UArray<MIB_IPFORWARDROW*>& list, LPCWSTR title) {
  static const LPCWSTR kFunction = u"LogTable";
  // Nothing is formatted when info logging is off, so the rows are not walked for nothing.
  if (!ULogEnabled(U_LOG_INFO)) return;
  if (title) U_LOG(U_LOG_INFO, kFunction, title);
  // After the optional title comes the heading with the number of rows.
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", FormatRouteRow(nullptr), list.GetSize()));
  for (int i = 0; i < list.GetSize(); ++i) U_LOG(U_LOG_INFO, kFunction, FormatIpForwardRow(list[i]));
}

void UIpForwardTable::LogRemovedRoutes() { LogTable(m_removedRoutes, u"Removed routes list:"); }

// Each row is written with a 1-based number. Its interface is shown as the address of the first
// address-table entry with the same index, or "Unknown", and a next hop equal to secureGateway is
// marked "(Secure)".
void UIpForwardTable::LogRouteTable(const MIB_IPFORWARDTABLE* table, DWORD secureGateway) {
  static const LPCWSTR kFunction = u"UIpForwardTable::LogRouteTable";
  if (!table) {
    U_LOG(U_LOG_WARNING, kFunction, u"Invalid argument - pTable");
    return;
  }
  // A fresh address table is read on every call rather than the cached one, and freed on return;
  // without it no row is written.
  UHeapPtr<MIB_IPADDRTABLE> addresses(GetIpAddrTable(TRUE));
  if (!addresses) {
    U_LOG(U_LOG_WARNING, kFunction, u"Failed to obtain IP address table");
    return;
  }
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& row = table->table[i];
    CString interfaceText(u"Unknown");
    for (DWORD a = 0; a < addresses->dwNumEntries; ++a) {
      if (addresses->table[a].dwIndex != row.dwForwardIfIndex) continue;
      interfaceText = IPAddrToString(addresses->table[a].dwAddr);
      break;
    }
    const CString line =
        formatMessage(u"Route #%1: Destination: %2 Mask: %3 Gateway: %4 Interface: %5 Metric: %6 %7", i + 1,
                      IPAddrToString(row.dwForwardDest), IPAddrToString(row.dwForwardMask),
                      IPAddrToString(row.dwForwardNextHop), interfaceText, row.dwForwardMetric1,
                      row.dwForwardNextHop == secureGateway ? u"(Secure)" : u"")
            .str();
    WriteTableDumpLine(line);
  }
}

void UIpForwardTable::LoadAndLogRouteTable(DWORD secureGateway) {
  UHeapPtr<MIB_IPFORWARDTABLE> table(LoadIpForwardTable());
  // A failed load writes nothing here; LoadIpForwardTable logs its own error.
  if (table) LogRouteTable(table.get(), secureGateway);
}

void UIpForwardTable::LogIpAddressTable() {
  // Only whether a cached table exists is logged, not its rows.
  U_LOG(U_LOG_INFO, u"UIpForwardTable::LogIpAddressTable",
        m_ipAddrTable ? u"IP address table" : u"no stored address table available");
}
