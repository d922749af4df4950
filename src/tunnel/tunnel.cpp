// UTunnel's control operations: construction, the access lock, the setters, starting and
// stopping the worker. The worker's own operations are in tunnel_pump.cpp and tunnel_open.cpp.
#include "tunnel/tunnel.h"

#include "base/exception.h"
#include "base/message_format.h"
#include "base/scope_log.h"
#include "base/system_texts.h"
#include "tunnel/tie.h"
#include "tunnel/tunnel_core.h"

// ---- the shared block ------------------------------------------------------------------------

UTunnelCore::UTunnelCore() { m_eventHandler = UGetDefaultEventHandler(); }

UTunnelCore::~UTunnelCore() = default;

void UTunnelCore::copySettings(const UTunnelCore& other) {
  m_eventHandler = other.m_eventHandler.load();
  m_bTryToReconnect = other.m_bTryToReconnect.load();
  m_reconnectTimeout = other.m_reconnectTimeout.load();
  m_reconnectDelay = other.m_reconnectDelay.load();
  m_serverHeartbeatTimeout = other.m_serverHeartbeatTimeout.load();
}

bool UTunnelCore::sleepUnlessStopped(DWORD ms) {
  if (stopRequested()) return true;
  const DWORD result = m_stop.wait(ms);
  // A failed wait (the thread's own stop signal) counts as a stop too: sleeping on would spin.
  return result != WAIT_TIMEOUT || stopRequested();
}

void UTunnelCore::setParentTie(IUTie* tie) {
  std::lock_guard<std::mutex> guard(m_tieLock);
  m_parentTie = tie;
}

bool UTunnelCore::hasParentTie() {
  std::lock_guard<std::mutex> guard(m_tieLock);
  return m_parentTie != nullptr;
}

void UTunnelCore::detachTie() {
  std::lock_guard<std::mutex> guard(m_tieLock);
  m_parentTie = nullptr;
}

CString UTunnelCore::tieName() {
  std::lock_guard<std::mutex> guard(m_tieLock);
  return m_parentTie ? m_parentTie->getName() : CString(u"unknown");
}

void UTunnelCore::tieOnReconnecting(int flag) {
  std::lock_guard<std::mutex> guard(m_tieLock);
  if (m_parentTie) m_parentTie->OnReconnecting(flag);
}

void UTunnelCore::tieOnConnectAborted() {
  std::lock_guard<std::mutex> guard(m_tieLock);
  if (m_parentTie) m_parentTie->OnConnectAborted();
}

namespace {

// A channel and its companions, in turn.
template <typename F>
void forEachCompanion(IUChannel* channel, F f) {
  // A companion ring would never end: a stack has at most a handful.
  for (int i = 0; channel && i < 16; ++i, channel = channel->getCompanionChannel()) f(channel);
}

}  // namespace

void UTunnelCore::closeStacks() {
  forEachCompanion(m_tunnelSideChannel.load(), [](IUChannel* c) { c->Close(); });
  if (IUChannel* server = m_serverSideChannel.load()) server->Close();
}

// Another thread's stop: the sockets under both stacks are shut down, which wakes a connect, a
// select, a peek or a read the worker is blocked in, on either socket kind. No channel is closed
// here: a channel serves one thread at a time, and the worker may be inside it; the stacks are
// closed by the worker on its way out, or by Close once the worker ended.
void UTunnelCore::cutBlockingPoints() {
  auto cut = [](IUChannel* channel) {
    const SOCKET s = channel->getReadSocket();
    if (s != INVALID_SOCKET) shutdown(s, SD_BOTH);
  };
  forEachCompanion(m_tunnelSideChannel.load(), cut);
  if (IUChannel* server = m_serverSideChannel.load()) cut(server);
}

DWORD WINAPI UTunnelWorkerRoutine(LPVOID argument) {
  auto* held = static_cast<std::shared_ptr<UTunnelCore>*>(argument);
  std::shared_ptr<UTunnelCore> core = std::move(*held);
  delete held;
  return core->RunObjectProc();
}

// ---- UTunnel ---------------------------------------------------------------------------------

UTunnel::UTunnel() : m_accessLock(false), m_core(std::make_shared<UTunnelCore>()) {
  U_LOG(80, u"UTunnel::UTunnel()", u"enter");
  U_LOG(80, u"UTunnel::UTunnel()", u"exit");
}

UTunnel::~UTunnel() {
  try {
    U_LOG(80, u"UTunnel::~UTunnel()", u"enter");
    Close();
    U_LOG(80, u"UTunnel::~UTunnel()", u"exit");
  } catch (...) {
  }
  // A worker that still runs holds its own reference to the block.
}

int UTunnel::OnChannelEvent(UEventType type, DWORD number, void* pContext1, void* pContext2, LPCWSTR szDescr) {
  IUEventHandler* handler = core()->handler();
  return handler ? handler->HandleEvent(type, number, pContext1, pContext2, szDescr) : 0;
}

