// The network control protocols: IPCP (IP-Address, name servers) and IPv6CP (Interface-Identifier).
#include <cstring>

#include "platform/ras.h"
#include "platform/ras/ppp_engine_impl.h"

namespace vemto_platform {
namespace ppp {

namespace {
// Option type bytes as they appear on the wire; BuildRequest writes them and the Judge and Take
// methods match against them.
enum : uint8_t { kIpcpAddress = 3, kIpcpDns1 = 129, kIpcpDns2 = 131 };
enum : uint8_t { kIpv6cpInterfaceId = 1 };

}  // namespace

// Each hook passes version_ (4 for Ipcp, 6 for Ipv6cp, as their constructors set it) so the engine
// acts on that network protocol alone.
void Ncp::NotConverging() { engine_->NcpFail(version_, ERROR_PPP_NOT_CONVERGING); }
void Ncp::Down() { engine_->NcpDown(version_); }
void Ncp::Finished() { engine_->NcpFinished(version_); }
void Ncp::SendPacket(const uint8_t* packet, size_t length) { engine_->SendControl(protocol_, packet, length); }

// ---- IPCP

Ipcp::Ipcp(EngineImpl* engine, const Config& config)
    : Ncp(engine, 4, kProtoIpcp),
      fixedAddress_(config.ipv4Address != 0),
      address_(config.ipv4Address),
      askDns1_(config.requestDns),
      askDns2_(config.requestDns) {}

// Only options still asked for are written; TakeReject clears a flag so later requests drop that
// option. The bytes are kept in last_ so TakeAck accepts only an Ack that repeats them exactly.
size_t Ipcp::BuildRequest(uint8_t* out) {
  OptionWriter w(out);
  // Addresses travel in network byte order, as they are held.
  if (askAddress_) w.Put(kIpcpAddress, reinterpret_cast<const uint8_t*>(&address_), 4);
  if (askDns1_) w.Put(kIpcpDns1, reinterpret_cast<const uint8_t*>(&dns1_), 4);
  if (askDns2_) w.Put(kIpcpDns2, reinterpret_cast<const uint8_t*>(&dns2_), 4);
  last_.Keep(out, w.length);
  return w.length;
}

RequestVerdict Ipcp::JudgeRequest(const uint8_t* options, size_t length, bool nakAllowed, bool retransmission,
                                  uint8_t* out, size_t* outLength) {
  (void)nakAllowed;
  (void)retransmission;
  OptionAnswer answer(out);
  uint32_t peer = 0;
  OptionReader r(options, length);
  while (r.Next()) {
    if (r.type == kIpcpAddress) {
      // A wrong-length address makes the whole request malformed rather than rejected.
      if (r.valueLength != 4) return RequestVerdict::kMalformed;
      memcpy(&peer, r.value, 4);
      // A peer asking us to assign its address gets a Reject: we have none to give.
      if (peer == 0) answer.reject.PutWhole(r.whole, r.wholeLength);
    } else {
      // Header compression is not negotiated; name servers are not ours to give.
      answer.reject.PutWhole(r.whole, r.wholeLength);
    }
  }
  if (r.malformed) return RequestVerdict::kMalformed;
  const RequestVerdict v = answer.Finish(options, length, out, outLength);
  // peer_ changes only on an Ack, and Up publishes it later.
  if (v == RequestVerdict::kAck) peer_ = peer;
  return v;
}

bool Ipcp::TakeAck(const uint8_t* options, size_t length) {
  if (!last_.Same(options, length)) return false;
  // Once TakeReject has cleared askAddress_, an Ack only completes the exchange; nothing is
  // projected.
  if (!askAddress_) return true;  // the address was rejected: the protocol is closing (TakeReject)
  if (address_ == 0) {
    engine_->NcpFail(4, ERROR_PPP_NO_ADDRESS_ASSIGNED);
    return true;
  }
  Ipv4Projection& p = engine_->projection().ipv4;
  p.local = address_;
  p.dns1 = dns1_;
  p.dns2 = dns2_;
  return true;
}

// Options of other types are skipped, and a wrong-length value makes the Nak invalid. A zero
// address leaves ours unchanged, and name servers are taken only while still asked for.
bool Ipcp::TakeNak(const uint8_t* options, size_t length) {
  OptionReader r(options, length);
  while (r.Next()) {
    if (r.type != kIpcpAddress && r.type != kIpcpDns1 && r.type != kIpcpDns2) continue;
    if (r.valueLength != 4) return false;
    uint32_t v;
    memcpy(&v, r.value, 4);
    if (r.type == kIpcpAddress) {
      // The peer's offer replaces ours, also an address the entry asked for.
      if (v != 0) address_ = v;
    } else if (r.type == kIpcpDns1) {
      if (askDns1_) dns1_ = v;
    } else if (askDns2_) {
      dns2_ = v;
    }
  }
  return !r.malformed;
}

bool Ipcp::TakeReject(const uint8_t* options, size_t length) {
  OptionReader r(options, length);
  bool addressRejected = false;
  while (r.Next()) {
    switch (r.type) {
      case kIpcpAddress: if (!askAddress_) return false; addressRejected = true; break;
      // Clearing the value as well as the flag makes TakeAck project 0 for this name server.
      case kIpcpDns1: if (!askDns1_) return false; askDns1_ = false; dns1_ = 0; break;
      case kIpcpDns2: if (!askDns2_) return false; askDns2_ = false; dns2_ = 0; break;
      default: return false;
    }
  }
  if (r.malformed) return false;
  if (addressRejected) {
    // Without the option no address is agreed: neither the one the entry names nor one given.
    askAddress_ = false;
    // The error depends on whether the configuration named a fixed address or asked for one with
    // 0.
    engine_->NcpFail(4, fixedAddress_ ? ERROR_PPP_REQUIRED_ADDRESS_REJECTED : ERROR_PPP_NO_ADDRESS_ASSIGNED);
  }
  return true;
}

// peer_ is stored in the projection before NcpUp, so the engine sees it when IPv4 comes up.
void Ipcp::Up() {
  engine_->projection().ipv4.peer = peer_;
  engine_->NcpUp(4);
}

// ---- IPv6CP

Ipv6cp::Ipv6cp(EngineImpl* engine, const Config& config)
    : Ncp(engine, 6, kProtoIpv6cp), id_(config.ipv6InterfaceId != 0 ? config.ipv6InterfaceId : engine->random().NonZero64()) {}

size_t Ipv6cp::BuildRequest(uint8_t* out) {
  OptionWriter w(out);
  // The identifier goes out as an 8-byte value; a Nak may have replaced id_ before this.
  if (askId_) w.PutUint(kIpv6cpInterfaceId, id_, 8);
  last_.Keep(out, w.length);
  return w.length;
}

RequestVerdict Ipv6cp::JudgeRequest(const uint8_t* options, size_t length, bool nakAllowed, bool retransmission,
                                    uint8_t* out, size_t* outLength) {
  (void)retransmission;
  OptionAnswer answer(out);
  uint64_t peer = 0;
  OptionReader r(options, length);
  while (r.Next()) {
    if (r.type == kIpv6cpInterfaceId) {
      // Uint fails on a length other than 8, which makes the request malformed.
      if (!r.Uint(8, &peer)) return RequestVerdict::kMalformed;
      if (peer == 0 || peer == id_) {
        // Both ends need distinct, non-zero identifiers for their link-local addresses.
        uint64_t suggestion;
        // The suggestion is redrawn while it equals id_, so the peer is offered a value different
        // from ours.
        do suggestion = engine_->random().NonZero64();
        while (suggestion == id_);
        if (nakAllowed)
          answer.nak.PutUint(kIpv6cpInterfaceId, suggestion, 8);
        else
          answer.reject.PutWhole(r.whole, r.wholeLength);
      }
    } else {
      answer.reject.PutWhole(r.whole, r.wholeLength);
    }
  }
  if (r.malformed) return RequestVerdict::kMalformed;
  const RequestVerdict v = answer.Finish(options, length, out, outLength);
  if (v == RequestVerdict::kAck) peer_ = peer;
  return v;
}

bool Ipv6cp::TakeAck(const uint8_t* options, size_t length) {
  if (!last_.Same(options, length)) return false;
  // Up writes id_ again, so the identifier is published even when TakeReject stopped asking for
  // it.
  engine_->projection().ipv6.localInterfaceId = id_;
  return true;
}

bool Ipv6cp::TakeNak(const uint8_t* options, size_t length) {
  OptionReader r(options, length);
  while (r.Next()) {
    if (r.type != kIpv6cpInterfaceId) continue;
    uint64_t v;
    if (!r.Uint(8, &v)) return false;
    // A Nak carrying zero is ignored and our identifier stays.
    if (v != 0) id_ = v;
  }
  return !r.malformed;
}

bool Ipv6cp::TakeReject(const uint8_t* options, size_t length) {
  OptionReader r(options, length);
  while (r.Next()) {
    // A Reject that names another option, or arrives after we stopped asking, is invalid.
    if (r.type != kIpv6cpInterfaceId || !askId_) return false;
    // The peer will not negotiate identifiers: ours stays, unconfirmed.
    askId_ = false;
  }
  return !r.malformed;
}

void Ipv6cp::Up() {
  Ipv6Projection& p = engine_->projection().ipv6;
  p.localInterfaceId = id_;
  p.peerInterfaceId = peer_;
  engine_->NcpUp(6);
}

}  // namespace ppp
}  // namespace vemto_platform
