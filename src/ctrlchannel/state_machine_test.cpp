/*
 * Tests the control channel's StateMachine by feeding CtrlChannelEvent values to processState.
 * Each check looks at four things: the state the machine reaches, the message tags it queues, the
 * calls its event sink receives and the lines the recording log gains. The fixture's fire builds
 * every event with its own queue, a fixed host name and the AAAA record type, then copies that
 * queue into lastQueue_ so a test can read the fields of the queued messages. bring reaches any
 * state by the events that lead there, so each table check can start from a fresh machine.
 */
#include "ctrlchannel/state_machine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "ctrlchannel/ctrl_channel_test_util.h"
#include "platform/clock.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace ULithweaveClient {
namespace {

using State = CtrlChannelState;

// Converts wide texts, such as state names and exception messages, to UTF-8 for traces and
// substring searches.
std::string text(LPCWSTR s) { return vemto_platform::Utf16ToUtf8(s); }

// Records each sink call by name; throws from the one named in throwOn.
struct RecordingSink : IStateMachineEventSink {
  // The names of the sink calls, in the order the machine made them.
  std::vector<std::string> calls;
  std::string throwOn;
  // Filled before note runs, so a ping's value is kept even when that call throws.
  std::vector<DWORD> pingValues;

  void note(const char* name) {
    // The call is recorded before any throw, so a failing call still shows in calls.
    calls.push_back(name);
    if (throwOn == name) throw std::runtime_error("sink failed");
  }
  void OnServerHelloMsg(UServerHelloMsg*) override { note("ServerHello"); }
  void OnDNSReplyMsg(UDNSReplyMsg*) override { note("DNSReply"); }
  void OnPingMsg(UPingMsg* m) override {
    pingValues.push_back(m->m_value);
    note("Ping");
  }
  void OnPingReplyMsg(UPingReplyMsg*) override { note("PingReply"); }
  void OnRouteInfoMsg(URouteInfoMsg*) override { note("RouteInfo"); }
  void OnNetworkAccessMsg(UNetworkAccessMsg*) override { note("NetworkAccess"); }
  void OnACLInfoMsg(UACLInfoMsg*) override { note("ACLInfo"); }
  void OnApplicationAccessMsg(UApplicationAccessMsg*) override { note("ApplicationAccess"); }
  void OnFecTunnelMsg(UFecTunnelMsg*) override { note("FecTunnel"); }
  void OnCloseMsg(UCloseMsg*) override { note("Close"); }
  void OnConfigBeginMsg() override { note("ConfigBegin"); }
  void OnConfigEndMsg() override { note("ConfigEnd"); }
  void OnAllowLocalSubnetsInfoMsg() override { note("AllowLocalSubnets"); }
};

UAutoRefPtr<UDataBase> messageOf(WORD tag) {
  ULithweaveMsg factory;
  return factory.createByTag(tag);
}

class StateMachineTest : public ::testing::Test {
 protected:
  // The tags of what the event queued.
  std::vector<WORD> fire(StateMachine& m, DWORD type, UAutoRefPtr<UDataBase> message = UAutoRefPtr<UDataBase>()) {
    // Lives only for this call; its messages stay reachable afterwards through lastQueue_.
    UAutoRefArray<UDataBase> queue;
    CtrlChannelEvent event(type, &queue);
    event.message = message;
    event.hostName = u"host.example";
    event.recordType = UDNSRecordType::aaaa;
    m.processState(event);
    // Cleared first, so lastQueue_[0] is always the first message of this event, not of an earlier
    // one.
    lastQueue_.RemoveAll();
    std::vector<WORD> tags;
    for (int i = 0; i < queue.GetSize(); ++i) {
      tags.push_back(queue[i]->getTag());
      lastQueue_.Add(queue[i]);
    }
    return tags;
  }
  void open(StateMachine& m) {
    fire(m, CtrlChannelEvent::CONNECT);
    fire(m, CtrlChannelEvent::PROCESS_MESSAGE, messageOf(LITHWEAVE_SERVER_HELLO_MSG));
    // A failed ASSERT here returns from open only, not from the calling test.
    ASSERT_EQ(State::open, m.getState());
  }
  // Puts the machine into the state by the events that lead there.
  void bring(StateMachine& m, State state) {
    switch (state) {
      // A new machine is already closed, so no event is needed.
      case State::closed: return;
      case State::waiting_server_hello: fire(m, CtrlChannelEvent::CONNECT); return;
      case State::open: open(m); return;
      // A ping outside open and closed_by_server is an error, as the table test checks, so it
      // leads from closed to error.
      case State::error: fire(m, CtrlChannelEvent::PROCESS_MESSAGE, messageOf(LITHWEAVE_PING_MSG)); return;
      case State::closed_by_server:
        open(m);
        fire(m, CtrlChannelEvent::PROCESS_MESSAGE, messageOf(LITHWEAVE_CLOSE_MSG));
        return;
    }
  }

