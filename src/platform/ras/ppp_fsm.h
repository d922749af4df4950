// RFC 1661's option-negotiation automaton, shared by LCP, IPCP and IPv6CP.
//
// One state variable; every event goes through one table of RFC 1661 (section 4.1) that gives
// the actions to run and the next state, and one loop runs them. What differs per protocol
// (options, extra codes, what "up" and "finished" mean) is behind FsmProtocol.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ras/ppp.h"

namespace vemto_platform {
namespace ppp {

enum class FsmState : uint8_t {
  kInitial, kStarting, kClosed, kStopped, kClosing, kStopping, kReqSent, kAckRcvd, kAckSent, kOpened,
};
constexpr int kFsmStates = 10;

enum class FsmEvent : uint8_t {
  kUp, kDown, kOpen, kClose, kTimeoutPlus, kTimeoutMinus, kRcrGood, kRcrBad, kRca, kRcn, kRtr, kRta,
  kRuc, kRxjGood, kRxjBad, kRxr,
};
constexpr int kFsmEvents = 16;

const char* FsmStateName(FsmState state);

// Packet codes.
enum : uint8_t {
  kConfigureRequest = 1, kConfigureAck, kConfigureNak, kConfigureReject, kTerminateRequest,
  kTerminateAck, kCodeReject, kProtocolReject, kEchoRequest, kEchoReply, kDiscardRequest,
};

// Largest control packet the engine builds or answers (our MRU is at most this).
constexpr size_t kMaxControlPacket = kMaxMru;

// The verdict on a peer's Configure-Request.
enum class RequestVerdict { kAck, kNak, kReject, kMalformed };

class Fsm;

// A protocol's part of the negotiation. Option lists are the bytes after the packet header.
class FsmProtocol {
 public:
  virtual ~FsmProtocol() = default;
  // Our Configure-Request's options into `out` (kMaxControlPacket - 4 bytes); their length.
  virtual size_t BuildRequest(uint8_t* out) = 0;
  // Judges the peer's Configure-Request and writes the options of the answer (all of them for
  // an Ack) into `out` (kMaxControlPacket - 4 bytes). `nakAllowed` is false once Max-Failure
  // Naks were sent: options that would be Naked are then rejected. `retransmission` is true
  // when the request repeats the last one's identifier.
  virtual RequestVerdict JudgeRequest(const uint8_t* options, size_t length, bool nakAllowed,
                                      bool retransmission, uint8_t* out, size_t* outLength) = 0;
  // The peer's Ack, Nak or Reject of our last request (already matched by identifier). False
  // when malformed (the packet is then discarded).
  virtual bool TakeAck(const uint8_t* options, size_t length) = 0;
  virtual bool TakeNak(const uint8_t* options, size_t length) = 0;
  virtual bool TakeReject(const uint8_t* options, size_t length) = 0;
  // Codes beyond 7 (LCP's Protocol-Reject, echo and discard); false: unknown code (Code-Reject).
  virtual bool OtherCode(uint8_t code, uint8_t id, const uint8_t* data, size_t length) {
    (void)code; (void)id; (void)data; (void)length;
    return false;
  }
  // Whether a Code-Reject of `code` still lets the protocol work (RXJ+) or not (RXJ-).
  virtual bool RejectTolerable(uint8_t code) { return code > kCodeReject; }
  // The peer answered Max-Failure requests in a row with Naks: the negotiation does not converge.
  virtual void NotConverging() = 0;

  // The peer asked to terminate while the protocol was open (before the table runs).
  virtual void TerminateRequested() {}

  // This-Layer-Up, -Down, -Started, -Finished.
  virtual void Up() = 0;
  virtual void Down() = 0;
  virtual void Started() {}
  virtual void Finished() = 0;
  // Bytes of one whole control packet to send for this protocol.
  virtual void SendPacket(const uint8_t* packet, size_t length) = 0;
};

struct FsmCounters {
  uint64_t malformed = 0;     // packets discarded as malformed
  uint64_t stale = 0;         // answers whose identifier matched no request of ours
  uint64_t naksReceived = 0;  // Naks received since the last Ack
};

class Fsm {
 public:
  // `protocol` must outlive the automaton.
  Fsm(uint16_t protocolNumber, const Settings& settings, FsmProtocol* protocol, uint8_t firstId);

  // Administrative and lower-layer events.
  void Up() { Run(FsmEvent::kUp); }
  void Down() { Run(FsmEvent::kDown); }
  void Open() { Run(FsmEvent::kOpen); }
  void Close() { Run(FsmEvent::kClose); }
  // The peer rejected this whole protocol (LCP's Protocol-Reject): RXJ-.
  void ProtocolRejected() { Run(FsmEvent::kRxjBad); }
  // A whole control packet of this protocol from the peer.
  void Input(const uint8_t* packet, size_t length);
  // The restart timer, when it runs; INT64_MAX when stopped.
  int64_t timerNs() const { return timerNs_; }
  void OnTimer();

  FsmState state() const { return state_; }
  // True while an event's actions run (an event raised then waits for them).
  bool running() const { return running_; }
  uint16_t protocolNumber() const { return protocolNumber_; }
  const FsmCounters& counters() const { return counters_; }
  // The identifier for a packet of an extra code (echo, Protocol-Reject).
  uint8_t NextId() { return nextId_++; }
  // Sends code/id/data as one packet of this protocol (data may be empty).
  void SendControl(uint8_t code, uint8_t id, const uint8_t* data, size_t length);

  // Runs one event through the table (exposed for the table's tests).
  void Run(FsmEvent event);

 private:
  enum Action : uint8_t { kTlu, kTld, kTls, kTlf, kIrc, kZrc, kScr, kSca, kScn, kStr, kSta, kScj, kSer };
  void Do(Action action, bool terminating);
  void StartTimer();
  void SendConfigureRequest();

  const uint16_t protocolNumber_;
  const Settings& settings_;
  FsmProtocol* protocol_;
  FsmState state_ = FsmState::kInitial;
  int64_t timerNs_ = INT64_MAX;
  DWORD restartCount_ = 0;
  DWORD naksSent_ = 0;
  uint8_t nextId_;
  uint8_t requestId_ = 0;      // identifier of our last Configure-Request
  bool requestSent_ = false;
  int lastPeerRequestId_ = -1; // identifier of the peer's last Configure-Request
  uint8_t terminateId_ = 0;
  FsmCounters counters_;
  // Events raised from inside an action (a callback closing its own protocol) wait here.
  bool running_ = false;
  FsmEvent pending_[4];
  size_t pendingCount_ = 0;
  // The event's packet, for the actions that answer it (sca, scn, sta, scj, ser).
  const uint8_t* eventPacket_ = nullptr;
  size_t eventLength_ = 0;
  uint8_t reply_[kMaxControlPacket];
  size_t replyLength_ = 0;
  uint8_t replyCode_ = 0;
};

}  // namespace ppp
}  // namespace vemto_platform
