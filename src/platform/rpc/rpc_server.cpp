// The server side of the runtime: endpoints, registered interfaces, listening, and one thread
// per client connection that reads its requests, dispatches them and answers.
//
// A connection's thread runs the calls of that connection one after the other, so a call costs
// no hand-over between threads; the calls of different connections run in parallel, bounded by
// the listening call limit (and an auto-listen interface's own limit): a call beyond the limit
// is refused with RPC_S_SERVER_TOO_BUSY. At most kMaxConnections connections are served, and of
// one account other than root at most the limit set (RpcServerSetConnectionLimits).
//
// Before its bind a connection costs little: its thread waits for the bind at most the bind
// time-out, and no frame larger than the largest bind is taken. Buffers grow as bytes arrive,
// never from a length a frame announces.
//
// The runtime's own refusals of a caller (another process or program behind a connection, too
// many connections of one account, no bind in time) go to the system log under "RpcRuntime".
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/accounts.h"
#include "platform/blocking.h"
#include "platform/eventlog.h"
#include "platform/rpc/rpc_runtime.h"
#include "platform/syscalls.h"
#include "platform/utf.h"

namespace vemto_platform {
namespace rpc {

namespace {

constexpr unsigned kMaxConnections = 1024;
// The largest frame a connection may send before it has bound: the largest valid bind.
constexpr size_t kMaxBindBody = kBindFixedSize + 2 * size_t{kMaxPrincipalUnits};
constexpr size_t kInitialBuffer = 1024;

// One line in the system log (refusals are few: a burst of them is logged once).
void Report(const std::string& text) {
  HANDLE source = RegisterEventSourceW(nullptr, u"RpcRuntime");
  if (!source) return;
  const std::u16string line = Utf8ToUtf16(text.c_str());
  LPCWSTR strings[] = {line.c_str()};
  ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

std::string Describe(const Peer& p) {
  return "process " + std::to_string(p.pid) + " (uid " + std::to_string(p.uid) + ")";
}

struct Registration {
  const Interface* iface;
  unsigned flags;
  unsigned maxCalls;
  RPC_IF_CALLBACK_FN* callback;
  unsigned active = 0;  // calls in progress (under ServerState::mu)
  bool NeedsListening() const { return !(flags & RPC_IF_AUTOLISTEN); }
};

struct Endpoint {
  std::u16string name;
  std::string path;
  ScopedFd listener;
  bool dynamic = false;
  dev_t dev = 0;
  ino_t ino = 0;
  // The socket file is still the one this process made (a test's root may have gone).
  bool StillOurs() const {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }
};

struct ServerState {
  std::mutex mu;  // guards everything below
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  std::vector<std::shared_ptr<Registration>> interfaces;
  bool listening = false;
  bool stopPending = false;  // listening stopped; RpcMgmtWaitServerListen has not yet returned
  unsigned listenMaxCalls = RPC_C_LISTEN_MAX_CALLS_DEFAULT;
  unsigned listenCalls = 0;  // calls in progress of interfaces that need listening
  unsigned connections = 0;
  std::map<uid_t, unsigned> perAccount;  // connections of each account other than root
  std::map<uid_t, bool> refusedLogged;   // a burst of refusals of that account has been logged
  vemto_platform::RpcServerConnectionLimits limits;
  std::vector<int> waiters;  // eventfds of threads waiting for a change
  ScopedFd wake;             // tells the accepting thread that the endpoints changed
  bool acceptorRunning = false;

  void Notify() {
    const uint64_t one = 1;
    for (int fd : waiters) {
      ssize_t n = write(fd, &one, sizeof one);
      (void)n;
    }
  }
  void WakeAcceptor() {
    const uint64_t one = 1;
    ssize_t n = write(wake.get(), &one, sizeof one);
    (void)n;
  }
};

ServerState& Server() {
  static auto* state = new ServerState;  // never destroyed: connection threads may outlive exit
  return *state;
}

// Blocks until `done` (called with the state's lock held) holds. The wait is a BlockingCall:
// RPC_S_CALL_CANCELLED when the thread's owner stops it.
template <class Done>
RPC_STATUS WaitUntil(Done done) {
  ServerState& s = Server();
  ScopedFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return RPC_S_OUT_OF_RESOURCES;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (done()) return RPC_S_OK;
    s.waiters.push_back(fd.get());
  }
  RPC_STATUS result = RPC_S_OK;
  BlockingCall call(Deadline::Never());
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      if (done()) break;
    }
    if (call.Stopped()) {
      result = RPC_S_CALL_CANCELLED;
      break;
    }
    struct pollfd p = {fd.get(), POLLIN, 0};
    call.Poll(&p, 1);
    uint64_t value;
    ssize_t n = read(fd.get(), &value, sizeof value);
    (void)n;
  }
  std::lock_guard<std::mutex> lock(s.mu);
  s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), fd.get()));
  return result;
}

