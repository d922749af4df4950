// The routing watch (a comparison with the snapshot on every connection tick, then repair,
// re-apply or accept), the host routes kept outside the tunnel for excluded names and captive
// portals, and the change notification on the TCP/IP parameters key.
#include <exception>

#include "base/exception.h"
#include "base/message_format.h"
#include "dialer/bv_dialer.h"
#include "net/m_inet.h"
#include "platform/sync.h"
#include "routing/route_prefix.h"

DWORD g_nRoutingChangedMs = 0;

namespace {

// Every route this file adds or removes is a host route that matches exactly one address.
constexpr DWORD kHostMask = 0xFFFFFFFFu;

// Marker lines bracket each dump so it can be found in the log; VerifyRouting dumps before and
// after its repair so the two can be compared.
void DumpIPv4Table(UIpForwardTable& table, DWORD vpnAddress) {
  WriteTableDumpLine(u"IPv4 Routing table");
  table.LoadAndLogRouteTable(vpnAddress);
  WriteTableDumpLine(u"End of IPv4 routing table");
}

// What both captive-portal requests check first: an address is given and the system is not
// going into standby.
bool EphemeralRequestAccepted(LPCWSTR function, LPARAM lParam, bool standby, LPCWSTR standbyText) {
  // The handlers read lParam as a pointer to a DWORD address, so a zero lParam is refused here.
  if (lParam == 0) {
    U_LOG(U_LOG_ERROR, function, u"Invalid parameter: lParam is NULL");
    return false;
  }
  // During standby the request is dropped with only a debug line, and the caller changes neither
  // routes nor timers.
  if (standby) {
    U_LOG(U_LOG_DEBUG, function, standbyText);
    return false;
  }
  return true;
}

}  // namespace

