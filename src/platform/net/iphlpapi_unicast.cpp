// IP Helper's unicast-address rows: one address looked up, and the rows of the kernel's address
// notifications.
#include "platform/net/iphlpapi_unicast.h"

#include <cstdlib>
#include <cstring>

#include "platform/errors.h"

namespace vemto_platform {

namespace {

// True for an IPv6 address in fe80::/10. The first byte must be 0xFE and the top two bits of the
// second byte must be 10, so fe80:: and febf:: pass while fec0:: does not.
bool IsLinkLocal6(const BYTE* a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }

}  // namespace

// Builds the whole row from one kernel address. Whatever the caller had in *row, including its
// family, LUID and interface index, is replaced by what the kernel reported.
void UnicastRowFromAddress(const NetlinkAddress& address, DWORD ifType, MIB_UNICASTIPADDRESS_ROW* row) {
  // Zeroing first leaves every field not set below at zero, including the unused bytes of the
  // address union.
  memset(row, 0, sizeof *row);
  if (address.family == AF_INET) {
    row->Address.Ipv4.sin_family = AF_INET;
    memcpy(&row->Address.Ipv4.sin_addr, address.address, 4);
  } else {
    row->Address.Ipv6.sin6_family = AF_INET6;
    memcpy(&row->Address.Ipv6.sin6_addr, address.address, 16);
    // Only a link-local IPv6 address gets a scope, and that scope is its interface index. For
    // example, fe80::1 on interface 3 gets 3 in both sin6_scope_id and ScopeId.
    if (IsLinkLocal6(address.address)) {
      row->Address.Ipv6.sin6_scope_id = address.index;
      row->ScopeId.Value = address.index;
    }
  }
  row->InterfaceIndex = address.index;
  // NetLuidIndex holds 24 bits and IfType holds 16. The masks keep each value inside its own
  // bit-field.
  row->InterfaceLuid.Info.NetLuidIndex = address.index & 0xFFFFFF;
  row->InterfaceLuid.Info.IfType = ifType & 0xFFFF;
  // The kernel keeps no origin; an address set by hand is permanent, the others came from
  // autoconfiguration (IPv6) or a lease (IPv4).
  if (address.permanent) {
    // A permanent link-local address is reported as derived from the link layer. Any other
    // permanent address is reported as set by hand.
    const bool wellKnown = address.family == AF_INET6 && IsLinkLocal6(address.address);
    row->PrefixOrigin = wellKnown ? IpPrefixOriginWellKnown : IpPrefixOriginManual;
    row->SuffixOrigin = wellKnown ? IpSuffixOriginLinkLayerAddress : IpSuffixOriginManual;
  } else if (address.family == AF_INET6) {
    row->PrefixOrigin = IpPrefixOriginRouterAdvertisement;
    row->SuffixOrigin = IpSuffixOriginLinkLayerAddress;
  } else {
    row->PrefixOrigin = IpPrefixOriginDhcp;
    row->SuffixOrigin = IpSuffixOriginDhcp;
  }
  row->ValidLifetime = address.validLifetime;
  row->PreferredLifetime = address.preferredLifetime;
  row->OnLinkPrefixLength = static_cast<UINT8>(address.prefixLength);
  // The checks run from duplicate down to deprecated, so an address flagged both duplicate and
  // deprecated reports IpDadStateDuplicate.
  if (address.duplicate)
    row->DadState = IpDadStateDuplicate;
  else if (address.tentative)
    row->DadState = IpDadStateTentative;
  else if (address.deprecated)
    row->DadState = IpDadStateDeprecated;
  else
    row->DadState = IpDadStatePreferred;
}

// Decodes the whole datagram first, then turns its address changes into rows. Rows are appended
// even when decoding stops partway, since the changes read before the failure stay in the list.
bool DecodeUnicastAddressChanges(const BYTE* data, size_t size, std::vector<UnicastAddressChange>* out) {
  std::vector<NetlinkChange> changes;
  const bool ok = DecodeChanges(data, size, &changes);
  for (const NetlinkChange& c : changes) {
    // Link changes yield no row, and neither does an address message that carried no address
    // (haveAddress false).
    if ((c.kind != NetlinkChange::kAddressNew && c.kind != NetlinkChange::kAddressGone) || !c.haveAddress) continue;
    UnicastAddressChange change;
    change.gone = c.kind == NetlinkChange::kAddressGone;
    // A notification is not paired with a link lookup, so these rows get IfType 0.
    UnicastRowFromAddress(c.address, 0, &change.row);
    out->push_back(change);
  }
  return ok;
}

}  // namespace vemto_platform

