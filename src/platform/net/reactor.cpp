/*
 * Keeps one epoll set and a detached thread that runs Run on it for the rest of the process. Watch
 * registers a socket under a new key in watched_, Arm re-enables its one-shot interest after each
 * report, and Forget drops both. Run turns each event's key back into the socket under mu_, then
 * calls OnReady with the lock released. A failed start leaves epoll_ empty and error_ set, and
 * Watch returns that error.
 */
#include "platform/net/reactor.h"

#include <sys/epoll.h>
#include <time.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/net/socket_object.h"
#include "platform/syscalls.h"
#include "platform/net/winsock_linux.h"

namespace vemto_platform {

Reactor& Reactor::Instance() {
  // Never destroyed: its thread runs until the process ends.
  static Reactor* reactor = new Reactor;
  return *reactor;
}

Reactor::Reactor() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_) {
    error_ = errno;
    return;
  }
  try {
    std::thread([this] { Run(); }).detach();
  } catch (const std::system_error& e) {
    // A system_error whose code is 0 must still count as a failure, so EAGAIN is recorded and
    // error_ stays nonzero.
    error_ = e.code().value() ? e.code().value() : EAGAIN;
    // With the set closed, every later Watch fails with error_ instead of adding descriptors that
    // no thread waits on.
    epoll_.reset();
  }
}

int Reactor::Watch(const std::shared_ptr<SocketObject>& socket, uint64_t* id) {
  if (!epoll_) return WsaFromErrno(error_);
  std::lock_guard<std::mutex> guard(mu_);
  // Keys start at 1 and only grow, so a late event for a forgotten key can never match a newer
  // socket.
  const uint64_t key = nextId_++;
  struct epoll_event ev = {};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.u64 = key;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket->fd(), &ev) != 0) return WsaFromErrno(errno);
  watched_.emplace(key, socket);
  *id = key;
  return 0;
}

// Takes no lock and does not check watched_, so a key or descriptor that is no longer watched
// simply makes epoll_ctl fail.
int Reactor::Arm(uint64_t id, int fd) {
  struct epoll_event ev = {};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0) return WsaFromErrno(errno);
  return 0;
}

void Reactor::Forget(uint64_t id, int fd) {
  std::shared_ptr<SocketObject> gone;  // released after the lock: it may be the last reference
  std::lock_guard<std::mutex> guard(mu_);
  auto it = watched_.find(id);
  if (it == watched_.end()) return;
  struct epoll_event ev = {};
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, &ev);  // the descriptor is still open here
  gone = std::move(it->second);
  watched_.erase(it);
}

void Reactor::Run() {
  struct epoll_event events[64];
  for (;;) {
    const int n = sys::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0) {
      if (errno != EINTR) {
        // Not expected on a valid set; a pause keeps a persistent failure from spinning.
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // This copy keeps the socket alive through OnReady even if Forget erases its entry
      // meanwhile.
      std::shared_ptr<SocketObject> socket;
      {
        std::lock_guard<std::mutex> guard(mu_);
        auto it = watched_.find(events[i].data.u64);
        if (it != watched_.end()) socket = it->second;
      }
      if (socket) socket->OnReady(events[i].events);
    }
  }
}

}  // namespace vemto_platform
