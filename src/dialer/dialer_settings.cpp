/*
 * Turns a Network Access resource's property list into DialerSettings fields. Load reads each key
 * in a fixed order, parses flags and numbers with small helpers, runs every name or address list
 * through a verify function, and then reconciles flags that depend on one another. Each verify
 * function splits its list on blanks, checks one item at a time and raises UException naming the
 * first bad item, so a failing list stops Load at that key. Flags come in two kinds: OnIfSet turns
 * on only for listed words, while OffIfCleared stays on unless a listed word clears it, so an
 * absent key reads as off or on respectively.
 */
#include "dialer/dialer_settings.h"

#include <cstring>

#include "base/exception.h"
#include "base/m_type_conversion.h"
#include "base/message_format.h"
#include "base/wscan.h"
#include "net/ip_address.h"
#include "net/m_inet.h"

namespace {

// The function name passed to every log line Load writes.
const WCHAR kLoad[] = u"DialerSettings::Load";

bool EqualsAnyNoCase(const CString& value, std::initializer_list<LPCWSTR> words) {
  for (LPCWSTR word : words)
    if (value.CompareNoCase(word) == 0) return true;
  return false;
}

// Default-off flags: only "1", "YES" or "ON", in any case, turn them on, so "true", "01" or an
// absent key ("") read as off.
bool OnIfSet(const CString& value) { return EqualsAnyNoCase(value, {u"1", u"YES", u"ON"}); }
// Default-on flags: only "0", "2", "OFF" or "NO" clear them, so "false", "yes" or an absent key
// ("") leave the flag on.
bool OffIfCleared(const CString& value) { return !EqualsAnyNoCase(value, {u"0", u"2", u"OFF", u"NO"}); }

// Scans a leading decimal, so "443abc" gives 443 and text with no digits leaves 0. The tests show
// that "70000" and "-1" make Load raise once the int is narrowed to USHORT.
USHORT Number(const CString& value) {
  int number = 0;
  vemto::WScan(value, u"%d", &number);
  return IntToUSHORT(number);
}

// %u covers the full 32-bit range, so "4294967295" gives 0xFFFFFFFF, and text with no digits
// leaves 0.
DWORD Unsigned(const CString& value) {
  DWORD number = 0;
  vemto::WScan(value, u"%u", &number);
  return number;
}

// Runs check over each blank-separated item; the first failing item raises.
template <typename Check>
CString VerifyItems(const CString& list, Check check) {
  UPropertyList items;
  items.splitString(list, u' ', u"item");
  for (int i = 0; i < items.getCount(); ++i) check(items.getItem(i)->m_value);
  // Returns the text as given, not the split items, so callers store the original spacing.
  return list;
}

void RaiseBadItem(LPCWSTR function, LPCWSTR text, const CString& item) {
  // The message reads "EXCEPTION - <text>, <item>", for example "EXCEPTION - wrong IP address,
  // bad!word", and records the named check as the raising function.
  U_THROW(function, u"EXCEPTION - %s, %s", text, (LPCWSTR)item);
}

}  // namespace

CString verifyDNSSuffixList(const CString& list) {
  return VerifyItems(list, [](const CString& item) {
    if (HostAddressType::Parse(item) != HostAddressType::HOST_ADDRESS_HOSTNAME)
      RaiseBadItem(u"verifyDNSSuffixList", u"wrong DNS suffix", item);
  });
}

CString verifyFQDNMaskList(const CString& list) {
  return VerifyItems(list, [](const CString& item) {
    // Wildcards stand for letters: the mask must read as a name once they are filled in.
    CString filled(item);
    // For example, "a?c.example" is checked as "aac.example", while "bad!name" or
    // "-leading.example" still fail.
    filled.Replace(u'*', u'a');
    filled.Replace(u'?', u'a');
    if (HostAddressType::Parse(filled) != HostAddressType::HOST_ADDRESS_HOSTNAME)
      RaiseBadItem(u"verifyFQDNMaskList", u"wrong DNS mask", item);
  });
}

CString verifyIPAddressList(const CString& list) {
  return VerifyItems(list, [](const CString& item) {
    int type = HostAddressType::Parse(item);
    // Accepts either family, including a bracketed IPv6 form such as "[fd00::54]"; a host name
    // fails.
    if (type != HostAddressType::HOST_ADDRESS_IPV4 && type != HostAddressType::HOST_ADDRESS_IPV6)
      RaiseBadItem(u"verifyIPAddressList", u"wrong IP address", item);
  });
}

