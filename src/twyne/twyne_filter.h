// UTwyneFilter: the session layer of the Twyne stream. Every request (connect, open, shut
// down or close a tunnel, disconnect, data to encode, a frame to decode) runs as one command
// through the state machine of the filter's role, which says which control message goes to
// the peer, which state follows and whether data passes. The filter never touches a socket:
// it returns the frame to send, and its owner sends it.
//
// No lock: commands on one filter must not overlap.
#pragma once

#include "base/cstring.h"
#include "twyne/command.h"
#include "twyne/stream_filter.h"

enum TwyneState : DWORD {
  TWYNE_STATE_ERROR = 0,
  TWYNE_STATE_CLOSED = 1,
  TWYNE_STATE_WAIT_FOR_HANDSHAKE = 2,
  TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK = 3,
  TWYNE_STATE_WAIT_FOR_SYN_ACK = 4,
  TWYNE_STATE_CONNECTED = 5,
  TWYNE_STATE_WAIT_FOR_FIN = 6,
  TWYNE_STATE_WAIT_FOR_REUSE_READY = 7,
  TWYNE_STATE_SHUTDOWN_SEND = 8,
  TWYNE_STATE_SHUTDOWN_RECEIVE = 9,
  TWYNE_STATE_TUNNEL_OPEN = 10,
};

namespace Twyne {
// The state's name; any other value is "unknown state:<n>".
CString StateToString(DWORD state);
inline CString messageText(TwyneState state) { return StateToString(state); }
}  // namespace Twyne

// One command and its arguments; the out fields start empty and the state machine fills them.
struct TwyneCommandRecord {
  explicit TwyneCommandRecord(Twyne::TwyneCommand c) : command(c) {}

  Twyne::TwyneCommand command;
  int tunnelType = 0;            // CONNECT
  BYTE address[16] = {};         // OPEN_TUNNEL: IPv6, or IPv4-mapped
  WORD port = 0;                 // OPEN_TUNNEL
  CString resourceId;            // OPEN_TUNNEL
  UAutoRefPtr<UXBuf> data;       // ENCODE: the data to send
  UAutoRefPtr<UFrame> frame;     // DECODE: the frame received
  UAutoRefPtr<UFrame> reply;     // DECODE: a frame to send back
  UAutoRefPtr<UFrame> outFrame;  // the frame to send
  UAutoRefPtr<UXBuf> outData;    // DECODE: data for the application
};

// Told of every state change of a filter it is the sink of.
class UStreamFilterEventSink {
 public:
  virtual ~UStreamFilterEventSink() {}
  // code 0: the filter's state changed to value.
  virtual int onFilterEvent(UStreamFilter* filter, int code, DWORD value) = 0;
};

class UTwyneFilter : public UStreamFilter {
 public:
  enum Role : DWORD { ROLE_CLIENT = 0, ROLE_SERVER = 1 };
  static constexpr DWORD kUUIDLength = 16;

  // role 0 is the client; any other value the server.
  explicit UTwyneFilter(DWORD role = ROLE_CLIENT);
  ~UTwyneFilter() override {}

  // Each runs one command and returns the frame to send, or none. A failing command leaves
  // the filter in TWYNE_STATE_ERROR and throws "error state".
  UAutoRefPtr<UFrame> connect(int tunnelType);
  UAutoRefPtr<UFrame> disconnect();
  // The server role's start: from TWYNE_STATE_CLOSED to waiting for the client's offer.
  UAutoRefPtr<UFrame> listen();
  // host: an address text, never a name ("cannot resolve host address" before any command).
  UAutoRefPtr<UFrame> openTunnel(const CString& host, WORD port, const CString& resourceId);
  // Only how = 1 is accepted ("unsupported value" before any command).
  UAutoRefPtr<UFrame> shutdownTunnel(int how);
  UAutoRefPtr<UFrame> closeTunnel();
  UAutoRefPtr<UFrame> encode(const UAutoRefPtr<UXBuf>& data) override;
  // The received frame is reset afterwards; reply gets the frame to send back, if any.
  UAutoRefPtr<UXBuf> decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) override;

  // Back to TWYNE_STATE_CLOSED with the negotiated values cleared; the peer UUID, the local
  // codec set and the two flags stay.
  void reset();
  // A failure outside the state machine (a corrupt codec frame, a failed encode) ends the
  // session as a failed command does.
  void setErrorState() {
    if (_state != TWYNE_STATE_ERROR) _state = TWYNE_STATE_ERROR;
  }
  // The UUID written as an IPv6 address text; throws "getaddrinfo() failed" for other text.
  void setUUID(const CString& text);

  DWORD getState() const { return _state; }
  DWORD getRole() const { return m_role; }
  const BYTE* getPeerUUID() const { return m_peerUUID; }
  DWORD getLocalCodecSet() const { return m_localCodecs; }
  void setLocalCodecSet(DWORD codecs) { m_localCodecs = codecs; }
  DWORD getNegotiatedCodecSet() const { return m_negotiatedCodecs; }
  DWORD getVerifiedAccept() const { return m_verifiedAccept; }
  void setVerifiedAccept(DWORD value) { m_verifiedAccept = value; }
  DWORD getConnectionReuse() const { return m_connectionReuse; }
  void setConnectionReuse(DWORD value) { m_connectionReuse = value; }
  BYTE getTunnelVersion() const { return m_tunnelVersion; }
  DWORD getSynCapabilities() const { return m_synCapabilities; }

 private:
  // Every assignment, also of the same value, is logged and reaches the event sink once.
  class StateMember {
   public:
    explicit StateMember(UTwyneFilter* owner) : m_value(TWYNE_STATE_CLOSED), m_owner(owner) {}
    operator DWORD() const { return m_value; }  // NOLINT: reads as the state
    StateMember& operator=(DWORD state);

   private:
    DWORD m_value;
    UTwyneFilter* m_owner;
  };

  void run(TwyneCommandRecord& record);
  void processClientState(TwyneCommandRecord& record);
  void processServerState(TwyneCommandRecord& record);
  // TWYNE_STATE_SHUTDOWN_SEND, TWYNE_STATE_SHUTDOWN_RECEIVE and TWYNE_STATE_TUNNEL_OPEN.
  void processTunnelState(TwyneCommandRecord& record, LPCWSTR function, DWORD closedInShutdownSend, DWORD afterBothFins,
                          LPCWSTR finTextInShutdownSend);

  // Client handlers.
  void clientOffer(TwyneCommandRecord& record);
  void clientNegotiate(TwyneCommandRecord& record);
  void clientSyn(TwyneCommandRecord& record);
  // Server handlers.
  void serverReply(TwyneCommandRecord& record);
  void serverSyn(TwyneCommandRecord& record);

  StateMember _state;
  DWORD m_role;
  BYTE m_peerUUID[kUUIDLength];
  DWORD m_localCodecs;
  DWORD m_negotiatedCodecs;
  DWORD m_verifiedAccept;
  DWORD m_connectionReuse;
  BYTE m_tunnelVersion;
  DWORD m_synCapabilities;
};
