// RAS connection events: the "RasDialEvent" handler, the names of the connection states, the
// RAS error texts and the reconnect limit.
#include <cstdio>
#include <memory>
#include <new>

#include "base/error_log.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "base/remote_access_settings.h"
#include "base/system_texts.h"
#include "dialer/bv_dialer.h"
#include "gateway/lumbrix.h"
#include "platform/utf.h"

namespace {

// Status texts of the handler's own failures.
const UINT kTextRoutingUnreadable = 30268;
// The same text serves a failed host route to the gateway and, in the post-connect code, a failed
// routing patch.
const UINT kTextGatewayRouteFailed = 30262;
const UINT kTextConfigurationFailed = 30277;

// The reconnect limit when the setting is missing, 0 or too large.
const DWORD kMaxReconnectAttempts = 10;

// Indexed directly by the state value from 0, so entries must stay in state order. GetRasStateName
// uses the array's length as the bound of that range.
const char16_t* const kStateNames0[] = {
    u"RASCS_OpenPort",         u"RASCS_PortOpened",          u"RASCS_ConnectDevice",
    u"RASCS_DeviceConnected",  u"RASCS_AllDevicesConnected", u"RASCS_Authenticate",
    u"RASCS_AuthNotify",       u"RASCS_AuthRetry",           u"RASCS_AuthCallback",
    u"RASCS_AuthChangePassword", u"RASCS_AuthProject",       u"RASCS_AuthLinkSpeed",
    u"RASCS_AuthAck",          u"RASCS_ReAuthenticate",      u"RASCS_Authenticated",
    u"RASCS_PrepareForCallback", u"RASCS_WaitForModemReset", u"RASCS_WaitForCallback",
    u"RASCS_Projected",
    // 19 is logged under the name of 18.
    u"RASCS_Projected",        u"RASCS_CallbackComplete",    u"RASCS_LogonNetwork",
    u"RASCS_SubEntryConnected", u"RASCS_SubEntryDisconnected", u"RASCS_ApplySettings",
};
// Indexed by state minus RASCS_Interactive.
const char16_t* const kStateNames1000[] = {
    u"RASCS_Interactive", u"RASCS_RetryAuthentication", u"RASCS_CallbackSetByCaller",
    u"RASCS_PasswordExpired", u"RASCS_InvokeEapUI",
};

}  // namespace

// The two tables are tried first, then the four single states. For example, 19 falls in the first
// table and yields "RASCS_Projected". A value outside both tables and none of the four yields
// "RASCS_Unknown(n)".
CString CBVDialer::GetRasStateName(DWORD state) {
  if (state < sizeof(kStateNames0) / sizeof(kStateNames0[0])) return CString(kStateNames0[state]);
  if (state >= RASCS_Interactive && state < RASCS_Interactive + sizeof(kStateNames1000) / sizeof(kStateNames1000[0]))
    return CString(kStateNames1000[state - RASCS_Interactive]);
  if (state == RASCS_Connected) return CString(u"RASCS_Connected");
  if (state == RASCS_Disconnected) return CString(u"RASCS_Disconnected");
  if (state == BV_RASCS_Configured) return CString(u"BV_RASCS_Configured");
  if (state == BV_RASCS_ConfigurationFailed) return CString(u"BV_RASCS_ConfigurationFailed");
  return formatMessage(u"RASCS_Unknown(%1)", state).str();
}

// The setting is clamped into 1..kMaxReconnectAttempts: 3 stays 3, while 0 or 25 becomes 10. It is
// read again and logged on every call, so a changed setting applies to the next failure.
DWORD CBVDialer::GetReconnectFailureRetrialCounter() {
  DWORD limit = ::GetReconnectFailureRetrialCounter(kMaxReconnectAttempts);
  if (limit == 0 || limit > kMaxReconnectAttempts) limit = kMaxReconnectAttempts;
  U_LOG(U_LOG_INFO, u"GetReconnectFailureRetrialCounter",
        formatMessage(u"ReconnectFailureRetrialCounter = %1", limit));
  return limit;
}

// The line is written to stdout, flushed, and logged at the level that is always kept.
void CBVDialer::WriteConsoleAndLog(const CString& line) {
  // The reconnect story is kept whatever the log level, and shown on the console too.
  const std::string text = vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(line));
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  U_LOG(U_LOG_ALWAYS, u"CBVDialer::WriteConsoleAndLog", line);
}

