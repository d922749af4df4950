// A resource of the gateway session: its state with the change callbacks, and the asynchronous
// connect and disconnect, which run as execute messages on the client core's worker thread.
// The kind of resource (zeph_resource_na.h for Network Access) supplies the work itself.
//
// The state is written on the worker and read from any thread (the Sentrel core polls it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>

#include "base/auto_ref.h"
#include "base/cstring.h"
#include "base/hash_table.h"
#include "client/cancellable_future.h"
#include "client/interfaces.h"

namespace vemto {
namespace clientAPI {

class ZephResource : public virtual IAutoRef {
 public:
  // The resource states. The type's name is also that of the state() operation; inside the
  // class use state_t.
  class state {
   public:
    enum value : int32_t {
      disconnected = 1,
      connecting = 2,
      connected = 3,
      error = 4,
      reconnecting = 5,
      disconnecting = 6,
    };
    // The state's name ("diconnecting" for 6, as the logs have always written it); any other
    // number raises UException (code -1).
    static CString valueToString(int32_t v);
  };
  using state_t = class state;

  explicit ZephResource(const CString& resourceId);
  ~ZephResource() override;
  ZephResource(const ZephResource&) = delete;
  ZephResource& operator=(const ZephResource&) = delete;

  // Post connectInternal / disconnectInternal to the worker; the future is ready once the work
  // has returned and carries its exception. "message queue is full" is thrown here.
  virtual UAutoRefPtr<cancellable_future<void>> connectAsync();
  virtual UAutoRefPtr<cancellable_future<void>> disconnectAsync();
  // Back to disconnected at once, without callbacks.
  virtual void reset() = 0;
  virtual state_t::value state() { return m_state.load(); }
  // 0 here; 1 for Network Access.
  virtual int type() { return 0; }
  // Arms the check for a better route to the gateway; 0 here.
  virtual int checkBetterRoute(int /*value*/) { return 0; }
  // Runs the task on the worker; returns the task's future (std::future_error when the task
  // has no state or its future was taken already).
  virtual std::future<void> execute(std::packaged_task<void()>& task) = 0;
  // The work on the worker; cancel may be null.
  virtual void connectInternal(std::atomic<bool>* cancel) = 0;
  virtual void disconnectInternal(std::atomic<bool>* cancel) = 0;

  // Logs the request; on a change stores the state and calls m_onDisconnected (1) or
  // m_onConnected (3) when set.
  void setState(state_t::value newState);
  const CString& resourceId() const { return m_resourceId; }
  // A copy: the worker replaces the list on each connect.
  UPropertyList properties() const;

  // Set by the owner before a connect; called on the worker.
  std::function<void(ZephResource&)> m_onConnected;
  std::function<void(ZephResource&)> m_onDisconnected;
  std::function<void(ZephResource&)> m_onReconnecting;

 protected:
  // Posts the work, bound to a new future's cancel flag, to the worker.
  UAutoRefPtr<cancellable_future<void>> startOperation(LPCWSTR name, void (ZephResource::*work)(std::atomic<bool>*));

  std::atomic<state_t::value> m_state{state_t::disconnected};
  const CString m_resourceId;
  // Written on the worker; properties() copies it under the lock for other threads.
  mutable std::mutex m_propertiesLock;
  UPropertyList m_properties;
};

}  // namespace clientAPI
}  // namespace vemto
