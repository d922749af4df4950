// The Linux side of the link benchmark (ras_link_bench.cpp), which names no socket type: the UDP
// traffic that enters and leaves the TUN devices, and the reference pump the link is measured
// against (a TUN device and a TCP connection, packets copied between them raw, no PPP).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/ras/tun_device.h"
#include "platform/scoped_fd.h"

namespace rasbench {

// An IPv4 UDP packet of `size` bytes in all, from `from` to `to`:`port` (dotted addresses), with
// a valid header checksum and no UDP checksum.
std::vector<uint8_t> UdpPacket(size_t size, const char* from, const char* to, uint16_t port);

// Datagrams to 10.0.1.9:9, which the namespace routes into the TUN device under test.
class UdpOut {
 public:
  bool Open();
  // `count` datagrams whose IP packets are `ipSize` bytes.
  bool Send(int count, size_t ipSize);

 private:
  vemto_platform::ScopedFd fd_;
  std::vector<uint8_t> payload_;
};

// Datagrams that came in through the TUN device, to 10.0.0.2:port.
class UdpIn {
 public:
  bool Open(uint16_t port);
  // Waits for `count` datagrams; false when they do not all come within timeoutMs.
  bool Receive(int count, int timeoutMs);

 private:
  vemto_platform::ScopedFd fd_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
};

// The reference: a TUN device (10.0.0.2, peer 10.0.0.1, route 10.0.1.0/24) and a TCP connection
// to 127.0.0.1:port; one thread moves each packet read from the device to the connection as it
// is, and cuts what the connection brings into packets by their IPv4 length for the device.
class ReferencePump {
 public:
  ~ReferencePump() { Stop(); }
  bool Start(uint16_t port);
  void Stop();
  const std::string& name() const { return tun_.name(); }

 private:
  void Run();
  vemto_platform::TunDevice tun_;
  vemto_platform::ScopedFd socket_;
  vemto_platform::ScopedFd stop_;
  std::thread thread_;
};

// Adds the route of 10.0.1.0/24 to the device `name` in the calling thread's namespace.
bool RouteOutInto(const std::string& name);

}  // namespace rasbench