// On success it returns 0 and replaces text. On failure text keeps what the caller put there, and
// the return is the error code: 8 for a failed allocation, or RasGetErrorStringW's result.
// OnRasError therefore presets "Unknown RAS error" as its fallback.
DWORD CBVDialer::bvGetRasErrorString(_bstr_t& text, DWORD errorCode) {
  const DWORD kChars = 1024;
  try {
    std::unique_ptr<WCHAR[]> buffer(new (std::nothrow) WCHAR[kChars]);
    if (!buffer)
      throw UException(8, UCutSourcePath(__FILE__), u"CBVDialer::bvGetRasErrorString", __LINE__, u"%s",
                       u"CBVDialer::bvGetRasErrorString:not enough memory");
    const DWORD result = RasGetErrorStringW(errorCode, buffer.get(), kChars);
    if (result != 0) {
      CString message;
      message.Format(u"CBVDialer::bvGetRasErrorString:RasGetErrorString failed with 0x%x", result);
      throw UException(static_cast<int>(result), UCutSourcePath(__FILE__), u"CBVDialer::bvGetRasErrorString",
                       __LINE__, u"%s", static_cast<LPCWSTR>(message));
    }
    // Forces termination even if the returned text fills the buffer.
    buffer[kChars - 1] = 0;
    text = _bstr_t(buffer.get());
    return 0;
  } catch (const UException& caught) {
    U_LOG(U_LOG_ERROR, u"CBVDialer::bvRasGetErrorString",
          formatMessage(u"%1 %2%3", u"CBVDialer::bvGetRasErrorString::EXCEPTION!!!", u"EXCEPTION caught: ",
                        caught.getMessage()));
    return static_cast<DWORD>(caught.getErrorCode());
  }
}

// Counts one failed reconnect. Below the limit it hangs up, then sets m_bReconnecting again (the
// hang-up ends the reconnect state) and schedules a redial after kRedialDelayMs; it returns true
// so the caller stops there. At the limit it logs giving up, clears the flag and returns false so
// the caller reports the failure. With a limit of 10, attempts 1 to 9 return true and the 10th
// returns false.
bool CBVDialer::CountFailedReconnect(const CString& failureLine) {
  WriteConsoleAndLog(failureLine);
  ++m_nReconnectAttempts;
  if (m_nReconnectAttempts < GetReconnectFailureRetrialCounter()) {
    InternalDisconnect();
    m_bReconnecting = true;
    StartTimer(START_CONNECTION, kRedialDelayMs);
    return true;
  }
  CString line;
  line.Format(u"[DIALER RECONNECT (Entry: %s, Attempt #%d)] - Maximum Reconnection Attempts reached - Giving up retry...",
              m_strEntryName, static_cast<int>(m_nReconnectAttempts));
  WriteConsoleAndLog(line);
  m_bReconnecting = false;
  return false;
}

// Without an events sink the error is dropped, but callers have already set m_bErrorReported.
void CBVDialer::FireError(const _bstr_t& text, LONG category) {
  if (m_pEvents != nullptr) m_pEvents->Fire_OnError(text, category);
}

