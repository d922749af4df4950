// The dialer's two timers and the connection watch: every 500 ms while a connection is dialled
// the tick notices a dropped link, a running adapter installer, a lost VPN address and a routing
// table that stays changed, and keeps the tunnel's DNS settings in place.
#include <memory>
#include <new>

#include "base/exception.h"
#include "base/message_format.h"
#include "adapter/driver_state.h"
#include "dialer/bv_dialer.h"
#include "hostevents/process_check.h"
#include "base/system_texts.h"

// Ticks of CHECK_CONNECTION handled while not suspended; never reset.
DWORD g_nCheckConnectionTicks = 0;

namespace {

// A changed routing table is tolerated this long before the connection is dropped.
const DWORD kRoutingChangeBudgetMs = 2000;
// The DNS watch runs on every 20th tick (every 10 s).
const DWORD kDnsWatchTicks = 20;
// Status texts; the service's resources carry none, so they come back null.
const UINT IDS_BV_RECONNECTING = 30242;
const UINT IDS_BV_ROUTING_CHANGED = 30263;
const int kMaxEnumCalls = 5;

void LogAddressTables(RoutingTablePatcher& patcher) {
  CBVDialer::WriteConsoleAndLog(u"-------- IP Address Table --------");
  patcher.LogIpAddrTable(0);
  CBVDialer::WriteConsoleAndLog(u"---- End of IP Address Table -----");
}

}  // namespace

// Starts only the two known timers and reports true only when SetTimer hands back a nonzero id;
// any other id finds no slot and returns false. In standby the request is kept as the suspended
// flag and nothing starts. Outside standby a flag that is still set blocks the start, so only
// ResumeTimers, which clears the flag first, can start that timer again.
bool CBVDialer::StartTimer(UINT_PTR id, UINT periodMs) {
  static const WCHAR kFunction[] = u"CBVDialer::StartTimer";
  U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"Enter - id: %1, timeout: %2", static_cast<unsigned>(id), periodMs));
  bool started = false;
  UINT_PTR* recorded = nullptr;
  bool* suspended = nullptr;
  if (id == START_CONNECTION) {
    recorded = &m_nStartConnectionTimerID;
    suspended = &m_bStartConnectionSuspended;
  } else if (id == CHECK_CONNECTION) {
    recorded = &m_nCheckConnectionTimerID;
    suspended = &m_bCheckConnectionSuspended;
  }
  if (recorded != nullptr) {
    // A request made in standby is remembered here and picked up by ResumeTimers.
    if (m_bStandby) {
      // Started again on resume.
      *suspended = true;
    } else if (!*suspended) {
      *recorded = SetTimer(id, periodMs);
      started = *recorded != 0;
    }
  }
  U_LOG(U_LOG_INFO, kFunction,
        formatMessage(u"Started (%1): %2", static_cast<unsigned>(id), started ? u"YES" : u"NO"));
  return started;
}

bool CBVDialer::StopTimer(UINT_PTR id) {
  static const WCHAR kFunction[] = u"CBVDialer::StopTimer";
  U_LOG(U_LOG_DEBUG, kFunction,
        formatMessage(u"Enter - id: %1, m_nStartConnectionTimerID: %2, m_nCheckConnectionTimerID: %3",
                      static_cast<unsigned>(id), static_cast<unsigned>(m_nStartConnectionTimerID),
                      static_cast<unsigned>(m_nCheckConnectionTimerID)));
  bool stopped = false;
  // Picks the recorded id of the named timer; an unknown id yields null, so nothing is killed and
  // false comes back.
  UINT_PTR* recorded = id == START_CONNECTION ? &m_nStartConnectionTimerID
                       : id == CHECK_CONNECTION ? &m_nCheckConnectionTimerID
                                                : nullptr;
  // A timer that does not run is left alone: its suspended flag stays as it was, so a wish kept
  // during standby survives.
  if (recorded != nullptr && *recorded != 0) {
    KillTimer(id);
    (id == START_CONNECTION ? m_bStartConnectionSuspended : m_bCheckConnectionSuspended) = false;
    *recorded = 0;
    stopped = true;
  }
  U_LOG(U_LOG_DEBUG, kFunction, u"Exit");
  return stopped;
}

