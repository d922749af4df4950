// The listener's start and its accept thread: bind, listen, the once-a-second pass and the
// handling of one connection, from the choice of a tie to the tie's start.
#include "tunnel/ip_server.h"

#include <ctime>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/remote_access_settings.h"
#include "base/system_texts.h"
#include "net/resolve.h"
#include "tunnel/ssl_tunnel_tie.h"
#include "tunnel/tie.h"
#include "tunnel/tie_pool.h"

namespace {

constexpr LPCWSTR kOpenName = u"UIPServer::Open()";
constexpr LPCWSTR kRunName = u"UIPServer::RunObjectProc()";
constexpr LPCWSTR kBindName = u"UIPServer::tryBind()";
// An accept counts as verified only when no tie is active and either none ever was or the last
// active one was seen more than 300000 ms ago; see acceptLoop.
constexpr DWORD kVerifiedAcceptIdleMs = 300000;
// Poll interval while a once listener waits for its tie to finish.
constexpr DWORD kOncePollMs = 2000;

}  // namespace

// The port stays 0 until it is set, and Open throws on 0. Auto-increment starts on, so
// RunObjectProc tries up to 1024 consecutive ports from the given one.
UIPServer::UIPServer()
    : m_strHost(u"127.0.0.1"),
      m_nPort(0),
      m_bPortAutoIncrement(1),
      m_nTunnelType(0),
      m_nRefCount(0),
      m_tLastAccept(static_cast<LONGLONG>(time(nullptr))),
      m_pEventHandler(UGetDefaultEventHandler()),
      m_readyEvent(false, false),
      m_stopEvent(true, false),
      m_listenSocket(INVALID_SOCKET),
      m_pPendingTie(nullptr),
      m_bRequestToStop(0),
      m_nThreadResult(0),
      m_bOnceDone(false),
      m_nActiveCount(0),
      m_dwLastActiveTick(0) {}

IUTie* UIPServer::createTie(int type) { return CreateTie(type); }

UAutoRefPtr<UTiePoolManager> UIPServer::acquireTiePool() { return UTiePoolManager::getInstance(); }

// A registry value, when present, overrides kDefaultPeekTimeoutMs. It is read from the 64-bit view
// on every call.
DWORD UIPServer::peekTimeoutMs() {
  const RemoteAccessDword value = ReadRemoteAccessDword(kPeekTimeoutValue, HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY);
  return value.found ? value.value : kDefaultPeekTimeoutMs;
}

// Thread entry point: runs the listener on the accept thread and returns its result as the
// thread's exit code.
DWORD WINAPI UIPServer::threadProc(LPVOID self) {
  return static_cast<DWORD>(static_cast<UIPServer*>(self)->RunObjectProc());
}

// True only when called from the listener's own running thread.
bool UIPServer::onAcceptThread() { return m_thread.isRunning() && GetCurrentThreadId() == m_thread.getThreadId(); }

int UIPServer::Open() {
  int result = 0;
  bool started = false;
  // Cleared before any thread starts, so a result left by an earlier run is not reported again.
  m_nThreadResult = 0;
  {
    // The listener lock lets at most one of several concurrent Opens start the thread. While the
    // thread runs, Open only reports m_nThreadResult.
    UAutoSync lock(&m_listenerLock, INFINITE);
    UException saved;
    try {
      if (!m_thread.isRunning()) {
        m_bRequestToStop = 0;
        m_bOnceDone = false;
        // The events are reset before the thread starts, so the wait below sees this run's signal
        // and not the previous run's.
        m_stopEvent.reset();
        m_readyEvent.reset();
        if (m_strHost.GetLength() == 0) U_THROW(kOpenName, u"EXCEPTION - %s", u"host is not initialized");
        if (m_nPort == 0) U_THROW(kOpenName, u"EXCEPTION - %s", u"port is not initialized");
        if (!m_thread.run(&UIPServer::threadProc, this))
          U_THROW(kOpenName, u"EXCEPTION - %s, %s", u"Create thread failed (last error)",
                  static_cast<LPCWSTR>(SGetLastErrorMessage()));
        started = true;
      }
    }
    U_CATCH_BOUNDARY_RESULT(kOpenName, u"UIPServer::Open() - EXCEPTION", saved, result)
  }
  // A second Open of a running listener must not wait: the thread signalled its start to the
  // call that started it, and the event is not signalled again until the thread ends.
  if (started && m_readyEvent.wait(kReadyTimeoutMs) == WAIT_TIMEOUT)
    U_LOG(U_LOG_ERROR, kOpenName, formatMessage(u"%1, %2", u"WaitForSingleObject() timed out", kReadyTimeoutMs));
  // The thread stores m_nThreadResult before it signals on exit. A thread that failed to bind or
  // listen therefore makes Open return that failure, even though Open's wait was released.
  if (m_nThreadResult != 0) {
    result = m_nThreadResult;
    U_LOG(U_LOG_ERROR, kOpenName, formatMessage(u"%1, %2", u"worker thread done processing", result));
  }
  if (result < 0) _close(1);
  return result;
}

