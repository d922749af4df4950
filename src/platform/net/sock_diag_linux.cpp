// The kernel's socket diagnostics for the owner of a loopback connection's peer socket: one exact
// lookup of the peer socket by its four addresses and ports (no dump of the table).
#include "platform/net/sock_diag_linux.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/net/netlink_linux.h"
#include "platform/net/winsock_linux.h"

namespace vemto_platform {

namespace {

const DWORD kErrorNotFound = 1168;
const DWORD kWsaENotConn = 10057, kWsaEOpNotSupp = 10045;

// States of a socket that no process owns any more, whose uid the kernel reports as 0.
const unsigned char kTcpTimeWait = 6, kTcpNewSynRecv = 12;

bool IsLoopback4(const BYTE* a) { return a[0] == 127; }

// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d).
bool IsMapped4(const BYTE* a) {
  static const BYTE kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(a, kPrefix, sizeof kPrefix) == 0;
}

// An address of the socket in the key's terms; false for a family other than IPv4 or IPv6.
bool KeyAddress(const struct sockaddr_storage& sa, int* family, BYTE* address, USHORT* port) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const struct sockaddr_in&>(sa);
    *family = 4;
    memcpy(address, &in.sin_addr, 4);
    *port = ntohs(in.sin_port);
    return true;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const struct sockaddr_in6&>(sa);
    *port = ntohs(in6.sin6_port);
    if (IsMapped4(in6.sin6_addr.s6_addr)) {  // the kernel keeps such a connection as IPv4
      *family = 4;
      memcpy(address, in6.sin6_addr.s6_addr + 12, 4);
    } else {
      *family = 6;
      memcpy(address, in6.sin6_addr.s6_addr, 16);
    }
    return true;
  }
  return false;
}

bool IsLoopback(int family, const BYTE* a) {
  if (family == 4) return IsLoopback4(a);
  return memcmp(a, in6addr_loopback.s6_addr, 16) == 0;
}

// An address of the answer as 16 bytes, IPv4 mapped, to compare with the key's.
void Normalise(int family, const BYTE* a, BYTE* out) {
  if (family == 4) {
    static const BYTE kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    memcpy(out, kPrefix, 12);
    memcpy(out + 12, a, 4);
  } else {
    memcpy(out, a, 16);
  }
}

bool SameAddress(int keyFamily, const BYTE* keyAddress, int family, const BYTE* address) {
  BYTE a[16], b[16];
  Normalise(keyFamily, keyAddress, a);
  Normalise(family, address, b);
  return memcmp(a, b, 16) == 0;
}

}  // namespace

void InetDiagRequest(const InetDiagKey& key, BYTE* out, size_t* size) {
  struct {
    struct nlmsghdr header;
    struct inet_diag_req_v2 body;
  } request;
  memset(&request, 0, sizeof request);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = key.family == 4 ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(key.sourcePort);
  request.body.id.idiag_dport = htons(key.destinationPort);
  memcpy(request.body.id.idiag_src, key.source, key.family == 4 ? 4 : 16);
  memcpy(request.body.id.idiag_dst, key.destination, key.family == 4 ? 4 : 16);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  memcpy(out, &request, sizeof request);
  *size = sizeof request;
}

int DecodeInetDiagAnswer(const BYTE* data, size_t size, DWORD seq, const InetDiagKey& key, uint32_t* uid,
                         DWORD* error) {
  bool found = false, owned = false;
  uint32_t owner = 0;
  int r = NetlinkWalkAnswer(
      data, size, seq, true,
      [&](unsigned short type, const BYTE* payload, size_t length) {
        if (type != SOCK_DIAG_BY_FAMILY) return true;  // nothing of ours
        struct inet_diag_msg m;
        if (length < sizeof m) return false;
        memcpy(&m, payload, sizeof m);
        int family;
        if (m.idiag_family == AF_INET)
          family = 4;
        else if (m.idiag_family == AF_INET6)
          family = 6;
        else
          return false;
        // The lookup is exact, but only a socket the key names may answer for it.
        if (ntohs(m.id.idiag_sport) != key.sourcePort || ntohs(m.id.idiag_dport) != key.destinationPort ||
            !SameAddress(key.family, key.source, family, reinterpret_cast<const BYTE*>(m.id.idiag_src)) ||
            !SameAddress(key.family, key.destination, family, reinterpret_cast<const BYTE*>(m.id.idiag_dst)))
          return true;
        found = true;
        // A socket its process closed (time-wait, orphaned) or one still in the handshake has no
        // owner: the kernel says uid 0 for those, which must not pass for the superuser.
        owned = m.idiag_state != kTcpTimeWait && m.idiag_state != kTcpNewSynRecv && m.idiag_inode != 0;
        owner = m.idiag_uid;
        return true;
      },
      error);
  if (r <= 0) return r;
  if (!found || !owned) {
    *error = kErrorNotFound;
    return -1;
  }
  *uid = owner;
  return 1;
}

DWORD LoopbackPeerUidOfFd(int fd, uint32_t* uid) {
  int type = 0, protocol = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return WsaFromErrno(errno);
  len = sizeof protocol;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0) return WsaFromErrno(errno);
  if (type != SOCK_STREAM || protocol != IPPROTO_TCP) return kWsaEOpNotSupp;
  struct sockaddr_storage local, peer;
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peerLength) != 0)
    return errno == ENOTCONN ? kWsaENotConn : WsaFromErrno(errno);
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &localLength) != 0) return WsaFromErrno(errno);
  // The peer socket's view: its own address is our peer's.
  InetDiagKey key;
  int localFamily = 0;
  BYTE localAddress[16] = {};
  USHORT localPort = 0;
  if (!KeyAddress(peer, &key.family, key.source, &key.sourcePort) ||
      !KeyAddress(local, &localFamily, localAddress, &localPort) || localFamily != key.family)
    return kWsaEOpNotSupp;
  if (!IsLoopback(key.family, key.source) || !IsLoopback(localFamily, localAddress)) return kWsaEOpNotSupp;
  memcpy(key.destination, localAddress, sizeof localAddress);
  key.destinationPort = localPort;

  BYTE request[128];
  size_t size = 0;
  InetDiagRequest(key, request, &size);
  uint32_t found = 0;
  DWORD rc = NetlinkExchange(NETLINK_SOCK_DIAG, std::vector<BYTE>(request, request + size),
                             [&](const BYTE* d, size_t n, DWORD seq, DWORD* error) {
                               return DecodeInetDiagAnswer(d, n, seq, key, &found, error);
                             });
  if (rc != 0) return rc;
  *uid = found;
  return 0;
}

}  // namespace vemto_platform
