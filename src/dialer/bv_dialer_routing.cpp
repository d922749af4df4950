// The IPv4 routing policy: the settings' LAN and exclusion subnets, the gateway's addresses,
// the local subnets, DHCP and DNS servers turned into routes through the forwarding-table
// patcher, which remembers every change for the restore on disconnect.
#include <cstring>

#include "base/exception.h"
#include "base/message_format.h"
#include "dialer/bv_dialer.h"
#include "dialer/ipv4_subnet.h"
#include "net/m_inet.h"
#include "platform/winsock.h"

namespace {

// Mask for a single-host (/32) route, and the mask half of every host entry added or compared in
// the DNS and DHCP code below.
constexpr DWORD kHostMask = 0xFFFFFFFFu;
// This is also what inet_addr returns for text it cannot parse, so one comparison covers both "not
// set" and "not an address". It has the same bits as kHostMask.
constexpr DWORD kNoAddress = 0xFFFFFFFFu;  // INADDR_NONE

// The real tunnel address when it differs from the tunnel address and DTLS runs: then the
// DTLS datagrams go to it and must stay outside the tunnel. Empty otherwise.
CString RealTunnelAddressText(const DialerSettings& settings) {
  // A DTLS port of 0 or an empty real address means there is no separate DTLS destination, so no
  // route is made for it.
  if (settings.tunnel_port_dtls == 0 || settings.tunnel_host_ip_real.GetLength() == 0) return CString();
  // When both texts match, ignoring case, the real address adds nothing and the result is empty.
  if (settings.tunnel_host_ip_real.CompareNoCase(settings.tunnel_host_ip) == 0) return CString();
  return settings.tunnel_host_ip_real;
}

CString AddressText(DWORD address) {
  in_addr in;
  in.s_addr = address;
  // inet_ntoa hands back a buffer that it reuses on the next call, so the text is copied into the
  // CString before returning. Callers may therefore call this twice in one expression, as the LAN
  // item builder does.
  const char* text = inet_ntoa(in);
  return text != nullptr ? CString(text) : CString();
}

bool ListContains(const std::vector<CString>& list, const CString& text) {
  for (const CString& item : list)
    if (item == text) return true;
  return false;
}

}  // namespace

// Fills m_settings.naDnsAddresses from the DNS setting at most once per dialer. It returns false
// when the setting is empty, and true when the map already has entries or after building it.
// GetDNSAddresses uses the map to drop those servers.
bool CBVDialer::InitializeNADNSList() {
  if (m_settings.DNS.length() == 0) return false;
  if (!m_settings.naDnsAddresses.empty()) return true;
  AddNADNSAddresses(CString(static_cast<LPCWSTR>(m_settings.DNS)), m_settings.naDnsAddresses,
                    [](const CString& token) {
                      U_LOG(U_LOG_INFO, u"CBVDialer::InitializeNADNSList",
                            formatMessage(u"Added %1 to the NA DNS list", token));
                    });
  return true;
}

// Only records the subnet: no route is touched here and duplicates are not filtered. PatchRouting
// clears the list at the start of each run and hands it to the patcher with each LAN route.
void CBVDialer::AddExclusionSubnet(const UIpSubnet& subnet) {
  U_LOG(U_LOG_DEBUG, u"CBVDialer::AddExclusionSubnet",
        formatMessage(u"Adding %1 to exclude address space", FormatIPv4Subnet(subnet)));
  m_exclusionSubnets.Add(subnet);
}

void CBVDialer::AddExclusionSubnet(DWORD hostAddress) { AddExclusionSubnet(UIpSubnet{hostAddress, kHostMask}); }

// Keeps the server in two places: m_localDNSServers, which RemoveExistingLocalDNSRoutes walks to
// take routes down, and the forward table's local DNS address list, which that method also clears
// entry by entry.
void CBVDialer::AddLocalDNS(const UIpSubnet& subnet) {
  U_LOG(U_LOG_INFO, u"CBVDialer::AddLocalDNS",
        formatMessage(u"Adding %1 to local DNS address space", FormatIPv4Subnet(subnet)));
  m_localDNSServers.Add(subnet);
  m_ipForwardTable.AddLocalDNSAddress(subnet.address);
}

