// The result of every asynchronous operation of the client core: a standard future that the
// operation completes, with a flag through which the caller asks it to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "base/cstring.h"
#include "client/interfaces.h"

namespace vemto {
namespace clientAPI {

class cancellable_future_base : public virtual IAutoRef {
 public:
  // True when the operation has ended (or never started its task, or its result was taken).
  virtual bool isReady() = 0;

  // The caller's request to cancel; the operation reads it.
  std::atomic<bool> m_cancel{false};
};

namespace cancellable_future_detail {
// The destructor's log record, shared by every instance.
void logDestroyed();
}  // namespace cancellable_future_detail

template <class T>
class cancellable_future : public cancellable_future_base {
 public:
  ~cancellable_future() override { cancellable_future_detail::logDestroyed(); }

  // True when the future has no result state (the operation never started its task, or the
  // result was taken) or its result is there now.
  bool isReady() override {
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_future.valid() || m_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits up to the time for the result; true once it is there (or there is no result state).
  bool waitFor(std::chrono::milliseconds time) const {
    return !m_future.valid() || m_future.wait_for(time) == std::future_status::ready;
  }
  // Waits without limit and takes the result; the operation's exception is thrown here, and
  // std::future_error when there is no result state.
  T get() {
    if (m_future.valid()) m_future.wait();
    std::unique_lock<std::mutex> guard(m_lock);
    std::future<T> taken = std::move(m_future);
    guard.unlock();
    if (!taken.valid()) throw std::future_error(std::future_errc::no_state);
    return taken.get();
  }
  // The operation's task hands its result state over; done once, before the caller waits.
  void setFuture(std::future<T> future) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_future = std::move(future);
  }

 private:
  // Other threads look at it (the busy test of the next operation) while its owner waits on
  // it: the changes (set, take) and those looks are under the lock, the owner's waits are not.
  std::mutex m_lock;
  std::future<T> m_future;
};

}  // namespace clientAPI
}  // namespace vemto
