// IP Helper's address tables: the IPv4 address table and the adapter-address block, built from
// the kernel's links, addresses and default routes.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/iphlpapi.h"
#include "platform/net/interface_metrics.h"
#include "platform/net/netlink_linux.h"
#include "platform/net/resolver_config.h"
#include "platform/utf.h"

namespace {

using vemto_platform::NetlinkAddress;
using vemto_platform::NetlinkGateway;
using vemto_platform::NetlinkLink;

DWORD HostOrder(DWORD networkOrder) {
  BYTE b[4];
  memcpy(b, &networkOrder, 4);
  return static_cast<DWORD>(b[0]) << 24 | static_cast<DWORD>(b[1]) << 16 | static_cast<DWORD>(b[2]) << 8 | b[3];
}

// Returns null when the address's link is not in the list; the table then drops that address.
const NetlinkLink* FindLink(const std::vector<NetlinkLink>& links, DWORD index) {
  for (const auto& l : links)
    if (l.index == index) return &l;
  return nullptr;
}

// Places the records of the adapter block one after another, 8-byte aligned. Measures only
// while base is null.
class Arena {
 public:
  explicit Arena(BYTE* base) : m_base(base) {}

  template <typename T>
  T* Take(size_t count = 1) {
    // Each record starts at the next multiple of 8. For example, a 4-byte name at offset 0 puts
    // the next struct at 8. Measuring rounds the same way, so the measured size equals the written
    // size.
    m_used = (m_used + 7) & ~static_cast<size_t>(7);
    T* at = m_base ? reinterpret_cast<T*>(m_base + m_used) : nullptr;
    m_used += sizeof(T) * count;
    // Records are zeroed, so every field and Next pointer not set later stays 0 or null.
    if (at) memset(static_cast<void*>(at), 0, sizeof(T) * count);
    return at;
  }
  size_t used() const { return m_used; }
  bool writing() const { return m_base != nullptr; }