// Appends each IPv4 DNS server of each up adapter (loopback and the VPN adapter excluded) to
// servers as a /32 entry. NA DNS addresses and entries already present are left out, and servers
// is not cleared first. Returns false only when the adapter list cannot be read.
bool CBVDialer::GetDNSAddresses(UIpSubnetArray& servers) {
  // The adapter buffer is owned here and freed on every return.
  UHeapPtr<IP_ADAPTER_ADDRESSES> adapters(m_ipForwardTable.GetAdaptersAddresses());
  if (!adapters) {
    U_LOG(U_LOG_WARNING, u"CBVDialer::GetDNSAddresses",
          u"UIpForwardTable::GetAdaptersAddresses failed; Local DNS could be inaccessible");
    return false;
  }
  // A false result only means the DNS setting is empty; the map then stays empty and leaves no
  // server out.
  if (!InitializeNADNSList()) U_LOG(U_LOG_INFO, u"CBVDialer::GetDNSAddresses", u"NA DNS address list is empty");
  const DWORD loopback = htonl(INADDR_LOOPBACK);
  for (const IP_ADAPTER_ADDRESSES* a = adapters.get(); a != nullptr; a = a->Next) {
    // Adapters that are not up, or that have no unicast address, contribute no servers; only the
    // first unicast address is compared below.
    if (a->OperStatus != IfOperStatusUp || a->FirstUnicastAddress == nullptr) continue;
    const SOCKADDR* unicast = a->FirstUnicastAddress->Address.lpSockaddr;
    if (unicast == nullptr) continue;
    // The adapter's own address is taken as IPv4 whatever its family: the loopback and VPN
    // checks below only need to recognise those two.
    const DWORD own = reinterpret_cast<const SOCKADDR_IN*>(unicast)->sin_addr.s_addr;
    // Skipping the adapter that holds the VPN address keeps that adapter's own DNS servers out of
    // the list.
    if (own == loopback || own == m_settings.vpnIPv4Address) continue;
    for (const IP_ADAPTER_DNS_SERVER_ADDRESS* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
      const SOCKADDR* server = d->Address.lpSockaddr;
      if (server == nullptr || server->sa_family != AF_INET) continue;
      const DWORD address = reinterpret_cast<const SOCKADDR_IN*>(server)->sin_addr.s_addr;
      // A server named in the DNS setting gets no local route; it is logged with its adapter name
      // and left out.
      if (m_settings.naDnsAddresses.count(address) != 0) {
        U_LOG(U_LOG_INFO, u"CBVDialer::GetDNSAddresses",
              formatMessage(u"Exclude NA DNS address %1 for adapter %2", IPAddrToString(address),
                            CString(a->AdapterName != nullptr ? a->AdapterName : "")));
        continue;
      }
      // A linear check, so a server shared by two adapters, or already put in servers by the
      // caller, is added once. Only entries with the host mask count as the same.
      bool present = false;
      for (int i = 0; i < servers.GetSize() && !present; ++i)
        present = servers[i].address == address && servers[i].mask == kHostMask;
      if (!present) servers.Add(UIpSubnet{address, kHostMask});
    }
  }
  return true;
}

// Rebuilds the local DNS routes. It gathers the servers, forgets the recorded ones, adds a /32
// route for each with the same patcher arguments as the exclusion routes, and records those that
// went in. Route failures are only logged; false comes only from an exception.
bool CBVDialer::AllowLocalDNSServers() {
  try {
    U_LOG(U_LOG_INFO, u"CBVDialer::AllowLocalDNSServers", u"Local DNS server access is allowed");
    UIpSubnetArray servers;
    // The result is ignored. When the adapters cannot be read, servers stays empty and the loop
    // adds nothing, yet m_localDNSServers is still emptied.
    GetDNSAddresses(servers);
    m_localDNSServers.RemoveAll();
    for (int i = 0; i < servers.GetSize(); ++i) {
      if (m_ipForwardTable.PatchRouteTable(FALSE, servers[i].address, kHostMask, m_settings.vpnIPv4Address, TRUE, 1,
                                           nullptr))
        AddLocalDNS(servers[i]);
      else
        U_LOG(U_LOG_WARNING, u"CBVDialer::AllowLocalDNSServers",
              u"Failed to add route to local DNS server; Local DNS server could be unaccessable");
    }
    return true;
  }
  U_CATCH_FORCED_UNWIND
  catch (...) {
    U_LOG(U_LOG_ERROR, u"CBVDialer::AllowLocalDNSServers", u"EXCEPTION - enabling local DNS servers access");
    return false;
  }
}

