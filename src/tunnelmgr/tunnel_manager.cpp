// The tunnel manager's object and threads: start, the stop sequence, the command listener, the
// command workers, the garbage collector and the two listener look-ups.
#include "tunnelmgr/tunnel_manager.h"

#include <ctime>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "net/overlapped_io_socket.h"
#include "net/resolve.h"
#include "tunnel/ip_server.h"
#include "tunnel/tie_pool.h"
#include "twyne/codec_manager.h"

namespace {

// Fixed names that the log lines and exception throws below give as their source; toUtf8 throws
// under the worker's name because only the command workers call it.
constexpr LPCWSTR kRunName = u"UTunnelManager::RunObjectProc()";
constexpr LPCWSTR kWorkerName = u"UTunnelManager::RunExecCommandProc()";
constexpr LPCWSTR kGarbageName = u"UTunnelManager::RunObjectGarbageProc()";
constexpr LPCWSTR kCloseName = u"UTunnelManager::_close()";
constexpr LPCWSTR kStartName = u"UTunnelManager::startListener()";
// Semicolon-separated keywords; the constructor splits them at ';' into m_scopeKeywords.
constexpr LPCWSTR kScopeKeywords = u"access;access_dns;all;host;split;split_dns;tunnels";

// A function-local static, built on its first call, so every manager in the process shares this
// one lock for the last resource id.
std::mutex& lastResourceIdLock() {
  static std::mutex lock;
  return lock;
}

// Shared process-wide with its lock above; it is read and written only through getLastResourceId
// and setLastResourceId.
CString& lastResourceIdText() {
  static CString text;
  return text;
}

// The reply in UTF-8; empty when the text converts to nothing.
std::string toUtf8(const CString& text) {
  // An empty text returns early so that the converter is never called with a length of zero.
  if (text.GetLength() == 0) return std::string();
  // The first call only measures: it gives the UTF-8 byte count for exactly GetLength() UTF-16
  // units, with no terminating null counted. For example, "é" measures 2 bytes.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, text.GetLength(), nullptr, 0, nullptr, nullptr);
  if (size <= 0) U_THROW(kWorkerName, u"EXCEPTION - %s", u"WideCharToMultiByte() failed");
  // The buffer has exactly the measured size, and the second call fills it in place.
  std::string bytes(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, text.GetLength(), &bytes[0], size, nullptr, nullptr);
  return bytes;
}

// The holder keeps the property's string alive, so the returned pointer stays valid while the
// caller's holder does; collectIdleListeners uses it within one formatMessage call.
LPCWSTR propertyOr(const UPropertyList& list, LPCWSTR name, CString& holder) {
  holder = list.getProperty(name);
  return holder;
}

}  // namespace

bool isPortRange(LPCWSTR text) {
  CString low, high;
  // Splitting fails, or one side is empty, for texts such as "" or "-80"; both then give false
  // before any number is read.
  if (SplitString(CString(text ? text : u""), low, high, u'-', false, true) < 0) return false;
  if (low.GetLength() == 0 || high.GetLength() == 0) return false;
  int lowOk = 0, highOk = 0;
  toUINT16(low, 0, &lowOk);
  toUINT16(high, 0, &highOk);
  // Both halves must report success; "8000-8080" passes, and "8000-70000" fails on its high part.
  return lowOk == 1 && highOk == 1;
}

UTunnelManager::UTunnelManager()
    : m_pEventHandler(nullptr),
      m_bStop(0),
      m_bGarbageStop(0),
      m_garbageWake(false, false),
      m_cumulativeRefCount(0),
      m_scopeKeywords(kScopeKeywords, u';', 0),
      m_commandSocket(INVALID_SOCKET),
      m_bWaitUI(0),
      m_readyEvent(false, false),
      m_nCommandPort(kDefaultCommandPort),
      m_strCommandAddress(u"127.0.0.1"),
      m_nGatewayPort(0),
      m_bConnected(0),
      m_hostMapper10(10, this),
      m_hostMapper11(11, this),
      m_nConfGeneration(0),
      m_bSettingsStale(1),
      m_bSSLEnabled(1),
      m_bTwyneEnabled(0),
      m_bHTTPEnabled(1),
      m_bCtrlChannelEnabled(0),
      m_hNotifyWindow(nullptr) {
  // A worker thread is given only its slot, so each slot carries the way back to its manager.
  for (CommandSlot& slot : m_slots) slot.manager = this;
  WSADATA data;
  // This is paired with the WSACleanup at the end of the destructor; its result is not checked.
  WSAStartup(MAKEWORD(2, 2), &data);
  // This installs the lock and UI callbacks on the default handler, with this manager as their
  // context.
  setEventHandler(UGetDefaultEventHandler());
}