int UTunnel::getAccess() {
  if (!m_accessLock.getHandle()) return 0;
  HANDLE lock = m_accessLock.getHandle();
  const DWORD result = WaitForMultipleObjects(1, &lock, FALSE, kAccessTimeoutMs);
  if (result == WAIT_TIMEOUT) {
    U_LOG(2, u"UTunnel::getAccess()", u"WaitForSingleObject() - timed out");
    return -1;
  }
  if (result == WAIT_ABANDONED_0) {
    U_LOG(2, u"UTunnel::getAccess()", u"WaitForSingleObject() - abandoned");
    return 0;
  }
  if (result != WAIT_OBJECT_0) {
    // Not owned: the caller must not release what it does not hold.
    U_LOG(2, u"UTunnel::getAccess()", formatMessage(u"%1, %2", u"WaitForSingleObject() failed", GetLastError()));
    return -1;
  }
  return 0;
}

void UTunnel::releaseAccess() { m_accessLock.Release(); }

bool UTunnel::isRunning() { return core()->m_thread.isRunning(); }

bool UTunnel::isActive() { return isRunning() && core()->m_wakeUp.wait(0) == WAIT_OBJECT_0; }

DWORD UTunnel::getThreadId() { return core()->m_thread.getThreadId(); }

int UTunnel::wakeUp() { return core()->m_wakeUp.set() ? 0 : -1; }

namespace {

const WCHAR kSetChannel[] = u"UTunnel::setTunnelSideChannel";

// A setter's body: under the access lock, store unless the tunnel's state refuses it. Without
// the lock nothing is stored: that could hand the worker a value in the middle of a pass.
template <typename Refused, typename Store>
int setUnderAccess(UTunnel& tunnel, Refused refused, Store store, LPCWSTR noAccessText, LPCWSTR refusedText) {
  if (tunnel.getAccess() != 0) {
    U_LOG(2, kSetChannel, noAccessText);
    return -1;
  }
  const bool refuse = refused();
  if (!refuse) store();
  tunnel.releaseAccess();
  if (refuse) {
    U_LOG(2, kSetChannel, refusedText);
    return -1;
  }
  return 0;
}

}  // namespace

int UTunnel::setServerSideChannel(IUChannel* channel) {
  return setUnderAccess(
      *this, [this] { return isActive(); }, [&] { core()->m_serverSideChannel = channel; },
      u"server side channel not set: no access to the tunnel", u"attempt to set server side channel while tunnel is open");
}

int UTunnel::setTunnelSideChannel(IUChannel* channel) {
  return setUnderAccess(
      *this, [this] { return isActive(); }, [&] { core()->m_tunnelSideChannel = channel; },
      u"tunnel side channel not set: no access to the tunnel", u"attempt to set tunnel side channel while tunnel is open");
}

int UTunnel::setParentTie(IUTie* tie) {
  return setUnderAccess(
      *this, [this] { return isRunning(); }, [&] { core()->setParentTie(tie); },
      u"parent tie not set: no access to the tunnel", u"attempt to set parent tie while tunnel is open");
}

void UTunnel::setWorkerKeepAlive(std::shared_ptr<void> keepAlive) {
  if (getAccess() != 0) {
    U_LOG(2, u"UTunnel::setWorkerKeepAlive", u"not set: no access to the tunnel");
    return;
  }
  if (isRunning())
    U_LOG(2, u"UTunnel::setWorkerKeepAlive", u"attempt to change what the worker holds while it runs");
  else
    core()->m_keepAlive = std::move(keepAlive);
  releaseAccess();
}

void UTunnel::setEventHandler(IUEventHandler* handler) { core()->m_eventHandler = handler; }
IUEventHandler* UTunnel::getEventHandler() { return core()->handler(); }
void UTunnel::setTryToReconnect(int enable) { core()->m_bTryToReconnect = enable; }
int UTunnel::getTryToReconnect() { return core()->m_bTryToReconnect; }
int UTunnel::getReconnectDelay() { return core()->m_reconnectDelay; }
int UTunnel::getReconnectTimeout() { return core()->m_reconnectTimeout; }
void UTunnel::setServerHeartbeatTimeout(DWORD milliseconds) { core()->m_serverHeartbeatTimeout = milliseconds; }
DWORD UTunnel::getServerHeartbeatTimeout() { return core()->m_serverHeartbeatTimeout; }

namespace {
// A negative value stores the default; 0 is kept.
void storeMilliseconds(std::atomic<int>& field, int milliseconds, int defaultMs, LPCWSTR name) {
  const int stored = milliseconds < 0 ? defaultMs : milliseconds;
  field = stored;
  if (ULogEnabled(80)) ULogWrite(80, __FILE__, __LINE__, name, formatMessage(u"Input, Value Set", milliseconds, stored));
}
}  // namespace

void UTunnel::setReconnectDelay(int milliseconds) {
  storeMilliseconds(core()->m_reconnectDelay, milliseconds, kDefaultReconnectDelayMs, u"UTunnel::setReconnectDelay()");
}

void UTunnel::setReconnectTimeout(int milliseconds) {
  storeMilliseconds(core()->m_reconnectTimeout, milliseconds, kDefaultReconnectTimeoutMs,
                    u"UTunnel::setReconnectTimeout()");
}

