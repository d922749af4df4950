/*
 * Tests the Twyne filter's state machine mostly by table: each row builds a fresh filter of one
 * role, drives it into a start state with real commands, runs one command and checks the state
 * reached, the id of the frame sent or answered, the logged failure text and any data handed up.
 * Session::reach uses only the public commands, so a changed transition can break the setup as
 * well; its ASSERT_EQ then names the state it missed. The later tests cover the event sink, reset,
 * the SYN that openTunnel builds, the negotiation of version, reuse and codecs, the server's
 * handshake reply and the fallback to the NULL codec in the offered set.
 */
#include "twyne/twyne_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/recording_log.h"
#include "platform/utf.h"
#include "twyne/codec_set.h"
#include "twyne/handshake_msg.h"
#include "twyne/stream_processor_test_util.h"
#include "twyne/syn_msg.h"
#include "twyne/twyne_msg_test_util.h"

namespace {

using namespace Twyne;
using twyne_msg_test::Bytes;
using twyne_msg_test::text;
using twyne_msg_test::written;

// The same zero marks a DECODE given a null frame and a command that sent nothing. It is compared
// with message ids, so it must not equal any id the rows use.
constexpr DWORD kNoFrame = 0;  // a DECODE without a frame, or no frame sent

using stream_test::bufferOf;
using stream_test::bytesOf;

// The payload is serialized by the real handshake message class, so these bytes follow its wire
// layout. The version defaults to 3, and only the negotiation test passes another.
Bytes handshake(DWORD codecs, bool reuse, int version = 3) {
  UTwyneHandshakeMsg message;
  message.setCodecFlags(codecs);
  message.setConnectionReuse(reuse);
  message.setVersion(static_cast<BYTE>(version));
  return written(message);
}

// A frame as the peer would send it: handshakes with NULL and LZO, a version 2 SYN, data.
UAutoRefPtr<UFrame> peerFrame(DWORD id, bool reuse = false) {
  // FIN, SYNACK and REUSE frames keep this empty payload, so those rows test only the frame id.
  Bytes payload;
  // An offer and a reply get the same content, so one helper serves both roles. The reuse flag
  // comes from the session and decides whether a FIN later leads to
  // TWYNE_STATE_WAIT_FOR_REUSE_READY.
  if (id == TWYNE_HAND_REPLY || id == TWYNE_HAND_OFFER) payload = handshake(TWYNE_CODEC_NULL | TWYNE_CODEC_LZO, reuse);
  if (id == TWYNE_MSG_SYN) {
    // A default-constructed version 2 SYN; whatever its fields default to is what the server
    // receives.
    UTwyneSYNMsgV2 syn;
    payload = written(syn);
  }
  // These three bytes are what EveryRuleOfBothRoles expects decode to return for a successful DATA
  // row.
  if (id == TWYNE_DATA) payload = {'a', 'b', 'c'};
  return UAutoRefPtr<UFrame>(new UFrame(static_cast<twyne_msgid>(id), bufferOf(payload)));
}

// Drives a filter into a state with the commands of its role.
struct Session {
  // The local set matches the codecs in peerFrame's handshakes, so negotiation in reach always
  // finds a common codec. verified is passed to setVerifiedAccept; with 1, opening a tunnel waits
  // in TWYNE_STATE_WAIT_FOR_SYN_ACK on both roles.
  explicit Session(DWORD role, DWORD verified, bool reuse) : filter(role), reuse(reuse) {
    filter.setLocalCodecSet(TWYNE_CODEC_NULL | TWYNE_CODEC_LZO);
    filter.setVerifiedAccept(verified);
  }

  // Throws away any frame the filter answers with. Rows that check the answered frame call
  // filter.decode themselves.
  UAutoRefPtr<UXBuf> decode(DWORD id) {
    UAutoRefPtr<UFrame> reply;
    return filter.decode(id == kNoFrame ? UAutoRefPtr<UFrame>() : peerFrame(id, reuse), reply);
  }

