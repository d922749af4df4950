/*
 * Opens raw Unix-socket connections to a server process's RPC endpoint. EndpointOf finds the
 * socket path that the process entered in the endpoint map, and Connect dials it.
 * SendHeaderAnnouncing then writes a lone request header, and ReadSome waits for any reply or for
 * the close.
 */
#include "raw_rpc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/rpc/rpc_runtime.h"

namespace raw_rpc {

namespace rpc = vemto_platform::rpc;

std::string EndpointOf(pid_t server) {
  for (const rpc::EpEntry& e : rpc::EpMapEntries()) {
    std::string path;
    if (e.pid == server && rpc::EndpointSocketPath(e.endpoint, &path)) return path;
  }
  return "";
}

int Connect(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path leaves no room for the terminating NUL, so it is refused rather
  // than cut short.
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

bool SendHeaderAnnouncing(int fd, uint32_t length) {
  uint8_t header[rpc::kHeaderSize];
  // The header carries call id 1 and the announced length, and no body bytes are written after it.
  rpc::PutHeader(header, rpc::Frame::kRequest, 1, length);
  return write(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header);
}

bool ReadSome(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char buffer[256];
  return read(fd, buffer, sizeof buffer) > 0;
}

}  // namespace raw_rpc
