// Tests only: the bytes an attacker sends to a local RPC endpoint, below the runtime's client.
// Apart from the test files because the Linux socket names clash with the layer's Winsock ones.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace raw_rpc {

// The socket file of the endpoint the server process entered in the endpoint map; empty when
// it entered none.
std::string EndpointOf(pid_t server);
// A connection to the socket file, or -1.
int Connect(const std::string& path);
// Sends, before any bind, the header of a request announcing `length` bytes of body.
bool SendHeaderAnnouncing(int fd, uint32_t length);
// Reads what has come within `ms`; false once the connection has ended or nothing came.
bool ReadSome(int fd, int ms);

}  // namespace raw_rpc