 private:
  BYTE* m_base;
  size_t m_used = 0;
};

// The text is measured even when nothing is written, so both passes use the same space.
WCHAR* WideText(Arena& arena, const std::string& text) {
  std::u16string wide = vemto_platform::Utf8ToUtf16(text.c_str());
  WCHAR* out = arena.Take<WCHAR>(wide.size() + 1);
  if (out) memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return out;
}

// A socket address of the family in the arena, pointed to by address.
void PutAddress(Arena& arena, SOCKET_ADDRESS* address, int family, const BYTE* bytes, DWORD scope) {
  if (family == AF_INET) {
    auto* in = arena.Take<SOCKADDR_IN>();
    if (!in) return;
    in->sin_family = AF_INET;
    memcpy(&in->sin_addr, bytes, 4);
    address->lpSockaddr = reinterpret_cast<LPSOCKADDR>(in);
    address->iSockaddrLength = sizeof *in;
  } else {
    auto* in6 = arena.Take<SOCKADDR_IN6>();
    if (!in6) return;
    in6->sin6_family = AF_INET6;
    memcpy(in6->sin6_addr.s6_addr, bytes, 16);
    in6->sin6_scope_id = scope;
    address->lpSockaddr = reinterpret_cast<LPSOCKADDR>(in6);
    address->iSockaddrLength = sizeof *in6;
  }
}

// Tests for fe80::/10: the first byte is 0xFE and the top two bits of the second are 10.
bool LinkLocal6(const BYTE* b) { return b[0] == 0xFE && (b[1] & 0xC0) == 0x80; }

// The address with the bits beyond its prefix cleared.
void Prefix(const NetlinkAddress& a, BYTE* out) {
  size_t width = a.family == AF_INET ? 4 : 16;
  memcpy(out, a.address, width);
  for (size_t i = 0; i < width; ++i) {
    DWORD bitsBefore = static_cast<DWORD>(i * 8);
    if (a.prefixLength <= bitsBefore) out[i] = 0;
    else if (a.prefixLength < bitsBefore + 8) out[i] &= static_cast<BYTE>(0xFF << (8 - (a.prefixLength - bitsBefore)));
  }
}

// Everything read from the system once, so the measuring pass and the writing pass lay out the
// same data.
struct Snapshot {
  std::vector<NetlinkLink> links;
  std::vector<NetlinkAddress> addresses;
  std::vector<NetlinkGateway> gateways;
  std::vector<std::string> suffixes;  // one per link
};

// Lays out the whole block; returns its size. Pointers are written only when arena writes.
size_t LayOut(Arena& arena, const Snapshot& s, ULONG family, ULONG flags) {
  IP_ADAPTER_ADDRESSES* previous = nullptr;
  for (size_t l = 0; l < s.links.size(); ++l) {
    const NetlinkLink& link = s.links[l];
    auto* adapter = arena.Take<IP_ADAPTER_ADDRESSES>();
    if (adapter) {
      adapter->Length = sizeof *adapter;
      adapter->IfIndex = link.index;
      adapter->Ipv6IfIndex = link.index;
      adapter->ZoneIndices[1] = adapter->ZoneIndices[2] = link.index;  // interface and link scope
      memcpy(adapter->PhysicalAddress, link.hardware, link.hardwareLength);
      adapter->PhysicalAddressLength = link.hardwareLength;
      adapter->Mtu = link.mtu;
      adapter->IfType = link.ifType;
      adapter->OperStatus = static_cast<IF_OPER_STATUS>(link.operStatus);
      // The LUID's index field holds 24 bits, so only the low 24 bits of the link index fit.
      adapter->Luid.Info.NetLuidIndex = link.index & 0xFFFFFF;
      adapter->Luid.Info.IfType = link.ifType & 0xFFFF;
      // Metrics come from the state this process keeps per namespace, so an interface never set
      // reads 0.
      adapter->Ipv4Metric = vemto_platform::GetInterfaceMetricState(AF_INET, link.index, link.name).metric;
      adapter->Ipv6Metric = vemto_platform::GetInterfaceMetricState(AF_INET6, link.index, link.name).metric;
      adapter->ConnectionType = NET_IF_CONNECTION_DEDICATED;
      adapter->TunnelType = link.ifType == IF_TYPE_TUNNEL ? TUNNEL_TYPE_OTHER : TUNNEL_TYPE_NONE;
      if (!link.multicast) adapter->Flags |= IP_ADAPTER_NO_MULTICAST;
      if (previous) previous->Next = adapter;
      previous = adapter;
    }
    // The name and the adapter come from the same arena, so name is non-null exactly when adapter
    // is.
    char* name = arena.Take<char>(link.name.size() + 1);
    if (name) {
      memcpy(name, link.name.c_str(), link.name.size() + 1);
      adapter->AdapterName = name;
    }
    WCHAR* description = WideText(arena, link.alias.empty() ? link.name : link.alias);
    // With GAA_FLAG_SKIP_FRIENDLY_NAME, the friendly name is an empty string, but it is still
    // allocated and terminated.
    WCHAR* friendly = WideText(arena, (flags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? std::string() : link.name);
    WCHAR* suffix = WideText(arena, s.suffixes[l]);
    if (adapter) {
      adapter->Description = description;
      adapter->FriendlyName = friendly;
      adapter->DnsSuffix = suffix;
    }

    IP_ADAPTER_UNICAST_ADDRESS* lastUnicast = nullptr;
    IP_ADAPTER_PREFIX* lastPrefix = nullptr;
    // Prefixes already emitted for this link, so two addresses in one subnet give a single prefix
    // record.
    std::vector<std::vector<BYTE>> prefixesSeen;
    for (const auto& a : s.addresses) {
      if (a.index != link.index) continue;
      // The enabled flags come from every address of the link, before the family filter. So an
      // AF_INET query still shows IPv6 as enabled when the link has an IPv6 address.
      if (adapter) adapter->Flags |= a.family == AF_INET ? IP_ADAPTER_IPV4_ENABLED : IP_ADAPTER_IPV6_ENABLED;
      if (family != AF_UNSPEC && static_cast<int>(family) != a.family) continue;
      // Link-local IPv6 addresses get the link index as their scope; all others get 0.
      DWORD scope = a.family == AF_INET6 && LinkLocal6(a.address) ? link.index : 0;
      if (!(flags & GAA_FLAG_SKIP_UNICAST)) {
        auto* u = arena.Take<IP_ADAPTER_UNICAST_ADDRESS>();
        if (u) {
          u->Length = sizeof *u;
          // Addresses the kernel does not mark permanent are reported as DHCP-assigned.
          u->PrefixOrigin = a.permanent ? IpPrefixOriginManual : IpPrefixOriginDhcp;
          u->SuffixOrigin = a.permanent ? IpSuffixOriginManual : IpSuffixOriginDhcp;
          // Tentative takes precedence over deprecated.
          u->DadState = a.tentative ? IpDadStateTentative : a.deprecated ? IpDadStateDeprecated : IpDadStatePreferred;
          u->ValidLifetime = a.validLifetime;
          u->PreferredLifetime = a.preferredLifetime;
          u->LeaseLifetime = a.validLifetime;
          u->OnLinkPrefixLength = static_cast<UINT8>(a.prefixLength);
          if (lastUnicast) lastUnicast->Next = u;
          else adapter->FirstUnicastAddress = u;
          lastUnicast = u;
        }
        SOCKET_ADDRESS ignored;
        PutAddress(arena, u ? &u->Address : &ignored, a.family, a.address, scope);
      }
      if (flags & GAA_FLAG_INCLUDE_PREFIX) {
        // The key holds 16 bytes of masked address, then the prefix length, then the family. For
        // IPv4 only the first 4 bytes are written, and the other 12 stay 0.
        std::vector<BYTE> key(17);
        Prefix(a, key.data());
        key[16] = static_cast<BYTE>(a.prefixLength);
        key.push_back(static_cast<BYTE>(a.family));
        // The continue skips only the prefix record; the unicast record for this address was
        // already taken above.
        if (std::find(prefixesSeen.begin(), prefixesSeen.end(), key) != prefixesSeen.end()) continue;
        prefixesSeen.push_back(key);
        auto* p = arena.Take<IP_ADAPTER_PREFIX>();
        if (p) {
          p->Length = sizeof *p;
          p->PrefixLength = a.prefixLength;
          if (lastPrefix) lastPrefix->Next = p;
          else adapter->FirstPrefix = p;
          lastPrefix = p;
        }
        SOCKET_ADDRESS ignored;
        // The prefix record holds the masked address, with no scope.
        PutAddress(arena, p ? &p->Address : &ignored, a.family, key.data(), 0);
      }
    }

    if (flags & GAA_FLAG_INCLUDE_GATEWAYS) {
      IP_ADAPTER_GATEWAY_ADDRESS* lastGateway = nullptr;
      for (const auto& g : s.gateways) {
        // Gateways also pass the Family filter, with AF_UNSPEC letting every family through.
        if (g.index != link.index || (family != AF_UNSPEC && static_cast<int>(family) != g.family)) continue;
        auto* gw = arena.Take<IP_ADAPTER_GATEWAY_ADDRESS>();
        if (gw) {
          gw->Length = sizeof *gw;
          if (lastGateway) lastGateway->Next = gw;
          else adapter->FirstGatewayAddress = gw;
          lastGateway = gw;
        }
        SOCKET_ADDRESS ignored;
        PutAddress(arena, gw ? &gw->Address : &ignored, g.family, g.address,
                   g.family == AF_INET6 && LinkLocal6(g.address) ? link.index : 0);
      }
    }
  }
  return arena.used();
}

}  // namespace

DWORD GetIpAddrTable(PMIB_IPADDRTABLE pIpAddrTable, PULONG pdwSize, BOOL bOrder) {
  if (!pdwSize) return ERROR_INVALID_PARAMETER;
  std::vector<NetlinkLink> links;
  std::vector<NetlinkAddress> addresses;
  DWORD rc = vemto_platform::NetlinkLinks(&links);
  if (rc == NO_ERROR) rc = vemto_platform::NetlinkAddresses(AF_INET, &addresses);
  if (rc != NO_ERROR) return rc;
  std::vector<MIB_IPADDRROW> rows;
  for (const auto& a : addresses) {
    const NetlinkLink* link = FindLink(links, a.index);
    if (a.family != AF_INET || !link) continue;
    MIB_IPADDRROW row{};
    memcpy(&row.dwAddr, a.address, 4);
    row.dwIndex = a.index;
    ConvertLengthToIpv4Mask(a.prefixLength, &row.dwMask);
    row.dwBCastAddr = a.broadcast;
    // Every row reports the same reassembly size, 65535.
    row.dwReasmSize = 65535;
    // A row is primary unless the kernel marks the address secondary, and dynamic unless the
    // address is permanent.
    if (!a.secondary) row.wType |= MIB_IPADDR_PRIMARY;
    if (!a.permanent) row.wType |= MIB_IPADDR_DYNAMIC;
    // Any link state other than up marks the address disconnected.
    if (link->operStatus != IfOperStatusUp) row.wType |= MIB_IPADDR_DISCONNECTED;
    rows.push_back(row);
  }
  // Without bOrder, rows keep the kernel's order. The stable sort keeps that order among equal
  // addresses.
  if (bOrder)
    std::stable_sort(rows.begin(), rows.end(), [](const MIB_IPADDRROW& x, const MIB_IPADDRROW& y) {
      return HostOrder(x.dwAddr) < HostOrder(y.dwAddr);
    });
  // Room for at least one row even when there are none, so an empty table still needs more than
  // its header.
  size_t needed = offsetof(MIB_IPADDRTABLE, table) + sizeof(MIB_IPADDRROW) * std::max<size_t>(rows.size(), 1);
  if (!pIpAddrTable || *pdwSize < needed) {
    *pdwSize = static_cast<ULONG>(needed);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  pIpAddrTable->dwNumEntries = static_cast<DWORD>(rows.size());
  if (!rows.empty()) memcpy(pIpAddrTable->table, rows.data(), rows.size() * sizeof(MIB_IPADDRROW));
  return NO_ERROR;
}

ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                           PULONG SizePointer) {
  // Reserved must be null, and Family must be AF_UNSPEC, AF_INET or AF_INET6.
  if (!SizePointer || Reserved || (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6))
    return ERROR_INVALID_PARAMETER;
  Snapshot s;
  DWORD rc = vemto_platform::NetlinkLinks(&s.links);
  // Addresses of every family are read, because the layout sets both enabled flags before it
  // filters by Family.
  if (rc == NO_ERROR) rc = vemto_platform::NetlinkAddresses(static_cast<int>(AF_UNSPEC), &s.addresses);
  if (rc == NO_ERROR && (Flags & GAA_FLAG_INCLUDE_GATEWAYS))
    rc = vemto_platform::NetlinkDefaultGateways(static_cast<int>(Family), &s.gateways);
  if (rc != NO_ERROR) return rc;
  // Unlike the IPv4 adapter list, loopback is kept here, so this fails only when the kernel lists
  // no links.
  if (s.links.empty()) return ERROR_NO_DATA;
  vemto_platform::HostDnsSuffixes suffixes;
  // Suffixes are looked up once per link before either pass, so both passes see the same texts.
  for (const auto& link : s.links) s.suffixes.push_back(suffixes.ForLink(link.index, link.ifType == IF_TYPE_SOFTWARE_LOOPBACK));
  Arena measure(nullptr);
  size_t needed = LayOut(measure, s, Family, Flags);
  if (!AdapterAddresses || *SizePointer < needed) {
    *SizePointer = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  Arena write(reinterpret_cast<BYTE*>(AdapterAddresses));
  // The writing pass lays out the same snapshot as the measuring pass, so it fills exactly needed
  // bytes.
  LayOut(write, s, Family, Flags);
  *SizePointer = static_cast<ULONG>(needed);
  return NO_ERROR;
}
