// The PPP engine's test peer: a scripted far end on an in-memory wire that can drop, corrupt
// and cut, with the test clock. Written from RFC 1661, 1662, 1332 and 5072 apart from the
// engine's encoder and decoder (its own bitwise FCS, stuffing and packet parsing), so that a
// fault shared by both sides cannot hide.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/ras/ppp.h"

namespace ppp_test {

using Bytes = std::vector<uint8_t>;
using vemto_platform::ppp::Framing;

inline uint16_t BitwiseFcs(const uint8_t* p, size_t n) {
  uint16_t fcs = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    fcs ^= p[i];
    for (int b = 0; b < 8; ++b) fcs = (fcs & 1) ? static_cast<uint16_t>((fcs >> 1) ^ 0x8408) : static_cast<uint16_t>(fcs >> 1);
  }
  return fcs;
}

inline void Put16(Bytes* b, unsigned v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
inline void Put32(Bytes* b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
inline uint32_t Get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// One frame as the peer sees it.
struct PeerFrame {
  uint16_t protocol = 0;
  Bytes info;
  bool addressControl = false;   // FF 03 present
  bool shortProtocol = false;    // one-byte protocol field
};

// A control packet.
struct Packet {
  uint16_t protocol = 0;
  uint8_t code = 0;
  uint8_t id = 0;
  Bytes data;  // after the 4-byte header
};

struct Option {
  uint8_t type;
  Bytes value;
};

inline std::vector<Option> Options(const Bytes& data) {
  std::vector<Option> out;
  size_t i = 0;
  while (i + 2 <= data.size() && data[i + 1] >= 2 && i + data[i + 1] <= data.size()) {
    out.push_back({data[i], Bytes(data.begin() + i + 2, data.begin() + i + data[i + 1])});
    i += data[i + 1];
  }
  return out;
}

inline const Option* Find(const std::vector<Option>& options, uint8_t type) {
  for (const Option& o : options)
    if (o.type == type) return &o;
  return nullptr;
}

inline Bytes OptionBytes(uint8_t type, const Bytes& value) {
  Bytes b{type, static_cast<uint8_t>(value.size() + 2)};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

inline Bytes U32(uint32_t v) {
  Bytes b;
  Put32(&b, v);
  return b;
}
inline Bytes U16(uint16_t v) {
  Bytes b;
  Put16(&b, v);
  return b;
}

// The peer's framing: writes with every control character escaped; reads either framing.
class PeerCodec {
 public:
  explicit PeerCodec(Framing f) : framing_(f) {}

  Bytes Encode(uint16_t protocol, const Bytes& info, bool omitAddressControl, bool shortProtocol) const {
    Bytes body;
    if (!omitAddressControl) body = {0xFF, 0x03};
    if (shortProtocol && protocol < 0x100)
      body.push_back(static_cast<uint8_t>(protocol));
    else
      Put16(&body, protocol);
    body.insert(body.end(), info.begin(), info.end());
    Bytes out;
    if (framing_ == Framing::kFast) {
      out = {0xB7, 0x00};
      Put16(&out, static_cast<unsigned>(body.size()));
      out.insert(out.end(), body.begin(), body.end());
      return out;
    }
    return HdlcFrame(std::move(body), 0xFFFFFFFF);
  }

  // An HDLC frame of `body`, stuffed a byte at a time: the flag, the escape and the control
  // characters `accm` names.
  static Bytes HdlcFrame(Bytes body, uint32_t accm) {
    const uint16_t fcs = static_cast<uint16_t>(~BitwiseFcs(body.data(), body.size()));
    body.push_back(static_cast<uint8_t>(fcs & 0xFF));
    body.push_back(static_cast<uint8_t>(fcs >> 8));
    Bytes out{0x7E};
    for (uint8_t c : body) {
      if (c == 0x7E || c == 0x7D || (c < 0x20 && ((accm >> c) & 1))) {
        out.push_back(0x7D);
        out.push_back(static_cast<uint8_t>(c ^ 0x20));
      } else {
        out.push_back(c);
      }
    }
    out.push_back(0x7E);
    return out;
  }

  // Bytes from the engine, in any pieces; whole frames come out.
  void Feed(const uint8_t* p, size_t n, std::vector<PeerFrame>* frames) {
    for (size_t i = 0; i < n; ++i) pending_.push_back(p[i]);
    if (framing_ == Framing::kFast) {
      while (pending_.size() >= 4) {
        if (pending_[0] != 0xB7) {
          ++junk;
          pending_.erase(pending_.begin());
          continue;
        }
        const size_t len = (size_t(pending_[2]) << 8) | pending_[3];
        if (pending_.size() < 4 + len) break;
        Bytes body(pending_.begin() + 4, pending_.begin() + 4 + len);
        pending_.erase(pending_.begin(), pending_.begin() + 4 + len);
        Parse(body, frames);
      }
      return;
    }
    for (;;) {
      auto open = std::find(pending_.begin(), pending_.end(), uint8_t{0x7E});
      if (open == pending_.end()) {
        pending_.clear();
        return;
      }
      auto close = std::find(open + 1, pending_.end(), uint8_t{0x7E});
      if (close == pending_.end()) {
        pending_.erase(pending_.begin(), open);
        return;
      }
      Bytes body;
      bool escape = false;
      for (auto it = open + 1; it != close; ++it) {
        if (*it == 0x7D) {
          escape = true;
          continue;
        }
        if (*it < 0x20 && !escape) ++rawControl;  // the engine should have escaped it (LCP)
        body.push_back(escape ? static_cast<uint8_t>(*it ^ 0x20) : *it);
        escape = false;
      }
      pending_.erase(pending_.begin(), close);  // the closing flag may open the next frame
      if (body.empty()) continue;
      if (body.size() < 4 || BitwiseFcs(body.data(), body.size()) != 0xF0B8) {
        ++badFcs;
        continue;
      }
      body.resize(body.size() - 2);
      Parse(body, frames);
    }
  }

  uint64_t badFcs = 0;
  uint64_t junk = 0;
  uint64_t rawControl = 0;

 private:
  void Parse(const Bytes& body, std::vector<PeerFrame>* frames) {
    PeerFrame f;
    size_t i = 0;
    if (body.size() >= 2 && body[0] == 0xFF && body[1] == 0x03) {
      f.addressControl = true;
      i = 2;
    }
    if (i >= body.size()) return;
    if (body[i] & 1) {
      f.protocol = body[i];
      f.shortProtocol = true;
      i += 1;
    } else {
      if (i + 2 > body.size()) return;
      f.protocol = static_cast<uint16_t>((body[i] << 8) | body[i + 1]);
      i += 2;
    }
    f.info.assign(body.begin() + i, body.end());
    frames->push_back(std::move(f));
  }

  Framing framing_;
  Bytes pending_;
};

// How the peer answers. Each knob is one behaviour a test asks for.
struct PeerPolicy {
  uint32_t magic = 0x5A5A1234;
  bool requestCompression = true;        // the peer's own LCP request asks PFC and ACFC
  uint16_t nakMru = 0;                   // Nak the engine's MRU (or its absence) with this once
  bool nakMruForever = false;            // Nak the MRU with a new value on every request
  bool rejectCompression = false;        // Reject the engine's PFC and ACFC
  bool demandAuth = false;               // ask for PAP, and again after each Reject
  bool answerEcho = true;
  bool silentLcp = false;
  bool runIpcp = true;
  bool silentIpcp = false;
  bool protocolRejectIpcp = false;       // answer IPCP with LCP's Protocol-Reject
  uint32_t address = 0x0A090001;         // the peer's own IPv4 address (host order)
  uint32_t assign = 0x0A090002;          // offered to the engine by Nak when it asks 0.0.0.0
  bool assignAlways = false;             // Nak any address but `assign`
  bool rejectAddress = false;
  uint32_t dns1 = 0x0A090035, dns2 = 0x0A090036;
  bool runIpv6cp = true;
  bool silentIpv6cp = false;
  uint64_t interfaceId = 0x0200000000000001ULL;
};

// The scripted far end. It answers what it receives, sends its own Configure-Request when it
// first hears a protocol, repeats it on each tick of the harness's clock until acknowledged,
// and records everything.
class ScriptedPeer {
 public:
  ScriptedPeer(Framing f, PeerPolicy policy) : codec_(f), policy_(policy) {}

  PeerCodec& codec() { return codec_; }
  PeerPolicy& policy() { return policy_; }
  std::vector<Packet> received;       // control packets from the engine
  std::vector<PeerFrame> dataFrames;  // IP frames from the engine
  std::vector<PeerFrame> allFrames;
  std::function<void(const Bytes&)> send;  // bytes to the engine (set by the harness)
  bool lcpOpenForPeer = false;             // the engine acknowledged our LCP request
  uint32_t engineMagic = 0;
  bool engineAskedPfc = false, engineAskedAcfc = false;
  uint32_t ackedEngineAddress = 0;

  void Receive(const uint8_t* p, size_t n) {
    std::vector<PeerFrame> frames;
    codec_.Feed(p, n, &frames);
    for (PeerFrame& f : frames) {
      allFrames.push_back(f);
      if (f.protocol == 0x0021 || f.protocol == 0x0057) {
        dataFrames.push_back(f);
        continue;
      }
      if (f.info.size() < 4) continue;
      Packet pk;
      pk.protocol = f.protocol;
      pk.code = f.info[0];
      pk.id = f.info[1];
      const size_t len = (size_t(f.info[2]) << 8) | f.info[3];
      if (len < 4 || len > f.info.size()) continue;
      pk.data.assign(f.info.begin() + 4, f.info.begin() + len);
      received.push_back(pk);
      Handle(pk);
    }
  }

  void SendControl(uint16_t protocol, uint8_t code, uint8_t id, const Bytes& data) {
    Bytes info{code, id};
    Put16(&info, static_cast<unsigned>(data.size() + 4));
    info.insert(info.end(), data.begin(), data.end());
    SendFrame(protocol, info);
  }
  // A frame as the peer may send it once LCP is up (compressed as the engine allowed).
  void SendFrame(uint16_t protocol, const Bytes& info) {
    const bool lcp = protocol == 0xC021;
    send(codec_.Encode(protocol, info, !lcp && engineAskedAcfc && lcpOpenForPeer,
                       !lcp && engineAskedPfc && lcpOpenForPeer));
  }
  void SendTerminate() { SendControl(0xC021, 5, 0x77, {}); }

  // The restart timer of the peer: its unanswered requests go again.
  void Tick() {
    for (uint16_t protocol : {uint16_t{0xC021}, uint16_t{0x8021}, uint16_t{0x8057}}) {
      const bool silent = (protocol == 0xC021 && policy_.silentLcp) || (protocol == 0x8021 && policy_.silentIpcp) ||
                          (protocol == 0x8057 && policy_.silentIpv6cp);
      Own& own = OwnFor(protocol);
      if (own.started && !own.acked && !silent) SendOwnRequest(protocol, false);
    }
  }

  size_t Count(uint16_t protocol, uint8_t code) const {
    size_t n = 0;
    for (const Packet& p : received) n += p.protocol == protocol && p.code == code;
    return n;
  }
  const Packet* Last(uint16_t protocol, uint8_t code) const {
    for (auto it = received.rbegin(); it != received.rend(); ++it)
      if (it->protocol == protocol && it->code == code) return &*it;
    return nullptr;
  }

 private:
  struct Own {
    bool started = false;
    bool acked = false;        // the engine acknowledged our request
    bool ackedTheirs = false;  // we acknowledged the engine's
    uint8_t id = 0x40;
    Bytes options;
  };

  Own& OwnFor(uint16_t protocol) { return protocol == 0xC021 ? lcp_ : protocol == 0x8021 ? ipcp_ : ipv6cp_; }

  Bytes OwnOptions(uint16_t protocol) {
    Bytes o;
    if (protocol == 0xC021) {
      Bytes m = OptionBytes(5, U32(policy_.magic));
      o.insert(o.end(), m.begin(), m.end());
      if (policy_.demandAuth) {
        Bytes a = OptionBytes(3, U16(0xC023));
        o.insert(o.end(), a.begin(), a.end());
      }
      if (policy_.requestCompression && !droppedCompression_) {
        o.push_back(7), o.push_back(2), o.push_back(8), o.push_back(2);
      }
    } else if (protocol == 0x8021) {
      Bytes a = OptionBytes(3, U32(policy_.address));
      o.insert(o.end(), a.begin(), a.end());
    } else {
      Bytes id;
      for (int i = 7; i >= 0; --i) id.push_back(static_cast<uint8_t>(policy_.interfaceId >> (8 * i)));
      Bytes a = OptionBytes(1, id);
      o.insert(o.end(), a.begin(), a.end());
    }
    return o;
  }

  bool Runs(uint16_t protocol) const {
    return protocol == 0xC021 || (protocol == 0x8021 && policy_.runIpcp) || (protocol == 0x8057 && policy_.runIpv6cp);
  }

  void SendOwnRequest(uint16_t protocol, bool fresh) {
    Own& own = OwnFor(protocol);
    if (fresh) {
      ++own.id;
      own.options = OwnOptions(protocol);
    }
    own.started = true;
    SendControl(protocol, 1, own.id, own.options);
  }

  // The peer's answer to the engine's Configure-Request; true for an Ack.
  bool Answer(const Packet& pk) {
    const auto options = Options(pk.data);
    Bytes nak, reject;
    for (const Option& o : options) {
      Bytes whole = OptionBytes(o.type, o.value);
      if (pk.protocol == 0xC021) {
        if (o.type == 5 && o.value.size() == 4) engineMagic = Get32(o.value.data());
        if ((o.type == 7 || o.type == 8) && policy_.rejectCompression) reject.insert(reject.end(), whole.begin(), whole.end());
      } else if (pk.protocol == 0x8021) {
        if (o.type == 3 && policy_.rejectAddress) {
          reject.insert(reject.end(), whole.begin(), whole.end());
        } else if (o.type == 3) {
          const uint32_t asked = Get32(o.value.data());
          if (asked == 0 || (policy_.assignAlways && asked != policy_.assign)) {
            Bytes n = OptionBytes(3, U32(policy_.assign));
            nak.insert(nak.end(), n.begin(), n.end());
          }
        } else if (o.type == 129 || o.type == 131) {
          const uint32_t want = o.type == 129 ? policy_.dns1 : policy_.dns2;
          if (Get32(o.value.data()) != want) {
            Bytes n = OptionBytes(o.type, U32(want));
            nak.insert(nak.end(), n.begin(), n.end());
          }
        }
      }
    }
    if (pk.protocol == 0xC021) {
      const Option* mru = Find(options, 1);
      if (policy_.nakMruForever) {
        Bytes n = OptionBytes(1, U16(static_cast<uint16_t>(1000 + (naks_++ % 2) * 100)));
        nak.insert(nak.end(), n.begin(), n.end());
      } else if (policy_.nakMru != 0 && !nakedMru_ &&
                 (mru == nullptr || ((mru->value[0] << 8) | mru->value[1]) != policy_.nakMru)) {
        nakedMru_ = true;
        Bytes n = OptionBytes(1, U16(policy_.nakMru));
        nak.insert(nak.end(), n.begin(), n.end());
      }
    }
    if (!reject.empty()) {
      SendControl(pk.protocol, 4, pk.id, reject);
      return false;
    }
    if (!nak.empty()) {
      SendControl(pk.protocol, 3, pk.id, nak);
      return false;
    }
    {
      if (pk.protocol == 0xC021) {
        engineAskedPfc = Find(options, 7) != nullptr;
        engineAskedAcfc = Find(options, 8) != nullptr;
      }
      if (pk.protocol == 0x8021) {
        if (const Option* a = Find(options, 3)) ackedEngineAddress = Get32(a->value.data());
      }
      SendControl(pk.protocol, 2, pk.id, pk.data);
    }
    return true;
  }

  void Handle(const Packet& pk) {
    const bool silent = (pk.protocol == 0xC021 && policy_.silentLcp) || (pk.protocol == 0x8021 && policy_.silentIpcp) ||
                        (pk.protocol == 0x8057 && policy_.silentIpv6cp);
    if (silent) return;
    if (pk.protocol == 0x8021 && policy_.protocolRejectIpcp) {
      Bytes data = U16(0x8021);
      data.push_back(pk.code);
      data.push_back(pk.id);
      Put16(&data, static_cast<unsigned>(pk.data.size() + 4));
      data.insert(data.end(), pk.data.begin(), pk.data.end());
      SendControl(0xC021, 8, 0x21, data);
      return;
    }
    Own& own = OwnFor(pk.protocol);
    switch (pk.code) {
      case 1: {
        // A request on an open protocol starts it over (and, for LCP, the network protocols).
        if (own.acked && own.ackedTheirs) {
          own = Own{};
          if (pk.protocol == 0xC021) {
            ipcp_ = Own{};
            ipv6cp_ = Own{};
            lcpOpenForPeer = false;
          }
        }
        own.ackedTheirs = Answer(pk);
        if (Runs(pk.protocol) && !own.started) SendOwnRequest(pk.protocol, true);
        break;
      }
      case 2:
        if (pk.id == own.id) {
          own.acked = true;
          if (pk.protocol == 0xC021) lcpOpenForPeer = true;
        }
        break;
      case 3:  // the engine's Nak of our request: we do not change our values
        if (pk.id == own.id) SendOwnRequest(pk.protocol, true);
        break;
      case 4:  // Reject: drop what was rejected, except authentication when we insist
        if (pk.id == own.id) {
          for (const Option& o : Options(pk.data)) {
            if (o.type == 7 || o.type == 8) droppedCompression_ = true;
          }
          SendOwnRequest(pk.protocol, true);
        }
        break;
      case 5:
        SendControl(pk.protocol, 6, pk.id, {});
        break;
      case 9:
        if (policy_.answerEcho && pk.data.size() >= 4) {
          Bytes reply = pk.data;
          const Bytes m = U32(policy_.magic);
          std::copy(m.begin(), m.end(), reply.begin());
          SendControl(pk.protocol, 10, pk.id, reply);
        }
        break;
      default:
        break;
    }
  }

  PeerCodec codec_;
  PeerPolicy policy_;
  Own lcp_, ipcp_, ipv6cp_;
  bool nakedMru_ = false;
  bool droppedCompression_ = false;
  unsigned naks_ = 0;
};

// What the wire does to the bytes.
struct WireFaults {
  double drop = 0;      // chance a whole write is lost
  double corrupt = 0;   // chance one byte of a write is flipped
  size_t maxCut = 0;    // deliveries cut into pieces of 1..maxCut bytes (0: whole)
  uint32_t seed = 1;
};

// Engine and peer joined by the wire, on a ManualClock the harness moves.
class Harness : public vemto_platform::ppp::Parent {
 public:
  Harness(const vemto_platform::ppp::Config& config, PeerPolicy policy, WireFaults faults = {}, bool looped = false)
      : peer(config.framing, policy), faults_(faults), rng_(faults.seed), looped_(looped), engine(config, this) {
    peer.send = [this](const Bytes& b) { Carry(&toEngine_, b); };
  }

  // Runs until the queues are empty and `done` holds, or the engine ended, or `limitMs` of
  // test-clock time passed. True unless the limit was hit.
  bool Run(const std::function<bool()>& done, int64_t limitMs = 600000) {
    const int64_t limit = vemto_platform::ClockNowNs() + limitMs * 1000000;
    for (;;) {
      bool moved = false;
      while (!toPeer_.empty() || !toEngine_.empty()) {
        moved = true;
        if (!toPeer_.empty()) {
          Bytes b = std::move(toPeer_.front());
          toPeer_.pop_front();
          Deliver(b, [this](const uint8_t* p, size_t n) { peer.Receive(p, n); });
        }
        if (!toEngine_.empty()) {
          Bytes b = std::move(toEngine_.front());
          toEngine_.pop_front();
          Deliver(b, [this](const uint8_t* p, size_t n) { engine.OnWireBytes(p, n); });
        }
      }
      (void)moved;
      // Without a goal: until the wire is quiet, without moving time.
      if (ended || !done || done()) return true;
      const int64_t next = engine.NextTimerNs();
      if (next == INT64_MAX) return done();
      if (next > limit) return false;
      const int64_t now = vemto_platform::ClockNowNs();
      if (next > now) clock_.AdvanceNs(next - now);
      engine.OnTimer();
      peer.Tick();
    }
  }
  bool RunToEnd(int64_t limitMs = 600000) { return Run([this] { return ended; }, limitMs); }

  // Parent.
  bool PppWrite(const uint8_t* data, size_t length) override {
    ++writes;
    Bytes b(data, data + length);
    Carry(looped_ ? &toEngine_ : &toPeer_, b);
    return writable;
  }
  void PppIpPacket(int version, const uint8_t* packet, size_t length) override {
    ipIn.push_back({version, Bytes(packet, packet + length)});
  }
  void PppLinkUp(const vemto_platform::ppp::Projection&) override { ++linkUp; }
  void PppNetworkUp(int version, const vemto_platform::ppp::Projection&) override { networkUp.push_back(version); }
  void PppProjected(const vemto_platform::ppp::Projection&) override {
    ++projected;
    projectedAtMs = elapsedMs();
  }
  void PppLinkEnded(DWORD error) override {
    ++endedCount;
    ended = true;
    endError = error;
    endedAtMs = elapsedMs();
  }

  int64_t elapsedMs() const { return (vemto_platform::ClockNowNs() - start_) / 1000000; }

  vemto_platform::ManualClock clock_;
  int64_t start_ = vemto_platform::ClockNowNs();
  ScriptedPeer peer;
  struct IpIn {
    int version;
    Bytes bytes;
  };
  std::vector<IpIn> ipIn;
  int linkUp = 0, projected = 0, endedCount = 0;
  std::vector<int> networkUp;
  bool ended = false;
  DWORD endError = 0;
  int64_t projectedAtMs = -1, endedAtMs = -1;
  size_t writes = 0;
  bool writable = true;

 private:
  void Carry(std::deque<Bytes>* q, const Bytes& b) {
    std::uniform_real_distribution<double> u(0, 1);
    if (faults_.drop > 0 && u(rng_) < faults_.drop) return;
    Bytes c = b;
    if (faults_.corrupt > 0 && !c.empty() && u(rng_) < faults_.corrupt) c[rng_() % c.size()] ^= static_cast<uint8_t>(1 + rng_() % 255);
    q->push_back(std::move(c));
  }
  void Deliver(const Bytes& b, const std::function<void(const uint8_t*, size_t)>& to) {
    size_t i = 0;
    while (i < b.size()) {
      size_t n = b.size() - i;
      if (faults_.maxCut > 0) n = std::min(n, 1 + rng_() % faults_.maxCut);
      to(b.data() + i, n);
      i += n;
    }
  }

  WireFaults faults_;
  std::mt19937 rng_;
  bool looped_;
  std::deque<Bytes> toPeer_, toEngine_;

 public:
  vemto_platform::ppp::Engine engine;
};

}  // namespace ppp_test
