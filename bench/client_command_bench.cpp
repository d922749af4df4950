// One tunnel-manager command as the client core sends it (fresh loopback connection, one line
// out, one reply line back, the reply reported) against a raw TCP request and reply of the same
// bytes on a fresh connection, in the same run and against the same peer: a plain accepting
// thread (what the core's sender adds) and a started tunnel manager (the whole exchange).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "client/zeph_client_core_base.h"
#include "loopback_pair.h"
#include "platform/testing/test_root.h"
#include "platform/windows.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

const char kRequest[] = "cmd=isWaitUI\n";
const char kReply[] = "result=0&isWaitUI=false\r\n";

class BenchCore : public vemto::clientAPI::ZephClientCoreBase {
 public:
  BenchCore() : ZephClientCoreBase(vemto::clientAPI::client_params_t()) {}
  ~BenchCore() override {
    {
      std::lock_guard<std::mutex> guard(m_tunnelManagerLock);
      m_tunnelManager = nullptr;  // the benchmark stops its own manager
    }
    shutdown();
  }
  using ZephClientCoreBase::sendCommand;
  void useManager(UTunnelManager* manager) {
    std::lock_guard<std::mutex> guard(m_tunnelManagerLock);
    m_tunnelManager = manager;
  }
};

// Standard output goes to /dev/null while it lives: the sender reports every reply there.
class QuietOutput {
 public:
  QuietOutput() : m_saved(dup(1)) {
    fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietOutput() {
    fflush(stdout);
    dup2(m_saved, 1);
    close(m_saved);
  }

 private:
  int m_saved;
};

// A peer that accepts connections one after the other and answers each line with kReply.
class PlainPeer {
 public:
  PlainPeer() {
    SOCKET a, b;
    ConnectedPair(&a, &b);  // starts the socket library for the run
    closesocket(a);
    closesocket(b);
    m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    bind(m_listener, reinterpret_cast<sockaddr*>(&address), length);
    listen(m_listener, 64);
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      for (;;) {
        SOCKET s = accept(m_listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        char buffer[256];
        int n;
        while ((n = recv(s, buffer, sizeof buffer, 0)) > 0)
          if (buffer[n - 1] == '\n') send(s, kReply, static_cast<int>(strlen(kReply)), 0);
        closesocket(s);
      }
    });
  }
  ~PlainPeer() {
    shutdown(m_listener, SD_BOTH);
    closesocket(m_listener);
    m_thread.join();
  }
  USHORT port() const { return m_port; }

 private:
  SOCKET m_listener;
  USHORT m_port = 0;
  std::thread m_thread;
};

// A fresh connection, the request, the reply line, the end: what the core's sender does, with
// plain calls.
bool RawExchange(USHORT port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            send(s, kRequest, static_cast<int>(strlen(kRequest)), 0) == static_cast<int>(strlen(kRequest));
  char buffer[64];
  size_t have = 0;
  while (ok) {
    const int n = recv(s, buffer + have, static_cast<int>(sizeof buffer - have), 0);
    if (n <= 0)
      ok = false;
    else
      have += static_cast<size_t>(n);
    if (have >= 1 && buffer[have - 1] == '\n') break;
    if (have == sizeof buffer) ok = false;
  }
  shutdown(s, SD_BOTH);
  closesocket(s);
  return ok && have == strlen(kReply);
}

UTunnelManager* NamingPort(USHORT port) {
  auto* manager = new UTunnelManager();
  manager->m_strCommandAddress = u"127.0.0.1";
  manager->m_nCommandPort = port;
  return manager;
}

void BM_SendCommandPlainPeer(benchmark::State& state) {
  vemto_platform::TestRoot root;
  PlainPeer peer;
  BenchCore core;
  UAutoRefPtr<UTunnelManager> manager(NamingPort(peer.port()));
  core.useManager(manager.get());
  QuietOutput quiet;
  for (auto _ : state) core.sendCommand(kRequest, strlen(kRequest), false);
}

void BM_RawRequestReplyPlainPeer(benchmark::State& state) {
  PlainPeer peer;
  for (auto _ : state)
    if (!RawExchange(peer.port())) state.SkipWithError("no reply");
}

void BM_SendCommandTunnelManager(benchmark::State& state) {
  vemto_platform::TestRoot root;
  PlainPeer starter;  // starts the socket library
  UAutoRefPtr<UTunnelManager> manager(NamingPort(UTunnelManager::kDefaultCommandPort));
  if (manager->startListener() != 0) {
    state.SkipWithError("the manager did not start");
    return;
  }
  {
    BenchCore core;
    core.useManager(manager.get());
    QuietOutput quiet;
    for (auto _ : state) core.sendCommand(kRequest, strlen(kRequest), false);
  }
  manager->stopListener();
}

void BM_RawRequestReplyTunnelManager(benchmark::State& state) {
  PlainPeer starter;
  UAutoRefPtr<UTunnelManager> manager(NamingPort(UTunnelManager::kDefaultCommandPort));
  if (manager->startListener() != 0) {
    state.SkipWithError("the manager did not start");
    return;
  }
  for (auto _ : state)
    if (!RawExchange(manager->m_nCommandPort)) state.SkipWithError("no reply");
  manager->stopListener();
}

BENCHMARK(BM_SendCommandPlainPeer)->UseRealTime();
BENCHMARK(BM_RawRequestReplyPlainPeer)->UseRealTime();
BENCHMARK(BM_SendCommandTunnelManager)->UseRealTime();
BENCHMARK(BM_RawRequestReplyTunnelManager)->UseRealTime();

}  // namespace
