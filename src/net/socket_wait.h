// Waiting on one socket with select(), shared by the stream and datagram sockets; each logs a
// failure in its own words.
#pragma once

#include "platform/windows.h"

namespace vemto {

// 1 when the socket has data (or an end) to read within timeoutMs, 0 when the time ran out,
// SOCKET_ERROR (the error in WSAGetLastError) when select() failed.
int WaitReadable(SOCKET socket, DWORD timeoutMs);
// 1 when a send on the socket would not block now, 0 when it would, SOCKET_ERROR when select()
// failed.
int PollWriteable(SOCKET socket);

}  // namespace vemto
