// The gateway session: its state, and the asynchronous operations that run on the worker.
#include "base/exception.h"
#include "base/message_format.h"
#include "base/scope_log.h"
#include "client/zeph_client_core_base.h"
#include "platform/windows.h"

namespace vemto {
namespace clientAPI {

namespace {

const WCHAR kWaitFunction[] = u"vemto::clientAPI::ZephClientCoreBase::session_t::waitForState";

[[noreturn]] void Throw(int code, LPCWSTR function, int line, LPCWSTR text) {
  throw UException(code, UCutSourcePath(__FILE__), function, static_cast<unsigned>(line), u"EXCEPTION - %s", text);
}

}  // namespace

ZephClientCoreBase::session_t::session_t(ZephClientCoreBase* core) : m_core(core) {}

ZephClientCoreBase::session_t::~session_t() = default;

state::value ZephClientCoreBase::session_t::getState() { return m_state.load(); }

bool ZephClientCoreBase::session_t::isBusy() {
  std::lock_guard<std::recursive_mutex> guard(m_core->m_queueMutex);
  return m_currentOperation && !m_currentOperation->isReady();
}

// The start common to every operation: a new future, the busy and state tests and the record
// of the current operation under the queue lock, the message, then the task that completes the
// future.
template <class T, class Post, class Wait>
UAutoRefPtr<cancellable_future<T>> ZephClientCoreBase::session_t::startOperation(LPCWSTR name, bool onlyWhenIdle,
                                                                                 Post post, Wait wait) {
  U_SCOPE_LOG(U_LOG_INFO, name);
  UAutoRefPtr<cancellable_future<T>> future(new cancellable_future<T>());
  {
    std::lock_guard<std::recursive_mutex> guard(m_core->m_queueMutex);
    if (isBusy()) Throw(kResultBusy, name, __LINE__, u"busy");
    const state::value now = m_state.load();
    if (onlyWhenIdle && now != state::disconnected && now != state::logged_out) {
      throw UException(kResultWrongState, UCutSourcePath(__FILE__), name, __LINE__, u"EXCEPTION - %s, %s",
                       u"wrong state", static_cast<LPCWSTR>(state::valueToString(now)));
    }
    m_currentOperation = future;
    for (size_t i = 0; i < m_entered.size(); ++i) m_enteredAtStart[i] = m_entered[i].load();
    // A cancellation belongs to the operation it was asked for: a pause during one connect
    // must not cancel every later one.
    m_cancel.exchange(false);
  }
  post();
  // The future's result state holds the task: a reference kept by the task would keep the
  // future itself alive until its result is taken. The task lets it go once it runs.
  std::packaged_task<T()> task([future, wait]() mutable {
    UAutoRefPtr<cancellable_future<T>> operation = future;
    future = nullptr;
    return wait(*operation);
  });
  std::future<T> result = task.get_future();
  m_core->runTask(std::move(task));
  future->setFuture(std::move(result));
  return future;
}

UAutoRefPtr<cancellable_future<void>> ZephClientCoreBase::session_t::connectAsync() {
  return startOperation<void>(
      u"vemto::clientAPI::ZephClientCoreBase::session_t::connectAsync", true,
      [this] {
        msg_connect_t message;
        m_core->postMessage(message);
      },
      [this](cancellable_future<void>& f) { waitForState({state::connected}, f.m_cancel, false); });
}

UAutoRefPtr<cancellable_future<void>> ZephClientCoreBase::session_t::disconnectAsync() {
  return startOperation<void>(
      u"vemto::clientAPI::ZephClientCoreBase::session_t::disconnectAsync", false,
      [this] {
        msg_disconnect_t message;
        m_core->postMessage(message);
      },
      [this](cancellable_future<void>& f) {
        if (m_state.load() == state::logged_out) return;
        waitForState({state::disconnected, state::logged_out}, f.m_cancel, false);
      });
}

UAutoRefPtr<cancellable_future<void>> ZephClientCoreBase::session_t::logoutAsync() {
  return startOperation<void>(
      u"vemto::clientAPI::ZephClientCoreBase::session_t::logoutAsync", false,
      [this] {
        msg_logout_t message;
        m_core->postMessage(message);
      },
      [this](cancellable_future<void>& f) { waitForState({state::logged_out}, f.m_cancel, false); });
}

UAutoRefPtr<cancellable_future<void>> ZephClientCoreBase::session_t::resetAsync() {
  return startOperation<void>(
      u"vemto::clientAPI::ZephClientCoreBase::session_t::resetAsync", false,
      [this] {
        msg_reset_t message;
        m_core->postMessage(message);
      },
      [this](cancellable_future<void>& f) { waitForState({state::logged_out}, f.m_cancel, true); });
}

UAutoRefPtr<cancellable_future<CString>> ZephClientCoreBase::session_t::getDefaultNAResourceIdAsync() {
  return startOperation<CString>(
      u"vemto::clientAPI::ZephClientCoreBase::session_t::getDefaultNAResourceIdAsync", false, [] {},
      [this](cancellable_future<CString>& f) { return getDefaultNAResourceIdInternal(f.m_cancel); });
}

void ZephClientCoreBase::session_t::setState(const state::value& newState, int code) {
  const WCHAR* fn = u"vemto::clientAPI::ZephClientCoreBase::session_t::setState";
  const state::value old = m_state.load();
  U_LOG(U_LOG_INFO, fn,
        formatMessage(u"state change request %1 -> %2", state::valueToString(old), state::valueToString(newState)));
  if (newState == old) return;
  // The code before the state: whoever sees the new state sees its code.
  m_errorCode.store(code);
  m_state.store(newState);
  if (newState > 0 && static_cast<size_t>(newState) < m_entered.size()) m_entered[newState].fetch_add(1);
  if (newState == state::disconnected)
    fireOnDisconnected();
  else if (newState == state::connected)
    fireOnConnected();
  else if (newState == state::error)
    fireOnError();
  U_LOG(U_LOG_INFO, fn, formatMessage(u"state changed, new state = %1", state::valueToString(newState)));
}

void ZephClientCoreBase::session_t::waitForState(const std::set<state::value>& targets, std::atomic<bool>& cancel,
                                                 bool tolerateError) {
  int tolerance = m_core->m_timings.errorTolerance;
  std::array<uint32_t, 8> from;
  {
    std::lock_guard<std::recursive_mutex> guard(m_core->m_queueMutex);
    from = m_enteredAtStart;
  }
  for (;;) {
    const state::value now = m_state.load();
    if (targets.count(now)) return;
    // A target the worker reached and left between two polls (connected, then at once
    // disconnected by an invalid session) ends the wait as well: it would wait for good.
    for (state::value target : targets)
      if (target > 0 && static_cast<size_t>(target) < from.size() && m_entered[target].load() != from[target]) return;
    if (cancel.load()) m_cancel.exchange(true);
    if (now == state::error) {
      if (!tolerateError || tolerance <= 0) break;
      --tolerance;
    }
    // No worker changes the state any more: the wait ends as cancelled rather than never.
    if (m_core->m_closing.load()) Throw(kResultCancelled, kWaitFunction, __LINE__, u"operation cancelled");
    Sleep(m_core->m_timings.statePollMs);
  }
  if (m_cancel.load()) Throw(kResultCancelled, kWaitFunction, __LINE__, u"operation cancelled");
  const int code = m_errorCode.load();
  Throw(code != 0 ? code : kResultFailed, kWaitFunction, __LINE__, u"operation failed");
}

void ZephClientCoreBase::session_t::fireOnConnected() {
  U_SCOPE_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::session_t::fireOnConnected");
  if (m_onConnected) m_onConnected();
}

void ZephClientCoreBase::session_t::fireOnDisconnected() {
  U_SCOPE_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::session_t::fireOnDisconnected");
  if (m_onDisconnected) m_onDisconnected();
}

void ZephClientCoreBase::session_t::fireOnError() {
  U_SCOPE_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::session_t::fireOnError");
  if (m_onError) m_onError();
}

void ZephClientCoreBase::session_t::resetInternal() {
  U_SCOPE_LOG(U_LOG_INFO, u"vemto::clientAPI::ZephClientCoreBase::session_t::resetInternal");
  setState(state::logged_out, 0);
}

}  // namespace clientAPI
}  // namespace vemto
