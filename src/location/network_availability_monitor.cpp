/*
 * Runs the network location test on a worker thread woken by three auto-reset events that Start
 * creates: a network change, a terminate request and a test request. The change source chosen in
 * Start signals the change event through On_NetworkChanged. The worker then waits until the
 * network has been quiet for the settle period, tells subscribers it settled and runs a test pass
 * that reports the start and the result. Stop sets the terminate event, waits for the worker
 * (asking it to stop when overdue), then releases the source and closes the events, so Start can
 * run again.
 */
#include "location/network_availability_monitor.h"

#include <exception>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"

namespace {

void CloseEvent(std::atomic<HANDLE>& event) {
  // Exchanging to null before closing means a second call finds nothing to close, and later loads
  // in On_NetworkChanged or RequestLocationTest see null and return FALSE.
  HANDLE h = event.exchange(nullptr);
  if (h) CloseHandle(h);
}

}  // namespace

CNetworkAvailabilityMonitor::CNetworkAvailabilityMonitor(INetworkLocationTest* test, const NetworkMonitorTiming& timing)
    : m_timing(timing), m_test(test) {}

CNetworkAvailabilityMonitor::~CNetworkAvailabilityMonitor() {
  // Anything Stop throws is swallowed here so the destructor never throws.
  try {
    // A running worker would outlive the object it works for.
    if (m_thread.Running()) Stop();
  } catch (...) {
  }
}

BOOL CNetworkAvailabilityMonitor::On_NetworkChanged() {
  U_LOG(U_LOG_DEBUG, u"CNetworkAvailabilityMonitor::On_NetworkChanged", u"ENTER");
  // Runs on the source's notification thread while Stop may be closing the event, so the handle is
  // loaded once and a null one yields FALSE.
  HANDLE changed = m_changed.load();
  return changed ? SetEvent(changed) : FALSE;
}

void CNetworkAvailabilityMonitor::SetLocationTest(INetworkLocationTest* test) { m_test = test; }

bool CNetworkAvailabilityMonitor::Start(DWORD firstRun) {
  static const WCHAR kFunction[] = u"CNetworkAvailabilityMonitor::Start";
  U_LOG(U_LOG_INFO, kFunction, u"Starting network availability monitor");
  if (m_thread.Running()) {
    U_LOG(U_LOG_INFO, kFunction, u"Already monitoring");
    return true;
  }
  // Stored even when the test check below fails; Run reads it once, before its first wait.
  m_firstRun = firstRun;  // read by the worker started below
  if (!m_test.load()) {
    U_LOG(U_LOG_ERROR, kFunction, u"No valid testing implementation supplied");
    return false;
  }
  // Version 6.0 or later gets the interface-change source; older systems get the address-table
  // source with its own thread and this monitor's timing.
  if (IsWindowsVersionOrGreater(6, 0, 0))
    m_source.reset(new CIpInterfaceChangeMonitor());
  else
    m_source.reset(new CNetworkAddrChangeMonitor(m_timing));
  // Auto-reset and unsignalled: changes that arrive before the worker waits collapse into one
  // wake-up.
  m_changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_terminate = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_testRequest = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Subscribing before the source starts means no change it reports is missed.
  m_source->Subscribe(this);
  // Without a working source the monitor still runs its first test and the tests asked for.
  m_source->Start();
  int error = m_thread.Start(this);
  if (error != 0) {
    U_LOG(U_LOG_ERROR, kFunction, SFormat(u"_beginthreadex failed - errno:%d", error));
    // Undoing the source and events leaves the monitor stopped, so Running stays false and a later
    // Start tries again.
    ReleaseSourceAndEvents();
    return false;
  }
  return true;
}

bool CNetworkAvailabilityMonitor::RequestLocationTest() {
  HANDLE request = m_testRequest.load();
  return request && SetEvent(request);
}

void CNetworkAvailabilityMonitor::Stop() {
  static const WCHAR kFunction[] = u"CNetworkAvailabilityMonitor::Stop";
  U_LOG(U_LOG_INFO, kFunction, u"Stopping network availability monitor");
  // A failed Start has already released everything, so there is nothing to undo.
  if (!m_thread.Running()) return;
  SetEvent(m_terminate.load());
  // When overdue, the thread is asked to stop; its waits then fail and Run returns through
  // ThreadStopRaised.
  m_thread.Stop(m_timing.threadStopWaitMs, [] {
    U_LOG(U_LOG_WARNING, kFunction, u"Timed out waiting for monitoring thread to finish. Terminating thread");
  });
  // Only after the worker has ended, so it never waits on a closed handle.
  ReleaseSourceAndEvents();
}

void CNetworkAvailabilityMonitor::ReleaseSourceAndEvents() {
  if (m_source) {
    // Stopping before unsubscribing: once Stop returns no notification reaches On_NetworkChanged.
    m_source->Stop();
    m_source->Unsubscribe(this);
    m_source.reset();
  }
  CloseEvent(m_changed);
  CloseEvent(m_terminate);
  CloseEvent(m_testRequest);
}