// The call a runtime thread is running, for the calls that ask about "the current call".
struct CurrentCall {
  RPC_BINDING_HANDLE binding = nullptr;
};
thread_local CurrentCall t_call;

using Uuid = std::array<uint8_t, 16>;

bool IsNil(const uint8_t* uuid) {
  for (int i = 0; i < 16; ++i)
    if (uuid[i]) return false;
  return true;
}

// ---- one client connection -------------------------------------------------------------------------

class Connection : public ServerContexts {
 public:
  Connection(ScopedFd fd, PeerIdentity identity, DWORD bindTimeoutMs)
      : fd_(std::move(fd)), identity_(std::move(identity)), peer_(identity_.peer()), bindTimeoutMs_(bindTimeoutMs) {
    in_.resize(kInitialBuffer);
  }
  ~Connection() override = default;

  void Run();

  RPC_STATUS Find(const Type&, const uint8_t wire[20], bool nullAllowed, void** value) override {
    const uint8_t* uuid = wire + 4;
    if (IsNil(uuid)) {
      *value = nullptr;
      return nullAllowed ? RPC_S_OK : RPC_X_SS_IN_NULL_CONTEXT;
    }
    Uuid key;
    std::copy(uuid, uuid + 16, key.begin());
    auto it = contexts_.find(key);
    if (it == contexts_.end()) return RPC_X_SS_CONTEXT_MISMATCH;
    *value = it->second.value;
    return RPC_S_OK;
  }

  void Update(const Type& type, const uint8_t inWire[20], void* value, uint8_t wire[20]) override {
    memset(wire, 0, 20);
    Uuid key;
    std::copy(inWire + 4, inWire + 20, key.begin());
    auto it = IsNil(inWire + 4) ? contexts_.end() : contexts_.find(key);
    if (it != contexts_.end()) {
      if (!value) {
        contexts_.erase(it);  // closed by the routine: no rundown
        return;
      }
      it->second = Context{value, type.rundown};
      memcpy(wire + 4, key.data(), 16);
      return;
    }
    if (!value) return;
    do {
      if (getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) {
        for (auto& b : key) b = static_cast<uint8_t>(rand());
      }
    } while (IsNil(key.data()) || contexts_.count(key));
    contexts_[key] = Context{value, type.rundown};
    memcpy(wire + 4, key.data(), 16);
  }

 private:
  struct Context {
    void* value;
    void (*rundown)(void*);
  };

  // The next frame: true with its header and body (valid until the next call); false when the
  // connection ends, with *error set when it ends on a broken frame.
  bool ReadFrame(FrameHeader* h, const uint8_t** body, RPC_STATUS* error);
  // Reads more bytes after inEnd_, growing the buffer towards `want` bytes only when it is full;
  // false at the end of the connection, when the deadline passes, or on bytes sent by another
  // process than the one that connected (*foreign).
  bool Receive(size_t want, const Deadline& deadline, bool* foreign);
  // False (the caller refused and logged) when the process or its program is no longer the one
  // that connected.
  bool SameCaller(const char* when);
  bool Send(Frame type, uint32_t callId, const uint8_t* body, size_t length);
  bool SendStatus(Frame type, uint32_t callId, RPC_STATUS status) {
    uint8_t b[4];
    PutU32(b, static_cast<uint32_t>(status));
    return Send(type, callId, b, 4);
  }
  RPC_STATUS AcceptBind(const uint8_t* body, size_t length);
  // Runs one request; false when the connection must close.
  bool Dispatch(uint32_t callId, const uint8_t* body, size_t length);
  void RunDown();

  ScopedFd fd_;
  const PeerIdentity identity_;
  const Peer& peer_;
  const DWORD bindTimeoutMs_;
  bool bound_ = false;
  AuthInfo auth_;
  RPC_BINDING_HANDLE handle_ = nullptr;
  std::vector<uint8_t> in_;
  size_t inStart_ = 0, inEnd_ = 0;
  std::vector<uint8_t> reply_;
  std::map<Uuid, Context> contexts_;
};

