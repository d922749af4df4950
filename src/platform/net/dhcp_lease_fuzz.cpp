// The DHCP lease parsers on arbitrary text: a lease given always has an address, and its times
// are consistent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/net/dhcp_lease.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vemto_platform::DhcpLease lease;
  if (vemto_platform::ParseNetworkdLease(text, 1000, &lease)) {
    if (lease.address == 0 || lease.obtained != 1000 || (lease.expires != 0 && lease.expires < 1000)) abort();
  }
  for (const auto& l : vemto_platform::ParseDhclientLeases(text, "eth0")) {
    if (l.address == 0 || l.obtained < 0 || l.expires < 0 || (l.obtained != 0 && l.obtained > l.expires)) abort();
  }
  DWORD address;
  if (vemto_platform::ParseDottedIpv4(text, &address) && (text.size() < 7 || text.size() > 15)) abort();
  return 0;
}
