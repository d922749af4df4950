// The listener's counters and statistics, its share count, its stop sequence and its close
// notification.
#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "tunnel/ip_server.h"
#include "tunnel/tie.h"
#include "tunnel/tie_pool.h"

namespace {

constexpr LPCWSTR kStatsName = u"UIPServer::getStats()";
constexpr LPCWSTR kCloseName = u"UIPServer::_close()";
constexpr LPCWSTR kAbortName = u"UIPServer::abortActiveConnections()";

// The list holds the ties as plain objects; this casts one back.
IUTie* TieAt(UList& ties, int i) { return static_cast<IUTie*>(ties.getObject(i)); }

}  // namespace

// Counts ties that are both running and active, under the list lock. If a tie throws, the boundary
// logs it and the count reached so far is returned.
int UIPServer::getActiveConnectionNumber() {
  UAutoSync lock(&m_ties, INFINITE);
  int count = 0;
  UException saved;
  try {
    for (int i = 0; i < m_ties.getCount(); ++i)
      if (TieAt(m_ties, i)->isRunning() && TieAt(m_ties, i)->isActive()) ++count;
  }
  U_CATCH_BOUNDARY(u"UIPServer::getActiveConnectionNumber()", u"UIPServer::getActiveConnectionNumber() - EXCEPTION", saved)
  return count;
}

// Gives each tie its idle callback under the list lock. An exception ends the pass at that tie.
void UIPServer::UpdateStats() {
  UAutoSync lock(&m_ties, INFINITE);
  UException saved;
  try {
    for (int i = 0; i < m_ties.getCount(); ++i) TieAt(m_ties, i)->OnIdleTimeout();
  }
  U_CATCH_BOUNDARY(u"UIPServer::UpdateStats()", u"UIPServer::UpdateStats() - EXCEPTION", saved)
}

// Descriptive fields and counts are rebuilt on each call. cumulative and m_summary instead grow by
// each tie's delta, which getStatsDelta hands over, so a call takes those deltas from later
// callers. tunnelCountMax is a high-water mark: totals of 3 and then 1 leave it at 3.
UStatsVServer UIPServer::getStats() {
  UAutoSync lock(&m_ties, INFINITE);
  UException saved;
  try {
    CString text;
    text.Format(u"%s:%u", static_cast<LPCWSTR>(m_strHost), static_cast<unsigned int>(m_nPort));
    m_stats.address.m_value = text;
    const CString remoteHost = m_properties.getProperty(u"RemoteHost");
    const CString remotePort = m_properties.getProperty(u"RemotePort");
    text.Format(u"%s:%s", static_cast<LPCWSTR>(remoteHost), static_cast<LPCWSTR>(remotePort));
    m_stats.target.m_value = text;
    m_stats.type.m_value = static_cast<DWORD>(m_nTunnelType);
    // The total counts every tie in the list, whether idle or active; active ties are counted
    // separately below.
    const DWORD total = static_cast<DWORD>(m_ties.getCount());
    m_stats.tunnelCountTotal.m_value = total;
    if (total > m_stats.tunnelCountMax.m_value) m_stats.tunnelCountMax.m_value = total;
    m_stats.tunnelCountActive.m_value = 0;
    // Rebuilt each call: only ties that return a full record this time are listed.
    m_stats.activeTunnels.removeAll();
    for (int i = 0; i < m_ties.getCount(); ++i) {
      IUTie* tie = TieAt(m_ties, i);
      if (tie->isActive()) ++m_stats.tunnelCountActive.m_value;
      UStatsTieSummary delta;
      UAutoRefPtr<UStatsTie> full;
      tie->getStatsDelta(delta, full);
      m_summary += delta;
      m_stats.cumulative += delta;
      if (full) m_stats.activeTunnels.add(full);
    }
  }
  U_CATCH_BOUNDARY(kStatsName, u"UIPServer::getStats() - EXCEPTION", saved)
  return m_stats;
}

// The outputs are zeroed first, so an empty list yields zeros. A tie whose getTraffic is nonzero
// is left out of all four sums, and the result is always 0.
int UIPServer::getTraffic(ULONGLONG* topRead, ULONGLONG* topWritten, ULONGLONG* bottomRead, ULONGLONG* bottomWritten) {
  *topRead = *topWritten = *bottomRead = *bottomWritten = 0;
  UAutoSync lock(&m_ties, INFINITE);
  for (int i = 0; i < m_ties.getCount(); ++i) {
    ULONGLONG a = 0, b = 0, c = 0, d = 0;
    if (TieAt(m_ties, i)->getTraffic(&a, &b, &c, &d) != 0) continue;
    *topRead += a;
    *topWritten += b;
    *bottomRead += c;
    *bottomWritten += d;
  }
  return 0;
}

