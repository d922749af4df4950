/*
 * Creates a Unix datagram socket bound at a /tmp path built from the label, the process id and a
 * process-wide counter. Sockets made in one process, or in parallel test processes, therefore
 * never share a path. The destructor closes the socket and removes the path. Receive waits up to
 * the time-out for one datagram.
 */
#include "platform/testing/test_dgram_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace vemto_platform {

TestDatagramSocket::TestDatagramSocket(const std::string& label) {
  static std::atomic<int> counter{0};
  path_ = "/tmp/vemto-" + label + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  // A stale file at the path would make bind fail with the address in use, so it is removed first.
  unlink(path_.c_str());
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The path and its terminator must fit in sun_path.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("test socket path too long");
  memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("test socket not bound");
  }
}

TestDatagramSocket::~TestDatagramSocket() {
  close(fd_);
  unlink(path_.c_str());
}

bool TestDatagramSocket::Receive(std::string* message, int timeoutMs) {
  struct pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return false;
  // A datagram longer than the 64 KiB buffer is cut to the buffer's size by recv.
  char buf[65536];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return false;
  message->assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace vemto_platform
