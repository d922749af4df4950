// The DTLS channel beside a bare client of the crypto library, in one run: 1300-byte datagrams
// sent and echoed back, one round trip an iteration, against one DTLS echo server on loopback
// that runs in this program. Both clients go over the same datagram BIO of the platform's
// sockets, so the difference is the channel's own work (its socket object, counters and checks).
#include "platform/openssl_dgram.h"

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "channel/dtls_channel.h"
#include "net/resolve.h"

namespace {

constexpr int kDatagram = 1300;

// A self-signed certificate and key for the echo server, made once with the command-line tool.
std::string CertDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vemto-dtls-bench-XXXXXX";
    std::string d = mkdtemp(tmpl);
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench -days 1 -keyout " + d +
                                "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
    if (system(command.c_str()) != 0) abort();
    return d;
  }();
  return dir;
}

// Echoes every record back to the client of the moment; one client after the other, each until
// its close alert. Returns the port; the server runs for the program's life.
USHORT StartEchoServer() {
  static const vemto::WSAStartuper winsock(2, 2);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  SSL_CTX* ctx = SSL_CTX_new(DTLS_server_method());
  SSL_CTX_use_certificate_file(ctx, (CertDir() + "/cert.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, (CertDir() + "/key.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_read_ahead(ctx, 1);
  std::thread([s, ctx] {
    std::vector<char> buffer(16384);
    for (;;) {
      SSL* ssl = SSL_new(ctx);
      BIO* bio = BIO_new_dgram(s, BIO_NOCLOSE);
      SSL_set_bio(ssl, bio, bio);
      if (SSL_accept(ssl) == 1) {
        for (int n; (n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))) > 0;) SSL_write(ssl, buffer.data(), n);
      }
      SSL_free(ssl);
    }
  }).detach();
  return ntohs(address.sin_port);
}

USHORT EchoPort() {
  static const USHORT port = StartEchoServer();
  return port;
}

void BM_Channel(benchmark::State& state) {
  UDTLSChannel channel;
  UPropertyList list;
  list.setProperty(u"TunnelHost", u"127.0.0.1");
  list.setProperty(u"TunnelPort", static_cast<DWORD>(EchoPort()));
  list.setProperty(u"dtls_v1_2_supported", u"1");
  list.setProperty(u"CheckServerSSLCertificate", u"0");
  channel.setProperties(&list);
  if (channel.Open() != 0) {
    state.SkipWithError("the channel did not open");
    return;
  }
  std::vector<BYTE> out(kDatagram, 'd'), in(16384);
  for (auto _ : state) {
    channel.Write(out.data(), 0, kDatagram);
    for (int got = 0; got < kDatagram;) {
      const int n = channel.Read(in.data(), static_cast<int>(in.size()));
      if (n <= 0) {
        state.SkipWithError("no echo");
        return;
      }
      got += n;
    }
  }
  channel.shutdown(SD_BOTH);
  channel.Close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDatagram);
}

void BM_BareClient(benchmark::State& state) {
  const USHORT port = EchoPort();  // starts Winsock too
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL* ssl = SSL_new(ctx);
  // The channel's link MTU, so that both send the same records.
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl, 1280);
  BIO* bio = BIO_new_dgram(s, BIO_NOCLOSE);
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &address);
  SSL_set_bio(ssl, bio, bio);
  if (SSL_connect(ssl) != 1) {
    state.SkipWithError("the bare client did not connect");
  } else {
    std::vector<char> out(kDatagram, 'd'), in(16384);
    for (auto _ : state) {
      SSL_write(ssl, out.data(), kDatagram);
      for (int got = 0; got < kDatagram;) {
        const int n = SSL_read(ssl, in.data(), static_cast<int>(in.size()));
        if (n <= 0) {
          state.SkipWithError("no echo");
          break;
        }
        got += n;
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  closesocket(s);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDatagram);
}

BENCHMARK(BM_BareClient)->Name("DTLS/bare_client/1300")->UseRealTime();
BENCHMARK(BM_Channel)->Name("DTLS/channel_0x080/1300")->UseRealTime();

}  // namespace