UTunnelManager::~UTunnelManager() {
  // The handler's callbacks are re-registered with a null context, so any later call gets 3 rather
  // than reaching a destroyed manager.
  setEventHandler(nullptr);
  // The owner runs the stop sequence first. A thread still running would outlive the members it
  // uses: it is stopped here rather than left to touch freed memory.
  if (m_mainThread.isRunning() || m_garbageThread.isRunning()) {
    U_LOG(U_LOG_WARNING, u"UTunnelManager::~UTunnelManager()", u"destroyed while running, stopping");
    _close(1);
    m_mainThread.terminate(static_cast<DWORD>(-1));
    m_garbageThread.terminate(static_cast<DWORD>(-1));
  }
  // Both flags and the wake event are set so that any worker or garbage loop still running sees a
  // stop. With a wait of 0, stopWorkers reports and terminates at once any worker still running.
  m_bStop = 1;
  m_bGarbageStop = 1;
  m_garbageWake.set();
  stopWorkers(0);
  UList listeners;
  {
    UAutoSync lock(&m_lock, INFINITE);
    while (m_listeners.getCount() > 0) {
      listeners.addObject(m_listeners.getObject(0));
      m_listeners.removeObject(0);
    }
  }
  closeListeners(listeners);
  WSACleanup();
}

// ---- the event handler and its callbacks ----------------------------------------------------

int UTunnelManager::lockCallback(int enter, void* manager, int) {
  // A null context is what setEventHandler(nullptr) registered; 3 tells the handler that no
  // manager is there.
  if (!manager) return 3;
  UTunnelManager* self = static_cast<UTunnelManager*>(manager);
  // A nonzero enter takes m_eventHandlerLock and zero releases it, so the handler must pair its
  // calls.
  if (enter)
    self->m_eventHandlerLock.Lock();
  else
    self->m_eventHandlerLock.Unlock();
  return 0;
}

int UTunnelManager::uiCallback(int state, void* manager, int) {
  if (!manager) return 3;
  UTunnelManager* self = static_cast<UTunnelManager*>(manager);
  self->m_bWaitUI = state;
  HWND window = self->m_hNotifyWindow.load();
  // The message is posted only to a live window. Its wParam is 1 when the UI state returns to 0,
  // and 0 otherwise.
  if (window && IsWindow(window)) PostMessageW(window, WM_USER + 48, state == 0 ? 1 : 0, 0);
  return 0;
}

void UTunnelManager::setEventHandler(IUEventHandler* handler) {
  U_LOG(U_LOG_TRACE, u"UTunnelManager::setEventHandler()", formatMessage(u"enter", static_cast<const void*>(handler)));
  // A new handler gets both callbacks with this manager as context. A null handler clears the
  // context on the previous one, so callbacks that arrive late hit the null branch.
  if (handler) {
    uEventHandlerSetLockCallback(handler, &UTunnelManager::lockCallback, this);
    uEventHandlerSetUICallback(handler, &UTunnelManager::uiCallback, this);
  } else if (m_pEventHandler) {
    uEventHandlerSetLockCallback(m_pEventHandler, &UTunnelManager::lockCallback, nullptr);
    uEventHandlerSetUICallback(m_pEventHandler, &UTunnelManager::uiCallback, nullptr);
  }
  m_pEventHandler = handler;
  U_LOG(U_LOG_TRACE, u"UTunnelManager::setEventHandler()", u"exit");
}

// ---- start and stop -----------------------------------------------------------------------------

DWORD WINAPI UTunnelManager::mainThreadProc(LPVOID manager) {
  // This trampoline from the thread API to the member routine casts the int result, so -1 becomes
  // the exit code 0xFFFFFFFF.
  return static_cast<DWORD>(static_cast<UTunnelManager*>(manager)->RunObjectProc());
}

DWORD WINAPI UTunnelManager::garbageThreadProc(LPVOID manager) {
  return static_cast<DWORD>(static_cast<UTunnelManager*>(manager)->RunObjectGarbageProc());
}

