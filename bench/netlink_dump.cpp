/*
 * Counts the kernel's routes by sending an rtnetlink dump request on a caller-opened socket and
 * walking the replies without decoding them. DumpRoutesOfBothFamilies runs one dump for IPv4 and
 * then one for IPv6 on the same socket and buffer, advancing the caller's sequence counter before
 * each.
 */
#include "netlink_dump.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int DumpRoutes(int fd, unsigned char family, unsigned seq, char* buffer, size_t size) {
  struct {
    nlmsghdr header;
    rtmsg message;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.message.rtm_family = family;
  // A short send counts as a failure, the same as an error.
  if (send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return -1;
  int routes = 0;
  for (;;) {
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n <= 0) return -1;
    int length = static_cast<int>(n);
    // One recv can carry several messages, and a dump can span several recvs; the outer loop keeps
    // reading until NLMSG_DONE, an error message, or a failed recv.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) return routes;
      if (h->nlmsg_type == NLMSG_ERROR) return -1;
      if (h->nlmsg_type == RTM_NEWROUTE) ++routes;
    }
  }
}

}  // namespace

int OpenRouteNetlink() { return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); }

void CloseRouteNetlink(int fd) { close(fd); }

int DumpRoutesOfBothFamilies(int fd, unsigned* seq, char* buffer, size_t size) {
  // The counter is incremented before each request, so the two dumps use different sequence
  // numbers.
  const int v4 = DumpRoutes(fd, AF_INET, ++*seq, buffer, size);
  const int v6 = DumpRoutes(fd, AF_INET6, ++*seq, buffer, size);
  // Any failure makes the whole result -1; otherwise, for example, 5 IPv4 and 3 IPv6 routes give
  // 8.
  return v4 < 0 || v6 < 0 ? -1 : v4 + v6;
}
