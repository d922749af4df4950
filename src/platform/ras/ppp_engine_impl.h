// Inside the PPP engine: the three control protocols and the engine that joins them to the
// framing and the data path. Private to ppp_*.cpp and their tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ras/framing.h"
#include "platform/ras/ppp.h"
#include "platform/ras/ppp_fsm.h"

namespace vemto_platform {
namespace ppp {

class EngineImpl;

// Walks the options of a control packet; Next() is false at the end or at a malformed option
// (length under 2 or past the packet), which `malformed` then tells.
struct OptionReader {
  const uint8_t* data;
  size_t length;
  size_t at = 0;
  bool malformed = false;
  uint8_t type = 0;
  const uint8_t* value = nullptr;  // the option's bytes after type and length
  size_t valueLength = 0;
  const uint8_t* whole = nullptr;  // the whole option
  size_t wholeLength = 0;

  OptionReader(const uint8_t* d, size_t n) : data(d), length(n) {}
  bool Next();
  // The value as a big-endian number of `n` bytes, when the value has exactly that size.
  bool Uint(size_t n, uint64_t* v) const;
};

// Builds an option list into a buffer of kMaxControlPacket - 4 bytes.
struct OptionWriter {
  uint8_t* out;
  size_t length = 0;
  explicit OptionWriter(uint8_t* o) : out(o) {}
  void Put(uint8_t type, const uint8_t* value, size_t valueLength);
  void PutUint(uint8_t type, uint64_t v, size_t n);
  void PutEmpty(uint8_t type) { Put(type, nullptr, 0); }
  void PutWhole(const uint8_t* option, size_t n);
};

// The answer to a peer's request, built while judging it: the options to reject win over
// those to Nak, and those over the Ack of the whole list.
struct OptionAnswer {
  OptionWriter reject;
  uint8_t nakBytes[kMaxControlPacket];
  OptionWriter nak{nullptr};
  explicit OptionAnswer(uint8_t* out) : reject(out) { nak.out = nakBytes; }
  RequestVerdict Finish(const uint8_t* options, size_t length, uint8_t* out, size_t* outLength);
};

// The random numbers of the negotiation: magic numbers, identifiers, interface identifiers.
class Random {
 public:
  explicit Random(uint32_t seed);
  uint64_t Next();
  uint32_t NonZero32();
  uint64_t NonZero64();

 private:
  uint64_t s_;
};

// Keeps a copy of our last Configure-Request's options, so that an Ack can be checked against it.
struct LastRequest {
  uint8_t bytes[kMaxControlPacket];
  size_t length = 0;
  void Keep(const uint8_t* b, size_t n);
  bool Same(const uint8_t* b, size_t n) const;
};

class Lcp : public FsmProtocol {
 public:
  Lcp(EngineImpl* engine, const Config& config);
  size_t BuildRequest(uint8_t* out) override;
  RequestVerdict JudgeRequest(const uint8_t* options, size_t length, bool nakAllowed, bool retransmission,
                              uint8_t* out, size_t* outLength) override;
  bool TakeAck(const uint8_t* options, size_t length) override;
  bool TakeNak(const uint8_t* options, size_t length) override;
  bool TakeReject(const uint8_t* options, size_t length) override;
  bool OtherCode(uint8_t code, uint8_t id, const uint8_t* data, size_t length) override;
  bool RejectTolerable(uint8_t code) override;
  void NotConverging() override;
  void TerminateRequested() override;
  void Up() override;
  void Down() override;
  void Finished() override;
  void SendPacket(const uint8_t* packet, size_t length) override;

  uint32_t magic() const { return magic_; }
  void SetFsm(Fsm* fsm) { fsm_ = fsm; }

 private:
  void LoopSuspected();

  EngineImpl* engine_;
  Fsm* fsm_ = nullptr;
  // What we ask for.
  uint16_t mru_;        // 0: not asked
  bool askAccm_;
  uint32_t accm_;
  bool askMagic_ = true;
  uint32_t magic_;
  bool askPfc_;
  bool askAcfc_;
  // What the peer asked of us, taken when we Ack it.
  bool authRejected_ = false;
  DWORD loopHints_ = 0;
  LastRequest last_;
};

// What IPCP and IPv6CP share: their engine, their IP version and the answers to the engine.
class Ncp : public FsmProtocol {
 public:
  Ncp(EngineImpl* engine, int version, uint16_t protocol) : engine_(engine), version_(version), protocol_(protocol) {}
  void NotConverging() override;
  void Down() override;
  void Finished() override;
  void SendPacket(const uint8_t* packet, size_t length) override;

 protected:
  EngineImpl* engine_;
  const int version_;
  const uint16_t protocol_;
  LastRequest last_;
};

class Ipcp : public Ncp {
 public:
  Ipcp(EngineImpl* engine, const Config& config);
  size_t BuildRequest(uint8_t* out) override;
  RequestVerdict JudgeRequest(const uint8_t* options, size_t length, bool nakAllowed, bool retransmission,
                              uint8_t* out, size_t* outLength) override;
  bool TakeAck(const uint8_t* options, size_t length) override;
  bool TakeNak(const uint8_t* options, size_t length) override;
  bool TakeReject(const uint8_t* options, size_t length) override;
  void Up() override;