int UTunnelManager::startListener() {
  U_LOG(U_LOG_INFO, kStartName, u"enter");
  int result = 0;
  UException saved;
  try {
    {
      // Both threads are started under the manager lock, so _close, which inspects them under the
      // same lock, never sees a start half done.
      UAutoSync lock(&m_lock, INFINITE);
      // A second start while the listener runs returns 0 at once and does not wait for readiness.
      if (m_mainThread.isRunning()) {
        U_LOG(U_LOG_INFO, kStartName, u"exit, already running");
        return 0;
      }
      // The reset comes before the thread exists, so a signal left by an earlier run cannot
      // satisfy the wait below.
      m_readyEvent.reset();
      m_bStop = 0;
      m_mainActivity = u"starting";
      if (!m_mainThread.run(&UTunnelManager::mainThreadProc, this))
        U_THROW(kStartName, u"EXCEPTION - %s, %lu", u"Create thread error", GetLastError());
      U_LOG(U_LOG_INFO, kStartName, formatMessage(u"listener thread started (TID)", m_mainThread.getThreadId()));
      m_bGarbageStop = 0;
      m_garbageWake.reset();
      if (!m_garbageThread.run(&UTunnelManager::garbageThreadProc, this))
        U_THROW(kStartName, u"EXCEPTION - %s, %lu", u"garbage collector create thread error", GetLastError());
      U_LOG(U_LOG_INFO, kStartName, formatMessage(u"garbage collector started (TID)", m_garbageThread.getThreadId()));
    }
    // The wait runs without the manager lock, so that a listener thread that fails at once and
    // runs its own stop sequence reaches the end and reports the failure here at once.
    if (m_readyEvent.wait(kStartTimeoutMs) != WAIT_OBJECT_0)
      U_THROW(kStartName, u"EXCEPTION - %s", u"wait for open timed out");
    // RunObjectProc signals the ready event on its way out as well, with m_bStop set. A signal
    // seen together with the stop flag therefore means the thread ended before it listened.
    if (m_bStop.load()) U_THROW(kStartName, u"EXCEPTION - %s", u" main thread exited");
  }
  U_CATCH_BOUNDARY_RESULT(kStartName, u"UTunnelManager::startListener() - EXCEPTION", saved, result)
  if (result != 0) {
    // A failed start runs the forced stop sequence, which gives each thread kForcedStopWaitMs (200
    // ms).
    _close(1);
  } else {
    // The readiness line also goes to stdout and is flushed at once, so a process reading the
    // output sees it without delay.
    printf("Tunnel Server is ready\n");
    fflush(stdout);
    U_LOG(U_LOG_ALWAYS, u"", u"Tunnel Server is ready");
  }
  U_LOG(U_LOG_INFO, kStartName, formatMessage(u"exit", result));
  return result;
}

int UTunnelManager::stopListener() { return _close(0); }

// This is virtual, so tests can capture the report of a late thread.
void UTunnelManager::reportLateThread(LPCWSTR which, DWORD threadId, LPCWSTR activity, DWORD waitedMs) {
  U_LOG(U_LOG_WARNING, kCloseName,
        formatMessage(u"%1 is not responding (TID, timeout in msec), %2, %3, doing: %4", which, threadId, waitedMs,
                      activity));
}

