// Benchmarks only, for files that speak Linux's socket headers: an IPv4 socket address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace bench {

// The address of `dotted` and `port` (host order).
inline sockaddr_in Ipv4SocketAddress(const char* dotted, uint16_t port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

}  // namespace bench
