/*
 * Two change sources share CNetworkChangeMonitor's fan-out: FireChangeNotifyEvent calls each
 * non-null subscriber's On_NetworkChanged after setting bCanRestartSNService.
 * CIpInterfaceChangeMonitor registers a callback through NotifyIpInterfaceChange, which the
 * platform calls on its own thread. CNetworkAddrChangeMonitor runs its own worker that keeps
 * re-arming an overlapped NotifyAddrChange and waits for its completion or a stop event. Both load
 * IPHLPAPI.DLL and bind their entry points in Init, which Start calls on first use; the library is
 * freed only in the destructor, after Stop.
 */
#include "location/network_change_monitor.h"

#include <cstring>
#include <exception>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/restart_flag.h"
#include "base/system_texts.h"

namespace {

const WCHAR kIpHelper[] = u"IPHLPAPI.DLL";

template <typename Proc>
Proc Bind(HMODULE library, const char* name) {
  // A library that failed to load yields a null entry point, so the failure shows up as a null
  // m_notify.
  return library ? reinterpret_cast<Proc>(reinterpret_cast<void*>(GetProcAddress(library, name))) : nullptr;
}

}  // namespace

void CNetworkChangeMonitor::FireChangeNotifyEvent() {
  static const WCHAR kFailure[] = u"CNetworkChangeMonitor::FireChangeNotifyEvent - exception";
  for (INetworkChangeNotifyHandler* handler : Snapshot(*m_list)) {
    if (!handler) continue;
    UException saved;
    try {
      U_LOG(U_LOG_DEBUG, u"CNetworkChangeMonitor::FireChangeNotifyEvent", u"Firing network event");
      // Set before every handler call, so it is set whenever at least one non-null subscriber is
      // told.
      bCanRestartSNService = true;
      handler->On_NetworkChanged();
    }
    U_CATCH_BOUNDARY(u"CNetworkChangeMonitor::FireChangeNotifyEvent", kFailure, saved)
  }
}

// ---- CIpInterfaceChangeMonitor

CIpInterfaceChangeMonitor::~CIpInterfaceChangeMonitor() {
  Stop();
  if (m_library) FreeLibrary(m_library);
}

bool CIpInterfaceChangeMonitor::Init() {
  static const WCHAR kFunction[] = u"CIpInterfaceChangeMonitor::Init";
  U_LOG(U_LOG_DEBUG, kFunction, u"ENTER");
  // Set before binding, so a failed Init is never retried; Start then returns false on the null
  // m_notify.
  m_initialised = true;
  // The library is loaded once and kept until the destructor frees it.
  if (!m_library) m_library = LoadLibraryW(kIpHelper);
  m_notify = Bind<NotifyIpInterfaceChangeProc>(m_library, "NotifyIpInterfaceChange");
  m_cancel = Bind<CancelMibChangeNotify2Proc>(m_library, "CancelMibChangeNotify2");
  if (!m_notify)
    U_LOG(U_LOG_ERROR, kFunction,
          SFormat(u"GetProcAddress failed: NotifyIpInterfaceChange. Error: %d", static_cast<int>(GetLastError())));
  U_LOG(U_LOG_DEBUG, kFunction, u"EXIT");
  return m_notify != nullptr;
}

bool CIpInterfaceChangeMonitor::Start() {
  static const WCHAR kFunction[] = u"CIpInterfaceChangeMonitor::Start";
  if (!m_initialised && !Init()) return false;
  if (!m_notify) return false;
  U_LOG(U_LOG_INFO, kFunction, u"Starting IP interface monitor");
  // Already registered: no second registration.
  if (m_handle) return true;
  // AF_UNSPEC watches IPv4 and IPv6 interfaces; FALSE asks for no initial notification, so only
  // real changes arrive.
  DWORD status = m_notify(AF_UNSPEC, InterfaceChangeCallback, this, FALSE, &m_handle);
  if (status != NO_ERROR) {
    // Cleared so Stop has nothing to cancel and a later Start registers again.
    m_handle = nullptr;
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Failed to start IP interface monitor. Error:%1", status));
    return false;
  }
  U_LOG(U_LOG_INFO, kFunction, u"IP interface monitor successfully started");
  return true;
}

void CIpInterfaceChangeMonitor::InterfaceChangeCallback(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE type) {
  U_LOG(U_LOG_DEBUG, u"CIpInterfaceChangeMonitor::InterfaceChangeCallback",
        formatMessage(u"Interface change notification. Type: %1", static_cast<int>(type)));
  // The context is the object Start passed as this.
  if (context) static_cast<CIpInterfaceChangeMonitor*>(context)->FireChangeNotifyEvent();
}

