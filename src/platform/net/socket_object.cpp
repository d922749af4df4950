// The Linux side of the layer's sockets: descriptors, blocking waits and the overlapped queues.
// This file must not see platform/winsock.h (the platform's numbers are spelled out below).
#include "platform/net/socket_object.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/blocking.h"
#include "platform/errors.h"
#include "platform/net/reactor.h"
#include "platform/sync.h"
#include "platform/syscalls.h"
#include "platform/net/winsock_linux.h"

namespace vemto_platform {

namespace {

const int kAfInet = 2, kAfInet6 = 23;
const int kSockStream = 1, kSockDgram = 2;
const int kIpprotoTcp = 6, kIpprotoUdp = 17;
const int kSolSocket = 0xffff, kSoAcceptConn = 0x0002, kSoReuseAddr = 0x0004, kSoLinger = 0x0080, kSoSndBuf = 0x1001,
          kSoRcvBuf = 0x1002, kSoSndTimeo = 0x1005, kSoRcvTimeo = 0x1006, kSoError = 0x1007,
          kSoConditionalAccept = 0x3002;
const int kTcpNoDelay = 0x0001;
const int kMsgOob = 0x1, kMsgPeek = 0x2, kMsgDontRoute = 0x4;
const int kSdReceive = 0, kSdSend = 1, kSdBoth = 2;
const int kWsaEIntr = 10004, kWsaEFault = 10014, kWsaEInval = 10022, kWsaEWouldBlock = 10035, kWsaENotSock = 10038,
          kWsaEMsgSize = 10040, kWsaEIsConn = 10056, kWsaENotConn = 10057, kWsaENoProtoOpt = 10042, kWsaEProtoNoSupport = 10043, kWsaESocktNoSupport = 10044,
          kWsaEOpNotSupp = 10045, kWsaEAfNoSupport = 10047, kWsaEConnReset = 10054, kWsaEShutdown = 10058,
          kWsaETimedOut = 10060;

// An OVERLAPPED's Internal while its operation is queued (the platform's STATUS_PENDING).
const ULONG_PTR kPending = 0x103;

// The Linux flags of a call for the platform's; false for a flag this direction does not take.
bool LinuxFlags(int flags, bool sending, int* out) {
  const int allowed = kMsgOob | (sending ? kMsgDontRoute : kMsgPeek);
  if (flags & ~allowed) return false;
  *out = ((flags & kMsgOob) ? MSG_OOB : 0) | ((flags & kMsgDontRoute) ? MSG_DONTROUTE : 0) |
         ((flags & kMsgPeek) ? MSG_PEEK : 0);
  return true;
}

// A platform address for a call on a socket of `family`: the Linux address's length, or 0.
socklen_t ToLinux(const BYTE* address, int length, struct sockaddr_storage* out) {
  if (!address || length < 2) return 0;
  return static_cast<socklen_t>(PlatformToLinuxAddress(address, static_cast<size_t>(length), out));
}

// Writes a Linux address in the platform's layout when there is room; false when there is not.
bool FromLinux(const struct sockaddr_storage& linuxAddress, socklen_t linuxLength, BYTE* out, int* length) {
  if (linuxLength == 0) return true;  // none given (a connected stream)
  BYTE address[28];
  const size_t n = LinuxToPlatformAddress(&linuxAddress, address);
  if (n == 0) return true;
  if (*length < static_cast<int>(n)) return false;
  memcpy(out, address, n);
  *length = static_cast<int>(n);
  return true;
}

int AddressLength(int family) { return family == kAfInet ? 16 : 28; }

// Carries one direction of a socket's queue on from a waiting thread.
class SocketAssist : public WaitAssist {
 public:
  SocketAssist(std::weak_ptr<SocketObject> socket, int fd, bool receive)
      : socket_(std::move(socket)), fd_(fd), receive_(receive) {}
  int Fd() const override { return fd_; }
  short PollEvents() const override { return receive_ ? (POLLIN | POLLRDHUP) : POLLOUT; }
  void Run() override {
    if (std::shared_ptr<SocketObject> socket = socket_.lock()) socket->OnReady(receive_ ? EPOLLIN : EPOLLOUT, true);
  }

