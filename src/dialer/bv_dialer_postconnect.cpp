// After the RAS link is up: the link's addresses, the routing policy, and on a worker thread the
// host's configuration (the listener for excluded names, static host entries, DNS, the packet
// filter, the excluded names and the watch on the filter service's restarts). Also the dialer's
// three calls into the filter service and its reaction to the service's restart.
#include <string>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "dialer/add2hosts.h"
#include "dialer/bv_dialer.h"
#include "dialer/rpc_listener.h"
#include "platform/objbase.h"
#include "platform/utf.h"
#include "platform/winsock.h"

namespace {

// Status text of a failed routing patch; the service's resources carry none.
const UINT IDS_BV_ROUTING_PATCH_FAILED = 30262;
// The pause before the watch on the filter service starts (ms).
const DWORD kConfigPauseMs = 100;

ULONG InetAddr(LPCWSTR text) {
  const std::string narrow = vemto_platform::Utf16ToUtf8(text);
  return inet_addr(narrow.c_str());
}

bool IsEmpty(const _bstr_t& text) { return static_cast<LPCWSTR>(text) == nullptr || static_cast<LPCWSTR>(text)[0] == 0; }

}  // namespace

// ---- the filter service ------------------------------------------------------------------

int CBVDialer::SetExcludedDomainNames() {
  static const WCHAR kFunction[] = u"CBVDialer::SetExcludedDomainNames";
  if (IsEmpty(m_settings.ExcludeDomainNames)) return 1;
  if (!m_filterService.IsConnected()) {
    const LONG status = m_filterService.Connect();
    if (status != 0) {
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"UFilterService::Connect failed (error %1)", status));
      return 0;
    }
  }
  const LONG status = m_filterService.SetExcludedDomainNames(m_settings.ExcludeDomainNames);
  if (status != 0) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"UFilterService::SetExcludedDomainNames failed (error %1)", status));
    return 0;
  }
  return 1;
}

void CBVDialer::DynamicUpdatePacketFilterSet() {
  static const WCHAR kFunction[] = u"CBVDialer::DynamicUpdatePacketFilterSet";
  if (!m_filterService.IsConnected()) {
    const LONG status = m_filterService.Connect();
    if (status != 0) {
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"CBVDialer::DynamicUpdatePacketFilterSet Connect failed (error %1)", status));
      return;
    }
  }
  // Sent also when 0: the service then drops an earlier filter.
  const LONG status = m_filterService.DynamicUpdatePacketFilterSet(static_cast<LONG>(m_settings.dynamicUpdatePacketFilter));
  if (status != 0)
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"CBVDialer::DynamicUpdatePacketFilterSet failed (error %1)", status));
}

bool CBVDialer::DNSRelayProxyServiceRestarted(void* context) {
  if (context == nullptr) {
    U_LOG(U_LOG_ERROR, u"CBVDialer::DNSRelayProxyServiceRestarted", u"Callback context is NULL.");
    return false;
  }
  auto* dialer = static_cast<CBVDialer*>(context);
  return PostMessageW(dialer->m_hWnd, WM_BV_DNS_RELAY_PROXY_RESTARTED, 0, 0) != FALSE;
}

LRESULT CBVDialer::OnDNSRelayProxyServiceRestarted(UINT, WPARAM, LPARAM, BOOL&) {
  U_LOG(U_LOG_INFO, u"CBVDialer::OnDNSRelayProxyServiceRestarted", u"DNS Relay Proxy Service change notification received.");
  Disconnect();
  return 0;
}

// ---- the link is up --------------------------------------------------------------------------