// Tries each IPv4 and IPv6 answer for the host and port and keeps the first socket that binds. It
// returns 0 with *socketOut set, or the last bind error with *socketOut left as INVALID_SOCKET. A
// failed name resolution throws instead of returning.
int UIPServer::tryBind(SOCKET* socketOut, LPCWSTR host, LPCWSTR port) {
  *socketOut = INVALID_SOCKET;
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  PADDRINFOA answers = nullptr;
  if (getaddrinfoT(host, port, &hints, &answers) != 0) {
    const CString error = SGetErrorMessage(static_cast<DWORD>(WSAGetLastError()));
    if (answers) freeaddrinfo(answers);
    U_THROW(kBindName, u"EXCEPTION - %s, %s, %s", u"Unable to resolve", host, static_cast<LPCWSTR>(error));
  }
  // Holds the most recent bind failure; it is reset when a bind succeeds.
  int lastError = 0;
  for (const ADDRINFOA* a = answers; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      U_LOG(U_LOG_ERROR, kBindName,
            formatMessage(u"%1, %2", u"::socket() failed", SGetErrorMessage(static_cast<DWORD>(WSAGetLastError()))));
      continue;
    }
    if (bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
      *socketOut = s;
      lastError = 0;
      break;
    }
    lastError = WSAGetLastError();
    U_LOG(U_LOG_ERROR, kBindName,
          formatMessage(u"%1, %2, %3, %4", u"::bind failed", host, port, SGetErrorMessage(static_cast<DWORD>(lastError))));
    // A socket that failed to bind is closed before the next answer is tried.
    if (closesocket(s) != 0)
      U_LOG(U_LOG_ERROR, kBindName,
            formatMessage(u"%1, %2", u"closesocket() error", SGetErrorMessage(static_cast<DWORD>(WSAGetLastError()))));
  }
  freeaddrinfo(answers);
  return *socketOut != INVALID_SOCKET ? 0 : lastError;
}

