// The dialled link's packet path against a minimal reference pump, in a network namespace the
// benchmark makes: IP packets leave through the TUN device to the TCP connection ("out": UDP
// datagrams routed into the device, counted as frames at the far end) and come in from the
// connection to the device ("in": frames written at the far end, counted as UDP datagrams
// received), at 1400- and 100-byte packets, in HDLC-like and fast framing. The far end negotiates
// LCP and IPCP itself (framing.h's encoders and deframer, nothing of the engine's automaton);
// the reference moves the same packets raw between its own TUN device and connection.
// Counter "pps": packets per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ras.h"
#include "platform/ras/framing.h"
#include "platform/ras/ras_link.h"
#include "platform/testing/test_netns.h"
#include "platform/vpn_device.h"
#include "platform/windows.h"
#include "ppp_far_end.h"
#include "ras_link_bench_linux.h"

namespace {

namespace ppp = vemto_platform::ppp;

constexpr int kBurst = 256;          // packets per iteration: fits the device's queue
constexpr uint16_t kInPort = 5353;   // where the "in" packets go
constexpr uint8_t kFarAddress[4] = {10, 0, 0, 1};
constexpr uint8_t kLinkAddress[4] = {10, 0, 0, 2};

std::string g_skip;

bool EnterNamespace() {
  static std::unique_ptr<vemto_platform::TestNetns> ns;
  if (ns) return g_skip.empty();
  ns.reset(new vemto_platform::TestNetns("rasbench"));
  g_skip = ns->skipReason();
  if (g_skip.empty() && !ns->Enter()) g_skip = "cannot enter the benchmark's namespace";
  return g_skip.empty();
}

// The far end of one connection over its socket: the negotiation, and the counting of packets.
// We are 10.0.0.1, the link gets 10.0.0.2.
class FarEnd : public bench::PppFarEnd {
 public:
  FarEnd(SOCKET s, ppp::Framing framing) : PppFarEnd(framing, kFarAddress, kLinkAddress), s_(s) {}
  ~FarEnd() override { closesocket(s_); }

  bool Send(const std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const int n = send(s_, reinterpret_cast<const char*>(bytes.data() + done), static_cast<int>(bytes.size() - done), 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads what the connection holds into the deframer; false at its end.
  bool Pump() {
    const int n = recv(s_, buffer_, sizeof buffer_, 0);
    if (n <= 0) return false;
    Feed(reinterpret_cast<const uint8_t*>(buffer_), static_cast<size_t>(n));
    return true;
  }

  bool Negotiate() {
    DWORD timeout = 5000;
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    std::vector<uint8_t> out;
    Start(&out);
    while (!negotiated()) {
      if (!out.empty() && !Send(out)) return false;
      out.clear();
      if (!Answer(&out) && !Pump()) return false;
    }
    if (!out.empty() && !Send(out)) return false;
    timeout = 0;
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    return true;
  }

  // Waits until `count` more IP frames came.
  bool TakeFrames(uint64_t count) {
    const uint64_t want = ipFrames_ + count;
    while (ipFrames_ < want)
      if (!Pump()) return false;
    ipFrames_ -= count;
    return true;
  }
  // Waits until `count` raw IPv4 UDP packets came (the reference's stream, which also carries
  // what the kernel sends on a new device of its own, IPv6 solicitations among them).
  bool TakeRawPackets(int count) {
    for (int got = 0; got < count;) {
      if (have_ == sizeof buffer_) return false;
      const int n = recv(s_, buffer_ + have_, static_cast<int>(sizeof buffer_ - have_), 0);
      if (n <= 0) return false;
      have_ += static_cast<size_t>(n);
      size_t at = 0;
      while (have_ - at >= 40) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(buffer_ + at);
        const size_t length = (p[0] >> 4) == 6 ? 40 + static_cast<size_t>(p[4] << 8 | p[5])
                                                : static_cast<size_t>(p[2] << 8 | p[3]);
        if (length < 20) return false;
        if (have_ - at < length) break;
        got += (p[0] >> 4) == 4 && p[9] == 17;
        at += length;
      }
      memmove(buffer_, buffer_ + at, have_ - at);
      have_ -= at;
    }
    return true;
  }

 protected:
  void OnIpPacket(const uint8_t*, size_t) override { ++ipFrames_; }

 private:
  SOCKET s_;
  uint64_t ipFrames_ = 0;
  char buffer_[256 * 1024];
  size_t have_ = 0;
};

// A listening socket on 127.0.0.1 and a port the system chose.
SOCKET Listen(USHORT* port) {
  static WSADATA data;
  static const int started = WSAStartup(MAKEWORD(2, 2), &data);
  (void)started;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at;
  memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof at;
  if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&at), &length) != 0)
    return INVALID_SOCKET;
  *port = ntohs(at.sin_port);
  return s;
}