  // Reaches each state by the shortest command path of the filter's role. The session's verified
  // and reuse settings must suit the target: TWYNE_STATE_WAIT_FOR_SYN_ACK needs verified 1, and
  // TWYNE_STATE_WAIT_FOR_REUSE_READY needs reuse true.
  void reach(DWORD state) {
    const bool client = filter.getRole() == UTwyneFilter::ROLE_CLIENT;
    // The client sends its offer and takes the peer's reply. The server listens and then takes the
    // peer's offer; the reply it answers with is dropped.
    auto connected = [&] {
      if (client) {
        filter.connect(3);
        decode(TWYNE_HAND_REPLY);
      } else {
        filter.listen();
        decode(TWYNE_HAND_OFFER);
      }
    };
    // With verified accept, both roles need the peer's SYNACK to leave
    // TWYNE_STATE_WAIT_FOR_SYN_ACK. Without it, openTunnel or a received SYN goes straight to
    // TWYNE_STATE_TUNNEL_OPEN.
    auto open = [&] {
      connected();
      if (client) {
        filter.openTunnel(u"10.1.2.3", 80, u"");
        if (filter.getVerifiedAccept()) decode(TWYNE_MSG_SYNACK);
      } else {
        decode(TWYNE_MSG_SYN);
        if (filter.getVerifiedAccept()) decode(TWYNE_MSG_SYNACK);
      }
    };
    switch (state) {
      case TWYNE_STATE_CLOSED: break;
      // A DECODE with no frame from TWYNE_STATE_CLOSED fails, and a failed command leaves the
      // filter in TWYNE_STATE_ERROR. The exception is swallowed because only the resulting state
      // matters; the ASSERT_EQ below checks that state.
      case TWYNE_STATE_ERROR:
        try {
          UAutoRefPtr<UFrame> reply;
          filter.decode(UAutoRefPtr<UFrame>(), reply);
        } catch (const UException&) {
        }
        break;
      case TWYNE_STATE_WAIT_FOR_HANDSHAKE: filter.listen(); break;
      case TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK: filter.connect(3); break;
      case TWYNE_STATE_CONNECTED: connected(); break;
      // Stops before the SYNACK, so this branch only lands in the waiting state when verified is
      // 1.
      case TWYNE_STATE_WAIT_FOR_SYN_ACK:
        connected();
        if (client)
          filter.openTunnel(u"10.1.2.3", 80, u"");
        else
          decode(TWYNE_MSG_SYN);
        break;
      case TWYNE_STATE_TUNNEL_OPEN: open(); break;
      // closeTunnel sends a FIN and waits for the peer's FIN.
      case TWYNE_STATE_WAIT_FOR_FIN:
        open();
        filter.closeTunnel();
        break;
      // The peer's FIN after our close leads to TWYNE_STATE_WAIT_FOR_REUSE_READY only when the
      // peer's handshake set reuse. With reuse false the same steps end in TWYNE_STATE_CONNECTED,
      // and the assert fails.
      case TWYNE_STATE_WAIT_FOR_REUSE_READY:
        open();
        filter.closeTunnel();
        decode(TWYNE_MSG_FIN);
        break;
      // 1 is the only value shutdownTunnel accepts.
      case TWYNE_STATE_SHUTDOWN_SEND:
        open();
        filter.shutdownTunnel(1);
        break;
      // A FIN from the peer while the tunnel is open closes only the receive direction.
      case TWYNE_STATE_SHUTDOWN_RECEIVE:
        open();
        decode(TWYNE_MSG_FIN);
        break;
    }
    // An ASSERT in a void helper leaves only the helper. The caller's test goes on, but the
    // failure is recorded and names the missed state.
    ASSERT_EQ(state, filter.getState()) << text(StateToString(state));
  }

