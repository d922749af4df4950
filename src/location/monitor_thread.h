// What the monitors' worker threads share: their periods, the pause after a failed wait, and
// the thread itself with its cooperative stop.
#pragma once

#include "base/virtual_run.h"
#include "platform/windows.h"

struct NetworkMonitorTiming {
  // How long the network must stay quiet before a change counts as settled.
  DWORD settleMs = 10000;
  // How long a stop waits for a worker thread before leaving it.
  DWORD threadStopWaitMs = 5000;
  // The pause after a failed wait: the first, doubled after each further failure up to the last.
  DWORD firstRetryMs = 100;
  DWORD lastRetryMs = 5000;
  // The workers' wait for their events (a test may put one that fails).
  DWORD (*wait)(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) = WaitForMultipleObjects;
};

// A wait that fails tends to fail again at once: the worker pauses before it waits again, so a
// lasting fault costs no processor time.
class WaitFailureBackoff {
 public:
  explicit WaitFailureBackoff(const NetworkMonitorTiming& timing)
      : m_first(timing.firstRetryMs), m_last(timing.lastRetryMs), m_next(timing.firstRetryMs) {}
  // Sleeps the current pause on the layer's clock (a stop request of the thread cuts it short).
  void Pause();
  void Reset() { m_next = m_first; }

 private:
  DWORD m_first, m_last, m_next;
};

// A worker thread on an object's Run, started through VirtualRunThreadProc. Threads are never
// killed: a worker that has not ended when its owner stops waiting is asked to stop (the layer's
// thread stop signal makes its blocking calls return at once) and waited for until it has ended,
// so it never outlives the object whose Run it runs.
class MonitorWorkerThread {
 public:
  MonitorWorkerThread() = default;
  ~MonitorWorkerThread() { Stop(0); }
  MonitorWorkerThread(const MonitorWorkerThread&) = delete;
  MonitorWorkerThread& operator=(const MonitorWorkerThread&) = delete;

  // 0, or the run time's errno when the thread cannot be started.
  int Start(IVirtualRun* body);
  bool Running() const { return m_thread != nullptr; }
  // Waits up to ms for the thread to end: true when it did. Otherwise calls overdue() once,
  // asks the thread to stop and waits until it has ended. The handle is closed either way.
  template <class Overdue>
  bool Stop(DWORD ms, Overdue overdue) {
    if (!m_thread) return true;
    bool inTime = WaitForSingleObject(m_thread, ms) == WAIT_OBJECT_0;
    if (!inTime) {
      overdue();
      AskToStopAndWait();
    }
    CloseHandle(m_thread);
    m_thread = nullptr;
    return inTime;
  }
  bool Stop(DWORD ms) {
    return Stop(ms, [] {});
  }

 private:
  void AskToStopAndWait();
  HANDLE m_thread = nullptr;
};