// Stops each running timer and marks it to be restarted by ResumeTimers; returns true if at least
// one was running.
bool CBVDialer::SuspendTimer() {
  static const WCHAR kFunction[] = u"CBVDialer::SuspendTimer";
  bool any = false;
  if (m_nStartConnectionTimerID != 0) {
    U_LOG(U_LOG_INFO, kFunction, u"Suspending START_CONNECTION");
    // StopTimer clears the suspended flag, so the flag has to be set again after it.
    StopTimer(START_CONNECTION);
    m_bStartConnectionSuspended = true;
    any = true;
  }
  if (m_nCheckConnectionTimerID != 0) {
    U_LOG(U_LOG_INFO, kFunction, u"Suspending CHECK_CONNECTION");
    // Same order as above: stop first, then mark as suspended.
    StopTimer(CHECK_CONNECTION);
    m_bCheckConnectionSuspended = true;
    any = true;
  }
  return any;
}

// Restarts every timer marked as suspended, always with kWatchPeriodMs whatever period was first
// asked for, and always returns 0.
int CBVDialer::ResumeTimers() {
  static const WCHAR kFunction[] = u"CBVDialer::ResumeTimers";
  if (m_bStartConnectionSuspended) {
    U_LOG(U_LOG_INFO, kFunction, u"Resuming START_CONNECTION");
    // Cleared before StartTimer, which refuses to start while the flag is set; if standby is still
    // on, StartTimer sets it again.
    m_bStartConnectionSuspended = false;
    StartTimer(START_CONNECTION, kWatchPeriodMs);
  }
  if (m_bCheckConnectionSuspended) {
    U_LOG(U_LOG_INFO, kFunction, u"Resuming CHECK_CONNECTION timer resumed");
    m_bCheckConnectionSuspended = false;
    StartTimer(CHECK_CONNECTION, kWatchPeriodMs);
  }
  return 0;
}

// Ends the connection, tells the owner, marks the error as reported, and hands back E_FAIL, which
// OnTimer returns as its result.
HRESULT CBVDialer::Failed() {
  U_LOG(U_LOG_DEBUG, u"CBVDialer::Failed", u"ENTER");
  InternalDisconnect();
  OnDisconnected();
  m_bErrorReported = true;
  U_LOG(U_LOG_DEBUG, u"CBVDialer::Failed", u"EXIT");
  return E_FAIL;
}

