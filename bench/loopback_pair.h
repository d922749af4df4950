// Benchmarks only: a connected loopback pair of the platform's sockets, Nagle off on both.
#pragma once

#include "net/resolve.h"
#include "platform/windows.h"

inline void ConnectedPair(SOCKET* a, SOCKET* b) {
  static const vemto::WSAStartuper winsock(2, 2);  // started once, for the program's run
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), length);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  *a = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  connect(*a, reinterpret_cast<sockaddr*>(&address), length);
  *b = accept(listener, nullptr, nullptr);
  closesocket(listener);
  const int on = 1;
  setsockopt(*a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  setsockopt(*b, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}
