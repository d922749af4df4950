// The tunnel data path against a raw TLS client: a local client writes to the loopback listener,
// whose tie pumps the bytes over its chain of socket, TLS and tunnel-open request to a TLS echo
// of this program (it answers the tunnel-open request, then echoes), and reads them back; the
// baseline is a plain OpenSSL client to the same echo, sending the same request first. Echo
// throughput at 16 KiB and 1300-byte writes with blocking (0x40F) and overlapped (0x00F) local
// and gateway sockets, a 64-byte round trip, and the set-up of a fresh and of a pooled tie (a
// connection until its first byte comes back).
#include "platform/windows.h"

#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "accept_all_handler.h"
#include "base/crypted_string.h"
#include "channel/http_channel.h"
#include "net/resolve.h"
#include "platform/testing/test_tls_peer.h"
#include "tunnel/ip_server.h"
#include "tunnel/tie_pool.h"

namespace {

using vemto_platform::TestTlsClient;
using vemto_platform::TestTlsPeer;

const char kSuite[] = "TLS_AES_128_GCM_SHA256";
const char kRequest[] = "GET /tunnel?host=127.0.0.1&port=7 HTTP/1.1\r\nHost: gateway\r\n\r\n";
const char kAnswer[] = "HTTP/1.1 200 OK\r\n\r\n";
constexpr size_t kBatch = 65536;  // written, then read back, per iteration: fits the socket buffers

void StartWinsock() { static const vemto::WSAStartuper winsock(2, 2); }

// The gateway's part: the tunnel-open request answered with 200, then an echo. The peer serves
// one connection at a time.
void TunnelEcho(SSL* ssl) {
  std::string head;
  std::vector<unsigned char> b(1 << 16);
  size_t n = 0, written = 0;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (SSL_read_ex(ssl, b.data(), 1, &n) != 1) return;
    head.push_back(static_cast<char>(b[0]));
  }
  if (SSL_write_ex(ssl, kAnswer, sizeof kAnswer - 1, &written) != 1) return;
  while (SSL_read_ex(ssl, b.data(), b.size(), &n) == 1)
    if (SSL_write_ex(ssl, b.data(), n, &written) != 1) break;
}

// A listener whose ties tunnel to the echo with the flags.
struct Listener {
  AcceptAll handler;
  UIPServer server;
  explicit Listener(int echoPort, DWORD flags) {
    StartWinsock();
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
    USetDefaultEventHandler(&handler);
    CString session(u"S1D");
    UCryptedString::EncryptString(session);
    UPropertyList& p = server.m_properties;
    p.setProperty(u"TunnelHost", u"127.0.0.1");
    p.setProperty(u"TunnelPort", echoPort);
    p.setProperty(u"ServerName", u"localhost");
    p.setProperty(u"SessionID", session);
    p.setProperty(u"RemoteHost", u"127.0.0.1");
    p.setProperty(u"RemotePort", 7);
    p.setProperty(u"TunnelTypeInt", 1);
    p.setProperty(u"ChannelConnectionFlags", flags);
    server.m_nTunnelType = 1;
    server.m_nPort = 31000;
    server.setEventHandler(&handler);
  }
  ~Listener() {
    server.Close();
    USetDefaultEventHandler(nullptr);
  }
  bool Open() { return server.Open() == 0; }
};

SOCKET Connect(USHORT port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  const int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  const DWORD timeout = 20000;  // a benchmark that stalls fails instead of hanging
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  return s;
}

