// Fuzzes the resource settings: any property list loads or raises UException, and a list that
// loads leaves the record consistent (reconciled flags, full-tunnel lists, checked lists).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/exception.h"
#include "dialer/dialer_settings.h"
#include "platform/winsock.h"

namespace {

// The lowercase duplicates at the end test case-insensitive lookup, where the first matching entry
// wins.
const char16_t* const kKeys[] = {
    u"tunnel_dtls", u"tunnel_port_dtls", u"fastpppmode", u"AutoReconnectIfDropped", u"tunnel_host_ip",
    u"tunnel_host", u"tunnel_port", u"tunnel_host_ip_real", u"NetworkVulnerable", u"AllowLocalDHCPAccess",
    u"AllowLocalDNSServersAccess", u"AllowLocalSubnetAccess", u"SplitTunneling", u"DNS_SPLIT", u"DNSSuffix",
    u"ExcludeDomainNames", u"IPv4", u"LAN", u"DNS", u"ExcludeSubnets", u"WINS", u"IPv6", u"LAN6", u"DNS6",
    u"ExcludeSubnets6", u"Add2Hosts", u"EnforceDNSOrder", u"EnforceStoneWall", u"dynamicUpdatePacketFilter",
    u"splittunneling", u"ipv6"};

// Each byte becomes one UTF-16 unit, and NUL bytes turn into blanks so that the value does not end
// early.
std::u16string Value(FuzzedDataProvider& in) {
  const std::string raw = in.ConsumeRandomLengthString(96);
  std::u16string text;
  for (unsigned char c : raw) text += static_cast<char16_t>(c == 0 ? u' ' : c);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Winsock is started once per process, which is needed before Load's address parsing.
  static const bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  (void)started;
  FuzzedDataProvider in(data, size);
  UPropertyList list;
  // At most 24 entries are added, and the loop stops early when the input runs out.
  for (int i = in.ConsumeIntegralInRange(0, 24); i > 0 && in.remaining_bytes(); --i) {
    const char16_t* key = kKeys[in.ConsumeIntegralInRange<size_t>(0, sizeof(kKeys) / sizeof(kKeys[0]) - 1)];
    std::u16string value = Value(in);
    list.addItem(CString(key), CString(value.c_str()));
  }
  DialerSettings s;
  try {
    s.Load(list);
  } catch (const UException&) {
    // A raising Load is an accepted outcome; anything else that escapes, or an abort, counts as a
    // finding.
    return 0;
  }
  // These checks mirror the reconciliation at the end of Load: subnet access excludes both other
  // flags, and DHCP needs the stone wall.
  if (s.AllowLocalSubnetAccess && (s.EnforceStoneWall || s.AllowLocalDHCPAccess)) std::abort();
  if (!s.EnforceStoneWall && s.AllowLocalDHCPAccess) std::abort();
  if (s.SplitTunneling == 2 && std::u16string(static_cast<const WCHAR*>(s.LAN)) != u"0.0.0.0/0.0.0.0") std::abort();
  // If either recheck raised here, the exception would escape the fuzzer and be reported.
  if (s.SplitTunneling != 2) {
    // What reached the fields passed its check.
    verifySubnetList(CString(static_cast<const WCHAR*>(s.LAN)));
    verifyIPAddressList(CString(static_cast<const WCHAR*>(s.DNS)));
  }
  // With IPv4 off, Load empties DNS without checking it.
  if (!s.IPv4 && s.DNS.length() != 0) std::abort();
  return 0;
}