bool Connection::Receive(size_t want, const Deadline& deadline, bool* foreign) {
  if (inEnd_ == in_.size()) in_.resize(std::min(want, std::max(in_.size() * 2, kInitialBuffer)));
  struct iovec iov = {in_.data() + inEnd_, in_.size() - inEnd_};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  struct msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  BlockingCall call(deadline);
  for (;;) {
    n = sys::recvmsg(fd_.get(), &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    if (call.TimedOut()) return false;
    struct pollfd p = {fd_.get(), POLLIN, 0};
    if (call.Poll(&p, 1) < 0 && errno != EINTR) return false;
  }
  if (n <= 0) return false;
  // Every byte must come from the process that connected: a socket shared with another
  // process must not lend that process the connecting process's identity.
  bool same = false;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      struct ucred cred;
      memcpy(&cred, CMSG_DATA(c), sizeof cred);
      same = cred.pid == peer_.pid;
    }
  }
  if (!same) {
    *foreign = true;
    return false;
  }
  inEnd_ += static_cast<size_t>(n);
  return true;
}

bool Connection::ReadFrame(FrameHeader* h, const uint8_t** body, RPC_STATUS* error) {
  *error = RPC_S_OK;
  if (inStart_ > 0) {
    // Frames start at the buffer's start, so stub data keeps its 8-byte alignment.
    memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  bool foreign = false;
  // A connection that has not bound in time is closed; a bound one waits for its client.
  const Deadline deadline = bound_ ? Deadline::Never() : Deadline::AfterMs(bindTimeoutMs_);
  while (inEnd_ < kHeaderSize) {
    if (!Receive(kHeaderSize, deadline, &foreign)) {
      if (foreign) *error = RPC_S_ACCESS_DENIED;
      if (deadline.Passed()) Report("RPC: " + Describe(peer_) + " did not bind in time; connection closed");
      return false;
    }
  }
  const RPC_STATUS s = ParseHeader(in_.data(), h);
  if (s != RPC_S_OK) {
    *error = s;
    return false;
  }
  if (!bound_ && h->length > kMaxBindBody) {
    *error = RPC_S_PROTOCOL_ERROR;
    return false;
  }
  const size_t need = kHeaderSize + h->length;
  while (inEnd_ < need) {
    if (!Receive(need, deadline, &foreign)) {
      if (foreign) *error = RPC_S_ACCESS_DENIED;
      if (deadline.Passed()) Report("RPC: " + Describe(peer_) + " did not bind in time; connection closed");
      return false;
    }
  }
  *body = in_.data() + kHeaderSize;
  inStart_ = need;
  return true;
}

bool Connection::Send(Frame type, uint32_t callId, const uint8_t* body, size_t length) {
  uint8_t header[kHeaderSize];
  PutHeader(header, type, callId, static_cast<uint32_t>(length));
  struct iovec iov[2] = {{header, kHeaderSize}, {const_cast<uint8_t*>(body), length}};
  size_t left = kHeaderSize + length;
  struct msghdr m = {};
  m.msg_iov = iov;
  m.msg_iovlen = length ? 2 : 1;
  while (left > 0) {
    const ssize_t n = RetryOnEintr([&] { return sys::sendmsg(fd_.get(), &m, MSG_NOSIGNAL); });
    if (n <= 0) return false;
    left -= static_cast<size_t>(n);
    size_t done = static_cast<size_t>(n);
    while (m.msg_iovlen > 0 && done >= m.msg_iov->iov_len) {
      done -= m.msg_iov->iov_len;
      ++m.msg_iov;
      --m.msg_iovlen;
    }
    if (m.msg_iovlen > 0) {
      m.msg_iov->iov_base = static_cast<uint8_t*>(m.msg_iov->iov_base) + done;
      m.msg_iov->iov_len -= done;
    }
  }
  return true;
}

RPC_STATUS Connection::AcceptBind(const uint8_t* body, size_t length) {
  if (length < kBindFixedSize) return RPC_S_PROTOCOL_ERROR;
  const uint32_t level = GetU32(body), service = GetU32(body + 4), imp = GetU32(body + 8);
  const uint32_t caps = GetU32(body + 12), units = GetU32(body + 16);
  if (units > kMaxPrincipalUnits || length != kBindFixedSize + size_t{units} * 2) return RPC_S_PROTOCOL_ERROR;
  if (level < RPC_C_AUTHN_LEVEL_NONE || level > RPC_C_AUTHN_LEVEL_PKT_PRIVACY) return RPC_S_UNKNOWN_AUTHN_LEVEL;
  if (service != RPC_C_AUTHN_NONE && service != RPC_C_AUTHN_WINNT) return RPC_S_UNKNOWN_AUTHN_SERVICE;
  if (imp < RPC_C_IMP_LEVEL_ANONYMOUS || imp > RPC_C_IMP_LEVEL_DELEGATE) return RPC_S_PROTOCOL_ERROR;
  auth_.set = level != RPC_C_AUTHN_LEVEL_NONE && service != RPC_C_AUTHN_NONE;
  auth_.level = auth_.set ? level : RPC_C_AUTHN_LEVEL_NONE;
  auth_.service = auth_.set ? service : RPC_C_AUTHN_NONE;
  auth_.impersonation = imp;
  auth_.capabilities = caps;
  auth_.principal.resize(units);
  for (uint32_t i = 0; i < units; ++i) auth_.principal[i] = static_cast<char16_t>(GetU16(body + kBindFixedSize + 2 * i));
  return RPC_S_OK;
}

bool Connection::SameCaller(const char* when) {
  if (identity_.Unchanged()) return true;
  Report(std::string("RPC: ") + Describe(peer_) + " no longer runs the program it connected with " + when +
         "; connection closed");
  return false;
}

void Connection::Run() {
  const int one = 1;
  setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  // What the client sent before its identity was taken may come from the program it ran before
  // an exec: only the bind may be there (a client sends nothing more before the bind is
  // answered).
  int early = 0;
  if (ioctl(fd_.get(), FIONREAD, &early) != 0) early = 0;
  FrameHeader h;
  const uint8_t* body = nullptr;
  RPC_STATUS error = RPC_S_OK;
  if (!ReadFrame(&h, &body, &error)) {
    if (error != RPC_S_OK) SendStatus(Frame::kBindNak, 0, error);
    return;
  }
  RPC_STATUS bound = h.type == Frame::kBind ? AcceptBind(body, h.length) : RPC_S_PROTOCOL_ERROR;
  if (bound == RPC_S_OK && static_cast<size_t>(early) > kHeaderSize + h.length) {
    Report("RPC: " + Describe(peer_) + " sent requests before its bind was answered; connection closed");
    bound = RPC_S_ACCESS_DENIED;
  }
  if (bound == RPC_S_OK && !SameCaller("at its bind")) bound = RPC_S_ACCESS_DENIED;
  if (bound != RPC_S_OK) {
    SendStatus(Frame::kBindNak, h.callId, bound);
    return;
  }
  bound_ = true;
  uint8_t ack[4];
  PutU32(ack, kMaxMessageSize);
  if (!Send(Frame::kBindAck, h.callId, ack, 4)) return;

  handle_ = Bindings().Add(std::make_shared<ServerConnectionBinding>(peer_, auth_, AccountNameFromUid(peer_.uid)));
  for (;;) {
    if (!ReadFrame(&h, &body, &error)) {
      // A broken frame gets a fault before the connection closes; the end of the stream none.
      if (error != RPC_S_OK) SendStatus(Frame::kFault, 0, error);
      break;
    }
    if (h.type != Frame::kRequest) {
      SendStatus(Frame::kFault, h.callId, RPC_S_PROTOCOL_ERROR);
      break;
    }
    if (!Dispatch(h.callId, body, h.length)) break;
  }
  RunDown();
  Bindings().Remove(handle_);
}

bool Connection::Dispatch(uint32_t callId, const uint8_t* body, size_t length) {
  RequestHeader rh;
  if (!ParseRequestHeader(body, length, &rh)) {
    SendStatus(Frame::kFault, callId, RPC_S_PROTOCOL_ERROR);
    return false;
  }
  // The answer of an earlier check (the caller's program, its signature) holds only for the
  // process and program that connected.
  if (!SameCaller("at a request")) {
    SendStatus(Frame::kFault, callId, RPC_S_ACCESS_DENIED);
    return false;
  }
  ServerState& s = Server();
  std::shared_ptr<Registration> reg;
  RPC_STATUS refused = RPC_S_OK;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& r : s.interfaces) {
      const RPC_SYNTAX_IDENTIFIER& id = r->iface->id;
      if (SameGuid(id.SyntaxGUID, rh.iface) && id.SyntaxVersion.MajorVersion == rh.major &&
          id.SyntaxVersion.MinorVersion >= rh.minor) {
        reg = r;
        break;
      }
    }
    // RPC_IF_ALLOW_LOCAL_ONLY holds by construction: "ncalrpc" is the only protocol sequence.
    if (!reg)
      refused = RPC_S_UNKNOWN_IF;
    else if (reg->NeedsListening() && !s.listening)
      refused = s.stopPending ? RPC_S_SERVER_TOO_BUSY : RPC_S_NOT_LISTENING;
    else if (rh.procNum >= reg->iface->procedureCount)
      refused = RPC_S_PROCNUM_OUT_OF_RANGE;
    else if ((reg->flags & RPC_IF_ALLOW_SECURE_ONLY) && !auth_.set)
      refused = RPC_S_ACCESS_DENIED;
    else if (reg->NeedsListening() ? s.listenCalls >= s.listenMaxCalls : reg->active >= reg->maxCalls)
      refused = RPC_S_SERVER_TOO_BUSY;
    if (refused == RPC_S_OK) {
      ++reg->active;
      if (reg->NeedsListening()) ++s.listenCalls;
    }
  }
  if (refused != RPC_S_OK) return SendStatus(Frame::kFault, callId, refused);

  t_call.binding = handle_;
  ServerResult result;
  RPC_STATUS admitted = RPC_S_OK;
  if (reg->callback) {
    try {
      admitted = reg->callback(IfHandle(reg->iface), handle_);
    } catch (...) {
      admitted = RPC_S_ACCESS_DENIED;
    }
  }
  if (admitted != RPC_S_OK)
    result.status = RPC_S_ACCESS_DENIED;
  else
    result = ServerInvoke(reg->iface->procedures[rh.procNum], handle_, body + kRequestHeaderSize,
                          length - kRequestHeaderSize, this, &reply_);
  // An impersonation ends with the call.
  if (ThreadIsImpersonating()) EndThreadImpersonation();
  t_call.binding = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    --reg->active;
    if (reg->NeedsListening()) --s.listenCalls;
    s.Notify();
  }
  // An exec during the call: the answer is not handed to a program it was not meant for.
  if (!SameCaller("during a call")) {
    SendStatus(Frame::kFault, callId, RPC_S_ACCESS_DENIED);
    return false;
  }
  if (result.status != RPC_S_OK) return SendStatus(Frame::kFault, callId, result.status) && !result.closeConnection;
  return Send(Frame::kResponse, callId, reply_.data(), reply_.size());
}

