/*
 * Builds the Linux side of the road benchmark: three network namespaces joined by veth pairs with
 * forwarding in the gateway's (Road), a TLS gateway peer that answers an HTTP request by opening a
 * TUN device of its own, a host service that sinks or sources TCP batches, a reference pump
 * between a client-side TUN device and TLS, and the measured TCP flow. The gateway peer's
 * connections and the reference pump both move packets with TlsTunPump, a one-thread poll loop
 * over the TLS socket, a TUN device and a stop eventfd; on road connections a TunFarEnd adds PPP
 * framing. Each service's thread enters its namespace with setns and reports through an atomic
 * that the caller spins on. Stopping writes the service's eventfd and then joins its threads. A
 * flow batch is kBatch bytes plus a one-byte reply, so each batch crosses the whole path before
 * the next one starts.
 */
#include "vpn_road_bench_linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/ras/tun_device.h"
#include "ipv4_address.h"
#include "platform/testing/test_tls_peer.h"
#include "ppp_far_end.h"

namespace roadbench {
namespace {

using vemto_platform::ScopedFd;
using vemto_platform::TunDevice;

// Unsent bytes toward TLS; ReadTun stops filling it once less than one maximum packet or frame is
// free.
constexpr size_t kOutBuffer = 1 << 20;
// In raw mode, TLS bytes collect here until CutRaw finds whole packets in them.
constexpr size_t kInBuffer = 256 * 1024;
constexpr size_t kPacketMax = 65536;
// Ending a batch after 64 packets returns control to poll, so the socket side is served between
// batches.
constexpr int kTunBatch = 64;  // packets taken from the device per wake-up

// The result is in network byte order; if the text does not parse, a stays 0.
uint32_t Ipv4(const char* dotted) {
  uint32_t a = 0;
  inet_pton(AF_INET, dotted, &a);
  return a;
}

// The output is discarded; the result is true only when the shell command exits with status 0.
bool Run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A TUN device of the calling thread's namespace with the point-to-point pair.
bool MakeTun(TunDevice* tun, const char* name, const char* local, const char* peer) {
  // The steps run in order and stop at the first failure; the device MTU is 1500.
  return tun->Open(name) == 0 && tun->Configure(1500, "road bench") == 0 &&
         tun->AddIpv4PointToPoint(Ipv4(local), Ipv4(peer)) == 0;
}

// Bytes of TLS until the end of an HTTP head; what came after it stays in *rest.
bool ReadHead(SSL* ssl, std::string* head, std::string* rest) {
  char b[4096];
  while (head->find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, b, sizeof b);
    // If the stream ends or fails before the blank line arrives, the result is false.
    if (n <= 0) return false;
    head->append(b, static_cast<size_t>(n));
  }
  // For example, if the first read returns "HTTP/1.0 200 OK\r\n\r\nXY", head keeps everything up
  // to and including the blank line and rest gets "XY". The pump later treats those bytes as the
  // start of the stream.
  const size_t end = head->find("\r\n\r\n") + 4;
  *rest = head->substr(end);
  head->resize(end);
  return true;
}

// A PPP far end whose IP packets go to a TUN device.
class TunFarEnd : public bench::PppFarEnd {
 public:
  TunFarEnd(vemto_platform::ppp::Framing framing, TunDevice* tun)
      : PppFarEnd(framing, kLocal, kPeer), tun_(tun) {}

 protected:
  void OnIpPacket(const uint8_t* packet, size_t length) override { tun_->Write(packet, length); }

