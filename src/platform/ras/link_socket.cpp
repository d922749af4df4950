/*
 * Opens and drives the link's IPv4 TCP connection without ever blocking the caller beyond the
 * connect wait. LinkConnect creates a non-blocking socket and starts the connect. While the
 * connect is in progress, it polls for writability together with stopFd until the deadline, then
 * reads SO_ERROR to learn the outcome. LinkEndpoints reads both ends of a connected socket.
 * LinkSend and LinkRecv pass MSG_DONTWAIT and retry on EINTR.
 */
#include "platform/ras/link_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/blocking.h"
#include "platform/syscalls.h"

namespace vemto_platform {

namespace {

// Anything but an IPv4 address leaves the endpoint as it was, with known still false.
void Read(const sockaddr_in& address, LinkEndpoint* out) {
  if (address.sin_family != AF_INET) return;
  memcpy(&out->address, &address.sin_addr, 4);
  out->port = ntohs(address.sin_port);
  out->known = true;
}

}  // namespace

ScopedFd LinkConnect(uint32_t address, uint16_t port, DWORD timeoutMs, int stopFd, int* err) {
  *err = EIO;
  ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) {
    *err = errno;
    return ScopedFd();
  }
  // Control packets are small and wait for their answers: no coalescing delay.
  const int one = 1;
  // The result is not checked; a failure here only keeps Nagle's delay.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  memcpy(&to.sin_addr, &address, 4);
  // On a non-blocking socket, connect usually fails with EINPROGRESS. Only other errors are final.
  const int rc = RetryOnEintr([&] { return sys::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to); });
  if (rc != 0 && errno != EINPROGRESS) {
    *err = errno;
    return ScopedFd();
  }
  if (rc != 0) {
    BlockingCall call(Deadline::AfterMs(timeoutMs));
    for (;;) {
      // stopFd is polled in the same call, so a stop wakes the wait at once. It is checked before
      // writability, so when both are ready the result is ECANCELED.
      pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {stopFd, POLLIN, 0}};
      const int n = call.Poll(fds, 2);
      // EINTR falls through to the timeout check and loops again.
      if (n < 0 && errno != EINTR) {
        *err = errno;
        return ScopedFd();
      }
      if (n > 0 && fds[1].revents) {
        *err = ECANCELED;
        return ScopedFd();
      }
      if (n > 0 && fds[0].revents) break;
      if (call.TimedOut()) {
        *err = ETIMEDOUT;
        return ScopedFd();
      }
    }
    // Writability only says the connect has finished. SO_ERROR tells success (0) from a failure
    // such as a refusal. When getsockopt itself fails, its own errno is reported instead.
    int soError = 0;
    socklen_t length = sizeof soError;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
    if (soError != 0) {
      *err = soError;
      return ScopedFd();
    }
  }
  *err = 0;
  return fd;
}

void LinkEndpoints(int fd, LinkEndpoint* local, LinkEndpoint* remote) {
  sockaddr_in address;
  socklen_t length = sizeof address;
  memset(&address, 0, sizeof address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) Read(address, local);
  length = sizeof address;
  memset(&address, 0, sizeof address);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) Read(address, remote);
}

ssize_t LinkSend(int fd, const uint8_t* data, size_t length) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error (EPIPE) rather than a SIGPIPE.
  const ssize_t n = RetryOnEintr([&] { return sys::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL); });
  // A full send buffer is not an error: the caller sees that 0 bytes were moved.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

ssize_t LinkRecv(int fd, uint8_t* buffer, size_t size) {
  return RetryOnEintr([&] { return sys::recv(fd, buffer, size, MSG_DONTWAIT); });
}

}  // namespace vemto_platform
