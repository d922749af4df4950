// The tunnel manager's statistics pass (UTunnelManager::UpdateStats) over 10, 100 and 200
// loopback listeners with 10 connected ties each: every pass asks each listener for its traffic
// delta (which walks its ties' statistics) and adds it into the per-resource totals. The time
// per tie should stay flat as the listeners grow.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/crypted_string.h"
#include "channel/channel.h"
#include "net/resolve.h"
#include "platform/windows.h"
#include "tunnel/ip_server.h"
#include "tunnel/tie.h"
#include "tunnel/tie_pool.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

// The wait loop polls until each listener reports this many active connections, and the counters
// multiply the listener count by it: 100 listeners give 1000 ties.
constexpr int kTiesPerListener = 10;

// The function-local static starts Winsock 2.2 on the first call and keeps it for the program's
// life, so every run can call this.
void StartWinsock() { static const vemto::WSAStartuper winsock(2, 2); }

// The tunnel side of a bench tie: opens at once (the verified accept of a first connection
// opens it before the connection is taken).
class BenchChannel : public IUChannelImpl {
 public:
  BenchChannel() : IUChannelImpl(nullptr) {}
  ChannelType::Type getType() override { return ChannelType::UGenericType; }
  // Setting m_bOpen and returning 0 makes the channel count as open without any I/O.
  int Open() override {
    m_bOpen = 1;
    return 0;
  }
};

// A tie that keeps its local connection and reports a little traffic on every delta, as a
// busy tie would.
class BenchTie : public IUTie {
 public:
  ~BenchTie() override { close(); }
  int setSocket(SOCKET s) override {
    m_socket = s;
    return 0;
  }
  int setProperties(const UPropertyList&) override { return 0; }
  int setOwnerText(const CString&) override { return 0; }
  void setName(const CString& name) override { m_name = name; }
  CString getName() override { return m_name; }
  // Only side 1 has a channel; any other side gives null.
  IUChannel* getChannel(int side) override { return side == 1 ? &m_channel : nullptr; }
  int getChannelError(int) override { return 0; }
  CString getChannelErrorText(int) override { return CString(); }
  int getTraffic(ULONGLONG* a, ULONGLONG* b, ULONGLONG* c, ULONGLONG* d) override {
    *a = *b = *c = *d = 0;
    return 0;
  }
  UAutoRefPtr<UStatsTie> getStats() override { return record(); }
  // Every call reports the same fixed counts and a new record, so every pass does the same work no
  // matter how many passes came before.
  void getStatsDelta(UStatsTieSummary& delta, UAutoRefPtr<UStatsTie>& stats) override {
    delta.server.egress_out.m_value = 1400;
    delta.server.ingress_in.m_value = 600;
    delta.tunnel.ingress_in.m_value = 1500;
    delta.tunnel.egress_out.m_value = 700;
    stats = record();
  }
  void resetStats() override {}
  int open() override {
    m_running = true;
    return 0;
  }
  int restart() override {
    m_active = true;
    return 0;
  }
  // The socket is closed once and then marked invalid, so a second call, such as the one from the
  // destructor, leaves it alone.
  int close() override {
    m_active = false;
    m_running = false;
    if (m_socket != INVALID_SOCKET) closesocket(m_socket);
    m_socket = INVALID_SOCKET;
    return 0;
  }
  bool isRunning() override { return m_running; }
  bool isActive() override { return m_active; }
  void* getExtension() override { return nullptr; }
  int setEventHandler(IUEventHandler*) override { return 0; }
  int OnIdleTimeout() override { return 1; }
  int OnReconnecting(int) override { return 1; }
  int OnConnectAborted() override { return 1; }

 private:
  // Creates a new UStatsTie on each call, with the tie's name as its id.
  UAutoRefPtr<UStatsTie> record() {
    UAutoRefPtr<UStatsTie> stats(new UStatsTie());
    stats->id.m_value = m_name;
    return stats;
  }
  BenchChannel m_channel;
  SOCKET m_socket = INVALID_SOCKET;
  CString m_name = u"bench-tie";
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_active{false};
};

class BenchListener : public UIPServer {
 public:
  ~BenchListener() override { Close(); }

 protected:
  // Every accepted connection gets a BenchTie, whatever the argument.
  IUTie* createTie(int) override { return new BenchTie(); }
  UAutoRefPtr<UTiePoolManager> acquireTiePool() override { return UAutoRefPtr<UTiePoolManager>(); }
};

// Returns INVALID_SOCKET if connect fails; that value is still stored in clients, and cleanup
// skips it.
SOCKET ConnectTo(USHORT port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void BM_UpdateStats(benchmark::State& state) {
  StartWinsock();
  UCryptedString::Init();
  const int listenerCount = static_cast<int>(state.range(0));
  UAutoRefPtr<UTunnelManager> manager(new UTunnelManager);
  std::vector<SOCKET> clients;
  for (int i = 0; i < listenerCount; ++i) {
    auto* listener = new BenchListener();
    listener->m_strHost = u"127.0.0.1";
    listener->m_nPort = 30000;
    // With auto increment, every listener starts from 30000; the connect loop then uses m_nPort as
    // read after Open.
    listener->m_bPortAutoIncrement = 1;
    listener->m_nTunnelType = 1;
    CString resource;
    // Resource ids cycle over seven values. With 10 listeners, resources 0–2 get two listeners
    // each and 3–6 get one.
    resource.Format(u"/Common/resource%d", i % 7);
    listener->m_properties.setProperty(u"TwyneResourceID", resource);
    // The manager does not hold the listener yet, so it is deleted here, and no iteration runs.
    if (listener->Open() != 0) {
      delete listener;
      state.SkipWithError("a listener did not open");
      return;
    }
    manager->addListener(listener);
    for (int k = 0; k < kTiesPerListener; ++k) clients.push_back(ConnectTo(listener->m_nPort));
    // Waits at most about 5000 sleeps of 1 ms for the listener to accept all ten.
    for (int wait = 0; listener->getActiveConnectionNumber() < kTiesPerListener && wait < 5000; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (listener->getActiveConnectionNumber() != kTiesPerListener) {
      state.SkipWithError("the ties did not all start");
      // Leaves the setup loop with the error set; the teardown below still runs.
      break;
    }
  }
  // Only UpdateStats is timed; setup and teardown lie outside the loop.
  for (auto _ : state) manager->UpdateStats();
  const double ties = static_cast<double>(listenerCount) * kTiesPerListener;
  state.counters["ties"] = ties;
  // The rate flag multiplies ties by iterations and divides by time, and kInvert turns that into
  // seconds per tie. For example, 1000 ties over 2000 iterations in 1 s give 2,000,000 ties/s, or
  // 0.5 µs per tie.
  state.counters["time_per_tie"] =
      benchmark::Counter(ties, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  manager->closeTunnels(255);
  for (SOCKET s : clients)
    if (s != INVALID_SOCKET) closesocket(s);
}
// Wall-clock time, shown in microseconds, for 10, 100 and 200 listeners.
BENCHMARK(BM_UpdateStats)->Arg(10)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
