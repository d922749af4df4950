// The link's TCP connection to the listener its phone number names, on Linux sockets. Names no
// socket type of either side, so the link (which sees the platform's Winsock types) can use it.
// Layer-internal.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "platform/scoped_fd.h"
#include "platform/types.h"

namespace vemto_platform {

// Connects a non-blocking TCP socket to address (network byte order) and port (host order),
// waiting at most timeoutMs on the process clock and ending early once stopFd is readable.
// The socket, or an empty one with *err: ECANCELED (stopped), ETIMEDOUT (no answer in time) or
// the errno of the refusal.
ScopedFd LinkConnect(uint32_t address, uint16_t port, DWORD timeoutMs, int stopFd, int* err);

// One end of a connected socket: address in network byte order, port in host order.
struct LinkEndpoint {
  uint32_t address = 0;
  uint16_t port = 0;
  bool known = false;
};
void LinkEndpoints(int fd, LinkEndpoint* local, LinkEndpoint* remote);

// Without blocking, through the system-call seam: the count moved, 0 when the socket would
// block (send) or -1 with errno. LinkRecv answers 0 at the end of the stream and -1 with EAGAIN
// when nothing waits.
ssize_t LinkSend(int fd, const uint8_t* data, size_t length);
ssize_t LinkRecv(int fd, uint8_t* buffer, size_t size);

}  // namespace vemto_platform
