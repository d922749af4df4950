// Tests only: Winsock started for the test program, and loopback TCP connections made through
// the layer's own socket calls.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "platform/windows.h"

namespace vemto_test {

// A test program that uses sockets runs as a program does: with Winsock started for its whole
// run (the socket and resolver calls fail with WSANOTINITIALISED before WSAStartup). Including
// this header registers it, once per program.
class WinsockForTheRun : public ::testing::Environment {
 public:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  }
  void TearDown() override { WSACleanup(); }
};
inline ::testing::Environment* const kWinsockForTheRun = ::testing::AddGlobalTestEnvironment(new WinsockForTheRun);

// A socket address of the family's loopback with the port (host order).
inline int LoopbackAddress(int family, USHORT port, sockaddr_in6* out) {
  memset(out, 0, sizeof *out);
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(sockaddr_in);
  }
  out->sin6_family = AF_INET6;
  out->sin6_port = htons(port);
  out->sin6_addr.s6_addr[15] = 1;
  return sizeof(sockaddr_in6);
}

// A socket listening on the family's loopback at an ephemeral port, which goes to *port.
inline SOCKET Listen(int family, USHORT* port, int backlog = SOMAXCONN) {
  SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_NE(INVALID_SOCKET, s);
  sockaddr_in6 address;
  int length = LoopbackAddress(family, 0, &address);
  EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&address), length)) << WSAGetLastError();
  EXPECT_EQ(0, listen(s, backlog)) << WSAGetLastError();
  length = sizeof address;
  EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&address), &length));
  *port = ntohs(address.sin6_port);  // at the same place in both families
  return s;
}

// A connected pair: *client connected to *server (accepted); both blocking.
inline void ConnectedPair(int family, SOCKET* client, SOCKET* server) {
  USHORT port = 0;
  SOCKET listener = Listen(family, &port);
  *client = socket(family, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in6 address;
  const int length = LoopbackAddress(family, port, &address);
  ASSERT_EQ(0, connect(*client, reinterpret_cast<sockaddr*>(&address), length)) << WSAGetLastError();
  *server = accept(listener, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, *server) << WSAGetLastError();
  closesocket(listener);
}

// Reads exactly `size` bytes (blocking); false when the connection ends first.
inline bool ReadAll(SOCKET s, char* buffer, size_t size) {
  while (size > 0) {
    const int n = recv(s, buffer, static_cast<int>(size), 0);
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vemto_test