void Connection::RunDown() {
  std::map<Uuid, Context> left;
  left.swap(contexts_);
  for (auto& entry : left) {
    if (!entry.second.rundown) continue;
    try {
      entry.second.rundown(entry.second.value);
    } catch (...) {
      // A rundown routine's failure ends nothing else.
    }
  }
}

void ServeConnection(ScopedFd fd, PeerIdentity identity, DWORD bindTimeoutMs) {
  const uid_t uid = identity.peer().uid;
  {
    Connection c(std::move(fd), std::move(identity), bindTimeoutMs);
    c.Run();
  }
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  --s.connections;
  if (uid != 0) {
    auto it = s.perAccount.find(uid);
    if (it != s.perAccount.end() && --it->second == 0) s.perAccount.erase(it);
  }
}

// Takes the connection's place among the served ones; false (the connection to be closed at
// once) when the server or the account has as many as it may.
bool AdmitConnection(ServerState& s, const Peer& peer, DWORD* bindTimeoutMs) {
  std::lock_guard<std::mutex> lock(s.mu);
  *bindTimeoutMs = s.limits.bindTimeoutMs;
  if (s.connections >= kMaxConnections) return false;  // the client sees its connection end
  if (peer.uid != 0) {
    unsigned& mine = s.perAccount[peer.uid];
    const unsigned cap = s.limits.connectionsPerAccount;
    if (cap && mine >= cap) {
      if (mine == 0) s.perAccount.erase(peer.uid);
      // Logged once per burst: again only after one of the account's connections was admitted.
      if (!s.refusedLogged[peer.uid]) {
        s.refusedLogged[peer.uid] = true;
        Report("RPC: uid " + std::to_string(peer.uid) + " holds " + std::to_string(cap) +
               " connections, the most one account may; further connections are closed");
      }
      return false;
    }
    ++mine;
    s.refusedLogged.erase(peer.uid);
  }
  ++s.connections;
  return true;
}

