/*
 * Watches one service through the service manager's one-shot status-change registrations. The
 * worker thread opens the service, registers a record whose context points back at the monitor,
 * and waits alertably so the registered callback can run on it. The callback only stores the
 * reported state and sets the change event. The loop then compares that state with the last one it
 * passed on, calls NotifyServiceChange, registers again and sets the next wait time.
 * ServiceRestartMonitor narrows the (previous, current) pairs down to subscriber calls, using one
 * extra remembered state.
 */
#include "location/service_monitor.h"

#include <cstring>

#include "base/message_format.h"
#include "base/system_texts.h"

namespace {
const DWORD kScManagerAccess = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;  // 5
const DWORD kBadArguments = 160;  // ERROR_BAD_ARGUMENTS: no service handle to register on
}  // namespace

ServiceMonitor::ServiceMonitor(const CString& serviceName, const Settings& settings)
    : m_settings(settings), m_serviceName(serviceName), m_changeEvent(false, false), m_stopEvent(false, false) {}

ServiceMonitor::~ServiceMonitor() { Stop(); }

bool ServiceMonitor::Start() {
  // A stop signalled for a worker that had already ended on its own must not end the next one.
  m_stopEvent.reset();
  // RunClassProc gets this object back as its parameter, so the monitor must outlive the worker;
  // both destructors call Stop for that reason.
  if (!m_thread.run(RunClassProc, this)) {
    U_LOG(U_LOG_ERROR, u"ServiceMonitor::Start",
          formatMessage(u"Failed to start service change monitor for (%1).", m_serviceName));
    return false;
  }
  return true;
}

void ServiceMonitor::Stop() {
  const WCHAR kFunction[] = u"ServiceMonitor::Stop";
  // Signalling only a running worker keeps Stop harmless when the monitor was never started or
  // when Stop runs a second time from the base destructor after ServiceRestartMonitor's own call.
  if (m_thread.isRunning()) {
    m_stopEvent.set();
    U_LOG(U_LOG_INFO, kFunction, u"Waiting for working thread to exit.");
    if (!m_thread.wait(m_settings.stopWaitMs)) {
      const DWORD tid = m_thread.getThreadId();
      U_LOG(U_LOG_WARNING, kFunction,
            formatMessage(u"The thread is not responding (TID: %1, timeout in msec: %2)", tid, m_settings.stopWaitMs));
      // Not killed: its blocking calls return from now on, and this waits until it has ended.
      if (m_thread.terminate(static_cast<DWORD>(-1)))
        U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"The thread has been terminated (TID: %1)", tid));
      else
        U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Failed to terminate thread (TID: %1)", tid));
    }
  }
  // This runs only after the worker has been waited for, because the worker reads these handles
  // and the record.
  CloseServiceHandles();
}

bool ServiceMonitor::InitializeServiceHandle() {
  // An open handle is reused; a new one is opened only after CloseServiceHandles has set it back
  // to null.
  if (m_service) return true;
  m_scManager = OpenSCManagerW(nullptr, nullptr, kScManagerAccess);
  if (m_scManager) m_service = OpenServiceW(m_scManager, m_serviceName, SERVICE_QUERY_STATUS);
  if (m_scManager && m_service) return true;
  const CString error = SGetLastErrorMessage();
  U_LOG(U_LOG_ERROR, u"ServiceMonitor::InitializeServiceHandle",
        formatMessage(u"Failed to open service (%1). (Error: %2)", m_serviceName, error));
  // When either open fails, whichever handle did open is closed, so the pair is either both set or
  // both null.
  CloseServiceHandles();
  return false;
}

void ServiceMonitor::CloseServiceHandles() {
  if (m_service) {
    CloseServiceHandle(m_service);
    m_service = nullptr;
  }
  if (m_scManager) {
    CloseServiceHandle(m_scManager);
    m_scManager = nullptr;
  }
  memset(&m_notify, 0, sizeof m_notify);
}