// Runs on the accept thread: binds, listens, signals ready, then loops until stopped. Every exit
// path closes the socket, records the result and signals ready again, so an Open still waiting
// returns.
int UIPServer::RunObjectProc() {
  int result = 0;
  UException saved;
  try {
    m_listenSocket = INVALID_SOCKET;
    U_LOG(U_LOG_INFO, kRunName, formatMessage(u"%1, %2, %3", u"requested, host, port", m_strHost, m_nPort));
    // Non-VPN listeners hold a tie-pool reference for the whole run; VPN listeners always create
    // their own ties.
    if (m_nTunnelType != BV_TUNNEL_TYPE_VPN) {
      m_pTiePool = acquireTiePool();
      U_LOG(U_LOG_INFO, kRunName, u"TunnelsPool will be used");
    }
    // With auto-increment, ports m_nPort to m_nPort+1023 are tried in order. For example, if 5000
    // is busy and 5001 is free, m_nPort becomes 5001, and the log and later accepts report that
    // port.
    const int tries = m_bPortAutoIncrement ? 1024 : 1;
    int lastError = 0;
    SOCKET bound = INVALID_SOCKET;
    for (int i = 0; i < tries && bound == INVALID_SOCKET; ++i) {
      CString port;
      port.Format(u"%d", static_cast<int>(m_nPort) + i);
      lastError = tryBind(&bound, m_strHost, port);
      if (bound != INVALID_SOCKET) m_nPort = static_cast<USHORT>(m_nPort + i);
    }
    // m_nPort changes only on success, so the error names the first port requested.
    if (bound == INVALID_SOCKET) {
      CString first;
      first.Format(u"%hu", m_nPort);
      U_THROW(kRunName, u"EXCEPTION - %s, %s, %s, %s", u"Failed to bind", static_cast<LPCWSTR>(m_strHost),
              static_cast<LPCWSTR>(first), static_cast<LPCWSTR>(SGetErrorMessage(static_cast<DWORD>(lastError))));
    }
    m_listenSocket = bound;
    U_LOG(U_LOG_INFO, kRunName, formatMessage(u"%1, %2, %3", u"real, host, port", m_strHost, m_nPort));
    // Conditional accept is turned on only for non-VPN listeners, so the acceptCondition callback
    // passed to WSAAccept decides on each connection.
    const int conditional = m_nTunnelType != BV_TUNNEL_TYPE_VPN ? 1 : 0;
    setsockopt(bound, SOL_SOCKET, SO_CONDITIONAL_ACCEPT, reinterpret_cast<const char*>(&conditional),
               sizeof conditional);
    // The backlog is 1 for VPN, where handleConnection keeps at most the one new tie, and 20
    // otherwise.
    if (listen(bound, m_nTunnelType == BV_TUNNEL_TYPE_VPN ? 1 : 20) != 0) {
      const CString error = SGetErrorMessage(static_cast<DWORD>(WSAGetLastError()));
      U_THROW(kRunName, u"EXCEPTION - %s, %s, %s", u"listen() failed", static_cast<LPCWSTR>(error),
              static_cast<LPCWSTR>(error));
    }
    U_LOG(U_LOG_INFO, kRunName, u"is about to SetEvent");
    // Ready is signalled only after listen succeeds, so a successful Open returns with the port
    // already listening.
    m_readyEvent.set();
    U_LOG(U_LOG_INFO, kRunName, u"waiting for request (before loop)");
    m_nActiveCount = 0;
    m_dwLastActiveTick = 0;
    acceptLoop();
  }
  U_CATCH_BOUNDARY_RESULT(kRunName, u"UIPServer::RunObjectProc() - EXCEPTION", saved, result)

  U_LOG(U_LOG_DEBUG, kRunName, u"About to exit");
  // The exchange ensures only one party closes the listening socket, even if another thread swaps
  // it out at the same moment.
  const SOCKET s = m_listenSocket.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) {
    U_LOG(U_LOG_DEBUG, kRunName, u"Closing socket");
    closesocket(s);
  }
  m_nThreadResult = result;
  // Ended on its own (the once listener included): stop and abort the ties here.
  if (!m_bRequestToStop || m_bOnceDone) _close(0);
  // This second signal releases an Open still waiting when the thread failed before listening.
  m_readyEvent.set();
  CloseNotify(result);
  U_LOG(U_LOG_INFO, kRunName, formatMessage(u"%1, %2", u"exit", result));
  return result;
}

// Loops until m_bRequestToStop is set. Each pass waits up to one second for a pending connection:
// a timeout runs the tie sweep, and a ready socket hands one connection to handleConnection.
void UIPServer::acceptLoop() {
  bool retryLater = false;
  while (!m_bRequestToStop) {
    if (retryLater) {
      // No tie for a queued connection: leave it queued until the next pass instead of
      // meeting it again at once, and let the sweep free ties meanwhile.
      retryLater = false;
      m_stopEvent.wait(1000);
      onSelectTimeout();
      continue;
    }
    // The handle is read once per pass, so select and FD_ISSET check the same socket.
    const SOCKET s = m_listenSocket;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval timeout{1, 0};
    const int n = select(0, &readable, nullptr, nullptr, &timeout);
    if (n == SOCKET_ERROR) {
      U_LOG(U_LOG_INFO, kRunName,
            formatMessage(u"%1, %2", u"select() failed, error", SGetErrorMessage(static_cast<DWORD>(WSAGetLastError()))));
      // A stop shuts the socket down; the flag ends the loop.
      if (m_bRequestToStop) break;
      continue;
    }
    if (n == 0) {
      onSelectTimeout();
      continue;
    }
    if (!FD_ISSET(s, &readable)) continue;
    if (m_bRequestToStop) {
      U_LOG(U_LOG_INFO, kRunName, u"Request to stop received");
      break;
    }
    // For example, with no tie active, a tie last seen active 200000 ms ago makes the accept
    // unverified, while 400000 ms ago makes it verified.
    const bool verified = m_nActiveCount == 0 &&
                          (m_dwLastActiveTick == 0 || GetTickCount() - m_dwLastActiveTick > kVerifiedAcceptIdleMs);
    U_LOG(U_LOG_INFO, kRunName, formatMessage(u"%1, %2", u"New connection coming in, (verified accept)", verified ? 1 : 0));
    retryLater = handleConnection(verified) == Handling::kRetryLater;
  }
}

