// The host DHCP client's leases, read by GetAdaptersInfo: systemd-networkd's lease files
// ("run/systemd/netif/leases/<link index>", KEY=VALUE lines) and ISC dhclient's lease databases
// ("var/lib/dhcp/dhclient*.lease(s)" and "var/lib/dhclient/", blocks "lease { ... }"), both below
// the root (platform/paths.h), so a test gives its own. Only the layer includes this, and its
// tests. Addresses are in network byte order; times in seconds since 1970.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vemto_platform {

struct DhcpLease {
  DWORD address = 0;     // the leased address; never 0 in a lease the parsers give
  DWORD server = 0;      // the DHCP server's identifier, 0 when the lease names none
  int64_t obtained = 0;  // 0 when unknown
  int64_t expires = 0;   // 0 when unknown or never
};

// A dotted IPv4 text of four decimal parts 0..255 into network order; false for anything else.
bool ParseDottedIpv4(const std::string& text, DWORD* address);

// A networkd lease file's text ("ADDRESS=", "SERVER_ADDRESS=", "LIFETIME=" seconds); `written`
// is the file's modification time, taken as the time the lease was obtained. False when the
// text names no valid address.
bool ParseNetworkdLease(const std::string& text, int64_t written, DhcpLease* out);

// The leases of a dhclient database's text that name `interfaceName` ("interface", with
// "fixed-address", "option dhcp-server-identifier", "option dhcp-lease-time" and "expire" in
// either of its time forms), in file order; blocks without a valid address are left out. The
// obtained time is the expiry less the lease time when both are known.
std::vector<DhcpLease> ParseDhclientLeases(const std::string& text, const std::string& interfaceName);

// The lease the host's DHCP client holds for a link: networkd's for the index, else the dhclient
// lease for the name that expires last. Only a lease of an address the link has now counts (a
// lease the client left behind does not make a statically set link a DHCP one). False when none.
bool HostDhcpLease(DWORD index, const std::string& name, const std::vector<DWORD>& linkAddresses, DhcpLease* out);

}  // namespace vemto_platform