void AcceptLoop() {
  ServerState& s = Server();
  for (;;) {
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      endpoints = s.endpoints;
    }
    std::vector<struct pollfd> fds;
    fds.push_back({s.wake.get(), POLLIN, 0});
    for (const auto& e : endpoints) fds.push_back({e->listener.get(), POLLIN, 0});
    if (RetryOnEintr([&] { return sys::poll(fds.data(), fds.size(), -1); }) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[0].revents) {
      uint64_t value;
      ssize_t n = read(s.wake.get(), &value, sizeof value);
      (void)n;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      ScopedFd conn(sys::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        // Out of descriptors: let some connections end before accepting again.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // The caller's identity is taken here, once: it is what every later check is about.
      PeerIdentity identity;
      if (!identity.Take(conn.get())) continue;
      DWORD bindTimeoutMs = 0;
      if (!AdmitConnection(s, identity.peer(), &bindTimeoutMs)) continue;  // closed at once
      const uid_t uid = identity.peer().uid;
      try {
        std::thread(ServeConnection, std::move(conn), std::move(identity), bindTimeoutMs).detach();
      } catch (...) {
        std::lock_guard<std::mutex> lock(s.mu);
        --s.connections;
        if (uid != 0 && --s.perAccount[uid] == 0) s.perAccount.erase(uid);
      }
    }
  }
}

