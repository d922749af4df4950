// The routing patcher's table dumps and the one-line text of an address entry.
#include "base/message_format.h"
#include "net/m_inet.h"
#include "routing/routing_table_patcher.h"

namespace {

// The address alone, as sock_ntop writes it, without a prefix.
CString AddressText(const SOCKADDR_STORAGE& address) { return sock_ntop(reinterpret_cast<const SOCKADDR*>(&address)); }

// One width-and-alignment format applies to the text. For example, "%-45s   " pads it to 45
// columns and adds three spaces.
CString Padded(LPCWSTR format, const CString& text) {
  CString out;
  out.Format(format, static_cast<LPCWSTR>(text));
  return out;
}

}  // namespace

// The header has no trailing three spaces after Netif (63 columns), while an entry line has them
// (66 columns). "(%2d)" turns index 3 into "( 3)" and 12 into "(12)".
CString FormatAddressEntry(const AddressEntry* entry) {
  CString line;
  if (!entry) {
    line.Format(u"%-45s   %-15s", u"Address", u"Netif");
    return line;
  }
  CString address, netif;
  address.Format(u"%s/%u", static_cast<LPCWSTR>(AddressText(entry->Address)), unsigned(entry->PrefixLength));
  netif.Format(u"(%2d)", static_cast<int>(entry->InterfaceIndex));
  line = Padded(u"%-45s   ", address);
  line += Padded(u"%-15s   ", netif);
  return line;
}

namespace {

// The header comes first, then one line per entry in table order.
void DumpAddresses(const AddressEntryTable& table) {
  WriteTableDumpLine(FormatAddressEntry(nullptr));
  for (ULONG i = 0; i < table.dwNumEntries; ++i) WriteTableDumpLine(FormatAddressEntry(&table.table[i]));
}

}  // namespace

// Reads a fresh table rather than the snapshot and frees it before returning. On failure it logs
// the error code and writes no dump line.
void RoutingTablePatcher::LogRouteTable(ADDRESS_FAMILY family) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::LogRouteTable";
  if (!m_routeTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"Not initialized (m_routeTable is NULL)");
    return;
  }
  ROUTE_TABLE* table = nullptr;
  DWORD error = m_routeTable->GetIpForwardTable2(family, &table);
  if (error != NO_ERROR || !table) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Failed to get Routing Configuration", error));
    // A table returned together with an error is still freed.
    if (table) m_routeTable->FreeIpForwardTable2(table);
    return;
  }
  WriteTableDumpLine(FormatRouteRow(nullptr));
  for (ULONG i = 0; i < table->dwNumEntries; ++i) WriteTableDumpLine(FormatRouteRow(&table->table[i]));
  m_routeTable->FreeIpForwardTable2(table);
}

void RoutingTablePatcher::LogIpAddrTable(ADDRESS_FAMILY family) {
  static const LPCWSTR kFunction = u"RoutingTablePatcher::LogIpAddrTable";
  if (!m_routeTable) {
    U_LOG(U_LOG_ERROR, kFunction, u"Not initialized (m_routeTable is NULL)");
    return;
  }
  AddressEntryTable* table = nullptr;
  DWORD error = m_routeTable->GetIpAddrTable2(family, &table);
  if (error == NO_ERROR && table) {
    DumpAddresses(*table);
    m_routeTable->FreeIpAddrTable2(table);
    return;
  }
  if (table) m_routeTable->FreeIpAddrTable2(table);
  // Only the all-families request is retried per family; a failure for one family gives a single
  // message.
  if (family != AF_UNSPEC) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Failed to get IP Configuration", error));
    return;
  }
  // A route table that lists one family at a time: IPv6 first, then IPv4.
  static const struct {
    ADDRESS_FAMILY family;
    LPCWSTR failure;
  } kFamilies[] = {{AF_INET6, u"Failed to get IPv6 Configuration"}, {AF_INET, u"Failed to get IPv4 Configuration"}};
  // Each family gets its own header. A family that fails logs its message and does not stop the
  // other family.
  for (const auto& each : kFamilies) {
    table = nullptr;
    error = m_routeTable->GetIpAddrTable2(each.family, &table);
    if (error == NO_ERROR && table) {
      DumpAddresses(*table);
      m_routeTable->FreeIpAddrTable2(table);
    } else {
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", each.failure, error));
      if (table) m_routeTable->FreeIpAddrTable2(table);
    }
  }
}