int CBVDialer::OnRASConnected() {
  static const WCHAR kFunction[] = u"CBVDialer::OnRASConnected";
  RASPPPIPW projection{};
  projection.dwSize = sizeof projection;
  DWORD size = sizeof projection;
  const DWORD result = RasGetProjectionInfoW(m_hRasCon, RASP_PppIp, &projection, &size);
  if (result != 0 || projection.dwError != 0) {
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"Could not obtain IP address for PPP connection (result: %1, error: %2)", result,
                        projection.dwError));
    // The hang-up ends the reconnect state; a reconnect under way goes on until its limit.
    const bool reconnecting = m_bReconnecting;
    InternalDisconnect();
    if (reconnecting) {
      ++m_nReconnectAttempts;
      if (m_nReconnectAttempts < GetReconnectFailureRetrialCounter()) {
        m_bReconnecting = true;
        StartTimer(START_CONNECTION, kRedialDelayMs);
        return 0;
      }
      m_bReconnecting = false;
    }
    Failed();
    return 0;
  }

  m_bstrVPNAddress = _bstr_t(projection.szIpAddress);
  m_settings.vpnIPv4Address = InetAddr(projection.szIpAddress);
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"Assigned IP address for PPP connection - %1", projection.szIpAddress));
  m_settings.vpnServerIPv4Address = InetAddr(projection.szServerIpAddress);

  WriteConsoleAndLog(u"-------- IP Address Table --------");
  m_routingTablePatcher.LogIpAddrTable(0);
  WriteConsoleAndLog(u"---- End of IP Address Table -----");

  if (!PatchRouting(TRUE, FALSE)) {
    try {
      const _bstr_t text = LoadStatusText(IDS_BV_ROUTING_PATCH_FAILED);
      SetStatusText(text);
      m_bErrorReported = true;
      FireError(text, BV_ERROR_CATEGORY_GENERAL);
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Could not patch routing table (%1)", static_cast<LPCWSTR>(text)));
    } catch (...) {
      U_LOG(U_LOG_ERROR, kFunction, u"EXCEPTION caught: reporting the failed routing patch");
    }
    Failed();
    return 0;
  }

  WriteConsoleAndLog(u"Routing table successfully modified");
  WriteConsoleAndLog(u"New routing IPv4 table");
  m_ipForwardTable.LoadAndLogRouteTable(m_settings.vpnIPv4Address);
  WriteConsoleAndLog(u"End of routing IPv4 table");
  m_ipForwardTable.LogRemovedRoutes();
  if (m_settings.IPv6) {
    WriteConsoleAndLog(u"New routing IPv6 table");
    m_routingTablePatcher.LogRouteTable(AF_INET6);
    WriteConsoleAndLog(u"End of routing IPv6 table");
  }
  m_bConnected = true;
  return 1;
}

DWORD WINAPI CBVDialer::ThreadProc(LPVOID context) {
  static const WCHAR kFunction[] = u"CBVDialer::ThreadProc";
  auto* dialer = static_cast<CBVDialer*>(context);
  if (dialer == nullptr) return static_cast<DWORD>(-1);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Set by the cleanup before it waits for this thread; kept until the thread has ended.
  const HANDLE stopEvent = dialer->m_settings.configThreadStopEvent;
  StartRpcListener(dialer->m_hWnd);
  dialer->PatchHosts(TRUE);
  if (dialer->m_settings.EnforceDNSOrder) dialer->PatchDNSSettings(TRUE, TRUE);
  dialer->DynamicUpdatePacketFilterSet();
  dialer->SetExcludedDomainNames();
  const DWORD paused = stopEvent != nullptr ? WaitForSingleObject(stopEvent, kConfigPauseMs) : (Sleep(kConfigPauseMs), WAIT_TIMEOUT);
  if (paused != WAIT_TIMEOUT) {
    // The connection is being taken down: it is not to be reported as configured.
    U_LOG(U_LOG_INFO, kFunction, u"stopped");
    CoUninitialize();
    return 0;
  }
  dialer->m_serviceRestartMonitor.Start(&CBVDialer::DNSRelayProxyServiceRestarted, dialer);
  PostMessageW(dialer->m_hWnd, dialer->m_uRasDialEventMsg, BV_RASCS_Configured, 0);
  U_LOG(U_LOG_INFO, kFunction, u"done");
  CoUninitialize();
  return 0;
}

// ---- DNS and host entries --------------------------------------------------------------------

