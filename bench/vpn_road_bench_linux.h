// The Linux side of the whole-road benchmark (vpn_road_bench.cpp), which names no socket or
// OpenSSL type: the three namespaces, the gateway peer in G, the host service in H, the
// reference pump in C and the TCP flow the benchmark times.
//
//   C (client)  rc 10.88.0.2 ---- rg 10.88.0.1  G (gateway peer)  gh 10.20.0.1, 10.21.0.1
//                                                                  |
//                                                 H (host)  hg 10.20.0.2, 10.21.0.2, default via G
//
// The road reaches H at 10.20.0.2 through the dialled link's TUN device (10.77.0.2, peer
// 10.77.0.1); the reference reaches it at 10.21.0.2 through its own TUN device (10.78.0.2, peer
// 10.78.0.1). In G each connection of the peer has a TUN device of its own with the other end of
// the pair, and G forwards between them and H.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/scoped_fd.h"
#include "platform/testing/test_netns.h"

namespace roadbench {

constexpr uint16_t kHostPort = 5001;
constexpr size_t kBatch = 8 << 20;  // bytes per timed iteration of a flow

// The namespaces and their links; why() says what failed (empty when made).
class Road {
 public:
  Road();
  const std::string& why() const { return why_; }
  vemto_platform::TestNetns& client() { return c_; }
  vemto_platform::TestNetns& gateway() { return g_; }
  vemto_platform::TestNetns& host() { return h_; }

 private:
  vemto_platform::TestNetns c_{"roadc"}, g_{"roadg"}, h_{"roadh"};
  std::string why_;
};

// Moves the calling thread into the named namespace for good; the threads it starts afterwards
// live there too.
bool EnterNetns(const std::string& name);

// The gateway peer in G: a TLS listener on 10.88.0.1. A "GET /myvpn?..." request is answered
// with 200 and becomes the PPP far end ("hdlc_framing=no": fast framing) of a TUN device
// 10.77.0.1 peer 10.77.0.2; "GET /ref" is answered with 200 and carries raw IP packets for a
// TUN device 10.78.0.1 peer 10.78.0.2. Each connection runs on a thread of its own until Stop.
class GatewayPeer {
 public:
  ~GatewayPeer() { Stop(); }
  // Starts listening from a thread that enters `netns`; false with the reason in *why.
  bool Start(const std::string& netns, std::string* why);
  void Stop();
  uint16_t port() const { return port_; }
  // The TLS version and cipher of the last connection of a kind ("road", "ref"), empty before one.
  std::string Tls(const std::string& kind);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The host in H: a TCP service on kHostPort. A connection's first byte picks its work: 'u'
// takes kBatch bytes and answers one byte, again and again; 'd' answers each byte it takes with
// kBatch bytes.
class HostService {
 public:
  ~HostService() { Stop(); }
  bool Start(const std::string& netns);
  void Stop();

 private:
  void Serve(int fd);
  vemto_platform::ScopedFd listener_, stop_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

// The reference in C: a TUN device (10.78.0.2, peer 10.78.0.1, route 10.21.0.0/24) and a TLS
// connection to the gateway peer's "/ref"; one thread moves each packet read from the device
// into TLS as it is, and cuts what TLS brings into packets by their IP length for the device.
// TLS as the road's connection negotiated it (`version`, `cipher` in OpenSSL's names).
class ReferencePump {
 public:
  ~ReferencePump() { Stop(); }
  bool Start(const std::string& netns, uint16_t port, const std::string& version, const std::string& cipher,
             std::string* why);
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

// A TCP connection from the calling thread to H's service at `address`.
class TcpFlow {
 public:
  bool Open(const char* address, char mode);
  // 'u': kBatch bytes to H and its answer; 'd': one byte to H and kBatch bytes back.
  bool Batch();

 private:
  vemto_platform::ScopedFd fd_;
  char mode_ = 'u';
  std::vector<char> buffer_ = std::vector<char>(1 << 20, 'r');
};

}  // namespace roadbench