  UTwyneFilter filter;
  bool reuse;
};

struct Row {
  DWORD role;
  TwyneState start;
  TwyneCommand command;
  // It is passed through peerFrame, so its payload follows the id.
  DWORD frameId;  // the frame a DECODE carries (kNoFrame: none)
  // Passed to setVerifiedAccept before reach.
  DWORD verified;
  // The reuse flag of the peer's handshakes, not the filter's own setting.
  bool reuse;
  TwyneState next;
  DWORD sent;           // id of the frame sent or answered, kNoFrame for none
  // Matched as a substring of the recording log, so a short text such as "frame is empty" also
  // matches a longer message.
  const char* failure;  // the first failure's text, "" for success
};

// Short names keep each row on one line.
constexpr DWORD C = UTwyneFilter::ROLE_CLIENT;
constexpr DWORD S = UTwyneFilter::ROLE_SERVER;

// One row per rule of the two roles' tables that commands can reach.
const Row kRows[] = {
    // --- client ---
    {C, TWYNE_STATE_ERROR, CONNECT, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "object in error state (event), CONNECT"},
    {C, TWYNE_STATE_CLOSED, CONNECT, 0, 0, false, TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK, TWYNE_HAND_OFFER, ""},
    {C, TWYNE_STATE_CLOSED, LISTEN, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event), TWYNE_STATE_CLOSED, LISTEN"},
    {C, TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK, ENCODE, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event)"},
    {C, TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK, DECODE, kNoFrame, 0, false, TWYNE_STATE_ERROR, kNoFrame, "frame is empty (state, event)"},
    {C, TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK, DECODE, TWYNE_MSG_FIN, 0, false, TWYNE_STATE_ERROR, kNoFrame,
     "wrong frame (payload, state, event), 16908289, TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK, DECODE"},
    {C, TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK, DECODE, TWYNE_HAND_REPLY, 0, false, TWYNE_STATE_CONNECTED, kNoFrame, ""},
    {C, TWYNE_STATE_WAIT_FOR_SYN_ACK, DECODE, TWYNE_MSG_SYNACK, 1, false, TWYNE_STATE_TUNNEL_OPEN, TWYNE_MSG_SYNACK, ""},
    {C, TWYNE_STATE_WAIT_FOR_SYN_ACK, ENCODE, 0, 1, false, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event)"},
    {C, TWYNE_STATE_WAIT_FOR_SYN_ACK, DECODE, kNoFrame, 1, false, TWYNE_STATE_ERROR, kNoFrame, "frame is empty (state, event)"},
    {C, TWYNE_STATE_WAIT_FOR_SYN_ACK, DECODE, TWYNE_DATA, 1, false, TWYNE_STATE_ERROR, kNoFrame,
     "wrong frame (payload, state, event), 16974064, TWYNE_STATE_WAIT_FOR_SYN_ACK, DECODE"},
    {C, TWYNE_STATE_CONNECTED, OPEN_TUNNEL, 0, 0, false, TWYNE_STATE_TUNNEL_OPEN, TWYNE_MSG_SYN, ""},
    {C, TWYNE_STATE_CONNECTED, OPEN_TUNNEL, 0, 1, false, TWYNE_STATE_WAIT_FOR_SYN_ACK, TWYNE_MSG_SYN, ""},
    {C, TWYNE_STATE_CONNECTED, DISCONNECT, 0, 0, false, TWYNE_STATE_CLOSED, kNoFrame, ""},
    {C, TWYNE_STATE_CONNECTED, ENCODE, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event)"},
    {C, TWYNE_STATE_WAIT_FOR_FIN, CLOSE_TUNNEL, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "unexpected event(state, event)"},
    {C, TWYNE_STATE_WAIT_FOR_FIN, DECODE, kNoFrame, 0, false, TWYNE_STATE_ERROR, kNoFrame, "frame is empty (state, event)"},
    {C, TWYNE_STATE_WAIT_FOR_FIN, DECODE, TWYNE_MSG_FIN, 0, true, TWYNE_STATE_WAIT_FOR_REUSE_READY, kNoFrame, ""},
    {C, TWYNE_STATE_WAIT_FOR_FIN, DECODE, TWYNE_MSG_FIN, 0, false, TWYNE_STATE_CONNECTED, kNoFrame, ""},
    {C, TWYNE_STATE_WAIT_FOR_FIN, DECODE, TWYNE_DATA, 0, false, TWYNE_STATE_ERROR, kNoFrame, "unexpected frame, type=TWYNE_DATA"},
    {C, TWYNE_STATE_WAIT_FOR_REUSE_READY, ENCODE, 0, 0, true, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event)"},
    {C, TWYNE_STATE_WAIT_FOR_REUSE_READY, DECODE, kNoFrame, 0, true, TWYNE_STATE_ERROR, kNoFrame, "frame is empty"},
    {C, TWYNE_STATE_WAIT_FOR_REUSE_READY, DECODE, TWYNE_MSG_REUSE, 0, true, TWYNE_STATE_CONNECTED, kNoFrame, ""},
    {C, TWYNE_STATE_WAIT_FOR_REUSE_READY, DECODE, TWYNE_MSG_FIN, 0, true, TWYNE_STATE_ERROR, kNoFrame, "unexpected frame"},
    {C, TWYNE_STATE_SHUTDOWN_SEND, CLOSE_TUNNEL, 0, 0, false, TWYNE_STATE_WAIT_FOR_FIN, kNoFrame, ""},
    {C, TWYNE_STATE_SHUTDOWN_SEND, ENCODE, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "can not send data in this state"},
    {C, TWYNE_STATE_SHUTDOWN_SEND, SHUTDOWN_SEND_TUNNEL_COMMAND, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event)"},
    {C, TWYNE_STATE_SHUTDOWN_SEND, DECODE, kNoFrame, 0, false, TWYNE_STATE_ERROR, kNoFrame, "frame is empty"},
    {C, TWYNE_STATE_SHUTDOWN_SEND, DECODE, TWYNE_MSG_FIN, 0, true, TWYNE_STATE_WAIT_FOR_REUSE_READY, kNoFrame, ""},
    {C, TWYNE_STATE_SHUTDOWN_SEND, DECODE, TWYNE_MSG_FIN, 0, false, TWYNE_STATE_CONNECTED, kNoFrame, ""},
    {C, TWYNE_STATE_SHUTDOWN_SEND, DECODE, TWYNE_DATA, 0, false, TWYNE_STATE_SHUTDOWN_SEND, kNoFrame, ""},
    {C, TWYNE_STATE_SHUTDOWN_SEND, DECODE, TWYNE_MSG_SYN, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong frame (payload, state, event)"},
    {C, TWYNE_STATE_SHUTDOWN_RECEIVE, OPEN_TUNNEL, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event)"},
    {C, TWYNE_STATE_SHUTDOWN_RECEIVE, CLOSE_TUNNEL, 0, 0, true, TWYNE_STATE_WAIT_FOR_REUSE_READY, TWYNE_MSG_FIN, ""},
    {C, TWYNE_STATE_SHUTDOWN_RECEIVE, SHUTDOWN_SEND_TUNNEL_COMMAND, 0, 0, false, TWYNE_STATE_CONNECTED, TWYNE_MSG_FIN, ""},
    {C, TWYNE_STATE_SHUTDOWN_RECEIVE, ENCODE, 0, 0, false, TWYNE_STATE_SHUTDOWN_RECEIVE, TWYNE_DATA, ""},
    {C, TWYNE_STATE_SHUTDOWN_RECEIVE, DECODE, TWYNE_DATA, 0, false, TWYNE_STATE_ERROR, kNoFrame, "can not receive data in this state"},
    {C, TWYNE_STATE_TUNNEL_OPEN, DISCONNECT, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame,
     "wrong event (state, event), TWYNE_STATE_TUNNEL_OPEN, DISCONNECT"},
    {C, TWYNE_STATE_TUNNEL_OPEN, SHUTDOWN_SEND_TUNNEL_COMMAND, 0, 0, false, TWYNE_STATE_SHUTDOWN_SEND, TWYNE_MSG_FIN, ""},
    {C, TWYNE_STATE_TUNNEL_OPEN, CLOSE_TUNNEL, 0, 0, false, TWYNE_STATE_WAIT_FOR_FIN, TWYNE_MSG_FIN, ""},
    {C, TWYNE_STATE_TUNNEL_OPEN, ENCODE, 0, 0, false, TWYNE_STATE_TUNNEL_OPEN, TWYNE_DATA, ""},
    {C, TWYNE_STATE_TUNNEL_OPEN, DECODE, kNoFrame, 0, false, TWYNE_STATE_ERROR, kNoFrame, "frame is empty"},
    {C, TWYNE_STATE_TUNNEL_OPEN, DECODE, TWYNE_MSG_FIN, 0, false, TWYNE_STATE_SHUTDOWN_RECEIVE, kNoFrame, ""},
    {C, TWYNE_STATE_TUNNEL_OPEN, DECODE, TWYNE_DATA, 0, false, TWYNE_STATE_TUNNEL_OPEN, kNoFrame, ""},
    {C, TWYNE_STATE_TUNNEL_OPEN, DECODE, TWYNE_MSG_REUSE, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong frame (payload, state, event)"},
    // --- server ---
    {S, TWYNE_STATE_ERROR, LISTEN, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "object in error state (event), LISTEN"},
    {S, TWYNE_STATE_CLOSED, LISTEN, 0, 0, false, TWYNE_STATE_WAIT_FOR_HANDSHAKE, kNoFrame, ""},
    {S, TWYNE_STATE_CLOSED, CONNECT, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event)"},
    {S, TWYNE_STATE_WAIT_FOR_HANDSHAKE, ENCODE, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event)"},
    {S, TWYNE_STATE_WAIT_FOR_HANDSHAKE, DECODE, kNoFrame, 0, false, TWYNE_STATE_ERROR, kNoFrame, "frame is empty"},
    {S, TWYNE_STATE_WAIT_FOR_HANDSHAKE, DECODE, TWYNE_HAND_REPLY, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong frame (payload, state, event)"},
    {S, TWYNE_STATE_WAIT_FOR_HANDSHAKE, DECODE, TWYNE_HAND_OFFER, 0, false, TWYNE_STATE_CONNECTED, TWYNE_HAND_REPLY, ""},
    {S, TWYNE_STATE_WAIT_FOR_SYN_ACK, ENCODE, 0, 1, false, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event)"},
    {S, TWYNE_STATE_WAIT_FOR_SYN_ACK, DECODE, kNoFrame, 1, false, TWYNE_STATE_ERROR, kNoFrame, "frame is empty"},
    {S, TWYNE_STATE_WAIT_FOR_SYN_ACK, DECODE, TWYNE_MSG_FIN, 1, false, TWYNE_STATE_CONNECTED, TWYNE_MSG_FIN, ""},
    {S, TWYNE_STATE_WAIT_FOR_SYN_ACK, DECODE, TWYNE_MSG_SYNACK, 1, false, TWYNE_STATE_TUNNEL_OPEN, kNoFrame, ""},
    {S, TWYNE_STATE_WAIT_FOR_SYN_ACK, DECODE, TWYNE_DATA, 1, false, TWYNE_STATE_ERROR, kNoFrame, "wrong frame (payload, state, event), 16974064"},
    {S, TWYNE_STATE_CONNECTED, DECODE, kNoFrame, 0, false, TWYNE_STATE_ERROR, kNoFrame, "frame is empty"},
    {S, TWYNE_STATE_CONNECTED, DECODE, TWYNE_DATA, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong frame (payload, state, event)"},
    {S, TWYNE_STATE_CONNECTED, DECODE, TWYNE_MSG_SYN, 1, false, TWYNE_STATE_WAIT_FOR_SYN_ACK, TWYNE_MSG_SYNACK, ""},
    {S, TWYNE_STATE_CONNECTED, DECODE, TWYNE_MSG_SYN, 0, false, TWYNE_STATE_TUNNEL_OPEN, kNoFrame, ""},
    {S, TWYNE_STATE_CONNECTED, DISCONNECT, 0, 0, false, TWYNE_STATE_CLOSED, kNoFrame, ""},
    {S, TWYNE_STATE_CONNECTED, OPEN_TUNNEL, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event)"},
    {S, TWYNE_STATE_WAIT_FOR_FIN, ENCODE, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "unexpected event(state, event)"},
    {S, TWYNE_STATE_WAIT_FOR_FIN, DECODE, kNoFrame, 0, false, TWYNE_STATE_ERROR, kNoFrame, "frame is empty"},
    {S, TWYNE_STATE_WAIT_FOR_FIN, DECODE, TWYNE_MSG_FIN, 0, false, TWYNE_STATE_CONNECTED, kNoFrame, ""},
    {S, TWYNE_STATE_WAIT_FOR_FIN, DECODE, TWYNE_DATA, 0, false, TWYNE_STATE_ERROR, kNoFrame, "unexpected frame"},
    {S, TWYNE_STATE_SHUTDOWN_SEND, CLOSE_TUNNEL, 0, 0, false, TWYNE_STATE_CONNECTED, kNoFrame, ""},
    {S, TWYNE_STATE_SHUTDOWN_SEND, ENCODE, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "can not send data in this state"},
    {S, TWYNE_STATE_SHUTDOWN_SEND, CONNECT, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event)"},
    {S, TWYNE_STATE_SHUTDOWN_SEND, DECODE, kNoFrame, 0, false, TWYNE_STATE_ERROR, kNoFrame, "frame is empty"},
    {S, TWYNE_STATE_SHUTDOWN_SEND, DECODE, TWYNE_MSG_FIN, 0, false, TWYNE_STATE_CONNECTED, kNoFrame, ""},
    {S, TWYNE_STATE_SHUTDOWN_SEND, DECODE, TWYNE_DATA, 0, false, TWYNE_STATE_SHUTDOWN_SEND, kNoFrame, ""},
    {S, TWYNE_STATE_SHUTDOWN_SEND, DECODE, TWYNE_MSG_SYNACK, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong frame (payload, state, event)"},
    {S, TWYNE_STATE_SHUTDOWN_RECEIVE, LISTEN, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event)"},
    {S, TWYNE_STATE_SHUTDOWN_RECEIVE, CLOSE_TUNNEL, 0, 0, false, TWYNE_STATE_CONNECTED, TWYNE_MSG_FIN, ""},
    {S, TWYNE_STATE_SHUTDOWN_RECEIVE, SHUTDOWN_SEND_TUNNEL_COMMAND, 0, 0, false, TWYNE_STATE_CONNECTED, TWYNE_MSG_FIN, ""},
    {S, TWYNE_STATE_SHUTDOWN_RECEIVE, ENCODE, 0, 0, false, TWYNE_STATE_SHUTDOWN_RECEIVE, TWYNE_DATA, ""},
    {S, TWYNE_STATE_SHUTDOWN_RECEIVE, DECODE, TWYNE_MSG_FIN, 0, false, TWYNE_STATE_ERROR, kNoFrame, "can not receive data in this state"},
    {S, TWYNE_STATE_TUNNEL_OPEN, OPEN_TUNNEL, 0, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong event (state, event)"},
    {S, TWYNE_STATE_TUNNEL_OPEN, SHUTDOWN_SEND_TUNNEL_COMMAND, 0, 0, false, TWYNE_STATE_SHUTDOWN_SEND, TWYNE_MSG_FIN, ""},
    {S, TWYNE_STATE_TUNNEL_OPEN, CLOSE_TUNNEL, 0, 0, false, TWYNE_STATE_WAIT_FOR_FIN, TWYNE_MSG_FIN, ""},
    {S, TWYNE_STATE_TUNNEL_OPEN, ENCODE, 0, 0, false, TWYNE_STATE_TUNNEL_OPEN, TWYNE_DATA, ""},
    {S, TWYNE_STATE_TUNNEL_OPEN, DECODE, kNoFrame, 0, false, TWYNE_STATE_ERROR, kNoFrame, "frame is empty"},
    {S, TWYNE_STATE_TUNNEL_OPEN, DECODE, TWYNE_MSG_FIN, 0, false, TWYNE_STATE_SHUTDOWN_RECEIVE, kNoFrame, ""},
    {S, TWYNE_STATE_TUNNEL_OPEN, DECODE, TWYNE_DATA, 0, false, TWYNE_STATE_TUNNEL_OPEN, kNoFrame, ""},
    {S, TWYNE_STATE_TUNNEL_OPEN, DECODE, TWYNE_MSG_SYN, 0, false, TWYNE_STATE_ERROR, kNoFrame, "wrong frame (payload, state, event)"},
};

TEST(TwyneFilterTest, EveryRuleOfBothRoles) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.role == C ? "client " : "server ") + text(StateToString(row.start)) + " " +
                 text(CommandToString(row.command)) + " " + std::to_string(row.frameId));
    // Each row gets a fresh session, so no row's end state or settings leak into the next.
    Session session(row.role, row.verified, row.reuse);
    session.reach(row.start);
    // Set up only after reach; failure texts are matched against what this log holds.
    URecordingLog log(1);
    UAutoRefPtr<UFrame> sent;
    UAutoRefPtr<UXBuf> data;
    std::string thrown;
    try {
      UTwyneFilter& f = session.filter;
      switch (row.command) {
        case LISTEN: sent = f.listen(); break;
        case CONNECT: sent = f.connect(3); break;
        case DISCONNECT: sent = f.disconnect(); break;
        // Unlike reach, this passes a non-empty resource id.
        case OPEN_TUNNEL: sent = f.openTunnel(u"10.1.2.3", 80, u"res"); break;
        case SHUTDOWN_SEND_TUNNEL_COMMAND: sent = f.shutdownTunnel(1); break;
        case CLOSE_TUNNEL: sent = f.closeTunnel(); break;
        // These two bytes are checked against the sent frame's payload below.
        case ENCODE: sent = f.encode(bufferOf({'x', 'y'})); break;
        case DECODE: {
          UAutoRefPtr<UFrame> frame = row.frameId == kNoFrame ? UAutoRefPtr<UFrame>() : peerFrame(row.frameId, row.reuse);
          // decode writes any answering frame into sent. For DECODE rows, row.sent is therefore
          // the frame answered, such as the server's HAND_REPLY to an offer.
          data = f.decode(frame, sent);
          if (frame) {
            // Shows the documented reset of the received frame, on success and on failure alike.
            EXPECT_FALSE(frame->getHeader()->isReady()) << "the received frame is reset";
          }
          break;
        }
      }
    } catch (const UException& e) {
      // The thrown text only has to contain "error state"; the detailed reason is read from the
      // log instead.
      thrown = text(e.getMessage());
    }
    // The state is checked whether or not the command threw, so failing rows also prove the filter
    // ended in TWYNE_STATE_ERROR.
    EXPECT_EQ(row.next, session.filter.getState()) << text(StateToString(session.filter.getState()));
    // Compared by message id only. A null frame counts as kNoFrame.
    EXPECT_EQ(row.sent, sent ? static_cast<DWORD>(sent->getHeader()->getMsgId()) : kNoFrame);
    if (*row.failure) {
      EXPECT_NE(std::string::npos, thrown.find("error state")) << thrown;
      EXPECT_TRUE(log.contains(row.failure)) << row.failure;
    } else {
      EXPECT_EQ("", thrown);
    }
    // Only a successful DATA decode hands data up. Every other row, the SHUTDOWN_SEND rows
    // included, must return no bytes.
    const bool carriesData = row.failure[0] == 0 && row.command == DECODE && row.frameId == TWYNE_DATA;
    EXPECT_EQ(carriesData ? Bytes({'a', 'b', 'c'}) : Bytes(), bytesOf(data));
    // An encoded DATA frame carries the given bytes as they are, in both the TUNNEL_OPEN and
    // SHUTDOWN_RECEIVE states.
    if (row.sent == TWYNE_DATA) {
      EXPECT_EQ(Bytes({'x', 'y'}), bytesOf(sent->getPayload()));
    }
  }
}

TEST(TwyneFilterTest, StatesWithoutRulesFailInBothRoles) {
  // The server has no rules in the client's waiting states; a later command keeps failing.
  Session server(S, 0, false);
  // verified 0 and reuse false: a plain handshake, with no tunnel opened.
  server.reach(TWYNE_STATE_CONNECTED);
  URecordingLog log(1);
  // CONNECT is not a server command, so this puts the filter in TWYNE_STATE_ERROR.
  EXPECT_THROW(server.filter.connect(3), UException);
  // In the error state every command fails with the "object in error state" reason, until reset.
  EXPECT_THROW(server.filter.listen(), UException);
  EXPECT_TRUE(log.contains("object in error state (event), LISTEN"));
  // reset is the way out of TWYNE_STATE_ERROR.
  server.filter.reset();
  EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_CLOSED), server.filter.getState());
}

TEST(TwyneFilterTest, NamesOfStatesAndCommands) {
  // The last three checks pin the fallback output for values outside the known ranges.
  // StateToString gives "unknown state:" and the number, while CommandToString returns different
  // texts for 8 and 9, as written.
  EXPECT_EQ("TWYNE_STATE_ERROR", text(StateToString(0)));
  EXPECT_EQ("TWYNE_STATE_TUNNEL_OPEN", text(StateToString(10)));
  EXPECT_EQ("unknown state:11", text(StateToString(11)));
  EXPECT_EQ("LISTEN", text(CommandToString(0)));
  EXPECT_EQ("DECODE", text(CommandToString(7)));
  EXPECT_EQ("UNKNOWN", text(CommandToString(8)));
  EXPECT_EQ("9", text(CommandToString(9)));
}

// Records every (code, value) pair in order. The return value is not checked by any shown code.
struct CountingSink : UStreamFilterEventSink {
  int onFilterEvent(UStreamFilter*, int code, DWORD value) override {
    events.push_back({code, value});
    return 0;
  }
  std::vector<std::pair<int, DWORD>> events;
};

// The sink is set before reach, so every change is seen. With verified 0,
// TWYNE_STATE_WAIT_FOR_SYN_ACK never appears.
TEST(TwyneFilterTest, EveryStateChangeReachesTheSinkOnce) {
  Session session(C, 0, true);
  CountingSink sink;
  session.filter.setEventSink(&sink);
  session.reach(TWYNE_STATE_WAIT_FOR_REUSE_READY);
  // The peer's REUSE frame returns the session to TWYNE_STATE_CONNECTED, ready for another tunnel.
  session.decode(TWYNE_MSG_REUSE);
  session.filter.reset();
  session.filter.reset();  // the same state again is a change too
  // Worked trace: connect, the reply, openTunnel, closeTunnel, the FIN and REUSE give six changes,
  // and the two resets add two CLOSED entries. That is eight in all, with no duplicates dropped.
  const std::vector<std::pair<int, DWORD>> expected = {
      {0, TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK}, {0, TWYNE_STATE_CONNECTED}, {0, TWYNE_STATE_TUNNEL_OPEN},
      {0, TWYNE_STATE_WAIT_FOR_FIN},           {0, TWYNE_STATE_WAIT_FOR_REUSE_READY}, {0, TWYNE_STATE_CONNECTED},
      {0, TWYNE_STATE_CLOSED},                 {0, TWYNE_STATE_CLOSED}};
  EXPECT_EQ(expected, sink.events);
}

TEST(TwyneFilterTest, ResetClearsNegotiationAndKeepsConfiguration) {
  // Verified and reuse are both set, so reset must keep settings that are not their defaults.
  Session session(C, 1, true);
  session.filter.setConnectionReuse(1);
  // The expected bytes at the end show this text maps to the bytes 1 to 16 in order.
  session.filter.setUUID(u"102:304:506:708:90a:b0c:d0e:f10");
  session.reach(TWYNE_STATE_CONNECTED);
  EXPECT_EQ(TWYNE_CODEC_NULL | TWYNE_CODEC_LZO, session.filter.getNegotiatedCodecSet());
  // Both values are set by the handshake in reach and must be zero after reset.
  EXPECT_EQ(3, session.filter.getTunnelVersion());
  EXPECT_EQ(3u, session.filter.getSynCapabilities());
  // closeTunnel has no rule in TWYNE_STATE_CONNECTED, so this also shows that reset works from
  // TWYNE_STATE_ERROR.
  EXPECT_THROW(session.filter.closeTunnel(), UException);  // to the error state
  session.filter.reset();
  EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_CLOSED), session.filter.getState());
  EXPECT_EQ(0u, session.filter.getNegotiatedCodecSet());
  EXPECT_EQ(0, session.filter.getTunnelVersion());
  EXPECT_EQ(0u, session.filter.getSynCapabilities());
  const Bytes uuid(session.filter.getPeerUUID(), session.filter.getPeerUUID() + 16);
  EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), uuid);
  EXPECT_EQ(TWYNE_CODEC_NULL | TWYNE_CODEC_LZO, session.filter.getLocalCodecSet());
  EXPECT_EQ(1u, session.filter.getVerifiedAccept());
  EXPECT_EQ(1u, session.filter.getConnectionReuse());
}

