// IP Helper's IPv4 adapter list and adapter index by name, from the kernel's links, addresses
// and default routes, and the host DHCP client's leases.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/iphlpapi.h"
#include "platform/net/dhcp_lease.h"
#include "platform/net/netlink_linux.h"
#include "platform/utf.h"

namespace {

using vemto_platform::NetlinkAddress;
using vemto_platform::NetlinkGateway;
using vemto_platform::NetlinkLink;

// Compared against input that has been upcased, so this prefix must stay all upper case.
const char16_t kDevicePrefix[] = u"\\DEVICE\\TCPIP_";

void PutText(char (&field)[16], DWORD networkOrder) {
  BYTE b[4];
  memcpy(b, &networkOrder, 4);
  snprintf(field, sizeof field, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void PutAddress(IP_ADDR_STRING* record, DWORD address, DWORD mask) {
  PutText(record->IpAddress.String, address);
  PutText(record->IpMask.String, mask);
}

// Copies at most N-1 bytes and always terminates the field, so a longer name is cut rather than
// refused.
template <size_t N>
void PutName(char (&field)[N], const std::string& name) {
  const size_t n = name.size() < N - 1 ? name.size() : N - 1;
  memcpy(field, name.data(), n);
  field[n] = 0;
}

// A non-loopback link with its IPv4 addresses and gateways, gathered before the output size is
// known. The link pointer points into the links vector of GetAdaptersInfo, which must outlive it.
struct Adapter {
  const NetlinkLink* link;
  std::vector<std::pair<DWORD, DWORD>> addresses;  // address, mask
  std::vector<DWORD> gateways;
  bool dhcp = false;
  vemto_platform::DhcpLease lease;
};

// Records beyond each adapter's first address and first gateway, chained from it.
size_t ExtraRecords(const Adapter& a) {
  return (a.addresses.size() > 1 ? a.addresses.size() - 1 : 0) + (a.gateways.size() > 1 ? a.gateways.size() - 1 : 0);
}

}  // namespace

ULONG GetAdaptersInfo(PIP_ADAPTER_INFO AdapterInfo, PULONG SizePointer) {
  if (!SizePointer) return ERROR_INVALID_PARAMETER;
  std::vector<NetlinkLink> links;
  std::vector<NetlinkAddress> addresses;
  std::vector<NetlinkGateway> gateways;
  // Links, IPv4 addresses and IPv4 default gateways are read in that order, and the first error is
  // returned as it is.
  DWORD rc = vemto_platform::NetlinkLinks(&links);
  if (rc == NO_ERROR) rc = vemto_platform::NetlinkAddresses(AF_INET, &addresses);
  if (rc == NO_ERROR) rc = vemto_platform::NetlinkDefaultGateways(AF_INET, &gateways);
  if (rc != NO_ERROR) return rc;

  std::vector<Adapter> adapters;
  for (const NetlinkLink& link : links) {
    if (link.ifType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    Adapter a{&link, {}, {}, false, {}};
    std::vector<DWORD> own;
    for (const NetlinkAddress& n : addresses) {
      if (n.index != link.index || n.family != AF_INET) continue;
      DWORD address, mask = 0;
      memcpy(&address, n.address, 4);
      ConvertLengthToIpv4Mask(n.prefixLength, &mask);
      a.addresses.emplace_back(address, mask);
      // The link's own addresses let the lease lookup reject a lease for an address the link no
      // longer has.
      own.push_back(address);
    }
    for (const NetlinkGateway& g : gateways) {
      if (g.index != link.index || g.family != AF_INET) continue;
      DWORD address;
      memcpy(&address, g.address, 4);
      a.gateways.push_back(address);
    }
    a.dhcp = vemto_platform::HostDhcpLease(link.index, link.name, own, &a.lease);
    adapters.push_back(std::move(a));
  }
  // When there are only loopback links or no links at all, the call fails before any size is
  // reported.
  if (adapters.empty()) return ERROR_NO_DATA;

  size_t extra = 0;
  for (const Adapter& a : adapters) extra += ExtraRecords(a);
  // All IP_ADAPTER_INFO records come first, then the overflow IP_ADDR_STRING records. For example,
  // two adapters, one of them with 3 addresses, need 2 adapter records plus 2 string records.
  const size_t needed = adapters.size() * sizeof(IP_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING);
  // A null buffer and a short size both report the needed size; the caller then retries with at
  // least that much.
  if (!AdapterInfo || *SizePointer < needed) {
    *SizePointer = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  // Zeroing leaves every Next pointer null, so the last adapter and the last record of each list
  // end their chains without an explicit write.
  memset(static_cast<void*>(AdapterInfo), 0, needed);
  // The more pointer walks the overflow area past the last adapter, giving each extra address or
  // gateway the next slot, in adapter order.
  auto* more = reinterpret_cast<IP_ADDR_STRING*>(AdapterInfo + adapters.size());
  for (size_t i = 0; i < adapters.size(); ++i) {
    const Adapter& a = adapters[i];
    IP_ADAPTER_INFO* info = AdapterInfo + i;
    if (i + 1 < adapters.size()) info->Next = info + 1;
    info->ComboIndex = a.link->index;
    PutName(info->AdapterName, a.link->name);
    PutName(info->Description, a.link->alias.empty() ? a.link->name : a.link->alias);
    info->AddressLength = a.link->hardwareLength;
    memcpy(info->Address, a.link->hardware, a.link->hardwareLength);
    info->Index = a.link->index;
    info->Type = a.link->ifType;
    // "0.0.0.0" for an address or gateway list that is empty, as the platform writes it; the
    // DHCP server and WINS texts stay empty when not in use.
    PutAddress(&info->IpAddressList, 0, 0);
    PutAddress(&info->GatewayList, 0, 0);
    IP_ADDR_STRING* last = nullptr;
    for (const auto& [address, mask] : a.addresses) {
      IP_ADDR_STRING* record = last ? more++ : &info->IpAddressList;
      if (last) last->Next = record;
      PutAddress(record, address, mask);
      last = record;
    }
    last = nullptr;
    for (DWORD gateway : a.gateways) {
      IP_ADDR_STRING* record = last ? more++ : &info->GatewayList;
      if (last) last->Next = record;
      // Each gateway text is paired with an all-ones mask.
      PutAddress(record, gateway, 0xFFFFFFFFu);
      last = record;
    }
    if (a.dhcp) {
      info->DhcpEnabled = TRUE;
      // A lease with no server address leaves the DHCP server text empty.
      if (a.lease.server) PutAddress(&info->DhcpServer, a.lease.server, 0xFFFFFFFFu);
      info->LeaseObtained = a.lease.obtained;
      info->LeaseExpires = a.lease.expires;
    }
  }
  *SizePointer = static_cast<ULONG>(needed);
  return NO_ERROR;
}

DWORD GetAdapterIndex(LPWSTR AdapterName, PULONG IfIndex) {
  if (!AdapterName || !IfIndex) return ERROR_INVALID_PARAMETER;
  const std::u16string full(AdapterName);
  // The prefix length, without the terminator.
  const size_t prefix = sizeof kDevicePrefix / sizeof kDevicePrefix[0] - 1;
  // A bare prefix, or anything shorter, names no adapter.
  if (full.size() <= prefix) return ERROR_INVALID_PARAMETER;
  for (size_t i = 0; i < prefix; ++i) {
    char16_t c = full[i];
    // Only the prefix is upcased. The name after it is matched exactly, so "AI0" does not find
    // ai0.
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != kDevicePrefix[i]) return ERROR_INVALID_PARAMETER;
  }
  const std::string name = vemto_platform::Utf16ToUtf8(full.c_str() + prefix);
  std::vector<NetlinkLink> links;
  DWORD rc = vemto_platform::NetlinkLinks(&links);
  if (rc != NO_ERROR) return rc;
  for (const NetlinkLink& link : links) {
    // The first kernel link with the same bytes wins. On every failure path, IfIndex is left
    // unwritten.
    if (link.name == name) {
      *IfIndex = link.index;
      return NO_ERROR;
    }
  }
  return ERROR_INVALID_PARAMETER;
}