DWORD CNetworkAvailabilityMonitor::Run() {
  static const WCHAR kFunction[] = u"CNetworkAvailabilityMonitor::Run";
  U_LOG(U_LOG_INFO, kFunction, u"Running network availability monitor");
  WaitFailureBackoff backoff(m_timing);
  if (m_firstRun) TestPass();
  for (;;) {
    // Reloaded each pass. With several events signalled the wait reports the lowest index, so a
    // pending change is handled before terminate, and the settle wait then sees the terminate.
    HANDLE events[3] = {m_changed.load(), m_terminate.load(), m_testRequest.load()};
    DWORD w = m_timing.wait(3, events, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) {
      backoff.Reset();
      U_LOG(U_LOG_INFO, kFunction, u"Network event occurred");
      // False only on terminate or a thread stop; the worker ends without testing.
      if (!WaitForConnectionToSettle(backoff)) return 0;
      FireEvent(kSettled);
      TestPass();
    } else if (w == WAIT_OBJECT_0 + 1) {
      U_LOG(U_LOG_INFO, kFunction, u"Terminate signal received");
      return 0;
    } else if (w == WAIT_OBJECT_0 + 2) {
      backoff.Reset();
      U_LOG(U_LOG_INFO, kFunction, u"Initialize location test");
      TestPass();
    } else {
      U_LOG(U_LOG_ERROR, kFunction, SFormat(u"WaitForMultipleObjects failed. Error: %d", static_cast<int>(GetLastError())));
      if (vemto_platform::ThreadStopRaised()) return 0;  // the owner stopped waiting for this thread
      // A change may have gone unseen: test, but only after a pause, so a wait that keeps
      // failing does not keep the processor busy.
      backoff.Pause();
      TestPass();
    }
  }
}

bool CNetworkAvailabilityMonitor::WaitForConnectionToSettle(WaitFailureBackoff& backoff) {
  static const WCHAR kFunction[] = u"CNetworkAvailabilityMonitor::WaitForConnectionToSettle";
  // From 0 the first change logs (unless the tick count is still under settleMs); later ones log
  // at most once per settle period.
  DWORD lastLogged = 0;
  for (;;) {
    HANDLE events[2] = {m_changed.load(), m_terminate.load()};
    // With settleMs 10000: a change at 0 ms wakes Run, another at 4000 ms restarts the wait, and
    // quiet until 14000 ms times out and returns true.
    DWORD w = m_timing.wait(2, events, FALSE, m_timing.settleMs);
    if (w == WAIT_TIMEOUT) {
      U_LOG(U_LOG_DEBUG, kFunction, u"Timeout expired");
      return true;
    }
    if (w == WAIT_OBJECT_0 + 1) {
      U_LOG(U_LOG_INFO, kFunction, u"Terminate signal received");
      return false;
    }
    if (w == WAIT_OBJECT_0) {
      backoff.Reset();
      DWORD now = GetTickCount();
      // lastLogged 0xFFFFFFF0 and now 5 give an unsigned difference of 21, so no log.
      if (now - lastLogged > m_timing.settleMs) {  // 32-bit ticks: the difference survives a wrap
        U_LOG(U_LOG_INFO, kFunction, u"Network event occurred while waiting for connection to settle");
        lastLogged = now;
      }
      continue;  // every change starts the quiet period again
    }
    U_LOG(U_LOG_ERROR, kFunction, SFormat(u"WaitForMultipleObjects failed. Error: %d", static_cast<int>(GetLastError())));
    if (vemto_platform::ThreadStopRaised()) return false;
    backoff.Pause();
  }
}

void CNetworkAvailabilityMonitor::TestPass() {
  FireEvent(kTestStarting);
  // Stays -1 when the test throws; no case matches, so subscribers hear only that the test
  // started.
  int location = -1;
  UException saved;
  try {
    // Loaded for each pass, so a test given by SetLocationTest is used from the next pass.
    location = m_test.load()->TestNetworkLocation();
  }
  U_CATCH_BOUNDARY(u"CNetworkAvailabilityMonitor::TestPass", u"CNetworkAvailabilityMonitor::TestPass - exception", saved)
  switch (location) {
    case kLocationNotTested: FireEvent(kNotTested); break;
    case kLocationLocal: FireEvent(kLocal); break;
    case kLocationRemote: FireEvent(kRemote); break;
    default: break;  // no result to tell
  }
}

void CNetworkAvailabilityMonitor::FireEvent(int code) {
  static const WCHAR kFailure[] = u"CNetworkAvailabilityMonitor::FireEvent - exception";
  for (INetworkAvailabilityChangedHandler* handler : Snapshot(*m_list)) {
    if (!handler) continue;
    // Each handler gets its own catch, so one that throws does not keep later handlers from
    // hearing.
    UException saved;
    try {
      switch (code) {
        case kTestStarting: handler->On_LocationTestStarting(); break;
        case kNotTested: handler->On_NetworkLocation(kLocationNotTested); break;
        case kLocal: handler->On_NetworkLocation(kLocationLocal); break;
        case kRemote: handler->On_NetworkLocation(kLocationRemote); break;
        case kSettled: handler->On_NetworkSettled(); break;
        default: break;
      }
    }
    U_CATCH_BOUNDARY(u"CNetworkAvailabilityMonitor::FireEvent", kFailure, saved)
  }
}
