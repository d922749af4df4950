// The decoder of the kernel's address notifications into unicast-address rows on arbitrary
// datagrams: no read past the bytes, and rows of the two families with a prefix that fits them.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/net/iphlpapi_unicast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<vemto_platform::UnicastAddressChange> changes;
  vemto_platform::DecodeUnicastAddressChanges(data, size, &changes);
  for (const auto& c : changes) {
    const ADDRESS_FAMILY family = c.row.Address.si_family;
    if (family != AF_INET && family != AF_INET6) abort();
    if (c.row.OnLinkPrefixLength > (family == AF_INET ? 32 : 128)) abort();
    if (c.row.DadState < IpDadStateTentative || c.row.DadState > IpDadStatePreferred) abort();
    if (c.row.InterfaceLuid.Info.NetLuidIndex != (c.row.InterfaceIndex & 0xFFFFFF)) abort();
  }
  return 0;
}