// CompareTable gives -1 for an unreadable table, otherwise a set of bits for what differs from the
// snapshot. Those bits are returned only when kVpnAddressMissing is among them, and 0 on every
// other path. When result is given it is only ever set to 0, either for an unreadable table or for
// an enforced repair that did not succeed.
DWORD CBVDialer::VerifyRouting(DWORD* result, DWORD betterRoute) {
  static const LPCWSTR kFunction = u"CBVDialer::VerifyRouting";
  DialerSettings& s = m_settings;
  // Only the low byte of betterRoute reaches CompareTable.
  const int compared = m_ipForwardTable.CompareTable(s.vpnIPv4Address, s.tunnelIPv4, betterRoute & 0xFF);

  if (compared == -1) {
    // An unreadable table says nothing about the VPN address (all bits would claim it lost):
    // it counts as a changed tick, so only a table that stays unreadable ends the connection.
    U_LOG(U_LOG_WARNING, kFunction,
          formatMessage(u"%1, %2, %3", u"Routing table changed", static_cast<unsigned>(compared),
                        CompareTableResultText(compared)));
    if (result != nullptr) *result = 0;
    return 0;
  }
  const DWORD bits = static_cast<DWORD>(compared);
  // With continuous checking off, a reported better-route bit uses up the one-shot request; with
  // it on, the pending flag is left alone.
  if ((bits & kBetterRouteChecked) != 0 && !m_bCheckBetterRoute) m_bBetterRouteCheckPending = false;
  if (bits == kBetterRouteChecked) return 0;
  // A lost VPN address goes back to the caller before any logging, dumping or repair.
  if ((bits & kVpnAddressMissing) != 0) return bits;
  // Routes are re-applied and interfaces refreshed, but FixTable and MakeSnapshot are skipped, so
  // the next tick still compares against the old snapshot.
  if ((bits & kNoPublicAddress) != 0) {
    U_LOG(U_LOG_INFO, kFunction, u"Network interface not available. Waiting...");
    if (s.AllowLocalDNSServersAccess) RemoveExistingLocalDNSRoutes();
    PatchRouting(FALSE, TRUE);
    UpdateDisconnectedInterfaces();
    return 0;
  }
  if (bits == 0) return 0;

  U_LOG(U_LOG_INFO, kFunction,
        formatMessage(u"%1, %2, %3", u"Routing table changed", static_cast<unsigned>(bits),
                      CompareTableResultText(compared)));
  WriteTableDumpLine(u"-------- IP Address Table --------");
  m_ipForwardTable.LogIpAddressTable();
  WriteTableDumpLine(u"---- End of IP Address Table -----");
  DumpIPv4Table(m_ipForwardTable, s.vpnIPv4Address);

  BOOL ok = TRUE;
  // The host route is re-added with the same call OnAddIpv4Route uses; a failure is only logged
  // and leaves ok TRUE.
  if ((bits & kRouteToServerMissing) != 0) {
    U_LOG(U_LOG_INFO, kFunction, u"Route to Zeph server has changed");
    if (m_ipForwardTable.PatchRouteTable(FALSE, s.tunnelIPv4, kHostMask, s.vpnIPv4Address, TRUE, 1, nullptr))
      U_LOG(U_LOG_INFO, kFunction, u"Route to Zeph server restored");
    else
      U_LOG(U_LOG_WARNING, kFunction, u"Failed to restore route to Zeph server");
  }
  if ((bits & kChangedRecordsOnOtherAdapter) != 0 && s.AllowLocalDNSServersAccess) RemoveExistingLocalDNSRoutes();
  const DWORD reapply = kNewRecordsOnVpnAdapter | kNewRecordsOnOtherAdapter | kChangedRecordsOnVpnAdapter |
                        kChangedRecordsOnOtherAdapter;
  if ((bits & reapply) != 0) {
    // Not enforced: re-apply with PatchRouting(FALSE, TRUE). Enforced: new records on the VPN
    // adapter are removed first, and the re-apply runs only if removal returns 0, otherwise ok
    // becomes FALSE. Other enforced changes re-apply with PatchRouting(FALSE, FALSE).
    if (!s.EnforceRouteTable)
      ok = PatchRouting(FALSE, TRUE);
    else if ((bits & kNewRecordsOnVpnAdapter) != 0)
      ok = m_ipForwardTable.RemoveNewRecordsOnInterface(s.vpnIPv4Address) == 0 ? PatchRouting(FALSE, FALSE) : FALSE;
    else
      ok = PatchRouting(FALSE, FALSE);
  }
  // Exceptions from the gateway adjustment are logged, or swallowed for UBreakException, so the
  // tick carries on. Its outcome never changes ok, and UpdateDisconnectedInterfaces runs either
  // way.
  if ((bits & kNewAddressTable) != 0) {
    try {
      if (!m_ipForwardTable.AdjustGateways(&m_exclusionSubnets, s.vpnIPv4Address))
        U_LOG(U_LOG_INFO, kFunction, u"AdjustGateways failed");
    }
    U_CATCH_FORCED_UNWIND
    catch (const UBreakException&) {
    }
    catch (const UException&) {
      U_LOG(U_LOG_ERROR, kFunction, u"EXCEPTION caught: Exception caught while Adjusting gateways");
    }
    catch (const std::exception& e) {
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"%1, %2", u"Exception caught while Adjusting gateways", CString(e.what())));
    }
    catch (...) {
      U_LOG(U_LOG_ERROR, kFunction, u"EXCEPTION caught: Exception caught while Adjusting gateways");
    }
    UpdateDisconnectedInterfaces();
  }

  // FixTable is tried only when ok, which gives three outcomes. Either the table is repaired; or
  // it is not repaired under EnforceRouteTable, which reports 0 through result and keeps the old
  // snapshot; or it is not repaired and not enforced, and the current table becomes the snapshot
  // for later ticks.
  if (ok && m_ipForwardTable.FixTable(s.vpnIPv4Address, s.tunnelIPv4, &m_lanSubnets, &m_exclusionSubnets)) {
    U_LOG(U_LOG_INFO, kFunction, u"Route table restored");
  } else if (s.EnforceRouteTable) {
    if (result != nullptr) *result = 0;
  } else {
    U_LOG(U_LOG_WARNING, kFunction, u"Routing table changed but is not enforced. Ignore");
    m_ipForwardTable.MakeSnapshot();
  }
  DumpIPv4Table(m_ipForwardTable, s.vpnIPv4Address);
  return 0;
}

// Adds a host route for the DWORD at lParam through the VPN address, then retakes the snapshot so
// the watch's next comparison includes that route. Returns 1 only when both steps succeed.
LRESULT CBVDialer::OnAddIpv4Route(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
  static const LPCWSTR kFunction = u"CBVDialer::OnAddIpv4Route";
  if (lParam == 0) return 0;
  const DWORD address = *reinterpret_cast<const DWORD*>(lParam);
  if (!m_ipForwardTable.PatchRouteTable(FALSE, address, kHostMask, m_settings.vpnIPv4Address, TRUE, 1, nullptr)) {
    U_LOG(U_LOG_ERROR, kFunction, u"UIpForwardTable::PatchRouteTable failed to add route");
    return 0;
  }
  // A nonzero wParam appends the address after a space to ExcludeSubnets. There is no check for an
  // address already listed, so a repeated request lists it twice.
  if (wParam != 0) {
    // Later runs of the policy keep the address outside the tunnel too.
    const CString text = CString(static_cast<LPCWSTR>(m_settings.ExcludeSubnets)) + u" " + IPAddrToString(address);
    m_settings.ExcludeSubnets = _bstr_t(static_cast<LPCWSTR>(text));
  }
  const bool snapshot = m_ipForwardTable.MakeSnapshot();
  if (!snapshot) U_LOG(U_LOG_ERROR, kFunction, u"UIpForwardTable::MakeSnapshot failed");
  return snapshot ? 1 : 0;
}

