// The PPP engine: the link's phases, the data path between frames and IP packets, echo, and
// the outcome the link reports.
#include <sys/random.h>

#include <cstring>

#include "platform/clock.h"
#include "platform/ras.h"
#include "platform/ras/ppp_engine_impl.h"

namespace vemto_platform {
namespace ppp {

// ---- option lists, random numbers

bool OptionReader::Next() {
  // Running out of bytes is the normal end of the list and does not mark it malformed.
  if (at >= length) return false;
  // Every option needs a type byte and a length byte. The length counts both of those, so it must
  // be at least 2, and it must not run past the list. For example, 01 04 05 DC gives type 1, a
  // 2-byte value 05 DC, and advances at by 4. Any breach sets malformed and stops the walk.
  if (length - at < 2 || data[at + 1] < 2 || data[at + 1] > length - at) {
    malformed = true;
    return false;
  }
  type = data[at];
  whole = data + at;
  wholeLength = data[at + 1];
  value = whole + 2;
  valueLength = wholeLength - 2;
  at += wholeLength;
  return true;
}

bool OptionReader::Uint(size_t n, uint64_t* v) const {
  // The value must be exactly n bytes long. It is read big-endian, so 05 DC gives 1500.
  if (valueLength != n) return false;
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x = (x << 8) | value[i];
  *v = x;
  return true;
}

void OptionWriter::Put(uint8_t type, const uint8_t* value, size_t valueLength) {
  // Four bytes of kMaxControlPacket are kept for the code, identifier and length header. An option
  // that does not fit is left out whole, never cut.
  if (length + 2 + valueLength > kMaxControlPacket - 4) return;
  out[length] = type;
  out[length + 1] = static_cast<uint8_t>(2 + valueLength);
  if (valueLength > 0) memcpy(out + length + 2, value, valueLength);
  length += 2 + valueLength;
}

void OptionWriter::PutUint(uint8_t type, uint64_t v, size_t n) {
  uint8_t b[8];
  // The low n bytes of v are written big-endian. For example, v = 1500 with n = 2 gives 05 DC.
  for (size_t i = 0; i < n; ++i) b[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  Put(type, b, n);
}

void OptionWriter::PutWhole(const uint8_t* option, size_t n) {
  if (length + n > kMaxControlPacket - 4) return;
  memcpy(out + length, option, n);
  length += n;
}

// A Reject takes precedence over a Nak, and a Nak over an Ack. An Ack answers with the request's
// own options, byte for byte.
RequestVerdict OptionAnswer::Finish(const uint8_t* options, size_t length, uint8_t* out, size_t* outLength) {
  if (reject.length > 0) {
    *outLength = reject.length;
    return RequestVerdict::kReject;
  }
  if (nak.length > 0) {
    memcpy(out, nakBytes, nak.length);
    *outLength = nak.length;
    return RequestVerdict::kNak;
  }
  memcpy(out, options, length);
  *outLength = length;
  return RequestVerdict::kAck;
}

Random::Random(uint32_t seed) {
  uint64_t s = seed;
  // A seed of 0 asks the system for randomness. If getrandom returns fewer than 8 bytes, the
  // process clock is used instead.
  if (s == 0 && getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) s = static_cast<uint64_t>(ClockNowNs());
  // Xorshift never leaves an all-zero state, so zero is replaced by a fixed nonzero state.
  s_ = s != 0 ? s : 0x9E3779B97F4A7C15ULL;
}

uint64_t Random::Next() {
  // xorshift64*: enough for magic numbers and identifiers, which need to differ, not to hide.
  s_ ^= s_ >> 12;
  s_ ^= s_ << 25;
  s_ ^= s_ >> 27;
  // The multiply mixes the shifted state into the output. The state itself is not changed by it.
  return s_ * 0x2545F4914F6CDD1DULL;
}

uint32_t Random::NonZero32() {
  uint32_t v;
  // The high 32 bits are taken, and zero is drawn again. EchoReply treats a localMagic of 0 as no
  // magic number at all.
  do v = static_cast<uint32_t>(Next() >> 32);
  while (v == 0);
  return v;
}

uint64_t Random::NonZero64() {
  uint64_t v;
  do v = Next();
  while (v == 0);
  return v;
}

void LastRequest::Keep(const uint8_t* b, size_t n) {
  memcpy(bytes, b, n);
  length = n;
}

// The lengths are compared first, so memcmp never reads past either buffer.
bool LastRequest::Same(const uint8_t* b, size_t n) const { return n == length && memcmp(b, bytes, n) == 0; }

// ---- the engine

EngineImpl::EngineImpl(const Config& config, Parent* parent)
    : config_(config),
      parent_(parent),
      random_(config.randomSeed),
      deframer_(config.framing, this),
      lcp_(this, config_),
      ipcp_(this, config_),
      ipv6cp_(this, config_),
      lcpFsm_(kProtoLcp, config_.settings, &lcp_, static_cast<uint8_t>(random_.Next())),
      ipcpFsm_(kProtoIpcp, config_.settings, &ipcp_, static_cast<uint8_t>(random_.Next())),
      ipv6cpFsm_(kProtoIpv6cp, config_.settings, &ipv6cp_, static_cast<uint8_t>(random_.Next())) {
  // Each FSM's first identifier is the low byte of a separate random draw. The draws are taken in
  // member order: LCP, then IPCP, then IPv6CP.
  lcp_.SetFsm(&lcpFsm_);
  ncp4_.asked = projection_.ipv4.asked = config_.ipv4;
  ncp6_.asked = projection_.ipv6.asked = config_.ipv6;
}

void EngineImpl::Start() {
  // Start works only once. It is ignored after the end, including an end by Close before Start.
  if (started_ || ended_) return;
  started_ = true;
  phase_ = Phase::kEstablish;
  // An administrative Open followed by the lower layer's Up drives LCP into sending its first
  // Configure-Request.
  lcpFsm_.Open();
  lcpFsm_.Up();
}

void EngineImpl::Close() {
  // Before Start no LCP exchange exists, so the link ends at once with error 0.
  if (!started_) {
    Finish(0);
    return;
  }
  Fail(0);
}

void EngineImpl::LowerDown(DWORD error) {
  if (ended_) return;
  // A reason already recorded by Fail or SendEcho takes precedence over the connection's error.
  if (endError_ == 0) endError_ = error;
  Finish(endError_);
}

void EngineImpl::Fail(DWORD error) {
  if (ended_) return;
  // Only the first close records its reason. A later Fail, even with another error, does not
  // overwrite it.
  if (!closing_) {
    closing_ = true;
    endError_ = error;
  }
  if (!started_) {
    Finish(endError_);
    return;
  }
  phase_ = Phase::kTerminate;
  lcpFsm_.Close();
  // Raised from inside LCP's own actions, the Close runs after them and ends in a
  // This-Layer-Finished of its own.
  if (lcpFsm_.running()) return;
  // Where no Terminate exchange runs (Closed, Stopped, Starting), the link is over now.
  const FsmState s = lcpFsm_.state();
  // In Closing or Stopping, LcpFinished ends the link once the Terminate exchange is done.
  if (s != FsmState::kClosing && s != FsmState::kStopping) Finish(endError_);
}

const Stats& EngineImpl::stats() const {
  const DeframerStats& d = deframer_.stats();
  // The deframer keeps its own discard counters. They are copied into stats_ on each read, which
  // is why stats_ can be written from this const method.
  stats_.badFcs = d.badFcs;
  stats_.oversize = d.oversize;
  return stats_;
}

// This only records that the peer ended the link. Finish comes later, through LcpFinished, which
// then reports endError_.
void EngineImpl::RemoteTerminated() {
  if (closing_) return;
  closing_ = true;
  endError_ = ERROR_PPP_REMOTE_TERMINATED;
  phase_ = Phase::kTerminate;
}

// Finish is idempotent. The echo timer and the deframer are cleared before the parent hears of the
// end, so the engine is already dead if the parent queries it from PppLinkEnded.
void EngineImpl::Finish(DWORD error) {
  if (ended_) return;
  ended_ = true;
  phase_ = Phase::kDead;
  echoNs_ = INT64_MAX;
  deframer_.Reset();
  parent_->PppLinkEnded(error);
}

// The earliest of the echo deadline and the three FSM timers. Each of them reads INT64_MAX when
// idle.
int64_t EngineImpl::NextTimerNs() const {
  if (ended_) return INT64_MAX;
  int64_t t = echoNs_;
  for (const Fsm* f : {&lcpFsm_, &ipcpFsm_, &ipv6cpFsm_}) {
    if (f->timerNs() < t) t = f->timerNs();
  }
  return t;
}

void EngineImpl::OnTimer() {
  if (ended_) return;
  lcpFsm_.OnTimer();
  // An LCP timeout can end the link, so ended_ is checked again before each later timer.
  if (!ended_) ipcpFsm_.OnTimer();
  if (!ended_) ipv6cpFsm_.OnTimer();
  if (!ended_ && echoNs_ != INT64_MAX && ClockNowNs() >= echoNs_) SendEcho();
}

void EngineImpl::SendEcho() {
  // The counter is reset only by a reply. With echoFailures 3 and a 10 s interval, requests go out
  // at 10, 20 and 30 s. The tick at 40 s finds 3 outstanding and ends the link.
  if (echoOutstanding_ >= config_.settings.echoFailures) {
    // The peer stopped answering: no Terminate would reach it either.
    if (!closing_) {
      closing_ = true;
      endError_ = ERROR_PPP_NO_RESPONSE;
    }
    Finish(endError_);
    return;
  }
  ++echoOutstanding_;
  uint8_t magic[4];
  const uint32_t m = lcp_.magic();
  // The magic number goes out big-endian as the Echo-Request's data.
  magic[0] = static_cast<uint8_t>(m >> 24);
  magic[1] = static_cast<uint8_t>(m >> 16);
  magic[2] = static_cast<uint8_t>(m >> 8);
  magic[3] = static_cast<uint8_t>(m);
  lcpFsm_.SendControl(kEchoRequest, lcpFsm_.NextId(), magic, sizeof magic);
  echoNs_ = ClockNowNs() + static_cast<int64_t>(config_.settings.echoIntervalMs) * 1000000;
}

void EngineImpl::EchoReply(const uint8_t* data, size_t length) {
  (void)length;
  // The peer's magic number, big-endian. If it equals our own nonzero one, our own requests are
  // coming back to us.
  const uint32_t theirs = (static_cast<uint32_t>(data[0]) << 24) | (data[1] << 16) | (data[2] << 8) | data[3];
  if (projection_.localMagic != 0 && theirs == projection_.localMagic) {
    Fail(ERROR_PPP_LOOPBACK_DETECTED);
    return;
  }
  // Any other reply shows the peer is alive, so the outstanding count starts again from zero.
  echoOutstanding_ = 0;
}

void EngineImpl::LcpUp() {
  // An LCP that opens during a close is not acted on.
  if (closing_) return;
  phase_ = Phase::kNetwork;
  echoOutstanding_ = 0;
  if (config_.settings.echoIntervalMs != 0)
    echoNs_ = ClockNowNs() + static_cast<int64_t>(config_.settings.echoIntervalMs) * 1000000;
  if (!linkAnnounced_) {
    linkAnnounced_ = true;
    parent_->PppLinkUp(projection_);
    // The parent may call Close from inside PppLinkUp, so the engine checks before going on.
    // PppLinkUp is sent only on the first open; a renegotiation skips it.
    if (ended_ || closing_) return;
  }
  if (!ncp4_.asked && !ncp6_.asked) {
    Fail(ERROR_PPP_NO_PROTOCOLS_CONFIGURED);
    return;
  }
  for (int v : {4, 6}) {
    // A network protocol that has finished, whether failed or rejected, is not opened again when
    // LCP reopens after a renegotiation.
    if (!Slot(v).asked || Slot(v).finished) continue;
    NcpFsm(v)->Open();
    NcpFsm(v)->Up();
    if (ended_ || closing_) return;
  }
}

void EngineImpl::LcpDown() {
  echoNs_ = INT64_MAX;
  for (int v : {4, 6}) {
    // Only the protocols that were asked for have been run, so only they are taken down.
    if (Slot(v).asked) NcpFsm(v)->Down();
  }
  // The peer renegotiates (a Configure-Request on the open link, also its copy when our Ack
  // was lost): the network protocols start again once LCP is open again.
  if (!closing_) phase_ = Phase::kEstablish;
}

void EngineImpl::LcpFinished() {
  // Negotiation gave up (no valid answer within the counters) unless a reason is known.
  Finish(closing_ ? endError_ : ERROR_PPP_TIMEOUT);
}

void EngineImpl::NcpFail(int version, DWORD error) {
  NcpSlot& slot = Slot(version);
  // The first recorded reason is kept.
  if (slot.error == 0) slot.error = error;
  NcpFsm(version)->Close();
  // Closed without a Terminate exchange (it never started): settled now.
  const FsmState s = NcpFsm(version)->state();
  // If the NCP had not started a Terminate exchange, it is settled now. Otherwise it is settled
  // later, through NcpFinished.
  if (s != FsmState::kClosing && s != FsmState::kStopping) NcpFinished(version);
}

void EngineImpl::NcpUp(int version) {
  NcpSlot& slot = Slot(version);
  // A protocol that reopens after finishing, or while the link closes, changes nothing.
  if (closing_ || slot.finished) return;
  slot.open = true;
  if (version == 4) {
    projection_.ipv4.open = true;
    projection_.ipv4.error = 0;
  } else {
    projection_.ipv6.open = true;
    projection_.ipv6.error = 0;
  }
  // The first open announces the protocol and keeps a snapshot of its addresses. Any later reopen
  // is compared against that snapshot.
  if (!slot.announced) {
    slot.announced = true;
    if (version == 4) {
      announced4_ = projection_.ipv4;
    } else {
      announced6_ = projection_.ipv6;
    }
    parent_->PppNetworkUp(version, projection_);
  } else if (version == 4 ? (projection_.ipv4.local != announced4_.local || projection_.ipv4.peer != announced4_.peer)
                          : (projection_.ipv6.localInterfaceId != announced6_.localInterfaceId ||
                             projection_.ipv6.peerInterfaceId != announced6_.peerInterfaceId)) {
    // A renegotiation moved the addresses the link was set up with: it cannot go on with them.
    Fail(ERROR_PPP_NCP_TERMINATED);
    return;
  }
  // Settle may now send PppProjected, once all protocols that were asked for are open or finished.
  Settle();
}

void EngineImpl::NcpDown(int version) {
  NcpSlot& slot = Slot(version);
  slot.open = false;
  if (version == 4)
    projection_.ipv4.open = false;
  else
    projection_.ipv6.open = false;
  // Going down is expected during a close or while LCP renegotiates. Once the link has been
  // projected, losing the last open protocol fails the link.
  if (closing_ || lcpFsm_.state() != FsmState::kOpened) return;
  // With no network protocol left the link carries nothing.
  if (projected_ && !ncp4_.open && !ncp6_.open) Fail(ERROR_PPP_NCP_TERMINATED);
}

void EngineImpl::NcpFinished(int version) {
  NcpSlot& slot = Slot(version);
  // Each protocol finishes only once.
  if (slot.finished) return;
  slot.finished = true;
  slot.open = false;
  // No answer within the counters, or the peer rejected the protocol.
  if (slot.error == 0) slot.error = ERROR_PPP_NO_PROTOCOLS_CONFIGURED;
  if (version == 4) {
    projection_.ipv4.open = false;
    projection_.ipv4.error = slot.error;
  } else {
    projection_.ipv6.open = false;
    projection_.ipv6.error = slot.error;
  }
  Settle();
}

void EngineImpl::Settle() {
  if (closing_ || ended_) return;
  // A protocol counts as settled when it was never asked for, when it is open, or when it has
  // finished.
  const bool settled4 = !ncp4_.asked || ncp4_.open || ncp4_.finished;
  const bool settled6 = !ncp6_.asked || ncp6_.open || ncp6_.finished;
  if (!settled4 || !settled6) return;
  if (ncp4_.open || ncp6_.open) {
    // PppProjected is sent only once, even after later renegotiations.
    if (!projected_) {
      projected_ = true;
      parent_->PppProjected(projection_);
    }
    return;
  }
  // Nothing opened: the first protocol's own reason, or none could be configured.
  DWORD error = ncp4_.asked ? ncp4_.error : ncp6_.error;
  // This applies when the first protocol asked for has no recorded reason.
  if (error == 0) error = ERROR_PPP_NO_PROTOCOLS_CONFIGURED;
  Fail(error);
}

void EngineImpl::ProtocolRejected(uint16_t protocol) {
  // Only a rejection of LCP, or of an NCP that was asked for, is acted on. A rejection of any
  // other protocol is ignored.
  if (protocol == kProtoLcp) {
    Fail(ERROR_PPP_CP_REJECTED);
  } else if (protocol == kProtoIpcp && ncp4_.asked) {
    ipcpFsm_.ProtocolRejected();
  } else if (protocol == kProtoIpv6cp && ncp6_.asked) {
    ipv6cpFsm_.ProtocolRejected();
  }
}

// ---- frames out

bool EngineImpl::WriteFrame(uint16_t protocol, const uint8_t* payload, size_t length) {
  // LCP's own packets always carry address, control and the full protocol field, and in HDLC
  // framing escape every control character (RFC 1662).
  uint8_t head[4];
  size_t headLength = 0;
  const bool lcp = protocol == kProtoLcp;
  // Data frames leave out address and control once ACFC is agreed. They send a one-byte protocol
  // only when PFC is agreed and the number fits in one byte. So IPv4 goes out as just 21, while
  // LCP always goes out as FF 03 C0 21.
  if (lcp || !projection_.acfc) {
    head[headLength++] = 0xFF;
    head[headLength++] = 0x03;
  }
  if (lcp || !projection_.pfc || protocol > 0xFF) head[headLength++] = static_cast<uint8_t>(protocol >> 8);
  head[headLength++] = static_cast<uint8_t>(protocol);
  size_t n;
  if (config_.framing == Framing::kHdlc) {
    // Outside LCP, stuffing uses the peer's ACCM.
    n = HdlcEncode(head, headLength, payload, length, lcp ? 0xFFFFFFFF : peerAccm_, wire_);
  } else {
    // In fast framing the header counts the head and the payload. Nothing is stuffed.
    FastHeader(headLength + length, wire_);
    memcpy(wire_ + kFastHeader, head, headLength);
    memcpy(wire_ + kFastHeader + headLength, payload, length);
    n = kFastHeader + headLength + length;
  }
  if (!parent_->PppWrite(wire_, n)) {
    ++stats_.wireWriteFailed;
    return false;
  }
  return true;
}

void EngineImpl::SendControl(uint16_t protocol, const uint8_t* packet, size_t length) {
  // Nothing is sent once the link has ended.
  if (ended_) return;
  WriteFrame(protocol, packet, length);
}

void EngineImpl::SendProtocolReject(uint16_t protocol, const uint8_t* info, size_t length) {
  uint8_t data[kMaxControlPacket];
  data[0] = static_cast<uint8_t>(protocol >> 8);
  data[1] = static_cast<uint8_t>(protocol);
  // Cut to what the peer's MRU takes with the LCP header.
  size_t room = projection_.peerMru - 4 - 2;
  // The copy is also capped by the local buffer, after the two bytes of rejected protocol number.
  if (room > sizeof data - 4 - 2) room = sizeof data - 4 - 2;
  const size_t n = length < room ? length : room;
  if (n > 0) memcpy(data + 2, info, n);
  // The rejected protocol number comes first, followed by as much of the rejected information as
  // fits.
  lcpFsm_.SendControl(kProtocolReject, lcpFsm_.NextId(), data, n + 2);
}

bool EngineImpl::SendIpPacket(uint8_t* buffer, size_t headroom, size_t length) {
  const uint8_t* packet = buffer + headroom;
  // The version comes from the high nibble of the first byte. An empty packet gets version 0,
  // which matches no open protocol.
  const int version = length > 0 ? packet[0] >> 4 : 0;
  const bool open = (version == 4 && ncp4_.open) || (version == 6 && ncp6_.open);
  // A packet larger than the peer's MRU is dropped rather than split.
  if (ended_ || !open || length > projection_.peerMru) {
    ++stats_.ipOutDropped;
    return false;
  }
  const uint16_t protocol = version == 4 ? kProtoIpv4 : kProtoIpv6;
  bool ok;
  if (config_.framing == Framing::kFast && headroom >= kTxHeadroom) {
    // Header, address/control and protocol written just in front of the packet.
    uint8_t* p = buffer + headroom;
    // The head is written backwards, in front of the packet. A full protocol field for IPv4 or
    // IPv6 is 00 followed by the one byte. Together with address and control, the head is at most
    // 4 bytes, which fits kTxHeadroom along with the fast header.
    if (projection_.pfc) {
      *--p = static_cast<uint8_t>(protocol);
    } else {
      *--p = static_cast<uint8_t>(protocol);
      *--p = 0;
    }
    if (!projection_.acfc) {
      *--p = 0x03;
      *--p = 0xFF;
    }
    // body counts the head bytes just written plus the packet itself.
    const size_t body = static_cast<size_t>(buffer + headroom - p) + length;
    p -= kFastHeader;
    FastHeader(body, p);
    ok = parent_->PppWrite(p, body + kFastHeader);
    if (!ok) ++stats_.wireWriteFailed;
  } else {
    ok = WriteFrame(protocol, packet, length);
  }
  // A refused write counts as both a wire write failure and a dropped packet.
  if (ok)
    ++stats_.ipOut;
  else
    ++stats_.ipOutDropped;
  return ok;
}

// ---- frames in

void EngineImpl::OnFrame(const uint8_t* body, size_t length) {
  // Frames are ignored before Start and after the end.
  if (ended_ || !started_) return;
  ++stats_.framesIn;
  // Address and control are optional, because of ACFC. When present, they must be exactly FF 03.
  if (length >= 1 && body[0] == 0xFF) {
    // Address and control: only the all-stations address with unnumbered information.
    if (length < 2 || body[1] != 0x03) {
      ++stats_.malformed;
      return;
    }
    body += 2;
    length -= 2;
  }
  if (length == 0) {
    ++stats_.malformed;
    return;
  }
  uint16_t protocol;
  // An odd first byte is a one-byte protocol field under PFC, so 21 gives 0x0021. Otherwise two
  // bytes are needed and the second must be odd, so C0 21 gives 0xC021.
  if (body[0] & 1) {
    protocol = body[0];
    body += 1;
    length -= 1;
  } else {
    // A two-byte protocol number ends in an odd byte.
    if (length < 2 || !(body[1] & 1)) {
      ++stats_.malformed;
      return;
    }
    protocol = static_cast<uint16_t>((body[0] << 8) | body[1]);
    body += 2;
    length -= 2;
  }
  const bool lcpOpen = lcpFsm_.state() == FsmState::kOpened;
  switch (protocol) {
    case kProtoIpv4:
    case kProtoIpv6: {
      const int version = protocol == kProtoIpv4 ? 4 : 6;
      const size_t minimum = version == 4 ? 20 : 40;
      // IP is delivered only while its NCP is open. The packet must be at least as long as that
      // version's fixed header, and its version nibble must match the protocol.
      if (!Slot(version).open || length < minimum || (body[0] >> 4) != version) {
        ++stats_.ipInDropped;
        return;
      }
      ++stats_.ipIn;
      parent_->PppIpPacket(version, body, length);
      return;
    }
    case kProtoLcp:
      // LCP packets go to the automaton in every state, which handles them according to its own
      // rules.
      lcpFsm_.Input(body, length);
      return;
    case kProtoIpcp:
    case kProtoIpv6cp: {
      // Network protocols wait for LCP; one we do not run is rejected as a protocol.
      if (!lcpOpen) return;
      const int version = protocol == kProtoIpcp ? 4 : 6;
      // An NCP that was not asked for is answered with a Protocol-Reject.
      if (Slot(version).asked)
        NcpFsm(version)->Input(body, length);
      else
        SendProtocolReject(protocol, body, length);
      return;
    }
    default:
      ++stats_.unknownProtocol;
      // Unknown protocols are always counted. They are rejected only while LCP is open.
      if (lcpOpen) SendProtocolReject(protocol, body, length);
      return;
  }
}

// ---- the public face

Engine::Engine(const Config& config, Parent* parent) : impl_(new EngineImpl(config, parent)) {}
// The destructor is defined here, where EngineImpl is a complete type, so that unique_ptr can
// delete it.
Engine::~Engine() = default;
void Engine::Start() { impl_->Start(); }
void Engine::Close() { impl_->Close(); }
void Engine::LowerDown(DWORD error) { impl_->LowerDown(error); }
void Engine::OnWireBytes(const uint8_t* data, size_t length) { impl_->OnWireBytes(data, length); }
bool Engine::SendIpPacket(uint8_t* buffer, size_t headroom, size_t length) {
  return impl_->SendIpPacket(buffer, headroom, length);
}
int64_t Engine::NextTimerNs() const { return impl_->NextTimerNs(); }
void Engine::OnTimer() { impl_->OnTimer(); }
Phase Engine::phase() const { return impl_->phase(); }
const Projection& Engine::projection() const { return impl_->projection(); }
const Stats& Engine::stats() const { return impl_->stats(); }
Framing Engine::framing() const { return impl_->config().framing; }

}  // namespace ppp
}  // namespace vemto_platform
