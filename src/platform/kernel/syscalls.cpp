/*
 * Routes the process's I/O calls through a table of function pointers that tests can swap, and
 * lets a test inject failures or short counts into those calls. While a SysCallFaults lives, it
 * saves the table's current entries into a shared state, publishes that state and points every
 * entry at a wrapper; its destructor restores the entries and withdraws the state. Each wrapper
 * takes its own reference to the state, and Decide counts the call by kind and descriptor and
 * picks at most one due fault. The wrapper then either sets errno and returns -1, or calls the
 * saved function with its byte count cut for a short fault.
 */
#include "platform/syscalls.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vemto_platform {

namespace {

// Constant-initialised: usable from any static constructor.
SysCallTable g_table{{&::read},    {&::write},   {&::recv},    {&::send},
                     {&::recvfrom}, {&::sendto}, {&::recvmsg}, {&::sendmsg},
                     {&::connect}, {&::accept4}, {&::poll},    {&::epoll_wait}};

}  // namespace

// The one table every caller goes through; SysCallFaults swaps its entries in place, so callers
// see the change without holding any other reference.
SysCallTable& SysCalls() { return g_table; }

// Shared between the live SysCallFaults and every wrapper call in flight; mu guards faults and
// calls, while saved is written once before the state is published.
struct SysCallFaultState {
  struct Fault {
    SysCall call;
    // A negative fd makes the fault match the call on any descriptor.
    int fd;
    int left;  // matching calls until it applies
    int err;   // 0: a short count
    // For a short count, the most bytes the call may move; the wrapper passes min(n, bytes) on, so
    // 0 gives a zero-length call.
    size_t bytes;
  };
  // The table's entries as they were when faults were installed, so wrappers call whatever was
  // there before, not necessarily the C library.
  struct Saved {
    decltype(g_table.read.load()) read;
    decltype(g_table.write.load()) write;
    decltype(g_table.recv.load()) recv;
    decltype(g_table.send.load()) send;
    decltype(g_table.recvfrom.load()) recvfrom;
    decltype(g_table.sendto.load()) sendto;
    decltype(g_table.recvmsg.load()) recvmsg;
    decltype(g_table.sendmsg.load()) sendmsg;
    decltype(g_table.connect.load()) connect;
    decltype(g_table.accept4.load()) accept4;
    decltype(g_table.poll.load()) poll;
    decltype(g_table.epoll_wait.load()) epoll_wait;
  } saved;
  mutable std::mutex mu;
  std::vector<Fault> faults;
  // Every call seen while faults are in force, keyed by (call, descriptor), counted whether or not
  // a fault applied.
  std::map<std::pair<SysCall, int>, int> calls;
};

