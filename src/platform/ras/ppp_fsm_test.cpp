// The negotiation automaton: RFC 1661's state table cell by cell, and its counters and timer.
#include "platform/ras/ppp_fsm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"

namespace {

using namespace vemto_platform::ppp;

// A protocol that records what the automaton makes it do.
struct Recorder : FsmProtocol {
  // Names in the order the automaton caused them: callbacks as tlu, tld, tls and tlf, and sent
  // packets by their RFC action names, so a whole transition compares as one comma-joined string.
  std::vector<std::string> actions;
  bool ackRequests = true;
  // One entry per judged Configure-Request, holding the `allowed` flag the automaton passed; it
  // grows even when the request is answered with a Nak regardless.
  std::vector<bool> nakAllowed;
  // Identifier of our last Configure-Request as seen on the wire; Raise echoes it so that an Ack
  // or Nak matches requestId_ and is not counted as stale.
  int lastRequestId = -1;

  size_t BuildRequest(uint8_t*) override { return 0; }
  RequestVerdict JudgeRequest(const uint8_t*, size_t, bool allowed, bool, uint8_t*, size_t* outLength) override {
    nakAllowed.push_back(allowed);
    *outLength = 0;
    return ackRequests ? RequestVerdict::kAck : RequestVerdict::kNak;
  }
  bool TakeAck(const uint8_t*, size_t) override { return true; }
  bool TakeNak(const uint8_t*, size_t) override { return true; }
  bool TakeReject(const uint8_t*, size_t) override { return true; }
  void NotConverging() override { actions.push_back("not-converging"); }
  void Up() override { actions.push_back("tlu"); }
  void Down() override { actions.push_back("tld"); }
  void Started() override { actions.push_back("tls"); }
  void Finished() override { actions.push_back("tlf"); }
  void SendPacket(const uint8_t* packet, size_t) override {
    // Indexed by packet code: Nak (3) and Reject (4) both read "scn", since the table has one
    // action for either.
    static const char* const kNames[] = {"?", "scr", "sca", "scn", "scn", "str", "sta", "scj"};
    if (packet[0] == kConfigureRequest) lastRequestId = packet[1];
    actions.push_back(packet[0] < 8 ? kNames[packet[0]] : "other");
  }
  // Returns the recorded names and clears them, so each check sees only what the following event
  // did.
  std::string Take() {
    std::string s;
    for (const auto& a : actions) s += (s.empty() ? "" : ",") + a;
    actions.clear();
    return s;
  }
};

// Settings and protocol are declared before fsm so they are built first; fsm keeps a reference to
// settings, so values assigned after construction still apply at the next timer or judgement.
struct Machine {
  Settings settings;
  Recorder protocol;
  Fsm fsm{kProtoLcp, settings, &protocol, 1};

