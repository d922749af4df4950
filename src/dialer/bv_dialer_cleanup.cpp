// Disconnect and cleanup: hanging up, waiting for RAS to let go of the connection, ending the
// worker threads and putting back every change the connection made.
#include "adapter/vpn_driver_helper.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "dialer/bv_dialer.h"
#include "platform/module.h"
#include "platform/objbase.h"
#include "platform/wininet.h"

namespace {

const WCHAR kConnectionsKey[] = u"Software\\Microsoft\\windows\\CurrentVersion\\Internet Settings\\Connections";
const WCHAR kLanConnection[] = u"LAN Connection";
// Status text shown once a connection has ended; the service's resources carry none.
const UINT IDS_BV_DISCONNECTED = 8194;

// Waits for a thread for up to `ms` on the calling (window) thread while answering messages
// other threads send to its windows: a route request from the listener must not wait for the
// end of a cleanup that waits for the listener's call. Posted messages stay queued.
DWORD WaitAnsweringSends(HANDLE thread, DWORD ms) {
  const ULONGLONG deadline = GetTickCount64() + ms;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    const DWORD result = MsgWaitForMultipleObjects(1, &thread, FALSE, left, QS_SENDMESSAGE);
    if (result != WAIT_OBJECT_0 + 1) return result;
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // runs the sent messages, removes nothing
  }
}

// Waits for a worker thread in two steps. Threads are not killed here: one still running after
// `ms` is logged with `lateText`, asked to stop (its waits, sleeps and socket calls return from
// then on) and waited for until it has ended, since it works on the dialer's members.
void EndWorkerThread(HANDLE& thread, DWORD ms, LPCWSTR function, LPCWSTR lateText, bool answerSends) {
  if (thread == nullptr) return;
  const DWORD waited = answerSends ? WaitAnsweringSends(thread, ms) : WaitForSingleObject(thread, ms);
  if (waited != WAIT_OBJECT_0) {
    U_LOG(U_LOG_WARNING, function, lateText);
    vemto_platform::RaiseThreadStop(thread);
    // The caller's own stop must not end this wait early.
    vemto_platform::IgnoreStopSignal keepWaiting;
    if (answerSends)
      WaitAnsweringSends(thread, INFINITE);
    else
      WaitForSingleObject(thread, INFINITE);
  }
  CloseHandle(thread);
  thread = nullptr;
}

typedef BOOL(WINAPI* InternetSetOptionFn)(HINTERNET, DWORD, LPVOID, DWORD);

}  // namespace

HRESULT CBVDialer::Disconnect() {
  U_LOG(U_LOG_INFO, u"CBVDialer::Disconnect", u"enter");
  Sleep(100);
  m_bDisconnectRequested = true;
  HRESULT result = S_OK;
  int code = 0;
  UException saved;
  try {
    result = InternalDisconnect();
    m_serviceRestartMonitor.Stop();
  }
  U_CATCH_BOUNDARY_RESULT(u"CBVDialer::Disconnect", u"CBVDialer::Disconnect:Exception!!!", saved, code)
  try {
    OnDisconnected();
  }
  U_CATCH_BOUNDARY_RESULT(u"CBVDialer::Disconnect", u"CBVDialer::Disconnect:OnDisconnect:Exception!!!", saved, code)
  U_LOG(U_LOG_INFO, u"CBVDialer::Disconnect", u"exit");
  return code != 0 ? DISP_E_EXCEPTION : result;
}

