// The client core: the owner of one gateway session, and the worker thread on which every
// operation that changes the session runs.
//
// Other threads put messages into the core's bounded queue; the worker takes one per pass of
// its loop and runs its handler, after dispatching the window messages of its own thread
// (windows made while a handler runs on the worker live on it and are served only while it
// pumps). The session's asynchronous operations answer with cancellable futures that a
// waiting task completes once the session reaches the operation's target state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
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
#include "base/hash_table.h"
#include "base/sync.h"
#include "channel/channel_chain.h"
#include "client/cancellable_future.h"
#include "client/client_params.h"
#include "client/interfaces.h"
#include "client/session_state.h"
#include "client/zeph_resource.h"
#include "ctrlchannel/ctrl_channel_client.h"
#include "location/filter_service.h"
#include "net/resolve.h"
#include "tunnelmgr/tunnel_manager.h"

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
  // The longest a connect waits for the control channel's first configuration: twice the
  // channel's own connect time-out. The settings value "CtrlChannelConfigWaitMs" overrides it.
  DWORD ctrlChannelConfigWaitMs = 60000;
  // The longest a tunnel-manager command waits for its reply line. The settings value
  // "TunnelManagerReplyWaitMs" overrides it.
  DWORD commandReplyWaitMs = 120000;
};

// What the Network Access resource asks of its loopback listener's tunnel.
struct StaticTunnelOptions {
  bool negotiateCompression = false;  // adds the compression item
  bool fastPPPMode = false;
  bool portAutoIncrement = false;
  USHORT dtlsPort = 0;                // non-zero adds the DTLS items
  DWORD reconnectTimeout = 0;         // milliseconds
  DWORD reconnectDelay = 0;           // milliseconds
  CString text;                       // not sent
  bool dtls12Supported = false;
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
    // Blocks until the state is one of the targets, or has been one since the current operation
    // started (a state the worker passes through between two polls still ends the wait); throws
    // "operation cancelled" or "operation failed" when the session ends in the error state
    // instead (tolerating it for a while with `tolerateError`). A set `cancel` is passed on to
    // the session's flag.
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
    // The new logon of connect: fills the session id, the primary address and the gateway the
    // logon ended at (in params and in the core's).
    void logOn(client_params_t& params, DWORD flags);
    // Connect's wait for the control channel's first configuration; throws on stop, cancel and
    // after m_timings.ctrlChannelConfigWaitMs.
    void waitForControlChannel(std::atomic<bool>& cancel);

    template <class T, class Post, class Wait>
    UAutoRefPtr<cancellable_future<T>> startOperation(LPCWSTR name, bool onlyWhenIdle, Post post, Wait wait);

    std::atomic<state::value> m_state{state::logged_out};
    // How often each state (1 to 7) has been entered, and those counts when the current
    // operation started (under the core's m_queueMutex).
    std::array<std::atomic<uint32_t>, 8> m_entered{};
    std::array<uint32_t, 8> m_enteredAtStart{};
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

  // ---- Network Access resources ----------------------------------------------------------------

  // The resource for the id, made (state 1) on first use and kept in m_resources; throws
  // UException (code -1) "resource ID is empty" for an empty id. Any thread.
  UAutoRefPtr<ZephResource> resource(const CString& id);
  // checkBetterRoute on each resource, in id order, each held while it is called. Any thread.
  void checkBetterRouteOnResources(int value);
  // Disconnects each resource in id order (on the worker, with the session's cancel flag) and
  // drops it from the map; the map is empty afterwards.
  void disconnectResources(std::atomic<bool>& cancel);

  // ---- tunnel-manager commands ----------------------------------------------------------------
  // Each command goes over a fresh loopback connection to the running manager's command socket:
  // one line out, one reply line back, which is logged and not interpreted.

  // Static tunnels of the Network Access resource ("open" and "close" commands).
  virtual void openStaticTunnel(const CString& localHost, USHORT localPort, const CString& resourceId,
                                const StaticTunnelOptions& options);
  // Close names the listener by its local host and port.
  virtual void closeStaticTunnel(const CString& localHost, USHORT localPort, USHORT type);
  // Makes a new tunnel manager (stopping one held before), starts its command listener and
  // sends it the session; throws UException when the listener does not start.
  void startTunnelManager();
  void sendSessionCommand(const CString& host, USHORT port, const CString& sessionId);
  void startPortRedirector(const CString& resourceId);
  void stopPortRedirector(const CString& resourceId);
  // The filter service's dynamic mapping toward the manager's command listener: 0, -1 when
  // the service cannot be reached, else the mapping's refusal.
  int PortRedirectorEnable();
  // 0 or the filter service's error.
  int PortRedirectorDisable();
  // The gateway's connection parameters of a resource, narrowed to resourcePropertyNames.
  UPropertyList getResourceProperties(const CString& resourceParameters);
  // Closes and releases the control channel and its transport.
  void stopQELD();
  // True when the primary gateway host no longer resolves to m_primaryServerAddress.
  bool HasPrimaryIPAddressChanged();