 private:
  std::weak_ptr<SocketObject> socket_;
  int fd_;
  bool receive_;
};

// The error of a failed data call: a datagram socket names an ICMP refusal a reset, as the
// platform does.
int DataError(int err, int type) {
  if (type == kSockDgram && err == ECONNREFUSED) return kWsaEConnReset;
  return err == EAGAIN ? kWsaEWouldBlock : WsaFromErrno(err);
}

// The other end of the connection the thread accepted last, in the platform's layout.
thread_local BYTE tlsAcceptedPeer[28];
thread_local int tlsAcceptedPeerLength = 0;

}  // namespace

int LastAcceptedPeerBytes(BYTE* out, int capacity) {
  if (tlsAcceptedPeerLength == 0 || capacity < tlsAcceptedPeerLength) return 0;
  memcpy(out, tlsAcceptedPeer, static_cast<size_t>(tlsAcceptedPeerLength));
  return tlsAcceptedPeerLength;
}

int SocketObject::Create(int family, int type, int protocol, std::shared_ptr<SocketObject>* out) {
  int linuxFamily;
  if (family == kAfInet)
    linuxFamily = AF_INET;
  else if (family == kAfInet6)
    linuxFamily = AF_INET6;
  else
    return kWsaEAfNoSupport;
  if (type != kSockStream && type != kSockDgram) return kWsaESocktNoSupport;
  if (protocol != 0 && protocol != (type == kSockStream ? kIpprotoTcp : kIpprotoUdp)) return kWsaEProtoNoSupport;
  // Stream and datagram types and the protocol numbers are the same on both sides.
  ScopedFd fd(::socket(linuxFamily, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  if (!fd) return WsaFromErrno(errno);
  if (linuxFamily == AF_INET6) {
    const int on = 1;
    if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return WsaFromErrno(errno);
  }
  out->reset(new SocketObject(std::move(fd), family, type));
  return 0;
}

SocketObject::SocketObject(ScopedFd fd, int family, int type) : fd_(std::move(fd)), family_(family), type_(type) {}

SocketObject::~SocketObject() = default;

int SocketObject::Bind(const BYTE* address, int length) {
  struct sockaddr_storage sa;
  const socklen_t len = ToLinux(address, length, &sa);
  if (len == 0) return kWsaEFault;
  if (::bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&sa), len) != 0) return WsaFromErrno(errno);
  return 0;
}

int SocketObject::Listen(int backlog) {
  if (::listen(fd_.get(), backlog < 0 ? 0 : backlog) != 0) return WsaFromErrno(errno);
  return 0;
}

int SocketObject::Accept(std::shared_ptr<SocketObject>* accepted, BYTE* address, int* length) {
  if (address && (!length || *length < AddressLength(family_))) return kWsaEFault;
  for (;;) {
    struct sockaddr_storage sa;
    socklen_t len = sizeof sa;
    const int fd = sys::accept4(fd_.get(), reinterpret_cast<struct sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      std::shared_ptr<SocketObject> socket(new SocketObject(ScopedFd(fd), family_, type_));
      socket->nonBlocking_ = nonBlocking_.load();
      if (address) FromLinux(sa, len, address, length);
      tlsAcceptedPeerLength = static_cast<int>(LinuxToPlatformAddress(&sa, tlsAcceptedPeer));
      *accepted = std::move(socket);
      return 0;
    }
    const int err = errno;
    // A connection that was reset while it waited in the queue is skipped, as the platform does.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN) return WsaFromErrno(err);
    if (nonBlocking_) return kWsaEWouldBlock;
    if (int rc = WaitFor(POLLIN, Deadline::Never())) return rc;
  }
}

int SocketObject::Connect(const BYTE* address, int length) {
  struct sockaddr_storage sa;
  const socklen_t len = ToLinux(address, length, &sa);
  if (len == 0) return kWsaEFault;
  if (type_ == kSockStream) {
    // Linux answers 0 once more to a second connect after one that finished in the background;
    // a connected stream refuses it.
    struct sockaddr_storage peer;
    socklen_t peerLength = sizeof peer;
    if (getpeername(fd_.get(), reinterpret_cast<struct sockaddr*>(&peer), &peerLength) == 0) return kWsaEIsConn;
  }
  if (sys::connect(fd_.get(), reinterpret_cast<struct sockaddr*>(&sa), len) == 0) return 0;
  int err = errno;
  if (err == EINTR) err = EINPROGRESS;  // the connection is still being made
  if (err != EINPROGRESS) return DataError(err, type_);
  if (nonBlocking_) {
    connecting_ = true;
    return kWsaEWouldBlock;
  }
  if (int rc = WaitFor(POLLOUT, Deadline::Never())) return rc;
  return SocketError();
}

int SocketObject::SocketError() {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &value, &len) != 0) return WsaFromErrno(errno);
  return value ? DataError(value, type_) : 0;
}

int SocketObject::SetNonBlocking(bool on) {
  nonBlocking_ = on;
  return 0;
}

