// The IPv6 routing policy: the include and exclude subnets handed to the routing-table patcher,
// which then checks (and, where changes are prohibited, enforces) the IPv6 table as a whole.
#include "base/hash_table.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "dialer/bv_dialer.h"

namespace {

LPCWSTR TrueFalse(bool value) { return value ? u"true" : u"false"; }

// Hands each subnet of a blank-separated list to add, last first (a "subnet=text" item gives
// its subnet); failures are logged with the patcher's error and its text.
template <typename Add>
void AddSubnets(const _bstr_t& list, LPCWSTR failure, Add add) {
  // ParsePairs splits on blanks and '=', so "fd00:2::/48=label" gives the key fd00:2::/48; only
  // the key is used.
  UPropertyList subnets;
  subnets.ParsePairs(static_cast<LPCWSTR>(list), u' ', u'=');
  // Walks last item first. In the test, the spellings fd00:1::/32 and FD00:1::/32 end up as one
  // item, and no add fails.
  for (int i = subnets.getCount() - 1; i >= 0; --i) {
    const CString& subnet = subnets.getItem(i)->m_key;
    if (subnet.GetLength() == 0) continue;
    const int error = add(subnet);
    // A nonzero result is an error code, logged with its message text. The loop goes on and
    // nothing is returned, so a failed add never fails the caller.
    if (error != 0)
      U_LOG(U_LOG_ERROR, u"CBVDialer::PatchRouting6",
            formatMessage(u"%1, %2, %3, %4", failure, subnet, static_cast<unsigned>(error),
                          SGetErrorMessage(static_cast<DWORD>(error))));
  }
}

}  // namespace

// PatchRouting calls this only when IPv6 is on and the run is not rules-only. On the first run,
// the client IPv6 address is set as the include interface whatever the setting. The LAN6 includes
// and ExcludeSubnets6 excludes are then handed over, and VerifyRouting decides the result.
BOOL CBVDialer::PatchRouting6(BOOL bFirst) {
  static const LPCWSTR kFunction = u"CBVDialer::PatchRouting6";
  const DialerSettings& s = m_settings;
  U_LOG(U_LOG_DEBUG, kFunction, u"ENTER");
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"Local IPv6 address", m_strClientIPv6Address));
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"IPv6", s.IPv6 ? u"enabled" : u"disabled"));

  // A failed SetIncludeIface is only logged, and the run goes on.
  if (bFirst && m_strClientIPv6Address.GetLength() != 0) {
    const int error = m_routingTablePatcher.SetIncludeIface(m_strClientIPv6Address);
    if (error != 0)
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"%1, %2, %3, %4", u"SetIncludeIface Failed (iface_adddr,error,description)",
                          m_strClientIPv6Address, static_cast<unsigned>(error),
                          SGetErrorMessage(static_cast<DWORD>(error))));
  }
  if (!s.IPv6) return TRUE;
  // Without a client address or LAN6, nothing is handed over; PatchRouting then logs
  // "PatchRouting6 error" but still routes IPv4.
  if (m_strClientIPv6Address.GetLength() == 0) {
    U_LOG(U_LOG_ERROR, kFunction, u"Unknown local IPv6 address");
    return FALSE;
  }
  if (s.LAN6.length() == 0) {
    U_LOG(U_LOG_ERROR, kFunction, u"Invalid LAN6 address space.");
    return FALSE;
  }

  const bool fullTunnel = s.SplitTunneling == 2;
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"Include Routes", static_cast<LPCWSTR>(s.LAN6)));
  U_LOG(U_LOG_INFO, kFunction,
        formatMessage(u"%1, %2", u"Exclude Routes", CString(static_cast<LPCWSTR>(s.ExcludeSubnets6))));
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"Force all traffic through tunnel", fullTunnel ? 1 : 0));
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"Allow Local Subnet", TrueFalse(s.AllowLocalSubnetAccess)));
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"Allow DHCP Access", TrueFalse(s.AllowLocalDHCPAccess)));
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"StoneWall", TrueFalse(s.EnforceStoneWall)));
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2", u"Enforce Routing Table", TrueFalse(s.EnforceRouteTable)));

  // Conflict resolution is on only for split tunnelling without local subnet access;
  // SplitTunneling 2 turns it off.
  m_routingTablePatcher.SetResolveConflicts(!fullTunnel && !s.AllowLocalSubnetAccess);
  // Includes are added before excludes.
  AddSubnets(s.LAN6, u"AddIncludeRoute failed(net,error,description)",
             [this](const CString& subnet) { return m_routingTablePatcher.AddIncludeRoute(subnet); });
  AddSubnets(s.ExcludeSubnets6, u"AddExcludeRoute failed(net,error,description)",
             [this](const CString& subnet) { return m_routingTablePatcher.AddExcludeRoute(subnet); });

  // Only this result decides the return value; add errors above do not.
  if (m_routingTablePatcher.VerifyRouting(AF_INET6, &s.tunnelAddress, s.EnforceRouteTable, fullTunnel,
                                          s.AllowLocalSubnetAccess, true)) {
    U_LOG(U_LOG_INFO, kFunction, u"LEAVE");
    return TRUE;
  }
  U_LOG(U_LOG_ERROR, kFunction, u"Failed to verify/enforce routing");
  return FALSE;
}