 private:
  static constexpr uint8_t kLocal[4] = {10, 77, 0, 1};
  static constexpr uint8_t kPeer[4] = {10, 77, 0, 2};
  TunDevice* tun_;
};

// Moves packets between a TUN device and a TLS connection over a non-blocking socket, on the
// calling thread until the stop event or the connection's end: raw (each packet as it is, cut
// on the way in by its IP length), or framed by a PPP far end, which first negotiates.
class TlsTunPump {
 public:
  // The pump does not own ssl, fd, tun, stop or ppp; it allocates only its three buffers.
  TlsTunPump(SSL* ssl, int fd, TunDevice* tun, int stop, TunFarEnd* ppp)
      : ssl_(ssl), fd_(fd), tun_(tun), stop_(stop), ppp_(ppp), out_(new uint8_t[kOutBuffer]),
        in_(new uint8_t[kInBuffer]), packet_(new uint8_t[kPacketMax]) {}

  // early holds the bytes read past the HTTP head; they are fed before the loop starts so no
  // stream bytes are lost.
  void Run(const std::string& early) {
    // Partial writes let SSL_write report fewer bytes than asked, which Flush adds to start_. The
    // moving-buffer mode allows a retried write to pass a different pointer.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A non-blocking socket makes the SSL calls return WANT_READ or WANT_WRITE instead of stalling
    // the loop. TCP_NODELAY sends small frames at once.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (ppp_) {
      // Start and Answer put PPP control bytes into control_, and TakeControl moves them into out_
      // on the first round.
      ppp_->Start(&control_);
      ppp_->Feed(reinterpret_cast<const uint8_t*>(early.data()), early.size());
      ppp_->Answer(&control_);
    } else {
      memcpy(in_.get(), early.data(), early.size());
      have_ = early.size();
      CutRaw();
    }
    for (;;) {
      TakeControl();
      if (!Flush()) return;
      // Until PPP negotiation completes, the TUN device is not polled, so IP packets wait in the
      // device instead of being framed early.
      const bool carries = !ppp_ || ppp_->negotiated();
      // POLLOUT is requested only while a write is blocked. TUN reads pause during that time, so
      // out_ does not grow behind a pending retry.
      pollfd fds[3] = {{fd_, static_cast<short>(POLLIN | (blocked_ ? POLLOUT : 0)), 0},
                       {stop_, POLLIN, 0},
                       {tun_->fd(), static_cast<short>(carries && !blocked_ ? POLLIN : 0), 0}};
      if (poll(fds, 3, -1) < 0 && errno != EINTR) return;
      // Any event on the stop eventfd ends the pump, even if unsent bytes remain.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLOUT) blocked_ = false;
      // Hangup and error events also go to ReadTls, which returns false when the connection ends.
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadTls()) return;
      if (fds[2].revents & POLLIN) ReadTun();
    }
  }

 private:
  // Control packets to send go behind what waits, unless a write waits to be repeated.
  void TakeControl() {
    // Control bytes are appended only as a whole and only when no write is blocked. If they do not
    // fit, they wait for a later round.
    if (control_.empty() || blocked_ || kOutBuffer - end_ < control_.size()) return;
    memcpy(out_.get() + end_, control_.data(), control_.size());
    end_ += control_.size();
    control_.clear();
  }

  // Sends out_ from start_ to end_ and returns false only on a TLS error other than WANT_WRITE.
  // The offsets reset to 0 only once everything is sent; a blocked remainder keeps its place.
  bool Flush() {
    while (!blocked_ && end_ > start_) {
      const int n = SSL_write(ssl_, out_.get() + start_, static_cast<int>(end_ - start_));
      if (n > 0) {
        start_ += static_cast<size_t>(n);
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) return false;
      blocked_ = true;  // the same bytes go again once the socket takes more
    }
    if (start_ == end_) start_ = end_ = 0;
    return true;
  }

  void ReadTun() {
    for (int i = 0; i < kTunBatch; ++i) {
      if (ppp_) {
        // The batch stops when a maximum-size frame no longer fits, leaving the remaining packets
        // in the device for the next wake-up.
        if (kOutBuffer - end_ < ppp_->FrameMax(kPacketMax)) return;
        const ssize_t n = tun_->Read(packet_.get(), kPacketMax);
        if (n <= 0) return;
        // A version nibble of 6 selects the IPv6 PPP protocol; any other value is framed as IPv4.
        const uint16_t protocol = (packet_[0] >> 4) == 6 ? vemto_platform::ppp::kProtoIpv6 : vemto_platform::ppp::kProtoIpv4;
        end_ += ppp_->FrameInto(protocol, packet_.get(), static_cast<size_t>(n), out_.get() + end_);
      } else {
        // Raw mode reads straight into out_, without a pass through packet_.
        if (kOutBuffer - end_ < kPacketMax) return;
        const ssize_t n = tun_->Read(out_.get() + end_, kPacketMax);
        if (n <= 0) return;
        end_ += static_cast<size_t>(n);
      }
    }
  }

  // What TLS holds; false at its end.
  bool ReadTls() {
    for (;;) {
      const int n = SSL_read(ssl_, in_.get() + have_, static_cast<int>(kInBuffer - have_));
      if (n <= 0) {
        const int error = SSL_get_error(ssl_, n);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
      }
      if (ppp_) {
        ppp_->Feed(in_.get(), static_cast<size_t>(n));
        ppp_->Answer(&control_);
      } else {
        have_ += static_cast<size_t>(n);
        CutRaw();
      }
    }
  }

  // Raw cutting needs 20 bytes before it reads a length. The length comes from bytes 2–3 for IPv4,
  // or from bytes 4–5 plus 40 for IPv6. For example, with have_ 1600 and a first packet of 1500,
  // that packet is written and at becomes 1500. The next 100 bytes announce another 1500, so the
  // loop stops, 100 bytes move to the front and have_ becomes 100.
  void CutRaw() {
    size_t at = 0;
    while (have_ - at >= 20) {
      const uint8_t* p = in_.get() + at;
      const size_t length = (p[0] >> 4) == 6 ? 40 + static_cast<size_t>(p[4] << 8 | p[5]) : static_cast<size_t>(p[2] << 8 | p[3]);
      if (have_ - at < length) break;
      if (length >= 20) tun_->Write(p, length);
      // A length under 20 would not move past the header it came from, so at least 20 bytes are
      // always skipped.
      at += std::max<size_t>(length, 20);
    }
    memmove(in_.get(), in_.get() + at, have_ - at);
    have_ -= at;
  }

  SSL* ssl_;
  int fd_;
  TunDevice* tun_;
  int stop_;
  TunFarEnd* ppp_;
  std::unique_ptr<uint8_t[]> out_;
  size_t start_ = 0, end_ = 0;
  // Set after WANT_WRITE and cleared when poll reports POLLOUT.
  bool blocked_ = false;
  std::unique_ptr<uint8_t[]> in_;
  size_t have_ = 0;
  std::unique_ptr<uint8_t[]> packet_;
  std::vector<uint8_t> control_;
};

}  // namespace