int UTunnelManager::_close(int force) {
  // One stop sequence at a time: the listener thread's own and the owner's (or a failed
  // start's) would otherwise free the same workers.
  std::lock_guard<std::mutex> one(m_stopLock);
  // Example: a stop that is not forced waits up to 30000 ms per thread, and a forced one 200 ms.
  const DWORD wait = force ? m_forcedStopWaitMs : m_stopWaitMs;
  int result = 0;
  UException saved;
  try {
    U_LOG(U_LOG_INFO, kCloseName, formatMessage(u"enter", force));
    // The flag is set before the socket is closed, so the accept loop, once it is woken, leaves
    // rather than accepting again.
    m_bStop = 1;

    // The listener: its accept ends when the command socket is closed. It never waits for
    // itself when it runs this sequence on its own.
    // The threads are looked at under the manager lock, which a start holds while it starts them;
    // the waits run without it, as the threads take it in their work.
    bool onMainThread, mainRunning;
    {
      UAutoSync lock(&m_lock, INFINITE);
      mainRunning = m_mainThread.isRunning();
      // RunObjectProc runs _close(0) itself when its loop fails. Waiting for its own thread there
      // would block for the whole wait.
      onMainThread = mainRunning && GetCurrentThreadId() == m_mainThread.getThreadId();
      // The exchange makes exactly one closer of the socket, whether that is this sequence or the
      // listener's exit path.
      const SOCKET s = m_commandSocket.exchange(INVALID_SOCKET);
      if (s != INVALID_SOCKET) {
        // Closing the listening socket makes the blocked accept fail, which ends the listener's
        // loop.
        shutdown(s, SD_BOTH);
        closesocket(s);
      }
    }
    if (onMainThread) {
      U_LOG(U_LOG_INFO, kCloseName, u"stop sequence of the listener thread itself");
    } else if (mainRunning) {
      if (!m_mainThread.wait(wait)) {
        reportLateThread(u"The thread", m_mainThread.getThreadId(), m_mainActivity.load(), wait);
        // Not a kill: the thread's blocking calls fail from now on, and this returns once it
        // has left its routine.
        if (force)
          U_LOG(U_LOG_WARNING, kCloseName,
                formatMessage(m_mainThread.terminate(static_cast<DWORD>(-1)) ? u"The thread has been terminated (TID)"
                                                                            : u"Failed to terminate thread (TID)",
                              m_mainThread.getThreadId()));
      }
    } else {
      U_LOG(U_LOG_INFO, kCloseName, formatMessage(u"thread (main) is already finished (TID)", m_mainThread.getThreadId()));
    }

    // Workers are stopped after the listener, so the listener starts no new worker once the stop
    // flag is set; the check on the listener's side is under m_slotLock.
    stopWorkers(wait);

    bool garbageRunning;
    {
      UAutoSync lock(&m_lock, INFINITE);
      garbageRunning = m_garbageThread.isRunning();
      if (garbageRunning) {
        // The flag is set and the wake event signalled, so the garbage thread leaves after its
        // current pass instead of sleeping up to m_garbagePeriodMs.
        m_bGarbageStop = 1;
        m_garbageWake.set();
      }
    }
    if (garbageRunning) {
      if (!m_garbageThread.wait(wait)) {
        reportLateThread(u"Garbage collector thread", m_garbageThread.getThreadId(), m_garbageActivity.load(), wait);
        if (force)
          U_LOG(U_LOG_WARNING, kCloseName,
                formatMessage(m_garbageThread.terminate(static_cast<DWORD>(-1))
                                  ? u"Garbage collector thread has been terminated (TID)"
                                  : u"Failed to terminate garbage collector thread (TID)",
                              m_garbageThread.getThreadId()));
      }
    } else {
      U_LOG(U_LOG_INFO, kCloseName,
            formatMessage(u"Garbage collector thread is already finished (TID)", m_garbageThread.getThreadId()));
    }
    U_LOG(U_LOG_INFO, kCloseName, u"exit");
  }
  U_CATCH_BOUNDARY_RESULT(kCloseName, u"UTunnelManager::_close() - EXCEPTION", saved, result)
  return result;
}

void UTunnelManager::stopWorkers(DWORD wait) {
  // Every client's connection is shut first, so that all workers leave their reads at once
  // rather than one after the other.
  for (CommandSlot& slot : m_slots) {
    // Sockets are only shut down here. Each worker closes its own socket and resets slot.socket
    // when it leaves.
    const SOCKET s = slot.socket.load();
    if (s != INVALID_SOCKET) shutdown(s, SD_BOTH);
  }
  for (CommandSlot& slot : m_slots) {
    UThread* worker;
    {
      // The pointer is taken and cleared under m_slotLock, so findFreeSlot on the listener thread
      // can never delete the same thread object.
      std::lock_guard<std::mutex> lock(m_slotLock);
      worker = slot.worker;
      slot.worker = nullptr;
    }
    if (!worker) continue;
    // A finished worker is deleted without waiting. With a wait of 0, as the destructor passes,
    // every running worker is reported at once.
    if (worker->isRunning() && !worker->wait(wait)) {
      reportLateThread(u"Command execution thread", worker->getThreadId(), slot.activity.load(), wait);
      // Not a kill: the worker's blocking calls (a gateway request, a read) fail from now on,
      // and this returns once it has left its routine.
      worker->terminate(static_cast<DWORD>(-1));
      U_LOG(U_LOG_WARNING, kCloseName, formatMessage(u"command execution thread has been terminated(TID)", worker->getThreadId()));
    }
    delete worker;
  }
}

// ---- the command listener -----------------------------------------------------------------------