// The SYN that leaves for a host text, its flags and its resource id entry.
TEST(TwyneFilterTest, OpenTunnelAddressesFlagsAndVersions) {
  // A host text and the 16 address bytes the SYN must carry.
  struct Case {
    const char16_t* host;
    Bytes address;
  } cases[] = {
      {u"10.1.2.3", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3}},
      {u"fe80::1", {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    Session session(C, 1, true);
    session.filter.setConnectionReuse(1);
    session.reach(TWYNE_STATE_CONNECTED);
    // The port 0x1234 is expected high byte first, at offsets 21 and 22.
    UAutoRefPtr<UFrame> syn = session.filter.openTunnel(c.host, 0x1234, u"res-1");
    const Bytes payload = bytesOf(syn->getPayload());
    // The checks below read up to offset 22, and the resource id check needs more than 47 bytes.
    ASSERT_GE(payload.size(), 47u);
    EXPECT_EQ(2, payload[0]) << "a version 3 session sends SYN version 2";
    EXPECT_EQ(0x88, payload[2] & 0x88) << "reuse and verified accept bits";
    // The address sits at offsets 5 to 20, right before the port.
    EXPECT_EQ(c.address, Bytes(payload.begin() + 5, payload.begin() + 21));
    EXPECT_EQ(0x12, payload[21]);
    EXPECT_EQ(0x34, payload[22]);
    EXPECT_GT(payload.size(), 47u) << "the peer takes resource ids";
  }
  // A host name is never looked up, and a text outside ASCII is no address (cut to low bytes
  // it would read 1.2.3.4): the state stays.
  for (const char16_t* host : {u"host.example", u"\u0131.2.3.4"}) {
    // The failure comes before any command runs, so TWYNE_STATE_ERROR is never entered and the
    // session stays usable.
    Session named(C, 0, false);
    named.reach(TWYNE_STATE_CONNECTED);
    URecordingLog log(1);
    EXPECT_THROW(named.filter.openTunnel(host, 80, u""), UException);
    // The log names the host in UTF-8 after the fixed text.
    EXPECT_TRUE(log.contains("cannot resolve host address, " + vemto_platform::Utf16ToUtf8(host)));
    EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_CONNECTED), named.filter.getState());
  }
  // shutdownTunnel takes only 1, before any command runs.
  Session open(C, 0, false);
  // Values other than 1 are refused without running a command, so the tunnel stays open.
  open.reach(TWYNE_STATE_TUNNEL_OPEN);
  EXPECT_THROW(open.filter.shutdownTunnel(0), UException);
  EXPECT_THROW(open.filter.shutdownTunnel(2), UException);
  EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_TUNNEL_OPEN), open.filter.getState());
}