// Recounts the active ties and removes dead ones under the ties lock. If any tie is active it
// stamps m_dwLastActiveTick, so verified accepts must wait out the full idle period again.
void UIPServer::onSelectTimeout() {
  UpdateStats();
  UAutoSync lock(&m_ties, INFINITE);
  m_nActiveCount = 0;
  UException saved;
  try {
    // i advances only past kept ties, because removeObject(i) shifts the next tie into slot i.
    for (int i = 0; i < m_ties.getCount();) {
      IUTie* tie = static_cast<IUTie*>(m_ties.getObject(i));
      if (tie->isRunning() && tie->isActive()) {
        ++m_nActiveCount;
        ++i;
        continue;
      }
      U_LOG(U_LOG_INFO, kRunName, formatMessage(u"%1, %2", u"dead tunnel detected, id", tie->getName()));
      m_ties.removeObject(i);
      disposeTie(tie);
    }
  }
  U_CATCH_BOUNDARY(kRunName, u"UIPServer::RunObjectProc() - EXCEPTION in the sweep", saved)
  if (m_nActiveCount > 0) m_dwLastActiveTick = GetTickCount();
}

// A tie goes back to the pool when the pool accepts it; otherwise it is deleted here.
void UIPServer::disposeTie(IUTie* tie) {
  if (!tie) return;
  if (m_pTiePool && m_pTiePool->releaseTie(tie)) return;
  delete tie;
}

// Set just before WSAAccept and cleared after it; its own mutex is used rather than the ties lock.
void UIPServer::setPendingTie(IUTie* tie) {
  std::lock_guard<std::mutex> guard(m_pendingLock);
  m_pPendingTie = tie;
}

