// Tests only: a Unix datagram socket a test listens on in place of a system one (the service
// manager's notification socket, syslog), at a path unique to the process, removed afterwards.
// The header names no Linux type, so tests that include the Windows headers can use it.
#pragma once

#include <string>

namespace vemto_platform {

class TestDatagramSocket {
 public:
  // The path is /tmp/vemto-<label>-<pid>-<n>; throws std::runtime_error when it cannot be bound.
  explicit TestDatagramSocket(const std::string& label);
  ~TestDatagramSocket();
  TestDatagramSocket(const TestDatagramSocket&) = delete;
  TestDatagramSocket& operator=(const TestDatagramSocket&) = delete;

  const std::string& path() const { return path_; }
  // The next datagram, or false when none came within the time.
  bool Receive(std::string* message, int timeoutMs);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace vemto_platform
