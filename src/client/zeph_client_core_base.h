// The client core: the owner of one gateway session, and the worker thread on which every
// operation that changes the session runs.
//
// Other threads put messages into the core's bounded queue; the worker takes one per pass of
// its loop and runs its handler, after dispatching the window messages of its own thread
// (windows made while a handler runs on the worker live on it and are served only while it
// pumps). The session's asynchronous operations answer with cancellable futures that a
// waiting task completes once the session reaches the operation's target state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/auto_ref.h"
#include "base/cstring.h"
#include "base/sync.h"
#include "client/cancellable_future.h"
#include "client/client_params.h"
#include "client/interfaces.h"
#include "client/session_state.h"

namespace vemto {
namespace clientAPI {

// Result codes the client core's operations carry as UException codes.
constexpr int kResultCancelled = static_cast<int>(0xC5000001u);
constexpr int kResultFailed = static_cast<int>(0xC5000002u);
constexpr int kResultBusy = static_cast<int>(0xC5000003u);
constexpr int kResultWrongState = static_cast<int>(0xC5000004u);
constexpr int kResultNoSession = static_cast<int>(0xC5000005u);

// The client core's periods; the defaults are the product's, tests shorten them.
struct core_timings_t {
  DWORD idleWaitMs = 100;   // the longest the worker waits while its queue is empty
  DWORD statePollMs = 100;  // the step of a wait for a session state
  int errorTolerance = 20;  // state checks a reset's wait lets the error state last
};

class ZephClientCoreBase : public virtual IAutoRef {
 public:
  using timings_t = core_timings_t;

  // The most messages that may wait: one more is accepted, the next refused.
  static constexpr size_t kQueueLimit = 1000;

  // ---- messages ------------------------------------------------------------------------------

  struct msg_t {
    struct etype {
      enum value : int32_t {
        connect = 1,
        disconnect = 2,
        logout = 3,
        session_invalid = 4,
        ctrl_channel_reconnect = 5,
        execute = 6,
        reset = 7,
        tunnel_reconnect = 8,
      };
      // The kind's name; any other number raises UException (code -1).
      static CString valueToString(int32_t v);
    };
    explicit msg_t(etype::value kind) : type(kind) {}
    virtual ~msg_t() = default;
    etype::value type;
  };
  struct msg_connect_t : msg_t {
    msg_connect_t() : msg_t(etype::connect) {}
  };
  struct msg_disconnect_t : msg_t {
    msg_disconnect_t() : msg_t(etype::disconnect) {}
  };
  struct msg_logout_t : msg_t {
    msg_logout_t() : msg_t(etype::logout) {}
  };
  struct msg_session_invalid_t : msg_t {
    msg_session_invalid_t() : msg_t(etype::session_invalid) {}
  };
  struct msg_ctrl_channel_reconnect_t : msg_t {
    msg_ctrl_channel_reconnect_t() : msg_t(etype::ctrl_channel_reconnect) {}
  };
  struct msg_execute_t : msg_t {
    msg_execute_t() : msg_t(etype::execute) {}
    explicit msg_execute_t(std::packaged_task<void()> work) : msg_t(etype::execute), task(std::move(work)) {}
    std::packaged_task<void()> task;  // the poster keeps its future
  };
  struct msg_reset_t : msg_t {
    msg_reset_t() : msg_t(etype::reset) {}
  };
  struct msg_tunnel_reconnect_t : msg_t {
    msg_tunnel_reconnect_t() : msg_t(etype::tunnel_reconnect) {}
  };

  // ---- the session ---------------------------------------------------------------------------

  class session_t {
   public:
    explicit session_t(ZephClientCoreBase* core);
    virtual ~session_t();
    session_t(const session_t&) = delete;
    session_t& operator=(const session_t&) = delete;

    virtual state::value getState();
    int getErrorCode() const { return m_errorCode.load(); }

    // Each checks that the previous operation has ended ("busy" otherwise), posts its message
    // to the worker and returns a future that completes when the session reaches the
    // operation's state. They may throw before returning ("busy", "wrong state", "message
    // queue is full", a thread that cannot start).
    UAutoRefPtr<cancellable_future<void>> connectAsync();  // only from disconnected or logged_out
    UAutoRefPtr<cancellable_future<void>> disconnectAsync();
    UAutoRefPtr<cancellable_future<void>> logoutAsync();
    UAutoRefPtr<cancellable_future<void>> resetAsync();
    UAutoRefPtr<cancellable_future<CString>> getDefaultNAResourceIdAsync();

    bool isBusy();
    // The state change, on the worker: stores the code with a new state and fires its callable.
    void setState(const state::value& newState, int code);
    // Blocks until the state is one of the targets; throws "operation cancelled" or "operation
    // failed" when the session ends in the error state instead (tolerating it for a while
    // with `tolerateError`). A set `cancel` is passed on to the session's flag.
    void waitForState(const std::set<state::value>& targets, std::atomic<bool>& cancel, bool tolerateError);
    void fireOnConnected();
    void fireOnDisconnected();
    void fireOnError();

    // The work of the messages, on the worker (the default resource's on a task thread).
    void connectInternal(std::atomic<bool>& cancel);
    void disconnectInternal(std::atomic<bool>& cancel);
    void logoutInternal(std::atomic<bool>& cancel);
    CString getDefaultNAResourceIdInternal(std::atomic<bool>& cancel);
    void resetInternal();

    // Notifications fired by setState on the worker; set them before the first operation.
    std::function<void()> m_onConnected;
    std::function<void()> m_onDisconnected;
    std::function<void()> m_onError;
    // The session's cancellation flag: set when a waiting operation is cancelled, read by the
    // worker's operations, cleared when the next operation starts.
    std::atomic<bool> m_cancel{false};