int SocketObject::BytesReadable(ULONG* count) {
  int n = 0;
  if (ioctl(fd_.get(), FIONREAD, &n) != 0) return WsaFromErrno(errno);
  *count = static_cast<ULONG>(n);
  return 0;
}

int SocketObject::GetOption(int level, int name, char* value, int* length) {
  if (!value || !length || *length < static_cast<int>(sizeof(int))) return kWsaEFault;
  int v = 0;
  if (level == kSolSocket && name == kSoLinger) {
    // The platform's record: two 16-bit fields, on and seconds (none while off; Linux keeps the
    // last time set).
    struct linger l = {};
    socklen_t len = sizeof l;
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, &len) != 0) return WsaFromErrno(errno);
    const uint16_t record[2] = {static_cast<uint16_t>(l.l_onoff ? 1 : 0),
                                static_cast<uint16_t>(!l.l_onoff ? 0 : l.l_linger > 0xffff ? 0xffff : l.l_linger)};
    memcpy(value, record, sizeof record);
    *length = sizeof record;
    return 0;
  }
  if (level == kSolSocket && name == kSoError) {
    v = SocketError();
  } else if (level == kSolSocket && (name == kSoSndBuf || name == kSoRcvBuf)) {
    {
      Guard guard(this);
      v = name == kSoSndBuf ? sendBufferSet_ : receiveBufferSet_;
    }
    if (v < 0) {
      socklen_t len = sizeof v;
      if (getsockopt(fd_.get(), SOL_SOCKET, name == kSoSndBuf ? SO_SNDBUF : SO_RCVBUF, &v, &len) != 0)
        return WsaFromErrno(errno);
    }
  } else if (level == kSolSocket && name == kSoReuseAddr) {
    Guard guard(this);
    v = reuseAddress_ ? 1 : 0;
  } else if (level == kSolSocket && name == kSoConditionalAccept) {
    Guard guard(this);
    v = conditionalAccept_ ? 1 : 0;
  } else if (level == kSolSocket && (name == kSoSndTimeo || name == kSoRcvTimeo)) {
    const DWORD ms = name == kSoSndTimeo ? SendTimeoutMs() : ReceiveTimeoutMs();
    memcpy(&v, &ms, sizeof ms);
  } else if (level == kSolSocket && name == kSoAcceptConn) {
    socklen_t len = sizeof v;
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_ACCEPTCONN, &v, &len) != 0) return WsaFromErrno(errno);
    v = v ? 1 : 0;
  } else if (level == kIpprotoTcp && name == kTcpNoDelay) {
    socklen_t len = sizeof v;
    if (getsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &v, &len) != 0) return WsaFromErrno(errno);
  } else {
    return kWsaENoProtoOpt;
  }
  memcpy(value, &v, sizeof v);
  *length = sizeof v;
  return 0;
}