int CBVDialer::PatchDNSSettings(BOOL apply, BOOL connectFirst) {
  static const WCHAR kFunction[] = u"CBVDialer::PatchDNSSettings";
  DialerSettings& s = m_settings;
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"DNS servers %1", static_cast<LPCWSTR>(s.DNS)));
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"DNSv6 servers %1", static_cast<LPCWSTR>(s.DNS6)));
  if (IsEmpty(s.DNS) && IsEmpty(s.DNS6)) {
    U_LOG(U_LOG_INFO, kFunction, u"DNS is not configured");
    s.EnforceDNSOrder = false;
    return 0;
  }
  // Everything through the tunnel with a suffix of its own: the adapters' suffixes are left out.
  const CHAR suffixFlag = !IsEmpty(s.DNSSuffix) && s.SplitTunneling == 2 ? 0 : 1;
  const bool useService = connectFirst ? m_filterService.Connect() == 0 : m_filterService.IsConnected();

  if (useService) {
    if (apply) {
      if (!IsEmpty(s.DNSSuffix)) m_filterService.InsertVPNDNSSuffix(s.DNSSuffix, suffixFlag);
      if (IsEmpty(s.DNS_SPLIT)) return 1;
      CString servers;
      if (!IsEmpty(s.DNS)) servers = CString(static_cast<LPCWSTR>(s.DNS));
      if (!IsEmpty(s.DNS6)) {
        if (servers.GetLength() > 0) servers += u";";
        servers += static_cast<LPCWSTR>(s.DNS6);
      }
      U_LOG(U_LOG_INFO, kFunction,
            formatMessage(u"DNS Servers and Access Patterns %1 %2", servers, static_cast<LPCWSTR>(s.DNS_SPLIT)));
      return m_filterService.SetVPNDNSAccessPattern(servers, s.DNS_SPLIT) == 0 ? 1 : 0;
    }
    if (!IsEmpty(s.DNSSuffix)) m_filterService.RemoveVPNDNSSuffix();
    if (!IsEmpty(s.DNS_SPLIT)) return m_filterService.RemoveVPNDNSAccessPattern() == 0 ? 1 : 0;
    return 1;
  }

  // Without the service only the first IPv4 server and the suffix reach the system's settings.
  int result = m_dnsRegistry.PatchDNSServers(s.DNS, m_bstrVPNAddress, apply);
  if (!IsEmpty(s.DNSSuffix)) result |= m_dnsRegistry.InsertDNSSuffix(s.DNSSuffix, apply, suffixFlag);
  if (!apply) {
    s.DNS = _bstr_t();
    s.DNSSuffix = _bstr_t();
  }
  return result;
}

DWORD WINAPI CBVDialer::PatchDNSSettingsThreadProc(LPVOID context) {
  auto* dialer = static_cast<CBVDialer*>(context);
  if (dialer == nullptr) {
    U_LOG(U_LOG_ERROR, u"CBVDialer::PatchDNSSettingsThreadProc", u"Invalid context pointer");
    return static_cast<DWORD>(-1);
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int result = dialer->PatchDNSSettings(TRUE, FALSE);
  if (dialer->m_hDNSChangeEvent != nullptr) {
    CloseHandle(dialer->m_hDNSChangeEvent);
    dialer->m_hDNSChangeEvent = nullptr;
  }
  // The thread's own handle stays: the timer tick reaps it once the thread has ended, or the
  // cleanup waits on it and closes it. Closing it here could close it under their wait.
  CoUninitialize();
  return static_cast<DWORD>(result);
}

int CBVDialer::PatchHosts(BOOL add) {
  static const WCHAR kFunction[] = u"CBVDialer::PatchHosts";
  if (IsEmpty(m_settings.Add2Hosts)) return 1;
  try {
    std::vector<HostPair> pairs;
    const bool complete = SplitHostPairs(m_settings.Add2Hosts, pairs);
    for (const HostPair& pair : pairs) {
      if (!pair.usable) {
        U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"skip improper host (%1, %2)", pair.host, pair.address));
        continue;
      }
      // The client reports its own failures.
      if (add) {
        if (m_filterService.Connect() == 0) m_filterService.AddStaticEntry(pair.host, pair.address);
      } else if (m_filterService.IsConnected()) {
        m_filterService.RemoveStaticEntry(pair.host, pair.address);
      }
    }
    if (!complete) U_LOG(U_LOG_ERROR, kFunction, u"invalid format");
  } catch (const UException& e) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"EXCEPTION caught: CBVDialer::PatchHosts EXCEPTION\n%1", e.what()));
  } catch (const std::exception& e) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"EXCEPTION caught: CBVDialer::PatchHosts EXCEPTION\n%1", e.what()));
  }
  if (!add) m_settings.Add2Hosts = _bstr_t();
  return 1;
}