DWORD ServiceMonitor::SubscribeForServiceNotification(DWORD mask) {
  const WCHAR kFunction[] = u"ServiceMonitor::SubscribeForServiceNotification";
  if (!InitializeServiceHandle()) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Service (%1) handle is NULL", m_serviceName));
    return kBadArguments;
  }
  // Each registration gets a freshly filled record, and the callback finds the monitor only
  // through pContext.
  auto prepare = [this] {
    memset(&m_notify, 0, sizeof m_notify);
    m_notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    m_notify.pfnNotifyCallback = ServiceChangeCallback;
    m_notify.pContext = this;
  };
  prepare();
  DWORD status = m_settings.registerNotify(m_service, mask, &m_notify);
  // A lagging client is answered by reopening both handles and registering once more on the new
  // handle; a second failure is logged and returned, with no further retry.
  if (status == ERROR_SERVICE_NOTIFY_CLIENT_LAGGING) {
    CloseServiceHandles();
    if (!InitializeServiceHandle()) {
      U_LOG(U_LOG_ERROR, kFunction, u"Service handle is NULL");
      return kBadArguments;
    }
    prepare();
    status = m_settings.registerNotify(m_service, mask, &m_notify);
    if (status != ERROR_SUCCESS)
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"Failed to register for service status change notifications. Error (%1)",
                          SGetErrorMessage(status)));
  }
  if (status == ERROR_SUCCESS)
    U_LOG(U_LOG_INFO, kFunction,
          formatMessage(u"Subscribed for service (%1) change notifications. Mask (%2).", m_serviceName, mask));
  return status;
}

// Runs on the worker thread inside its alertable wait. It stores the state before it sets the
// event, so the loop reads the new value once the wait returns WAIT_OBJECT_0.
void CALLBACK ServiceMonitor::ServiceChangeCallback(PVOID parameter) {
  const WCHAR kFunction[] = u"ServiceMonitor::ServiceChangeCallback";
  if (!parameter) {
    U_LOG(U_LOG_ERROR, kFunction, u"pParameter is null.");
    return;
  }
  auto* record = static_cast<PSERVICE_NOTIFYW>(parameter);
  if (!record->pContext) {
    U_LOG(U_LOG_ERROR, kFunction, u"pContext is null.");
    return;
  }
  auto* self = static_cast<ServiceMonitor*>(record->pContext);
  self->m_currentState = record->ServiceStatus.dwCurrentState;
  self->m_changeEvent.set();
}

DWORD WINAPI ServiceMonitor::RunClassProc(LPVOID parameter) {
  if (!parameter) {
    U_LOG(U_LOG_ERROR, u"ServiceMonitor::RunClassProc", u"lpParameter is null.");
    return 0;
  }
  return static_cast<ServiceMonitor*>(parameter)->RunObjProc();
}