// Mirrors OnAddIpv4Route, but uses RemoveAddedRoute; ExcludeSubnets is left as it is.
LRESULT CBVDialer::OnRemoveIpv4Route(UINT, WPARAM, LPARAM lParam, BOOL&) {
  static const LPCWSTR kFunction = u"CBVDialer::OnRemoveIpv4Route";
  if (lParam == 0) return 0;
  const DWORD address = *reinterpret_cast<const DWORD*>(lParam);
  if (!m_ipForwardTable.RemoveAddedRoute(address, kHostMask)) {
    U_LOG(U_LOG_ERROR, kFunction, u"UIpForwardTable::RemoveAddedRoute failed");
    return 0;
  }
  const bool snapshot = m_ipForwardTable.MakeSnapshot();
  if (!snapshot) U_LOG(U_LOG_ERROR, kFunction, u"UIpForwardTable::MakeSnapshot failed");
  return snapshot ? 1 : 0;
}

// Passing wParam 0 keeps the address out of ExcludeSubnets, so the exclusion lasts only until it
// is removed. Timers are suspended and the address is recorded only after the route is in; a
// failed add leaves the timers running.
LRESULT CBVDialer::OnAddEphemeralIpv4Route(UINT uMsg, WPARAM, LPARAM lParam, BOOL& bHandled) {
  static const LPCWSTR kFunction = u"CBVDialer::OnAddEphemeralIpv4Route";
  if (!EphemeralRequestAccepted(kFunction, lParam, m_bStandby,
                                u"System is going into standby. Ignore Captive portal add exclusion"))
    return 0;
  const DWORD address = *reinterpret_cast<const DWORD*>(lParam);
  const LRESULT added = OnAddIpv4Route(uMsg, 0, lParam, bHandled);
  if (added == 0) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Failed to add route", IPAddrToString(address)));
    return 0;
  }
  // Neither the connection check nor the routing watch runs while the exclusion stands.
  SuspendTimer();
  m_ipForwardTable.AddEphemeralExclusionAddress(address);
  return added;
}

// ResumeTimers runs whether or not the removal succeeded, so a failed removal does not leave the
// watch suspended. A request refused for standby or a null lParam resumes nothing. The ephemeral
// record is dropped only after a successful removal.
LRESULT CBVDialer::OnRemoveEphemeralIpv4Route(UINT uMsg, WPARAM, LPARAM lParam, BOOL& bHandled) {
  static const LPCWSTR kFunction = u"CBVDialer::OnRemoveEphemeralIpv4Route";
  if (!EphemeralRequestAccepted(kFunction, lParam, m_bStandby,
                                u"System is going into standby. Ignore Captive portal remove exclusion"))
    return 0;
  const DWORD address = *reinterpret_cast<const DWORD*>(lParam);
  const LRESULT removed = OnRemoveIpv4Route(uMsg, 0, lParam, bHandled);
  ResumeTimers();
  if (removed == 0) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"Failed to remove route", IPAddrToString(address)));
    return 0;
  }
  m_ipForwardTable.RemoveEphemeralExclusionAddress(address);
  return removed;
}

// Opens the TCP/IP parameters key for notification only, creates a manual-reset event that starts
// unsignaled, and registers it for asynchronous change reports on the key and its subkeys. The
// caller owns the returned event. The key stays open in m_hTcpipParametersKey, closing any earlier
// one. On any failure the call returns null, releases what it made and keeps the earlier key.
HANDLE CBVDialer::AdviseToDNSRegistryEvents() {
  static const LPCWSTR kFunction = u"CBVDialer::AdviseToDNSRegistryEvents";
  HKEY key = nullptr;
  const LSTATUS opened =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", 0, KEY_NOTIFY, &key);
  if (opened != ERROR_SUCCESS) {
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"Failed to open registry key HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters "
                        u"for change notifications (result: %1)",
                        static_cast<long>(opened)));
    return nullptr;
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"Failed to create event (error: %1)", static_cast<unsigned>(GetLastError())));
    RegCloseKey(key);
    return nullptr;
  }
  // 0xF combines the REG_NOTIFY_CHANGE_NAME, ATTRIBUTES, LAST_SET and SECURITY filters. One
  // registration reports one change, so a caller that wants more must call again.
  const LSTATUS advised = RegNotifyChangeKeyValue(key, TRUE, 0xF, event, TRUE);
  if (advised != ERROR_SUCCESS) {
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"Failed to advice for registry key modification events (RegNotifyChangeKeyValue result: %1)",
                        static_cast<long>(advised)));
    RegCloseKey(key);
    CloseHandle(event);
    return nullptr;
  }
  if (m_hTcpipParametersKey != nullptr) RegCloseKey(m_hTcpipParametersKey);
  m_hTcpipParametersKey = key;
  return event;
}
