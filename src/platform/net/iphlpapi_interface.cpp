// IP Helper's interface row and IP interface rows, from the kernel's link and the state the
// layer keeps for it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/iphlpapi.h"
#include "platform/net/interface_metrics.h"
#include "platform/net/netlink_linux.h"
#include "platform/utf.h"

namespace {

INTERNAL_IF_OPER_STATUS OperStatus(const vemto_platform::NetlinkLink& link) {
  if (!link.adminUp) return IF_OPER_STATUS_NON_OPERATIONAL;
  switch (link.operStatus) {
    // A dial-up link that is up is a WAN interface connected to its peer.
    case IfOperStatusUp: return link.ifType == IF_TYPE_PPP ? IF_OPER_STATUS_CONNECTED : IF_OPER_STATUS_OPERATIONAL;
    case IfOperStatusDormant: return IF_OPER_STATUS_CONNECTING;  // waiting for the link to be let in
    case IfOperStatusDown:
    case IfOperStatusLowerLayerDown: return IF_OPER_STATUS_DISCONNECTED;
    case IfOperStatusUnknown: return IF_OPER_STATUS_UNREACHABLE;
    default: return IF_OPER_STATUS_NON_OPERATIONAL;
  }
}

DWORD Low32(ULONG64 v) { return static_cast<DWORD>(v); }

}  // namespace

// Reads only dwIndex from the caller's row, looks that link up, and only then zeroes and refills
// the whole row, so a failed lookup leaves the caller's row as it was.
DWORD GetIfEntry(PMIB_IFROW pIfRow) {
  if (!pIfRow) return ERROR_INVALID_PARAMETER;
  const DWORD index = pIfRow->dwIndex;
  // Index 0 is refused before the kernel is asked.
  if (index == 0) return ERROR_INVALID_DATA;
  vemto_platform::NetlinkLink link;
  DWORD rc = vemto_platform::NetlinkLinkByIndex(index, &link);
  if (rc != NO_ERROR) return rc;

  // The zeroing also gives wszName and bDescr their terminating zero, since both copies below stop
  // one element short of the array.
  memset(pIfRow, 0, sizeof *pIfRow);
  pIfRow->dwIndex = index;
  std::u16string name = vemto_platform::Utf8ToUtf16(link.name.c_str());
  // Room is kept for the terminator: a name of MAX_INTERFACE_NAME_LEN + 3 UTF-16 units is cut to
  // MAX_INTERFACE_NAME_LEN - 1.
  size_t n = std::min<size_t>(name.size(), MAX_INTERFACE_NAME_LEN - 1);
  memcpy(pIfRow->wszName, name.data(), n * sizeof(WCHAR));
  // The description is the link name's raw UTF-8 bytes, not the converted name.
  size_t d = std::min<size_t>(link.name.size(), MAXLEN_IFDESCR - 1);
  memcpy(pIfRow->bDescr, link.name.data(), d);
  // The length counts the terminating zero: for "eth0", d is 4 and dwDescrLen is 5.
  pIfRow->dwDescrLen = static_cast<DWORD>(d + 1);
  pIfRow->dwType = link.ifType;
  pIfRow->dwMtu = link.mtu;
  pIfRow->dwPhysAddrLen = link.hardwareLength;
  memcpy(pIfRow->bPhysAddr, link.hardware, link.hardwareLength);
  pIfRow->dwAdminStatus = link.adminUp ? MIB_IF_ADMIN_STATUS_UP : MIB_IF_ADMIN_STATUS_DOWN;
  // The operational status is derived from both the admin flag and the kernel's state, so a link
  // that is administratively down reads as non-operational whatever the kernel reports.
  pIfRow->dwOperStatus = OperStatus(link);
  const vemto_platform::NetlinkLinkStats& st = link.stats;
  pIfRow->dwInOctets = Low32(st.rxBytes);
  // Inbound unicast is all received packets minus multicast, clamped at zero: 10 received with 3
  // multicast gives 7, and 2 received with 3 multicast gives 0 rather than a wrapped value.
  pIfRow->dwInUcastPkts = Low32(st.rxPackets >= st.multicast ? st.rxPackets - st.multicast : 0);
  pIfRow->dwInNUcastPkts = Low32(st.multicast);
  pIfRow->dwInDiscards = Low32(st.rxDropped);
  pIfRow->dwInErrors = Low32(st.rxErrors);
  pIfRow->dwOutOctets = Low32(st.txBytes);
  // Outbound unicast is every transmitted packet; no multicast count is taken off on this side.
  pIfRow->dwOutUcastPkts = Low32(st.txPackets);
  pIfRow->dwOutDiscards = Low32(st.txDropped);
  pIfRow->dwOutErrors = Low32(st.txErrors);
  pIfRow->dwOutQLen = link.txQueueLength;
  return NO_ERROR;
}