// Handles both timers on the window's thread: START_CONNECTION is one-shot and asks for the dial,
// and CHECK_CONNECTION runs the watch, which returns at the first case that applies in the order
// lost handle, dialing, dropped link, running installer, missing VPN address, good routing,
// changed routing.
LRESULT CBVDialer::OnTimer(UINT, WPARAM wParam, LPARAM, BOOL&) {
  static const WCHAR kFunction[] = u"CBVDialer::OnTimer";
  const UINT_PTR id = static_cast<UINT_PTR>(wParam);
  if (id == START_CONNECTION) {
    // A tick queued before SuspendTimer ran can still arrive; it only logs.
    if (m_bStartConnectionSuspended) {
      U_LOG(U_LOG_INFO, kFunction, u"START_CONNECTION exit - system going into standby");
      return 0;
    }
    // One-shot: the timer stops itself before the dial is posted, so it cannot fire twice.
    StopTimer(START_CONNECTION);
    PostMessageW(m_hWnd, WM_INITIALIZE_CONNECTION_COMPLETED, 0, 0);
    return 0;
  }
  if (id != CHECK_CONNECTION) return 0;

  if (m_bCheckConnectionSuspended) {
    U_LOG(U_LOG_INFO, kFunction, u"CHECK_CONNECTION exit - system going into standby");
    return 0;
  }
  // Counted only on ticks that are not suspended; the DNS watch below picks its ticks from this
  // count.
  ++g_nCheckConnectionTicks;
  DialerSettings& s = m_settings;

  // The handle is gone but the dialer still thinks it is connected: the connection is over, and
  // the watch stops.
  if (m_hRasCon == nullptr && m_bConnected) {
    m_bConnected = false;
    StopTimer(CHECK_CONNECTION);
    U_LOG(U_LOG_WARNING, kFunction, u"Check RAS connection: disconnected");
    return OnDisconnected();
  }
  // A handle without a connection, or no handle at all, means dialing is in progress.
  if (m_hRasCon == nullptr || !m_bConnected) {
    // While dialing again, keep the rules of the last connection in force.
    if (m_bReconnecting) PatchRouting(FALSE, TRUE);
    return 0;
  }

  RASCONNSTATUSW status{};
  status.dwSize = sizeof status;
  const DWORD queried = RasGetConnectStatusW(m_hRasCon, &status);
  // A failed status query is treated as a dropped link.
  if (queried != 0) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u":RasGetConnectStatus failed %1", SGetErrorMessage(queried)));
    status.rasconnstate = RASCS_Disconnected;
  }

  if (status.rasconnstate == RASCS_Disconnected) {
    WriteConsoleAndLog(formatMessage(u"RAS Connection Dropped - VPN IP: %1, Tunnel IP: %2",
                                     static_cast<LPCWSTR>(m_bstrVPNAddress), static_cast<LPCWSTR>(s.tunnel_host))
                           .str());
    // Without automatic reconnect the dropped link simply ends the connection.
    if (!s.AutoReconnectIfDropped) return OnDisconnected();
    if (m_pEvents != nullptr) m_pEvents->Fire_OnReconnecting(0);
    U_LOG(U_LOG_INFO, kFunction, u"RAS reconnect");
    InternalDisconnect();
    const _bstr_t text = LoadStatusText(IDS_BV_RECONNECTING);
    // The status text is shown and sent to the owner only when it loads; the resources carry none,
    // so it is skipped in the service.
    if (static_cast<LPCWSTR>(text) != nullptr) {
      SetStatusText(text);
      if (m_pEvents != nullptr) m_pEvents->Fire_OnStateChanged(text);
    }
    m_bReconnecting = true;
    // The dial happens on the START_CONNECTION tick kWatchPeriodMs later, which posts the dial
    // request.
    StartTimer(START_CONNECTION, kWatchPeriodMs);
    return 0;
  }

  {
    CProcessCheck installer;
    // While the adapter installer process runs, the link is hung up and this tick does nothing
    // more.
    if (installer.CheckExpression(u"NdisInstall.exe", nullptr, 0, 0, 0) == 1) {
      U_LOG(U_LOG_ERROR, kFunction, u"McAfee NDIS installer running - hangup");
      m_pfnRasHangUp(m_hRasCon);
      return 0;
    }
  }

  // Counts as good unless IPv6 is on and its routing check fails.
  DWORD ipv6Good = 1;
  if (s.IPv6) {
    if (!m_routingTablePatcher.VerifyRouting(AF_INET6, &s.tunnelAddress, s.EnforceRouteTable, s.SplitTunneling == 2,
                                             s.AllowLocalSubnetAccess, FALSE)) {
      ipv6Good = 0;
      U_LOG(U_LOG_ERROR, kFunction, u"VerifyRouting(AF_INET6) failed");
      LogAddressTables(m_routingTablePatcher);
      WriteConsoleAndLog(u"IPv6 Routing table");
      m_routingTablePatcher.LogRouteTable(AF_INET6);
      WriteConsoleAndLog(u"End of IPv6 routing table");
    }
  }

  DWORD ipv4Good = 1;
  // The second argument is 1 while a better-route check is requested or still pending.
  const DWORD changes = VerifyRouting(&ipv4Good, (m_bCheckBetterRoute || m_bBetterRouteCheckPending) ? 1 : 0);
  if ((changes & static_cast<DWORD>(kVpnAddressMissing)) != 0) {
    // With automatic reconnect the link is only hung up, and the dropped-link branch or RAS's
    // notice of the hang-up carries on from there; otherwise the connection ends now.
    if (s.AutoReconnectIfDropped && m_hRasCon != nullptr) {
      U_LOG(U_LOG_WARNING, kFunction, u"VPN interface unplugged - hangup and reconnect");
      m_pfnRasHangUp(m_hRasCon);
      return 0;
    }
    U_LOG(U_LOG_ERROR, kFunction, u"VPN interface unplugged - drop connection");
    return OnDisconnected();
  }

  if (ipv4Good != 0 && ipv6Good != 0) {
    // A good tick resets the budget, so only consecutive changed ticks count toward the drop.
    g_nRoutingChangedMs = 0;
    // A re-patch thread that has ended is reaped here, on the thread that started it.
    if (m_hDNSPatchThread != nullptr && WaitForSingleObject(m_hDNSPatchThread, 0) == WAIT_OBJECT_0) {
      CloseHandle(m_hDNSPatchThread);
      m_hDNSPatchThread = nullptr;
    }
    // Runs on every kDnsWatchTicks-th tick, when DNS order is enforced, the filter service is not
    // connected and no re-patch thread runs. For example, tick 20 only subscribes to registry
    // changes, and tick 40 starts the re-patch thread if a change was signalled since then.
    if (g_nCheckConnectionTicks % kDnsWatchTicks == 0 && s.EnforceDNSOrder && !m_filterService.IsConnected() &&
        m_hDNSPatchThread == nullptr) {
      if (m_hDNSChangeEvent == nullptr) {
        m_hDNSChangeEvent = AdviseToDNSRegistryEvents();
      } else if (WaitForSingleObject(m_hDNSChangeEvent, 0) == WAIT_OBJECT_0) {
        m_hDNSPatchThread = CreateThread(nullptr, 0, &CBVDialer::PatchDNSSettingsThreadProc, this, 0, nullptr);
      }
    }
    return 0;
  }

  // With the 500 ms period, ticks 1 to 3 give 500, 1000 and 1500, all below the 2000 ms budget;
  // tick 4 reaches 2000 and drops the connection.
  g_nRoutingChangedMs += kWatchPeriodMs;
  if (g_nRoutingChangedMs < kRoutingChangeBudgetMs) {
    U_LOG(U_LOG_WARNING, kFunction, u"Routing table changed. Keep watching for 2 seconds");
    return 0;
  }
  U_LOG(U_LOG_ERROR, u"CDialer::OnTimer",
        formatMessage(u"Routing table changed (v4:%1,v6:%2). Connection being dropped", ipv4Good, ipv6Good));
  WriteConsoleAndLog(u"IPv4 Routing table before disconnection");
  m_ipForwardTable.LoadAndLogRouteTable(s.vpnIPv4Address);
  WriteConsoleAndLog(u"End of IPv4 routing table");
  if (s.IPv6) {
    WriteConsoleAndLog(u"IPv6 Routing table before disconnection");
    m_routingTablePatcher.LogRouteTable(AF_INET6);
    WriteConsoleAndLog(u"End of IPv6 routing table");
  }
  LogAddressTables(m_routingTablePatcher);
  // The watch stops before the disconnection, so no later tick runs on a connection being torn
  // down.
  StopTimer(CHECK_CONNECTION);
  // Marked before the hang-up: RAS's notice of it is handled while the hang-up waits, and the
  // owner must hear this error, not a plain disconnection.
  m_bErrorReported = true;
  InternalDisconnect();
  const _bstr_t text = LoadStatusText(IDS_BV_ROUTING_CHANGED);
  SetStatusText(text);
  FireError(text, BV_ERROR_CATEGORY_WATCH);
  // Failed disconnects again and returns E_FAIL as this tick's result.
  return Failed();
}