// The state arrives in wParam and the RAS error in lParam. The status text's ID is state + 1.
// m_dwRasState and the status change only when that text exists, and no OnStateChanged is fired
// once an error has been reported.
LRESULT CBVDialer::OnRasCallback(UINT, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  bHandled = TRUE;
  const DWORD state = static_cast<DWORD>(wParam);
  const DWORD error = static_cast<DWORD>(lParam);
  try {
    const CString stateName = GetRasStateName(state);
    const _bstr_t statusText = LoadStatusText(state + 1);
    if (static_cast<BSTR>(statusText) != nullptr) {
      m_dwRasState = state;
      SetStatusText(statusText);
      U_LOG(U_LOG_INFO, u"CDialer::OnRasCallback()",
            formatMessage(u"%1, %2, %3", u"(RASCONNSTATE)", stateName, static_cast<LPCWSTR>(statusText)));
      if (!m_bErrorReported && m_pEvents != nullptr) m_pEvents->Fire_OnStateChanged(statusText);
    } else {
      U_LOG(U_LOG_INFO, u"CDialer::OnRasCallback()", formatMessage(u"%1, %2", u"(RASCONNSTATE)", stateName));
    }

    // RAS also tells when an established connection ends (the peer's termination, a hang-up of
    // the watch's own). That is the connection watch's to handle: its next tick reads the
    // status and reconnects or ends the connection as the settings say.
    if (state == RASCS_Disconnected && m_bConnected && m_hRasCon != nullptr) {
      _bstr_t reason(u"");
      if (error != 0) bvGetRasErrorString(reason, error);
      U_LOG(U_LOG_INFO, u"CBVDialer::OnRasCallback",
            formatMessage(u"Link ended (error=%1: %2); the connection watch takes it", error,
                          static_cast<LPCWSTR>(reason)));
      return 0;
    }
    // Any nonzero error, in any other state, goes through the reconnect counting and failure path.
    if (error != 0) return OnRasError(state, error);

    switch (state) {
      case RASCS_DeviceConnected:
        // Routes are prepared when the device is connected, so the gateway's host route exists
        // before the tunnel's routes are patched in OnRASConnected.
        return PrepareRoutingTables() ? 0 : Failed();
      case RASCS_Connected:
        return OnRasConnectedState();
      case RASCS_Disconnected:
        // A reconnect hangs up on purpose; its own notification ends nothing.
        return m_bReconnecting ? 0 : OnDisconnected();
      // Posted by the post-connect thread, or directly when no thread was started. The success
      // also resets the attempt counter, so a later drop starts counting from 0.
      case BV_RASCS_Configured:
        if (m_bReconnecting) {
          CString line;
          line.Format(u"[DIALER RECONNECT (Entry: %s, Attempt #%d)] - ENDS (SUCCESS)", m_strEntryName,
                      static_cast<int>(m_nReconnectAttempts));
          WriteConsoleAndLog(line);
          if (m_pEvents != nullptr) m_pEvents->Fire_OnReconnecting(1);
        }
        m_nReconnectAttempts = 0;
        if (m_pEvents != nullptr) m_pEvents->Fire_OnConnected(m_bstrVPNAddress);
        return 0;
      case BV_RASCS_ConfigurationFailed: {
        U_LOG(U_LOG_ERROR, u"CBVDialer::OnRasCallback", u"Failed to configure network access connection");
        const _bstr_t text = LoadStatusText(kTextConfigurationFailed);
        SetStatusText(text);
        m_bErrorReported = true;
        FireError(text, BV_ERROR_CATEGORY_GENERAL);
        return Failed();
      }
      default:
        return 0;
    }
  } catch (const UException& caught) {
    U_LOG(U_LOG_ERROR, u"CBVDialer::OnRasCallback", formatMessage(u"%1%2", u"EXCEPTION caught: ", caught.getMessage()));
  } catch (const std::exception& caught) {
    U_LOG(U_LOG_ERROR, u"CBVDialer::OnRasCallback", formatMessage(u"%1%2", u"EXCEPTION caught: ", caught.what()));
  }
  return 0;
}

// The order matters. A reconnect under the limit returns before anything is logged as an error.
// Only an unavailable port while opening may move to the next device. The error is fired once, and
// not after the owner asked to disconnect.
LRESULT CBVDialer::OnRasError(DWORD state, DWORD error) {
  const CString stateName = GetRasStateName(state);
  _bstr_t errorText(u"Unknown RAS error");
  bvGetRasErrorString(errorText, error);
  if (error == ERROR_PPP_NO_PROTOCOLS_CONFIGURED)
    U_LOG(U_LOG_ERROR, u"CBVDialer::OnRasCallback",
          u"WAN Miniport maybe disabled. Please make sure that it is enabled before connecting to VPN");

  if (m_bReconnecting) {
    CString line;
    line.Format(u"[DIALER RECONNECT (Entry: %s, Attempt #%d)] - ENDS (FAILED - State: %s, Code: %d, Reason: %s)",
                m_strEntryName, static_cast<int>(m_nReconnectAttempts), stateName, static_cast<int>(error),
                static_cast<LPCWSTR>(errorText));
    if (CountFailedReconnect(line)) return 0;
  }

  U_LOG(U_LOG_ERROR, u"CBVDialer::OnRasCallback()",
        formatMessage(u"RAS error (state=%1, error=%2: %3)", stateName, error, static_cast<LPCWSTR>(errorText)));

  if (state == RASCS_OpenPort && error == ERROR_PORT_NOT_AVAILABLE && !IsDoNotTryNextDevice() && TryNextDevice())
    return 0;

  if (!m_bErrorReported && !m_bDisconnectRequested) {
    m_bErrorReported = true;
    FireError(errorText, BV_ERROR_CATEGORY_GENERAL);
  }
  return Failed();
}

