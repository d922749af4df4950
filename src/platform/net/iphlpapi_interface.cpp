// IP Helper's interface row, from the kernel's link.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/iphlpapi.h"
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

DWORD GetIfEntry(PMIB_IFROW pIfRow) {
  if (!pIfRow) return ERROR_INVALID_PARAMETER;
  const DWORD index = pIfRow->dwIndex;
  if (index == 0) return ERROR_INVALID_DATA;
  vemto_platform::NetlinkLink link;
  DWORD rc = vemto_platform::NetlinkLinkByIndex(index, &link);
  if (rc != NO_ERROR) return rc;

  memset(pIfRow, 0, sizeof *pIfRow);
  pIfRow->dwIndex = index;
  std::u16string name = vemto_platform::Utf8ToUtf16(link.name.c_str());
  size_t n = std::min<size_t>(name.size(), MAX_INTERFACE_NAME_LEN - 1);
  memcpy(pIfRow->wszName, name.data(), n * sizeof(WCHAR));
  size_t d = std::min<size_t>(link.name.size(), MAXLEN_IFDESCR - 1);
  memcpy(pIfRow->bDescr, link.name.data(), d);
  pIfRow->dwDescrLen = static_cast<DWORD>(d + 1);
  pIfRow->dwType = link.ifType;
  pIfRow->dwMtu = link.mtu;
  pIfRow->dwPhysAddrLen = link.hardwareLength;
  memcpy(pIfRow->bPhysAddr, link.hardware, link.hardwareLength);
  pIfRow->dwAdminStatus = link.adminUp ? MIB_IF_ADMIN_STATUS_UP : MIB_IF_ADMIN_STATUS_DOWN;
  pIfRow->dwOperStatus = OperStatus(link);
  const vemto_platform::NetlinkLinkStats& st = link.stats;
  pIfRow->dwInOctets = Low32(st.rxBytes);
  pIfRow->dwInUcastPkts = Low32(st.rxPackets >= st.multicast ? st.rxPackets - st.multicast : 0);
  pIfRow->dwInNUcastPkts = Low32(st.multicast);
  pIfRow->dwInDiscards = Low32(st.rxDropped);
  pIfRow->dwInErrors = Low32(st.rxErrors);
  pIfRow->dwOutOctets = Low32(st.txBytes);
  pIfRow->dwOutUcastPkts = Low32(st.txPackets);
  pIfRow->dwOutDiscards = Low32(st.txDropped);
  pIfRow->dwOutErrors = Low32(st.txErrors);
  pIfRow->dwOutQLen = link.txQueueLength;
  return NO_ERROR;
}
