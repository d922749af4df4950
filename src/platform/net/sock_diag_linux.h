// The owner of a loopback TCP connection's other end, through the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag): the layer's admission by the peer's account rests on it. Only
// the layer includes this, and its tests; it names no Linux type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace vemto_platform {

// One TCP socket as the kernel's exact lookup names it, from that socket's side: its own address
// and port (source) and its peer's (destination). family: 4 or 6; an IPv4 address takes the
// first 4 bytes. Addresses in network order, ports in host order.
struct InetDiagKey {
  int family = 4;
  BYTE source[16] = {};
  BYTE destination[16] = {};
  USHORT sourcePort = 0;
  USHORT destinationPort = 0;
};

// The uid owning the socket at the other end of the connected TCP socket `fd`, when both ends
// are on loopback (127.0.0.0/8, ::1, or IPv4 loopback mapped into IPv6) in the caller's network
// namespace. 0 with *uid, or: WSAENOTCONN, WSAEOPNOTSUPP (no TCP socket, not loopback),
// ERROR_NOT_FOUND (the peer socket is gone or no longer owned: closed, in TIME_WAIT), the
// refusal of the kernel or ERROR_INVALID_DATA for an answer that does not decode.
DWORD LoopbackPeerUidOfFd(int fd, uint32_t* uid);

// Builds the exact-lookup request for `key` (sequence number 0; the exchange sets it).
void InetDiagRequest(const InetDiagKey& key, BYTE* out, size_t* size);
// The decoder of one datagram of the kernel's answer to the lookup of `key` with sequence number
// seq: 1 with *uid when the socket was found and a process owns it; -1 with *error
// (ERROR_NOT_FOUND when the answer names no such socket or it has no owner; the kernel's refusal;
// ERROR_INVALID_DATA for bytes that do not decode); 0 while the answer is still to come.
int DecodeInetDiagAnswer(const BYTE* data, size_t size, DWORD seq, const InetDiagKey& key, uint32_t* uid,
                         DWORD* error);

}  // namespace vemto_platform