 private:
  bool fixedAddress_;
  bool askAddress_ = true;
  uint32_t address_;
  bool askDns1_;
  bool askDns2_;
  uint32_t dns1_ = 0;
  uint32_t dns2_ = 0;
  uint32_t peer_ = 0;
};

class Ipv6cp : public Ncp {
 public:
  Ipv6cp(EngineImpl* engine, const Config& config);
  size_t BuildRequest(uint8_t* out) override;
  RequestVerdict JudgeRequest(const uint8_t* options, size_t length, bool nakAllowed, bool retransmission,
                              uint8_t* out, size_t* outLength) override;
  bool TakeAck(const uint8_t* options, size_t length) override;
  bool TakeNak(const uint8_t* options, size_t length) override;
  bool TakeReject(const uint8_t* options, size_t length) override;
  void Up() override;

 private:
  bool askId_ = true;
  uint64_t id_;
  uint64_t peer_ = 0;
};

class EngineImpl : public FrameSink {
 public:
  EngineImpl(const Config& config, Parent* parent);

  void Start();
  void Close();
  void LowerDown(DWORD error);
  void OnWireBytes(const uint8_t* data, size_t length) { deframer_.Feed(data, length); }
  bool SendIpPacket(uint8_t* buffer, size_t headroom, size_t length);
  int64_t NextTimerNs() const;
  void OnTimer();

  // Services of the protocols.
  const Config& config() const { return config_; }
  Random& random() { return random_; }
  Projection& projection() { return projection_; }
  const Projection& projection() const { return projection_; }
  // The counters, with the deframer's folded in.
  const Stats& stats() const;
  Stats& mutableStats() { return stats_; }
  Phase phase() const { return phase_; }
  void SendControl(uint16_t protocol, const uint8_t* packet, size_t length);
  // Ends the link with `error` (the first one given stays): Terminate when LCP is negotiating
  // or open, at once otherwise.
  void Fail(DWORD error);
  // The peer is closing the open link: its reason stands, the automaton runs the exchange.
  void RemoteTerminated();
  // A network protocol failed with `error`: it is closed; the link goes on with the others.
  void NcpFail(int version, DWORD error);
  void LcpUp();
  void LcpDown();
  void LcpFinished();
  void NcpUp(int version);
  void NcpDown(int version);
  void NcpFinished(int version);
  void EchoReply(const uint8_t* data, size_t length);
  void SetPeerAccm(uint32_t accm) { peerAccm_ = accm; }
  void SetTxCompression(bool pfc, bool acfc) {
    projection_.pfc = pfc;
    projection_.acfc = acfc;
  }
  void ProtocolRejected(uint16_t protocol);
  // Framing's sink.
  void OnFrame(const uint8_t* body, size_t length) override;

  Fsm& lcpFsm() { return lcpFsm_; }

 private:
  struct NcpSlot {
    bool asked = false;
    bool open = false;
    bool finished = false;
    bool announced = false;  // PppNetworkUp given (once, also across renegotiations)
    DWORD error = 0;
  };
  NcpSlot& Slot(int version) { return version == 4 ? ncp4_ : ncp6_; }
  Fsm* NcpFsm(int version) { return version == 4 ? &ipcpFsm_ : &ipv6cpFsm_; }
  void Settle();
  void Finish(DWORD error);
  void SendEcho();
  // Writes one frame: head (address/control and protocol) chosen here, then the payload.
  bool WriteFrame(uint16_t protocol, const uint8_t* payload, size_t length);
  void SendProtocolReject(uint16_t protocol, const uint8_t* info, size_t length);

  Config config_;
  Parent* parent_;
  Random random_;
  Deframer deframer_;
  Projection projection_;
  mutable Stats stats_;
  Phase phase_ = Phase::kDead;
  bool started_ = false;
  bool ended_ = false;
  bool closing_ = false;
  bool projected_ = false;
  bool linkAnnounced_ = false;
  Ipv4Projection announced4_;
  Ipv6Projection announced6_;
  DWORD endError_ = 0;
  uint32_t peerAccm_ = 0xFFFFFFFF;
  int64_t echoNs_ = INT64_MAX;
  DWORD echoOutstanding_ = 0;
  NcpSlot ncp4_, ncp6_;
  Lcp lcp_;
  Ipcp ipcp_;
  Ipv6cp ipv6cp_;
  Fsm lcpFsm_;
  Fsm ipcpFsm_;
  Fsm ipv6cpFsm_;
  uint8_t wire_[HdlcEncodedMax(kMaxFastPayload)];
};

}  // namespace ppp
}  // namespace vemto_platform