namespace {

// The faults in force. A call through the table holds them for its length: a thread that is
// inside one (the reactor's epoll_wait) when the faults go keeps them alive until it returns,
// and one that finds them gone makes the real call.
std::shared_ptr<SysCallFaultState> g_state;

// A copy of the shared_ptr, so the state outlives a destructor that runs while this call is still
// inside.
std::shared_ptr<SysCallFaultState> State() { return std::atomic_load(&g_state); }

// What a wrapper calls once it finds no state, i.e. after the faults have been withdrawn.
const SysCallFaultState::Saved kReal = {&::read,    &::write,   &::recv,    &::send,
                                        &::recvfrom, &::sendto, &::recvmsg, &::sendmsg,
                                        &::connect, &::accept4, &::poll,    &::epoll_wait};

// The defaults, no error and no limit, leave the call untouched.
struct Decision {
  int err = 0;
  size_t limit = SIZE_MAX;
};

// Example: FailNth(kRead, 3, EIO, 5) queues left = 3; reads on fd 5 take it to 2, then 1, and the
// third read applies EIO and erases the fault.
Decision Decide(SysCallFaultState* state, SysCall call, int fd) {
  if (!state) return Decision();
  SysCallFaultState& s = *state;
  std::lock_guard<std::mutex> guard(s.mu);
  ++s.calls[{call, fd}];
  Decision d;
  bool applied = false;
  for (auto it = s.faults.begin(); it != s.faults.end();) {
    if (it->call != call || (it->fd >= 0 && it->fd != fd)) {
      ++it;
      continue;
    }
    // Countdowns run on every matching call, even one that another fault has already taken.
    if (it->left > 1) {
      --it->left;
      ++it;
      continue;
    }
    if (applied) {  // another fault took this call: this one takes the next
      it->left = 1;
      ++it;
      continue;
    }
    applied = true;
    d.err = it->err;
    d.limit = it->err ? SIZE_MAX : it->bytes;
    it = s.faults.erase(it);
  }
  return d;
}

// Sets errno only when the call is to fail, so a passing call leaves errno to the real function.
bool Fails(const Decision& d) {
  if (!d.err) return false;
  errno = d.err;
  return true;
}

// Every wrapper follows this shape: the state reference keeps saved alive for the whole call.
ssize_t FaultRead(int fd, void* buf, size_t n) {
  const std::shared_ptr<SysCallFaultState> state = State();
  const SysCallFaultState::Saved& real = state ? state->saved : kReal;
  Decision d = Decide(state.get(), SysCall::kRead, fd);
  return Fails(d) ? -1 : real.read(fd, buf, std::min(n, d.limit));
}
ssize_t FaultWrite(int fd, const void* buf, size_t n) {
  const std::shared_ptr<SysCallFaultState> state = State();
  const SysCallFaultState::Saved& real = state ? state->saved : kReal;
  Decision d = Decide(state.get(), SysCall::kWrite, fd);
  return Fails(d) ? -1 : real.write(fd, buf, std::min(n, d.limit));
}
ssize_t FaultRecv(int fd, void* buf, size_t n, int flags) {
  const std::shared_ptr<SysCallFaultState> state = State();
  const SysCallFaultState::Saved& real = state ? state->saved : kReal;
  Decision d = Decide(state.get(), SysCall::kRecv, fd);
  return Fails(d) ? -1 : real.recv(fd, buf, std::min(n, d.limit), flags);
}
ssize_t FaultSend(int fd, const void* buf, size_t n, int flags) {
  const std::shared_ptr<SysCallFaultState> state = State();
  const SysCallFaultState::Saved& real = state ? state->saved : kReal;
  Decision d = Decide(state.get(), SysCall::kSend, fd);
  return Fails(d) ? -1 : real.send(fd, buf, std::min(n, d.limit), flags);
}
ssize_t FaultRecvFrom(int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len) {
  const std::shared_ptr<SysCallFaultState> state = State();
  const SysCallFaultState::Saved& real = state ? state->saved : kReal;
  Decision d = Decide(state.get(), SysCall::kRecvFrom, fd);
  return Fails(d) ? -1 : real.recvfrom(fd, buf, std::min(n, d.limit), flags, from, len);
}
ssize_t FaultSendTo(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to, socklen_t len) {
  const std::shared_ptr<SysCallFaultState> state = State();
  const SysCallFaultState::Saved& real = state ? state->saved : kReal;
  Decision d = Decide(state.get(), SysCall::kSendTo, fd);
  return Fails(d) ? -1 : real.sendto(fd, buf, std::min(n, d.limit), flags, to, len);
}

// A copy of the message whose iovecs carry at most `limit` bytes.
struct CutMessage {
  msghdr msg;
  std::vector<iovec> iov;
  // Example: iovecs of 100, 100 and 100 bytes with a limit of 150 become 100 and 50, and the third
  // is dropped; with a limit of 0 no iovec is kept.
  CutMessage(const msghdr* original, size_t limit) : msg(*original) {
    for (size_t i = 0; i < original->msg_iovlen && limit > 0; ++i) {
      iovec v = original->msg_iov[i];
      v.iov_len = std::min(v.iov_len, limit);
      limit -= v.iov_len;
      iov.push_back(v);
    }
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
  }
};

ssize_t FaultRecvMsg(int fd, struct msghdr* msg, int flags) {
  const std::shared_ptr<SysCallFaultState> state = State();
  const SysCallFaultState::Saved& real = state ? state->saved : kReal;
  Decision d = Decide(state.get(), SysCall::kRecvMsg, fd);
  if (Fails(d)) return -1;
  // SIZE_MAX means no short count, so the caller's message goes through unchanged.
  if (d.limit == SIZE_MAX) return real.recvmsg(fd, msg, flags);
  CutMessage cut(msg, d.limit);
  // The cut copy shares the caller's name, control and data buffers, so only the header fields the
  // kernel rewrites need copying back.
  ssize_t n = real.recvmsg(fd, &cut.msg, flags);
  msg->msg_namelen = cut.msg.msg_namelen;  // what the kernel reports back
  msg->msg_controllen = cut.msg.msg_controllen;
  msg->msg_flags = cut.msg.msg_flags;
  return n;
}
ssize_t FaultSendMsg(int fd, const struct msghdr* msg, int flags) {
  const std::shared_ptr<SysCallFaultState> state = State();
  const SysCallFaultState::Saved& real = state ? state->saved : kReal;
  Decision d = Decide(state.get(), SysCall::kSendMsg, fd);
  if (Fails(d)) return -1;
  if (d.limit == SIZE_MAX) return real.sendmsg(fd, msg, flags);
  CutMessage cut(msg, d.limit);
  return real.sendmsg(fd, &cut.msg, flags);
}
int FaultConnect(int fd, const struct sockaddr* addr, socklen_t len) {
  const std::shared_ptr<SysCallFaultState> state = State();
  const SysCallFaultState::Saved& real = state ? state->saved : kReal;
  return Fails(Decide(state.get(), SysCall::kConnect, fd)) ? -1 : real.connect(fd, addr, len);
}
int FaultAccept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  const std::shared_ptr<SysCallFaultState> state = State();
  const SysCallFaultState::Saved& real = state ? state->saved : kReal;
  return Fails(Decide(state.get(), SysCall::kAccept4, fd)) ? -1 : real.accept4(fd, addr, len, flags);
}
// A poll counts as a call on its first descriptor.
int FaultPoll(struct pollfd* fds, nfds_t n, int timeoutMs) {
  const std::shared_ptr<SysCallFaultState> state = State();
  const SysCallFaultState::Saved& real = state ? state->saved : kReal;
  // With no descriptors the call counts under -1, which only a fault on any descriptor matches.
  return Fails(Decide(state.get(), SysCall::kPoll, n ? fds[0].fd : -1)) ? -1 : real.poll(fds, n, timeoutMs);
}
int FaultEpollWait(int epfd, struct epoll_event* events, int max, int timeoutMs) {
  const std::shared_ptr<SysCallFaultState> state = State();
  const SysCallFaultState::Saved& real = state ? state->saved : kReal;
  return Fails(Decide(state.get(), SysCall::kEpollWait, epfd)) ? -1 : real.epoll_wait(epfd, events, max, timeoutMs);
}