// ---- IP interfaces: one per link and family, with the state the layer keeps for them

namespace {

using vemto_platform::NetlinkLink;

// A value of the namespace's per-interface settings, /proc/sys/net/<ipv4|ipv6>/conf/<link>/<name>
// (the calling thread's namespace); false when there is none.
bool ReadConf(int family, const std::string& link, const char* name, long* value) {
  // Refuses names that would not stay one directory below conf: empty, containing a slash, "." or
  // "..".
  if (link.empty() || link.find('/') != std::string::npos || link == "." || link == "..") return false;
  const std::string path =
      std::string("/proc/sys/net/") + (family == AF_INET ? "ipv4" : "ipv6") + "/conf/" + link + "/" + name;
  // Mode "re" opens read-only with close-on-exec.
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return false;
  char text[32] = {};
  // At most 31 bytes are read into a zero-filled buffer, so the text stays terminated for strtol.
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  // An empty file counts as no value.
  if (n == 0) return false;
  char* end = nullptr;
  *value = strtol(text, &end, 10);
  // Succeeds when strtol parsed at least one digit: "1\n" gives 1, while text with no leading
  // number fails and leaves *value as strtol set it.
  return end != text;
}

// IPv6 runs on the link unless the namespace turned it off there (or has none at all).
bool HasFamily(int family, const NetlinkLink& link) {
  if (family == AF_INET) return true;
  // Starting at 1 makes a missing or unreadable disable_ipv6 count as disabled, so such a link
  // gets no IPv6 row.
  long disabled = 1;
  return ReadConf(AF_INET6, link.name, "disable_ipv6", &disabled) && disabled == 0;
}

void InterfaceRow(int family, const NetlinkLink& link, MIB_IPINTERFACE_ROW* row) {
  // Every field not set below stays zero.
  memset(row, 0, sizeof *row);
  row->Family = static_cast<ADDRESS_FAMILY>(family);
  // The LUID keeps only the low 24 bits of the index and the low 16 bits of the type.
  row->InterfaceLuid.Info.NetLuidIndex = link.index & 0xFFFFFF;
  row->InterfaceLuid.Info.IfType = link.ifType & 0xFFFF;
  row->InterfaceIndex = link.index;
  long value = 0;
  // IPv6 takes its own per-link MTU setting when it can be read; IPv4, or an unreadable value,
  // falls back to the link MTU.
  row->NlMtu = family == AF_INET6 && ReadConf(AF_INET6, link.name, "mtu", &value) ? static_cast<ULONG>(value) : link.mtu;
  // Forwarding is read for the row's own family; a missing file reads as FALSE.
  row->ForwardingEnabled = ReadConf(family, link.name, "forwarding", &value) && value != 0 ? TRUE : FALSE;
  // Connected depends on the kernel's operational state alone, unlike OperStatus, which also
  // requires the link to be administratively up.
  row->Connected = link.operStatus == IfOperStatusUp ? TRUE : FALSE;
  // Loopback and PPP links count as not broadcast: they get no neighbor discovery, router
  // discovery or unreachability detection.
  const bool broadcastLink = link.ifType != IF_TYPE_SOFTWARE_LOOPBACK && link.ifType != IF_TYPE_PPP;
  row->SupportsNeighborDiscovery = broadcastLink ? TRUE : FALSE;
  row->SupportsRouterDiscovery = broadcastLink && family == AF_INET6 ? TRUE : FALSE;
  row->UseNeighborUnreachabilityDetection = broadcastLink ? TRUE : FALSE;
  row->ZoneIndices[1] = row->ZoneIndices[2] = link.index;  // interface and link scope
  // Metric and the two route flags come from state the layer keeps per family and link, which is
  // where SetIpInterfaceEntry stores them, so a set value shows in later gets.
  const vemto_platform::InterfaceMetricState kept =
      vemto_platform::GetInterfaceMetricState(family, link.index, link.name);
  row->Metric = kept.metric;
  row->UseAutomaticMetric = kept.useAutomaticMetric ? TRUE : FALSE;
  row->DisableDefaultRoutes = kept.disableDefaultRoutes ? TRUE : FALSE;
}

// The link a row names (LUID index part, else InterfaceIndex) carrying the row's family.
DWORD RowLink(const MIB_IPINTERFACE_ROW* row, NetlinkLink* link) {
  if (!row || (row->Family != AF_INET && row->Family != AF_INET6)) return ERROR_INVALID_PARAMETER;
  // The LUID's index wins; InterfaceIndex is used only when that part is 0. With NetLuidIndex 5
  // and InterfaceIndex 7, link 5 is looked up.
  DWORD index = static_cast<DWORD>(row->InterfaceLuid.Info.NetLuidIndex);
  if (index == 0) index = row->InterfaceIndex;
  if (index == 0) return ERROR_NOT_FOUND;
  DWORD rc = vemto_platform::NetlinkLinkByIndex(index, link);
  if (rc != NO_ERROR) return rc;
  // A link whose IPv6 is turned off is not found for an AF_INET6 row.
  return HasFamily(row->Family, *link) ? NO_ERROR : ERROR_NOT_FOUND;
}

}  // namespace