int SocketObject::SetOption(int level, int name, const char* value, int length) {
  if (!value || length < static_cast<int>(sizeof(int))) return kWsaEFault;
  int v;
  memcpy(&v, value, sizeof v);
  if (level == kSolSocket && name == kSoLinger) {
    uint16_t record[2];
    memcpy(record, value, sizeof record);
    const struct linger l = {record[0] ? 1 : 0, record[1]};
    if (setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return WsaFromErrno(errno);
    return 0;
  }
  if (level == kSolSocket && (name == kSoSndTimeo || name == kSoRcvTimeo)) {
    // Every descriptor is non-blocking underneath: the layer's own blocking waits honour these.
    DWORD ms;
    memcpy(&ms, value, sizeof ms);
    (name == kSoSndTimeo ? sendTimeoutMs_ : receiveTimeoutMs_).store(ms, std::memory_order_relaxed);
    return 0;
  }
  if (level == kSolSocket && name == kSoConditionalAccept) {
    Guard guard(this);
    conditionalAccept_ = v != 0;
    return 0;
  }
  if (level == kSolSocket && name == kSoReuseAddr) {
    // Every socket that sets it may share the address; one that did not is never taken over.
    const int on = v != 0;
    if (setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      return WsaFromErrno(errno);
    Guard guard(this);
    reuseAddress_ = on;
    return 0;
  }
  if (level == kSolSocket && (name == kSoSndBuf || name == kSoRcvBuf)) {
    if (v < 0) return kWsaEInval;
    // A send buffer of 0 asks sends to go straight from the program's overlapped buffers: here
    // the overlapped queue holds them, and the kernel keeps sizing its own buffer (shrinking it
    // to nothing would only slow the connection down).
    if (!(name == kSoSndBuf && v == 0) &&
        setsockopt(fd_.get(), SOL_SOCKET, name == kSoSndBuf ? SO_SNDBUF : SO_RCVBUF, &v, sizeof v) != 0)
      return WsaFromErrno(errno);
    Guard guard(this);
    (name == kSoSndBuf ? sendBufferSet_ : receiveBufferSet_) = v;
    return 0;
  }
  if (level == kIpprotoTcp && name == kTcpNoDelay) {
    const int on = v != 0;
    if (setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return WsaFromErrno(errno);
    return 0;
  }
  return kWsaENoProtoOpt;
}

int SocketObject::LocalAddress(BYTE* address, int* length) {
  if (!address || !length) return kWsaEFault;
  struct sockaddr_storage sa;
  socklen_t len = sizeof sa;
  if (getsockname(fd_.get(), reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return WsaFromErrno(errno);
  return FromLinux(sa, len, address, length) ? 0 : kWsaEFault;
}

// ---- data calls -------------------------------------------------------------------------------

int SocketObject::SendOnce(const IoBuffer* buffers, DWORD count, DWORD offset, int flags, const void* to,
                           unsigned toLength, DWORD* sent) {
  const int all = flags | MSG_DONTWAIT | MSG_NOSIGNAL;
  ssize_t n;
  if (count == 1 && !to) {
    n = RetryOnEintr([&] { return sys::send(fd_.get(), buffers[0].buf + offset, buffers[0].len - offset, all); });
  } else {
    struct iovec local[8];
    std::vector<struct iovec> heap;
    struct iovec* iov = local;
    if (count > 8) {
      heap.resize(count);
      iov = heap.data();
    }
    size_t used = 0;
    for (DWORD i = 0; i < count; ++i) {
      if (offset >= buffers[i].len) {
        offset -= buffers[i].len;
        continue;
      }
      iov[used++] = {buffers[i].buf + offset, buffers[i].len - offset};
      offset = 0;
    }
    struct msghdr msg = {};
    msg.msg_name = const_cast<void*>(to);
    msg.msg_namelen = toLength;
    msg.msg_iov = iov;
    msg.msg_iovlen = used;
    n = RetryOnEintr([&] { return sys::sendmsg(fd_.get(), &msg, all); });
  }
  if (n < 0) return DataError(errno, type_);
  *sent = static_cast<DWORD>(n);
  return 0;
}

int SocketObject::ReceiveOnce(const IoBuffer* buffers, DWORD count, int flags, void* from, unsigned* fromLength,
                              DWORD* received, bool* truncated) {
  ssize_t n;
  *truncated = false;
  if (count == 1 && !from && type_ == kSockStream) {
    n = RetryOnEintr([&] { return sys::recv(fd_.get(), buffers[0].buf, buffers[0].len, flags | MSG_DONTWAIT); });
  } else {
    struct iovec local[8];
    std::vector<struct iovec> heap;
    struct iovec* iov = local;
    if (count > 8) {
      heap.resize(count);
      iov = heap.data();
    }
    for (DWORD i = 0; i < count; ++i) iov[i] = {buffers[i].buf, buffers[i].len};
    struct msghdr msg = {};
    msg.msg_name = from;
    msg.msg_namelen = from ? *fromLength : 0;
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    n = RetryOnEintr([&] { return sys::recvmsg(fd_.get(), &msg, flags | MSG_DONTWAIT); });
    if (n >= 0) {
      if (from) *fromLength = msg.msg_namelen;
      *truncated = type_ == kSockDgram && (msg.msg_flags & MSG_TRUNC);
    }
  }
  if (n < 0) return DataError(errno, type_);
  *received = static_cast<DWORD>(n);
  return 0;
}

int SocketObject::Send(const IoBuffer* buffers, DWORD count, int flags, const BYTE* to, int toLength, DWORD* sent) {
  *sent = 0;
  int linuxFlags;
  if (!LinuxFlags(flags, true, &linuxFlags)) return kWsaEOpNotSupp;
  struct sockaddr_storage sa;
  socklen_t saLength = 0;
  if (to && (saLength = ToLinux(to, toLength, &sa)) == 0) return kWsaEFault;
  {
    Guard guard(this);
    if (sendShutdown_) return kWsaEShutdown;
  }
  uint64_t total = 0;
  for (DWORD i = 0; i < count; ++i) total += buffers[i].len;
  DWORD done = 0;
  // SO_SNDTIMEO bounds the whole call, from its first wait. A send that runs out of it reports
  // what went out, or WSAETIMEDOUT when nothing did.
  Deadline deadline = Deadline::Never();
  bool waited = false;
  for (;;) {
    DWORD n = 0;
    int rc = SendOnce(buffers, count, done, linuxFlags, to ? &sa : nullptr, saLength, &n);
    if (rc == 0) {
      done += n;
      if (done >= total || type_ == kSockDgram) break;
      continue;
    }
    if (rc == kWsaEWouldBlock && !nonBlocking_) {
      if (!waited) {
        waited = true;
        if (const DWORD ms = SendTimeoutMs()) deadline = Deadline::AfterMs(ms);
      }
      rc = WaitFor(POLLOUT, deadline);
    }
    if (rc != 0) {
      if (done > 0) break;  // what went out is reported; the failure shows on the next call
      return rc;
    }
  }
  *sent = done;
  return 0;
}

int SocketObject::Receive(const IoBuffer* buffers, DWORD count, int flags, BYTE* from, int* fromLength,
                          DWORD* received) {
  *received = 0;
  int linuxFlags;
  if (!LinuxFlags(flags, false, &linuxFlags)) return kWsaEOpNotSupp;
  if (from && (!fromLength || *fromLength < AddressLength(family_))) return kWsaEFault;
  // SO_RCVTIMEO bounds the wait for data: WSAETIMEDOUT when none came within it.
  Deadline deadline = Deadline::Never();
  bool waited = false;
  for (;;) {
    struct sockaddr_storage sa;
    unsigned saLength = sizeof sa;
    bool truncated = false;
    DWORD n = 0;
    int rc = ReceiveOnce(buffers, count, linuxFlags, from ? &sa : nullptr, &saLength, &n, &truncated);
    if (rc == 0) {
      if (from) FromLinux(sa, saLength, from, fromLength);
      *received = n;
      return truncated ? kWsaEMsgSize : 0;
    }
    if (rc != kWsaEWouldBlock || nonBlocking_) return rc;
    if (!waited) {
      waited = true;
      if (const DWORD ms = ReceiveTimeoutMs()) deadline = Deadline::AfterMs(ms);
    }
    if ((rc = WaitFor((linuxFlags & MSG_OOB) ? POLLPRI : POLLIN, deadline)) != 0) return rc;
  }
}

int SocketObject::Shutdown(int how) {
  if (how != kSdReceive && how != kSdSend && how != kSdBoth) return kWsaEInval;
  Guard guard(this);
  // A listening socket has no connection to shut down, as on the platform: it goes on
  // listening, and an accept blocked on it ends only when the socket is closed (WSAEINTR). Linux
  // would instead stop the listener and fail that accept with EINVAL.
  int listening = 0;
  socklen_t optionLength = sizeof listening;
  if (type_ == kSockStream && getsockopt(fd_.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) == 0 &&
      listening)
    return kWsaENotConn;
  if (how != kSdSend) {
    if (::shutdown(fd_.get(), SHUT_RD) != 0) return WsaFromErrno(errno);
    mayReceive_ = true;
    DrainReceivesLocked();  // queued receives see the end now
  }
  if (how != kSdReceive) {
    if (sends_.empty()) {
      if (::shutdown(fd_.get(), SHUT_WR) != 0) return WsaFromErrno(errno);
    } else {
      shutdownAfterSends_ = true;  // the end of the stream goes after what is queued
    }
    sendShutdown_ = true;
  }
  return 0;
}

void SocketObject::Close() {
  uint64_t watch = 0;
  {
    Guard guard(this);
    if (closed_.exchange(true)) return;
    for (auto& op : receives_) CompleteLocked(op, ERROR_OPERATION_ABORTED, 0);
    for (auto& op : sends_) CompleteLocked(op, ERROR_OPERATION_ABORTED, op.done);
    receives_.clear();
    sends_.clear();
    watch = watchId_;
    watchId_ = 0;
  }
  // Calls blocked on the descriptor wake up from a shutdown in any state of the socket, and
  // find it closed.
  if (blocked_.load() > 0) ::shutdown(fd_.get(), SHUT_RDWR);
  if (watch) Reactor::Instance().Forget(watch, fd_.get());
}

// ---- blocking waits ---------------------------------------------------------------------------

void SocketObject::EnterBlocked() { blocked_.fetch_add(1); }

void SocketObject::LeaveBlocked() { blocked_.fetch_sub(1); }

int SocketObject::WaitFor(short events, const Deadline& deadline) {
  EnterBlocked();
  int rc = 0;
  BlockingCall call(deadline);
  for (;;) {
    if (closed_ || call.Stopped()) {
      rc = kWsaEIntr;
      break;
    }
    if (call.TimedOut()) {
      rc = kWsaETimedOut;
      break;
    }
    struct pollfd p = {fd_.get(), events, 0};
    const int n = call.Poll(&p, 1);
    if (n < 0) {
      rc = WsaFromErrno(errno);
      break;
    }
    if (n > 0) {
      rc = closed_ ? kWsaEIntr : 0;
      break;
    }
  }
  LeaveBlocked();
  return rc;
}

int SocketObject::Select(SelectItem* items, size_t count, const Deadline& deadline, int* ready) {
  *ready = 0;
  struct pollfd localFds[16];
  bool localMuted[16];
  std::unique_ptr<struct pollfd[]> heapFds;
  std::unique_ptr<bool[]> heapMuted;
  struct pollfd* fds = localFds;
  bool* muted = localMuted;
  if (count > 16) {
    heapFds.reset(new struct pollfd[count]);
    heapMuted.reset(new bool[count]);
    fds = heapFds.get();
    muted = heapMuted.get();
  }
  for (size_t i = 0; i < count; ++i) {
    muted[i] = false;
    items[i].readReady = items[i].writeReady = items[i].exceptReady = false;
    items[i].socket->EnterBlocked();
  }
  int rc = 0;
  BlockingCall call(deadline);
  for (;;) {
    bool closed = false;
    for (size_t i = 0; i < count; ++i) {
      const SelectItem& it = items[i];
      SocketObject* s = it.socket;
      closed = closed || s->closed_;
      short events = (it.read ? POLLIN : 0) | (it.write ? POLLOUT : 0) | (it.except ? POLLPRI : 0);
      if (s->connecting_) events |= POLLOUT;  // to see the connection come up
      fds[i] = {muted[i] ? -1 : s->fd(), events, 0};
    }
    if (closed || call.Stopped()) {
      rc = kWsaEIntr;
      break;
    }
    const int n = call.Poll(fds, count);
    if (n < 0) {
      rc = WsaFromErrno(errno);
      break;
    }
    // A close wakes the poll with a hang-up that is no readiness.
    for (size_t i = 0; i < count; ++i) closed = closed || items[i].socket->closed_;
    if (closed) {
      rc = kWsaEIntr;
      break;
    }
    int found = 0;
    for (size_t i = 0; n > 0 && i < count; ++i) {
      SelectItem& it = items[i];
      const short r = fds[i].revents;
      if (!r) continue;
      bool connecting = it.socket->connecting_;
      if (connecting && (r & (POLLERR | POLLHUP))) {
        it.exceptReady = it.except;  // the connection failed: SO_ERROR says why
      } else if (connecting && (r & POLLOUT)) {
        it.socket->connecting_ = false;
        connecting = false;
      }
      if (!connecting) {
        it.readReady = it.read && (r & (POLLIN | POLLHUP | POLLERR | POLLRDHUP));
        it.writeReady = it.write && (r & (POLLOUT | POLLERR));
        it.exceptReady = it.except && (r & POLLPRI);
      }
      const int mine = it.readReady + it.writeReady + it.exceptReady;
      // Readiness nobody asked for (a hang-up seen only in an exception set) would wake every
      // poll: that socket is left out of the rest of this wait.
      if (mine == 0) muted[i] = true;
      found += mine;
    }
    if (found > 0) {
      *ready = found;
      break;
    }
    if (call.TimedOut()) break;
  }
  for (size_t i = 0; i < count; ++i) items[i].socket->LeaveBlocked();
  return rc;
}

// ---- overlapped operations --------------------------------------------------------------------

int SocketObject::MakeOp(const IoBuffer* buffers, DWORD count, OVERLAPPED* overlapped, Op* op) {
  if (!buffers || count == 0 || !overlapped) return kWsaEFault;
  uint64_t total = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (!buffers[i].buf && buffers[i].len) return kWsaEFault;
    total += buffers[i].len;
  }
  if (total > INT_MAX) return kWsaEInval;
  op->overlapped = overlapped;
  // The low bit of the event marks a completion that skips a completion port; it is no part of
  // the handle.
  op->event = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t(1));
  op->thread = GetCurrentThreadId();
  op->total = static_cast<DWORD>(total);
  op->count = count;
  IoBuffer* to = op->inlineBuffers;
  if (count > 4) {
    op->moreBuffers.reset(new IoBuffer[count]);
    to = op->moreBuffers.get();
  }
  memcpy(to, buffers, count * sizeof *buffers);
  return 0;
}

void SocketObject::MakeAssistsLocked() {
  if (receiveAssist_) return;
  receiveAssist_ = std::make_shared<SocketAssist>(weak_from_this(), fd_.get(), true);
  sendAssist_ = std::make_shared<SocketAssist>(weak_from_this(), fd_.get(), false);
}

int SocketObject::WatchSendsLocked() {
  if (watchId_) return Reactor::Instance().Arm(watchId_, fd_.get());
  return Reactor::Instance().Watch(shared_from_this(), &watchId_);
}

void SocketObject::CompleteLocked(Op& op, int status, DWORD bytes) {
  op.overlapped->InternalHigh = bytes;
  op.overlapped->Internal = static_cast<ULONG_PTR>(status);
  if (op.event) SetEventDroppingAssist(op.event);
}

int SocketObject::PostSend(const IoBuffer* buffers, DWORD count, OVERLAPPED* overlapped, DWORD* sent) {
  Op op;
  if (int rc = MakeOp(buffers, count, overlapped, &op)) return rc;
  Guard guard(this);
  if (closed_) return kWsaENotSock;
  if (sendShutdown_) return kWsaEShutdown;
  if (sendError_) return sendError_;
  overlapped->Internal = kPending;
  overlapped->InternalHigh = 0;
  while (sends_.empty() && maySend_) {
    DWORD n = 0;
    const int rc = SendOnce(op.buffers(), op.count, op.done, 0, nullptr, 0, &n);
    if (rc == kWsaEWouldBlock) {
      maySend_ = false;  // full: the rest waits for room
      break;
    }
    if (rc != 0) {
      if (type_ == kSockStream) sendError_ = rc;
      overlapped->Internal = static_cast<ULONG_PTR>(rc);
      return rc;
    }
    op.done += n;
    if (op.done >= op.total || type_ == kSockDgram) {
      CompleteLocked(op, 0, op.done);
      *sent = op.done;
      return 0;
    }
  }
  // The reactor reports the room the queue waits for (armed when a send found the buffer full).
  if (!maySend_ && sends_.empty()) {
    if (int rc = WatchSendsLocked()) {
      overlapped->Internal = static_cast<ULONG_PTR>(rc);
      return rc;
    }
  }
  MakeAssistsLocked();
  if (op.event) ArmEventWithAssist(op.event, sendAssist_);
  sends_.push_back(std::move(op));
  return ERROR_IO_PENDING;
}

int SocketObject::PostReceive(const IoBuffer* buffers, DWORD count, OVERLAPPED* overlapped, DWORD* received) {
  Op op;
  if (int rc = MakeOp(buffers, count, overlapped, &op)) return rc;
  Guard guard(this);
  if (closed_) return kWsaENotSock;
  if (receiveError_) return receiveError_;
  overlapped->Internal = kPending;
  overlapped->InternalHigh = 0;
  if (receives_.empty() && mayReceive_) {
    DWORD n = 0;
    bool truncated = false;
    const int rc = ReceiveOnce(op.buffers(), op.count, 0, nullptr, nullptr, &n, &truncated);
    if (rc == 0) {
      if (type_ == kSockStream && n > 0 && n < op.total) mayReceive_ = false;
      CompleteLocked(op, truncated ? kWsaEMsgSize : 0, n);
      *received = n;
      return truncated ? kWsaEMsgSize : 0;
    }
    if (rc != kWsaEWouldBlock) {
      if (type_ == kSockStream) receiveError_ = rc;
      overlapped->Internal = static_cast<ULONG_PTR>(rc);
      return rc;
    }
    mayReceive_ = false;
  }
  MakeAssistsLocked();
  if (op.event) ArmEventWithAssist(op.event, receiveAssist_);
  receives_.push_back(std::move(op));
  return ERROR_IO_PENDING;
}

// A stream read that moves less than asked has emptied the receive queue: the kernel reports
// the next data, so the queue waits for it without one more call that would only answer "would
// block". A short write is not trusted that way (it is retried until "would block").
void SocketObject::DrainReceivesLocked() {
  while (!receives_.empty()) {
    Op& op = receives_.front();
    if (receiveError_) {
      CompleteLocked(op, receiveError_, 0);
    } else {
      if (!mayReceive_) return;
      DWORD n = 0;
      bool truncated = false;
      const int rc = ReceiveOnce(op.buffers(), op.count, 0, nullptr, nullptr, &n, &truncated);
      if (rc == kWsaEWouldBlock) {
        mayReceive_ = false;
        return;
      }
      if (rc != 0 && type_ == kSockStream) receiveError_ = rc;
      if (rc == 0 && type_ == kSockStream && n > 0 && n < op.total) mayReceive_ = false;
      CompleteLocked(op, rc != 0 ? rc : truncated ? kWsaEMsgSize : 0, n);
    }
    receives_.pop_front();
  }
}

void SocketObject::DrainSendsLocked() {
  while (!sends_.empty()) {
    Op& op = sends_.front();
    if (sendError_) {
      CompleteLocked(op, sendError_, op.done);
    } else {
      if (!maySend_) return;
      DWORD n = 0;
      const int rc = SendOnce(op.buffers(), op.count, op.done, 0, nullptr, 0, &n);
      if (rc == kWsaEWouldBlock) {
        maySend_ = false;
        const int watch = WatchSendsLocked();
        if (watch == 0) return;
        // Without the reactor nothing might carry the queue on: it fails instead of hanging.
        sendError_ = watch;
        continue;
      }
      if (rc == 0) {
        op.done += n;
        if (op.done < op.total && type_ == kSockStream) continue;
      } else if (type_ == kSockStream) {
        sendError_ = rc;
      }
      CompleteLocked(op, rc, op.done);
    }
    sends_.pop_front();
  }
  if (shutdownAfterSends_) {
    shutdownAfterSends_ = false;
    ::shutdown(fd_.get(), SHUT_WR);
  }
}

void SocketObject::OnReady(uint32_t events, bool waiting) {
  readyEvents_.fetch_or(events);
  if (waiting) {
    // A waiter whose readiness another thread is acting on would find it again at once and spin
    // until that thread is done: it waits for the lock instead, then carries on what is left.
    mu_.lock();
  } else if (!mu_.try_lock()) {
    return;  // its holder carries the readiness on
  }
  UnlockAndCatchUp();
}

void SocketObject::UnlockAndCatchUp() {
  for (;;) {
    const uint32_t events = readyEvents_.exchange(0);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      mayReceive_ = true;
      askedInVain_ = false;
    }
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) maySend_ = true;
    if (events && !closed_) {
      if (!receives_.empty() && mayReceive_) DrainReceivesLocked();
      if (!sends_.empty() && maySend_) DrainSendsLocked();
    }
    mu_.unlock();
    // Readiness that came after the exchange, from a thread that found the lock taken.
    if (readyEvents_.load() == 0 || !mu_.try_lock()) return;
  }
}

bool SocketObject::ReceiveQueuedLocked(const OVERLAPPED* overlapped) const {
  for (const Op& op : receives_)
    if (op.overlapped == overlapped) return true;
  return false;
}

int SocketObject::Result(OVERLAPPED* overlapped, bool wait, DWORD* bytes) {
  *bytes = 0;
  for (;;) {
    HANDLE event;
    {
      Guard guard(this);
      // A queued receive is completed by the thread that asks for it: the queue tries once. An
      // ask right after one that found nothing, with no readiness seen since, does not try (the
      // next one does): a caller that asks and then waits costs no call that finds nothing twice.
      if (overlapped->Internal == kPending && !closed_ && ReceiveQueuedLocked(overlapped)) {
        if (askedInVain_) {
          askedInVain_ = false;
        } else {
          mayReceive_ = true;
          DrainReceivesLocked();
          askedInVain_ = overlapped->Internal == kPending;
        }
      }
      if (overlapped->Internal != kPending) {
        *bytes = static_cast<DWORD>(overlapped->InternalHigh);
        return static_cast<int>(overlapped->Internal);
      }
      if (!wait) return ERROR_IO_INCOMPLETE;
      event = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(overlapped->hEvent) & ~uintptr_t(1));
    }
    if (!event) return kWsaEInval;
    if (WaitForSingleObject(event, INFINITE) == WAIT_FAILED)
      return GetLastError() == ERROR_OPERATION_ABORTED ? kWsaEIntr : kWsaEInval;
  }
}

int SocketObject::Cancel(const OVERLAPPED* one, bool callingThreadOnly) {
  const DWORD thread = GetCurrentThreadId();
  int cancelled = 0;
  Guard guard(this);
  for (auto* queue : {&receives_, &sends_}) {
    for (auto it = queue->begin(); it != queue->end();) {
      const bool match = one ? it->overlapped == one : (!callingThreadOnly || it->thread == thread);
      if (!match) {
        ++it;
        continue;
      }
      CompleteLocked(*it, ERROR_OPERATION_ABORTED, it->done);
      it = queue->erase(it);
      ++cancelled;
    }
  }
  return cancelled;
}

}  // namespace vemto_platform
