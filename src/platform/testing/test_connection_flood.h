// Tests only: an account that is not root holding many connections to a local socket, from a
// child process of its own (the attack of one account on a server's connection limits).
#pragma once

#include <sys/types.h>

#include <string>

namespace vemto_platform {

class ConnectionFlood {
 public:
  // Forks a child that becomes `uid` (with that group alone), opens `count` connections to the
  // Unix socket file `path` and holds them until End.
  ConnectionFlood(uid_t uid, const std::string& path, int count);
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // How many of the connections the server closed at once (within 200 ms each), once all are
  // made; -1 when the child could not make them.
  int ClosedAtOnce();
  // Lets the child close its connections and end; true when it ended well.
  bool End();

 private:
  pid_t child_ = -1;
  int report_ = -1;  // the child's count
  int go_ = -1;      // closed by End: the child ends
};

}  // namespace vemto_platform
