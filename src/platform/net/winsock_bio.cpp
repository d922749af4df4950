// The datagram BIO over the layer's sockets (platform/openssl_dgram.h). Its controls follow the
// crypto library's own datagram BIO, on the layer's socket calls.
#include "platform/openssl_dgram.h"

#include <sys/time.h>

#include <cstring>
#include <new>

namespace {

// The crypto library's BIO_ADDR speaks Linux families.
const int AF_INET_LINUX = 2, AF_INET6_LINUX = 10;

// Copies a BIO_ADDR through its raw parts (its size is the library's own).
bool CopyAddress(BIO_ADDR* to, const BIO_ADDR* from) {
  // 16 bytes holds an IPv6 address, the largest raw form accepted here.
  unsigned char raw[16];
  size_t length = 0;
  const int family = BIO_ADDR_family(from);
  // The first rawaddress call, with a null buffer, only asks for the length, which must fit raw
  // before the second call copies; other families are refused.
  if ((family != AF_INET_LINUX && family != AF_INET6_LINUX) || !BIO_ADDR_rawaddress(from, nullptr, &length) ||
      length > sizeof raw || !BIO_ADDR_rawaddress(from, raw, &length))
    return false;
  // BIO_ADDR_rawport gives the port in network order and BIO_ADDR_rawmake takes it in the same
  // order, so no conversion is needed.
  return BIO_ADDR_rawmake(to, family, raw, length, BIO_ADDR_rawport(from)) == 1;
}

// Per-BIO state, stored as the BIO's data: Create allocates it, every callback reaches it through
// State, and Destroy frees it.
struct DgramState {
  SOCKET socket = INVALID_SOCKET;
  // Set by BIO_CTRL_DGRAM_SET_CONNECTED: Write then uses send and Read uses recv; otherwise Write
  // uses sendto to peer, and Read uses recvfrom, which updates peer.
  bool connected = false;
  // Owned by the state: allocated on the first SET_PEER or CONNECT, or on the first unconnected
  // receive, and freed in Destroy.
  BIO_ADDR* peer = nullptr;
  timeval recvTimeout = {0, 0};  // 0: wait without limit
  timeval sendTimeout = {0, 0};
  timeval nextTimeout = {0, 0};  // the DTLS timer's end (absolute), 0 when none runs
  bool peek = false;
  // Only stored and returned; nothing here limits a datagram's size by it.
  long mtu = 0;
  // Read and cleared by the timer-expired and MTU-exceeded controls.
  int lastError = 0;  // of the last failed send or receive
};

DgramState* State(BIO* b) { return static_cast<DgramState*>(BIO_get_data(b)); }

// Errors after which the call may be tried again; Write and Read set the retry flag for these, so
// the library waits and retries instead of failing.
bool NonFatal(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAETIMEDOUT || error == WSAEINPROGRESS ||
         error == WSAEALREADY;
}

// Example: {2, 500000} gives 2500000 microseconds, and FromMicros turns it back into {2, 500000}.
long long Micros(const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; }

timeval FromMicros(long long us) {
  timeval t;
  t.tv_sec = static_cast<time_t>(us / 1000000);
  t.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return t;
}

// The peer as a platform address; 0 when the BIO has none of a known family.
int PeerAddress(const BIO_ADDR* peer, sockaddr_storage* out) {
  // Zeroed first, so unused fields such as the IPv6 flow info and scope stay 0.
  memset(out, 0, sizeof *out);
  if (!peer) return 0;
  const int family = BIO_ADDR_family(peer);
  size_t length = 0;
  if (family == AF_INET_LINUX) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = BIO_ADDR_rawport(peer);
    // rawaddress writes the length; one that does not match the family's address size gives 0,
    // meaning there is no usable peer.
    if (!BIO_ADDR_rawaddress(peer, &in->sin_addr, &length) || length != 4) return 0;
    return sizeof(sockaddr_in);
  }
  if (family == AF_INET6_LINUX) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = BIO_ADDR_rawport(peer);
    if (!BIO_ADDR_rawaddress(peer, &in6->sin6_addr, &length) || length != 16) return 0;
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// A connected BIO sends to the socket's own peer; an unconnected one needs a peer set, and without
// one it fails with WSAEDESTADDRREQ before touching the socket.
int Write(BIO* b, const char* data, int length) {
  DgramState* d = State(b);
  BIO_clear_retry_flags(b);
  int n;
  if (d->connected) {
    n = send(d->socket, data, length, 0);
  } else {
    sockaddr_storage to;
    const int toLength = PeerAddress(d->peer, &to);
    if (toLength == 0) {
      WSASetLastError(WSAEDESTADDRREQ);
      n = SOCKET_ERROR;
    } else {
      n = sendto(d->socket, data, length, 0, reinterpret_cast<sockaddr*>(&to), toLength);
    }
  }
  // Only a failure updates lastError; a success leaves the earlier value for the controls to read.
  if (n < 0) {
    d->lastError = WSAGetLastError();
    if (NonFatal(d->lastError)) BIO_set_retry_write(b);
  }
  return n;
}

// Waits until a datagram is there or the earlier of the receive time-out and the DTLS timer
// ends: false (WSAETIMEDOUT set) when the time ran out.
bool WaitReadable(DgramState* d) {
  // Example: a 2 s receive timeout and a DTLS timer 300 ms away give a 300000 µs wait; with no
  // receive limit, the timer alone decides.
  long long wait = Micros(d->recvTimeout);  // 0: no limit
  if (d->nextTimeout.tv_sec || d->nextTimeout.tv_usec) {
    timeval now;
    gettimeofday(&now, nullptr);
    long long left = Micros(d->nextTimeout) - Micros(now);
    // A timer that has already passed still gets a 1 µs wait, so select polls instead of blocking
    // without limit, and the expiry comes back as a time-out.
    if (left <= 0) left = 1;
    if (wait == 0 || left < wait) wait = left;
  }
  // With neither limit set, select is skipped and the receive itself blocks.
  if (wait == 0) return true;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(d->socket, &readable);
  const timeval limit = FromMicros(wait);
  const int r = select(0, &readable, nullptr, nullptr, &limit);
  // Nothing arrived in time: WSAETIMEDOUT makes Read set the retry flag and lets
  // GET_RECV_TIMER_EXP report the expiry.
  if (r == 0) {
    WSASetLastError(WSAETIMEDOUT);
    return false;
  }
  return true;  // readable, or a failure the receive itself reports
}

int Read(BIO* b, char* buffer, int size) {
  DgramState* d = State(b);
  BIO_clear_retry_flags(b);
  // A null buffer reads nothing and sets no flags.
  if (!buffer) return 0;
  int n;
  if (!WaitReadable(d)) {
    n = SOCKET_ERROR;
  } else if (d->connected) {
    n = recv(d->socket, buffer, size, d->peek ? MSG_PEEK : 0);
  } else {
    sockaddr_storage from;
    int fromLength = sizeof from;
    // With peek on, the datagram stays queued for the next read.
    n = recvfrom(d->socket, buffer, size, d->peek ? MSG_PEEK : 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // An unconnected BIO learns its peer from each datagram it receives, so a later Write goes to
    // whoever sent last.
    if (n >= 0 && !d->peer) d->peer = BIO_ADDR_new();
    if (n >= 0 && d->peer) {
      if (from.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
        BIO_ADDR_rawmake(d->peer, AF_INET_LINUX, &in->sin_addr, 4, in->sin_port);
      } else if (from.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
        BIO_ADDR_rawmake(d->peer, AF_INET6_LINUX, &in6->sin6_addr, 16, in6->sin6_port);
      }
    }
  }
  if (n < 0) {
    d->lastError = WSAGetLastError();
    if (NonFatal(d->lastError)) BIO_set_retry_read(b);
  }
  return n;
}

int Puts(BIO* b, const char* text) { return Write(b, text, static_cast<int>(strlen(text))); }

long Ctrl(BIO* b, int cmd, long num, void* ptr) {
  DgramState* d = State(b);
  switch (cmd) {
    case BIO_C_SET_FD:
      // The descriptor is read as an int and widened to a SOCKET; num decides whether Destroy
      // closes it.
      d->socket = *static_cast<int*>(ptr);
      BIO_set_shutdown(b, static_cast<int>(num));
      BIO_set_init(b, 1);
      return 1;
    case BIO_C_GET_FD:
      if (!BIO_get_init(b)) return -1;
      if (ptr) *static_cast<int*>(ptr) = static_cast<int>(d->socket);
      return static_cast<long>(d->socket);
    case BIO_CTRL_GET_CLOSE: return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE: BIO_set_shutdown(b, static_cast<int>(num)); return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING: return 0;
    case BIO_CTRL_DUP:
    case BIO_CTRL_FLUSH: return 1;
    // Both only record the peer address; the socket itself is not connected here.
    case BIO_CTRL_DGRAM_CONNECT:
    case BIO_CTRL_DGRAM_SET_PEER:
      if (!ptr) return 0;
      if (!d->peer) d->peer = BIO_ADDR_new();
      return d->peer && CopyAddress(d->peer, static_cast<const BIO_ADDR*>(ptr)) ? 1 : 0;
    case BIO_CTRL_DGRAM_SET_CONNECTED:
      // The program passes the address its socket call gave (a platform address); the socket
      // is connected, so only the mode matters: sends and receives go to and from its peer.
      d->connected = ptr != nullptr;
      return 1;
    case BIO_CTRL_DGRAM_GET_PEER:
      if (!d->peer || !ptr) return 0;
      return CopyAddress(static_cast<BIO_ADDR*>(ptr), d->peer) ? 1 : 0;
    case BIO_CTRL_DGRAM_SET_RECV_TIMEOUT:
      if (!ptr) return -1;
      memcpy(&d->recvTimeout, ptr, sizeof(timeval));
      return 0;
    case BIO_CTRL_DGRAM_GET_RECV_TIMEOUT:
      if (!ptr) return -1;
      memcpy(ptr, &d->recvTimeout, sizeof(timeval));
      return sizeof(timeval);
    case BIO_CTRL_DGRAM_SET_SEND_TIMEOUT:
      if (!ptr) return -1;
      memcpy(&d->sendTimeout, ptr, sizeof(timeval));
      return 0;
    case BIO_CTRL_DGRAM_GET_SEND_TIMEOUT:
      if (!ptr) return -1;
      memcpy(ptr, &d->sendTimeout, sizeof(timeval));
      return sizeof(timeval);
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
      if (ptr)
        memcpy(&d->nextTimeout, ptr, sizeof(timeval));
      else
        memset(&d->nextTimeout, 0, sizeof(timeval));
      return 0;
    case BIO_CTRL_DGRAM_GET_RECV_TIMER_EXP:
    case BIO_CTRL_DGRAM_GET_SEND_TIMER_EXP: {
      // Reading the flag clears lastError, so a second query answers 0 until another failure.
      const bool expired = d->lastError == WSAETIMEDOUT || d->lastError == WSAEWOULDBLOCK;
      d->lastError = 0;
      return expired ? 1 : 0;
    }
    case BIO_CTRL_DGRAM_MTU_EXCEEDED: {
      const bool exceeded = d->lastError == WSAEMSGSIZE;
      d->lastError = 0;
      return exceeded ? 1 : 0;
    }
    // Returns num as the new MTU.
    case BIO_CTRL_DGRAM_SET_MTU: d->mtu = num; return num;
    case BIO_CTRL_DGRAM_GET_MTU: return d->mtu;
    case BIO_CTRL_DGRAM_QUERY_MTU: return 0;  // the path MTU is not asked of the kernel
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      // The per-family overhead; the IPv4 figure is also the answer when no peer is known.
      return d->peer && BIO_ADDR_family(d->peer) == AF_INET6_LINUX ? 48 : 28;
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      // The fallback is the family's figure less the overhead above: 1280 - 48 = 1232 for IPv6,
      // 576 - 28 = 548 otherwise.
      return d->peer && BIO_ADDR_family(d->peer) == AF_INET6_LINUX ? 1280 - 48 : 576 - 28;
    case BIO_CTRL_DGRAM_SET_PEEK_MODE: d->peek = num != 0; return 1;
    case BIO_CTRL_DGRAM_MTU_DISCOVER:
    case BIO_CTRL_DGRAM_SET_DONT_FRAG: return 0;
    default: return 0;
  }
}

int Create(BIO* b) {
  // The nothrow allocation turns a failure into a 0 return, so BIO_new fails instead of an
  // exception passing through the C library.
  DgramState* d = new (std::nothrow) DgramState;
  if (!d) return 0;
  BIO_set_data(b, d);
  // init stays 0 until a socket is set, so before then GET_FD returns -1 and Destroy closes
  // nothing.
  BIO_set_init(b, 0);
  return 1;
}

int Destroy(BIO* b) {
  if (!b) return 0;
  DgramState* d = State(b);
  if (!d) return 1;
  // Closes the socket only when the BIO owns it (the shutdown flag), has been given one, and it is
  // valid.
  if (BIO_get_shutdown(b) && BIO_get_init(b) && d->socket != INVALID_SOCKET) closesocket(d->socket);
  BIO_ADDR_free(d->peer);
  delete d;
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* Method() {
  // A function-local static: built once, on the first call, and shared by every BIO made
  // afterwards.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_DGRAM, "datagram socket of the layer");
    // A failed BIO_meth_new is kept as null, so every later call returns null as well.
    if (!m) return m;
    BIO_meth_set_write(m, Write);
    BIO_meth_set_read(m, Read);
    BIO_meth_set_puts(m, Puts);
    BIO_meth_set_ctrl(m, Ctrl);
    BIO_meth_set_create(m, Create);
    BIO_meth_set_destroy(m, Destroy);
    return m;
  }();
  return method;
}

}  // namespace

// Sets the socket directly rather than through BIO_C_SET_FD; close_flag decides whether freeing
// the BIO closes the socket.
BIO* BIO_new_dgram(SOCKET s, int close_flag) {
  BIO_METHOD* method = Method();
  if (!method) return nullptr;
  BIO* b = BIO_new(method);
  if (!b) return nullptr;
  DgramState* d = State(b);
  d->socket = s;
  BIO_set_shutdown(b, close_flag);
  BIO_set_init(b, 1);
  return b;
}
