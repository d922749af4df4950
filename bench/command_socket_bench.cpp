// The "isWaitUI" round trip over a started tunnel manager's command socket, against a raw TCP
// request and reply of the same bytes on loopback answered by a plain reading thread, in the
// same run. The client is the same blocking socket code for both; the ratio of the two times is
// what the command reader, the parse and the dispatch add.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "loopback_pair.h"
#include "platform/windows.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

const char kRequest[] = "cmd=isWaitUI\n";
const char kReply[] = "result=0&isWaitUI=false\r\n";

// Sends the request and reads up to the reply's "\r\n": false when the connection ended.
bool RoundTrip(SOCKET s) {
  if (send(s, kRequest, static_cast<int>(strlen(kRequest)), 0) != static_cast<int>(strlen(kRequest))) return false;
  char buffer[64];
  size_t have = 0;
  for (;;) {
    const int n = recv(s, buffer + have, static_cast<int>(sizeof buffer - have), 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
    if (have >= 2 && buffer[have - 2] == '\r' && buffer[have - 1] == '\n') return have == strlen(kReply);
    if (have == sizeof buffer) return false;
  }
}

SOCKET ConnectLoopback(USHORT port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  const int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return s;
}

void BM_CommandSocketIsWaitUI(benchmark::State& state) {
  SOCKET a, b;
  ConnectedPair(&a, &b);  // starts the socket library for the run
  closesocket(a);
  closesocket(b);
  std::unique_ptr<UTunnelManager> manager(new UTunnelManager());
  if (manager->startListener() != 0) {
    state.SkipWithError("the manager did not start");
    return;
  }
  SOCKET client = ConnectLoopback(manager->m_nCommandPort);
  for (auto _ : state)
    if (!RoundTrip(client)) state.SkipWithError("no reply");
  closesocket(client);
  manager->stopListener();
}

void BM_RawTcpRequestReply(benchmark::State& state) {
  SOCKET client, server;
  ConnectedPair(&client, &server);
  std::thread peer([server] {
    char buffer[256];
    for (;;) {
      const int n = recv(server, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (buffer[n - 1] == '\n') send(server, kReply, static_cast<int>(strlen(kReply)), 0);
    }
    closesocket(server);
  });
  for (auto _ : state)
    if (!RoundTrip(client)) state.SkipWithError("no reply");
  shutdown(client, SD_SEND);
  peer.join();
  closesocket(client);
}

BENCHMARK(BM_CommandSocketIsWaitUI)->UseRealTime();
BENCHMARK(BM_RawTcpRequestReply)->UseRealTime();

}  // namespace