// If any namespace reports a skip reason, it becomes why_ and setup stops. An empty why_
// afterwards means the namespaces are ready.
Road::Road() {
  for (vemto_platform::TestNetns* ns : {&c_, &g_, &h_}) {
    if (!ns->skipReason().empty()) {
      why_ = ns->skipReason();
      return;
    }
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    why_ = "/dev/net/tun is missing";
    return;
  }
  const std::string G = g_.name();
  const std::pair<vemto_platform::TestNetns*, std::string> steps[] = {
      {&c_, "link add rc type veth peer name rg netns " + G},
      {&c_, "addr add 10.88.0.2/24 dev rc"},
      {&c_, "link set rc up"},
      {&g_, "addr add 10.88.0.1/24 dev rg"},
      {&g_, "link set rg up"},
      {&g_, "link add gh type veth peer name hg netns " + h_.name()},
      {&g_, "addr add 10.20.0.1/24 dev gh"},
      {&g_, "addr add 10.21.0.1/24 dev gh"},
      {&g_, "link set gh up"},
      {&h_, "addr add 10.20.0.2/24 dev hg"},
      {&h_, "addr add 10.21.0.2/24 dev hg"},
      {&h_, "link set hg up"},
      {&h_, "route add default via 10.20.0.1"},
  };
  for (const auto& step : steps) {
    if (!step.first->ip(step.second)) {
      why_ = "setup failed: ip " + step.second;
      return;
    }
  }
  // Turns on forwarding and turns off reverse-path filtering in G. If this fails, why_ is set even
  // though the links already exist.
  if (!Run("ip netns exec " + G +
           " sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0"))
    why_ = "forwarding in the gateway's namespace could not be set";
}

