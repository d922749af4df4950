// Tests only: a Unix datagram socket a test listens on in place of a system one (the service
// manager's notification socket, syslog), at a path unique to the process, removed afterwards.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vemto_platform {

class TestDatagramSocket {
 public:
  explicit TestDatagramSocket(const std::string& label) {
    static std::atomic<int> counter{0};
    path_ = "/tmp/vemto-" + label + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("no test socket");
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  }
  ~TestDatagramSocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  TestDatagramSocket(const TestDatagramSocket&) = delete;
  TestDatagramSocket& operator=(const TestDatagramSocket&) = delete;

  const std::string& path() const { return path_; }

  // The next datagram, or false when none came within the time.
  bool Receive(std::string* message, int timeoutMs) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    message->assign(buf, static_cast<size_t>(n));
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace vemto_platform
