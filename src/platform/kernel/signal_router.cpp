/*
 * Turns POSIX signals into listener calls on one thread of the router's own. While a signal is
 * caught, its handler only writes the signal's number as one byte to a non-blocking pipe; a
 * detached thread, started by the first Add, reads each byte and hands it to Deliver, which offers
 * it to the listeners newest first and, when none takes it, restores the default action and raises
 * the signal again. mu_ guards the entries, the saved earlier actions and the pipe's setup;
 * deliverMu_ is held for a whole delivery so that Remove can wait one out.
 */
#include "platform/kernel/signal_router.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/scoped_fd.h"

namespace vemto_platform {
namespace {

// The pipe's write end as the handler sees it; -1 until the router starts, and then the handler
// drops the signal.
std::atomic<int> g_writeFd{-1};

void OnSignal(int signo) {
  // write can change errno, and the handler runs in the middle of whatever code the signal
  // interrupted.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  const int fd = g_writeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    ssize_t n = write(fd, &b, 1);  // a full pipe drops the signal: one is pending already
    (void)n;
  }
  errno = saved;
}

struct Entry {
  int id;
  std::vector<int> signals;
  SignalListener listener;
  bool Wants(int signo) const {
    for (int s : signals)
      if (s == signo) return true;
    return false;
  }
};

// Lives as long as the process, like its thread.
class Router {
 public:
  // Ids count up from 1 and are never reused, so 0 is free to mean failure, with errno left by
  // Start.
  int Add(std::initializer_list<int> signals, SignalListener listener) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!Start()) return 0;
    const int id = ++lastId_;
    entries_.push_back(Entry{id, std::vector<int>(signals), std::move(listener)});
    for (int s : signals) Catch(s);
    return id;
  }

  void Remove(int id) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->id == id) {
          entries_.erase(it);
          break;
        }
      ReleaseUnwanted();
    }
    // Wait for a delivery in progress, unless it is the caller.
    if (std::this_thread::get_id() != threadId_) std::lock_guard<std::mutex> wait(deliverMu_);
  }

 private:
  // A set readFd_ means the pipe and thread already exist. Only the write end is made
  // non-blocking, so the handler never blocks while Run still sleeps in read; on thread failure
  // everything is undone and errno carries the system_error's code.
  bool Start() {
    if (readFd_) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    readFd_.reset(fds[0]);
    writeFd_.reset(fds[1]);
    fcntl(writeFd_.get(), F_SETFL, O_NONBLOCK);
    g_writeFd.store(writeFd_.get());
    try {
      std::thread t([this] { Run(); });
      threadId_ = t.get_id();
      t.detach();
    } catch (const std::system_error& e) {
      g_writeFd.store(-1);
      readFd_.reset();
      writeFd_.reset();
      errno = e.code().value();
      return false;
    }
    return true;
  }

  void Catch(int signo) {
    // Only the first catch of a signal saves its action, so saved_ keeps the action from before
    // the router and not OnSignal; a failed sigaction leaves the signal uncaught and unrecorded.
    if (saved_.count(signo)) return;
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls that the signal interrupts on other threads carry on.
    sa.sa_flags = SA_RESTART;
    struct sigaction old = {};
    if (sigaction(signo, &sa, &old) == 0) saved_[signo] = old;
  }

  // Gives every signal that no listener wants its earlier action back.
  void ReleaseUnwanted() {
    for (auto it = saved_.begin(); it != saved_.end();) {
      bool wanted = false;
      for (const auto& e : entries_) wanted = wanted || e.Wants(it->first);
      if (wanted) {
        ++it;
        continue;
      }
      sigaction(it->first, &it->second, nullptr);
      it = saved_.erase(it);
    }
  }

  void Run() {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = read(readFd_.get(), &b, 1);
      if (n < 0 && errno == EINTR) continue;
      // End of file or any read error other than EINTR ends the thread.
      if (n != 1) return;
      Deliver(b);
    }
  }

  // Ids are taken newest first under mu_, then each listener is looked up again by id and copied
  // before its call. A listener removed in the meantime is skipped, and the call runs without mu_,
  // so a listener may add or remove listeners.
  void Deliver(int signo) {
    std::lock_guard<std::mutex> deliver(deliverMu_);
    std::vector<int> ids;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->Wants(signo)) ids.push_back(it->id);
    }
    for (int id : ids) {
      SignalListener listener;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& e : entries_)
          if (e.id == id) listener = e.listener;
      }
      if (listener && listener(signo)) return;
    }
    // Nobody took it: the signal's own default action.
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& e : entries_)
        if (e.Wants(signo) && std::find(ids.begin(), ids.end(), e.id) == ids.end()) return;  // added meanwhile
    }
    signal(signo, SIG_DFL);
    raise(signo);
  }

  std::mutex mu_;          // entries_, saved_, the pipe
  std::mutex deliverMu_;   // held while a signal is being delivered
  std::vector<Entry> entries_;
  std::map<int, struct sigaction> saved_;
  int lastId_ = 0;
  ScopedFd readFd_;
  ScopedFd writeFd_;
  std::thread::id threadId_;
};

Router& TheRouter() {
  // Allocated and never deleted, so the detached thread never outlives the router.
  static Router* router = new Router;
  return *router;
}

}  // namespace

int AddSignalListener(std::initializer_list<int> signals, SignalListener listener) {
  return TheRouter().Add(signals, std::move(listener));
}

void RemoveSignalListener(int id) { TheRouter().Remove(id); }

}  // namespace vemto_platform