// Picks a tie for one pending connection and starts it. For VPN the socket is admitted first. An
// idle running tie is reused if there is one; otherwise a new tie is created or taken from the
// pool. kRetryLater is returned only when no tie was found and nothing has been accepted yet,
// which leaves the connection queued.
UIPServer::Handling UIPServer::handleConnection(bool verifiedAccept) {
  SOCKET accepted = INVALID_SOCKET;
  // VPN connections are accepted here, before a tie is chosen; other connections are accepted
  // later by WSAAccept with the chosen tie.
  if (m_nTunnelType == BV_TUNNEL_TYPE_VPN) {
    accepted = admitVpnConnection();
    if (accepted == INVALID_SOCKET) return Handling::kDone;
  }
  UAutoSync lock(&m_ties, INFINITE);
  IUTie* tie = nullptr;
  for (int i = 0; i < m_ties.getCount(); ++i) {
    IUTie* candidate = static_cast<IUTie*>(m_ties.getObject(i));
    // A running tie that is not active is idle and can take the connection.
    if (candidate->isRunning() && !candidate->isActive()) {
      tie = candidate;
      U_LOG(U_LOG_INFO, kRunName, u"reuse tunnel");
      break;
    }
  }
  if (!tie) {
    // A VPN listener drops every existing tie, so the new connection gets a fresh one.
    if (m_nTunnelType == BV_TUNNEL_TYPE_VPN) {
      U_LOG(U_LOG_INFO, kRunName, u"cannot find tunnel for new connection");
      while (m_ties.getCount() > 0) {
        IUTie* old = static_cast<IUTie*>(m_ties.getObject(0));
        U_LOG(U_LOG_WARNING, kRunName, u"force running tunnel to close to accept new connection");
        m_ties.removeObject(0);
        disposeTie(old);
      }
    }
    U_LOG(U_LOG_INFO, kRunName, u"get a new tunnel for the new connection");
    // Verified accepts and listeners without a pool build their own tie with the listener's
    // properties, host and event handler. Otherwise the pool supplies the tie, already set up, and
    // it is only added to m_ties.
    if (!m_pTiePool || verifiedAccept) {
      U_LOG(U_LOG_INFO, kRunName, u"create tunnel ourselves");
      tie = createTie(m_nTunnelType);
      if (tie) {
        tie->setProperties(m_properties);
        tie->setOwnerText(m_strHost);
        tie->setEventHandler(m_pEventHandler);
        m_ties.addObject(tie);
      } else {
        U_LOG(U_LOG_ERROR, kRunName, u"failed to create a new tunnel");
      }
    } else {
      U_LOG(U_LOG_INFO, kRunName, u"get tunnel from the pool");
      tie = m_pTiePool->getTie(m_nTunnelType, m_properties, m_strHost);
      if (tie)
        m_ties.addObject(tie);
      else
        U_LOG(U_LOG_ERROR, kRunName, u"failed to get tunnel from the pool");
    }
    if (tie) U_LOG(U_LOG_DEBUG, kRunName, u"new tunnel has been created");
  }
  if (!tie) {
    U_LOG(U_LOG_WARNING, kRunName, u"no Tie to process request found");
    // With nothing accepted, the connection stays queued and acceptLoop waits a second before
    // trying again; an already accepted VPN socket is closed instead.
    if (accepted == INVALID_SOCKET) return Handling::kRetryLater;
    closesocket(accepted);
    return Handling::kDone;
  }
  U_LOG(U_LOG_INFO, kRunName, formatMessage(u"%1, %2", u"Tie id", tie->getName()));
  if (IUChannel* channel = tie->getChannel(1)) {
    UPropertyList one;
    one.setProperty(u"TunnelVerifiedAccept", 0);
    channel->setProperties(&one, 0);
  }
  // A fresh unique name and reset stats mark the tie as serving a new connection, including when
  // it is reused.
  tie->setName(SGenerateUniqueID());
  tie->resetStats();
  U_LOG(U_LOG_INFO, kRunName, u"waiting for request");
  if (accepted == INVALID_SOCKET) {
    setPendingTie(tie);
    // The condition callback is passed only for verified non-VPN accepts, with this object as its
    // callback data.
    const bool condition = m_nTunnelType != BV_TUNNEL_TYPE_VPN && verifiedAccept;
    accepted = WSAAccept(m_listenSocket, nullptr, nullptr, condition ? &UIPServer::acceptCondition : nullptr,
                         reinterpret_cast<DWORD_PTR>(this));
  }
  // Cleared whatever WSAAccept returned; m_tLastAccept records the attempt whether or not it
  // succeeded.
  setPendingTie(nullptr);
  m_tLastAccept = static_cast<LONGLONG>(time(nullptr));
  if (accepted == INVALID_SOCKET) {
    handleAcceptFailure(tie);
    return Handling::kDone;
  }
  // The connection counts as active at once, so no later accept is verified until a sweep finds no
  // active tie and the idle period has passed.
  ++m_nActiveCount;
  m_dwLastActiveTick = GetTickCount();
  U_LOG(U_LOG_INFO, kRunName, formatMessage(u"%1, %2, %3", u"request accepted (host, port)", m_strHost, m_nPort));
  if (m_nTunnelType == BV_TUNNEL_TYPE_VPN) setUpFraming(tie);
  startTie(tie, accepted);
  U_LOG(U_LOG_INFO, kRunName, u"request processing done");
  UpdateStats();
  // A verified accept on a once listener blocks the accept loop until that tie ends.
  if (m_nTunnelType == BV_TUNNEL_TYPE_ONCE && verifiedAccept) waitOnceCompletion(tie);
  return Handling::kDone;
}

