/*
 * Runs the client core's lifecycle and its worker loop. The constructor applies the settings
 * overrides to the timings, sets the client UUID and starts the worker. The worker then repeats
 * passes until m_stop is set: each pass pumps the thread's window messages, takes at most one
 * queued message and runs its handler. Shutdown sets the stop flag, wakes the worker and any
 * control-channel wait, joins the worker, then stops the control channel and the tunnel manager.
 * The destructor also waits for runTask threads, empties the tie pools and drops the filter
 * service. Resource operations copy the map's references under m_resourcesLock and call into
 * resources without it.
 */
#include "client/zeph_client_core_base.h"

#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/remote_access_settings.h"
#include "base/restart_flag.h"
#include "base/scope_log.h"
#include "client/service_restart.h"
#include "client/zeph_resource_na.h"
#include "tunnel/tie_pool.h"
#include "platform/windows.h"

namespace vemto {
namespace clientAPI {

namespace {

const WCHAR kUuidKey[] = u"SOFTWARE\\Vemto Networks\\Lithweave";
const WCHAR kWorkerFunction[] = u"vemto::clientAPI::ZephClientCoreBase::workerThreadFunc";
const WCHAR kWorkerFailure[] = u"vemto::clientAPI::ZephClientCoreBase::workerThreadFuncException";

}  // namespace

namespace core_detail {

// Raises the UException (code -1) that postMessage's template throws once the queue already holds
// more than kQueueLimit messages.
void throwQueueFull() {
  throw UException(-1, UCutSourcePath(__FILE__), u"vemto::clientAPI::ZephClientCoreBase::postMessage", __LINE__,
                   u"EXCEPTION - %s", u"message queue is full");
}

}  // namespace core_detail

// workerPass calls this for its log line before handleMessage, so a message of any other kind
// throws here and the pass ends with the session in the error state, code -1.
CString ZephClientCoreBase::msg_t::etype::valueToString(int32_t v) {
  switch (v) {
    case connect:
      return u"connect";
    case disconnect:
      return u"disconnect";
    case logout:
      return u"logout";
    case session_invalid:
      return u"session_invalid";
    case ctrl_channel_reconnect:
      return u"ctrl_channel_reconnect";
    case execute:
      return u"execute";
    case reset:
      return u"reset";
    case tunnel_reconnect:
      return u"tunnel_reconnect";
  }
  // The unknown number goes into the exception text in decimal, e.g. 9 gives "9".
  CString number;
  number.Format(u"%d", v);
  throw UException(-1, UCutSourcePath(__FILE__), u"vemto::clientAPI::ZephClientCoreBase::msg_t::etype::valueToString",
                   __LINE__, u"EXCEPTION - %s, %s", u"error, unknown value for enum etype",
                   static_cast<LPCWSTR>(number));
}

namespace {

// A wait of the settings key when it holds one, else the built-in one.
DWORD WaitSetting(LPCWSTR name, DWORD builtIn) {
  const RemoteAccessDword value = ReadRemoteAccessDwordUserFirst(name, KEY_WOW64_64KEY);
  // Only the found flag decides, so a stored 0 is used as is rather than falling back to the
  // built-in wait.
  return value.found ? value.value : builtIn;
}

// Only these two waits can be overridden; idleWaitMs, statePollMs and errorTolerance keep the
// values passed in.
core_timings_t WithSettings(core_timings_t timings) {
  timings.ctrlChannelConfigWaitMs = WaitSetting(u"CtrlChannelConfigWaitMs", timings.ctrlChannelConfigWaitMs);
  timings.commandReplyWaitMs = WaitSetting(u"TunnelManagerReplyWaitMs", timings.commandReplyWaitMs);
  return timings;
}

}  // namespace

ZephClientCoreBase::ZephClientCoreBase(const client_params_t& params, const timings_t& timings)
    : m_timings(WithSettings(timings)),
      m_session(this),
      m_queueEvent(false, false),
      m_params(params),
      m_ctrlChannelReadyEvent(true, false),
      m_filterService(new vemto::FilterService()) {
  // The UUID goes into m_params and the primary server is recorded before the worker starts, so
  // the worker's first pass sees complete parameters.
  initClientUUID();
  m_primaryServer = m_params.server;
  // If the thread cannot start, std::system_error leaves the constructor; the members already made
  // are destroyed without shutdown running.
  m_workerThread = std::thread([this] { workerThreadFunc(); });
}

ZephClientCoreBase::~ZephClientCoreBase() {
  // When a derived destructor has already called shutdown, the join is skipped here because the
  // thread is no longer joinable.
  shutdown();
  // Set only after the worker has been joined; from here on, waits for a state give up.
  m_closing = true;
  {
    std::unique_lock<std::mutex> guard(m_tasksMutex);
    // Waits for every runTask thread to call taskEnded, so a task that never returns blocks
    // destruction.
    m_tasksEnded.wait(guard, [this] { return m_tasksRunning == 0; });
  }
  releaseTunnelsPool();
  U_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::~ZephClientCoreBase", u"Release Filter Service interface");
  {
    std::lock_guard<std::mutex> guard(m_filterServiceLock);
    // Reset under the lock, so that no call through the filter service is in progress while it is
    // destroyed.
    m_filterService.reset();
  }
}

void ZephClientCoreBase::clearStopForConnect() {
  std::lock_guard<std::mutex> guard(m_stopLock);
  // Once shutdown has set m_shutdown, a connect can no longer clear m_stop. A stop made for
  // destruction is never undone.
  if (!m_shutdown) m_stop.exchange(false);
}

void ZephClientCoreBase::shutdown() {
  {
    std::lock_guard<std::mutex> guard(m_stopLock);
    m_shutdown = true;
    // m_stop is set under the same lock as m_shutdown, so clearStopForConnect cannot slip between
    // the two writes.
    m_stop.exchange(true);
  }
  m_queueEvent.set();  // an idle worker sees the request at once
  m_ctrlChannelReadyEvent.set();  // so does a connect waiting for the control channel
  // Called on the worker itself, join throws std::system_error (resource deadlock would occur).
  if (m_workerThread.joinable()) m_workerThread.join();
  // The control channel's and the tunnel manager's threads call the host's handler, which may
  // be this object: they end before it goes.
  stopQELD();
  if (getTunnelManager()) stopTunnelManager();
}

UAutoRefPtr<ULithweaveClient::CtrlChannelClient> ZephClientCoreBase::getCtrlChannelClient() const {
  std::lock_guard<std::mutex> guard(m_ctrlChannelLock);
  // Returns a counted copy, so the caller keeps using the object after the lock is released.
  return m_LithweaveCtrlClient;
}

UAutoRefPtr<UChannelChain> ZephClientCoreBase::getCtrlChannelTransport() const {
  std::lock_guard<std::mutex> guard(m_ctrlChannelLock);
  return m_ctrlChannelTransport;
}

void ZephClientCoreBase::exchangeCtrlChannel(UAutoRefPtr<ULithweaveClient::CtrlChannelClient>& client,
                                             UAutoRefPtr<UChannelChain>& transport) {
  std::lock_guard<std::mutex> guard(m_ctrlChannelLock);
  // The swaps hand the previous pair back through the arguments, so the old objects are released
  // by the caller, outside the lock.
  std::swap(m_LithweaveCtrlClient, client);
  std::swap(m_ctrlChannelTransport, transport);
}

void ZephClientCoreBase::setCtrlChannelReady() {
  // The flag is stored before the event is set, so a waiter woken by the event reads true.
  m_ctrlChannelReady.store(true);
  m_ctrlChannelReadyEvent.set();
}

UAutoRefPtr<UTunnelManager> ZephClientCoreBase::getTunnelManager() const {
  std::lock_guard<std::mutex> guard(m_tunnelManagerLock);
  return m_tunnelManager;
}

void ZephClientCoreBase::releaseTunnelsPool() {
  static const WCHAR kName[] = u"vemto::clientAPI::ZephClientCoreBase::~ZephClientCoreBase";
  U_LOG(U_LOG_INFO, kName, u"Release Tunnels pool");
  // Closing the pooled ties waits for their tunnels' threads; nothing of this core may still
  // reach them by now: the worker and the tasks have ended.
  UAutoRefPtr<UTiePoolManager> pools = UTiePoolManager::getInstance();
  if (pools)
    pools->clear();
  else
    U_LOG(U_LOG_WARNING, kName, u"pointer is NULL");  // no core was made through the factory
  // Drops the process-wide reference even when the pools were not found.
  UTiePoolManager::setInstance(nullptr);
}

void ZephClientCoreBase::initClientUUID() {
  // With an empty default, a missing value and an empty one are treated alike and a new identifier
  // is made.
  CString uuid = SGetRegistryAsString(HKEY_CURRENT_USER, kUuidKey, u"UUID", u"");
  if (uuid.GetLength() == 0) {
    const DWORD pid = GetCurrentProcessId();
    const DWORD tick = GetTickCount();
    // Each 32-bit value is split into its low and high 16-bit halves in hex. For example, pid
    // 0x12345 and tick 0xA0003 give fields 2345:1:3:a after the fixed prefix, followed by 0:0.
    uuid.Format(u"3736:3534:%x:%x:%x:%x:%x:%x", pid & 0xFFFFu, pid >> 16, tick & 0xFFFFu, tick >> 16, 0u, 0u);
    // Stored under the current user, so later runs reuse the same identifier.
    AddRegistryStringValueW(HKEY_CURRENT_USER, kUuidKey, u"UUID", uuid);
  }
  m_params.clientUUID = uuid;
  // Both fields get the same value. They are written without m_paramsMutex because no worker
  // exists yet.
  m_params.clientId = uuid;
}

client_params_t ZephClientCoreBase::getParams() const {
  std::lock_guard<std::mutex> guard(m_paramsMutex);
  return m_params;
}

void ZephClientCoreBase::execute(std::packaged_task<void()>& task) {
  // The task is moved out, leaving the caller's packaged_task without state. If postMessage throws
  // because the queue is full, the task dies with the message and its future reports a broken
  // promise.
  msg_execute_t message(std::move(task));
  postMessage(message);
}

// ---- Network Access resources -------------------------------------------------------------------

bool ZephClientCoreBase::ResourceIdLess::operator()(const CString& a, const CString& b) const {
  // Ordinal comparison of UTF-16 code units with no case folding, so "B" sorts before "a" (0x42 <
  // 0x61).
  return std::u16string_view(a, a.GetLength()) < std::u16string_view(b, b.GetLength());
}

ZephResource* ZephClientCoreBase::newResource(const CString& id) {
  // The resource receives a pointer back to this core; it does not own the core.
  return new ZephResourceNA<ZephClientCoreBase>(id, this);
}

UAutoRefPtr<ZephResource> ZephClientCoreBase::resource(const CString& id) {
  if (id.GetLength() == 0)
    throw UException(-1, UCutSourcePath(__FILE__), u"vemto::clientAPI::ZephClientCoreBase::resource", __LINE__,
                     u"EXCEPTION - %s", u"resource ID is empty");
  std::lock_guard<std::mutex> guard(m_resourcesLock);
  auto found = m_resources.find(id);
  // Lookup and insert happen under one lock, so two threads asking for the same new id receive the
  // same object.
  if (found != m_resources.end()) return found->second;
  UAutoRefPtr<ZephResource> made(newResource(id));
  m_resources.emplace(id, made);
  return made;
}

void ZephClientCoreBase::checkBetterRouteOnResources(int value) {
  std::vector<UAutoRefPtr<ZephResource>> held;
  {
    std::lock_guard<std::mutex> guard(m_resourcesLock);
    // The references are copied so that checkBetterRoute runs without the non-recursive
    // m_resourcesLock; a resource may then call resource() without deadlocking.
    for (const auto& entry : m_resources) held.push_back(entry.second);
  }
  for (const UAutoRefPtr<ZephResource>& r : held) r->checkBetterRoute(value);
}

void ZephClientCoreBase::disconnectResources(std::atomic<bool>& cancel) {
  std::vector<UAutoRefPtr<ZephResource>> held;
  {
    std::lock_guard<std::mutex> guard(m_resourcesLock);
    for (const auto& entry : m_resources) held.push_back(entry.second);
  }
  for (UAutoRefPtr<ZephResource>& r : held) {
    r->disconnectInternal(&cancel);
    std::lock_guard<std::mutex> guard(m_resourcesLock);
    auto found = m_resources.find(r->resourceId());
    // The entry is erased only if it still holds this same object; a resource made meanwhile under
    // the same id is left for the final clear.
    if (found != m_resources.end() && found->second.get() == r.get()) m_resources.erase(found);
  }
  std::lock_guard<std::mutex> guard(m_resourcesLock);
  // Drops anything added during the loop without disconnecting it.
  m_resources.clear();
}

// ---- the worker ----------------------------------------------------------------------------------

void ZephClientCoreBase::workerThreadFunc() {
  // Recorded before the loop, so workerThreadId() reports this thread as soon as it runs.
  m_workerThreadId = GetCurrentThreadId();
  U_SCOPE_LOG(U_LOG_INFO, kWorkerFunction);
  while (!m_stop.load()) workerPass();
  // The resources' dialers and their windows belong to this thread: those no one else holds go
  // here, not on the thread that destroys the core.
  std::map<CString, UAutoRefPtr<ZephResource>, ResourceIdLess> resources;
  {
    std::lock_guard<std::mutex> guard(m_resourcesLock);
    // The swapped-out map is destroyed when the function returns, on this thread. Resources still
    // referenced elsewhere stay alive.
    resources.swap(m_resources);
  }
}

void ZephClientCoreBase::workerPass() {
  if (m_stop.load()) {
    U_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::processEvents", u"request to stop detected");
    return;
  }
  int code = 0;
  std::shared_ptr<msg_t> message;
  try {
    dispatchWindowMessages();
    {
      std::lock_guard<std::recursive_mutex> guard(m_queueMutex);
      if (!m_queue.empty()) {
        // Only one message is taken per pass, so window messages are dispatched again before each
        // handler.
        message = std::move(m_queue.front());
        m_queue.pop_front();
      }
    }
    if (!message) {
      // Waits at most the idle period, and wakes at once for a new message or window input.
      HANDLE queued = m_queueEvent.getHandle();
      // If the wait itself fails, a plain sleep of the same period keeps the loop from spinning.
      // Either way the pass returns and the next pass takes any new message.
      if (MsgWaitForMultipleObjects(1, &queued, FALSE, m_timings.idleWaitMs, QS_ALLINPUT) == WAIT_FAILED)
        Sleep(m_timings.idleWaitMs);
      return;
    }
    const CString name = msg_t::etype::valueToString(message->type);
    U_LOG(U_LOG_INFO, kWorkerFunction, formatMessage(u"%1, %2", u"process a new message", name));
    // The exceptions below set the error state only with a non-zero code. A UBreakException, or a
    // UException carrying code 0, leaves the state as it was.
    handleMessage(*message);
    U_LOG(U_LOG_INFO, kWorkerFunction, formatMessage(u"%1, %2", u"done processing message", name));
  }
  U_CATCH_FORCED_UNWIND
  catch (const UBreakException&) {
  }
  catch (const UException& e) {
    code = e.getErrorCode();
    ULogCaught(__FILE__, __LINE__, kWorkerFunction, kWorkerFailure);
  }
  catch (const std::exception& e) {
    code = -1;
    ULogCaughtStandard(__FILE__, __LINE__, kWorkerFailure, e.what());
  }
  catch (...) {
    code = -1;
    ULogCaught(__FILE__, __LINE__, kWorkerFunction, kWorkerFailure);
  }
  message.reset();
  // The message, including an execute message's task, is already destroyed when the error state is
  // set.
  if (code != 0) m_session.setState(state::error, code);
}

void ZephClientCoreBase::handleMessage(msg_t& message) {
  switch (message.type) {
    case msg_t::etype::connect:
      // Every session operation here uses the session's own cancel flag rather than m_stop.
      m_session.connectInternal(m_session.m_cancel);
      break;
    case msg_t::etype::disconnect:
      m_session.disconnectInternal(m_session.m_cancel);
      break;
    case msg_t::etype::logout:
      m_session.logoutInternal(m_session.m_cancel);
      break;
    case msg_t::etype::session_invalid:
      onSessionInvalid();
      break;
    case msg_t::etype::ctrl_channel_reconnect:
      OnReconnect();
      // After a changed primary address, the control channel is not reconnected here; the session
      // must log on anew instead.
      if (!m_primaryAddressChanged.load()) ctrlChannelConnect(m_stop);
      break;
    case msg_t::etype::execute:
      // An exception from the task is stored in the poster's future and does not reach workerPass.
      // The future_error thrown below does reach it, as a std::exception with code -1.
      if (auto* work = dynamic_cast<msg_execute_t*>(&message))
        work->task();
      else  // a bare message of the execute kind carries no task
        throw std::future_error(std::future_errc::no_state);
      break;
    case msg_t::etype::reset:
      m_session.resetInternal();
      break;
    case msg_t::etype::tunnel_reconnect:
      OnReconnect();
      break;
  }
}

void ZephClientCoreBase::onSessionInvalid() {
  {
    std::lock_guard<std::mutex> guard(m_paramsMutex);
    // The session id is cleared under the params lock before the disconnect runs.
    m_params.sessionId.Empty();
  }
  m_session.disconnectInternal(m_session.m_cancel);
  // Taken with an exchange: a flag set meanwhile by another thread is neither lost nor consumed twice.
  if (bCanRestartSNService.exchange(false)) {
    U_LOG(U_LOG_DEBUG, u"vemto::clientAPI::ZephClientCoreBase::workerThreadFunc",
          u"bCanRestartSNService flag is enabled and session is invalid, lets restart the service");
    RestartSNService();
  } else {
    U_LOG(U_LOG_DEBUG, u"vemto::clientAPI::ZephClientCoreBase::workerThreadFunc",
          u"bCanRestartSNService flag is diabled  and session is invalid, do not restart the service");
  }
}

void ZephClientCoreBase::dispatchWindowMessages() {
  MSG msg;
  // PM_REMOVE drains every pending message of this thread, for all of its windows, before the
  // queue is read.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

bool ZephClientCoreBase::processEvents() {
  if (m_stop.load()) {
    U_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::processEvents", u"request to stop detected");
    return false;
  }
  dispatchWindowMessages();
  return true;
}

template <class T>
T ZephClientCoreBase::waitForFuture(const UAutoRefPtr<cancellable_future<T>>& future, std::atomic<bool>& cancel,
                                    bool pump) {
  for (;;) {
    // The cancel request is forwarded on every round while cancel stays set; repeating the
    // exchange changes nothing.
    if (cancel.load()) future->m_cancel.exchange(true);
    if (pump) {
      if (m_stop.load())
        U_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::processEvents", u"request to stop detected");
      else
        dispatchWindowMessages();
    }
    // Each round waits m_waitStep. The loop returns only when the future completes, and get
    // rethrows the operation's stored exception.
    if (future->waitFor(m_waitStep)) return future->get();
  }
}

CString ZephClientCoreBase::processEvents(UAutoRefPtr<cancellable_future<CString>> future, std::atomic<bool>& cancel,
                                          bool pump) {
  return waitForFuture(future, cancel, pump);
}

void ZephClientCoreBase::processEvents(UAutoRefPtr<cancellable_future<void>> future, std::atomic<bool>& cancel,
                                       bool pump) {
  waitForFuture(future, cancel, pump);
}

void ZephClientCoreBase::restorePrimaryServer() {
  // Nothing is reset unless a reconnect found the primary address changed. In that case the
  // server, session aux and session id are reset so the next connect logs on to the primary server
  // anew.
  if (!m_primaryAddressChanged.load()) return;
  std::lock_guard<std::mutex> guard(m_paramsMutex);
  m_params.server = m_primaryServer;
  m_params.sessionAux.Empty();
  m_params.sessionId.Empty();
}

void ZephClientCoreBase::taskEnded() {
  std::lock_guard<std::mutex> guard(m_tasksMutex);
  --m_tasksRunning;
  // Notified under the lock, which wakes the destructor's wait for m_tasksRunning to reach 0.
  m_tasksEnded.notify_all();
}

}  // namespace clientAPI
}  // namespace vemto