// Starts the accepting thread once; with the state's lock held.
RPC_STATUS EnsureAcceptorLocked(ServerState& s) {
  if (s.acceptorRunning) {
    s.WakeAcceptor();
    return RPC_S_OK;
  }
  s.wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.wake) return RPC_S_OUT_OF_RESOURCES;
  try {
    std::thread(AcceptLoop).detach();
  } catch (...) {
    return RPC_S_OUT_OF_RESOURCES;
  }
  s.acceptorRunning = true;
  return RPC_S_OK;
}

std::u16string DynamicEndpointName() {
  uint8_t r[8];
  if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    for (auto& b : r) b = static_cast<uint8_t>(rand());
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string name = u"LRPC-";
  for (uint8_t b : r) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return name;
}

// The server binding handle of a call: the given one, or with null the thread's current call.
RPC_STATUS CallBinding(RPC_BINDING_HANDLE h, std::shared_ptr<ServerConnectionBinding>* out) {
  if (!h) {
    if (!t_call.binding) return RPC_S_NO_CALL_ACTIVE;
    h = t_call.binding;
  }
  std::shared_ptr<BindingObject> b = Bindings().Find(h);
  if (!b) return RPC_S_INVALID_BINDING;
  if (b->kind != BindingObject::Kind::kServerConnection) return RPC_S_WRONG_KIND_OF_BINDING;
  *out = std::static_pointer_cast<ServerConnectionBinding>(b);
  return RPC_S_OK;
}

}  // namespace
}  // namespace rpc
}  // namespace vemto_platform

using namespace vemto_platform::rpc;
using vemto_platform::ndr::Interface;