  vemto_platform::TestRoot root_;
  // Collects the machine's log lines so tests can search them with contains or slice them with
  // snapshot.
  URecordingLog log_{80};
  vemto_platform::ManualClock clock_;
  // Holds references to the last event's messages so their fields can be read after fire's local
  // queue is gone.
  UAutoRefArray<UDataBase> lastQueue_;
};

// Every state is crossed with CONNECT, DISCONNECT, DNS_REQUEST_COMMAND and a ping message. Each
// block uses a fresh machine so one event's result cannot leak into the next.
TEST_F(StateMachineTest, EventsByStateFollowTheTable) {
  const State all[] = {State::closed, State::waiting_server_hello, State::open, State::error, State::closed_by_server};
  for (State from : all) {
    SCOPED_TRACE(text(stateName(from)));
    {  // CONNECT: a fresh hello and timer everywhere but in open.
      StateMachine m;
      bring(m, from);
      // bring's own CONNECT already set a hello tick for waiting_server_hello. Moving the clock 7
      // ms makes a tick that was kept rather than renewed fail the comparison below.
      clock_.AdvanceMs(7);
      const std::vector<WORD> queued = fire(m, CtrlChannelEvent::CONNECT);
      if (from == State::open) {
        // CONNECT in open is the one error of this event, and nothing is queued.
        EXPECT_EQ(State::error, m.getState());
        EXPECT_TRUE(queued.empty());
      } else {
        EXPECT_EQ(State::waiting_server_hello, m.getState());
        ASSERT_EQ(std::vector<WORD>{LITHWEAVE_CLIENT_HELLO_MSG}, queued);
        auto* hello = static_cast<UClientHelloMsg*>(lastQueue_[0].get());
        EXPECT_EQ(2u, hello->version.m_value);
        EXPECT_EQ(GetTickCount(), m.getHelloTick());
      }
    }
    {  // DISCONNECT: closed, nothing sent.
      StateMachine m;
      bring(m, from);
      // DISCONNECT leads to closed from each of the five states.
      EXPECT_TRUE(fire(m, CtrlChannelEvent::DISCONNECT).empty());
      EXPECT_EQ(State::closed, m.getState());
    }
    {  // DNS_REQUEST_COMMAND: a request in open, an error elsewhere.
      StateMachine m;
      bring(m, from);
      const std::vector<WORD> queued = fire(m, CtrlChannelEvent::DNS_REQUEST_COMMAND);
      if (from == State::open) {
        ASSERT_EQ(std::vector<WORD>{LITHWEAVE_DNS_REQUEST_MSG}, queued);
        auto* request = static_cast<UDNSRequestMsg*>(lastQueue_[0].get());
        EXPECT_EQ(u"host.example", request->name.m_value);
        EXPECT_EQ(UDNSRecordType::aaaa, request->type.getValue());
        EXPECT_EQ(State::open, m.getState());
      } else {
        EXPECT_TRUE(queued.empty());
        EXPECT_EQ(State::error, m.getState());
      }
    }
    {  // A ping: handled in open, ignored after the server's Close, an error otherwise.
      StateMachine m;
      RecordingSink sink;
      m.advise(&sink);
      bring(m, from);
      sink.calls.clear();
      // Only the lines this ping adds are checked. Lines before index logged belong to bring.
      const size_t logged = log_.snapshot().size();
      const std::vector<WORD> queued = fire(m, CtrlChannelEvent::PROCESS_MESSAGE, messageOf(LITHWEAVE_PING_MSG));
      // For example, closed and waiting_server_hello go to error, error stays error, and
      // closed_by_server stays as it is.
      const State want = from == State::open || from == State::closed_by_server ? from : State::error;
      EXPECT_EQ(want, m.getState());
      EXPECT_EQ(from == State::open ? 1u : 0u, queued.size());
      EXPECT_EQ(from == State::open ? 1u : 0u, sink.calls.size());
      const std::vector<std::string> all = log_.snapshot();
      const std::vector<std::string> lines(all.begin() + static_cast<long>(logged), all.end());
      if (from == State::open || from == State::closed_by_server) {
        // Logged as received and nothing else: no warning, no failure.
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find("message, PingMsg"));
      } else {
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(std::string::npos, lines.back().find("ERROR STATE, (PROCESS_MESSAGE"));
      }
    }
  }
  // The log is shared by all blocks, so these lines may come from any state. The CONNECT line can
  // only come from the open case.
  EXPECT_TRUE(log_.contains("unexpected event"));
  EXPECT_TRUE(log_.contains("ERROR STATE, (CONNECT, open)"));
}