HRESULT CBVDialer::InternalDisconnect() {
  int code = 0;
  UException saved;
  try {
    if (IsWindow()) {
      StopTimer(CHECK_CONNECTION);
      StopTimer(START_CONNECTION);
    }
    m_bConnected = false;
    m_bReconnecting = false;
    // A handler run by the message pump below may forget the handle: the wait keeps its own.
    const HRASCONN connection = m_hRasCon;
    if (connection == nullptr) return 0;
    const void* shown = static_cast<const void*>(connection);
    U_LOG(U_LOG_INFO, u"CBVDialer::InternalDisconnect", formatMessage(u"about to call RasHangUp (m_hRasCon) %1", shown));
    const DWORD hangUp = m_pfnRasHangUp(connection);
    U_LOG(U_LOG_INFO, u"CBVDialer::InternalDisconnect",
          formatMessage(u"RasHangUp() complete (m_hRasCon, dwRet) %1, %2", shown, hangUp));
    if (hangUp != 0) {
      U_LOG(U_LOG_WARNING, u"CBVDialer::InternalDisconnect",
            formatMessage(u"RasHangUp() failed. Continuing after setting handle to NULL. (m_hRasCon, dwRet) %1, %2",
                          shown, hangUp));
      m_hRasCon = nullptr;
      return 0;
    }
    bool released = false;
    int succeeded = 0;
    for (int poll = 0; poll < 100 && !released; ++poll) {
      if (poll == 0)
        U_LOG(U_LOG_INFO, u"CBVDialer::InternalDisconnect",
              formatMessage(u"Waiting for RAS subsytem to cleanup connection after RasHangup on handle %1.", shown));
      RASCONNSTATUSW status{};
      status.dwSize = sizeof status;
      if (RasGetConnectStatusW(connection, &status) != 0) {
        released = true;
        break;
      }
      ++succeeded;
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      Sleep(100);
    }
    if (released) {
      if (succeeded > 0)
        U_LOG(U_LOG_INFO, u"CBVDialer::InternalDisconnect",
              formatMessage(u"RAS subsytem cleanup succeeded for handle %1.", shown));
    } else {
      U_LOG(U_LOG_WARNING, u"CBVDialer::InternalDisconnect",
            formatMessage(u"RAS subsytem cleanup failed for handle %1. Setting handle to NULL", shown));
    }
    m_hRasCon = nullptr;
    return 0;
  }
  U_CATCH_BOUNDARY_RESULT(u"CBVDialer::InternalDisconnect", u"CBVDialer::InternalDisconnect:Exception!!!", saved,
                          code)
  return code != 0 ? DISP_E_EXCEPTION : 0;
}

LRESULT CBVDialer::OnDisconnected() {
  U_LOG(U_LOG_INFO, u"CBVDialer::OnDisconnected", u"Enter");
  if (m_bConnected) InternalDisconnect();
  m_dwRasState = RASCS_Disconnected;
  SetStatusText(LoadStatusText(IDS_BV_DISCONNECTED));
  Cleanup();
  if (!m_bErrorReported && !m_bDisconnectFired) {
    m_bDisconnectFired = true;
    if (m_pEvents != nullptr) m_pEvents->Fire_OnDisconnected();
  }
  U_LOG(U_LOG_INFO, u"CBVDialer::OnDisconnected", u"Exit");
  return 0;
}

void CBVDialer::Cleanup() {
  U_LOG(U_LOG_INFO, u"CBVDialer::Cleanup", u"enter");
  // From here until the end route requests are refused (see ProcessWindowMessage), and the
  // listener refuses new calls before any route is restored.
  const bool nested = m_bCleanupRunning;
  m_bCleanupRunning = true;
  ShutdownListener();
  if (m_settings.configThreadStopEvent != nullptr) SetEvent(m_settings.configThreadStopEvent);
  EndWorkerThread(m_hConfigThread, kWorkerThreadWaitMs, u"CBVDialer::Cleanup",
                  u"Finalizing thread is still running. Terminating", true);
  EndWorkerThread(m_hInitThread, kWorkerThreadWaitMs, u"CBVDialer::Cleanup",
                  u"Initialization thread is still running. Terminating", true);
  if (m_settings.configThreadStopEvent != nullptr) {
    CloseHandle(m_settings.configThreadStopEvent);
    m_settings.configThreadStopEvent = nullptr;
  }
  m_routingTablePatcher.RestoreAllRoutingChanges(0);
  m_ipForwardTable.RestoreRouteTable(0);

  HANDLE cleanupThread = CreateThread(nullptr, 0, CleanupThreadProc, this, 0, nullptr);
  if (cleanupThread == nullptr) {
    U_LOG(U_LOG_ERROR, u"CBVDialer::Cleanup",
          formatMessage(u"Failed to start cleanup thread (error: %1)", GetLastError()));
  } else if (WaitAnsweringSends(cleanupThread, kCleanupThreadWaitMs) != WAIT_OBJECT_0) {
    U_LOG(U_LOG_WARNING, u"CBVDialer::Cleanup", u"Cleanup thread is still running. Terminating");
    vemto_platform::RaiseThreadStop(cleanupThread);
    vemto_platform::IgnoreStopSignal keepWaiting;
    WaitAnsweringSends(cleanupThread, INFINITE);
    U_LOG(U_LOG_WARNING, u"CBVDialer::Cleanup", u"Cleanup thread terminated");
  }
  if (cleanupThread != nullptr) CloseHandle(cleanupThread);

  if (UVPNDriverHelper* driver = UVPNDriverHelper::GetInstance(FALSE)) {
    const int closed = driver->CloseDevice();
    U_LOG(U_LOG_INFO, u"CBVDialer::Cleanup", formatMessage(u"device closed. (%1)", closed));
  }
  m_bCleanupRunning = nested;
  U_LOG(U_LOG_INFO, u"CBVDialer::Cleanup", u"exit");
}