CString verifySubnetList(const CString& list) {
  return VerifyItems(list, [](const CString& item) {
    UIPv4Subnet subnet;
    subnet.parse(item);
  });
}

// The address fields start at 0xFFFFFFFF, which marks them as unknown, and the text fields stay
// null until Load assigns them.
DialerSettings::DialerSettings()
    : tunnel_port_dtls(0),
      fastpppmode(false),
      AutoReconnectIfDropped(false),
      tunnel_port(0),
      NetworkVulnerable(false),
      AllowLocalDHCPAccess(false),
      AllowLocalDNSServersAccess(false),
      AllowLocalSubnetAccess(false),
      DNSRegisterConnection(false),
      DNSUseDNSSuffixForRegistration(false),
      SplitTunneling(0),
      IPv4(true),
      IPv6(false),
      ClientForMicrosoftNetworks(true),
      EnforceDNSOrder(true),
      EnforceRouteTable(false),
      EnforceStoneWall(false),
      FileAndPrinterSharingForMicrosoftNetworks(false),
      enableNetBios(true),
      dynamicUpdatePacketFilter(0),
      tunnelIPv4(0xFFFFFFFF),
      port(0),
      configThreadStopEvent(nullptr),
      vpnIPv4Address(0xFFFFFFFF),
      vpnServerIPv4Address(0xFFFFFFFF) {
  // With a zero ss_family, a tunnel host that later fails to parse leaves no address family set.
  std::memset(&tunnelAddress, 0, sizeof(tunnelAddress));
}

DialerSettings::~DialerSettings() = default;

