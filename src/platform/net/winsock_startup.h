// Whether the socket library is started: the socket and resolver calls fail with
// WSANOTINITIALISED before the first WSAStartup and after the last WSACleanup, as the
// platform's do.
#pragma once

namespace vemto_platform {

// True while a WSAStartup is not undone; false with WSANOTINITIALISED as the last error.
bool WinsockStarted();

}  // namespace vemto_platform
