// Address-and-prefix helpers of the include and exclude routing patcher: the text of an
// address with an optional prefix, prefix checks, comparison over a prefix, network addresses
// and the classification of route rows; and the one-line text of a route row that the logs of
// both routing patchers print.
//
// The helpers keep no state. Addresses are SOCKADDR_STORAGE holding a SOCKADDR_IN (AF_INET)
// or SOCKADDR_IN6 (AF_INET6); prefix lengths are separate. Refusals are logged (level 1 or 2)
// and answered with 160 (ERROR_BAD_ARGUMENTS) or false; nothing throws.
#pragma once

#include <cstddef>

#include "base/cstring.h"
#include "platform/windows.h"
#include "routing/route_table.h"

// 32 for AF_INET, 128 for AF_INET6; 0 (logged) for any other family.
UINT8 HostAddressPrefix(ADDRESS_FAMILY family);

// 0 when prefixLength fits the address's family, else 160.
DWORD PrefixCheck(const SOCKADDR_STORAGE* address, ULONG prefixLength);

// The network address of address under prefixLength into result (family, port, flow and scope
// copied); 0 or 160.
DWORD GetSubnetAddressFromPrefix(const SOCKADDR_STORAGE* address, ULONG prefixLength, SOCKADDR_STORAGE* result);

// True when the first prefixLength bits of both addresses are equal (IPv6: scope ids too,
// unless prefixLength is 0); false for different families or a length past the family's.
bool CompareAddresses(const SOCKADDR_STORAGE* first, const SOCKADDR_STORAGE* second, ULONG prefixLength);

// A default route: prefix length 0 and an all-zero destination.
bool IsDefaultRoute(const RouteEntry* route);

// A multicast or broadcast destination (ff00::/8, ff01::/16 and ff02::/16 and what lies in
// them, 224.0.0.0/4, 255.255.255.255/32).
bool isMulticastRoute(const RouteEntry* route);

// Longest address text AddressToSock reads ("address/prefix", netmask in address notation
// included); a longer text is refused without reading past this many characters.
constexpr size_t kMaxAddressTextLength = 255;

// Parses "address", "address/length" or "address/netmask" (blanks around either part
// ignored) into a zeroed address and a prefix length: 0 or 160. The text form stops at its
// terminator or after kMaxAddressTextLength characters (a longer text is refused); the counted
// form reads exactly `length` characters and never past them.
DWORD AddressToSock(LPCWSTR text, SOCKADDR_STORAGE* address, UINT8* prefixLength);
DWORD AddressToSock(LPCWSTR text, size_t length, SOCKADDR_STORAGE* address, UINT8* prefixLength);

// The route row's one-line text: destination "addr/len", gateway (or "link#<index>" without a
// next hop), an empty flags column, "(<index>)" and the age, each padded; a null row gives the
// header line with all seven column titles.
CString FormatRouteRow(const RouteEntry* route);

// Writes one line of a diagnostic table dump: to standard output with a line break, and to the
// log at level 0 with an empty function field (whatever the configured level, while a logger
// exists).
void WriteTableDumpLine(const CString& line);
