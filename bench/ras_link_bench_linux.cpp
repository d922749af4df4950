#include "ras_link_bench_linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ipv4_address.h"

namespace rasbench {

namespace {

// One's-complement sum of big-endian 16-bit words with the carries folded back in, then inverted;
// for example a running sum of 0x1ABCD folds to 0xABCE.
uint16_t Checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

std::vector<uint8_t> UdpPacket(size_t size, const char* from, const char* to, uint16_t port) {
  // At least 28 bytes (20 of IP header, 8 of UDP header), so every header write below stays in
  // bounds; the payload bytes are 0x5A.
  std::vector<uint8_t> p(std::max<size_t>(size, 28), 0x5A);
  std::fill(p.begin(), p.begin() + 28, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, from, &p[12]);
  inet_pton(AF_INET, to, &p[16]);
  // The checksum is taken after both addresses are written and while bytes 10 and 11 are still
  // zero from the fill.
  const uint16_t sum = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(sum >> 8);
  p[11] = static_cast<uint8_t>(sum);
  p[20] = 0x30;  // source port 12345
  p[21] = 0x39;
  p[22] = static_cast<uint8_t>(port >> 8);
  p[23] = static_cast<uint8_t>(port);
  // The UDP length covers the UDP header and payload, that is size minus the IP header; bytes 26
  // and 27 stay zero, meaning no UDP checksum.
  p[24] = static_cast<uint8_t>((size - 20) >> 8);
  p[25] = static_cast<uint8_t>(size - 20);
  return p;
}

bool UdpOut::Open() {
  fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int big = 8 << 20;
  // The result is not checked: without the right to force the buffer, the socket keeps its default
  // size.
  setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  return fd_.valid();
}

bool UdpOut::Send(int count, size_t ipSize) {
  // The kernel adds 28 bytes of headers, so for example an ipSize of 1500 gives a 1472-byte
  // payload; ipSize must be at least 28.
  payload_.resize(ipSize - 28, 0x5A);
  const sockaddr_in to = bench::Ipv4SocketAddress("10.0.1.9", 9);
  for (int i = 0; i < count; ++i)
    if (sendto(fd_.get(), payload_.data(), payload_.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
      return false;
  return true;
}

bool UdpIn::Open(uint16_t port) {
  fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int big = 16 << 20;
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  const sockaddr_in at = bench::Ipv4SocketAddress("10.0.0.2", port);
  return fd_.valid() && bind(fd_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
}

bool UdpIn::Receive(int count, int timeoutMs) {
  for (int got = 0; got < count;) {
    pollfd p = {fd_.get(), POLLIN, 0};
    // timeoutMs bounds each wait for readiness, not the whole receive; a timeout or a poll error
    // returns false.
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    while (got < count && recv(fd_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT) > 0) ++got;
  }
  return true;
}

bool ReferencePump::Start(uint16_t port) {
  // The kernel fills in the number in "vref%d".
  if (tun_.Open("vref%d") != 0 || tun_.Configure(1500, "reference") != 0) return false;
  uint32_t local, peer;
  inet_pton(AF_INET, "10.0.0.2", &local);
  inet_pton(AF_INET, "10.0.0.1", &peer);
  if (tun_.AddIpv4PointToPoint(local, peer) != 0 || !RouteOutInto(tun_.name())) return false;
  socket_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = bench::Ipv4SocketAddress("127.0.0.1", port);
  if (connect(socket_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
  const int one = 1;
  setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The eventfd exists before the thread starts, because Run polls it from its first loop.
  stop_.reset(eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ReferencePump::Stop() {
  // Without a running thread this returns at once, so the destructor does nothing after a Start
  // that failed early.
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  if (write(stop_.get(), &one, sizeof one) < 0) {
  }
  thread_.join();
  // The socket and device close only after the join, so Run never touches a closed descriptor.
  socket_.reset();
  tun_.Close();
}

// The least a pump can do: one buffer for each direction, no copy but the system calls' own.
void ReferencePump::Run() {
  std::vector<uint8_t> up(65536), down(256 * 1024);
  size_t have = 0;
  for (;;) {
    pollfd fds[3] = {{tun_.fd(), POLLIN, 0}, {socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    // An interrupted poll loops again; any other poll error ends the thread.
    if (poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[2].revents) return;
    if (fds[0].revents & POLLIN) {
      // At most 64 device reads per wakeup before both sides are polled again; the first read
      // giving n <= 0 stops the batch.
      for (int i = 0; i < 64; ++i) {
        const ssize_t n = tun_.Read(up.data(), up.size());
        if (n <= 0) break;
        if (send(socket_.get(), up.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      // New bytes are appended after what is already held; a return of 0 means the peer closed,
      // which ends the thread.
      const ssize_t n = recv(socket_.get(), down.data() + have, down.size() - have, MSG_DONTWAIT);
      if (n == 0) return;
      if (n > 0) have += static_cast<size_t>(n);
      size_t at = 0;
      // Twenty bytes are needed to read the IPv4 total length at bytes 2 and 3; for example 0x05
      // 0xDC means 1500, written once 1500 bytes are held.
      while (have - at >= 20) {
        const size_t length = static_cast<size_t>(down[at + 2] << 8 | down[at + 3]);
        if (length < 20 || have - at < length) break;
        tun_.Write(down.data() + at, length);
        at += length;
      }
      // A partial packet left over moves to the front of the buffer to wait for the rest.
      memmove(down.data(), down.data() + at, have - at);
      have -= at;
    }
  }
}

bool RouteOutInto(const std::string& name) {
  // "replace" lets the route be set again when it already exists; output is discarded, and only
  // exit status 0 counts as success.
  return system(("ip route replace 10.0.1.0/24 dev " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace rasbench