// Takes down each recorded local DNS route through the patcher, last entry first. A removed entry
// also leaves the forward table's local DNS list; a failed one stays recorded, so a later call
// tries it again.
void CBVDialer::RemoveExistingLocalDNSRoutes() {
  UArray<UIpSubnet> kept;  // in reverse order while collected
  for (int i = m_localDNSServers.GetSize() - 1; i >= 0; --i) {
    const UIpSubnet entry = m_localDNSServers[i];
    if (m_ipForwardTable.RemoveAddedRoute(entry.address, entry.mask)) {
      U_LOG(U_LOG_INFO, u"CBVDialer::RemoveExistingLocalDNSRoutes",
            formatMessage(u"Removing route for local dns server, %1", FormatIPv4Subnet(entry)));
      m_ipForwardTable.RemoveLocalDNSAddress(entry.address);
    } else {
      U_LOG(U_LOG_ERROR, u"CBVDialer::RemoveExistingLocalDNSRoutes",
            formatMessage(u"Failed to remove route for local dns server, %1", FormatIPv4Subnet(entry)));
      kept.Add(entry);
    }
  }
  m_localDNSServers.RemoveAll();
  // kept was filled back to front, so reading it backwards restores the original order. For
  // recorded [A, B, C] with A and C failing, kept is [C, A] and the list becomes [A, C].
  for (int i = kept.GetSize() - 1; i >= 0; --i) m_localDNSServers.Add(kept[i]);
}

// Hands the forward table the IfIndex of each adapter whose status is exactly IfOperStatusDown,
// replacing its list on each call. Other states that are not up, such as dormant or not present,
// are not included.
void CBVDialer::UpdateDisconnectedInterfaces() {
  UHeapPtr<IP_ADAPTER_ADDRESSES> adapters(m_ipForwardTable.GetAdaptersAddresses());
  // When the adapters cannot be read, the forward table keeps the list it had.
  if (!adapters) return;
  UArray<DWORD> down;
  for (const IP_ADAPTER_ADDRESSES* a = adapters.get(); a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusDown) continue;
    U_LOG(U_LOG_INFO, u"CBVDialer::UpdateDisconnectedInterfaces",
          formatMessage(u"Added %1 to list of disconnected interfaces", static_cast<unsigned>(a->IfIndex)));
    down.Add(a->IfIndex);
  }
  m_ipForwardTable.SetDisconnectedInterfaces(down);
}