// Only one post-connect thread per stop event. While an event is still set, from a thread not yet
// cleaned up, no thread is started and the connection is reported configured at once.
LRESULT CBVDialer::OnRasConnectedState() {
  if (OnRASConnected() == 0) return 0;
  bool started = false;
  if (m_settings.configThreadStopEvent == nullptr) {
    m_settings.configThreadStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_settings.configThreadStopEvent != nullptr) {
      // The previous thread's handle is closed before it is replaced, so it is not leaked.
      if (m_hConfigThread != nullptr) CloseHandle(m_hConfigThread);
      m_hConfigThread = CreateThread(nullptr, 0, &CBVDialer::ThreadProc, this, 0, nullptr);
      if (m_hConfigThread != nullptr) {
        started = true;
      } else {
        // A failed CreateThread closes and clears the event, so the next connect tries again.
        CloseHandle(m_settings.configThreadStopEvent);
        m_settings.configThreadStopEvent = nullptr;
      }
    }
  }
  // Without the post-connect thread the connection is reported as it stands.
  if (!started) PostMessageW(m_hWnd, m_uRasDialEventMsg, BV_RASCS_Configured, 0);
  return 1;
}

// Initialize runs only until routes have been prepared once, but the address table is cached again
// on every dial, reconnects included.
bool CBVDialer::PrepareRoutingTables() {
  bool ready = m_bRoutesPrepared || m_ipForwardTable.Initialize();
  if (ready) ready = m_ipForwardTable.CacheIPAddressTable() != 0;
  if (!ready) {
    const _bstr_t text = LoadStatusText(kTextRoutingUnreadable);
    SetStatusText(text);
    m_bErrorReported = true;
    FireError(text, BV_ERROR_CATEGORY_GENERAL);
    U_LOG(U_LOG_ERROR, u"CBVDialer::OnRasCallback()", u"Could not read routing information");
    return false;
  }

  m_routeTable.Init();
  if (!m_routingTablePatcher.Init(&m_routeTable))
    U_LOG(U_LOG_ERROR, u"CBVDialer::OnRasCallback()", u"RoutingTablePatcher initialization failed");

  WriteConsoleAndLog(CString(u"IPv4 Routing table before modification"));
  m_ipForwardTable.LoadAndLogRouteTable(m_settings.vpnIPv4Address);
  WriteConsoleAndLog(CString(u"End of IPv4 routing table"));
  if (m_settings.IPv6) {
    WriteConsoleAndLog(CString(u"IPv6 Routing table before modification"));
    m_routingTablePatcher.LogRouteTable(AF_INET6);
    WriteConsoleAndLog(CString(u"End of IPv6 routing table"));
  }

  // The gateway itself must stay reachable outside the tunnel.
  if (!m_ipForwardTable.PatchRouteTable(FALSE, m_settings.tunnelIPv4, 0xFFFFFFFFu, m_settings.vpnIPv4Address, TRUE, 1,
                                        nullptr)) {
    if (m_bReconnecting) {
      U_LOG(U_LOG_WARNING, u"CBVDialer::OnRasCallback()", u"Failed set route to the Zeph server. Ignore");
    } else {
      U_LOG(U_LOG_ERROR, u"CBVDialer::OnRasCallback()", u"Failed set route to the Zeph server");
      const _bstr_t text = LoadStatusText(kTextGatewayRouteFailed);
      SetStatusText(text);
      m_bErrorReported = true;
      FireError(text, BV_ERROR_CATEGORY_GENERAL);
      return false;
    }
  }

  // An IPv6 tunnel host, recognised by a ':', gets an exclude route. A failure there is logged but
  // does not stop the connection.
  if (m_settings.tunnel_host_ip.Find(u':') >= 0) {
    const int result = m_routingTablePatcher.AddExcludeRoute(m_settings.tunnel_host_ip);
    if (result != 0)
      U_LOG(U_LOG_ERROR, u"CBVDialer::OnRasCallback",
            formatMessage(u"%1, %2, %3, %4", u"AddExcludeRoute failed (address,error,description)",
                          m_settings.tunnel_host_ip, result, SGetErrorMessage(static_cast<DWORD>(result))));
  }
  m_bRoutesPrepared = true;
  return true;
}