SOCKET UTunnelManager::bindCommandSocket() {
  // Consecutive ports are tried from m_nCommandPort on. Example: if 9797 is taken and 9798 is
  // free, the offset is 1 and 9798 is kept.
  for (int offset = 0; offset < kPortTries; ++offset) {
    // The stop flag is checked before each port, so a stop during a long search ends it at the
    // next try.
    if (m_bStop.load()) U_THROW(kRunName, u"EXCEPTION - %s", u"stopped");
    CString port;
    port.Format(u"%u", static_cast<unsigned>(m_nCommandPort) + static_cast<unsigned>(offset));
    ADDRINFOA hints;
    memset(&hints, 0, sizeof hints);
    // AF_UNSPEC lets the address resolve to IPv4 or IPv6 entries.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    PADDRINFOA list = nullptr;
    const int rc = getaddrinfoT(m_strCommandAddress, port, &hints, &list);
    // A failure to resolve ends the search at once; no further port is tried.
    if (rc != 0) {
      setError(rc, SGetErrorMessage(static_cast<DWORD>(rc)));
      U_THROW(kRunName, u"EXCEPTION - %s (%s, %d, %s)", u"Unable to resolve", static_cast<LPCWSTR>(m_strCommandAddress),
              rc, static_cast<LPCWSTR>(m_errorText));
    }
    SOCKET bound = INVALID_SOCKET;
    // Entries are tried in the resolver's order until one of them binds.
    for (PADDRINFOA entry = list; entry && bound == INVALID_SOCKET; entry = entry->ai_next) {
      if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
      SOCKET s = socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
      if (s == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        setError(error, SGetErrorMessage(static_cast<DWORD>(error)));
        U_LOG(U_LOG_ERROR, kRunName, formatMessage(u"socket() failed", error, m_errorText));
        continue;
      }
      if (bind(s, entry->ai_addr, static_cast<int>(entry->ai_addrlen)) == 0) {
        bound = s;
        break;
      }
      const int error = WSAGetLastError();
      setError(error, SGetErrorMessage(static_cast<DWORD>(error)));
      // A failed bind is logged only at debug level, since a busy port simply moves on to the next
      // try.
      U_LOG(U_LOG_DEBUG, kRunName, formatMessage(u"::bind() failed", m_strCommandAddress, port, error, m_errorText));
      if (closesocket(s) != 0) U_LOG(U_LOG_ERROR, kRunName, formatMessage(u"closesocket() error", WSAGetLastError()));
    }
    freeaddrinfo(list);
    if (bound != INVALID_SOCKET) {
      // The chosen port is stored, so the log line and later readers see the port actually bound.
      m_nCommandPort = static_cast<USHORT>(m_nCommandPort + offset);
      return bound;
    }
  }
  // This is reached only after all kPortTries ports fail; it reports the last error that setError
  // recorded.
  U_THROW(kRunName, u"EXCEPTION - %s (%d, %s)", u"failed", static_cast<int>(m_errorCode),
          static_cast<LPCWSTR>(m_errorText));
}

int UTunnelManager::findFreeSlot() {
  // Under m_slotLock, the first empty slot, or the first slot whose worker has finished, is
  // returned. Returns -1 when all 256 workers are running.
  std::lock_guard<std::mutex> lock(m_slotLock);
  for (int i = 0; i < kCommandSlots; ++i) {
    CommandSlot& slot = m_slots[i];
    if (!slot.worker) return i;
    if (!slot.worker->isRunning()) {
      delete slot.worker;
      slot.worker = nullptr;
      return i;
    }
  }
  return -1;
}