  // ---- control channel ------------------------------------------------------------------------
  // The control channel and its transport are replaced by the start event on the tunnel
  // manager's thread, released by stopQELD on the worker and read by events on tunnel threads:
  // callers take counted references under m_ctrlChannelLock and call without it.
  UAutoRefPtr<ULithweaveClient::CtrlChannelClient> getCtrlChannelClient() const;
  UAutoRefPtr<UChannelChain> getCtrlChannelTransport() const;
  // Installs a new client and transport (either may be null) and hands back the ones held
  // before, so that the caller closes the old client before its transport goes.
  void exchangeCtrlChannel(UAutoRefPtr<ULithweaveClient::CtrlChannelClient>& client,
                           UAutoRefPtr<UChannelChain>& transport);
  // Marks the first configuration as delivered and wakes the connect that waits for it. Any
  // thread.
  void setCtrlChannelReady();
  bool isCtrlChannelReady() const { return m_ctrlChannelReady.load(); }
  // The running tunnel manager (a counted reference), or null.
  UAutoRefPtr<UTunnelManager> getTunnelManager() const;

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

  // Sends one command and logs its reply (an empty one when the manager does not answer
  // within m_timings.commandReplyWaitMs); with logIt the command is reported first.
  void sendCommand(const char* bytes, size_t count, bool logIt);
  // Stops the tunnel manager (all tunnels closed, listener stopped) and the port redirector.
  void stopTunnelManager();
  // Stops the worker and joins it (no-op once done), then stops the control channel and the
  // tunnel manager, whose threads reach this object. A derived class calls it first in its
  // destructor, while its own parts still live; the base destructor calls it again.
  void shutdown();
  // Connect clears a stop left by an earlier exit command, never the destructor's.
  void clearStopForConnect();
  // Makes the resource that resource() keeps for a new id; tests give their own.
  virtual ZephResource* newResource(const CString& id);

  // Changes the parameters under their lock (the worker's writes).
  template <class F>
  void updateParams(F change) {
    std::lock_guard<std::mutex> guard(m_paramsMutex);
    change(m_params);
  }

  // The worker's gateway requests, the tunnel manager and the control channel use sockets for
  // the core's whole life: the socket library stays started until the core has gone.
  vemto::WSAStartuper m_socketLibrary{2, 2};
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
  UEvent m_ctrlChannelReadyEvent;  // manual reset; set with m_ctrlChannelReady
  std::atomic<bool> m_stop{false};
  std::mutex m_stopLock;    // orders connect's clearing of m_stop after shutdown's setting
  bool m_shutdown = false;  // under m_stopLock
  // Replaced only on the worker; read by the tunnel manager's threads through getTunnelManager.
  mutable std::mutex m_tunnelManagerLock;
  UAutoRefPtr<UTunnelManager> m_tunnelManager;
  mutable std::mutex m_ctrlChannelLock;  // the next two
  UAutoRefPtr<ULithweaveClient::CtrlChannelClient> m_LithweaveCtrlClient;
  UAutoRefPtr<UChannelChain> m_ctrlChannelTransport;
  // The filter service is called from the worker and from the manager's command thread; it
  // takes no lock itself, so its calls go one at a time under this one.
  std::mutex m_filterServiceLock;
  std::unique_ptr<vemto::IFilterService> m_filterService;
  // Resource ids in ordinal order of their UTF-16 code units.
  struct ResourceIdLess {
    bool operator()(const CString& a, const CString& b) const;
  };
  // The Sentrel core's thread adds, the worker's disconnect empties, the tunnel manager's
  // reconnect notice walks it: every use is under m_resourcesLock, calls into a resource
  // without it.
  std::mutex m_resourcesLock;
  std::map<CString, UAutoRefPtr<ZephResource>, ResourceIdLess> m_resources;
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
