// The Unix sockets of "ncalrpc" endpoints and the kernel's view of their peers.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/rpc/rpc_runtime.h"
#include "platform/syscalls.h"
#include "platform/utf.h"

namespace vemto_platform {
namespace rpc {

std::string EndpointDirectory() {
  const std::string dir = RootPath("run/vemto");
  EnsureDir(dir, 0755);
  return dir;
}

bool EndpointSocketPath(const std::u16string& endpoint, std::string* path) {
  if (endpoint.empty() || endpoint.size() > 64 || endpoint[0] == u'.') return false;
  for (char16_t c : endpoint) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
                    c == u'-' || c == u'.';
    if (!ok) return false;
  }
  std::string p = EndpointDirectory() + "/ep-" + Utf16ToUtf8(endpoint.c_str());
  if (p.size() >= sizeof(sockaddr_un::sun_path)) return false;
  *path = std::move(p);
  return true;
}

namespace {

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// True when a server accepts connections on the file.
bool SomeoneListens(const sockaddr_un& addr) {
  ScopedFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return true;  // cannot tell: do not take the file away
  const int rc = RetryOnEintr([&] { return sys::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
  return rc == 0 || (errno != ECONNREFUSED && errno != ENOENT);
}

}  // namespace

RPC_STATUS ListenOnEndpoint(const std::string& path, ScopedFd* listener) {
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return RPC_S_OUT_OF_RESOURCES;
  for (int attempt = 0;; ++attempt) {
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EACCES || errno == EPERM) return RPC_S_ACCESS_DENIED;
    if (errno != EADDRINUSE) return RPC_S_CANT_CREATE_ENDPOINT;
    // The file of a server that is gone is taken over; a live server keeps its endpoint.
    if (attempt > 0 || SomeoneListens(addr)) return RPC_S_DUPLICATE_ENDPOINT;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || unlink(path.c_str()) != 0)
      return RPC_S_CANT_CREATE_ENDPOINT;
  }
  // Accepted sockets inherit it: the kernel then names the sending process of every byte, the
  // bytes a client sends before it is accepted included.
  const int one = 1;
  // Any local process may connect; who may call what is the server's decision.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 || chmod(path.c_str(), 0666) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    unlink(path.c_str());
    return RPC_S_CANT_CREATE_ENDPOINT;
  }
  *listener = std::move(fd);
  return RPC_S_OK;
}

RPC_STATUS ConnectToEndpoint(const std::string& path, ScopedFd* out) {
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return RPC_S_OUT_OF_RESOURCES;
  if (RetryOnEintr([&] { return sys::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr); }) != 0)
    return (errno == EACCES || errno == EPERM) ? RPC_S_ACCESS_DENIED : RPC_S_SERVER_UNAVAILABLE;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return RPC_S_OUT_OF_RESOURCES;
  *out = std::move(fd);
  return RPC_S_OK;
}

bool PeerOf(int fd, Peer* peer) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0) return false;
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  return true;
}

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

bool PeerIdentity::Take(int fd) {
  if (!PeerOf(fd, &peer_)) return false;
  std::vector<gid_t> groups(16);
  for (;;) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || len <= groups.size() * sizeof(gid_t)) return false;
    groups.resize(len / sizeof(gid_t));
  }
  peer_.groups = std::move(groups);
  // The kernel's pidfd of the connecting process where it gives one; otherwise one opened now,
  // which names the process with that id while it still runs.
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0 || len != sizeof pidfd || pidfd < 0)
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, peer_.pid, 0));
  pidfd_.reset(pidfd);
  if (!pidfd_) return false;
  image_ = Current();
  return Alive();
}

PeerIdentity::Image PeerIdentity::Current() const {
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(peer_.pid));
  struct stat st;
  Image image;
  if (stat(link, &st) == 0) {
    image.known = true;
    image.dev = st.st_dev;
    image.ino = st.st_ino;
  }
  return image;
}

bool PeerIdentity::Alive() const {
  return syscall(SYS_pidfd_send_signal, pidfd_.get(), 0, nullptr, 0) == 0 || errno == EPERM;
}

bool PeerIdentity::Unchanged() const {
  // Looked at first, then the process checked: while the pidfd's process runs, the id is its own.
  const Image now = Current();
  return Alive() && now == image_;
}

uint64_t ProcessStartTime(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream in(path);
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The command name may hold blanks and parentheses: fields count from its last ")".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
    if (i == 22) return strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace rpc
}  // namespace vemto_platform