  void Packet(uint8_t code, uint8_t id, std::vector<uint8_t> data = {}) {
    // Only the low length byte is set, so data must stay under 252 bytes.
    std::vector<uint8_t> p{code, id, 0, static_cast<uint8_t>(4 + data.size())};
    p.insert(p.end(), data.begin(), data.end());
    fsm.Input(p.data(), p.size());
  }
  uint8_t RequestId() const { return static_cast<uint8_t>(protocol.lastRequestId); }
  // Packet events are delivered through Input, so the parsing and matching in Input decide the
  // event as they would for a real peer. Administrative events and time-outs go straight to Run.
  void Raise(FsmEvent e) {
    switch (e) {
      // Both kinds reuse identifier 9; the Recorder ignores the retransmission flag, so this makes
      // no difference to its verdict.
      case FsmEvent::kRcrGood: protocol.ackRequests = true; Packet(kConfigureRequest, 9); break;
      case FsmEvent::kRcrBad: protocol.ackRequests = false; Packet(kConfigureRequest, 9); break;
      case FsmEvent::kRca: Packet(kConfigureAck, RequestId()); break;
      case FsmEvent::kRcn: Packet(kConfigureNak, RequestId()); break;
      case FsmEvent::kRtr: Packet(kTerminateRequest, 3); break;
      case FsmEvent::kRta: Packet(kTerminateAck, 3); break;
      // Code 0x20 is unknown to LCP: the default OtherCode returns false, giving RUC.
      case FsmEvent::kRuc: Packet(0x20, 4); break;
      // The rejected code, Echo-Request (9), is above kCodeReject, so the default RejectTolerable
      // gives RXJ+. A Configure-Ack (2) gives RXJ-.
      case FsmEvent::kRxjGood: Packet(kCodeReject, 5, {kEchoRequest, 1, 0, 4}); break;
      case FsmEvent::kRxjBad: Packet(kCodeReject, 5, {kConfigureAck, 1, 0, 4}); break;
      default: fsm.Run(e); break;
    }
  }
};

// The way into each state, from Initial.
const std::vector<FsmEvent> kPaths[kFsmStates] = {
    {},
    {FsmEvent::kOpen},
    {FsmEvent::kUp},
    {FsmEvent::kOpen, FsmEvent::kUp, FsmEvent::kTimeoutMinus},
    {FsmEvent::kOpen, FsmEvent::kUp, FsmEvent::kClose},
    {FsmEvent::kOpen, FsmEvent::kUp, FsmEvent::kRca, FsmEvent::kRcrGood, FsmEvent::kRtr},
    {FsmEvent::kOpen, FsmEvent::kUp},
    {FsmEvent::kOpen, FsmEvent::kUp, FsmEvent::kRca},
    {FsmEvent::kOpen, FsmEvent::kUp, FsmEvent::kRcrGood},
    {FsmEvent::kOpen, FsmEvent::kUp, FsmEvent::kRca, FsmEvent::kRcrGood},
};

// RFC 1661, section 4.1, as the RFC prints it: "actions/next state", "-" where the event cannot
// happen. irc and zrc do not show on the wire and are left out; the restart option is not taken.
// In Ack-Rcvd and Opened our last request has had its answer: a further Ack or Nak with its
// identifier is a copy, discarded, so the crossed-connection cells ("scr/6x", "tld,scr/6x")
// read "=", no action and no change.
struct Row {
  FsmEvent event;
  const char* cells[kFsmStates];
};
// Each row is one event. A cell is checked by building a fresh Machine, walking kPaths to the
// column's state and raising the event.
const Row kRfcTable[] = {
    {FsmEvent::kUp, {"/2", "scr/6", "-", "-", "-", "-", "-", "-", "-", "-"}},
    {FsmEvent::kDown, {"-", "-", "/0", "tls/1", "/0", "/1", "/1", "/1", "/1", "tld/1"}},
    {FsmEvent::kOpen, {"tls/1", "/1", "scr/6", "/3", "/5", "/5", "/6", "/7", "/8", "/9"}},
    {FsmEvent::kClose, {"/0", "tlf/0", "/2", "/2", "/4", "/4", "str/4", "str/4", "str/4", "tld,str/4"}},
    {FsmEvent::kTimeoutPlus, {"-", "-", "-", "-", "str/4", "str/5", "scr/6", "scr/6", "scr/8", "-"}},
    {FsmEvent::kTimeoutMinus, {"-", "-", "-", "-", "tlf/2", "tlf/3", "tlf/3", "tlf/3", "tlf/3", "-"}},
    {FsmEvent::kRcrGood, {"-", "-", "sta/2", "scr,sca/8", "/4", "/5", "sca/8", "sca,tlu/9", "sca/8", "tld,scr,sca/8"}},
    {FsmEvent::kRcrBad, {"-", "-", "sta/2", "scr,scn/6", "/4", "/5", "scn/6", "scn/7", "scn/6", "tld,scr,scn/6"}},
    {FsmEvent::kRca, {"-", "-", "sta/2", "sta/3", "/4", "/5", "/7", "=", "tlu/9", "="}},
    {FsmEvent::kRcn, {"-", "-", "sta/2", "sta/3", "/4", "/5", "scr/6", "=", "scr/8", "="}},
    {FsmEvent::kRtr, {"-", "-", "sta/2", "sta/3", "sta/4", "sta/5", "sta/6", "sta/6", "sta/6", "tld,sta/5"}},
    {FsmEvent::kRta, {"-", "-", "/2", "/3", "tlf/2", "tlf/3", "/6", "/6", "/8", "tld,scr/6"}},
    {FsmEvent::kRuc, {"-", "-", "scj/2", "scj/3", "scj/4", "scj/5", "scj/6", "scj/7", "scj/8", "scj/9"}},
    {FsmEvent::kRxjGood, {"-", "-", "/2", "/3", "/4", "/5", "/6", "/6", "/8", "/9"}},
    {FsmEvent::kRxjBad, {"-", "-", "tlf/2", "tlf/3", "tlf/2", "tlf/3", "tlf/3", "tlf/3", "tlf/3", "tld,str/5"}},
};

TEST(PppFsm, FollowsTheRfcStateTable) {
  vemto_platform::ManualClock clock;
  for (const Row& row : kRfcTable) {
    for (int s = 0; s < kFsmStates; ++s) {
      Machine m;
      // Each path is raised through Raise too, so a path to Stopping goes Opened then RTR, giving
      // tld,zrc,sta/5.
      for (FsmEvent e : kPaths[s]) m.Raise(e);
      ASSERT_EQ(static_cast<FsmState>(s), m.fsm.state()) << "path to " << FsmStateName(static_cast<FsmState>(s));
      m.protocol.Take();
      m.Raise(row.event);
      const std::string cell = row.cells[s];
      SCOPED_TRACE(std::string("event ") + std::to_string(static_cast<int>(row.event)) + " in " +
                   FsmStateName(static_cast<FsmState>(s)));
      // Illegal cells and discarded copies must leave both the recorded actions and the state
      // untouched.
      if (cell == "-" || cell == "=") {
        EXPECT_EQ("", m.protocol.Take());
        EXPECT_EQ(static_cast<FsmState>(s), m.fsm.state());
        continue;
      }
      // For "/2" the prefix is empty, so the event must record nothing while still moving to state
      // 2.
      const size_t slash = cell.find('/');
      EXPECT_EQ(cell.substr(0, slash), m.protocol.Take());
      EXPECT_EQ(std::stoi(cell.substr(slash + 1)), static_cast<int>(m.fsm.state()));
      // The restart timer runs exactly in the states that wait for an answer.
      const FsmState now = m.fsm.state();
      // This is checked only after a real transition. The timer is cleared in Run whenever the new
      // state is not one of these.
      const bool waits = now == FsmState::kClosing || now == FsmState::kStopping || now == FsmState::kReqSent ||
                         now == FsmState::kAckRcvd || now == FsmState::kAckSent;
      EXPECT_EQ(waits, m.fsm.timerNs() != INT64_MAX);
    }
  }
}

TEST(PppFsm, RestartCountersBoundRequestsAndTerminates) {
  vemto_platform::ManualClock clock;
  struct Case {
    DWORD maxConfigure, maxTerminate;
    bool close;
  } cases[] = {{3, 2, false}, {1, 2, false}, {10, 2, true}, {10, 1, true}};
  for (const Case& k : cases) {
    Machine m;
    m.settings.maxConfigure = k.maxConfigure;
    m.settings.maxTerminate = k.maxTerminate;
    m.settings.restartMs = 1000;
    m.fsm.Open();
    m.fsm.Up();
    if (k.close) m.fsm.Close();
    const int64_t start = vemto_platform::ClockNowNs();
    while (m.fsm.timerNs() != INT64_MAX) {
      // The clock is moved exactly to the deadline. OnTimer fires when now is not below timerNs,
      // so equality is enough.
      clock.AdvanceNs(m.fsm.timerNs() - vemto_platform::ClockNowNs());
      m.fsm.OnTimer();
    }
    // With close, Close in Req-Sent reloads the counter with maxTerminate (terminating is true).
    // Example: maxTerminate 2 gives str at Close and one str on TO+, then tlf into Closed.
    const DWORD sends = k.close ? k.maxTerminate : k.maxConfigure;
    std::string expected = k.close ? "tls,scr" : "tls";
    for (DWORD i = 0; i < sends; ++i) expected += k.close ? ",str" : ",scr";
    expected += ",tlf";
    EXPECT_EQ(expected, m.protocol.Take());
    EXPECT_EQ(static_cast<int64_t>(sends) * 1000000000, vemto_platform::ClockNowNs() - start);
    EXPECT_EQ(k.close ? FsmState::kClosed : FsmState::kStopped, m.fsm.state());
  }
}

TEST(PppFsm, NaksTurnIntoRejectsAfterMaxFailureAndEndlessNaksStop) {
  vemto_platform::ManualClock clock;
  Machine m;
  m.settings.maxFailure = 2;
  m.fsm.Open();
  m.fsm.Up();
  for (int i = 0; i < 4; ++i) m.Raise(FsmEvent::kRcrBad);
  // naksSent_ is 0, 1, 2 and 3 before each request, so with maxFailure 2 the third and fourth see
  // false. The Recorder still Naks, which keeps counting.
  EXPECT_EQ((std::vector<bool>{true, true, false, false}), m.protocol.nakAllowed);
  // sca resets naksSent_ to 0.
  m.Raise(FsmEvent::kRcrGood);  // an Ack resets the count
  m.Raise(FsmEvent::kRcrBad);
  EXPECT_TRUE(m.protocol.nakAllowed.back());

  m.protocol.Take();
  // Each Nak matches the current request, so Rcn runs irc,scr in Req-Sent. The new scr gives a new
  // identifier, which RequestId picks up for the next Nak.
  m.Raise(FsmEvent::kRcn);
  m.Raise(FsmEvent::kRcn);
  EXPECT_EQ("scr,scr", m.protocol.Take());
  // The third Nak makes naksReceived 3, above maxFailure 2. NotConverging is called and the table
  // is not run, so no scr follows.
  m.Raise(FsmEvent::kRcn);
  EXPECT_EQ("not-converging", m.protocol.Take());
}

TEST(PppFsm, DiscardsMalformedPacketsAndStaleAnswers) {
  vemto_platform::ManualClock clock;
  Machine m;
  m.fsm.Open();
  m.fsm.Up();
  m.protocol.Take();
  // In turn: empty, shorter than a header, declared length 3 below 4, declared 9 beyond the 5
  // bytes given, and a Code-Reject with no rejected code.
  const std::vector<std::vector<uint8_t>> bad = {
      {}, {1, 1, 0}, {1, 1, 0, 3}, {1, 1, 0, 9, 0}, {kCodeReject, 1, 0, 4},
  };
  for (const auto& p : bad) m.fsm.Input(p.data(), p.size());
  EXPECT_EQ(bad.size(), m.fsm.counters().malformed);
  // The identifier is one off, so in Req-Sent the answer is stale. It counts as stale, not
  // malformed, and changes nothing.
  m.Packet(kConfigureAck, static_cast<uint8_t>(m.RequestId() + 1));
  EXPECT_EQ(1u, m.fsm.counters().stale);
  EXPECT_EQ("", m.protocol.Take());
  EXPECT_EQ(FsmState::kReqSent, m.fsm.state());
  // Bytes past the declared length are padding.
  std::vector<uint8_t> padded{kConfigureAck, m.RequestId(), 0, 4, 0xAA, 0xBB};
  m.fsm.Input(padded.data(), padded.size());
  EXPECT_EQ(FsmState::kAckRcvd, m.fsm.state());
  // An answer is used once: its copy is stale.
  m.fsm.Input(padded.data(), padded.size());
  EXPECT_EQ(FsmState::kAckRcvd, m.fsm.state());
  EXPECT_EQ(2u, m.fsm.counters().stale);
}

}  // namespace