TEST(TwyneFilterTest, NegotiationOfVersionReuseAndCodecs) {
  struct Case {
    int version;
    bool reuse;
    DWORD codecs;
    BYTE expectedVersion;
    BYTE synVersion;
  } cases[] = {{7, true, TWYNE_CODEC_LZO, 3, 2}, {1, false, TWYNE_CODEC_NULL, 1, 1}, {3, false, TWYNE_CODEC_BZIP2, 0, 0}};
  for (const Case& c : cases) {
    UTwyneFilter filter(C);
    filter.setLocalCodecSet(TWYNE_CODEC_NULL | TWYNE_CODEC_LZO);
    filter.setConnectionReuse(1);
    filter.connect(3);
    // Built by hand instead of with peerFrame, so version, reuse and codecs can vary per case.
    UAutoRefPtr<UFrame> reply(new UFrame(TWYNE_HAND_REPLY, bufferOf(handshake(c.codecs, c.reuse, c.version))));
    UAutoRefPtr<UFrame> answer;
    URecordingLog log(1);
    if (c.expectedVersion == 0) {
      // No codec in common is a failed command: thrown, logged and left in TWYNE_STATE_ERROR.
      EXPECT_THROW(filter.decode(reply, answer), UException);
      EXPECT_TRUE(log.contains("no codecs negotiated"));
      EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_ERROR), filter.getState());
      continue;
    }
    filter.decode(reply, answer);
    EXPECT_FALSE(answer) << "nothing answers a reply";
    EXPECT_EQ(c.expectedVersion, filter.getTunnelVersion());
    EXPECT_EQ(c.reuse ? 1u : 0u, filter.getConnectionReuse()) << "the peer's answer replaces the offer";
    // The SYN version depends on the negotiated tunnel version, as the cases show.
    const Bytes syn = bytesOf(filter.openTunnel(u"10.0.0.1", 1, u"r")->getPayload());
    EXPECT_EQ(c.synVersion, syn[0]);
  }
}