   private:
    template <class T, class Post, class Wait>
    UAutoRefPtr<cancellable_future<T>> startOperation(LPCWSTR name, bool onlyWhenIdle, Post post, Wait wait);

    std::atomic<state::value> m_state{state::logged_out};
    std::atomic<int32_t> m_errorCode{0};
    ZephClientCoreBase* const m_core;
    UAutoRefPtr<cancellable_future_base> m_currentOperation;  // under the core's m_queueMutex
  };

  // ---- the core ------------------------------------------------------------------------------

  // Reads or makes the client UUID and starts the worker; throws std::system_error when the
  // thread cannot start.
  explicit ZephClientCoreBase(const client_params_t& params, const timings_t& timings = timings_t());
  // Stops and joins the worker (it finishes the message it runs), ends the operations' waits
  // and drops what is still queued: a queued execute message's future reports a broken
  // promise. Must not run on the worker itself.
  ~ZephClientCoreBase() override;

  // Appends a copy of the message (an execute message's task is moved out of it); throws
  // UException "message queue is full" beyond kQueueLimit waiting messages. Any thread.
  template <class M>
  void postMessage(M& message);
  // Runs the task on the worker, through an execute message.
  void execute(std::packaged_task<void()>& task);

  // One dispatch of the calling thread's pending window messages; false (and nothing
  // dispatched) once the core is stopping.
  bool processEvents();
  // Waits for a future of the session's operations and returns its result or throws its
  // exception. While `cancel` is set, the future is asked to cancel; with `pump` the calling
  // thread's window messages are dispatched between waits.
  CString processEvents(UAutoRefPtr<cancellable_future<CString>> future, std::atomic<bool>& cancel, bool pump);
  void processEvents(UAutoRefPtr<cancellable_future<void>> future, std::atomic<bool>& cancel, bool pump);

  virtual void restorePrimaryServer();

  session_t& session() { return m_session; }
  // A copy of the client parameters, consistent even while the worker changes them.
  client_params_t getParams() const;
  DWORD workerThreadId() const { return m_workerThreadId.load(); }
  // Set when a tunnel reconnect found the primary IP address changed: the session must be
  // logged on anew.
  bool fullReconnectRequested() const { return m_primaryAddressChanged.load(); }

  // Starts fn on a thread of its own; the core waits for it before it goes. Throws
  // std::system_error when no thread can start.
  template <class F>
  void runTask(F&& fn);

 protected:
  // The work behind the control-channel reconnect messages.
  void OnReconnect();
  void ctrlChannelConnect(std::atomic<bool>& stop);

  std::chrono::milliseconds m_waitStep{200};  // the step of processEvents' wait for a future
  const timings_t m_timings;
  session_t m_session;
  std::recursive_mutex m_queueMutex;  // the queue and the session's current operation
  std::deque<std::shared_ptr<msg_t>> m_queue;
  UEvent m_queueEvent;  // wakes the idle worker when a message arrives
  std::thread m_workerThread;
  std::atomic<DWORD> m_workerThreadId{0};
  // Written on the worker under the lock; other threads read through getParams.
  mutable std::mutex m_paramsMutex;
  client_params_t m_params;
  std::atomic<bool> m_ctrlChannelReady{false};
  std::atomic<bool> m_stop{false};
  vemto::Uri m_primaryServer;
  CString m_primaryServerAddress;
  std::atomic<bool> m_primaryAddressChanged{false};

 private:
  void initClientUUID();
  // Empties the process-wide tie pools and drops the reference to them (at destruction).
  void releaseTunnelsPool();
  void workerThreadFunc();
  void workerPass();
  void handleMessage(msg_t& message);
  void onSessionInvalid();
  void dispatchWindowMessages();
  void taskEnded();
  template <class T>
  T waitForFuture(const UAutoRefPtr<cancellable_future<T>>& future, std::atomic<bool>& cancel, bool pump);

  // Tasks started by runTask that have not ended; the destructor waits for 0.
  std::mutex m_tasksMutex;
  std::condition_variable m_tasksEnded;
  int m_tasksRunning = 0;
  // Set by the destructor: waits for a state give up, as no worker will change it any more.
  std::atomic<bool> m_closing{false};
};

// ---- templates ---------------------------------------------------------------------------------

namespace core_detail {
[[noreturn]] void throwQueueFull();
}

template <class M>
void ZephClientCoreBase::postMessage(M& message) {
  static_assert(std::is_base_of<msg_t, M>::value, "only the core's messages are queued");
  {
    std::lock_guard<std::recursive_mutex> guard(m_queueMutex);
    if (m_queue.size() > kQueueLimit) core_detail::throwQueueFull();
    if constexpr (std::is_copy_constructible<M>::value)
      m_queue.push_back(std::make_shared<M>(message));
    else
      m_queue.push_back(std::make_shared<M>(std::move(message)));
  }
  m_queueEvent.set();
}

template <class F>
void ZephClientCoreBase::runTask(F&& fn) {
  {
    std::lock_guard<std::mutex> guard(m_tasksMutex);
    ++m_tasksRunning;
  }
  try {
    std::thread([this, work = std::forward<F>(fn)]() mutable {
      {
        auto local = std::move(work);  // all the task holds is released before it counts as ended
        local();
      }
      taskEnded();
    }).detach();
  } catch (...) {
    taskEnded();
    throw;
  }
}

}  // namespace clientAPI
}  // namespace vemto