DWORD ServiceMonitor::RunObjProc() {
  const WCHAR kFunction[] = u"ServiceMonitor::RunObjProc";
  if (!InitializeServiceHandle()) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"Failed to open service handle (%1). Exiting thread.", m_serviceName));
    return 0;
  }
  if (SubscribeForServiceNotification(m_notifyMask) != ERROR_SUCCESS) {
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"Subscription for service (%1) change notification failed. Exiting thread.", m_serviceName));
    return 0;
  }
  // The first wait is bounded, so a timeout follows the start. For example, a running service
  // reports (0, running) at once and then (running, running) after the quiet period.
  DWORD waitMs = m_settings.quietPeriodMs;
  const HANDLE handles[] = {m_changeEvent.getHandle(), m_stopEvent.getHandle()};
  for (;;) {
    const DWORD result = WaitForMultipleObjectsEx(2, handles, FALSE, waitMs, TRUE);
    if (result == WAIT_OBJECT_0) {
      U_LOG(U_LOG_INFO, kFunction,
            formatMessage(u"Service (%1) change notification received. Previous state (%2), Current state (%3).",
                          m_serviceName, m_previousState, m_currentState));
      // Only a real change is passed on and restarts the quiet period. A repeated state just
      // registers again.
      if (m_previousState != m_currentState) {
        NotifyServiceChange(m_previousState, m_currentState);
        m_previousState = m_currentState;
        waitMs = m_settings.quietPeriodMs;
      }
      // A registration answers only once, so it is renewed after every notification; its result is
      // not checked here.
      SubscribeForServiceNotification(m_notifyMask);
    } else if (result == WAIT_OBJECT_0 + 1) {
      U_LOG(U_LOG_INFO, kFunction, u"Received stop event. Exiting thread.");
      break;
    } else if (result == WAIT_IO_COMPLETION) {
      U_LOG(U_LOG_INFO, kFunction, u"The wait was ended by asynchronous procedure calls queued to the thread.");
    } else if (result == WAIT_TIMEOUT) {
      U_LOG(U_LOG_INFO, kFunction,
            formatMessage(u"Service (%1) change timeout event received. Previous state (%2), Current state (%3).",
                          m_serviceName, m_previousState, m_currentState));
      // On a timeout the pair is unchanged, for example (stopped, stopped) after a lasting stop.
      // The wait then has no limit until the next change.
      NotifyServiceChange(m_previousState, m_currentState);
      waitMs = INFINITE;
    } else {
      const CString error = SGetLastErrorMessage();
      U_LOG(U_LOG_ERROR, kFunction,
            formatMessage(u"Unhandled return code (%1). (Error: %2). Exiting thread.", result, error));
      break;
    }
  }
  U_LOG(U_LOG_DEBUG, kFunction, u"Exit");
  return 0;
}

ServiceRestartMonitor::ServiceRestartMonitor(const CString& serviceName, const Settings& settings)
    : ServiceMonitor(serviceName, settings) {}

ServiceRestartMonitor::~ServiceRestartMonitor() {
  Stop();
  m_callback = nullptr;
  m_context = nullptr;
}

bool ServiceRestartMonitor::Start(SubscriberCallback callback, void* context) {
  const WCHAR kFunction[] = u"ServiceRestartMonitor::Start";
  m_callback = callback;
  m_context = context;
  if (!callback) {
    U_LOG(U_LOG_ERROR, kFunction, u"Subscriber callback is NULL");
    return false;
  }
  if (!context) {
    U_LOG(U_LOG_ERROR, kFunction, u"Service change subscriber context is NULL");
    return false;
  }
  return ServiceMonitor::Start();
}

bool ServiceRestartMonitor::NotifyServiceChange(DWORD previousState, DWORD currentState) {
  const WCHAR kFunction[] = u"ServiceRestartMonitor::NotifyServiceChange";
  if (!m_callback) {
    U_LOG(U_LOG_ERROR, kFunction, u"Callback function is null");
    return false;
  }
  if (!m_context) {
    U_LOG(U_LOG_ERROR, kFunction, u"Callback context is null");
    return false;
  }
  // older is the previous state from the call before this one. Trace: (running, stopped) passes
  // nothing, then the timeout's (stopped, stopped) sees older = running and calls the subscriber.
  // (stopped, running) calls at once, whatever came before.
  const DWORD older = m_olderState;
  m_olderState = previousState;
  if (currentState == SERVICE_STOPPED) {
    if (previousState != SERVICE_STOPPED || older != SERVICE_RUNNING) return true;
    U_LOG(U_LOG_INFO, kFunction, formatMessage(u"Notify subscriber (%1) SERVICE_STOPPED", serviceName()));
  } else if (currentState == SERVICE_RUNNING) {
    if (previousState != SERVICE_STOPPED) return true;
    U_LOG(U_LOG_INFO, kFunction, formatMessage(u"Notify subscriber (%1) SERVICE_RUNNING", serviceName()));
  } else {
    return true;
  }
  return m_callback(m_context);
}