TEST(TwyneFilterTest, ServerReplyKeepsItsDefaultsAndRefusesShortSyn) {
  UTwyneFilter server(S);
  // The server's own set, which the reply must carry as it is.
  server.setLocalCodecSet(TWYNE_CODEC_NULL | TWYNE_CODEC_BZIP2);
  server.listen();
  // The offer asks for reuse and version 1, but the checks below show the reply keeps version 3,
  // no reuse and SYN capabilities of 3.
  UAutoRefPtr<UFrame> offer(new UFrame(TWYNE_HAND_OFFER, bufferOf(handshake(0x1E, true, 1))));
  UAutoRefPtr<UFrame> reply;
  server.decode(offer, reply);
  ASSERT_TRUE(reply);
  UTwyneHandshakeMsg parsed;
  const Bytes bytes = bytesOf(reply->getPayload());
  parsed.parse(bytes.data(), static_cast<DWORD>(bytes.size()));
  EXPECT_EQ(3, parsed.getVersion());
  EXPECT_FALSE(parsed.getConnectionReuse());
  EXPECT_EQ(3u, parsed.getSynCapabilities());
  // The reply's codec flags are the server's local set, not worked out from the offer.
  EXPECT_EQ(TWYNE_CODEC_NULL | TWYNE_CODEC_BZIP2, parsed.getCodecFlags());
  URecordingLog log(1);
  // A SYN payload of 35 bytes is refused; the logged number, 36, differs from the size given.
  UAutoRefPtr<UFrame> shortSyn(new UFrame(TWYNE_MSG_SYN, bufferOf(Bytes(35, 0))));
  EXPECT_THROW(server.decode(shortSyn, reply), UException);
  EXPECT_TRUE(log.contains("not enough data, 36"));
}

TEST(TwyneFilterTest, SetWithoutADataCodecOffersTheNullCodec) {
  UTwyneFilter filter(C);
  // ADAPTIVE is not carried into the offer: it is replaced by NULL next to DEFLATE, and the change
  // is logged.
  filter.setLocalCodecSet(TWYNE_CODEC_ADAPTIVE | TWYNE_CODEC_DEFLATE);
  URecordingLog log(1);
  UAutoRefPtr<UFrame> offer = filter.connect(3);
  UTwyneHandshakeMsg parsed;
  const Bytes bytes = bytesOf(offer->getPayload());
  parsed.parse(bytes.data(), static_cast<DWORD>(bytes.size()));
  EXPECT_EQ(TWYNE_CODEC_NULL | TWYNE_CODEC_DEFLATE, parsed.getCodecFlags());
  EXPECT_TRUE(log.contains("offering the NULL codec"));
}

}  // namespace
