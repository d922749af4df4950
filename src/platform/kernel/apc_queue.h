// Inside the layer: the threads' queues of asynchronous procedure calls. The kernel family runs
// them in alertable waits; the services family queues its status-change notifications to the
// registering thread and takes them back when the service handle is closed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/handles.h"
#include "platform/types.h"

namespace vemto_platform {

// A thread's queue of asynchronous procedure calls. Any thread queues; only the owning thread
// runs them, in its alertable waits. Closed when the thread ends: its calls are dropped then.
class ApcQueue {
 public:
  // The call's id (never 0), or 0 when the thread has ended (or the queue's descriptor could
  // not be made).
  uint64_t Push(std::function<void()> call);
  // Takes a call that has not run yet out of the queue; false when it is no longer there.
  bool Remove(uint64_t id);
  // On the owning thread: runs the queued calls in order, and those they queue, until none is
  // left; true when any ran.
  bool RunAll();
  bool Pending();
  void Close();
  // For the wait: clears the descriptor while nothing is queued; readable once a call is.
  void PrepareWait();
  int Fd() const { return wake_.Fd(); }

 private:
  std::mutex lock_;
  SignalFd wake_;
  std::deque<std::pair<uint64_t, std::function<void()>>> calls_;
  uint64_t lastId_ = 0;
  bool closed_ = false;
};

// The calling thread's queue, made on first use; null when it cannot be made.
std::shared_ptr<ApcQueue> CurrentApcQueue();
// The queue of the thread behind a handle (GetCurrentThread's pseudo handle: the caller's);
// null with ERROR_INVALID_HANDLE when the handle is no thread's.
std::shared_ptr<ApcQueue> ApcQueueOfThread(HANDLE thread);

}  // namespace vemto_platform
