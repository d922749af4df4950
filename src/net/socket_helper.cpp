/*
 * Turns a wide host text into an IPv4 address, trying a dotted number first and a name lookup
 * second, and finds the local address used to reach a host. That address goes to GetBestRoute,
 * whose outgoing interface index is matched against the rows of the IP address table. A host that
 * cannot be read or resolved is logged and becomes 0. A failed table read or an unmatched
 * interface raises UException.
 */
#include "net/socket_helper.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/m_strings.h"
#include "platform/windows.h"

ULONG USocketHelper::inet_addr(LPCWSTR host) {
  std::string narrow;
  // A null host counts as not ASCII, so it skips both lookups and goes straight to the warning and
  // 0.
  bool ascii = host != nullptr;
  for (LPCWSTR p = host; ascii && *p; ++p) {
    // The resolver takes narrow names: a character outside ASCII would be cut to another one
    // and another host looked up.
    if (*p > 0x7F) ascii = false;
    narrow.push_back(static_cast<char>(*p));
  }
  if (ascii) {
    ULONG address = ::inet_addr(narrow.c_str());
    if (address != INADDR_NONE) return address;
    const hostent* entry = gethostbyname(narrow.c_str());
    // Only a first address of 4 bytes (IPv4) is taken; memcpy reads it without relying on its
    // alignment.
    if (entry && entry->h_length == 4 && entry->h_addr_list && entry->h_addr_list[0]) {
      ULONG first;
      memcpy(&first, entry->h_addr_list[0], 4);
      return first;
    }
  }
  U_LOG(U_LOG_WARNING, u"USocketHelper::inet_addr", formatMessage(u"Wrong address (%1)", host ? host : u""));
  return 0;
}

CString USocketHelper::getBestSourceIPForHost(const CString& host) {
  MIB_IPFORWARDROW route;
  memset(&route, 0, sizeof route);
  DWORD rc = GetBestRoute(inet_addr(host), 0, &route);
  if (rc != NO_ERROR) {
    U_LOG(U_LOG_ERROR, u"USocketHelper::getBestSourceIPForHost", formatMessage(u"%1, %2", u"GetBestRoute() failed", rc));
    // Zeroing leaves dwForwardIfIndex at 0, so the scan below looks for interface 0 and normally
    // ends in the "not found" exception.
    memset(&route, 0, sizeof route);
  }
  // The first call gets room for the header only; it usually answers ERROR_INSUFFICIENT_BUFFER and
  // writes the needed size into size.
  std::vector<BYTE> buffer(sizeof(MIB_IPADDRTABLE));
  ULONG size = static_cast<ULONG>(buffer.size());
  rc = GetIpAddrTable(reinterpret_cast<PMIB_IPADDRTABLE>(buffer.data()), &size, FALSE);
  // The table may grow between the size answer and the next call (addresses come and go while
  // a connection is made): ask again a few times.
  for (int attempt = 0; rc == ERROR_INSUFFICIENT_BUFFER && attempt < 3; ++attempt) {
    buffer.resize(size);
    rc = GetIpAddrTable(reinterpret_cast<PMIB_IPADDRTABLE>(buffer.data()), &size, FALSE);
  }
  if (rc != NO_ERROR) {
    CString code;
    code.Format(u"%lu", static_cast<unsigned long>(rc));
    U_THROW(u"USocketHelper::getBestSourceIPForHost()", u"EXCEPTION - %s, %s", u"GetIpAddrTable failed",
            static_cast<LPCWSTR>(code));
  }
  const auto* table = reinterpret_cast<const MIB_IPADDRTABLE*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPADDRROW& row = table->table[i];
    if (row.dwIndex != route.dwForwardIfIndex) continue;
    in_addr address;
    address.s_addr = row.dwAddr;
    // inet_ntoa gives narrow dotted text, which is widened with the ANSI code page.
    CString text = createString(CP_ACP, inet_ntoa(address), -1, u"");
    U_LOG(U_LOG_INFO, u"USocketHelper::getBestSourceIPForHost",
          formatMessage(u"%1, %2, %3", u"IP address to use", row.dwIndex, text));
    return text;
  }
  U_THROW(u"USocketHelper::getBestSourceIPForHost()", u"EXCEPTION - %s, %s", u"interface for provided host was not found",
          static_cast<LPCWSTR>(host));
}