// Finds one address by the family and bytes in *Row, optionally limited to one interface. On
// success it rewrites *Row with that address's full entry; otherwise *Row is left as given.
DWORD GetUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW Row) {
  if (!Row) return ERROR_INVALID_PARAMETER;
  const ADDRESS_FAMILY family = Row->Address.si_family;
  if (family != AF_INET && family != AF_INET6) return ERROR_INVALID_PARAMETER;
  const BYTE* wanted = family == AF_INET ? reinterpret_cast<const BYTE*>(&Row->Address.Ipv4.sin_addr)
                                         : reinterpret_cast<const BYTE*>(&Row->Address.Ipv6.sin6_addr);
  const size_t width = family == AF_INET ? 4 : 16;
  // The LUID's index takes precedence over InterfaceIndex. When both are zero, the first matching
  // address on any interface is taken.
  DWORD index = static_cast<DWORD>(Row->InterfaceLuid.Info.NetLuidIndex);
  if (index == 0) index = Row->InterfaceIndex;
  std::vector<vemto_platform::NetlinkAddress> addresses;
  DWORD rc = vemto_platform::NetlinkAddresses(family, &addresses);
  if (rc != NO_ERROR) return rc;
  for (const auto& a : addresses) {
    // Only the family's width is compared, so the IPv4 case reads 4 bytes.
    if (memcmp(a.address, wanted, width) != 0 || (index != 0 && a.index != index)) continue;
    vemto_platform::NetlinkLink link;
    // A failed link lookup does not fail the call; the row then gets IfType 0.
    DWORD ifType = vemto_platform::NetlinkLinkByIndex(a.index, &link) == NO_ERROR ? link.ifType : 0;
    vemto_platform::UnicastRowFromAddress(a, ifType, Row);
    return NO_ERROR;
  }
  return ERROR_NOT_FOUND;
}

// Returns a calloc'd table of every address of the family; the caller owns it. On any failure
// *Table stays null.
DWORD GetUnicastIpAddressTable(ADDRESS_FAMILY Family, PMIB_UNICASTIPADDRESS_TABLE* Table) {
  if (!Table) return ERROR_INVALID_PARAMETER;
  *Table = nullptr;
  if (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6) return ERROR_INVALID_PARAMETER;
  std::vector<vemto_platform::NetlinkAddress> addresses;
  std::vector<vemto_platform::NetlinkLink> links;
  DWORD rc = vemto_platform::NetlinkAddresses(Family, &addresses);
  // The links are read once, and each row's interface type comes from that list rather than from
  // one request per address.
  if (rc == NO_ERROR) rc = vemto_platform::NetlinkLinks(&links);
  if (rc != NO_ERROR) return rc;
  // Room for one row is kept even when the list is empty, so the Table array always has storage;
  // NumEntries still reports 0.
  auto* table = static_cast<PMIB_UNICASTIPADDRESS_TABLE>(
      calloc(1, offsetof(MIB_UNICASTIPADDRESS_TABLE, Table) +
                    sizeof(MIB_UNICASTIPADDRESS_ROW) * (addresses.empty() ? 1 : addresses.size())));
  if (!table) return ERROR_NOT_ENOUGH_MEMORY;
  table->NumEntries = static_cast<ULONG>(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    DWORD ifType = 0;
    // Scans the whole list for each address. With no matching link ifType stays 0, and with
    // repeated indexes the last match wins.
    for (const auto& link : links)
      if (link.index == addresses[i].index) ifType = link.ifType;
    vemto_platform::UnicastRowFromAddress(addresses[i], ifType, &table->Table[i]);
  }
  *Table = table;
  return NO_ERROR;
}
