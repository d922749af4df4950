/*
 * Asks select() about one socket: WaitReadable splits timeoutMs into seconds and microseconds
 * (1500 gives 1 s and 500000 µs), and PollWriteable uses a zero time so it answers at once.
 */
#include "net/socket_wait.h"

namespace vemto {

int WaitReadable(SOCKET socket, DWORD timeoutMs) {
  fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(socket, &readSet);
  timeval time;
  time.tv_sec = timeoutMs / 1000;
  time.tv_usec = (timeoutMs % 1000) * 1000;
  return ::select(0, &readSet, nullptr, nullptr, &time);
}

int PollWriteable(SOCKET socket) {
  fd_set writeSet;
  FD_ZERO(&writeSet);
  FD_SET(socket, &writeSet);
  timeval time = {0, 0};
  return ::select(0, nullptr, &writeSet, nullptr, &time);
}

}  // namespace vemto
