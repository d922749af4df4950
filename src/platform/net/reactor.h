// The reactor: the one thread of the layer that completes queued overlapped socket operations.
//
// It waits on one epoll set, edge-triggered, for the descriptors of the sockets that have had an
// operation queued (a socket is watched from its first queued operation until it is closed), and
// hands each readiness event to its socket (SocketObject::OnReady), which carries its queues on
// under its own lock. The thread starts with the first watched socket and lives as long as the
// process; it blocks nowhere but in epoll_wait (through the system-call seam).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/scoped_fd.h"

namespace vemto_platform {

class SocketObject;

class Reactor {
 public:
  static Reactor& Instance();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Adds the socket's descriptor to the set: 0 with *id (the key Forget takes), or a WSA error.
  int Watch(const std::shared_ptr<SocketObject>& socket, uint64_t* id);
  // Takes the descriptor out; events still on their way for it find nothing.
  void Forget(uint64_t id, int fd);

 private:
  Reactor();
  void Run();

  ScopedFd epoll_;
  int error_ = 0;  // errno of a failed start
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<SocketObject>> watched_;
  uint64_t nextId_ = 1;
};

}  // namespace vemto_platform
