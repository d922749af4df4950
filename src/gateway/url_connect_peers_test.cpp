/*
 * Provides the real network peers for the URL connection tests. It starts and stops an nginx
 * server with four sites and a Squid proxy, each held in a file-scope pointer, and forwards port,
 * file and log queries to them. Those queries assume the matching Start ran and its Stop has not.
 * It also offers a loopback port with no listener and a silent peer, whose accept loop runs on its
 * own thread until StopSilentPeer stops it and joins it.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "gateway/url_connect_test_peers.h"
#include "platform/testing/test_nginx.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_squid.h"

namespace url_connect_testing {
namespace {

std::unique_ptr<vemto_platform::TestNginx> g_web;
std::unique_ptr<vemto_platform::TestSquid> g_squid;

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back. On
// failure it returns 0 and leaves *fd open for the caller to close.
int BoundLoopback(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

struct SilentPeer {
  int listener = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
};
std::unique_ptr<SilentPeer> g_silent;

}  // namespace

std::string StartWeb() {
  const vemto_platform::TestPki& pki = vemto_platform::TestPki::Get();
  g_web.reset(new vemto_platform::TestNginx({{"valid", &pki.server, ""},
                                             {"expired", &pki.expiredServer, ""},
                                             {"selfsigned", &pki.selfSignedServer, ""},
                                             {"plain", nullptr, ""}}));
  return g_web->skipReason();
}
void StopWeb() { g_web.reset(); }
int WebPort(const std::string& site) { return g_web->port(site); }
std::string WebDir() { return g_web->wwwDir(); }
void WebWrite(const std::string& name, const std::string& bytes) { g_web->WriteFile(name, bytes); }
int WebCount(const std::string& text, int expected) { return g_web->CountRequests(text, expected); }
void TrustTestRoot(const std::string& rootPath) {
  vemto_platform::AddToMachineStore(u"Root", vemto_platform::TestPki::Get().root.cert.get(), rootPath);
}

std::string StartSquid(const std::map<std::string, std::string>& accounts) {
  g_squid.reset(new vemto_platform::TestSquid(accounts));
  return g_squid->skipReason();
}
void StopSquid() { g_squid.reset(); }
int SquidPort() { return g_squid->port(); }
std::string SquidLog() { return g_squid->accessLog(); }

// The socket is bound but never listens, and it is closed at once, so a connect to this port is
// refused.
int ClosedPort() {
  int fd = -1;
  const int port = BoundLoopback(&fd);
  close(fd);
  return port;
}

int StartSilentPeer() {
  g_silent.reset(new SilentPeer);
  SilentPeer* peer = g_silent.get();
  peer->port = BoundLoopback(&peer->listener);
  listen(peer->listener, 8);
  peer->thread = std::thread([peer] {
    std::vector<int> open;
    while (!peer->stop) {
      const int fd = accept(peer->listener, nullptr, nullptr);
      if (fd < 0) break;
      // Accepted sockets stay open until stop, so the client sees neither a close nor a reset,
      // only silence.
      open.push_back(fd);
      char buffer[2048];
      // Only one recv is made per connection, so "/stall" must appear in the first 2048 bytes of
      // the request.
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n > 0 && std::string(buffer, static_cast<size_t>(n)).find("/stall") != std::string::npos) {
        // The head promises 5000 body bytes but only "ab" follows, so a reader waits for the rest.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nab";
        (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      }
    }
    for (int fd : open) close(fd);
  });
  return peer->port;
}

void StopSilentPeer() {
  if (!g_silent) return;
  g_silent->stop = true;
  // The shutdown makes the blocked accept fail, which ends the loop; without it, join would wait
  // for another connection.
  shutdown(g_silent->listener, SHUT_RDWR);
  g_silent->thread.join();
  close(g_silent->listener);
  g_silent.reset();
}

}  // namespace url_connect_testing
