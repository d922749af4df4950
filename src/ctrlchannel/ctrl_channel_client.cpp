/*
 * Runs the control channel's worker thread and manages its start and stop. connect takes an extra
 * reference for the worker, starts it and waits on m_connectedEvent; OnServerHelloMsg sets that
 * event when the hello arrives, and run sets it when the worker leaves. Each pass of the worker
 * reads and decodes frames, feeds each decoded message to the state machine and sends whatever the
 * machine queues, then handles timers, resolve requests and keep-alives. close and Terminate
 * signal m_stopEvent, wait a short grace period, then close the transport so that a blocked read
 * returns. Three flags guarded by m_lifeLock (m_workerActive, m_workerLeaving, m_resetByWorker)
 * decide whether close or the leaving worker calls reset.
 */
#include "ctrlchannel/ctrl_channel_client.h"

#include <exception>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "lithweave/xer_encoder.h"
#include "platform/windows.h"

namespace ULithweaveClient {

namespace {

// Function names used as the log source and as the origin of thrown exceptions.
const char16_t kRun[] = u"ULithweaveClient::CtrlChannelClient::RunObjectProc()";
const char16_t kConnect[] = u"ULithweaveClient::CtrlChannelClient::connect()";
const char16_t kClose[] = u"ULithweaveClient::CtrlChannelClient::_close()";
const char16_t kSend[] = u"ULithweaveClient::CtrlChannelClient::sendMessage()";
const char16_t kIncoming[] = u"ULithweaveClient::CtrlChannelClient::processIncomingMessages()";

// A blocked read gets this long to notice the stop before the transport is closed under it.
const DWORD kStopGraceMs = 1000;

// The code defaults to -1. __FILE__ and __LINE__ are always this helper's own, and the caller is
// identified only by the name passed in.
[[noreturn]] void fail(LPCWSTR function, LPCWSTR text, int code = -1) {
  throw UException(code, UCutSourcePath(__FILE__), function, __LINE__, u"EXCEPTION - %s", text);
}

}  // namespace

void CtrlChannelClient::ConfigurationSet::clear() {
  routeInfo.RemoveAll();
  aclInfo.RemoveAll();
  applicationAccess.RemoveAll();
  networkAccess.RemoveAll();
  fecTunnel.RemoveAll();
}

// The state machine gets the hello time-out and this client as its sink, so the On...Msg callbacks
// run on whichever thread drives the machine, which is the worker.
CtrlChannelClient::CtrlChannelClient(const CtrlChannelSettings& settings)
    : m_settings(settings),
      m_connectedEvent(true, false),
      m_stopEvent(true, false),
      m_machine(settings.helloTimeoutMs),
      m_receiveBuffer(UXBuf::create()),
      m_configurationLock(false) {
  m_machine.advise(this);
}

CtrlChannelClient::~CtrlChannelClient() {
  // A running worker holds a reference, so none runs here unless this is its own last release.
  Terminate(UThread::kDefaultFinishTimeoutMs);
}

// The worker reads m_transport without a lock, so the pointer is replaced only while no worker is
// active.
void CtrlChannelClient::setTransport(IUChannel* channel) {
  {
    UAutoSync guard(&m_lifeLock, INFINITE);
    if (m_workerActive) {
      U_LOG(U_LOG_ERROR, u"ULithweaveClient::CtrlChannelClient::setTransport()",
            u"the worker is running - transport not changed");
      return;
    }
  }
  if (m_transport && m_transport->isOpened())
    U_LOG(U_LOG_WARNING, u"ULithweaveClient::CtrlChannelClient::setTransport()", u"current transport is already opened");
  m_transport = channel;
}

void CtrlChannelClient::setEventHandler(IUEventHandler* handler) {
  UAutoSync guard(&m_lifeLock, INFINITE);
  if (m_workerActive) {
    U_LOG(U_LOG_ERROR, u"ULithweaveClient::CtrlChannelClient::setEventHandler()",
          u"the worker is running - event handler not changed");
    return;
  }
  m_eventHandler = handler;
}

// ---- connect, close, reset

int CtrlChannelClient::connect(DWORD timeoutMs) {
  int result = 0;
  UException saved;
  try {
    if (!m_transport) fail(kConnect, u"transport is not assigned");
    bool leaving = false;
    {
      UAutoSync guard(&m_lifeLock, INFINITE);
      // A worker that is still active is refused. So is one whose thread has not yet ended, unless
      // it has already left its loop and this call is on another thread. A connect made on the
      // worker itself, for example from its close handler, would otherwise wait on its own thread.
      if (m_workerActive || m_worker.isRunning()) {
        if (!m_workerLeaving || GetCurrentThreadId() == m_worker.getThreadId()) fail(kConnect, u"is already open");
        leaving = true;
      }
    }
    // A worker past its loop ends without further waits: let it finish, within the connect's limit.
    if (leaving && !m_worker.wait(timeoutMs)) fail(kConnect, u"is already open");
    {
      UAutoSync guard(&m_lifeLock, INFINITE);
      // Checked again because the lock was not held across the first check and the wait.
      if (m_workerActive) fail(kConnect, u"is already open");
    }
    // reset runs before the new worker exists, so the new worker sees no events, decoded messages
    // or requests left from the previous session.
    reset();
    {
      UAutoSync guard(&m_lifeLock, INFINITE);
      // The flags are set before the thread starts, so a close that races with startup already
      // sees an active worker.
      m_workerActive = true;
      m_workerLeaving = false;
      m_resetByWorker = false;
    }
    addRef();  // the worker's own reference, released as its last act
    // If the thread cannot be created, the flag and the extra reference are undone, because no
    // worker will release them.
    if (!m_worker.run(RunObjectProc, this)) {
      {
        UAutoSync guard(&m_lifeLock, INFINITE);
        m_workerActive = false;
      }
      release();
      throw UException(-1, UCutSourcePath(__FILE__), kConnect, __LINE__, u"EXCEPTION - %s, %s",
                       u"Create thread failed", static_cast<LPCWSTR>(SGetErrorMessage(GetLastError())));
    }
    const DWORD waited = m_connectedEvent.wait(timeoutMs);
    // On time-out the worker keeps running and keeps trying. Stopping it takes close or Terminate.
    if (waited == WAIT_TIMEOUT) {
      U_LOG(U_LOG_INFO, kConnect, formatMessage(u"%1, %2", u"time out (msec)", timeoutMs));
      return -2;
    }
    if (waited != WAIT_OBJECT_0) {
      throw UException(-1, UCutSourcePath(__FILE__), kConnect, __LINE__, u"EXCEPTION - %s, %u",
                       u"WaitForSingleObject failed", waited);
    }
    // The hello sets m_helloReceived before it sets the event. The worker stores m_workerResult
    // before it sets the event. For example, if the transport fails to open with code 10061,
    // connect returns 10061; if the worker ends with result 0 before any hello, connect returns
    // -1.
    if (m_helloReceived) return 0;
    // The worker ended before the server hello: its failure is connect's answer.
    const int code = m_workerResult;
    return code != 0 ? code : -1;
  }
  U_CATCH_BOUNDARY_RESULT(kConnect, saved.getMessage(), saved, result)
  return result;
}

int CtrlChannelClient::close(DWORD timeoutMs) { return _close(timeoutMs, false); }

int CtrlChannelClient::Terminate(DWORD timeoutMs) { return _close(timeoutMs, true); }

int CtrlChannelClient::_close(DWORD timeoutMs, bool terminate) {
  int result = 0;
  UException saved;
  try {
    bool running;
    {
      UAutoSync guard(&m_lifeLock, INFINITE);
      // running is false on the worker itself, because waiting there would wait on its own thread.
      running = m_workerActive && GetCurrentThreadId() != m_worker.getThreadId();
    }
    if (running) {
      m_stopRequested = true;
      m_stopEvent.set();
      if (terminate) m_worker.requestStop();
      U_LOG(U_LOG_INFO, kClose, u"waiting for working thread to exit");
      // For example, a timeoutMs of 5000 waits 1000 ms, then closes the transport and waits 4000
      // ms more. A timeoutMs of 300 waits 300 ms, then 0 ms. The second wait never underflows
      // because grace never exceeds timeoutMs.
      const DWORD grace = timeoutMs < kStopGraceMs ? timeoutMs : kStopGraceMs;
      bool ended = m_worker.wait(grace);
      if (!ended) {
        // A worker blocked in a read returns once its transport is closed.
        if (m_transport) m_transport->Close();
        ended = m_worker.wait(timeoutMs - grace);
      }
      U_LOG(U_LOG_INFO, kClose, formatMessage(u"%1, %2", u"wait complete", ended ? u"finished" : u"timed out"));
      UAutoSync guard(&m_lifeLock, INFINITE);
      // RunObjectProc reads m_resetByWorker under this same lock after clearing m_workerActive, so
      // exactly one of the two sides calls reset.
      if (m_workerActive) {
        // Nothing is killed: the worker keeps its reference and resets when it leaves.
        U_LOG(U_LOG_WARNING, kClose,
              formatMessage(u"%1 (%2, %3)", u"Working thread is not responding (TID, timeout in msec)",
                            m_worker.getThreadId(), timeoutMs));
        m_resetByWorker = true;
        return 0;
      }
    }
    // This branch covers a call on the worker itself, and the destructor run by the worker's last
    // release. In the destructor case m_workerActive is already false, so reset runs.
    if (!running) {
      UAutoSync guard(&m_lifeLock, INFINITE);
      if (m_workerActive) return 0;  // called on the worker itself: it resets when it leaves
    }
    reset();
  }
  U_CATCH_BOUNDARY_RESULT(kClose, saved.getMessage(), saved, result)
  return result;
}

// Returns the client to its state before a connect and closes the transport. The configuration
// sets are kept, so the last completed set stays readable after the channel ends. m_newRequests is
// emptied under the configuration lock, the lock it shares with resolving callers on other
// threads.
void CtrlChannelClient::reset() {
  m_machine.resetState(0);
  m_encoder.reset();
  // Messages left here by an error return from processIncomingMessages are dropped.
  m_decoder.getElements().RemoveAll();
  m_decoder.reset();
  m_receiveBuffer->clear();
  if (m_transport) m_transport->Close();
  m_connectedEvent.reset();
  m_stopEvent.reset();
  m_stopRequested = false;
  m_helloReceived = false;
  m_workerResult = 0;
  {
    UAutoSync guard(&m_configurationLock, INFINITE);
    m_newRequests.RemoveAll();
  }
  m_activeRequests.RemoveAll();
}

// ---- the worker

DWORD WINAPI CtrlChannelClient::RunObjectProc(LPVOID self) {
  CtrlChannelClient* client = static_cast<CtrlChannelClient*>(self);
  const int result = client->run();
  bool resetHere;
  {
    UAutoSync guard(&client->m_lifeLock, INFINITE);
    // Cleared only after run has set m_workerLeaving and called the close handler, so a connect
    // triggered by that handler takes the waiting path.
    client->m_workerActive = false;
    resetHere = client->m_resetByWorker;
    client->m_resetByWorker = false;
  }
  if (resetHere) client->reset();
  // The reference taken in connect; this may destroy the client.
  client->release();  // may be the last reference: nothing of the client after this
  return static_cast<DWORD>(result);
}

int CtrlChannelClient::run() {
  int result = 0;
  UException saved;
  try {
    // The transport may already have been opened by the caller; only a closed one is opened here.
    if (!m_transport->isOpened()) {
      U_LOG(U_LOG_WARNING, kRun, u"transport is closed - open the connection");
      connectToPeer();
    }
    for (;;) {
      processIncomingMessages();
      processTimeouts();
      processResolveRequests();
      maybeSendPingMessage();
      // The stop flag is checked both before and after the pause. A stop raised during a pass
      // skips the wait, and one raised during the wait ends the loop before another pass.
      if (m_stopRequested) {
        U_LOG(U_LOG_INFO, kRun, u"request to close received");
        break;
      }
      ++m_passes;
      m_stopEvent.wait(m_settings.loopSleepMs);
      if (m_stopRequested) {
        U_LOG(U_LOG_INFO, kRun, u"request to close received");
        break;
      }
      // closed_by_server and error end the loop only after the pause. Any other state keeps it
      // running.
      const CtrlChannelState state = m_machine.getState();
      if (state == CtrlChannelState::closed_by_server) {
        U_LOG(U_LOG_INFO, kRun, u"connection is closed by server");
        break;
      }
      if (state == CtrlChannelState::error) {
        U_LOG(U_LOG_INFO, kRun, u"client in error state");
        break;
      }
    }
    U_LOG(U_LOG_INFO, kRun,
          formatMessage(u"%1 (%2)", u"exited form working loop", stateName(m_machine.getState())));
    m_transport->Close();
  }
  U_CATCH_BOUNDARY_RESULT(u"ULithweaveClient::CtrlChannelClient::RunObjectProc() - EXCEPTION", saved.getMessage(),
                          saved, result)
  {
    UAutoSync guard(&m_lifeLock, INFINITE);
    m_workerLeaving = true;
  }
  // Stored before m_connectedEvent is set, so a connect woken by the event reads this run's
  // result.
  m_workerResult = result;
  m_connectedEvent.set();
  if (m_eventHandler) uEventHandlerLithweaveCtrlChannelOnClose(m_eventHandler, closeCode(result));
  U_LOG(U_LOG_INFO, kRun, formatMessage(u"%1, %2", u"exit", result));
  return result;
}

// A server close takes precedence over a requested stop, which takes precedence over an invalid
// session. result is compared as a DWORD, so a negative int code matches the unsigned constant bit
// for bit.
DWORD CtrlChannelClient::closeCode(int result) {
  if (m_machine.getState() == CtrlChannelState::closed_by_server) return CTRL_CLOSE_BY_SERVER;
  if (m_stopRequested) return CTRL_CLOSE_REQUESTED;
  if (static_cast<DWORD>(result) == CTRL_CLOSE_SESSION_INVALID) {
    U_LOG(U_LOG_ERROR, kRun, u"session is invalid");
    return CTRL_CLOSE_SESSION_INVALID;
  }
  return CTRL_CLOSE_FAILED;
}

void CtrlChannelClient::connectToPeer() {
  if (!m_transport) fail(u"ULithweaveClient::CtrlChannelClient::connectToPeer()", u"transport is not set");
  if (m_transport->isOpened()) {
    U_LOG(U_LOG_WARNING, u"ULithweaveClient::CtrlChannelClient::connectToPeer()", u"transport is already opened");
    return;
  }
  // The pending set is cleared so that a reconnect never mixes with a half-received configuration.
  // The current set is untouched.
  m_machine.resetState(0);
  {
    UAutoSync guard(&m_configurationLock, INFINITE);
    pending().clear();
  }
  // When the transport reports error code 0, the failure code falls back to -1.
  if (m_transport->Open() < 0) {
    const int code = m_transport->getLastError();
    fail(u"ULithweaveClient::CtrlChannelClient::connectToPeer()", u"failed to open transport", code != 0 ? code : -1);
  }
  U_LOG(U_LOG_INFO, u"ULithweaveClient::CtrlChannelClient::connectToPeer()", u"tunnel opened successfuly");
  UAutoRefArray<UDataBase> queue;
  // The CONNECT event lets the machine queue its opening messages. They are sent only if the
  // machine did not enter the error state.
  CtrlChannelEvent event(CtrlChannelEvent::CONNECT, &queue);
  m_machine.processState(event);
  if (m_machine.getState() == CtrlChannelState::error)
    fail(u"ULithweaveClient::CtrlChannelClient::connectToPeer()", u"client is in error state");
  sendQueue(queue);
}

void CtrlChannelClient::processIncomingMessages() {
  if (!m_transport) fail(kIncoming, u"transport is not set");
  if (!m_transport->isOpened()) fail(kIncoming, u"transport is closed");
  UAutoRefArray<UDataBase>& decoded = m_decoder.getElements();
  ULithweaveMsg context;
  // Keeps reading while data is available. A read of 0 bytes just loops again, and -2 is reported
  // as a close by the server.
  while (m_transport->isAvailable(0) != 0) {
    const int n = m_transport->Read(m_readBlock, kReadBlock);
    if (n == -2) {
      throw UException(-1, UCutSourcePath(__FILE__), kIncoming, __LINE__, u"EXCEPTION - %s, %d",
                       u"connection was closed by server", n);
    }
    if (n < 0) {
      throw UException(-1, UCutSourcePath(__FILE__), kIncoming, __LINE__, u"EXCEPTION - %s, %d",
                       u"connection was lost", n);
    }
    if (n == 0) continue;
    if (ULogEnabled(U_LOG_DEBUG))
      U_LOG(U_LOG_DEBUG, kIncoming, formatMessage(u"%1, %2\n%3", u"data read, size", n, BinDump(m_readBlock, n, 2)));
    // The decoder takes every byte: the receive buffer holds one read at most, and an
    // unfinished frame (bounded by the decoder) waits in the decoder's current frame.
    m_receiveBuffer->copyBufToTail(m_readBlock, n);
    // Frames completed before one that does not decode are handled as if the bad one had
    // come in a later read, so that how the stream was cut never changes what is acted on;
    // the failure then ends the channel.
    std::exception_ptr failure;
    try {
      m_decoder._processUXBuf(m_receiveBuffer, &context);
    } catch (...) {
      failure = std::current_exception();
    }
    UAutoRefArray<UDataBase> queue;
    // The sink callbacks, such as OnRouteInfoMsg and OnServerHelloMsg, run inside processState on
    // this thread. Their replies collect in queue.
    for (int i = 0; i < decoded.GetSize(); ++i) {
      CtrlChannelEvent event(CtrlChannelEvent::PROCESS_MESSAGE, &queue);
      event.message = decoded[i];
      m_machine.processState(event);
      if (m_machine.getState() == CtrlChannelState::error) break;
    }
    if (m_machine.getState() == CtrlChannelState::error) {
      U_LOG(U_LOG_ERROR, kIncoming, u"client is in error state");
      return;  // the queue is dropped unsent; reset empties the decoded list
    }
    // Cleared only on success, so nothing decoded in this read is processed twice.
    decoded.RemoveAll();
    sendQueue(queue);
    // Rethrown only after the messages completed before the bad frame have been sent.
    if (failure) std::rethrow_exception(failure);
  }
}

// Runs once per pass. Whatever the machine queues on the timer event is sent immediately.
void CtrlChannelClient::processTimeouts() {
  UAutoRefArray<UDataBase> queue;
  CtrlChannelEvent event(CtrlChannelEvent::TIMER_EVENT, &queue);
  m_machine.processState(event);
  sendQueue(queue);
}

void CtrlChannelClient::maybeSendPingMessage() {
  if (m_machine.getState() != CtrlChannelState::open) return;
  const DWORD now = GetTickCount();
  // The subtraction is unsigned, so tick wraparound works. For example, with last 0xFFFFFF00 and
  // now 100, the difference is 356. Because m_lastPingTick starts at 0, the first ping goes out on
  // the first open pass unless the tick count is below keepAliveMs.
  if (now - m_lastPingTick < m_settings.keepAliveMs) return;
  U_LOG(U_LOG_DEBUG, u"ULithweaveClient::CtrlChannelClient::maybeSendPingMessage()", u"Sending ping...");
  m_lastPingTick = now;
  // The keep-alive is a ping reply carrying the current tick.
  UAutoRefPtr<UPingReplyMsg> keepAlive(check_new(new (std::nothrow) UPingReplyMsg(now)));
  sendMessage(keepAlive.get());
}

void CtrlChannelClient::sendQueue(UAutoRefArray<UDataBase>& queue) {
  for (int i = 0; i < queue.GetSize(); ++i) sendMessage(queue[i].get());
}

void CtrlChannelClient::sendMessage(UDataBase* message) {
  if (!m_transport) fail(kSend, u"transport is not set");
  if (!m_transport->isOpened()) fail(kSend, u"transport is not open");
  // Keep-alives are logged at debug level so that they do not flood the info log.
  const int level = message->getTag() == LITHWEAVE_PING_REPLY_MSG ? U_LOG_DEBUG : U_LOG_INFO;
  // Reset before encoding, so bytes left by a send that threw are never sent with this message.
  m_encoder.reset();
  message->acceptVisitor(&m_encoder);
  if (ULogEnabled(level)) {
    UDataXEREncoder xer;
    message->acceptVisitor(&xer);
    U_LOG(level, kSend, formatMessage(u"\n%1", xer.getText()));
  }
  if (m_transport->Write(m_encoder.getData(), 0, static_cast<int>(m_encoder.getLength())) < 0)
    fail(kSend, u"m_iTransport->Write() failed");
  if (ULogEnabled(U_LOG_DEBUG))
    U_LOG(U_LOG_DEBUG, kSend,
          formatMessage(u"%1\n%2", u"data sent", BinDump(m_encoder.getData(), m_encoder.getLength(), 2)));
  m_encoder.reset();
}

// ---- sink operations that are not about the configuration or names

void CtrlChannelClient::OnServerHelloMsg(UServerHelloMsg* message) {
  if (ULogEnabled(U_LOG_INFO)) {
    UDataXEREncoder xer;
    message->acceptVisitor(&xer);
    U_LOG(U_LOG_INFO, u"ULithweaveClient::CtrlChannelClient::OnServerHelloMsg()", formatMessage(u"\n%1", xer.getText()));
  }
  // The flag is set before the event, so connect always sees it once woken.
  m_helloReceived = true;
  m_connectedEvent.set();
}

void CtrlChannelClient::OnPingMsg(UPingMsg* message) {
  U_LOG(U_LOG_DEBUG, u"ULithweaveClient::CtrlChannelClient::OnPingMsg()", formatMessage(u"%1", message->m_value));
}

void CtrlChannelClient::OnPingReplyMsg(UPingReplyMsg* message) {
  U_LOG(U_LOG_DEBUG, u"ULithweaveClient::CtrlChannelClient::OnPingReplyMsg()", formatMessage(u"%1", message->m_value));
}

void CtrlChannelClient::OnCloseMsg(UCloseMsg* message) {
  // description is optional; without it a fixed text is logged.
  U_LOG(U_LOG_INFO, u"ULithweaveClient::CtrlChannelClient::OnCloseMsg()",
        formatMessage(u"%1, %2", u"event",
                      message->description ? message->description->m_value : CString(u"no description")));
}

void CtrlChannelClient::OnAllowLocalSubnetsInfoMsg() {
  U_LOG(U_LOG_INFO, u"ULithweaveClient::CtrlChannelClient::OnAllowLocalSubnetsInfoMsg()", u"event");
}

}  // namespace ULithweaveClient