int UTunnel::Open() {
  static const WCHAR kName[] = u"UTunnel::Open()";
  U_LOG(48, kName, u"enter");
  int result = 0;
  bool locked = false;
  UException saved;
  try {
    if (getAccess() == 0) {
      const bool active = isActive();
      releaseAccess();
      if (active) U_THROW(kName, u"%s", u"is already open");
    }
    if (getAccess() != 0) U_THROW(kName, u"%s", u"object has undefined state");
    locked = true;
    std::shared_ptr<UTunnelCore> core = this->core();
    core->m_bRequestToStop = 0;
    core->m_stop.reset();
    // The thread takes over the reference; run refuses a thread that still runs (an idle
    // worker too) before it makes one.
    auto* argument = new std::shared_ptr<UTunnelCore>(core);
    if (!core->m_thread.run(UTunnelWorkerRoutine, argument)) {
      const DWORD error = GetLastError();
      delete argument;
      CString text;
      text.Format(u"Create thread failed (last error) %lu", static_cast<unsigned long>(error));
      U_THROW(kName, u"%s", static_cast<LPCWSTR>(text));
    }
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"UTunnel::Open() - EXCEPTION", saved, result)
  if (locked) releaseAccess();
  if (ULogEnabled(48)) ULogWrite(48, __FILE__, __LINE__, kName, formatMessage(u"exit", result));
  return result;
}

int UTunnel::Close() {
  static const WCHAR kName[] = u"UTunnel::Close()";
  U_LOG(48, kName, u"enter");
  int result = 0;
  UException saved;
  bool locked = false;
  try {
    if (getAccess() != 0) U_THROW(kName, u"%s", u" getAccess() failed - object has undefined state!!");
    locked = true;
    if (isRunning()) _close(1);
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"UTunnel::Close() - EXCEPTION", saved, result)
  if (locked) releaseAccess();
  U_LOG(48, kName, u"exit");
  return result;
}

int UTunnel::_close(int flag) {
  static const WCHAR kName[] = u"UTunnel::_close()";
  U_LOG(80, kName, u"enter");
  int result = 0;
  UException saved;
  try {
    std::shared_ptr<UTunnelCore> core = this->core();
    if (flag == 1) {
      core->m_bRequestToStop = 1;
      core->m_stop.set();
      U_LOG(48, kName, u"m_bRequestToStop is set");
    }
    if (flag != 1) {
      core->endPass();
    } else if (!core->m_thread.isRunning()) {
      core->closeStacks();
    } else {
      core->cutBlockingPoints();
      core->m_wakeUp.set();
      U_LOG(48, kName, u"waiting for working tread to exit");
      bool ended;
      {
        // This wait is the owner's: its own thread's stop must not cut it short.
        vemto_platform::IgnoreStopSignal own;
        ended = core->m_thread.wait(kWorkerExitTimeoutMs);
      }
      const DWORD tid = core->m_thread.getThreadId();
      if (ended) {
        core->closeStacks();  // the worker is gone: the whole stacks may be closed now
      } else {
        if (ULogEnabled(2))
          ULogWrite(2, __FILE__, __LINE__, kName,
                    formatMessage(u"%1, %2, %3", u"The thread is not responding (TID, timeout in msec)", tid,
                                  kWorkerExitTimeoutMs));
        // Not killed: the worker keeps this block and what the tie lent, calls the tie no more,
        // and ends once its blocking call returns. The tunnel goes on with a fresh block.
        core->m_thread.requestStop();
        core->detachTie();
        if (ULogEnabled(1))
          ULogWrite(1, __FILE__, __LINE__, kName,
                    formatMessage(u"%1, %2", u"Failed to terminate thread (TID)", tid));
        U_LOG(2, kName, u"the thread is left to end on its own");
        auto fresh = std::make_shared<UTunnelCore>();
        fresh->copySettings(*core);
        std::atomic_store(&m_core, fresh);
      }
    }
    core->m_tunnelSideChannel = nullptr;
    core->m_serverSideChannel = nullptr;
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"UTunnel::_close() - EXCEPTION", saved, result)
  if (ULogEnabled(80)) ULogWrite(80, __FILE__, __LINE__, kName, formatMessage(u"exit", result));
  return result;
}

std::shared_ptr<UTunnelCore> UTunnel::core() const { return std::atomic_load(&m_core); }

DWORD UTunnel::RunObjectProc() { return core()->RunObjectProc(); }

IUChannel* UTunnel::OpenChannel(IUChannel* channel, IUChannel* otherSide, USHORT sConnectType) {
  return core()->OpenChannel(channel, otherSide, sConnectType);
}

IUChannel* UTunnel::OpenChannelTimeout(IUChannel* channel, IUChannel* otherSide, USHORT sConnectType) {
  return core()->OpenChannelTimeout(channel, otherSide, sConnectType);
}

void UTunnel::logAttempt(const CString& host, int attempt, const CString& text) {
  core()->logAttempt(host, attempt, text);
}