int UTunnelManager::RunObjectProc() {
  int result = 0;
  UException saved;
  try {
    m_mainActivity = u"binding the command socket";
    const SOCKET listening = bindCommandSocket();
    // The socket is published so that _close can close it to end the accept.
    m_commandSocket = listening;
    // A stop that arrived during binding saw INVALID_SOCKET and closed nothing. The exchange
    // ensures the socket is closed here once.
    if (m_bStop.load()) {
      // A stop came while binding: it found no socket to close.
      if (m_commandSocket.exchange(INVALID_SOCKET) != INVALID_SOCKET) closesocket(listening);
      U_THROW(kRunName, u"EXCEPTION - %s", u"stopped");
    }
    if (listen(listening, kListenBacklog) != 0) {
      const int error = WSAGetLastError();
      setError(error, SGetErrorMessage(static_cast<DWORD>(error)));
      U_THROW(kRunName, u"EXCEPTION - %s (%s, %d)", u"listen() error", static_cast<LPCWSTR>(m_errorText), error);
    }
    // This clears the errors left by ports that failed to bind before this one succeeded.
    resetError();
    U_LOG(U_LOG_INFO, kRunName,
          formatMessage(u"Listening for commands ([%1]:%2)", m_strCommandAddress, static_cast<unsigned>(m_nCommandPort)));
    // This releases startListener's wait only once the socket is listening.
    m_readyEvent.set();

    while (!m_bStop.load()) {
      m_mainActivity = u"accepting a client";
      SOCKET client = accept(listening, nullptr, nullptr);
      if (client == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        // Any accept failure ends the loop with result -1; WSAEINTR is only logged as a cancel.
        if (error == WSAEINTR) {
          U_LOG(U_LOG_INFO, kRunName, u"accept() was cancelled");
        } else {
          U_LOG(U_LOG_WARNING, kRunName, formatMessage(u"accept() failed", error, SGetErrorMessage(static_cast<DWORD>(error))));
        }
        result = -1;
        break;
      }
      BOOL noDelay = TRUE;
      // Nagle's delay is turned off, so short reply lines are sent at once.
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
      m_mainActivity = u"admitting a client";
      if (!admitCommandClient(client)) {
        closesocket(client);
        continue;
      }
      m_mainActivity = u"waiting for a free command slot";
      int index = findFreeSlot();
      // When all slots are busy, this polls every 100 ms. A stop ends the poll with index still
      // -1, and the client is then closed below.
      while (index < 0 && !m_bStop.load()) {
        Sleep(kSlotPollMs);
        index = findFreeSlot();
      }
      m_mainActivity = u"starting a command worker";
      bool started = false;
      {
        std::lock_guard<std::mutex> lock(m_slotLock);
        // Under the slot lock, which the stop takes after it set the flag: a client accepted
        // while stopping never gets a worker the stop would miss.
        if (index >= 0 && !m_bStop.load()) {
          CommandSlot& slot = m_slots[index];
          // The socket is stored before the thread runs, because RunExecCommandProc rejects a slot
          // with no socket.
          slot.socket = client;
          slot.activity = u"starting";
          UThread* worker = new UThread();
          // The thread argument is the slot itself, which lives in the manager's array.
          if (worker->run(&UTunnelManager::RunExecCommandProc, &slot)) {
            slot.worker = worker;
            started = true;
          } else {
            delete worker;
            slot.socket = INVALID_SOCKET;
            U_LOG(U_LOG_ERROR, kRunName, u"failed to run thread");
          }
        }
      }
      if (!started) {
        // The listener closes the client only when no worker took it; otherwise the worker owns
        // the socket.
        closesocket(client);
        if (m_bStop.load()) U_LOG(U_LOG_INFO, kRunName, u"client closed, the manager is stopping");
      }
    }
  }
  U_CATCH_BOUNDARY_RESULT(kRunName, u"UTunnelManager::RunObjectProc() - EXCEPTION", saved, result)
  m_mainActivity = u"leaving";
  // If _close already took the socket, the exchange returns INVALID_SOCKET and nothing is closed
  // twice.
  const SOCKET s = m_commandSocket.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) {
    U_LOG(U_LOG_INFO, kRunName, u"closing control socket");
    closesocket(s);
  }
  // A loop that ended without a stop (an accept error) runs the stop sequence itself. _close sees
  // it is on this thread and does not wait for itself.
  if (!m_bStop.load()) _close(0);
  // The stop flag and the ready event are set together, so a startListener still waiting wakes and
  // reports the failure.
  m_bStop = 1;
  m_readyEvent.set();
  return result;
}

// ---- the command workers ------------------------------------------------------------------------

DWORD WINAPI UTunnelManager::RunExecCommandProc(LPVOID argument) {
  CommandSlot* slot = static_cast<CommandSlot*>(argument);
  // A slot without a manager or a socket ends the thread with -1 before any read.
  if (!slot || !slot->manager || slot->socket.load() == INVALID_SOCKET) {
    U_LOG(U_LOG_ERROR, kWorkerName, u"Abort. Invalid parameters");
    return static_cast<DWORD>(-1);
  }
  slot->manager->serveClient(slot);
  return 0;
}