// Returns the handle of a connected RAS link on the VPN adapter or on the named device, or null.
// The first matching entry decides; a later match is never looked at.
HRASCONN CBVDialer::CheckConnected(LPCWSTR deviceName) {
  static const WCHAR kFunction[] = u"CBVDialer::CheckConnected";
  try {
    DWORD bytes = sizeof(RASCONNW);
    std::unique_ptr<RASCONNW[]> records;
    DWORD count = 0;
    DWORD result = ERROR_BUFFER_TOO_SMALL;
    // RasEnumConnectionsW writes the size it needs into bytes when the buffer is too small, so
    // each pass grows the buffer. For example, with three connections the first call with one
    // record fails, and the second allocates three. After kMaxEnumCalls calls the loop gives up
    // and the error is logged.
    for (int call = 0; call < kMaxEnumCalls && result == ERROR_BUFFER_TOO_SMALL; ++call) {
      // Rounds the byte count up to whole records; a count of zero still gets one record.
      const DWORD n = (bytes + sizeof(RASCONNW) - 1) / sizeof(RASCONNW);
      records.reset(new (std::nothrow) RASCONNW[n ? n : 1]());
      if (!records) {
        result = ERROR_NOT_ENOUGH_MEMORY;
        break;
      }
      // The API reads the structure size from the first record only.
      records[0].dwSize = sizeof(RASCONNW);
      bytes = static_cast<DWORD>(n * sizeof(RASCONNW));
      result = RasEnumConnectionsW(records.get(), &bytes, &count);
    }
    if (result != 0) {
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Failed to enumerate connections (error: %1)", result));
      return nullptr;
    }
    for (DWORD i = 0; i < count; ++i) {
      const RASCONNW& record = records[i];
      U_LOG(U_LOG_INFO, kFunction, formatMessage(u"next %1", record.szDeviceName));
      const CString device(record.szDeviceName);
      // Device names are compared without case; a null deviceName matches only the VPN adapter.
      if (device.CompareNoCase(VPN_ADAPTER_NAME) != 0 && (deviceName == nullptr || device.CompareNoCase(deviceName) != 0))
        continue;
      // Only the first match counts.
      RASCONNSTATUSW status{};
      status.dwSize = sizeof status;
      if (RasGetConnectStatusW(record.hrasconn, &status) == 0 && status.rasconnstate == RASCS_Connected)
        return record.hrasconn;
      return nullptr;
    }
    return nullptr;
  } catch (...) {
    U_LOG(U_LOG_ERROR, kFunction, u"EXCEPTION - delay loaded RASAPI32.dll");
    return nullptr;
  }
}