// Every tag the machine knows, plus one it does not, is sent in open. Listed tags must reach
// exactly their sink call; the others must reach no call and only be logged as unexpected.
TEST_F(StateMachineTest, EachTagInOpenReachesItsSinkOperation) {
  struct Row {
    WORD tag;
    const char* call;  // nullptr: only logged as unexpected
  } rows[] = {
      {LITHWEAVE_CLOSE_MSG, "Close"},
      {LITHWEAVE_PING_MSG, "Ping"},
      {LITHWEAVE_PING_REPLY_MSG, "PingReply"},
      {LITHWEAVE_CONF_BEGIN_MSG, "ConfigBegin"},
      {LITHWEAVE_CONF_END_MSG, "ConfigEnd"},
      {LITHWEAVE_ROUTE_INFO_MSG, "RouteInfo"},
      {LITHWEAVE_ACL_INFO_MSG, "ACLInfo"},
      {LITHWEAVE_ALLOW_LOCAL_SUBNETS_INFO_MSG, "AllowLocalSubnets"},
      {LITHWEAVE_APPLICATION_ACCESS_MSG, "ApplicationAccess"},
      {LITHWEAVE_NETWORK_ACCESS_MSG, "NetworkAccess"},
      {LITHWEAVE_FEC_TUNNEL_MSG, "FecTunnel"},
      {LITHWEAVE_DNS_REPLY_MSG, "DNSReply"},
      {LITHWEAVE_ERROR_MSG, nullptr},
      {LITHWEAVE_CLIENT_HELLO_MSG, nullptr},
      {LITHWEAVE_SERVER_HELLO_MSG, nullptr},
      {LITHWEAVE_CLIENT_CODECS_MSG, nullptr},
      {LITHWEAVE_DNS_REQUEST_MSG, nullptr},
      {0xF101, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    StateMachine m;
    RecordingSink sink;
    m.advise(&sink);
    open(m);
    sink.calls.clear();
    UAutoRefPtr<UDataBase> message = messageOf(row.tag);
    // A distinct value lets the reply be checked for copying it.
    if (row.tag == LITHWEAVE_PING_MSG) static_cast<UPingMsg*>(message.get())->m_value = 7;
    const std::vector<WORD> queued = fire(m, CtrlChannelEvent::PROCESS_MESSAGE, message);
    if (row.call) {
      EXPECT_EQ(std::vector<std::string>{row.call}, sink.calls);
    } else {
      EXPECT_TRUE(sink.calls.empty());
      // The log line carries the tag in decimal and the state's name.
      EXPECT_TRUE(log_.contains("unexpected message (message tag, state), " + std::to_string(row.tag) + ", open"));
    }
    if (row.tag == LITHWEAVE_PING_MSG) {
      // The reply is queued before the sink runs, with the ping's value.
      ASSERT_EQ(std::vector<WORD>{LITHWEAVE_PING_REPLY_MSG}, queued);
      EXPECT_EQ(7u, static_cast<UPingReplyMsg*>(lastQueue_[0].get())->m_value);
    } else {
      EXPECT_TRUE(queued.empty());
    }
    // Only Close leaves open; every other tag, handled or not, keeps the state.
    EXPECT_EQ(row.tag == LITHWEAVE_CLOSE_MSG ? State::closed_by_server : State::open, m.getState());
  }
}

TEST_F(StateMachineTest, HelloStepsAndFailuresWhileWaiting) {
  StateMachine m;
  RecordingSink sink;
  m.advise(&sink);
  std::string thrown;
  try {
    // A second advise is refused with a UException, and the first sink stays in place.
    m.advise(&sink);
  } catch (const UException& e) {
    thrown = text(e.getMessage());
  }
  EXPECT_NE(std::string::npos, thrown.find("sink event already has been assigned"));
  fire(m, CtrlChannelEvent::CONNECT);
  // A route info before the server hello.
  fire(m, CtrlChannelEvent::PROCESS_MESSAGE, messageOf(LITHWEAVE_ROUTE_INFO_MSG));
  EXPECT_EQ(State::error, m.getState());
  // The same line format as the tag test, with the route info tag in decimal.
  EXPECT_TRUE(log_.contains("unexpected message (message tag, state), 259, waiting_server_hello"));
  EXPECT_TRUE(sink.calls.empty());

  // CONNECT in error starts over: the server hello queues the codec offer, then the sink.
  fire(m, CtrlChannelEvent::CONNECT);
  UAutoRefPtr<UDataBase> hello = messageOf(LITHWEAVE_SERVER_HELLO_MSG);
  // A version of 0 still opens the channel and is logged in hex.
  static_cast<UServerHelloMsg*>(hello.get())->version.m_value = 0;
  EXPECT_EQ(std::vector<WORD>{LITHWEAVE_CLIENT_CODECS_MSG}, fire(m, CtrlChannelEvent::PROCESS_MESSAGE, hello));
  EXPECT_EQ(std::vector<std::string>{"ServerHello"}, sink.calls);
  EXPECT_EQ(State::open, m.getState());
  EXPECT_TRUE(log_.contains("server returned version 0x00"));
}

// A sink exception is caught by the machine, which then logs it and goes to error, but it does not
// undo what was already queued.
TEST_F(StateMachineTest, SinkThatThrowsOrNoSink) {
  {  // A throwing sink: the queued reply stays, the state is error.
    StateMachine m;
    RecordingSink sink;
    sink.throwOn = "Ping";
    m.advise(&sink);
    open(m);
    EXPECT_EQ(std::vector<WORD>{LITHWEAVE_PING_REPLY_MSG},
              fire(m, CtrlChannelEvent::PROCESS_MESSAGE, messageOf(LITHWEAVE_PING_MSG)));
    EXPECT_EQ(State::error, m.getState());
    EXPECT_TRUE(log_.contains("EXCEPTION caught: sink failed"));
  }
  {  // No sink: every transition happens all the same.
    StateMachine m;
    open(m);
    fire(m, CtrlChannelEvent::PROCESS_MESSAGE, messageOf(LITHWEAVE_ROUTE_INFO_MSG));
    EXPECT_EQ(State::open, m.getState());
    fire(m, CtrlChannelEvent::PROCESS_MESSAGE, messageOf(LITHWEAVE_CLOSE_MSG));
    EXPECT_EQ(State::closed_by_server, m.getState());
  }
}

// The second start is 10000 ms below 2^32, so start + 30001 wraps to 20001. A timeout computed by
// 32-bit subtraction still sees 30001, not a huge or negative span.
TEST_F(StateMachineTest, HelloTimeoutAtItsEdgeAndAcrossTheWrap) {
  for (ULONGLONG start : {ULONGLONG(1000000), ULONGLONG(0x100000000ULL - 10000)}) {
    SCOPED_TRACE(start);
    vemto_platform::ManualClock clock(start);
    StateMachine m;
    fire(m, CtrlChannelEvent::CONNECT);
    clock.AdvanceMs(30000);
    // Exactly 30000 ms is not yet a timeout; one more millisecond is.
    fire(m, CtrlChannelEvent::TIMER_EVENT);
    EXPECT_EQ(State::waiting_server_hello, m.getState());
    clock.AdvanceMs(1);
    fire(m, CtrlChannelEvent::TIMER_EVENT);
    EXPECT_EQ(State::error, m.getState());
  }
  EXPECT_TRUE(log_.contains("ServerHello message timeout (timeout ms, time passed ms) (30000, 30001)"));
  // In other states the timer changes nothing.
  StateMachine m;
  open(m);
  // 100000 ms is far past the hello limit; the timer still changes nothing outside
  // waiting_server_hello.
  clock_.AdvanceMs(100000);
  fire(m, CtrlChannelEvent::TIMER_EVENT);
  EXPECT_EQ(State::open, m.getState());
}

TEST_F(StateMachineTest, EventNumbersAboveFourAreLoggedOnly) {
  StateMachine m;
  open(m);
  // Types above four queue nothing and keep the state. The log names some of them UNKNOWN and
  // others by their number.
  for (DWORD type : {DWORD(5), DWORD(9), DWORD(0xFFFFFFFF)}) {
    EXPECT_TRUE(fire(m, type).empty());
    EXPECT_EQ(State::open, m.getState());
  }
  EXPECT_TRUE(log_.contains("Unknown event, (UNKNOWN, open)"));
  EXPECT_TRUE(log_.contains("Unknown event, (9, open)"));
}

TEST_F(StateMachineTest, CodecOfferFollowsTheRegistry) {
  // Each offer uses a fresh machine, reaches open and reads the codec flags from the first queued
  // message. The order is adaptive, null, LZO, deflate, bzip2.
  auto offer = [&]() {
    StateMachine m;
    fire(m, CtrlChannelEvent::CONNECT);
    fire(m, CtrlChannelEvent::PROCESS_MESSAGE, messageOf(LITHWEAVE_SERVER_HELLO_MSG));
    auto* codecs = static_cast<UClientCodecsMsg*>(lastQueue_[0].get());
    return std::vector<bool>{bool(codecs->adaptiveCompression), bool(codecs->nullCodec), bool(codecs->lzoCodec),
                             bool(codecs->deflateCodec), bool(codecs->bzip2Codec)};
  };
  EXPECT_EQ((std::vector<bool>{false, true, true, false, true}), offer());
  EXPECT_TRUE(log_.contains("Optimized tunnel compression is enabled"));
  // ASSERT_NO_FATAL_FAILURE stops the test if the helper's own assertions fail, before the second
  // offer is read.
  ASSERT_NO_FATAL_FAILURE(ctrl_test::disableOptimizedCompressionForMachine());
  // With the registry switch set, only the null codec is offered.
  EXPECT_EQ((std::vector<bool>{false, true, false, false, false}), offer());
  EXPECT_TRUE(log_.contains("Optimized tunnel compression is disabled by registry"));
}

}  // namespace
}  // namespace ULithweaveClient