int UIPServer::getTrafficDelta(ULONGLONG* serverEgressOut, ULONGLONG* serverIngressIn, ULONGLONG* tunnelIngressIn,
                               ULONGLONG* tunnelEgressOut) {
  // Folds the ties' latest deltas into m_summary first. getStats takes and releases the list lock
  // itself, so the lock is taken again here.
  getStats();
  UAutoSync lock(&m_ties, INFINITE);
  *serverEgressOut = m_summary.server.egress_out.m_value;
  *serverIngressIn = m_summary.server.ingress_in.m_value;
  *tunnelIngressIn = m_summary.tunnel.ingress_in.m_value;
  *tunnelEgressOut = m_summary.tunnel.egress_out.m_value;
  // Subtracting a copy zeroes m_summary, so the next call reports only what accumulates
  // afterwards: an egress_out of 500 is returned once, and 0 remains.
  const UStatsTieSummary copy(m_summary);
  m_summary -= copy;
  return 0;
}

// Numbers the reported ties from 0, so the first tie's keys get "_0" and the second's get "_1".
// The walk along companion channels picks the first opened one; a tie without one is skipped and
// takes no number.
int UIPServer::getTunnelDetails(UPropertyList* details) {
  int n = 0;
  {
    UAutoSync lock(&m_ties, INFINITE);
    for (int i = 0; i < m_ties.getCount(); ++i) {
      IUTie* tie = TieAt(m_ties, i);
      if (!tie->isRunning() || !tie->isActive()) continue;
      IUChannel* channel = tie->getChannel(1);
      while (channel && !channel->isOpened()) channel = channel->getCompanionChannel();
      if (!channel) continue;
      UPropertyList properties;
      channel->getProperties(&properties);
      for (int k = 0; k < properties.getCount(); ++k) {
        const UHashTableItem* item = properties.getItem(k);
        CString name;
        name.Format(u"%s_%d", static_cast<LPCWSTR>(item->m_key), n);
        details->setProperty(name, item->m_value);
      }
      ++n;
    }
  }
  // Set after the lock is left. It equals the number of ties whose properties were copied.
  details->setProperty(u"active_tunnel_connections", n);
  return 0;
}

// Listening means the accept thread runs and the socket reports SO_ACCEPTCONN. A failed getsockopt
// counts as not listening.
int UIPServer::isListening() {
  UAutoSync lock(&m_listenerLock, INFINITE);
  if (!m_thread.isRunning()) return 0;
  int value = 0;
  int length = sizeof value;
  if (getsockopt(m_listenSocket, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&value), &length) != 0) return 0;
  return value;
}

// Never goes below 0 and returns the count after the step: 2 gives 1.
int UIPServer::Release() {
  if (m_nRefCount > 0) return --m_nRefCount;
  U_LOG(U_LOG_WARNING, u"UIPServer::Release()", u"reference counter is 0 already");
  return m_nRefCount;
}

// With the thread not running, _close is skipped, and with it the abort of the ties.
int UIPServer::Close() {
  U_LOG(U_LOG_DEBUG, u"UIPServer::Close()", u"enter");
  const int result = m_thread.isRunning() ? _close(1) : 0;
  U_LOG(U_LOG_DEBUG, u"UIPServer::Close()", formatMessage(u"%1, %2", u"exit", result));
  return result;
}

