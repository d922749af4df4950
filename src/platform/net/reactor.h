// The reactor: the one thread of the layer that carries on overlapped socket sends queued
// behind a full send buffer.
//
// It waits on one epoll set for the descriptors of such sockets, one-shot for room to write: a
// socket arms it each time a send of its queue finds the buffer full, so the thread wakes only
// when queued data can move. It hands each readiness event to its socket (SocketObject::
// OnReady), which carries its queue on under its own lock. Receives never come here: the thread
// that asks for a receive's result or waits on its event completes it. The thread starts with
// the first watched socket and lives as long as the process; it blocks nowhere but in epoll_wait
// (through the system-call seam).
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

  // Adds the socket's descriptor to the set, armed: 0 with *id (the key Arm and Forget take), or
  // a WSA error.
  int Watch(const std::shared_ptr<SocketObject>& socket, uint64_t* id);
  // Arms a watched descriptor again for its next room to write (one report per arming).
  int Arm(uint64_t id, int fd);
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