// Moves only the calling thread into the namespace named under /run/netns, and the thread stays
// there afterwards. The descriptor closes on return.
bool EnterNetns(const std::string& name) {
  ScopedFd target(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  return target && setns(target.get(), CLONE_NEWNET) == 0;
}

// ---------------------------------------------------------------------------- the gateway peer

struct GatewayPeer::Impl {
  SSL_CTX* ctx = nullptr;
  ScopedFd listener, stop;
  std::mutex lock;
  // Maps "road" or "ref" to "version cipher"; Tls reads it under lock.
  std::map<std::string, std::string> tls;
  // Holds one thread per accepted connection; Stop joins them.
  std::vector<std::thread> connections;

  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }

  // Owns fd through ScopedFd. "GET /myvpn?" gets the road TUN device and a PPP far end, "GET /ref
  // " gets a raw pump, and any other request is closed unanswered. The TUN device lasts only as
  // long as the pump runs.
  void Serve(int fd) {
    pthread_setname_np(pthread_self(), "gateway-peer");
    ScopedFd socket(fd);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string head, rest;
    if (SSL_accept(ssl) == 1 && ReadHead(ssl, &head, &rest)) {
      const bool road = head.rfind("GET /myvpn?", 0) == 0;
      const bool ref = head.rfind("GET /ref ", 0) == 0;
      TunDevice tun;
      const bool made = road ? MakeTun(&tun, "groad%d", "10.77.0.1", "10.77.0.2")
                             : ref && MakeTun(&tun, "gref%d", "10.78.0.1", "10.78.0.2");
      static const char kAnswer[] = "HTTP/1.0 200 OK\r\n\r\n";
      if (made && SSL_write(ssl, kAnswer, sizeof kAnswer - 1) > 0) {
        {
          std::lock_guard<std::mutex> guard(lock);
          // Recorded only after a successful answer, so World can read it once the first dial has
          // connected.
          tls[road ? "road" : "ref"] = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
        }
        // "hdlc_framing=no" anywhere in the head selects fast framing; otherwise HDLC is used.
        const auto framing = head.find("hdlc_framing=no") != std::string::npos ? vemto_platform::ppp::Framing::kFast
                                                                                 : vemto_platform::ppp::Framing::kHdlc;
        std::unique_ptr<TunFarEnd> far(road ? new TunFarEnd(framing, &tun) : nullptr);
        TlsTunPump(ssl, fd, &tun, stop.get(), far.get()).Run(rest);
      }
    }
    SSL_free(ssl);
  }

  // Loops until the stop eventfd is readable; a failed accept is skipped, and new threads are
  // added under lock.
  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      const int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> guard(lock);
      connections.emplace_back([this, fd] { Serve(fd); });
    }
  }
};