int UIPServer::_close(int terminate) {
  int result = 0;
  UException saved;
  try {
    // The accept thread ending on its own runs this too; it takes no listener lock, which a
    // Close running at the same moment holds while it waits for that very thread.
    const bool own = onAcceptThread();
    // On the accept thread no lock is taken and the guard holds null. The guard unlocks only a
    // lock taken here, on every exit, including the early return and an exception.
    if (!own) m_listenerLock.Lock();
    struct Unlock {
      UCriticalSection* lock;
      ~Unlock() {
        if (lock) lock->Unlock();
      }
    } unlock{own ? nullptr : &m_listenerLock};
    // Returns before abortActiveConnections, so ties stay in the list; the destructor aborts them
    // itself.
    if (!m_thread.isRunning()) {
      U_LOG(U_LOG_INFO, kCloseName,
            formatMessage(u"%1, %2", u"thread is already finished (TID)", m_thread.getThreadId()));
      return 0;
    }
    // acceptCondition and waitFirstByte read this flag, and the event cuts the accept thread's
    // waits.
    m_bRequestToStop = 1;
    m_stopEvent.set();
    {
      // Not under the list lock: the accept thread holds it while the pending tie opens its
      // tunnel, and closing that tunnel is what makes the open return.
      std::lock_guard<std::mutex> guard(m_pendingLock);
      if (m_pPendingTie)
        if (IUChannel* channel = m_pPendingTie->getChannel(1)) channel->Close();
    }
    // Wakes the accept thread's select; the thread closes the socket itself on its way out.
    const SOCKET s = m_listenSocket;
    if (s != INVALID_SOCKET) shutdown(s, SD_BOTH);
    // The accept thread never waits for itself; on it the sequence goes straight to aborting the
    // ties.
    if (!own && !m_thread.wait(kStopTimeoutMs)) {
      U_LOG(U_LOG_WARNING, kCloseName,
            formatMessage(u"%1, %2, %3", u"The thread is not responding (TID, timeout in msec)", m_thread.getThreadId(),
                          kStopTimeoutMs));
      if (terminate) {
        // Forces the thread's blocking calls to return and waits until it has left every
        // object of this listener: no thread outlives what it uses.
        if (m_thread.terminate(static_cast<DWORD>(-1)))
          U_LOG(U_LOG_WARNING, kCloseName,
                formatMessage(u"%1, %2", u"The thread has been terminated (TID)", m_thread.getThreadId()));
        else
          U_LOG(U_LOG_ERROR, kCloseName,
                formatMessage(u"%1, %2", u"Failed to terminate thread (TID)", m_thread.getThreadId()));
        // Runs whether or not the forced stop succeeded, and only on a forced stop.
        CloseNotify(0);
      }
    }
  }
  U_CATCH_BOUNDARY_RESULT(kCloseName, u"UIPServer::_close() - EXCEPTION", saved, result)
  U_LOG(U_LOG_INFO, kCloseName, u"listener closed");
  // Placed after the boundary, so it also runs when the stop sequence threw.
  abortActiveConnections();
  return result;
}

int UIPServer::abortActiveConnections() {
  U_LOG(U_LOG_INFO, kAbortName, u"Enter");
  {
    UAutoSync lock(&m_ties, INFINITE);
    U_LOG(U_LOG_INFO, kAbortName, formatMessage(u"%1, %2", u"tunnels count", m_ties.getCount()));
    // Each pass removes the front tie before closing it, so a tie that throws is already out of
    // the list and the loop still ends.
    while (m_ties.getCount() > 0) {
      IUTie* tie = TieAt(m_ties, 0);
      m_ties.removeObject(0);
      UException saved;
      try {
        if (tie->isActive()) U_LOG(U_LOG_WARNING, kAbortName, u"Going to abort running tunnel");
        tie->close();
        disposeTie(tie);
      }
      U_CATCH_BOUNDARY(kAbortName, u"UIPServer::abortActiveConnections() - EXCEPTION", saved)
    }
  }
  U_LOG(U_LOG_INFO, kAbortName, u"Exit");
  return 0;
}

void UIPServer::CloseNotify(int code) {
  // Type 0 and once listeners send no notice. A missing or zero NtfyWndHandle, or one that is no
  // longer a window, also sends nothing.
  if (m_nTunnelType == 0 || m_nTunnelType == BV_TUNNEL_TYPE_ONCE) return;
  // The handle is kept as a 32-bit value and widened back to an HWND.
  const DWORD handle = m_properties.getProperty(u"NtfyWndHandle", static_cast<DWORD>(0));
  HWND window = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(handle));
  if (!handle || !IsWindow(window)) return;
  U_LOG(U_LOG_INFO, u"UIPServer::CloseNotify()", u"notify Host");
  // Posting does not wait for the window; code travels in the WPARAM.
  PostMessageW(window, kCloseNotifyMessage, static_cast<WPARAM>(code), 0);
}

// _close(1) stops a running thread. abortActiveConnections then empties the list even when _close
// returned early because the thread had already finished.
UIPServer::~UIPServer() {
  U_LOG(U_LOG_DEBUG, u"UIPServer::~UIPServer()", u"enter");
  // Neither lets an exception out; after the stop sequence the list is empty.
  _close(1);
  abortActiveConnections();
  U_LOG(U_LOG_DEBUG, u"UIPServer::~UIPServer()", u"exit");
}
