// The option-negotiation automaton: RFC 1661's state table and the packets it sends.
#include "platform/ras/ppp_fsm.h"

#include <cstring>

#include "platform/clock.h"

namespace vemto_platform {
namespace ppp {

namespace {

enum : uint8_t { T_TLU = 1, T_TLD, T_TLS, T_TLF, T_IRC, T_ZRC, T_SCR, T_SCA, T_SCN, T_STR, T_STA, T_SCJ, T_SER };

// One cell: up to three actions (1-based codes above, 0 = none) and the next state; kIllegal
// marks the events RFC 1661 says cannot happen in that state (they are ignored).
struct Cell {
  uint8_t actions[3];
  int8_t next;
};
constexpr int8_t kIllegal = -1;
constexpr Cell X = {{0, 0, 0}, kIllegal};

constexpr Cell S(int8_t next) { return {{0, 0, 0}, next}; }
constexpr Cell A(uint8_t a, int8_t next) { return {{a, 0, 0}, next}; }
constexpr Cell A(uint8_t a, uint8_t b, int8_t next) { return {{a, b, 0}, next}; }
constexpr Cell A(uint8_t a, uint8_t b, uint8_t c, int8_t next) { return {{a, b, c}, next}; }

// RFC 1661, section 4.1. Columns: Initial, Starting, Closed, Stopped, Closing, Stopping,
// Req-Sent, Ack-Rcvd, Ack-Sent, Opened. The restart option of Open in Stopped, Closing,
// Stopping and Opened is not taken; Stopped after a time-out is passive.
constexpr Cell kTable[kFsmEvents][kFsmStates] = {
    /* Up   */ {S(2), A(T_IRC, T_SCR, 6), X, X, X, X, X, X, X, X},
    /* Down */ {X, X, S(0), A(T_TLS, 1), S(0), S(1), S(1), S(1), S(1), A(T_TLD, 1)},
    /* Open */ {A(T_TLS, 1), S(1), A(T_IRC, T_SCR, 6), S(3), S(5), S(5), S(6), S(7), S(8), S(9)},
    /* Close*/ {S(0), A(T_TLF, 0), S(2), S(2), S(4), S(4), A(T_IRC, T_STR, 4), A(T_IRC, T_STR, 4),
                A(T_IRC, T_STR, 4), A(T_TLD, T_IRC, T_STR, 4)},
    /* TO+  */ {X, X, X, X, A(T_STR, 4), A(T_STR, 5), A(T_SCR, 6), A(T_SCR, 6), A(T_SCR, 8), X},
    /* TO-  */ {X, X, X, X, A(T_TLF, 2), A(T_TLF, 3), A(T_TLF, 3), A(T_TLF, 3), A(T_TLF, 3), X},
    /* RCR+ */ {X, X, A(T_STA, 2), A(T_IRC, T_SCR, T_SCA, 8), S(4), S(5), A(T_SCA, 8), A(T_SCA, T_TLU, 9),
                A(T_SCA, 8), A(T_TLD, T_SCR, T_SCA, 8)},
    /* RCR- */ {X, X, A(T_STA, 2), A(T_IRC, T_SCR, T_SCN, 6), S(4), S(5), A(T_SCN, 6), A(T_SCN, 7),
                A(T_SCN, 6), A(T_TLD, T_SCR, T_SCN, 6)},
    /* RCA  */ {X, X, A(T_STA, 2), A(T_STA, 3), S(4), S(5), A(T_IRC, 7), A(T_SCR, 6), A(T_IRC, T_TLU, 9),
                A(T_TLD, T_SCR, 6)},
    /* RCN  */ {X, X, A(T_STA, 2), A(T_STA, 3), S(4), S(5), A(T_IRC, T_SCR, 6), A(T_SCR, 6),
                A(T_IRC, T_SCR, 8), A(T_TLD, T_SCR, 6)},
    /* RTR  */ {X, X, A(T_STA, 2), A(T_STA, 3), A(T_STA, 4), A(T_STA, 5), A(T_STA, 6), A(T_STA, 6),
                A(T_STA, 6), A(T_TLD, T_ZRC, T_STA, 5)},
    /* RTA  */ {X, X, S(2), S(3), A(T_TLF, 2), A(T_TLF, 3), S(6), S(6), S(8), A(T_TLD, T_SCR, 6)},
    /* RUC  */ {X, X, A(T_SCJ, 2), A(T_SCJ, 3), A(T_SCJ, 4), A(T_SCJ, 5), A(T_SCJ, 6), A(T_SCJ, 7),
                A(T_SCJ, 8), A(T_SCJ, 9)},
    /* RXJ+ */ {X, X, S(2), S(3), S(4), S(5), S(6), S(6), S(8), S(9)},
    /* RXJ- */ {X, X, A(T_TLF, 2), A(T_TLF, 3), A(T_TLF, 2), A(T_TLF, 3), A(T_TLF, 3), A(T_TLF, 3),
                A(T_TLF, 3), A(T_TLD, T_IRC, T_STR, 5)},
    /* RXR  */ {X, X, S(2), S(3), S(4), S(5), S(6), S(7), S(8), A(T_SER, 9)},
};

inline void PutHeader(uint8_t* p, uint8_t code, uint8_t id, size_t length) {
  p[0] = code;
  p[1] = id;
  p[2] = static_cast<uint8_t>(length >> 8);
  p[3] = static_cast<uint8_t>(length);
}

inline bool HasTimer(FsmState s) {
  return s == FsmState::kClosing || s == FsmState::kStopping || s == FsmState::kReqSent ||
         s == FsmState::kAckRcvd || s == FsmState::kAckSent;
}

}  // namespace

const char* FsmStateName(FsmState state) {
  static const char* const kNames[kFsmStates] = {"Initial", "Starting", "Closed",   "Stopped",  "Closing",
                                                 "Stopping", "Req-Sent", "Ack-Rcvd", "Ack-Sent", "Opened"};
  return kNames[static_cast<int>(state)];
}

Fsm::Fsm(uint16_t protocolNumber, const Settings& settings, FsmProtocol* protocol, uint8_t firstId)
    : protocolNumber_(protocolNumber), settings_(settings), protocol_(protocol), nextId_(firstId) {}

void Fsm::Run(FsmEvent event) {
  if (running_) {
    // From inside an action: after the current event's actions, in order. Only the
    // administrative events come this way; a fifth one waiting would be a loop, and is dropped.
    if (pendingCount_ < sizeof pending_ / sizeof pending_[0]) pending_[pendingCount_++] = event;
    return;
  }
  running_ = true;
  for (;;) {
    const Cell& cell = kTable[static_cast<int>(event)][static_cast<int>(state_)];
    if (cell.next != kIllegal) {
      bool terminating = false;
      for (uint8_t a : cell.actions) terminating = terminating || a == T_STR || a == T_ZRC;
      // The state changes before the actions run, so that a callback sees where the automaton
      // is going (This-Layer-Up sees Opened).
      state_ = static_cast<FsmState>(cell.next);
      for (uint8_t a : cell.actions) {
        if (a != 0) Do(static_cast<Action>(a - 1), terminating);
      }
      if (!HasTimer(state_)) timerNs_ = INT64_MAX;
    }
    eventPacket_ = nullptr;
    eventLength_ = 0;
    if (pendingCount_ == 0) break;
    event = pending_[0];
    memmove(pending_, pending_ + 1, (pendingCount_ - 1) * sizeof pending_[0]);
    --pendingCount_;
  }
  running_ = false;
}

void Fsm::StartTimer() {
  timerNs_ = ClockNowNs() + static_cast<int64_t>(settings_.restartMs) * 1000000;
}

void Fsm::OnTimer() {
  if (timerNs_ == INT64_MAX || ClockNowNs() < timerNs_) return;
  timerNs_ = INT64_MAX;
  Run(restartCount_ > 0 ? FsmEvent::kTimeoutPlus : FsmEvent::kTimeoutMinus);
}

void Fsm::SendControl(uint8_t code, uint8_t id, const uint8_t* data, size_t length) {
  uint8_t packet[kMaxControlPacket];
  if (length > sizeof packet - 4) length = sizeof packet - 4;
  PutHeader(packet, code, id, length + 4);
  if (length > 0) memcpy(packet + 4, data, length);
  protocol_->SendPacket(packet, length + 4);
}

void Fsm::SendConfigureRequest() {
  uint8_t packet[kMaxControlPacket];
  const size_t n = protocol_->BuildRequest(packet + 4);
  requestId_ = nextId_++;
  requestSent_ = true;
  PutHeader(packet, kConfigureRequest, requestId_, n + 4);
  protocol_->SendPacket(packet, n + 4);
}

void Fsm::Do(Action action, bool terminating) {
  switch (action) {
    case kTlu:
      counters_.naksReceived = 0;
      protocol_->Up();
      break;
    case kTld:
      protocol_->Down();
      break;
    case kTls:
      protocol_->Started();
      break;
    case kTlf:
      protocol_->Finished();
      break;
    case kIrc:
      restartCount_ = terminating ? settings_.maxTerminate : settings_.maxConfigure;
      break;
    case kZrc:
      restartCount_ = 0;
      StartTimer();
      break;
    case kScr:
      if (restartCount_ > 0) --restartCount_;
      SendConfigureRequest();
      StartTimer();
      break;
    case kSca:
    case kScn:
      if (eventPacket_ != nullptr) {
        naksSent_ = action == kSca ? 0 : naksSent_ + (replyCode_ == kConfigureNak ? 1 : 0);
        SendControl(replyCode_, eventPacket_[1], reply_, replyLength_);
      }
      break;
    case kStr:
      if (restartCount_ > 0) --restartCount_;
      terminateId_ = nextId_++;
      SendControl(kTerminateRequest, terminateId_, nullptr, 0);
      StartTimer();
      break;
    case kSta:
      if (eventPacket_ != nullptr) SendControl(kTerminateAck, eventPacket_[1], nullptr, 0);
      break;
    case kScj:
      if (eventPacket_ != nullptr) SendControl(kCodeReject, nextId_++, eventPacket_, eventLength_);
      break;
    case kSer:
      break;  // echo is answered by the protocol (LCP) where it reads the packet
  }
}

void Fsm::Input(const uint8_t* packet, size_t length) {
  if (length < 4) {
    ++counters_.malformed;
    return;
  }
  const uint8_t code = packet[0];
  const uint8_t id = packet[1];
  const size_t declared = (static_cast<size_t>(packet[2]) << 8) | packet[3];
  if (declared < 4 || declared > length) {
    ++counters_.malformed;
    return;
  }
  length = declared;  // bytes past the declared length are padding
  const uint8_t* data = packet + 4;
  const size_t dataLength = length - 4;
  // Answers to requests of ours are judged only where they mean something; elsewhere the
  // table answers them without looking inside.
  const bool answerState = state_ == FsmState::kReqSent || state_ == FsmState::kAckRcvd ||
                           state_ == FsmState::kAckSent || state_ == FsmState::kOpened;

  FsmEvent event;
  switch (code) {
    case kConfigureRequest: {
      if (state_ == FsmState::kClosed || state_ == FsmState::kClosing || state_ == FsmState::kStopping ||
          state_ == FsmState::kInitial || state_ == FsmState::kStarting) {
        event = FsmEvent::kRcrGood;  // sta in Closed, nothing elsewhere
        break;
      }
      const bool retransmission = lastPeerRequestId_ == id;
      const RequestVerdict verdict = protocol_->JudgeRequest(data, dataLength, naksSent_ < settings_.maxFailure,
                                                             retransmission, reply_, &replyLength_);
      if (verdict == RequestVerdict::kMalformed) {
        ++counters_.malformed;
        return;
      }
      lastPeerRequestId_ = id;
      replyCode_ = verdict == RequestVerdict::kAck ? kConfigureAck
                   : verdict == RequestVerdict::kNak ? kConfigureNak
                                                     : kConfigureReject;
      event = verdict == RequestVerdict::kAck ? FsmEvent::kRcrGood : FsmEvent::kRcrBad;
      break;
    }
    case kConfigureAck:
    case kConfigureNak:
    case kConfigureReject: {
      if (answerState && (!requestSent_ || id != requestId_)) {
        ++counters_.stale;
        return;
      }
      if (answerState) {
        bool ok;
        if (code == kConfigureAck) {
          ok = protocol_->TakeAck(data, dataLength);
        } else if (code == kConfigureNak) {
          ok = protocol_->TakeNak(data, dataLength);
        } else {
          ok = protocol_->TakeReject(data, dataLength);
        }
        if (!ok) {
          ++counters_.malformed;
          return;
        }
        // The answer is used up: a copy of it arriving later is stale.
        requestSent_ = false;
        if (code == kConfigureAck) {
          counters_.naksReceived = 0;
        } else if (code == kConfigureNak && ++counters_.naksReceived > settings_.maxFailure) {
          protocol_->NotConverging();
          return;
        }
      }
      event = code == kConfigureAck ? FsmEvent::kRca : FsmEvent::kRcn;
      break;
    }
    case kTerminateRequest:
      if (state_ == FsmState::kOpened) protocol_->TerminateRequested();
      event = FsmEvent::kRtr;
      break;
    case kTerminateAck:
      event = FsmEvent::kRta;
      break;
    case kCodeReject:
      if (dataLength < 1) {
        ++counters_.malformed;
        return;
      }
      event = protocol_->RejectTolerable(data[0]) ? FsmEvent::kRxjGood : FsmEvent::kRxjBad;
      break;
    default:
      if (protocol_->OtherCode(code, id, data, dataLength)) return;
      event = FsmEvent::kRuc;
      break;
  }
  eventPacket_ = packet;
  eventLength_ = length;
  Run(event);
}

}  // namespace ppp
}  // namespace vemto_platform