// Applies the IPv4 policy. bFirst marks a connection's first run, which checks address clashes,
// caches the tables, clears old VPN routes and finally takes the snapshot. bRulesOnly rebuilds
// m_lanSubnets and m_exclusionSubnets from the settings without adding LAN or exclusion routes.
// After the abort checks, a failing step does not stop the later ones; failed makes the result 0
// at the end.
BOOL CBVDialer::PatchRouting(BOOL bFirst, BOOL bRulesOnly) {
  static const LPCWSTR kFunction = u"CBVDialer::PatchRouting";
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2, %3", u"Enter", bFirst, bRulesOnly));
  DialerSettings& s = m_settings;

  if (bFirst && !bRulesOnly) {
    // Each connection gets its own grace period for routing changes: a count left over from
    // the connection before would cut it short.
    g_nRoutingChangedMs = 0;
  }

  // IPv6 runs first and its failure is only logged, so a missing IPv6 address still leaves IPv4
  // routed. Rules-only runs skip it.
  if (s.IPv6 && !bRulesOnly && !PatchRouting6(bFirst)) U_LOG(U_LOG_ERROR, kFunction, u"PatchRouting6 error");

  // This check and the LAN check return before any table is read or changed.
  if (s.vpnIPv4Address == kNoAddress) {
    U_LOG(U_LOG_ERROR, kFunction, u"Unknown local IP");
    return 0;
  }
  if (s.LAN.length() == 0) {
    U_LOG(U_LOG_ERROR, kFunction, u"Invalid LAN address space. Abort");
    return 0;
  }
  // Only the address table is required. A missing adapter list just disables the gateway clash
  // check and local DHCP access, with a warning.
  UHeapPtr<MIB_IPADDRTABLE> addresses(m_ipForwardTable.GetIpAddrTable(TRUE));
  if (!addresses) {
    U_LOG(U_LOG_ERROR, kFunction, u"Cannot load IP address table");
    return 0;
  }
  UHeapPtr<IP_ADAPTER_INFO> adapters(m_ipForwardTable.GetAdaptersInfo());

  const CString realTunnel = RealTunnelAddressText(s);
  const DWORD realTunnelAddress = realTunnel.GetLength() != 0 ? UIpForwardTable::InetAddrFromWide(realTunnel) : kNoAddress;

  // First run only: the table is cached as it stands, then an address clash aborts before any
  // route changes, so the table is left as it was.
  if (bFirst) {
    m_ipForwardTable.CacheInitialIPAddressTable();
    // A nonzero index means an interface already answers to the VPN address, which counts as a
    // clash.
    if (m_ipForwardTable.GetInterfaceIndexByAddress(s.vpnIPv4Address) != 0) {
      U_LOG(U_LOG_ERROR, kFunction, u"Assigned local IP conflicts with another interface. Fatal error. Abort.");
      return 0;
    }
    UpdateDisconnectedInterfaces();
    if (!adapters) {
      U_LOG(U_LOG_WARNING, kFunction, u"Cannot obtain local adapter information");
    } else {
      for (const IP_ADAPTER_INFO* a = adapters.get(); a != nullptr; a = a->Next) {
        bool own = false;
        // IpAddressList is the first node itself, so each adapter's first address is always
        // checked; the search stops at the first match.
        for (const IP_ADDR_STRING* ip = &a->IpAddressList; ip != nullptr && !own; ip = ip->Next)
          own = inet_addr(ip->IpAddress.String) == s.vpnIPv4Address;
        if (own) continue;
        for (const IP_ADDR_STRING* gw = &a->GatewayList; gw != nullptr; gw = gw->Next) {
          if (inet_addr(gw->IpAddress.String) == s.vpnIPv4Address) {
            U_LOG(U_LOG_ERROR, kFunction,
                  u"Assigned local IP conflicts with gateway on another interface. Fatal error. Abort.");
            return 0;
          }
        }
      }
    }
    m_ipForwardTable.CacheIPAddressTable();
    // Addresses handed to the forward table's local DNS list once per connection: the tunnel
    // address when known, and the VPN server. The all-ones address is added when DHCP is allowed
    // under StoneWall or local subnet access is on, and the real tunnel address when it has its
    // own route.
    if (s.tunnelIPv4 != kNoAddress) m_ipForwardTable.AddLocalDNSAddress(s.tunnelIPv4);
    m_ipForwardTable.AddLocalDNSAddress(s.vpnServerIPv4Address);
    if ((s.EnforceStoneWall && s.AllowLocalDHCPAccess) || s.AllowLocalSubnetAccess)
      m_ipForwardTable.AddLocalDNSAddress(kHostMask);
    if (realTunnelAddress != kNoAddress) m_ipForwardTable.AddLocalDNSAddress(realTunnelAddress);
  }

  // Rows of this interface are skipped in the local subnet scan. A failed lookup gives 0, which
  // skips only rows with index 0.
  const DWORD vpnIndex = m_ipForwardTable.GetInterfaceIndexByAddress(s.vpnIPv4Address);
  bool failed = false;
  // Both lists are rebuilt from the settings on every run, so a rules-only run leaves them
  // matching the current settings.
  m_lanSubnets.RemoveAll();
  m_exclusionSubnets.RemoveAll();

  if (bFirst && !bRulesOnly) {
    // Only on the first full run, the patcher's RemoveRoutes is called for the VPN address before
    // anything is added. Its failure fails the run, but the later steps still run.
    if (!m_ipForwardTable.RemoveRoutes(s.vpnIPv4Address, 0, kNoAddress, kNoAddress)) failed = true;
  }

  // This step is not gated by bRulesOnly, so it runs on every call; a failure only warns.
  if (realTunnel.GetLength() != 0) {
    if (!m_ipForwardTable.PatchRouteTable(FALSE, realTunnelAddress, kHostMask, s.vpnIPv4Address, TRUE, 1, nullptr))
      U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"Failed to add route to %1", realTunnel));
  }

  try {
    if (s.ExcludeSubnets.length() != 0) {
      ForEachBlankSeparatedItem(CString(static_cast<LPCWSTR>(s.ExcludeSubnets)), [&](const CString& item) {
        UIpSubnet subnet;
        if (!ParseIPv4Subnet(item, &subnet.address, &subnet.mask)) return;
        subnet.address &= subnet.mask;
        AddExclusionSubnet(subnet);
        // Rules-only runs record the exclusion without touching the table.
        if (bRulesOnly) return;
        if (!m_ipForwardTable.PatchRouteTable(FALSE, subnet.address, subnet.mask, s.vpnIPv4Address, TRUE, 1, nullptr)) {
          // A failed exclusion route fails the first run. On later runs it is skipped with a
          // warning, and the run can still succeed.
          if (bFirst) {
            U_LOG(U_LOG_ERROR, kFunction, u"Failure adding exclusion route");
            failed = true;
          } else {
            U_LOG(U_LOG_WARNING, kFunction, u"Failure adding exclusion route. Skip route");
          }
        }
      });
    }
  }
  U_CATCH_FORCED_UNWIND
  catch (...) {
    U_LOG(U_LOG_ERROR, kFunction, u"EXCEPTION - parsing exclusion rules");
    failed = true;
  }

  try {
    const MIB_IPADDRTABLE* table = addresses.get();
    if (s.AllowLocalSubnetAccess || s.NetworkVulnerable) {
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_IPADDRROW& row = table->table[i];
        if (row.dwIndex == vpnIndex || row.dwAddr == 0) continue;
        const UIpSubnet local{row.dwAddr, row.dwMask};
        if (s.AllowLocalSubnetAccess && s.vulnerableIPv4Addresses.empty()) {
          AddExclusionSubnet(local);
          continue;
        }
        const CString dotted = AddressText(row.dwAddr);
        if (dotted.GetLength() == 0) continue;
        const bool vulnerable = ListContains(s.vulnerableIPv4Addresses, dotted);
        if (s.AllowLocalSubnetAccess) {
          U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"Vulnerable Local interface IP =", dotted));
          if (!vulnerable) {
            AddExclusionSubnet(local);
            continue;
          }
          U_LOG(U_LOG_INFO, kFunction,
                u"Vulnerable Local interface IP is part of Vulnerable list, so do not add allow local subnet "
                u"entry for it");
        } else {
          if (!vulnerable) continue;
          U_LOG(U_LOG_INFO, kFunction,
                u"AllowLocalSubnet = FALSE, Vulnerable Local interface IP is part of Vulnerable list, so do not "
                u"add allow local subnet entry for it");
        }
        // The rules-only runs repeat every 500 ms while reconnecting: the subnet goes into the
        // list once, not once per run.
        const CString item = dotted + u"/" + AddressText(row.dwMask);
        const CString lan(static_cast<LPCWSTR>(s.LAN));
        // s.LAN is changed in the settings themselves, so the appended item outlives this run and
        // is parsed below in the same call.
        if (!SubnetListContains(lan, item)) s.LAN = _bstr_t(static_cast<LPCWSTR>(lan + u" " + item));
      }
    }

    // Parsed after the local subnet step so appended items get routes now. Every exclusion
    // collected above is already in m_exclusionSubnets when the list is handed to the patcher with
    // each route.
    ForEachBlankSeparatedItem(CString(static_cast<LPCWSTR>(s.LAN)), [&](const CString& item) {
      UIpSubnet subnet;
      if (!ParseIPv4Subnet(item, &subnet.address, &subnet.mask)) return;
      subnet.address &= subnet.mask;
      m_lanSubnets.Add(subnet);
      if (bRulesOnly) return;
      // Same arguments as the exclusion routes except the fifth: in the tests, FALSE puts the
      // route on the VPN interface and TRUE via the physical gateway.
      if (!m_ipForwardTable.PatchRouteTable(FALSE, subnet.address, subnet.mask, s.vpnIPv4Address, FALSE, 1,
                                           &m_exclusionSubnets)) {
        // Unlike an exclusion route, a failed LAN route fails any run, first or later.
        U_LOG(U_LOG_ERROR, kFunction, u"Failed to patch route table");
        failed = true;
      }
    });

    // Full tunnelling. The index is looked up again, and default routes are enabled on every call,
    // rules-only runs included.
    if (s.SplitTunneling == 2) {
      const DWORD index = m_ipForwardTable.GetInterfaceIndexByAddress(s.vpnIPv4Address);
      if (index != 0)
        m_ipForwardTable.EnableDefaultRoutes(index);
      else
        U_LOG(U_LOG_WARNING, kFunction, u"GetIfIndex() failed");
    }
  }
  U_CATCH_FORCED_UNWIND
  catch (...) {
    U_LOG(U_LOG_ERROR, kFunction, u"EXCEPTION - while parsing rules on first step");
    failed = true;
  }

  // For each DHCP-enabled adapter, the first server address that parses and is not 0 gets a /32
  // route via the physical gateway. It is recorded as an exclusion only when the route went in.
  // Failures only warn, and only an exception fails the run; this step is not gated by bRulesOnly.
  if (s.AllowLocalDHCPAccess) {
    try {
      if (!adapters) {
        U_LOG(U_LOG_WARNING, kFunction,
              u"Cannot obtain local adapter information - access to local DHCP not enabled");
      } else {
        for (const IP_ADAPTER_INFO* a = adapters.get(); a != nullptr; a = a->Next) {
          if (!a->DhcpEnabled) {
            U_LOG(U_LOG_INFO, kFunction,
                  formatMessage(u"Dynamic configuration is not enabled on IP interface. Skip (interface), %1",
                                static_cast<unsigned>(a->Index)));
            continue;
          }
          DWORD server = 0;
          for (const IP_ADDR_STRING* d = &a->DhcpServer; d != nullptr && server == 0; d = d->Next) {
            const DWORD candidate = inet_addr(d->IpAddress.String);
            if (candidate != kNoAddress && candidate != 0) server = candidate;
          }
          if (server == 0) continue;
          if (m_ipForwardTable.PatchRouteTable(FALSE, server, kHostMask, s.vpnIPv4Address, TRUE, 1, nullptr))
            AddExclusionSubnet(server);
          else
            U_LOG(U_LOG_WARNING, kFunction,
                  u"Failed to add route to local DHCP server; Local DHCP server could be unaccessable");
        }
      }
    }
    U_CATCH_FORCED_UNWIND
    catch (...) {
      U_LOG(U_LOG_ERROR, kFunction, u"EXCEPTION - enabling local DHCP access");
      failed = true;
    }
  }

  // AllowLocalDNSServers returns false only on an exception, so failed routes to DNS servers do
  // not fail the run.
  if (s.AllowLocalDNSServersAccess && !AllowLocalDNSServers()) failed = true;

  addresses.reset();
  adapters.reset();
  if (failed) {
    U_LOG(U_LOG_ERROR, kFunction, u"Failed to patch routing table");
    return 0;
  }
  U_LOG(U_LOG_INFO, kFunction, u"Exit");
  // Only a successful first full run takes the snapshot, and its result is the return value; the
  // tests use it as the routing watch's reference. Later runs and rules-only runs return 1 without
  // one.
  if (bFirst && !bRulesOnly) return m_ipForwardTable.MakeSnapshot() ? 1 : 0;
  return 1;
}