DWORD WINAPI CBVDialer::CleanupThreadProc(LPVOID context) {
  auto* dialer = static_cast<CBVDialer*>(context);
  if (dialer == nullptr) {
    U_LOG(U_LOG_ERROR, u"CBVDialer::CleanupThreadProc", u"Invalid context pointer");
    return static_cast<DWORD>(-1);
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  DialerSettings& settings = dialer->m_settings;
  EndWorkerThread(dialer->m_hDNSPatchThread, kWorkerThreadWaitMs, u"CBVDialer::CleanupThreadProc",
                  u"DNS patching thread is already running. Terminating", false);

  HKEY key = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, KEY_READ | KEY_WRITE, &key);
  U_LOG(U_LOG_INFO, u"CBVDialer::CleanupThreadProc", formatMessage(u"RegOpenKey() %1 %2", kConnectionsKey, opened));
  if (opened == ERROR_SUCCESS) {
    bool restoreCalled = false;
    const WCHAR* name = settings.proxyConnectionName;
    if (name != nullptr && name[0] != 0 && CString(name) != CString(kLanConnection)) {
      dialer->RestoreValue(key, name);
      restoreCalled = true;
    }
    RegCloseKey(key);
    if (restoreCalled) dialer->UInternetOptionRefresh();
  }

  if (dialer->m_filterService.IsConnected()) dialer->m_filterService.FltServiceRemoveExcludedDomainNames();
  settings.ExcludeDomainNames = _bstr_t();
  if (settings.EnforceDNSOrder) {
    if (dialer->m_hDNSChangeEvent != nullptr) {
      CloseHandle(dialer->m_hDNSChangeEvent);
      dialer->m_hDNSChangeEvent = nullptr;
    }
    if (dialer->m_hTcpipParametersKey != nullptr) {
      RegCloseKey(dialer->m_hTcpipParametersKey);
      dialer->m_hTcpipParametersKey = nullptr;
    }
    dialer->PatchDNSSettings(FALSE, FALSE);
    settings.EnforceDNSOrder = false;
  }
  dialer->PatchHosts(FALSE);
  StopRpcListener(true);
  CoUninitialize();
  U_LOG(U_LOG_INFO, u"CBVDialer::CleanupThreadProc", u"finished");
  return 0;
}

bool CBVDialer::RestoreValue(HKEY hKey, LPCWSTR valueName) {
  UException saved;
  try {
    if (RestoreRegistryValueFromBackup(hKey, valueName)) return true;
    U_LOG(U_LOG_ERROR, u"CBVDialer::RestoreValue",
          formatMessage(u"Cannot set internet options (error: %1)", GetLastError()));
  }
  U_CATCH_BOUNDARY(u"CBVDialer::RestoreValue", u"CBVDialer::RestoreValue::EXCEPTION!!!", saved)
  return false;
}

bool CBVDialer::UInternetOptionRefresh() {
  // The HTTP client is bound by name, as on a system where it may be missing.
  HMODULE library = LoadLibraryW(u"Wininet.dll");
  auto setOption = library != nullptr
                       ? reinterpret_cast<InternetSetOptionFn>(
                             reinterpret_cast<void*>(GetProcAddress(library, "InternetSetOptionW")))
                       : nullptr;
  BOOL refreshed = FALSE;
  if (setOption != nullptr) {
    setOption(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    refreshed = setOption(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  }
  if (!refreshed)
    U_LOG(U_LOG_ERROR, u"CBVDialer::UInternetOptionRefresh",
          formatMessage(u"Cannot set internet options (error: %1)", GetLastError()));
  return refreshed != FALSE;
}
