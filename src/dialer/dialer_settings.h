// The settings and connection state of one Network Access resource that the dialer runs on:
// filled once per connect from the resource's property list, then read by every part of the
// dialer. Connection-state fields are written only by the parts that own them.
#pragma once

#include <map>
#include <vector>

#include "base/cstring.h"
#include "base/hash_table.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/winsock.h"

// Each check returns the list unchanged when every blank-separated item passes, and raises at
// the first item that does not (an empty list passes).
CString verifyDNSSuffixList(const CString& list);
CString verifyFQDNMaskList(const CString& list);
CString verifyIPAddressList(const CString& list);
CString verifySubnetList(const CString& list);

class DialerSettings {
 public:
  DialerSettings();
  ~DialerSettings();
  DialerSettings(const DialerSettings&) = delete;
  DialerSettings& operator=(const DialerSettings&) = delete;

  // Reads the resource's keys in their fixed order. Raises at the first key whose value fails
  // its check: what was read before keeps its new value, the rest its old one.
  void Load(UPropertyList& properties);

  // Read by Load. Text fields are null until read; a key that is absent reads as "".
  USHORT tunnel_port_dtls;
  bool fastpppmode;
  bool AutoReconnectIfDropped;
  CString tunnel_host_ip;
  _bstr_t tunnel_host;
  USHORT tunnel_port;
  CString tunnel_host_ip_real;
  bool NetworkVulnerable;
  bool AllowLocalDHCPAccess;
  bool AllowLocalDNSServersAccess;
  bool AllowLocalSubnetAccess;
  bool DNSRegisterConnection;
  bool DNSUseDNSSuffixForRegistration;
  USHORT SplitTunneling;  // 2: everything through the tunnel
  _bstr_t DNS_SPLIT;
  _bstr_t DNSSuffix;
  _bstr_t ExcludeDomainNames;
  bool IPv4;
  _bstr_t LAN;
  _bstr_t DNS;
  _bstr_t ExcludeSubnets;
  _bstr_t WINS;
  bool IPv6;
  _bstr_t LAN6;
  _bstr_t DNS6;
  _bstr_t ExcludeSubnets6;
  bool ClientForMicrosoftNetworks;
  _bstr_t Add2Hosts;
  _bstr_t connection_name_txt;
  bool EnforceDNSOrder;
  bool EnforceRouteTable;
  bool EnforceStoneWall;
  bool FileAndPrinterSharingForMicrosoftNetworks;
  _bstr_t bv_Z;
  _bstr_t Session_id;
  bool enableNetBios;
  DWORD dynamicUpdatePacketFilter;

  // Filled by Load from tunnel_host_ip when it is a numeric address.
  SOCKADDR_STORAGE tunnelAddress;
  DWORD tunnelIPv4;  // network byte order; 0xFFFFFFFF while unknown

  // Connection state, written by the dialer's parts.
  _bstr_t server;
  _bstr_t host;
  USHORT port;
  _bstr_t proxyHost;
  _bstr_t proxyConnectionName;
  HANDLE configThreadStopEvent;
  DWORD vpnIPv4Address;
  DWORD vpnServerIPv4Address;
  // The tunnel's DNS servers (network byte order) and their positions in DNS: 0, 1, then 2.
  std::map<DWORD, int> naDnsAddresses;
  // The local interface addresses (IPv4 dotted, IPv6 as text) that the pre-connection check
  // of the local network finds vulnerable; not read by Load.
  std::vector<CString> vulnerableIPv4Addresses;
  std::vector<CString> vulnerableIPv6Addresses;
};

static_assert(sizeof(SOCKADDR_STORAGE) == 128, "the tunnel address holds any socket address");
