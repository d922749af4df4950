// The LCP, IPCP and IPv6CP decoders through the automaton: any sequence of control packets,
// acknowledgements of the engine's own requests, data and time. The engine ends at most once,
// sends nothing after, hands the TUN only IP packets of an open protocol's version and writes
// no frame past the framing's limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/ras/framing.h"
#include "platform/ras/ppp.h"

namespace {

using namespace vemto_platform::ppp;

struct FuzzParent : Parent, FrameSink {
  explicit FuzzParent(Framing f) : deframer(f, this) {}
  Deframer deframer;
  Engine* engine = nullptr;
  bool ended = false;
  int endings = 0;
  // The engine's last Configure-Request per protocol (body after the protocol field).
  std::vector<uint8_t> lastRequest[3];

  bool PppWrite(const uint8_t* data, size_t length) override {
    if (ended) abort();
    if (length > HdlcEncodedMax(kMaxFastPayload)) abort();
    deframer.Feed(data, length);
    return true;
  }
  void OnFrame(const uint8_t* body, size_t length) override {
    if (length > kMaxFastPayload) abort();
    size_t i = 0;
    if (length >= 2 && body[0] == 0xFF && body[1] == 0x03) i = 2;
    if (length < i + 2) return;
    const uint16_t protocol = static_cast<uint16_t>((body[i] << 8) | body[i + 1]);
    const int slot = protocol == kProtoLcp ? 0 : protocol == kProtoIpcp ? 1 : protocol == kProtoIpv6cp ? 2 : -1;
    if (slot >= 0 && length > i + 2 && body[i + 2] == 1) lastRequest[slot].assign(body + i + 2, body + length);
  }
  void PppIpPacket(int version, const uint8_t* packet, size_t length) override {
    if (length < (version == 4 ? 20u : 40u) || (packet[0] >> 4) != version) abort();
    const Projection& p = engine->projection();
    if (!(version == 4 ? p.ipv4.open : p.ipv6.open)) abort();
  }
  void PppLinkUp(const Projection&) override {}
  void PppNetworkUp(int, const Projection&) override {}
  void PppProjected(const Projection& p) override {
    if (!p.ipv4.open && !p.ipv6.open) abort();
  }
  void PppLinkEnded(DWORD) override {
    ended = true;
    ++endings;
  }
};

void Frame(Framing framing, uint16_t protocol, const uint8_t* info, size_t length, std::vector<uint8_t>* out) {
  uint8_t head[4] = {0xFF, 0x03, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)};
  if (length > kMaxFastPayload - 4) length = kMaxFastPayload - 4;
  if (framing == Framing::kHdlc) {
    out->resize(HdlcEncodedMax(4 + length));
    out->resize(HdlcEncode(head, 4, info, length, 0, out->data()));
  } else {
    out->resize(kFastHeader);
    FastHeader(4 + length, out->data());
    out->insert(out->end(), head, head + 4);
    out->insert(out->end(), info, info + length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // One clock for the process: each clock the layer makes stays known to it for good.
  static vemto_platform::ManualClock& clock = *new vemto_platform::ManualClock(1000);
  Config config;
  config.framing = (data[0] & 1) ? Framing::kFast : Framing::kHdlc;
  config.ipv6 = (data[0] & 2) != 0;
  config.requestDns = (data[0] & 4) != 0;
  config.randomSeed = 1;
  config.settings.maxConfigure = 3;
  FuzzParent parent(config.framing);
  Engine engine(config, &parent);
  parent.engine = &engine;
  engine.Start();
  static const uint16_t kProtocols[] = {kProtoLcp, kProtoIpcp, kProtoIpv6cp, kProtoIpv4, kProtoIpv6, 0x0049};
  std::vector<uint8_t> frame;
  size_t i = 1;
  while (i + 2 <= size) {
    const uint8_t op = data[i];
    size_t n = data[i + 1];
    i += 2;
    if (n > size - i) n = size - i;
    const uint8_t* arg = data + i;
    i += n;
    switch (op % 6) {
      case 0:  // raw bytes on the wire
        engine.OnWireBytes(arg, n);
        break;
      case 1: {  // a packet of one of the protocols
        Frame(config.framing, kProtocols[(op / 6) % 6], arg, n, &frame);
        engine.OnWireBytes(frame.data(), frame.size());
        break;
      }
      case 2: {  // the engine's last request, acknowledged as it was
        std::vector<uint8_t>& req = parent.lastRequest[(op / 6) % 3];
        if (req.size() < 4) break;
        std::vector<uint8_t> ack = req;
        ack[0] = 2;
        Frame(config.framing, kProtocols[(op / 6) % 3], ack.data(), ack.size(), &frame);
        engine.OnWireBytes(frame.data(), frame.size());
        break;
      }
      case 3:  // time
        clock.AdvanceMs(static_cast<ULONGLONG>(n) * 100);
        engine.OnTimer();
        break;
      case 4: {  // a packet from the TUN side
        std::vector<uint8_t> buffer(kTxHeadroom + n);
        if (n > 0) memcpy(buffer.data() + kTxHeadroom, arg, n);
        engine.SendIpPacket(buffer.data(), (op & 8) ? kTxHeadroom : 0, n);
        break;
      }
      default:
        if (op & 8) engine.Close();
        break;
    }
    if (parent.endings > 1) abort();
  }
  engine.Close();
  if (parent.endings > 1) abort();
  // Once closed, time runs the Terminate exchange out.
  for (int k = 0; k < 10 && !parent.ended; ++k) {
    clock.AdvanceMs(3000);
    engine.OnTimer();
  }
  if (parent.endings != 1) abort();
  return 0;
}