// Calls that carry no byte count, for which a short count means nothing.
bool MovesData(SysCall call) { return call != SysCall::kConnect && call != SysCall::kAccept4 && call != SysCall::kPoll && call != SysCall::kEpollWait; }

}  // namespace

// Snapshots the table, then publishes the state before installing any wrapper, so a wrapper always
// finds the state while this object lives.
SysCallFaults::SysCallFaults() : state_(new SysCallFaultState) {
  // A second set would save the first set's wrappers as its real functions.
  if (State()) throw std::logic_error("SysCallFaults: one at a time");
  auto& s = state_->saved;
  SysCallTable& t = g_table;
  s = {t.read.load(),    t.write.load(),   t.recv.load(),    t.send.load(),    t.recvfrom.load(), t.sendto.load(),
       t.recvmsg.load(), t.sendmsg.load(), t.connect.load(), t.accept4.load(), t.poll.load(),     t.epoll_wait.load()};
  std::atomic_store(&g_state, state_);
  t.read = FaultRead;
  t.write = FaultWrite;
  t.recv = FaultRecv;
  t.send = FaultSend;
  t.recvfrom = FaultRecvFrom;
  t.sendto = FaultSendTo;
  t.recvmsg = FaultRecvMsg;
  t.sendmsg = FaultSendMsg;
  t.connect = FaultConnect;
  t.accept4 = FaultAccept4;
  t.poll = FaultPoll;
  t.epoll_wait = FaultEpollWait;
}

// Restores the entries before withdrawing the state; a call that already loaded a wrapper and then
// finds the state gone falls back to kReal.
SysCallFaults::~SysCallFaults() {
  const auto& s = state_->saved;
  SysCallTable& t = g_table;
  t.read = s.read;
  t.write = s.write;
  t.recv = s.recv;
  t.send = s.send;
  t.recvfrom = s.recvfrom;
  t.sendto = s.sendto;
  t.recvmsg = s.recvmsg;
  t.sendmsg = s.sendmsg;
  t.connect = s.connect;
  t.accept4 = s.accept4;
  t.poll = s.poll;
  t.epoll_wait = s.epoll_wait;
  std::atomic_store(&g_state, std::shared_ptr<SysCallFaultState>());
}

SysCallFaults& SysCallFaults::FailNth(SysCall call, int nth, int err, int fd) {
  // err 0 is how a fault marks a short count, so a failure needs a real errno.
  if (nth < 1 || err == 0) throw std::invalid_argument("SysCallFaults::FailNth: nth >= 1 and an errno");
  std::lock_guard<std::mutex> guard(state_->mu);
  state_->faults.push_back({call, fd, nth, err, 0});
  return *this;
}

SysCallFaults& SysCallFaults::ShortNth(SysCall call, int nth, size_t bytes, int fd) {
  // Rejects calls without a byte count, where a limit would have nothing to cut.
  if (nth < 1 || !MovesData(call)) throw std::invalid_argument("SysCallFaults::ShortNth: nth >= 1, a call that moves data");
  std::lock_guard<std::mutex> guard(state_->mu);
  state_->faults.push_back({call, fd, nth, 0, bytes});
  return *this;
}

// A negative fd sums the call's counts over all descriptors.
int SysCallFaults::Calls(SysCall call, int fd) const {
  std::lock_guard<std::mutex> guard(state_->mu);
  int n = 0;
  for (const auto& c : state_->calls)
    if (c.first.first == call && (fd < 0 || c.first.second == fd)) n += c.second;
  return n;
}

}  // namespace vemto_platform
