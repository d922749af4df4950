// LCP: MRU, ACCM, Magic-Number, PFC and ACFC; no authentication; echo and loop detection.
#include <cstring>

#include "platform/ras.h"
#include "platform/ras/ppp_engine_impl.h"

namespace vemto_platform {
namespace ppp {

namespace {
enum : uint8_t { kOptMru = 1, kOptAccm = 2, kOptAuth = 3, kOptQuality = 4, kOptMagic = 5, kOptPfc = 7, kOptAcfc = 8 };

// The fixed length of each option we know (0: unknown to us).
size_t KnownLength(uint8_t type) {
  switch (type) {
    case kOptMru: return 4;
    case kOptAccm: return 6;
    case kOptMagic: return 6;
    case kOptPfc:
    case kOptAcfc: return 2;
    default: return 0;
  }
}
}  // namespace

Lcp::Lcp(EngineImpl* engine, const Config& config)
    : engine_(engine),
      mru_(config.mru == kDefaultMru ? 0 : config.mru < kMinMru ? kMinMru : config.mru > kMaxMru ? kMaxMru : config.mru),
      askAccm_(config.framing == Framing::kHdlc),
      accm_(config.accm),
      magic_(engine->random().NonZero32()),
      askPfc_(config.requestPfc),
      askAcfc_(config.requestAcfc) {}

size_t Lcp::BuildRequest(uint8_t* out) {
  OptionWriter w(out);
  if (mru_ != 0) w.PutUint(kOptMru, mru_, 2);
  if (askAccm_) w.PutUint(kOptAccm, accm_, 4);
  if (askMagic_) w.PutUint(kOptMagic, magic_, 4);
  if (askPfc_) w.PutEmpty(kOptPfc);
  if (askAcfc_) w.PutEmpty(kOptAcfc);
  last_.Keep(out, w.length);
  return w.length;
}

RequestVerdict Lcp::JudgeRequest(const uint8_t* options, size_t length, bool nakAllowed, bool retransmission,
                                 uint8_t* out, size_t* outLength) {
  OptionAnswer answer(out);
  OptionWriter& reject = answer.reject;
  OptionWriter& nak = answer.nak;
  bool authAsked = false;
  uint16_t peerMru = kDefaultMru;
  uint32_t peerAccm = 0xFFFFFFFF;
  bool pfc = false, acfc = false;
  uint32_t peerMagic = 0;

  OptionReader r(options, length);
  while (r.Next()) {
    const size_t known = KnownLength(r.type);
    if (known != 0 && r.wholeLength != known) return RequestVerdict::kMalformed;
    uint64_t v = 0;
    switch (r.type) {
      case kOptMru:
        r.Uint(2, &v);
        if (v < kMinMru) {
          // Smaller frames than this would not carry an IPv4 header and its options.
          if (nakAllowed) {
            nak.PutUint(kOptMru, kMinMru, 2);
          } else {
            reject.PutWhole(r.whole, r.wholeLength);
          }
        } else {
          peerMru = static_cast<uint16_t>(v > kMaxMru ? kMaxMru : v);
        }
        break;
      case kOptAccm:
        r.Uint(4, &v);
        peerAccm = static_cast<uint32_t>(v);
        break;
      case kOptMagic:
        r.Uint(4, &v);
        peerMagic = static_cast<uint32_t>(v);
        if (askMagic_ && peerMagic == magic_) {
          // Our own number came back: maybe a looped link. Both sides pick again.
          LoopSuspected();
          magic_ = engine_->random().NonZero32();
          if (nakAllowed) {
            nak.PutUint(kOptMagic, engine_->random().NonZero32(), 4);
          } else {
            reject.PutWhole(r.whole, r.wholeLength);
          }
        }
        break;
      case kOptPfc:
        pfc = true;
        break;
      case kOptAcfc:
        acfc = true;
        break;
      case kOptAuth:
        // The link is not authenticated by PPP (the gateway's session authenticated the
        // tunnel). A peer that asks again after our Reject insists: the dial ends.
        authAsked = true;
        reject.PutWhole(r.whole, r.wholeLength);
        break;
      default:
        reject.PutWhole(r.whole, r.wholeLength);
        break;
    }
  }
  if (r.malformed) return RequestVerdict::kMalformed;
  if (authAsked) {
    if (authRejected_ && !retransmission) engine_->Fail(ERROR_NO_AUTH_PROTOCOL_AVAILABLE);
    authRejected_ = true;
  }
  const RequestVerdict verdict = answer.Finish(options, length, out, outLength);
  if (verdict != RequestVerdict::kAck) return verdict;
  Projection& p = engine_->projection();
  p.peerMru = peerMru;
  p.peerMagic = peerMagic;
  engine_->SetPeerAccm(peerAccm);
  engine_->SetTxCompression(pfc, acfc);
  return RequestVerdict::kAck;
}

bool Lcp::TakeAck(const uint8_t* options, size_t length) {
  if (!last_.Same(options, length)) return false;
  Projection& p = engine_->projection();
  p.localMru = mru_ != 0 ? mru_ : kDefaultMru;
  p.localMagic = askMagic_ ? magic_ : 0;
  return true;
}

bool Lcp::TakeNak(const uint8_t* options, size_t length) {
  OptionReader r(options, length);
  while (r.Next()) {
    const size_t known = KnownLength(r.type);
    if (known != 0 && r.wholeLength != known) return false;
    uint64_t v = 0;
    switch (r.type) {
      case kOptMru:
        r.Uint(2, &v);
        // The peer's MRU for us to receive: taken within what we can buffer; else we stop
        // asking and fall back to the default.
        mru_ = (v >= kMinMru && v <= kMaxMru && v != kDefaultMru) ? static_cast<uint16_t>(v) : 0;
        break;
      case kOptAccm:
        if (askAccm_) {
          r.Uint(4, &v);
          accm_ |= static_cast<uint32_t>(v);
        }
        break;
      case kOptMagic:
        LoopSuspected();
        magic_ = engine_->random().NonZero32();
        break;
      case kOptPfc:
        askPfc_ = false;
        break;
      case kOptAcfc:
        askAcfc_ = false;
        break;
      default:
        break;  // hints of options we do not ask for
    }
  }
  return !r.malformed;
}

bool Lcp::TakeReject(const uint8_t* options, size_t length) {
  OptionReader r(options, length);
  while (r.Next()) {
    switch (r.type) {
      case kOptMru: if (mru_ == 0) return false; mru_ = 0; break;
      case kOptAccm: if (!askAccm_) return false; askAccm_ = false; break;
      case kOptMagic: if (!askMagic_) return false; askMagic_ = false; break;
      case kOptPfc: if (!askPfc_) return false; askPfc_ = false; break;
      case kOptAcfc: if (!askAcfc_) return false; askAcfc_ = false; break;
      default: return false;  // a Reject names only options of the request
    }
  }
  return !r.malformed;
}

void Lcp::LoopSuspected() {
  // Two magic numbers drawn at random meet by chance once in 2^32; Max-Failure meetings in a
  // row are a looped link.
  if (++loopHints_ > engine_->config().settings.maxFailure) engine_->Fail(ERROR_PPP_LOOPBACK_DETECTED);
}

bool Lcp::OtherCode(uint8_t code, uint8_t id, const uint8_t* data, size_t length) {
  if (code < kProtocolReject || code > kDiscardRequest) return false;
  // Outside Opened these codes are discarded.
  if (fsm_->state() != FsmState::kOpened) return true;
  switch (code) {
    case kProtocolReject:
      if (length < 2) {
        ++engine_->mutableStats().malformed;
        return true;
      }
      engine_->ProtocolRejected(static_cast<uint16_t>((data[0] << 8) | data[1]));
      return true;
    case kEchoRequest: {
      if (length < 4) {
        ++engine_->mutableStats().malformed;
        return true;
      }
      const uint32_t theirs = (static_cast<uint32_t>(data[0]) << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
      if (askMagic_ && magic_ != 0 && theirs == magic_) {
        engine_->Fail(ERROR_PPP_LOOPBACK_DETECTED);
        return true;
      }
      uint8_t reply[kMaxControlPacket];
      const size_t n = length > sizeof reply ? sizeof reply : length;
      memcpy(reply, data, n);
      const uint32_t mine = askMagic_ ? magic_ : 0;
      reply[0] = static_cast<uint8_t>(mine >> 24);
      reply[1] = static_cast<uint8_t>(mine >> 16);
      reply[2] = static_cast<uint8_t>(mine >> 8);
      reply[3] = static_cast<uint8_t>(mine);
      fsm_->SendControl(kEchoReply, id, reply, n);
      return true;
    }
    case kEchoReply:
      if (length < 4) {
        ++engine_->mutableStats().malformed;
        return true;
      }
      engine_->EchoReply(data, length);
      return true;
    default:
      return true;  // Discard-Request
  }
}

bool Lcp::RejectTolerable(uint8_t code) {
  // Echo and discard are extras; without the rest LCP cannot run.
  if (code >= kEchoRequest) return true;
  engine_->Fail(ERROR_PPP_CP_REJECTED);
  return false;
}

void Lcp::NotConverging() { engine_->Fail(ERROR_PPP_NOT_CONVERGING); }
void Lcp::TerminateRequested() { engine_->RemoteTerminated(); }
void Lcp::Up() { engine_->LcpUp(); }
void Lcp::Down() { engine_->LcpDown(); }
void Lcp::Finished() { engine_->LcpFinished(); }
void Lcp::SendPacket(const uint8_t* packet, size_t length) { engine_->SendControl(kProtoLcp, packet, length); }

}  // namespace ppp
}  // namespace vemto_platform