void UTunnelManager::serveClient(CommandSlot* slot) {
  UOverlappedIOSocket socket;
  UException saved;
  try {
    if (socket.setSocket(slot->socket.load(), FALSE) != 0) U_THROW(kWorkerName, u"EXCEPTION - %s", u"setSocket() failed");
    while (!m_bStop.load()) {
      slot->activity = u"reading a command line";
      // Reads use 1 s steps, so the stop flag is checked at least once a second while a client is
      // idle.
      CString line = socket.readln(static_cast<int>(kReadStepMs));
      if (line.GetLength() == 0) {
        // A timeout only repeats the read; any other empty result, such as a closed connection,
        // ends the worker.
        if (socket.getErrorCode() == WSAETIMEDOUT) continue;
        U_LOG(U_LOG_INFO, kWorkerName, u"command is empty, exit");
        break;
      }
      // GetLength counts characters, so lines over 65536 characters end the connection.
      if (line.GetLength() > kMaxLineBytes) {
        U_LOG(U_LOG_WARNING, kWorkerName, formatMessage(u"command line too long, exit", line.GetLength()));
        break;
      }
      line.TrimLeft();
      // Only "get" or "GET" after trimming opens the HTTP path; any other line, "Get" included, is
      // run as a plain command.
      const CString head = line.Left(3);
      CString reply;
      std::string bytes;
      if (head == u"get" || head == u"GET") {
        slot->activity = u"reading an HTTP request";
        CString command;
        if (!readHttpRequest(slot, socket, line, command)) break;
        slot->activity = u"running a command";
        executeCommand(command, this, reply);
        // The body is converted first, so Content-Length counts UTF-8 bytes. Example: a reply of
        // "é" gives a header of Content-Length:2.
        const std::string body = toUtf8(reply);
        CString header;
        header.Format(u"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length:%u\r\n\r\n",
                      static_cast<unsigned>(body.size()));
        bytes = toUtf8(header) + body;
      } else {
        slot->activity = u"running a command";
        executeCommand(line, this, reply);
        // A plain command's reply ends with CRLF, so a client can read it as one line.
        bytes = toUtf8(reply + u"\r\n");
      }
      if (bytes.empty()) {
        U_LOG(U_LOG_ERROR, kWorkerName, u"failed converting command into byte stream");
        continue;
      }
      slot->activity = u"sending a reply";
      while (!socket.isWriteable() && !m_bStop.load()) WaitForSingleObject(socket.getWriteEvent(), kReadStepMs);
      // A failed send ends the connection; the cleanup below still runs.
      if (socket.send(bytes.data(), static_cast<DWORD>(bytes.size())) < 0) break;
    }
    if (m_bStop.load()) U_LOG(U_LOG_INFO, kWorkerName, u"request to stop");
  }
  U_CATCH_BOUNDARY(kWorkerName, u"UTunnelManager::RunExecCommandProc() - EXCEPTION", saved)
  slot->activity = u"closing the connection";
  // Sends still queued go out before the end of the stream.
  for (int i = 0; i < 50 && !socket.isWriteable(); ++i) WaitForSingleObject(socket.getWriteEvent(), 100);
  socket.shutdown(SD_BOTH);
  socket.close(TRUE);
  // This marks the slot's socket as gone, so stopWorkers shuts down no socket for this slot.
  slot->socket = INVALID_SOCKET;
  slot->activity = u"finished";
}

// ---- the garbage collector ----------------------------------------------------------------------

int UTunnelManager::RunObjectGarbageProc() {
  int result = 0;
  UException saved;
  // The reference is held for the thread's whole life, so the raw pointer stored next stays valid
  // until it is cleared after the loop.
  UAutoRefPtr<UTiePoolManager> pools = UTiePoolManager::getInstance();
  m_pGarbageTiePool = pools.get();
  try {
    // Pass numbers start at 0, so the first pass runs every periodic task, including the listener
    // and codec steps.
    for (unsigned n = 0; !m_bGarbageStop.load(); ++n) {
      garbagePass(n);
      m_garbagePasses.fetch_add(1);
      m_garbageActivity = u"sleeping";
      // The wait returns early when _close signals the wake event, and the loop then re-checks the
      // stop flag.
      m_garbageWake.wait(m_garbagePeriodMs);
    }
  }
  U_CATCH_BOUNDARY_RESULT(kGarbageName, u"UTunnelManager::RunObjectGarbageProc() - EXCEPTION", saved, result)
  m_pGarbageTiePool = nullptr;
  m_garbageActivity = u"finished";
  return result;
}

void UTunnelManager::garbagePass(unsigned n) {
  m_garbageActivity = u"updating statistics";
  UpdateStats();
  // This runs on passes 0, 8, 16 and so on, about every 32 s at the default 4 s period. Statistics
  // and dead clients are handled on every pass.
  if (n % kListenerCheckEvery == 0) {
    m_garbageActivity = u"closing idle listeners";
    collectIdleListeners();
  }
  m_garbageActivity = u"checking for dead clients";
  CheckForDeadClients();
  // This runs on passes 0, 15, 30 and so on, about every 60 s at the default period.
  if (n % kCodecRecoverEvery == 0) {
    m_garbageActivity = u"recovering codecs";
    recoverCodecs();
    m_garbageActivity = u"collecting tie pools";
    UTiePoolManager* pools = m_pGarbageTiePool;
    if (pools) pools->collectGarbage();
  }
}

void UTunnelManager::recoverCodecs() {
  UCodecManager* codecs = UCodecManager::Get();
  // With no codec manager, there is nothing to recover.
  if (!codecs) return;
  codecs->getLZOPool().RecoverDeadCodecs();
  codecs->getBZIP2Pool().RecoverDeadCodecs();
}