SOCKET AcceptOne(SOCKET listener, int fastControl) {
  SOCKET s = accept(listener, nullptr, nullptr);
  if (fastControl >= 0) {
    HANDLE device = CreateFileW(u"\\\\.\\bvvpndrv", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD flag = static_cast<DWORD>(fastControl), returned = 0;
    DeviceIoControl(device, 0x97010018u, &flag, sizeof flag, nullptr, 0, &returned, nullptr);
    CloseHandle(device);
  }
  return s;
}

// A dialled link at its connected state with its far end; one per framing, kept for the run.
struct LinkUnderTest {
  std::shared_ptr<vemto_platform::RasLink> link;
  std::unique_ptr<FarEnd> far;
  std::string tun;
};

LinkUnderTest* Link(ppp::Framing framing, std::string* why) {
  static std::map<int, std::unique_ptr<LinkUnderTest>> made;
  auto found = made.find(static_cast<int>(framing));
  if (found != made.end()) return found->second.get();
  vemto_platform::VpnDeviceSetPresent(true);
  USHORT port = 0;
  SOCKET listener = Listen(&port);
  vemto_platform::RasDialPlan plan;
  plan.entryName = u"bench";
  plan.deviceName = u"Vemto Networks VPN Adapter";
  const std::string number = "16777343:" + std::to_string(static_cast<USHORT>((port >> 8) | (port << 8)));
  plan.phoneNumber.assign(number.begin(), number.end());
  plan.dns[0] = 0x0100000A;  // names a server, so the link asks none of the peer
  vemto_platform::RasLinkSettings settings;
  settings.ppp.echoIntervalMs = 0;
  vemto_platform::RasConnectionInfo info;
  info.deviceName = plan.deviceName;
  HRASCONN handle = vemto_platform::RasAddConnection(info);
  auto test = std::make_unique<LinkUnderTest>();
  test->link = std::make_shared<vemto_platform::RasLink>(handle, plan, settings);
  if (!test->link->Start()) {
    *why = "the link did not start";
    return nullptr;
  }
  SOCKET s = AcceptOne(listener, framing == ppp::Framing::kFast ? 1 : 0);
  closesocket(listener);
  test->far.reset(new FarEnd(s, framing));
  if (!test->far->Negotiate()) {
    *why = "the far end's negotiation failed";
    return nullptr;
  }
  RASCONNSTATUSW status;
  for (int i = 0; i < 500; ++i) {
    memset(&status, 0, sizeof status);
    status.dwSize = sizeof status;
    if (RasGetConnectStatusW(handle, &status) == 0 && status.rasconnstate == RASCS_Connected) break;
    Sleep(10);
  }
  if (status.rasconnstate != RASCS_Connected) {
    *why = "the link did not connect";
    return nullptr;
  }
  test->tun = test->link->snapshot().tunName;
  made[static_cast<int>(framing)] = std::move(test);
  return made[static_cast<int>(framing)].get();
}

enum Direction { kOut = 0, kIn = 1 };

void Run(benchmark::State& state, FarEnd* far, const std::string& tun, bool raw) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Direction direction = static_cast<Direction>(state.range(1));
  if (!rasbench::RouteOutInto(tun)) return state.SkipWithError("no route into the device");
  rasbench::UdpOut out;
  rasbench::UdpIn in;
  if (!out.Open() || !in.Open(kInPort)) return state.SkipWithError("no UDP sockets");
  // The "in" burst, framed once.
  const std::vector<uint8_t> packet = rasbench::UdpPacket(size, "10.0.0.1", "10.0.0.2", kInPort);
  std::vector<uint8_t> burst;
  for (int i = 0; i < kBurst; ++i) {
    if (raw) {
      burst.insert(burst.end(), packet.begin(), packet.end());
    } else {
      far->Frame(ppp::kProtoIpv4, packet.data(), packet.size(), &burst);
    }
  }
  for (auto _ : state) {
    bool ok;
    if (direction == kOut) {
      ok = out.Send(kBurst, size) && (raw ? far->TakeRawPackets(kBurst) : far->TakeFrames(kBurst));
    } else {
      ok = far->Send(burst) && in.Receive(kBurst, 5000);
    }
    if (!ok) return state.SkipWithError("packets were lost");
  }
  state.counters["pps"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBurst, benchmark::Counter::kIsRate);
}

void BM_Link(benchmark::State& state, ppp::Framing framing) {
  if (!EnterNamespace()) return state.SkipWithError(g_skip.c_str());
  std::string why;
  LinkUnderTest* test = Link(framing, &why);
  if (!test) return state.SkipWithError(why.c_str());
  Run(state, test->far.get(), test->tun, false);
}

void BM_Reference(benchmark::State& state) {
  if (!EnterNamespace()) return state.SkipWithError(g_skip.c_str());
  static std::unique_ptr<rasbench::ReferencePump> pump;
  static std::unique_ptr<FarEnd> far;
  if (!pump) {
    USHORT port = 0;
    SOCKET listener = Listen(&port);
    pump.reset(new rasbench::ReferencePump);
    if (!pump->Start(port)) return state.SkipWithError("the reference pump did not start");
    far.reset(new FarEnd(AcceptOne(listener, -1), ppp::Framing::kFast));
    closesocket(listener);
  }
  Run(state, far.get(), pump->name(), true);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int direction : {kOut, kIn})
    for (int size : {1400, 100}) b->Args({size, direction});
  b->ArgNames({"bytes", "in"})->UseRealTime();
}

BENCHMARK(BM_Reference)->Name("RasLink/reference")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Link, hdlc, ppp::Framing::kHdlc)->Name("RasLink/hdlc")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Link, fast, ppp::Framing::kFast)->Name("RasLink/fast")->Apply(Sizes);

}  // namespace