bool GatewayPeer::Start(const std::string& netns, std::string* why) {
  // Ignoring SIGPIPE makes writes to a closed peer return errors instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  impl_ = std::make_shared<Impl>();
  Impl& s = *impl_;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  vemto_platform::MakeLocalhostIdentity(&key, &cert);
  s.ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(s.ctx, cert);
  SSL_CTX_use_PrivateKey(s.ctx, key);
  // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so the local
  // ones are freed here.
  X509_free(cert);
  EVP_PKEY_free(key);
  // Nothing reads this eventfd, so after Stop writes to it, it stays readable for the accept loop
  // and every pump.
  s.stop.reset(eventfd(0, EFD_CLOEXEC));
  // The listener is made in G by a thread of its own, which then accepts.
  std::atomic<int> ready{0};
  // ready is captured by reference; that is sound because Start waits until it leaves 0, and the
  // thread does not touch it afterwards.
  thread_ = std::thread([this, netns, &ready] {
    if (!EnterNetns(netns)) {
      ready = -1;
      return;
    }
    Impl& s = *impl_;
    s.listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel choose; getsockname reads the chosen port back into port_.
    sockaddr_in at = bench::Ipv4SocketAddress("10.88.0.1", 0);
    socklen_t length = sizeof at;
    if (bind(s.listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(s.listener.get(), 8) != 0 ||
        getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      ready = -1;
      return;
    }
    port_ = ntohs(at.sin_port);
    ready = 1;
    s.Accept();
  });
  while (ready == 0) usleep(1000);
  if (ready < 0) {
    *why = "the gateway peer could not listen in its namespace";
    Stop();
    return false;
  }
  return true;
}

void GatewayPeer::Stop() {
  if (!impl_) return;
  // The write wakes the accept loop and all pumps. The accept thread is joined first, so
  // connections gets no new threads while they are joined.
  const uint64_t one = 1;
  if (write(impl_->stop.get(), &one, sizeof one) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  for (std::thread& t : impl_->connections) t.join();
  impl_.reset();
}

std::string GatewayPeer::Tls(const std::string& kind) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  // Asking for a kind not yet recorded inserts it and returns an empty string.
  return impl_->tls[kind];
}

// ---------------------------------------------------------------------------- the host service

bool HostService::Start(const std::string& netns) {
  stop_.reset(eventfd(0, EFD_CLOEXEC));
  std::atomic<int> ready{0};
  thread_ = std::thread([this, netns, &ready] {
    if (!EnterNetns(netns)) {
      ready = -1;
      return;
    }
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in at = bench::Ipv4SocketAddress("0.0.0.0", kHostPort);
    if (bind(listener_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(listener_.get(), 8) != 0) {
      ready = -1;
      return;
    }
    ready = 1;
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> guard(lock_);
      // Accepted sockets are kept so Stop can shut them down.
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  });
  while (ready == 0) usleep(1000);
  return ready > 0;
}

// The first byte picks the mode. 'u' receives kBatch bytes and answers 'k'; any other value waits
// for one byte, then sends kBatch bytes of 'h'. Stop closes the socket, not this method.
void HostService::Serve(int fd) {
  pthread_setname_np(pthread_self(), "host-service");
  std::vector<char> buffer(1 << 20, 'h');
  char mode = 0;
  if (recv(fd, &mode, 1, MSG_WAITALL) != 1) return;
  for (;;) {
    if (mode == 'u') {
      for (size_t got = 0; got < kBatch;) {
        const ssize_t n = recv(fd, buffer.data(), std::min(buffer.size(), kBatch - got), 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (send(fd, "k", 1, MSG_NOSIGNAL) != 1) return;
    } else {
      char c;
      if (recv(fd, &c, 1, MSG_WAITALL) != 1) return;
      for (size_t sent = 0; sent < kBatch;) {
        const ssize_t n = send(fd, buffer.data(), std::min(buffer.size(), kBatch - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    }
  }
}

// The accept thread stops first. Shutting down every accepted socket then makes blocked recv and
// send calls return, so the serve threads can end before the descriptors are closed.
void HostService::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  if (write(stop_.get(), &one, sizeof one) < 0) {
  }
  thread_.join();
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : connections_) t.join();
  for (int fd : open_) close(fd);
  open_.clear();
  connections_.clear();
}

// ---------------------------------------------------------------------------- the reference pump

struct ReferencePump::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ScopedFd socket, stop;
  TunDevice tun;
  std::string rest;
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

bool ReferencePump::Start(const std::string& netns, uint16_t port, const std::string& version,
                          const std::string& cipher, std::string* why) {
  impl_ = std::make_shared<Impl>();
  Impl& s = *impl_;
  if (!MakeTun(&s.tun, "vref%d", "10.78.0.2", "10.78.0.1") ||
      !Run("ip -n " + netns + " route replace 10.21.0.0/24 dev " + s.tun.name())) {
    *why = "the reference's TUN device could not be made";
    return false;
  }
  s.ctx = SSL_CTX_new(TLS_client_method());
  // The version and cipher come from the gateway's "road" record. TLSv1.3 sets a minimum and the
  // suites, any other non-empty version caps at 1.2 with a cipher list, and an empty one keeps the
  // defaults.
  if (version == "TLSv1.3") {
    SSL_CTX_set_min_proto_version(s.ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(s.ctx, cipher.c_str());
  } else if (!version.empty()) {
    SSL_CTX_set_max_proto_version(s.ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(s.ctx, cipher.c_str());
  }
  s.socket.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = bench::Ipv4SocketAddress("10.88.0.1", port);
  if (connect(s.socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    *why = "the reference could not reach the gateway peer";
    return false;
  }
  s.ssl = SSL_new(s.ctx);
  SSL_set_fd(s.ssl, s.socket.get());
  static const char kRequest[] = "GET /ref HTTP/1.0\r\nHost: gateway\r\n\r\n";
  std::string head;
  if (SSL_connect(s.ssl) != 1 || SSL_write(s.ssl, kRequest, sizeof kRequest - 1) <= 0 ||
      !ReadHead(s.ssl, &head, &s.rest) || head.find(" 200 ") == std::string::npos) {
    *why = "the reference's tunnel did not open";
    return false;
  }
  s.stop.reset(eventfd(0, EFD_CLOEXEC));
  // The thread holds its own reference to Impl.
  std::shared_ptr<Impl> self = impl_;
  thread_ = std::thread([self] {
    pthread_setname_np(pthread_self(), "reference-pump");
    // Bytes read past the head go to the raw cutter first.
    TlsTunPump(self->ssl, self->socket.get(), &self->tun, self->stop.get(), nullptr).Run(self->rest);
  });
  return true;
}

void ReferencePump::Stop() {
  // If Start failed before the thread began, Stop only drops impl_.
  if (!impl_) return;
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (write(impl_->stop.get(), &one, sizeof one) < 0) {
    }
    thread_.join();
  }
  impl_.reset();
}

// ---------------------------------------------------------------------------- the flow

bool TcpFlow::Open(const char* address, char mode) {
  mode_ = mode;
  fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval timeout = {20, 0};  // a flow that stalls fails instead of hanging
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const sockaddr_in to = bench::Ipv4SocketAddress(address, kHostPort);
  // The mode byte sent last is the first thing HostService::Serve reads.
  return fd_ && connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
         send(fd_.get(), &mode, 1, MSG_NOSIGNAL) == 1;
}

// Each upward batch sends kBatch bytes and waits for 'k'. A downward batch sends 'g' and then
// receives kBatch bytes. On a timeout or a closed connection, the result is false.
bool TcpFlow::Batch() {
  char c = 'g';
  if (mode_ == 'u') {
    for (size_t sent = 0; sent < kBatch;) {
      const ssize_t n = send(fd_.get(), buffer_.data(), std::min(buffer_.size(), kBatch - sent), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return recv(fd_.get(), &c, 1, MSG_WAITALL) == 1;
  }
  if (send(fd_.get(), &c, 1, MSG_NOSIGNAL) != 1) return false;
  for (size_t got = 0; got < kBatch;) {
    const ssize_t n = recv(fd_.get(), buffer_.data(), std::min(buffer_.size(), kBatch - got), 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace roadbench