void UTunnelManager::collectIdleListeners() {
  UList expired;
  {
    UAutoSync lock(&m_lock, INFINITE);
    const LONGLONG now = static_cast<LONGLONG>(time(nullptr));
    for (int i = 0; i < m_listeners.getCount();) {
      UIPServer* listener = static_cast<UIPServer*>(m_listeners.getObject(i));
      const LONGLONG idle = now - listener->m_tLastAccept.load();
      const LONGLONG limit =
          listener->m_properties.getProperty(u"TunnelTypeInt", 0) == 3 ? kOnceListenerIdleSec : kListenerIdleSec;
      // Example: a type-3 listener with no references and no connections, last accepted 11 s ago,
      // is closed. The same listener at 9 s is kept.
      if (listener->m_nRefCount == 0 && listener->getActiveConnectionNumber() == 0 && idle > limit) {
        CString remoteHost, remotePort;
        U_LOG(U_LOG_INFO, kGarbageName,
              formatMessage(u"closing listener inactivity=%1 (%2:%3 => %4:%5)", idle, listener->m_strHost,
                            static_cast<unsigned>(listener->m_nPort),
                            propertyOr(listener->m_properties, u"RemoteHost", remoteHost),
                            propertyOr(listener->m_properties, u"RemotePort", remotePort)));
        expired.addObject(listener);
        // The removal shifts the next listener into index i, so the loop continues without
        // incrementing i.
        m_listeners.removeObject(i);
        continue;
      }
      ++i;
    }
  }
  // The expired listeners are closed and deleted after the manager lock is released.
  closeListeners(expired);
}

void UTunnelManager::closeListeners(UList& listeners) {
  // Every listener is closed first, and then deleteAll deletes the list's objects.
  for (int i = 0; i < listeners.getCount(); ++i) static_cast<UIPServer*>(listeners.getObject(i))->Close();
  listeners.deleteAll();
}

// ---- listener look-ups --------------------------------------------------------------------------

UIPServer* UTunnelManager::haveListener(LPCWSTR host, USHORT port) {
  try {
    UAutoSync lock(&m_lock, INFINITE);
    for (int i = 0; i < m_listeners.getCount(); ++i) {
      UIPServer* listener = static_cast<UIPServer*>(m_listeners.getObject(i));
      // A null host matches only listeners whose host is empty. A port of 0 matches any port.
      if (listener->m_strHost.CompareNoCase(host ? host : u"") == 0 && (port == 0 || listener->m_nPort == port))
        return listener;
    }
  } catch (const UException& e) {
    // A failure is logged and the look-up returns null.
    e.logRecord(u"UTunnelManager::haveListener()");
  }
  return nullptr;
}

UIPServer* UTunnelManager::haveListenerRemote(LPCWSTR host, USHORT port) {
  try {
    UAutoSync lock(&m_lock, INFINITE);
    for (int i = 0; i < m_listeners.getCount(); ++i) {
      UIPServer* listener = static_cast<UIPServer*>(m_listeners.getObject(i));
      // A missing RemotePort reads as 0. Unlike haveListener, port 0 here is no wildcard: it must
      // equal the listener's value exactly.
      const USHORT remotePort = static_cast<USHORT>(listener->m_properties.getProperty(u"RemotePort", 0u));
      if (listener->m_properties.getProperty(u"RemoteHost").CompareNoCase(host ? host : u"") == 0 && remotePort == port)
        return listener;
    }
  } catch (const UException& e) {
    e.logRecord(u"UTunnelManager::haveListenerRemote()");
  }
  return nullptr;
}

void UTunnelManager::addListener(UIPServer* listener) {
  UAutoSync lock(&m_lock, INFINITE);
  m_listeners.addObject(listener);
}

int UTunnelManager::getListenerCount() {
  UAutoSync lock(&m_lock, INFINITE);
  return m_listeners.getCount();
}

CString UTunnelManager::getLastResourceId() {
  std::lock_guard<std::mutex> lock(lastResourceIdLock());
  // The copy is built from the raw pointer under the lock, so the string returned shares no buffer
  // with the stored one.
  return CString(static_cast<LPCWSTR>(lastResourceIdText()));
}

void UTunnelManager::setLastResourceId(const CString& resourceId) {
  // A deep copy: CString shares its buffer by count, which is no place for two threads.
  CString copy(static_cast<LPCWSTR>(resourceId));
  std::lock_guard<std::mutex> lock(lastResourceIdLock());
  // Only the assignment runs under the lock; the deep copy was made before it was taken.
  lastResourceIdText() = copy;
}
