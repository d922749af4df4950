// How a layer call blocks its thread.
//
// Every call that may block (waits, Sleep, and the socket, reactor, netlink and TUN calls to
// come) blocks only through a BlockingCall, so that
// - its time-out runs on the process's clock (platform/clock.h): a test's ManualClock ends it;
// - it watches its thread's stop signal: once the owner of a thread gives up waiting for it to
//   end (RaiseThreadStop), the thread's blocking calls return at once instead of blocking, so
//   the routine gets back to its own code and can end. A wait then fails with
//   ERROR_OPERATION_ABORTED, Sleep returns early; a socket call fails with WSAEINTR. Inside an
//   IgnoreStopSignal scope (platform/sync.h) the thread's calls block as usual.
//
// The shape of a blocking call (a socket receive, say):
//
//   BlockingCall call(Deadline::AfterMs(timeoutMs));
//   for (;;) {
//     ssize_t n = sys::recv(fd, buf, len, MSG_DONTWAIT);       // try without blocking first
//     if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
//     if (call.Stopped()) return Fail(WSAEINTR);
//     if (call.TimedOut()) return Fail(WSAETIMEDOUT);
//     struct pollfd p = {fd, POLLIN, 0};
//     if (call.Poll(&p, 1) < 0) return Fail(errno);
//   }
//
// A call that can complete without blocking still completes on a stopped thread: only the
// block is refused.
#pragma once

#include <poll.h>

#include <atomic>
#include <memory>

#include "platform/clock.h"
#include "platform/scoped_fd.h"
#include "platform/sync.h"
#include "platform/types.h"

namespace vemto_platform {

// A thread's stop signal: raised once, never cleared. Raised, it is a readable descriptor that
// every blocking call of the thread polls beside its own.
class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  // False when no descriptor could be made (the thread is then not started).
  bool Valid() const { return fd_.valid(); }
  int error() const { return error_; }
  void Raise();
  bool Raised() const { return raised_.load(std::memory_order_acquire); }
  int Fd() const { return fd_.get(); }

 private:
  ScopedFd fd_;
  int error_ = 0;
  std::atomic<bool> raised_{false};
};

// Binds the calling thread's blocking calls to `signal` (the layer's thread start does this;
// threads the layer did not start have none and cannot be stopped). RaiseThreadStop,
// ThreadStopRaised and IgnoreStopSignal (platform/sync.h) act on it.
void SetThreadStopSignal(std::shared_ptr<StopSignal> signal);

class BlockingCall {
 public:
  explicit BlockingCall(Deadline deadline);
  ~BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  const Deadline& deadline() const { return deadline_; }
  bool TimedOut() const { return deadline_.Passed(); }
  // The thread's stop signal is raised: the call must not block.
  bool Stopped() const { return stop_ && stop_->Raised(); }

  // Blocks once, until one of fds is ready (a count > 0, revents set), or until the call must
  // look again (0: the deadline passed, the clock moved, the thread was stopped, a signal came,
  // or `recheckMs` of real time passed when it is >= 0). -1 with errno when poll fails.
  // Up to kMaxFds descriptors cost no allocation.
  static constexpr nfds_t kMaxFds = 72;
  int Poll(struct pollfd* fds, nfds_t n, int recheckMs = -1);

 private:
  Deadline deadline_;
  StopSignal* stop_;
};

}  // namespace vemto_platform