RPC_STATUS RPC_ENTRY RpcServerUseProtseqEpW(RPC_WSTR Protseq, unsigned int MaxCalls, RPC_WSTR Endpoint,
                                            void* SecurityDescriptor) {
  (void)MaxCalls;  // a backlog of SOMAXCONN serves any value
  if (!Protseq || !*Protseq) return RPC_S_INVALID_RPC_PROTSEQ;
  if (std::u16string(Protseq) != u"ncalrpc") return RPC_S_PROTSEQ_NOT_SUPPORTED;
  // Access is decided per call (interface flags, callbacks, the caller's identity).
  if (SecurityDescriptor) return RPC_S_CANNOT_SUPPORT;
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  const bool dynamic = !Endpoint || !*Endpoint;
  std::u16string name = dynamic ? std::u16string() : std::u16string(Endpoint);
  for (auto it = s.endpoints.begin(); it != s.endpoints.end(); ++it) {
    const bool same = dynamic ? (*it)->dynamic : (*it)->name == name;
    if (!same) continue;
    if ((*it)->StillOurs()) return dynamic ? RPC_S_OK : RPC_S_DUPLICATE_ENDPOINT;
    s.endpoints.erase(it);  // its file is gone: make it again
    break;
  }
  if (dynamic) name = DynamicEndpointName();
  auto ep = std::make_shared<::vemto_platform::rpc::Endpoint>();
  ep->name = name;
  ep->dynamic = dynamic;
  if (!EndpointSocketPath(name, &ep->path)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  const RPC_STATUS st = ListenOnEndpoint(ep->path, &ep->listener);
  if (st != RPC_S_OK) return st;
  struct stat info;
  if (stat(ep->path.c_str(), &info) != 0) return RPC_S_CANT_CREATE_ENDPOINT;
  ep->dev = info.st_dev;
  ep->ino = info.st_ino;
  const RPC_STATUS started = EnsureAcceptorLocked(s);
  if (started != RPC_S_OK) {
    unlink(ep->path.c_str());
    return started;
  }
  s.endpoints.push_back(ep);
  s.WakeAcceptor();
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcServerRegisterIfEx(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid, void* MgrEpv, unsigned int Flags,
                                           unsigned int MaxCalls, RPC_IF_CALLBACK_FN* IfCallback) {
  const auto* iface = static_cast<const Interface*>(IfSpec);
  if (!iface) return RPC_S_INVALID_ARG;
  if (MgrTypeUuid) {
    static const uint8_t kNil[16] = {};
    uint8_t wire[16];
    PutGuid(wire, *MgrTypeUuid);
    if (memcmp(wire, kNil, 16) != 0) return RPC_S_UNKNOWN_MGR_TYPE;
  }
  if (MgrEpv) return RPC_S_CANNOT_SUPPORT;  // the interface's own routines serve it
  const RPC_SYNTAX_IDENTIFIER& ndr = vemto_platform::ndr::kNdrTransferSyntax;
  if (!SameGuid(iface->transferSyntax.SyntaxGUID, ndr.SyntaxGUID) ||
      iface->transferSyntax.SyntaxVersion.MajorVersion != ndr.SyntaxVersion.MajorVersion)
    return RPC_S_UNSUPPORTED_TRANS_SYN;
  if (iface->procedureCount > 0 && !iface->procedures) return RPC_S_UNSUPPORTED_TYPE;
  for (uint32_t i = 0; i < iface->procedureCount; ++i) {
    if (!iface->procedures[i].routine) return RPC_S_UNSUPPORTED_TYPE;
    const RPC_STATUS v = ValidateProcedure(iface->procedures[i]);
    if (v != RPC_S_OK) return v;
  }
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  std::shared_ptr<Registration> reg;
  for (const auto& r : s.interfaces)
    if (r->iface == iface) reg = r;
  if (!reg) {
    reg = std::make_shared<Registration>();
    reg->iface = iface;
    s.interfaces.push_back(reg);
  }
  reg->flags = Flags;
  reg->maxCalls = MaxCalls ? MaxCalls : RPC_C_LISTEN_MAX_CALLS_DEFAULT;
  reg->callback = IfCallback;
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcServerUnregisterIf(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid, unsigned int WaitForCallsToComplete) {
  (void)MgrTypeUuid;
  ServerState& s = Server();
  std::vector<std::shared_ptr<Registration>> removed;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto it = s.interfaces.begin(); it != s.interfaces.end();) {
      if (!IfSpec || (*it)->iface == IfSpec) {
        removed.push_back(*it);
        it = s.interfaces.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (removed.empty()) return RPC_S_UNKNOWN_IF;
  if (!WaitForCallsToComplete) return RPC_S_OK;
  return WaitUntil([&] {
    for (const auto& r : removed)
      if (r->active > 0) return false;
    return true;
  });
}

RPC_STATUS RPC_ENTRY RpcServerInqBindings(RPC_BINDING_VECTOR** BindingVector) {
  if (!BindingVector) return RPC_S_INVALID_ARG;
  *BindingVector = nullptr;
  std::vector<std::u16string> names;
  {
    ServerState& s = Server();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& e : s.endpoints)
      if (e->StillOurs()) names.push_back(e->name);
  }
  if (names.empty()) return RPC_S_NO_BINDINGS;
  auto* v = static_cast<RPC_BINDING_VECTOR*>(
      calloc(1, sizeof(RPC_BINDING_VECTOR) + (names.size() - 1) * sizeof(RPC_BINDING_HANDLE)));
  if (!v) return RPC_S_OUT_OF_MEMORY;
  for (const auto& n : names) v->BindingH[v->Count++] = Bindings().Add(std::make_shared<EndpointBinding>(n));
  *BindingVector = v;
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcServerListen(unsigned int MinimumCallThreads, unsigned int MaxCalls, unsigned int DontWait) {
  if (MaxCalls == 0 || MinimumCallThreads > MaxCalls) return RPC_S_MAX_CALLS_TOO_SMALL;
  ServerState& s = Server();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.endpoints.empty()) return RPC_S_NO_PROTSEQS_REGISTERED;
    if (s.listening) return RPC_S_ALREADY_LISTENING;
    s.listening = true;
    s.stopPending = false;
    s.listenMaxCalls = MaxCalls;
    s.Notify();
  }
  return DontWait ? RPC_S_OK : RpcMgmtWaitServerListen();
}

RPC_STATUS RPC_ENTRY RpcMgmtWaitServerListen(void) {
  ServerState& s = Server();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.listening && !s.stopPending) return RPC_S_NOT_LISTENING;
  }
  const RPC_STATUS st = WaitUntil([&] { return !s.listening && s.listenCalls == 0; });
  if (st == RPC_S_OK) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopPending = false;
  }
  return st;
}