bool SendAll(SOCKET s, const BYTE* data, size_t size) {
  while (size > 0) {
    const int n = send(s, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(SOCKET s, BYTE* buffer, size_t bufferSize, size_t size) {
  while (size > 0) {
    const int n = recv(s, reinterpret_cast<char*>(buffer), static_cast<int>(std::min(bufferSize, size)), 0);
    if (n <= 0) return false;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A raw client with its tunnel-open request answered.
bool OpenRaw(TestTlsClient& client) {
  if (!client.ok() || !client.WriteAll(kRequest, sizeof kRequest - 1)) return false;
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (client.ReadSome(&c, 1) != 1) return false;
    head.push_back(c);
  }
  return true;
}

size_t WritesPerBatch(size_t size) { return kBatch / size; }

// Arguments: write size, flags.
void BM_EchoThroughTunnel(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  TestTlsPeer peer(TLS1_3_VERSION, TunnelEcho, kSuite, "", 0);
  Listener l(peer.port, static_cast<DWORD>(state.range(1)));
  if (!l.Open()) return state.SkipWithError("the listener did not start");
  SOCKET s = Connect(l.server.m_nPort);
  std::vector<BYTE> out(size, 'e'), in(1 << 16);
  const size_t batch = WritesPerBatch(size) * size;
  if (!SendAll(s, out.data(), 1) || !ReadAll(s, in.data(), in.size(), 1))
    return state.SkipWithError("the tunnel did not open");
  for (auto _ : state) {
    for (size_t i = 0; i < WritesPerBatch(size); ++i)
      if (!SendAll(s, out.data(), size)) return state.SkipWithError("write");
    if (!ReadAll(s, in.data(), in.size(), batch)) return state.SkipWithError("read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch));
  closesocket(s);
}

void BM_EchoRawTls(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  TestTlsPeer peer(TLS1_3_VERSION, TunnelEcho, kSuite, "", 0);
  TestTlsClient client(peer.port);
  if (!OpenRaw(client)) return state.SkipWithError("the raw client did not connect");
  std::vector<unsigned char> out(size, 'e'), in(1 << 16);
  const size_t batch = WritesPerBatch(size) * size;
  for (auto _ : state) {
    for (size_t i = 0; i < WritesPerBatch(size); ++i)
      if (!client.WriteAll(out.data(), size)) return state.SkipWithError("write");
    for (size_t got = 0; got < batch;) {
      const size_t n = client.ReadSome(in.data(), in.size());
      if (n == 0) return state.SkipWithError("read");
      got += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch));
}

// Argument: flags.
void BM_RoundTrip64Tunnel(benchmark::State& state) {
  TestTlsPeer peer(TLS1_3_VERSION, TunnelEcho, kSuite, "", 0);
  Listener l(peer.port, static_cast<DWORD>(state.range(0)));
  if (!l.Open()) return state.SkipWithError("the listener did not start");
  SOCKET s = Connect(l.server.m_nPort);
  BYTE out[64] = {}, in[64];
  for (auto _ : state)
    if (!SendAll(s, out, sizeof out) || !ReadAll(s, in, sizeof in, sizeof in)) return state.SkipWithError("round trip");
  closesocket(s);
}

void BM_RoundTrip64RawTls(benchmark::State& state) {
  TestTlsPeer peer(TLS1_3_VERSION, TunnelEcho, kSuite, "", 0);
  TestTlsClient client(peer.port);
  if (!OpenRaw(client)) return state.SkipWithError("the raw client did not connect");
  unsigned char out[64] = {}, in[64];
  for (auto _ : state) {
    if (!client.WriteAll(out, sizeof out)) return state.SkipWithError("write");
    for (size_t got = 0; got < sizeof in;) {
      const size_t n = client.ReadSome(in + got, sizeof in - got);
      if (n == 0) return state.SkipWithError("read");
      got += n;
    }
  }
}

// A connection until its first byte comes back through a tie the listener makes for it: the
// verified accept opens the tunnel (TLS handshake and tunnel-open request) before the accept.
void BM_SetupFreshTie(benchmark::State& state) {
  TestTlsPeer peer(TLS1_3_VERSION, TunnelEcho, kSuite, "", 0);
  BYTE b = 'x';
  for (auto _ : state) {
    state.PauseTiming();
    auto l = std::make_unique<Listener>(peer.port, 0x40F);
    if (!l->Open()) return state.SkipWithError("the listener did not start");
    state.ResumeTiming();
    SOCKET s = Connect(l->server.m_nPort);
    if (!SendAll(s, &b, 1) || !ReadAll(s, &b, 1, 1)) return state.SkipWithError("first byte");
    state.PauseTiming();
    closesocket(s);
    l.reset();
    state.ResumeTiming();
  }
}

// The same with a tie from the pool. The first connection gets a tie of the listener's own, which
// the sweep deletes once that connection ended; a later one, within 5 minutes, takes a tie from
// the pool, and each one after it the same tie again once the sweep gave it back.
void BM_SetupPooledTie(benchmark::State& state) {
  TestTlsPeer peer(TLS1_3_VERSION, TunnelEcho, kSuite, "", 0);
  AcceptAll handler;
  UTiePoolManager::setInstance(new UTiePoolManager(&handler));
  {
    Listener l(peer.port, 0x40F);
    if (!l.Open()) return state.SkipWithError("the listener did not start");
    BYTE b = 'x';
    // One connection until its first byte came back, ended with a reset (the tie's tunnel may keep
    // its gateway connection), then a sweep.
    auto connection = [&](bool timed) {
      SOCKET s = Connect(l.server.m_nPort);
      const bool ok = SendAll(s, &b, 1) && ReadAll(s, &b, 1, 1);
      if (timed) state.PauseTiming();
      linger reset{1, 0};
      setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
      closesocket(s);
      for (int i = 0; i < 5000 && l.server.getActiveConnectionNumber() > 0; ++i) Sleep(1);
      Sleep(1100);
      if (timed) state.ResumeTiming();
      return ok;
    };
    if (!connection(false) || !connection(false)) return state.SkipWithError("the first connections failed");
    for (auto _ : state)
      if (!connection(true)) return state.SkipWithError("first byte");
  }
  UTiePoolManager::setInstance(nullptr);
}

BENCHMARK(BM_EchoThroughTunnel)
    ->Args({16384, 0x40F})
    ->Args({1300, 0x40F})
    ->Args({16384, 0x00F})
    ->Args({1300, 0x00F})
    ->UseRealTime();
BENCHMARK(BM_EchoRawTls)->Arg(16384)->Arg(1300)->UseRealTime();
BENCHMARK(BM_RoundTrip64Tunnel)->Arg(0x40F)->Arg(0x00F)->UseRealTime();
BENCHMARK(BM_RoundTrip64RawTls)->UseRealTime();
BENCHMARK(BM_SetupFreshTie)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SetupPooledTie)->UseRealTime()->Iterations(5);

}  // namespace
