#include "platform/blocking.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

namespace vemto_platform {

namespace {

thread_local std::shared_ptr<StopSignal> t_stop;
thread_local int t_stopIgnored = 0;

// The calling thread's descriptor for a manual clock's wake-ups; made on first use.
int ThreadWakeFd() {
  thread_local ScopedFd fd;
  if (!fd) fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return fd.get();
}

void Drain(int fd) {
  uint64_t value;
  ssize_t n = read(fd, &value, sizeof value);  // nonblocking: nothing to read is fine
  (void)n;
}

}  // namespace

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_) error_ = errno;
}

void StopSignal::Raise() {
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  ssize_t n = write(fd_.get(), &one, sizeof one);  // stays readable: nobody reads it
  (void)n;
}

void SetThreadStopSignal(std::shared_ptr<StopSignal> signal) { t_stop = std::move(signal); }

bool ThreadStopRaised() { return t_stop && t_stop->Raised(); }

IgnoreStopSignal::IgnoreStopSignal() { ++t_stopIgnored; }
IgnoreStopSignal::~IgnoreStopSignal() { --t_stopIgnored; }

BlockingCall::BlockingCall(Deadline deadline) : deadline_(deadline), stop_(t_stopIgnored ? nullptr : t_stop.get()) {}

BlockingCall::~BlockingCall() = default;

int BlockingCall::Poll(struct pollfd* fds, nfds_t n, int recheckMs) {
  // Up to kMaxFds descriptors on the stack; a wait for more (a select over many sockets) pays
  // for one allocation.
  struct pollfd local[kMaxFds + 2];
  std::vector<struct pollfd> heap;
  struct pollfd* all = local;
  if (n > kMaxFds) {
    heap.resize(n + 2);
    all = heap.data();
  }
  std::copy(fds, fds + n, all);
  nfds_t total = n;
  if (stop_) all[total++] = {stop_->Fd(), POLLIN, 0};

  int timeout = -1;
  ManualClockState* manual = deadline_.IsNever() ? nullptr : CurrentManualClock();
  int wakeFd = -1;
  if (manual) {
    // The test's clock decides when the deadline passes: block until it wakes this thread.
    wakeFd = ThreadWakeFd();
    if (wakeFd < 0) return -1;
    Drain(wakeFd);
    RegisterTimedWaiter(*manual, deadline_.atNs(), wakeFd);
    all[total++] = {wakeFd, POLLIN, 0};
  } else if (!deadline_.IsNever()) {
    const int64_t left = deadline_.LeftNs();
    timeout = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
  }
  if (recheckMs >= 0 && (timeout < 0 || recheckMs < timeout)) timeout = recheckMs;

  int rc = poll(all, total, timeout);
  const int err = errno;
  if (manual) UnregisterTimedWaiter(*manual, wakeFd);
  if (rc < 0) {
    if (err == EINTR) return 0;
    errno = err;
    return -1;
  }
  int ready = 0;
  for (nfds_t i = 0; i < n; ++i) {
    fds[i].revents = all[i].revents;
    if (all[i].revents) ++ready;
  }
  return ready;
}

}  // namespace vemto_platform