void CIpInterfaceChangeMonitor::Stop() {
  static const WCHAR kFunction[] = u"CIpInterfaceChangeMonitor::Stop";
  U_LOG(U_LOG_INFO, kFunction, u"Stopping IP interface monitor");
  if (!m_handle) return;
  // The cancel returns once no callback runs, so none reaches this object afterwards.
  if (m_cancel && m_cancel(m_handle) == NO_ERROR)
    U_LOG(U_LOG_INFO, kFunction, u"Successfully stopped IP interface monitor");
  else
    U_LOG(U_LOG_ERROR, kFunction, u"Failed to cancel IP interface monitor");
  // Cleared even when the cancel failed, so a later Start registers anew.
  m_handle = nullptr;
}

// ---- CNetworkAddrChangeMonitor

CNetworkAddrChangeMonitor::~CNetworkAddrChangeMonitor() {
  Stop();
  if (m_library) FreeLibrary(m_library);
}

bool CNetworkAddrChangeMonitor::Init() {
  // Same single-try rule as the interface source's Init.
  m_initialised = true;
  if (!m_library) m_library = LoadLibraryW(kIpHelper);
  m_notify = Bind<NotifyAddrChangeProc>(m_library, "NotifyAddrChange");
  m_cancel = Bind<CancelIPChangeNotifyProc>(m_library, "CancelIPChangeNotify");
  if (!m_notify)
    U_LOG(U_LOG_ERROR, u"CNetworkAddrChangeMonitor::Init",
          SFormat(u"GetProcAddress failed. Error: %d", static_cast<int>(GetLastError())));
  return m_notify != nullptr;
}

bool CNetworkAddrChangeMonitor::Start() {
  static const WCHAR kFunction[] = u"CNetworkChangeMonitor::Start";
  if (!m_initialised && !Init()) return false;
  if (!m_notify) return false;
  U_LOG(U_LOG_DEBUG, kFunction, u"Starting network monitor");
  if (m_thread.Running()) return true;
  // Auto-reset and created once per start; Stop closes it, so a restart creates a new one.
  if (!m_stopEvent) m_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  int error = m_thread.Start(this);
  if (error != 0) {
    U_LOG(U_LOG_ERROR, kFunction,
          SFormat(u"Error creating network monitor thread. _beginthreadex failed: errno = %d", error));
    return false;
  }
  return true;
}

DWORD CNetworkAddrChangeMonitor::Run() {
  static const WCHAR kFunction[] = u"CNetworkAddrChangeMonitor::Run";
  HANDLE changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED overlapped;
  memset(&overlapped, 0, sizeof overlapped);
  overlapped.hEvent = changed;
  WaitFailureBackoff backoff(m_timing);
  HANDLE notification = nullptr;
  DWORD rc = NO_ERROR;
  bool stopped = false;
  // Re-arms after each change; leaves when NotifyAddrChange returns anything other than
  // ERROR_IO_PENDING (rc is kept for the log) or once stopped.
  while (!stopped && (rc = m_notify(&notification, &overlapped)) == ERROR_IO_PENDING) {
    for (;;) {
      HANDLE events[2] = {changed, m_stopEvent};
      DWORD w = m_timing.wait(2, events, FALSE, INFINITE);
      if (w == WAIT_OBJECT_0) {
        backoff.Reset();
        FireChangeNotifyEvent();
        break;  // register for the next change
      }
      // Reached on the stop event too, where it falls through to the cancel below.
      if (w != WAIT_OBJECT_0 + 1) {
        U_LOG(U_LOG_ERROR, kFunction, SFormat(u"WaitForMultipleObjects failed.  Error: %d", static_cast<int>(GetLastError())));
        // The notification is still pending: wait for it again, after a pause, unless this
        // thread is asked to stop.
        if (!vemto_platform::ThreadStopRaised()) {
          backoff.Pause();
          continue;
        }
      }
      // The pending request refers to this frame's OVERLAPPED and event, so it is cancelled before
      // they go out of scope.
      if (m_cancel) m_cancel(&overlapped);
      stopped = true;
      break;
    }
  }
  // Not stopped means the loop ended on a failed registration.
  if (!stopped) U_LOG(U_LOG_ERROR, kFunction, SFormat(u"NotifyAddrChange failed.  Error: %d", static_cast<int>(rc)));
  CloseHandle(changed);
  return 0;
}

void CNetworkAddrChangeMonitor::Stop() {
  static const WCHAR kFunction[] = u"CNetworkChangeMonitor::Stop";
  U_LOG(U_LOG_DEBUG, kFunction, u"Stopping network monitor");
  if (m_thread.Running()) {
    // Ends the worker's wait at index 1, which cancels and returns.
    SetEvent(m_stopEvent);
    m_thread.Stop(m_timing.threadStopWaitMs, [] {
      U_LOG(U_LOG_WARNING, kFunction,
            u"Timed out waiting for network monitoring thread to finish. Terminating thread.");
    });
  }
  // Closed only after the worker has ended, so it never waits on a closed handle.
  if (m_stopEvent) CloseHandle(m_stopEvent);
  m_stopEvent = nullptr;
}