DWORD GetIpInterfaceTable(ADDRESS_FAMILY Family, PMIB_IPINTERFACE_TABLE* Table) {
  if (!Table) return ERROR_INVALID_PARAMETER;
  *Table = nullptr;
  // AF_UNSPEC asks for both families.
  if (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6) return ERROR_INVALID_PARAMETER;
  std::vector<NetlinkLink> links;
  DWORD rc = vemto_platform::NetlinkLinks(&links);
  if (rc != NO_ERROR) return rc;
  // Rows point into links, which must not change until the rows are filled.
  std::vector<std::pair<int, const NetlinkLink*>> rows;
  // All IPv4 rows come before all IPv6 rows, each in the order the kernel listed the links.
  for (int family : {AF_INET, AF_INET6}) {
    if (Family != AF_UNSPEC && Family != family) continue;
    for (const NetlinkLink& link : links)
      if (HasFamily(family, link)) rows.emplace_back(family, &link);
  }
  // At least one row is allocated, so an empty result is still a valid zeroed table with
  // NumEntries 0.
  auto* table = static_cast<PMIB_IPINTERFACE_TABLE>(calloc(
      1, offsetof(MIB_IPINTERFACE_TABLE, Table) + sizeof(MIB_IPINTERFACE_ROW) * std::max<size_t>(rows.size(), 1)));
  if (!table) return ERROR_NOT_ENOUGH_MEMORY;
  table->NumEntries = static_cast<ULONG>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) InterfaceRow(rows[i].first, *rows[i].second, &table->Table[i]);
  *Table = table;
  return NO_ERROR;
}

DWORD GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row) {
  NetlinkLink link;
  DWORD rc = RowLink(Row, &link);
  if (rc != NO_ERROR) return rc;
  // The whole row is rewritten, including the keys the caller gave; Family is passed by value
  // before the row is cleared.
  InterfaceRow(Row->Family, link, Row);
  return NO_ERROR;
}

// Only Metric, UseAutomaticMetric and DisableDefaultRoutes are taken from the row; its other
// fields are ignored.
DWORD SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row) {
  NetlinkLink link;
  DWORD rc = RowLink(Row, &link);
  if (rc != NO_ERROR) return rc;
  vemto_platform::InterfaceMetricState state;
  state.metric = Row->Metric;
  // Any nonzero value counts as TRUE.
  state.useAutomaticMetric = Row->UseAutomaticMetric != FALSE;
  state.disableDefaultRoutes = Row->DisableDefaultRoutes != FALSE;
  vemto_platform::SetInterfaceMetricState(Row->Family, link.index, link.name, state);
  return NO_ERROR;
}
