// TCP from the client's namespace to a host behind the gateway through the whole road of a VPN
// connection, against a reference pump in the same run. Needs root (namespaces, TUN devices).
//
// The road: the TCP flow's packets enter the dialled link's TUN device (RasDialW), the link's PPP
// frames go over its TCP connection to the tunnel manager's loopback listener, whose tie carries
// them over TLS to a gateway peer of this program in the namespace G: it answers the
// tunnel-open request, is the link's PPP far end and writes the packets to its own TUN device, and
// G forwards them to the host in H. The reference moves the same packets from a TUN device of its
// own straight into TLS to the same peer, raw (TUN read, TLS write, TLS read, TUN write: no PPP,
// no listener), with the TLS version and cipher the road's connection negotiated.
//
// Each kind runs twice, interleaved (reference, HDLC, fast framing, then again), in both
// directions ("up": C to H, "down": H to C); counter "Gbit/s". At the end the program prints the
// ratio of each road to the reference of the same round.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accept_all_handler.h"
#include "base/crypted_string.h"
#include "channel/http_channel.h"
#include "net/resolve.h"
#include "platform/ras.h"
#include "platform/ras/ras_dial_test_util.h"
#include "platform/ras/ras_link.h"
#include "platform/testing/test_root.h"
#include "platform/vpn_device.h"
#include "platform/windows.h"
#include "tunnel/ip_server.h"
#include "vpn_road_bench_linux.h"

namespace {

const char16_t kEntry[] = u"Road";
const char16_t kDevice[] = u"Vemto Networks VPN Adapter";
const USHORT kListenerPort = 44444;  // the namespace is the benchmark's own

// The namespaces, the peers, and the one dialled link of the moment (the device takes one).
class World {
 public:
  World() {
    why_ = road_.why();
    if (!why_.empty()) return;
    if (!road_.client().Enter()) {
      why_ = "cannot enter the client's namespace";
      return;
    }
    if (!host_.Start(road_.host().name())) {
      why_ = "the host service did not start";
      return;
    }
    if (!peer_.Start(road_.gateway().name(), &why_)) return;
    vemto_platform::VpnDeviceSetPresent(true);
    static const vemto::WSAStartuper winsock(2, 2);
    USetDefaultEventHandler(&handler_);
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
    phonebook_ = u"C:\\rasphone.pbk";
    if (vemto_platform::WriteRasTestEntry(phonebook_, kEntry, kDevice, RASNP_Ip) != 0) {
      why_ = "the phonebook entry could not be written";
      return;
    }
    // The reference speaks the TLS the road's connection negotiated: a first dial learns it.
    if (!UseLink(false)) return;
    const std::string tls = peer_.Tls("road");
    const size_t space = tls.find(' ');
    if (!reference_.Start(road_.client().name(), peer_.port(), tls.substr(0, space),
                          space == std::string::npos ? "" : tls.substr(space + 1), &why_))
      return;
    printf("TLS of both: %s\n", tls.c_str());
  }

  ~World() {
    HangUp();
    reference_.Stop();
    peer_.Stop();
    host_.Stop();
    USetDefaultEventHandler(nullptr);
    road_.client().Leave();
  }

  const std::string& why() const { return why_; }

  // The link in the framing asked for, dialled when it is not the one up.
  bool UseLink(bool fast) {
    if (handle_ && fast == fast_) return true;
    HangUp();
    server_ = new UIPServer;
    CString session(u"S1D");
    UCryptedString::EncryptString(session);
    UPropertyList& p = server_->m_properties;
    p.setProperty(u"TunnelHost", u"10.88.0.1");
    p.setProperty(u"TunnelPort", peer_.port());
    p.setProperty(u"ServerName", u"localhost");
    p.setProperty(u"SessionID", session);
    p.setProperty(u"TunnelTypeInt", BV_TUNNEL_TYPE_VPN);
    p.setProperty(u"ChannelConnectionFlags", 0x0F);
    p.setProperty(u"UserAgent", u"road-bench");
    p.setProperty(u"FastPPPMode", fast ? 1 : 0);
    server_->m_nTunnelType = BV_TUNNEL_TYPE_VPN;
    server_->m_strHost = u"127.0.0.1";
    server_->m_nPort = kListenerPort;
    server_->setEventHandler(&handler_);
    if (server_->Open() != 0) {
      why_ = "the loopback listener did not open";
      return false;
    }
    RASDIALPARAMSW params = vemto_platform::RasTestParams(kEntry, vemto_platform::RasLoopbackNumber(server_->m_nPort));
    if (RasDialW(nullptr, phonebook_.c_str(), &params, 0xFFFFFFFFu, window_.hwnd(), &handle_) != 0) {
      why_ = "RasDialW failed";
      return false;
    }
    if (!window_.PumpUntilState(RASCS_Connected, 30000) || window_.events().back().state != RASCS_Connected) {
      why_ = "the link did not connect: " + vemto_platform::RasEventText(window_.events());
      return false;
    }
    fast_ = fast;
    std::shared_ptr<vemto_platform::RasLink> link = vemto_platform::FindRasLink(handle_);
    const std::string tun = link ? link->snapshot().tunName : std::string();
    if (tun.empty() || !road_.client().ip("route replace 10.20.0.0/24 dev " + tun)) {
      why_ = "no route into the link's device";
      return false;
    }
    return true;
  }

