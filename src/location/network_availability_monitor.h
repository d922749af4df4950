// CNetworkAvailabilityMonitor: waits for network changes to settle, then runs the network
// location test on its own thread and tells its subscribers where the machine stands.
#pragma once

#include <atomic>
#include <memory>

#include "base/virtual_run.h"
#include "location/monitor_thread.h"
#include "location/network_change_monitor.h"
#include "location/network_location.h"
#include "location/notify_list.h"

class INetworkAvailabilityChangedHandler {
 public:
  // The result of one location test: kLocationNotTested, kLocationRemote or kLocationLocal.
  virtual void On_NetworkLocation(int location) = 0;
  // Just before every location test.
  virtual void On_LocationTestStarting() = 0;
  // A network change has settled (the network was quiet for the settle period); a test follows.
  virtual void On_NetworkSettled() = 0;

 protected:
  ~INetworkAvailabilityChangedHandler() = default;
};

class CNetworkAvailabilityMonitor : public INetworkChangeNotifyHandler,
                                    public CNotifyList<INetworkAvailabilityChangedHandler>,
                                    public IVirtualRun {
 public:
  // The test is not owned; it may also be given later with SetLocationTest.
  explicit CNetworkAvailabilityMonitor(INetworkLocationTest* test = nullptr,
                                       const NetworkMonitorTiming& timing = NetworkMonitorTiming());
  // The owner stops a running monitor before destroying it; this stops it too, to be safe.
  ~CNetworkAvailabilityMonitor() override;

  // Signals the worker that the network changed; FALSE when the monitor does not run.
  BOOL On_NetworkChanged() override;
  // Set before Start; stays set while the monitor runs.
  virtual void SetLocationTest(INetworkLocationTest* test);
  // Starts the change source and the worker; with firstRun the worker tests at once. True when
  // it runs (also when it already did); false without a location test or without a thread.
  virtual bool Start(DWORD firstRun);
  // Asks the worker for one more test pass; FALSE when the monitor does not run.
  virtual bool RequestLocationTest();
  // Ends the worker and the change source; the monitor can be started again.
  virtual void Stop();
  DWORD Run() override;

 private:
  enum Event { kTestStarting = 1, kNotTested = 2, kLocal = 3, kRemote = 4, kSettled = 5 };
  void FireEvent(int code);
  void TestPass();
  // True when the network stayed quiet for the settle period; false on the terminate event.
  bool WaitForConnectionToSettle(WaitFailureBackoff& backoff);
  // Stops and destroys the change source and closes the events.
  void ReleaseSourceAndEvents();

  NetworkMonitorTiming m_timing;
  // Replaced by the owner while the worker may be testing.
  std::atomic<INetworkLocationTest*> m_test;
  std::unique_ptr<CNetworkChangeMonitor> m_source;
  MonitorWorkerThread m_thread;
  // Created by Start and closed by Stop. Handles are never reused, so a signal that comes late
  // through a closed one is lost, never misdirected.
  std::atomic<HANDLE> m_changed{nullptr};
  std::atomic<HANDLE> m_terminate{nullptr};
  std::atomic<HANDLE> m_testRequest{nullptr};
  std::atomic<DWORD> m_firstRun{1};
};