// Decides, after a failed WSAAccept, whether to keep listening (return) or end the thread (throw).
// The checks run in order: a stop request ends quietly; channel error 0 closes the tie's channel
// 1; 503 continues; 0xC0000520 throws; non-VPN listeners continue; VPN listeners ask the event
// handler.
void UIPServer::handleAcceptFailure(IUTie* tie) {
  // Read before any other call, so the value is the one WSAAccept left.
  const int lastError = WSAGetLastError();
  U_LOG(U_LOG_INFO, kRunName, u"WSAAccept() failed");
  const int code = tie->getChannelError(1);
  const CString text = tie->getChannelErrorText(1);
  // Stopped while accepting: the thread ends quietly.
  if (m_bRequestToStop) throw UBreakException();
  if (code == 0) {
    U_LOG(U_LOG_ERROR, kRunName,
          formatMessage(u"%1, %2, %3", u"accept failed. Ignore local side error. Continue listening", lastError,
                        SGetErrorMessage(static_cast<DWORD>(lastError))));
    if (IUChannel* channel = tie->getChannel(1)) channel->Close();
    return;
  }
  if (code == 503) {
    U_LOG(U_LOG_ERROR, kRunName, u"accept failed - remote port is unreachable. Continue listening");
    return;
  }
  if (static_cast<DWORD>(code) == 0xC0000520) U_THROW(kRunName, u"EXCEPTION - %s", u"Invalid Session");
  U_LOG(U_LOG_INFO, kRunName,
        formatMessage(u"accept failed (last channel error code = %1 (%2)). Last error=%3", code, text, lastError));
  if (m_nTunnelType != BV_TUNNEL_TYPE_VPN) {
    U_LOG(U_LOG_INFO, kRunName, u"pass the connection failure to application and keep listening");
    return;
  }
  const CString host = m_properties.getProperty(u"TunnelHost");
  // Only answer 4 from the event handler keeps a VPN listener going; any other answer ends the
  // thread with the channel error code.
  const int answer = uEventHandlerConnectFailed(m_pEventHandler, host, 2, static_cast<DWORD>(code), text);
  if (answer == 4) {
    U_LOG(U_LOG_INFO, kRunName, u"Continue listening");
    return;
  }
  CString number;
  number.Format(u"%d", code);
  U_THROW(kRunName, u"EXCEPTION - %s, %s", u"aborted, (Error code", static_cast<LPCWSTR>(number));
}

// Hands the socket to the tie, then opens and restarts it; the first nonzero step or exception
// stops the chain. taken records whether setSocket succeeded, which decides how the socket is
// closed on failure.
void UIPServer::startTie(IUTie* tie, SOCKET accepted) {
  bool taken = false;
  int rc = -1;
  UException saved;
  try {
    rc = tie->setSocket(accepted);
    taken = rc == 0;
    if (rc == 0) rc = tie->open();
    if (rc == 0) rc = tie->restart();
  }
  U_CATCH_BOUNDARY_RESULT(kRunName, u"UIPServer::RunObjectProc() - EXCEPTION from the tie", saved, rc)
  if (rc == 0) return;
  // The local client must not hang on a connection nobody serves. Once the tie's socket object
  // holds the handle, close it through the tie's local channel, so that object does not keep a
  // handle that is gone.
  U_LOG(U_LOG_WARNING, kRunName, formatMessage(u"%1, %2", u"tunnel did not take the connection, closing it", rc));
  // The handle is closed through the tie only when channel 0 still reads from this very socket.
  // Otherwise, including when setSocket failed, closesocket is called directly.
  IUChannel* local = taken ? tie->getChannel(0) : nullptr;
  if (local && local->getReadSocket() == accepted)
    local->Close();
  else
    closesocket(accepted);
}

// Polls every 2000 ms, waking early on m_stopEvent, until the tie stops, becomes idle, or a stop
// is requested.
void UIPServer::waitOnceCompletion(IUTie* tie) {
  U_LOG(U_LOG_INFO, kRunName, u"special processing for BV_TUNNEL_TYPE_ONCE, wait for completion");
  while (!m_bRequestToStop && tie->isRunning() && tie->isActive()) {
    m_stopEvent.wait(kOncePollMs);
    UpdateStats();
  }
  if (m_bRequestToStop) return;
  U_LOG(U_LOG_INFO, kRunName, u"processing for BV_TUNNEL_TYPE_ONCE is done");
  // m_bOnceDone together with the stop flag ends acceptLoop and makes RunObjectProc call _close(0)
  // itself, since no outside stop came.
  m_bOnceDone = true;
  m_bRequestToStop = 1;
}
