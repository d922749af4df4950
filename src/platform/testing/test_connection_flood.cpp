/*
 * ConnectionFlood forks a child that drops to the given uid and opens the requested number of
 * stream connections to a Unix socket. The child counts how many the server closes at once, writes
 * that count to the report pipe, then blocks reading the go pipe. The parent keeps the read end of
 * report and the write end of go. ClosedAtOnce reads the count once. End closes both pipe ends,
 * which releases the child, and then reaps it. Exit codes 3 to 6 mark the step where the child
 * failed.
 */
#include "platform/testing/test_connection_flood.h"

#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vemto_platform {

ConnectionFlood::ConnectionFlood(uid_t uid, const std::string& path, int count) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // An over-long path returns with child_ still -1, so ClosedAtOnce answers -1 and End answers
  // false.
  if (path.size() >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::vector<int> fds(static_cast<size_t>(count));  // made here: the child allocates nothing
  int go[2], report[2];
  if (pipe(go) != 0) return;
  if (pipe(report) != 0) {
    close(go[0]);
    close(go[1]);
    return;
  }
  child_ = fork();
  if (child_ == 0) {
    // Only system calls from here: the parent's other threads may hold locks.
    close(go[1]);
    close(report[0]);
    // The limit is set before the privileges are dropped, since raising a hard limit needs root.
    // It allows the connections plus 64 spare descriptors for the pipes and standard streams.
    const rlim_t files = static_cast<rlim_t>(count) + 64;
    struct rlimit limit = {files, files};
    // The groups are changed before the uid, because once the uid is no longer root the group
    // changes would be refused.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(3);
    int closed = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i] = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fds[i] < 0 || connect(fds[i], reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      pollfd p = {fds[i], POLLIN, 0};
      char c;
      // A read of 0 after poll reports the socket readable means the server has closed it. No
      // event within 200 ms, or data arriving, counts as still open.
      if (poll(&p, 1, 200) == 1 && read(fds[i], &c, 1) == 0) ++closed;
    }
    if (write(report[1], &closed, sizeof closed) != static_cast<ssize_t>(sizeof closed)) _exit(5);
    char c;
    if (read(go[0], &c, 1) < 0) _exit(6);  // End closes its end
    _exit(0);
  }
  close(go[0]);
  close(report[1]);
  report_ = report[0];
  go_ = go[1];
  // A failed fork goes straight to End, which closes the pipes and returns false.
  if (child_ < 0) End();
}

ConnectionFlood::~ConnectionFlood() { End(); }

int ConnectionFlood::ClosedAtOnce() {
  int closed = -1;
  // This blocks until the child writes its count. If the child exits first, every write end is
  // closed, so the read returns 0 and the answer is -1.
  if (report_ < 0 || read(report_, &closed, sizeof closed) != static_cast<ssize_t>(sizeof closed)) return -1;
  return closed;
}

bool ConnectionFlood::End() {
  if (go_ >= 0) close(go_);
  if (report_ >= 0) close(report_);
  go_ = report_ = -1;
  if (child_ <= 0) return false;
  int status = 0;
  // True only when this exact child is reaped and it exited normally with status 0.
  const bool ended = waitpid(child_, &status, 0) == child_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  child_ = -1;
  return ended;
}

}  // namespace vemto_platform
