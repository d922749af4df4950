// Fuzzes the subnet items of LAN and ExcludeSubnets and the splitting of the tunnel's DNS list:
// any text parses or is refused, an accepted item's mask fits the item's own form, and the DNS
// list's positions stay within 0..2 with at most one entry per item.
#include <cstdint>
#include <cstdlib>
#include <map>

#include "dialer/ipv4_subnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CString text;
  for (size_t i = 0; i < size && i < 512; ++i) text += static_cast<WCHAR>(data[i] == 0 ? u' ' : data[i]);

  DWORD address = 0, mask = 0;
  if (ParseIPv4Subnet(text, &address, &mask) == 1 && text.Find(u'/') < 0) {
    // Without '/', the mask is whole octets of ones from the top.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&mask);
    for (int i = 1; i < 4; ++i)
      if (b[i] == 0xFF && b[i - 1] != 0xFF) abort();
    for (int i = 0; i < 4; ++i)
      if (b[i] != 0 && b[i] != 0xFF) abort();
  }

  std::map<DWORD, int> map;
  const int items = AddNADNSAddresses(text, map);
  if (static_cast<int>(map.size()) > items) abort();
  for (const auto& entry : map)
    if (entry.second < 0 || entry.second > 2) abort();
  return 0;
}
