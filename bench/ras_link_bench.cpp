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
#include "platform/testing/test_sockets.h"
#include "platform/vpn_device.h"
#include "platform/windows.h"
#include "ras_link_bench_linux.h"

namespace {

namespace ppp = vemto_platform::ppp;

constexpr int kBurst = 256;          // packets per iteration: fits the device's queue
constexpr uint16_t kInPort = 5353;   // where the "in" packets go
constexpr uint16_t kProtoIp = 0x0021;

std::string g_skip;

bool EnterNamespace() {
  static std::unique_ptr<vemto_platform::TestNetns> ns;
  if (ns) return g_skip.empty();
  ns.reset(new vemto_platform::TestNetns("rasbench"));
  g_skip = ns->skipReason();
  if (g_skip.empty() && !ns->Enter()) g_skip = "cannot enter the benchmark's namespace";
  return g_skip.empty();
}

// The far end of one connection: frames in and out, and the counting of packets.
class FarEnd : public ppp::FrameSink {
 public:
  FarEnd(SOCKET s, ppp::Framing framing) : s_(s), framing_(framing), deframer_(framing, this) {}
  ~FarEnd() override { closesocket(s_); }

  void OnFrame(const uint8_t* body, size_t length) override {
    size_t at = 0;
    if (length >= 2 && body[0] == 0xFF && body[1] == 0x03) at = 2;
    if (at >= length) return;
    uint16_t protocol = body[at];
    if (protocol & 1) {
      at += 1;
    } else {
      if (at + 2 > length) return;
      protocol = static_cast<uint16_t>(protocol << 8 | body[at + 1]);
      at += 2;
    }
    if (protocol == kProtoIp) {
      ++ipFrames_;
      return;
    }
    control_.emplace_back(protocol, std::vector<uint8_t>(body + at, body + length));
  }

  // Frames one packet of `protocol` (uncompressed fields, which every receiver takes).
  void Frame(uint16_t protocol, const uint8_t* packet, size_t length, std::vector<uint8_t>* out) const {
    const uint8_t head[4] = {0xFF, 0x03, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)};
    const size_t at = out->size();
    if (framing_ == ppp::Framing::kFast) {
      out->resize(at + ppp::kFastHeader + 4 + length);
      ppp::FastHeader(4 + length, out->data() + at);
      memcpy(out->data() + at + ppp::kFastHeader, head, 4);
      memcpy(out->data() + at + ppp::kFastHeader + 4, packet, length);
    } else {
      out->resize(at + ppp::HdlcEncodedMax(4 + length));
      out->resize(at + ppp::HdlcEncode(head, 4, packet, length, 0xFFFFFFFFu, out->data() + at));
    }
  }
  bool Send(const std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const int n = send(s_, reinterpret_cast<const char*>(bytes.data() + done), static_cast<int>(bytes.size() - done), 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void SendControl(uint16_t protocol, uint8_t code, uint8_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> packet = {code, id, static_cast<uint8_t>((data.size() + 4) >> 8),
                                   static_cast<uint8_t>(data.size() + 4)};
    packet.insert(packet.end(), data.begin(), data.end());
    std::vector<uint8_t> out;
    Frame(protocol, packet.data(), packet.size(), &out);
    Send(out);
  }
  // Reads what the connection holds into the deframer; false at its end.
  bool Pump() {
    const int n = recv(s_, buffer_, sizeof buffer_, 0);
    if (n <= 0) return false;
    deframer_.Feed(reinterpret_cast<const uint8_t*>(buffer_), static_cast<size_t>(n));
    return true;
  }

  // LCP with no options of ours but ACCM 0 in HDLC framing; IPCP: we are 10.0.0.1, the link gets
  // 10.0.0.2; every other option of the link's is taken as asked.
  bool Negotiate() {
    DWORD timeout = 5000;
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    const std::vector<uint8_t> accm = {2, 6, 0, 0, 0, 0};
    SendControl(0xC021, 1, 1, framing_ == ppp::Framing::kHdlc ? accm : std::vector<uint8_t>());
    bool lcpAcked = false, lcpAcking = false, ipcpStarted = false, ipcpAcked = false, ipcpAcking = false;
    while (!(ipcpAcked && ipcpAcking)) {
      if (control_.empty() && !Pump()) return false;
      while (!control_.empty()) {
        auto [protocol, p] = control_.front();
        control_.erase(control_.begin());
        if (p.size() < 4) continue;
        const uint8_t code = p[0], id = p[1];
        std::vector<uint8_t> data(p.begin() + 4, p.end());
        if (protocol == 0xC021 && code == 1) {
          SendControl(0xC021, 2, id, data);
          lcpAcking = true;
        } else if (protocol == 0xC021 && code == 2) {
          lcpAcked = true;
        } else if (protocol == 0x8021 && code == 1) {
          // Nak an address of 0 with 10.0.0.2; reject anything but the address.
          std::vector<uint8_t> nak, reject;
          for (size_t i = 0; i + 2 <= data.size() && data[i + 1] >= 2 && i + data[i + 1] <= data.size(); i += data[i + 1]) {
            if (data[i] == 3 && data[i + 1] == 6) {
              if (data[i + 2] == 0 && data[i + 3] == 0 && data[i + 4] == 0 && data[i + 5] == 0)
                nak.insert(nak.end(), {3, 6, 10, 0, 0, 2});
            } else {
              reject.insert(reject.end(), data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + data[i + 1]));
            }
          }
          if (!reject.empty()) {
            SendControl(0x8021, 4, id, reject);
          } else if (!nak.empty()) {
            SendControl(0x8021, 3, id, nak);
          } else {
            SendControl(0x8021, 2, id, data);
            ipcpAcking = true;
          }
        } else if (protocol == 0x8021 && code == 2) {
          ipcpAcked = true;
        }
      }
      if (lcpAcked && lcpAcking && !ipcpStarted) {
        SendControl(0x8021, 1, 1, {3, 6, 10, 0, 0, 1});
        ipcpStarted = true;
      }
    }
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
  // Waits until `count` raw IPv4 packets came (the reference's stream).
  bool TakeRawPackets(int count) {
    for (int got = 0; got < count;) {
      const int n = recv(s_, buffer_ + have_, static_cast<int>(sizeof buffer_ - have_), 0);
      if (n <= 0) return false;
      have_ += static_cast<size_t>(n);
      size_t at = 0;
      while (have_ - at >= 4) {
        const size_t length = static_cast<size_t>(static_cast<uint8_t>(buffer_[at + 2]) << 8 | static_cast<uint8_t>(buffer_[at + 3]));
        if (have_ - at < length) break;
        at += length;
        ++got;
      }
      memmove(buffer_, buffer_ + at, have_ - at);
      have_ -= at;
    }
    return true;
  }

 private:
  SOCKET s_;
  ppp::Framing framing_;
  ppp::Deframer deframer_;
  uint64_t ipFrames_ = 0;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> control_;
  char buffer_[256 * 1024];
  size_t have_ = 0;
};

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
  SOCKET listener = vemto_test::Listen(AF_INET, &port);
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
      far->Frame(kProtoIp, packet.data(), packet.size(), &burst);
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
    SOCKET listener = vemto_test::Listen(AF_INET, &port);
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