RPC_STATUS RPC_ENTRY RpcMgmtStopServerListening(RPC_BINDING_HANDLE Binding) {
  if (Binding) return RPC_S_CANNOT_SUPPORT;  // only this process's own server is stopped
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.listening) return RPC_S_NOT_LISTENING;
  s.listening = false;
  s.stopPending = true;
  s.Notify();
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcEpRegisterW(RPC_IF_HANDLE IfSpec, RPC_BINDING_VECTOR* BindingVector, UUID_VECTOR* UuidVector,
                                    RPC_WSTR Annotation) {
  const auto* iface = static_cast<const Interface*>(IfSpec);
  if (!iface || !BindingVector) return RPC_S_INVALID_ARG;
  if (UuidVector && UuidVector->Count > 0) return RPC_S_CANNOT_SUPPORT;  // no object UUIDs
  std::u16string annotation = Annotation ? std::u16string(Annotation) : std::u16string();
  if (annotation.size() > 63) annotation.resize(63);
  const pid_t self = getpid();
  const uint64_t start = ProcessStartTime(self);
  std::vector<EpEntry> entries;
  for (ULONG i = 0; i < BindingVector->Count; ++i) {
    std::shared_ptr<BindingObject> b = Bindings().Find(BindingVector->BindingH[i]);
    if (!b) return RPC_S_INVALID_BINDING;
    if (b->kind != BindingObject::Kind::kEndpoint) return RPC_S_WRONG_KIND_OF_BINDING;
    EpEntry e;
    e.iface = iface->id.SyntaxGUID;
    e.major = iface->id.SyntaxVersion.MajorVersion;
    e.minor = iface->id.SyntaxVersion.MinorVersion;
    e.endpoint = static_cast<EndpointBinding&>(*b).endpoint;
    e.pid = self;
    e.startTime = start;
    e.annotation = annotation;
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return RPC_S_NO_BINDINGS;
  return EpMapRegister(entries);
}

RPC_STATUS RPC_ENTRY RpcBindingInqAuthClientW(RPC_BINDING_HANDLE ClientBinding, RPC_AUTHZ_HANDLE* Privs,
                                              RPC_WSTR* ServerPrincName, ULONG* AuthnLevel, ULONG* AuthnSvc,
                                              ULONG* AuthzSvc) {
  std::shared_ptr<ServerConnectionBinding> b;
  const RPC_STATUS st = CallBinding(ClientBinding, &b);
  if (st != RPC_S_OK) return st;
  if (!b->auth.set) return RPC_S_BINDING_HAS_NO_AUTH;
  if (ServerPrincName) {
    *ServerPrincName = nullptr;
    if (!b->auth.principal.empty()) {
      *ServerPrincName = AllocRpcString(b->auth.principal);
      if (!*ServerPrincName) return RPC_S_OUT_OF_MEMORY;
    }
  }
  // The name lives in the binding object, which lives as long as the connection.
  if (Privs) *Privs = const_cast<char16_t*>(b->accountName.c_str());
  if (AuthnLevel) *AuthnLevel = b->auth.level;
  if (AuthnSvc) *AuthnSvc = b->auth.service;
  if (AuthzSvc) *AuthzSvc = RPC_C_AUTHZ_NONE;
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY I_RpcBindingInqLocalClientPID(RPC_BINDING_HANDLE Binding, ULONG* Pid) {
  if (!Pid) return RPC_S_INVALID_ARG;
  std::shared_ptr<ServerConnectionBinding> b;
  const RPC_STATUS st = CallBinding(Binding, &b);
  if (st != RPC_S_OK) return st;
  *Pid = static_cast<ULONG>(b->peer.pid);
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcImpersonateClient(RPC_BINDING_HANDLE BindingHandle) {
  if (!t_call.binding) return RPC_S_NO_CALL_ACTIVE;
  std::shared_ptr<ServerConnectionBinding> b;
  const RPC_STATUS st = CallBinding(BindingHandle, &b);
  if (st != RPC_S_OK) return st;
  // Only the thread that runs a call of that client acts as it.
  if (BindingHandle && BindingHandle != t_call.binding) return RPC_S_NO_CALL_ACTIVE;
  if (b->auth.impersonation < RPC_C_IMP_LEVEL_IMPERSONATE) return RPC_S_NO_CONTEXT_AVAILABLE;
  if (!vemto_platform::BeginThreadImpersonation(b->peer.uid, b->peer.gid)) return RPC_S_NO_CONTEXT_AVAILABLE;
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcRevertToSelf(void) {
  if (!t_call.binding) return RPC_S_NO_CALL_ACTIVE;
  vemto_platform::EndThreadImpersonation();
  return RPC_S_OK;
}

namespace vemto_platform {

void RpcServerSetConnectionLimits(const RpcServerConnectionLimits& limits) {
  ServerState& s = Server();
  std::lock_guard<std::mutex> lock(s.mu);
  s.limits = limits;
}

RPC_STATUS RpcClientIsRootOrGroupMember(RPC_BINDING_HANDLE Binding, const char* group, BOOL* admitted) {
  if (!group || !admitted) return RPC_S_INVALID_ARG;
  *admitted = FALSE;
  std::shared_ptr<ServerConnectionBinding> b;
  const RPC_STATUS st = CallBinding(Binding, &b);
  if (st != RPC_S_OK) return st;
  if (b->peer.uid == 0) {
    *admitted = TRUE;
    return RPC_S_OK;
  }
  gid_t gid = 0;
  if (!GroupIdFromName(group, &gid)) return RPC_S_OK;  // no such group: root alone
  if (b->peer.gid == gid || std::find(b->peer.groups.begin(), b->peer.groups.end(), gid) != b->peer.groups.end())
    *admitted = TRUE;
  return RPC_S_OK;
}

}  // namespace vemto_platform