void DialerSettings::Load(UPropertyList& properties) {
  // The tests show that lookup ignores the key's case, that the first of two matching entries
  // wins, and that an absent key yields "".
  auto value = [&](LPCWSTR key) { return properties.getProperty(key); };
  auto text = [&](LPCWSTR key) { return _bstr_t(static_cast<LPCWSTR>(value(key))); };

  // The DTLS port is read only when tunnel_dtls is on; otherwise the field keeps its earlier
  // value, which is 0 on a fresh record.
  if (OnIfSet(value(u"tunnel_dtls"))) tunnel_port_dtls = Number(value(u"tunnel_port_dtls"));
  // An exact 1 after the scan: "1x" turns the flag on, while "2" or "yes" leave it off.
  fastpppmode = Number(value(u"fastpppmode")) == 1;
  AutoReconnectIfDropped = OnIfSet(value(u"AutoReconnectIfDropped"));
  tunnel_host_ip = value(u"tunnel_host_ip");
  tunnel_host = text(u"tunnel_host");
  tunnel_port = Number(value(u"tunnel_port"));
  // findItem tells an absent key from an empty one: when the key is absent the field copies
  // tunnel_host_ip, but a value of "" stays empty.
  tunnel_host_ip_real = properties.findItem(u"tunnel_host_ip_real") ? value(u"tunnel_host_ip_real") : tunnel_host_ip;

  int length = sizeof(tunnelAddress);
  SOCKADDR_STORAGE parsed{};
  // Parses into a scratch buffer, so a failure (for example the host name "gw.example") is only
  // logged and leaves tunnelAddress as it was.
  if (sock_pton(tunnel_host_ip, reinterpret_cast<SOCKADDR*>(&parsed), &length) != 0) {
    U_LOG(U_LOG_ERROR, kLoad, formatMessage(u"Can't parse TunnelAddress, %1", tunnel_host_ip));
  } else {
    tunnelAddress = parsed;
  }
  // Only an IPv4 tunnel address sets tunnelIPv4, kept in network byte order; an IPv6 address
  // leaves it at its earlier value.
  if (tunnelAddress.ss_family == AF_INET)
    tunnelIPv4 = reinterpret_cast<const SOCKADDR_IN*>(&tunnelAddress)->sin_addr.s_addr;

  U_LOG(U_LOG_INFO, kLoad, u"Reading traffic tunneling rules");
  // An exact compare, so "yes" and "01" do not count as vulnerable.
  NetworkVulnerable = value(u"NetworkVulnerable") == u"1";
  if (NetworkVulnerable) U_LOG(U_LOG_ERROR, kLoad, u" LocalSubnet IPs are Vulnerable");
  else U_LOG(U_LOG_INFO, kLoad, u" LocalSubnet IPs are not Vulnerable");

  AllowLocalDHCPAccess = OnIfSet(value(u"AllowLocalDHCPAccess"));
  AllowLocalDNSServersAccess = OnIfSet(value(u"AllowLocalDNSServersAccess"));
  AllowLocalSubnetAccess = OnIfSet(value(u"AllowLocalSubnetAccess"));
  DNSRegisterConnection = OnIfSet(value(u"DNSRegisterConnection"));
  DNSUseDNSSuffixForRegistration = OnIfSet(value(u"DNSUseDNSSuffixForRegistration"));
  SplitTunneling = Number(value(u"SplitTunneling"));
  // Each checked list raises at its first bad item, so every field after that key keeps its old
  // value and the reconciliation below never runs.
  DNS_SPLIT = _bstr_t(verifyFQDNMaskList(value(u"DNS_SPLIT")));
  DNSSuffix = _bstr_t(verifyDNSSuffixList(value(u"DNSSuffix")));
  ExcludeDomainNames = _bstr_t(verifyFQDNMaskList(value(u"ExcludeDomainNames")));

  IPv4 = OffIfCleared(value(u"IPv4"));
  // With IPv4 cleared, the three IPv4 lists are neither read nor checked and are emptied. WINS is
  // read either way.
  if (IPv4) {
    LAN = _bstr_t(verifySubnetList(value(u"LAN")));
    DNS = _bstr_t(verifyIPAddressList(value(u"DNS")));
    ExcludeSubnets = _bstr_t(verifySubnetList(value(u"ExcludeSubnets")));
  } else {
    LAN = _bstr_t(u"");
    DNS = _bstr_t(u"");
    ExcludeSubnets = _bstr_t(u"");
  }
  WINS = _bstr_t(verifyIPAddressList(value(u"WINS")));

  IPv6 = OffIfCleared(value(u"IPv6"));
  if (IPv6) {
    LAN6 = _bstr_t(ParseIPv6SubnetList(value(u"LAN6")));
    DNS6 = _bstr_t(verifyIPAddressList(value(u"DNS6")));
    ExcludeSubnets6 = _bstr_t(ParseIPv6SubnetList(value(u"ExcludeSubnets6")));
  } else {
    LAN6 = _bstr_t(u"");
    DNS6 = _bstr_t(u"");
    ExcludeSubnets6 = _bstr_t(u"");
  }

  ClientForMicrosoftNetworks = OffIfCleared(value(u"ClientForMicrosoftNetworks"));
  Add2Hosts = text(u"Add2Hosts");
  connection_name_txt = text(u"connection_name_txt");
  EnforceDNSOrder = OffIfCleared(value(u"EnforceDNSOrder"));
  EnforceRouteTable = OnIfSet(value(u"EnforceRouteTable"));
  EnforceStoneWall = OnIfSet(value(u"EnforceStoneWall"));
  FileAndPrinterSharingForMicrosoftNetworks = OnIfSet(value(u"FileAndPrinterSharingForMicrosoftNetworks"));
  bv_Z = text(u"bv_Z");
  Session_id = text(u"Session_id");
  enableNetBios = OffIfCleared(value(u"enableNetBios"));
  dynamicUpdatePacketFilter = Unsigned(value(u"dynamicUpdatePacketFilter"));

  // DHCP access survives only when no subnet access is granted and nothing may bypass the
  // tunnel; subnet access itself rules out the stone wall.
  if (AllowLocalSubnetAccess) {
    EnforceStoneWall = false;
    AllowLocalDHCPAccess = false;
  } else if (!EnforceStoneWall) {
    // For example, subnet access 0, stone wall 0 and DHCP 1 ends with DHCP off, and only stone
    // wall 1 without subnet access keeps DHCP.
    AllowLocalDHCPAccess = false;
  }
  // This runs before the full-tunnel lists are set, so SplitTunneling 2 with no LAN or LAN6 key
  // ends with DNS_SPLIT empty.
  if (LAN.length() == 0 && LAN6.length() == 0) DNS_SPLIT = _bstr_t(u"");
  // Full tunnelling replaces whatever LAN lists were read with routes that cover every address.
  if (SplitTunneling == 2) {
    LAN = _bstr_t(u"0.0.0.0/0.0.0.0");
    LAN6 = _bstr_t(u"::/0");
  }
}
