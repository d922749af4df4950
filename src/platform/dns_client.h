// The DNS client's settings. The layer keeps the TCP/IP values that Windows programs edit to steer
// name resolution, in the registry under HKEY_LOCAL_MACHINE:
//
//   SYSTEM\CurrentControlSet\Services\Tcpip\Parameters: SearchList (REG_SZ, commas), Domain,
//     NV Domain (REG_SZ), UseDomainNameDevolution (REG_DWORD)
//   ...\Parameters\Interfaces\<adapter name> (the link's name, as GetAdaptersInfo gives it):
//     IPAddress (REG_MULTI_SZ), DhcpIPAddress (REG_SZ), EnableDHCP (REG_DWORD),
//     NameServer (REG_SZ, commas), DhcpNameServer (REG_SZ, blanks), Domain, DhcpDomain (REG_SZ)
//
// They are filled from the host (the links and IPv4 addresses of the calling thread's network
// namespace, DHCP leases, the resolver's servers and search list) when one of those two keys is
// first opened, and again when the links or addresses have changed since; a value that has its
// backup beside it ("<name>_Vemto_BACKUP_VALUE") is never overwritten, nor is a subkey of a link
// that is gone removed.
//
// The DNS client's parameter-change control (ControlService on "Dnscache" with
// SERVICE_CONTROL_PARAMCHANGE) rereads them and applies them as Linux uses them:
// - systemd-resolved, over the system bus, when it owns its name there and the process manages
//   the host (root "/" and the host's network namespace): per link by index, SetLinkDNS and
//   SetLinkDomains for a link whose values differ from the host's own, RevertLink once they are
//   back to them, then FlushCaches;
// - otherwise the resolver file "etc/resolv.conf" below the root: nameserver lines from the up
//   interfaces' lists (NameServer, else DhcpNameServer) in interface-metric order, without repeats,
//   at most three, and the search line from SearchList, else the interfaces' and the machine's
//   suffixes. Before its first change the original is saved in a root-only folder
//   (var/lib/vemto/dnsclient) and it is put back byte for byte, with its mode and owner, once the
//   values equal the host's own again. The file is replaced by a rename, or written in place
//   where it is a mount point (as `ip netns exec` makes it); a symbolic link there is never
//   followed or replaced (the control fails with ERROR_CANT_RESOLVE_FILENAME).
// Every server text must be a numeric address and every domain a DNS name; others are left out,
// so a value cannot add lines or options to the resolver's configuration.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace vemto_platform {

// Fills the values from the host when this root and namespace have none yet or the host's links
// changed (the registry calls it when one of the two keys is opened).
void RefreshDnsClientSettings();

// The parameter-change control: ERROR_SUCCESS, or the error that stopped it.
DWORD ApplyDnsClientSettings();

// True when the DNS client exists here: systemd-resolved manages the host, or the root has a
// resolver file (of any kind).
bool DnsClientPresent();

// The name servers (dotted IPv4 texts) and DNS suffix of a link the layer's remote access brought
// up (its phonebook entry's, or those PPP gave), in the calling thread's namespace: they are the
// link's own values here, in place of the host's, until cleared when the link goes (its values
// are then emptied). Texts that are no address or no DNS name are left out.
void SetLinkDnsValues(const std::string& linkName, const std::vector<std::string>& servers, const std::string& suffix);
void ClearLinkDnsValues(const std::string& linkName);

// Tests: 1 counts the process as managing the host (resolved is then used when it is on the bus),
// 0 as not, -1 (the default) decides by the root and namespace.
void SetDnsClientHostForTest(int host);

}  // namespace vemto_platform