 private:
  void HangUp() {
    if (handle_) {
      RasHangUpW(handle_);
      vemto_platform::RasWaitReleased(handle_, 10000);
      handle_ = nullptr;
    }
    if (server_) {
      server_->Close();
      delete server_;
      server_ = nullptr;
    }
  }

  vemto_platform::TestRoot root_{vemto_platform::TestRoot::WithDrive{}};
  roadbench::Road road_;
  roadbench::HostService host_;
  roadbench::GatewayPeer peer_;
  roadbench::ReferencePump reference_;
  AcceptAll handler_;
  std::u16string phonebook_;
  vemto_platform::RasDialWindow window_;
  UIPServer* server_ = nullptr;
  HRASCONN handle_ = nullptr;
  bool fast_ = false;
  std::string why_;
};

World* TheWorld() {
  static std::unique_ptr<World> world(new World);
  return world.get();
}

// Gbit/s of each (kind, direction) by round, and the ratios printed at the end.
struct Figures {
  std::map<std::string, std::map<int, double>> gbits;
  ~Figures() {
    for (const char* kind : {"hdlc", "fast"})
      for (const char* direction : {"up", "down"}) {
        const auto road = gbits.find(std::string(kind) + "/" + direction);
        const auto reference = gbits.find(std::string("reference/") + direction);
        if (road == gbits.end() || reference == gbits.end()) continue;
        for (const auto& round : road->second) {
          const auto same = reference->second.find(round.first);
          if (same == reference->second.end() || same->second <= 0) continue;
          printf("Road/%s/%s round %d: %.2f Gbit/s against the reference's %.2f: %.2fx\n", kind, direction,
                 round.first, round.second, same->second, round.second / same->second);
        }
      }
  }
};
Figures g_figures;

enum Kind { kReference, kHdlc, kFast };

void BM_Road(benchmark::State& state, Kind kind, int round) {
  World* world = TheWorld();
  if (!world->why().empty()) return state.SkipWithError(world->why().c_str());
  if (kind != kReference && !world->UseLink(kind == kFast)) return state.SkipWithError(world->why().c_str());
  const bool up = state.range(0) == 0;
  roadbench::TcpFlow flow;
  if (!flow.Open(kind == kReference ? "10.21.0.2" : "10.20.0.2", up ? 'u' : 'd'))
    return state.SkipWithError("the host did not answer");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (!flow.Batch()) return state.SkipWithError("the flow stalled");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bytes = static_cast<double>(state.iterations()) * roadbench::kBatch;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["Gbit/s"] = benchmark::Counter(bytes * 8 / 1e9, benchmark::Counter::kIsRate);
  // The last run of a benchmark is the one it reports.
  static const char* const kNames[] = {"reference", "hdlc", "fast"};
  if (seconds > 0)
    g_figures.gbits[std::string(kNames[kind]) + "/" + (up ? "up" : "down")][round] = bytes * 8 / 1e9 / seconds;
}

const bool g_registered = [] {
  static const char* const kNames[] = {"reference", "hdlc", "fast"};
  for (int round = 1; round <= 2; ++round)
    for (Kind kind : {kReference, kHdlc, kFast})
      benchmark::RegisterBenchmark(("Road/" + std::string(kNames[kind]) + "/round:" + std::to_string(round)).c_str(),
                                   BM_Road, kind, round)
          ->Arg(0)
          ->Arg(1)
          ->ArgName("down")
          ->UseRealTime()
          ->MinTime(2.0);
  return true;
}();

}  // namespace
