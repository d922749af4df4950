#include "location/monitor_thread.h"

#include <cerrno>

void WaitFailureBackoff::Pause() {
  Sleep(m_next);
  m_next = m_next >= m_last / 2 ? m_last : m_next * 2;
}

int MonitorWorkerThread::Start(IVirtualRun* body) {
  errno = 0;
  uintptr_t thread = _beginthreadex(nullptr, 0, VirtualRunThreadProc, body, 0, nullptr);
  if (thread == 0) return errno ? errno : EAGAIN;
  m_thread = reinterpret_cast<HANDLE>(thread);
  return 0;
}

void MonitorWorkerThread::AskToStopAndWait() {
  vemto_platform::RaiseThreadStop(m_thread);
  // The worker runs code of the object that owns this thread: it must end before the owner goes
  // on, even when this thread is itself asked to stop.
  vemto_platform::IgnoreStopSignal own;
  WaitForSingleObject(m_thread, INFINITE);
}
