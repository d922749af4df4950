// Texts of the routing policy: IPv4 subnets as the settings write them, the {address, mask}
// pairs as the logs print them, and the tunnel's DNS server list.
#pragma once

#include <map>

#include "base/cstring.h"
#include "platform/types.h"
#include "routing/ip_forward_table.h"

// "a[.b[.c[.d]]][/mask]" into an address and a mask, both in network byte order. The part
// before '/' has one to four octets and is completed with ".0" to four; without '/'
// each octet given is a 255 of the mask; after '/' a dotted mask or a prefix length (clamped to
// 0..32). 1, or 0 for a text that is none. The address is not masked here.
int ParseIPv4Subnet(LPCWSTR text, DWORD* address, DWORD* mask);

// "address/mask" as two dotted texts.
CString FormatIPv4Subnet(const UIpSubnet& subnet);

// Adds the addresses of a DNS server list (items cut at blank, tab, ';', ':' and ',') to map
// with their positions: 0 for the first item, 1 for the second, 2 for every later one. An
// address already in the map keeps its position. Each added item's text goes to onAdded when
// given. Returns the number of items read.
template <typename OnAdded>
int AddNADNSAddresses(const CString& list, std::map<DWORD, int>& map, OnAdded onAdded);
int AddNADNSAddresses(const CString& list, std::map<DWORD, int>& map);

// Calls f with each item of a list cut at every blank; consecutive blanks give empty items.
template <typename F>
void ForEachBlankSeparatedItem(const CString& list, F f) {
  const int length = list.GetLength();
  for (int start = 0; start <= length;) {
    int end = list.FindOneOf(u" ", start);
    if (end < 0) end = length;
    f(list.Mid(start, end - start));
    start = end + 1;
  }
}

// True when the blank-separated list holds item exactly.
bool SubnetListContains(const CString& list, const CString& item);

template <typename OnAdded>
int AddNADNSAddresses(const CString& list, std::map<DWORD, int>& map, OnAdded onAdded) {
  static const WCHAR kSeparators[] = u" \t;:,";
  const int length = list.GetLength();
  int items = 0;
  int start = 0;
  while (start < length) {
    int end = list.FindOneOf(kSeparators, start);
    if (end < 0) end = length;
    if (end > start) {
      const CString token = list.Mid(start, end - start);
      const int position = items < 2 ? items : 2;
      ++items;
      const DWORD address = UIpForwardTable::InetAddrFromWide(token);
      if (map.emplace(address, position).second) onAdded(token);
    }
    start = end + 1;
  }
  return items;
}
