#include "location/monitor_thread.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/blocking.h"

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
  for (;;) {
    DWORD state = WaitForSingleObject(m_thread, 1000);
    if (state == WAIT_OBJECT_0) return;
    if (state == WAIT_TIMEOUT) continue;
    // This thread may not block on the layer (its own stop signal is raised): look in real time.
    DWORD code = STILL_ACTIVE;
    if (!GetExitCodeThread(m_thread, &code) || code != STILL_ACTIVE) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
