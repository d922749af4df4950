// Watchers of one service's state through the service manager's status-change notifications.
//
// ServiceMonitor runs a worker thread that registers for the stopped and running states, takes
// each notification in its alertable wait and hands the pair (previous, current) to
// NotifyServiceChange: at once on a change, and once more when no change came for the quiet
// period (10 s) after it or after the start; then it waits without limit until the next change.
// ServiceRestartMonitor turns that into one subscriber call when the service has stopped for
// good (still stopped after the quiet period) or has come back up.
//
// Start and Stop are called by the owner's thread; NotifyServiceChange and the subscriber run
// on the worker thread. Threads are never killed: Stop signals the worker's stop event, which
// ends its wait; a worker still busy after the stop time-out is logged and asked to stop through
// the layer's thread stop, and Stop returns only once it has ended.
#pragma once

#include "base/cstring.h"
#include "base/sync.h"
#include "base/thread.h"
#include "platform/windows.h"

struct ServiceMonitorSettings {
  // The quiet period after a change (or the start) before NotifyServiceChange is called again.
  DWORD quietPeriodMs = 10000;
  // How long Stop waits for the worker before it reports it late and stops it.
  DWORD stopWaitMs = 5000;
  // The registration call; a test may put one that answers as a lagging client would.
  DWORD (*registerNotify)(SC_HANDLE service, DWORD mask, PSERVICE_NOTIFYW record) = NotifyServiceStatusChangeW;
};

class ServiceMonitor {
 public:
  using Settings = ServiceMonitorSettings;

  // Mask 9 (stopped or running), states 0; raises UException when an event cannot be made.
  explicit ServiceMonitor(const CString& serviceName, const Settings& settings = Settings());
  virtual ~ServiceMonitor();
  ServiceMonitor(const ServiceMonitor&) = delete;
  ServiceMonitor& operator=(const ServiceMonitor&) = delete;

  // Starts the worker; false (logged) when it cannot, for example because it still runs.
  bool Start();
  // Ends the worker (see above) and closes the service handles; harmless when not started.
  void Stop();

  const CString& serviceName() const { return m_serviceName; }

 protected:
  // Runs on the worker thread; the result is not used.
  virtual bool NotifyServiceChange(DWORD previousState, DWORD currentState) = 0;

 private:
  bool InitializeServiceHandle();
  void CloseServiceHandles();
  DWORD SubscribeForServiceNotification(DWORD mask);
  static void CALLBACK ServiceChangeCallback(PVOID parameter);
  static DWORD WINAPI RunClassProc(LPVOID parameter);
  DWORD RunObjProc();

  const Settings m_settings;
  // Read and written by the worker thread only (the notification runs on it), kept across
  // Stop and Start.
  DWORD m_previousState = 0;
  DWORD m_currentState = 0;
  const DWORD m_notifyMask = SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_RUNNING;
  const CString m_serviceName;
  SC_HANDLE m_scManager = nullptr;
  SC_HANDLE m_service = nullptr;
  SERVICE_NOTIFYW m_notify{};
  UEvent m_changeEvent;
  UEvent m_stopEvent;
  UThread m_thread;
};

class ServiceRestartMonitor : public ServiceMonitor {
 public:
  // Called on the worker thread with the subscriber's context; its result is not used.
  typedef bool (*SubscriberCallback)(void* context);

  explicit ServiceRestartMonitor(const CString& serviceName, const Settings& settings = Settings());
  // Stops the worker before anything it uses goes.
  ~ServiceRestartMonitor() override;

  // False (logged) without starting anything for a null callback or context.
  bool Start(SubscriberCallback callback, void* context);

 protected:
  bool NotifyServiceChange(DWORD previousState, DWORD currentState) override;

 private:
  SubscriberCallback m_callback = nullptr;
  void* m_context = nullptr;
  DWORD m_olderState = 0;
};
