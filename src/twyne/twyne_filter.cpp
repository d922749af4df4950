/*
 * Runs one side of a tunnel's control protocol as a state machine. Each public operation packs its
 * arguments into a TwyneCommandRecord and hands it to run, which picks the client or server state
 * function by role and turns a failure into the ERROR state and a throw. A client offers its
 * codecs, reads the reply into the negotiated set and tunnel version, then sends a SYN to open a
 * tunnel; a server listens, answers the offer and accepts the SYN. Both roles share
 * processTunnelState for data, half-closes and FINs. Frames to send come back in outFrame or
 * reply, decoded data in outData, and every state change goes through StateMember.
 */
#include "twyne/twyne_filter.h"

#include <cstring>
#include <vector>

#include "base/byte_buffer.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "net/m_inet.h"
#include "net/resolve.h"
#include "twyne/codec_set.h"
#include "twyne/handshake_msg.h"
#include "twyne/syn_msg.h"

using Twyne::CommandToString;
using Twyne::StateToString;

namespace Twyne {

// The table is indexed by the state value, so its order must follow the state numbering from ERROR
// at 0 to TUNNEL_OPEN at 10; a larger value such as 12 comes back as "unknown state:12" instead of
// reading past the table.
CString StateToString(DWORD state) {
  static const char16_t* const kNames[] = {
      u"TWYNE_STATE_ERROR",         u"TWYNE_STATE_CLOSED",
      u"TWYNE_STATE_WAIT_FOR_HANDSHAKE", u"TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK",
      u"TWYNE_STATE_WAIT_FOR_SYN_ACK",   u"TWYNE_STATE_CONNECTED",
      u"TWYNE_STATE_WAIT_FOR_FIN",       u"TWYNE_STATE_WAIT_FOR_REUSE_READY",
      u"TWYNE_STATE_SHUTDOWN_SEND",      u"TWYNE_STATE_SHUTDOWN_RECEIVE",
      u"TWYNE_STATE_TUNNEL_OPEN",
  };
  if (state < sizeof(kNames) / sizeof(kNames[0])) return CString(kNames[state]);
  CString text;
  text.Format(u"unknown state:%d", static_cast<int>(state));
  return text;
}

}  // namespace Twyne

namespace {

// Every client-side failure names processClientState and every server-side one processServerState,
// even when it is thrown from a helper such as clientNegotiate or serverReply.
constexpr LPCWSTR kClient = u"UTwyneFilter::processClientState()";
constexpr LPCWSTR kServer = u"UTwyneFilter::processServerState()";

// The fail helpers never return. The state functions depend on this: a failing check is followed
// directly by the code for the accepted case, and one case in processTunnelState ends with
// failState instead of a return, so it cannot fall into the default case.
[[noreturn]] void failText(LPCWSTR function, LPCWSTR text) { U_THROW(function, u"EXCEPTION - %s", text); }

[[noreturn]] void failState(LPCWSTR function, LPCWSTR text, DWORD state, int command) {
  const CString s = StateToString(state);
  const CString c = CommandToString(command);
  U_THROW(function, u"EXCEPTION - %s, %s, %s", text, static_cast<LPCWSTR>(s), static_cast<LPCWSTR>(c));
}

[[noreturn]] void failWrongFrame(LPCWSTR function, DWORD id, DWORD state, int command) {
  CString idText;
  idText.Format(u"%d", static_cast<int>(id));
  const CString s = StateToString(state);
  const CString c = CommandToString(command);
  U_THROW(function, u"EXCEPTION - %s, %s, %s, %s", u"wrong frame (payload, state, event)",
          static_cast<LPCWSTR>(idText), static_cast<LPCWSTR>(s), static_cast<LPCWSTR>(c));
}

[[noreturn]] void failUnexpectedFrame(LPCWSTR function, const UFrame& frame) {
  CString header;
  frame.getHeader()->toString(header);
  U_THROW(function, u"EXCEPTION - %s, %s", u"unexpected frame", static_cast<LPCWSTR>(header));
}

// A control message framed with its id; the payload is the message's wire form.
UAutoRefPtr<UFrame> messageFrame(twyne_msgid id, UTwyneMsgBase& message) {
  // The message is written into a byte buffer, and the frame's payload is built from that buffer's
  // bytes and length.
  UByteBuffer bytes;
  message.write(bytes);
  UAutoRefPtr<UXBuf> payload(new UXBuf(bytes.getData(), static_cast<LONG>(bytes.getLength())));
  return UAutoRefPtr<UFrame>(new UFrame(id, payload));
}

// A control message's payload in one block for its parser (control messages are small).
std::vector<BYTE> payloadBytes(const UFrame& frame) {
  // Chunks are appended in order into one vector. An absent payload gives an empty vector, so the
  // parser is then called with a length of 0.
  std::vector<BYTE> bytes;
  const UAutoRefPtr<UXBuf>& payload = frame.getPayload();
  if (!payload) return bytes;
  bytes.reserve(static_cast<size_t>(payload->getSize()));
  UXBuf::POSITION pos = payload->getHeadPosition();
  while (pos) {
    const UXBufChunk* chunk = payload->getNextChunk(pos);
    bytes.insert(bytes.end(), chunk->getData(), chunk->getData() + chunk->getLength());
  }
  return bytes;
}

void logMessage(LPCWSTR function, LPCWSTR direction, UTwyneMsgBase& message) {
  if (!ULogEnabled(U_LOG_INFO)) return;
  CString text;
  message.toString(text);
  ULogWrite(U_LOG_INFO, __FILE__, __LINE__, function, CString(direction) + text);
}

void logReceived(LPCWSTR function, LPCWSTR fixedText) {
  if (ULogEnabled(U_LOG_INFO)) ULogWrite(U_LOG_INFO, __FILE__, __LINE__, function, CString(u"<<<") + fixedText);
}

// frameId reads the header without a check. Each call in this file comes after hasFrame has
// passed, which rules out both a null frame and a frame without a header.
bool hasFrame(const TwyneCommandRecord& r) { return r.frame && r.frame->getHeader(); }
DWORD frameId(const TwyneCommandRecord& r) { return r.frame->getHeader()->getMsgId(); }

UAutoRefPtr<UFrame> finFrame(LPCWSTR function) {
  UTwyneFINMsg fin;
  logMessage(function, u">>>", fin);
  return messageFrame(TWYNE_MSG_FIN, fin);
}

// With no data an empty buffer is used, so an ENCODE without data still yields a DATA frame.
UAutoRefPtr<UFrame> dataFrame(const UAutoRefPtr<UXBuf>& data) {
  return UAutoRefPtr<UFrame>(new UFrame(TWYNE_DATA, data ? data : UAutoRefPtr<UXBuf>(UXBuf::create())));
}

}  // namespace

// Every assignment to _state runs through here, including ones that keep the same value, such as
// DATA received in SHUTDOWN_SEND. The value is stored before the event sink is told, so a sink
// that reads the state sees the new one; it gets event code 0 and the new state.
UTwyneFilter::StateMember& UTwyneFilter::StateMember::operator=(DWORD state) {
  if (ULogEnabled(U_LOG_INFO))
    ULogWrite(U_LOG_INFO, __FILE__, __LINE__, u"UTwyneFilter::_state",
              formatMessage(u"%1, %2, %3", u"changing state (old, new)", StateToString(m_value), StateToString(state)));
  m_value = state;
  if (m_owner->getEventSink()) m_owner->getEventSink()->onFilterEvent(m_owner, 0, state);
  return *this;
}

UTwyneFilter::UTwyneFilter(DWORD role)
    : _state(this),
      m_role(role),
      m_peerUUID{},
      m_localCodecs(0),
      m_negotiatedCodecs(0),
      m_verifiedAccept(0),
      m_connectionReuse(0),
      m_tunnelVersion(0),
      m_synCapabilities(0) {}

// A UBreakException ends the command quietly and keeps whatever state and outputs were already
// set. A UException with a nonzero code, or any other exception (code -1), is only logged; the
// filter then moves to ERROR and a new exception is thrown in its place.
void UTwyneFilter::run(TwyneCommandRecord& record) {
  constexpr LPCWSTR kFunction = u"UTwyneFilter::processState()";
  if (ULogEnabled(U_LOG_DEBUG))
    ULogWrite(U_LOG_DEBUG, __FILE__, __LINE__, kFunction,
              formatMessage(u"%1, %2, %3", u"enter (state, event)", StateToString(_state), CommandToString(record.command)));
  int code = 0;
  try {
    if (m_role == ROLE_CLIENT)
      processClientState(record);
    else
      processServerState(record);
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    code = e.getErrorCode();
    ULogCaught(__FILE__, __LINE__, kFunction, u"UTwyneFilter::processState() - EXCEPTION");
  } catch (const std::exception& e) {
    code = -1;
    ULogCaughtStandard(__FILE__, __LINE__, u"UTwyneFilter::processState() - EXCEPTION", e.what());
  } catch (...) {
    code = -1;
    ULogCaught(__FILE__, __LINE__, kFunction, u"UTwyneFilter::processState() - EXCEPTION");
  }
  // In ERROR both state functions throw for every command, so the filter stays unusable until
  // reset() sets CLOSED again.
  if (code != 0) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"error, go to error state", StateToString(_state)));
    _state = TWYNE_STATE_ERROR;
    U_THROW(kFunction, u"EXCEPTION - %s", u"error state");
  }
  if (ULogEnabled(U_LOG_DEBUG))
    ULogWrite(U_LOG_DEBUG, __FILE__, __LINE__, kFunction, formatMessage(u"%1, %2", u"exit (state)", StateToString(_state)));
}

// --- operations -----------------------------------------------------------------------

UAutoRefPtr<UFrame> UTwyneFilter::connect(int tunnelType) {
  // Only a CLOSED client accepts CONNECT, and the frame returned is its handshake offer.
  TwyneCommandRecord record(Twyne::CONNECT);
  record.tunnelType = tunnelType;
  run(record);
  return record.outFrame;
}

UAutoRefPtr<UFrame> UTwyneFilter::disconnect() {
  TwyneCommandRecord record(Twyne::DISCONNECT);
  run(record);
  return record.outFrame;
}

// LISTEN only moves a CLOSED server to WAIT_FOR_HANDSHAKE, so the returned frame is empty.
UAutoRefPtr<UFrame> UTwyneFilter::listen() {
  TwyneCommandRecord record(Twyne::LISTEN);
  run(record);
  return record.outFrame;
}

UAutoRefPtr<UFrame> UTwyneFilter::openTunnel(const CString& host, WORD port, const CString& resourceId) {
  constexpr LPCWSTR kFunction = u"UTwyneFilter::openTunnel()";
  U_LOG(U_LOG_INFO, kFunction, formatMessage(u"%1, %2, %3, %4", u"enter (host, port, resource)", host, port, resourceId));
  TwyneCommandRecord record(Twyne::OPEN_TUNNEL);
  BYTE v4[4];
  if (WideInetPton(AF_INET, host, v4) == 1) {
    record.address[10] = 0xFF;
    record.address[11] = 0xFF;
    std::memcpy(record.address + 12, v4, 4);
  } else if (WideInetPton(AF_INET6, host, record.address) != 1) {
    U_THROW(kFunction, u"EXCEPTION - %s, %s", u"cannot resolve host address", static_cast<LPCWSTR>(host));
  }
  record.port = port;
  record.resourceId = resourceId;
  run(record);
  return record.outFrame;
}

UAutoRefPtr<UFrame> UTwyneFilter::shutdownTunnel(int how) {
  // Only 1, which closes the sending direction, is accepted. Any other value throws before run, so
  // the state is left unchanged.
  if (how != 1) {
    CString value;
    value.Format(u"%d", how);
    U_THROW(u"UTwyneFilter::shutdownTunnel()", u"EXCEPTION - %s, %s", u"unsupported value", static_cast<LPCWSTR>(value));
  }
  TwyneCommandRecord record(Twyne::SHUTDOWN_SEND_TUNNEL_COMMAND);
  run(record);
  return record.outFrame;
}

UAutoRefPtr<UFrame> UTwyneFilter::closeTunnel() {
  TwyneCommandRecord record(Twyne::CLOSE_TUNNEL);
  run(record);
  return record.outFrame;
}

UAutoRefPtr<UFrame> UTwyneFilter::encode(const UAutoRefPtr<UXBuf>& data) {
  TwyneCommandRecord record(Twyne::ENCODE);
  record.data = data;
  run(record);
  return record.outFrame;
}

// The caller's reply frame goes in and is written back only if this step produced one, so a null
// reply never clears it. The input frame is reset only after run returns, and outData keeps its
// own reference to the payload. On a throw the frame is left as it was.
UAutoRefPtr<UXBuf> UTwyneFilter::decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) {
  TwyneCommandRecord record(Twyne::DECODE);
  record.frame = frame;
  record.reply = reply;
  run(record);
  if (record.reply) reply = record.reply;
  if (frame) frame->reset();
  return record.outData;
}

// Only the state and the values derived by negotiation are cleared. The local codecs, peer UUID,
// verified accept and reuse flag keep their values; on a client the reuse flag is the one the last
// handshake reply set.
void UTwyneFilter::reset() {
  _state = TWYNE_STATE_CLOSED;
  m_negotiatedCodecs = 0;
  m_tunnelVersion = 0;
  m_synCapabilities = 0;
}

void UTwyneFilter::setUUID(const CString& text) {
  // The text is parsed by getaddrinfo as an IPv6 address, and the first kUUIDLength bytes of
  // sin6_addr become the peer UUID. On failure the exception carries the WSA error code and the
  // text, and m_peerUUID is left unchanged.
  ADDRINFOA hints{};
  hints.ai_family = AF_INET6;
  PADDRINFOA result = nullptr;
  if (getaddrinfoT(text, nullptr, &hints, &result) != 0 || !result) {
    if (result) freeaddrinfo(result);
    CString code;
    code.Format(u"%d", WSAGetLastError());
    U_THROW(u"UTwyneFilter::setUUID()", u"EXCEPTION - %s, %s, %s", u"getaddrinfo() failed", static_cast<LPCWSTR>(code),
            static_cast<LPCWSTR>(text));
  }
  const auto* address = reinterpret_cast<const SOCKADDR_IN6*>(result->ai_addr);
  std::memcpy(m_peerUUID, &address->sin6_addr, kUUIDLength);
  freeaddrinfo(result);
}

// --- client role ---------------------------------------------------------------------------

void UTwyneFilter::clientOffer(TwyneCommandRecord& record) {
  // A set that names none of the codecs the data path uses (NULL, LZO, bzip2) would make a
  // session that can never carry a byte; such a side offers the null codec.
  constexpr DWORD kUsable = TWYNE_CODEC_NULL | TWYNE_CODEC_LZO | TWYNE_CODEC_BZIP2;
  if ((m_localCodecs & kUsable) == 0) {
    U_LOG(U_LOG_ERROR, kClient,
          formatMessage(u"%1, %2", u"no usable codec in the local codecs set, offering the NULL codec", m_localCodecs));
    // The added bit stays in m_localCodecs, so later offers and the intersection in
    // clientNegotiate include it.
    m_localCodecs |= TWYNE_CODEC_NULL;
  }
  UTwyneHandshakeMsg offer;
  offer.setTunnelType(record.tunnelType);
  offer.setPeerUUID(m_peerUUID);
  offer.setCodecFlags(m_localCodecs);
  offer.setConnectionReuse(m_connectionReuse != 0);
  logMessage(kClient, u">>>", offer);
  record.outFrame = messageFrame(TWYNE_HAND_OFFER, offer);
  _state = TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK;
}

void UTwyneFilter::clientNegotiate(TwyneCommandRecord& record) {
  UTwyneHandshakeMsg reply;
  const std::vector<BYTE> bytes = payloadBytes(*record.frame);
  reply.parse(bytes.data(), static_cast<DWORD>(bytes.size()));
  // The reply's codec flags are intersected with the local set. Versions below 4 are kept and any
  // higher one counts as 3, so 5 becomes 3. Connection reuse comes from the reply and replaces
  // what was offered. An empty intersection throws while the state is still
  // WAIT_FOR_HANDSHAKE_ACK, before the reply is logged.
  m_negotiatedCodecs = m_localCodecs & reply.getCodecFlags();
  m_tunnelVersion = reply.getVersion() < 4 ? reply.getVersion() : 3;
  m_synCapabilities = reply.getSynCapabilities();
  m_connectionReuse = reply.getConnectionReuse() ? 1 : 0;
  U_LOG(U_LOG_INFO, kClient,
        formatMessage(u"%1, %2, %3", u"negotiated (tunnel version, codecs set)", static_cast<unsigned int>(m_tunnelVersion),
                      m_negotiatedCodecs));
  if (m_negotiatedCodecs == 0) failText(kClient, u"no codecs negotiated");
  logMessage(kClient, u"<<<", reply);
  _state = TWYNE_STATE_CONNECTED;
}

void UTwyneFilter::clientSyn(TwyneCommandRecord& record) {
  std::unique_ptr<UTwyneSYNMsg> syn;
  // Version 3 uses the second SYN layout and adds the resource id only when the handshake reply
  // advertised that capability; older versions use the plain layout.
  if (m_tunnelVersion >= 3) {
    auto* v2 = new UTwyneSYNMsgV2();
    syn.reset(v2);
    if (m_synCapabilities & UTwyneHandshakeMsg::kSynCapResourceId) v2->setResourceId(record.resourceId);
  } else {
    syn.reset(new UTwyneSYNMsgImpl<twyne_syn>());
  }
  syn->setDestination(record.address, record.port);
  syn->setConnectionReuse(m_connectionReuse != 0);
  syn->setVerifiedAccept(m_verifiedAccept != 0);
  UByteBuffer bytes;
  syn->write(bytes);
  logMessage(kClient, u">>>", *syn);
  if (ULogEnabled(U_LOG_DEBUG))
    ULogWrite(U_LOG_DEBUG, __FILE__, __LINE__, kClient,
              formatMessage(u"%1, %2, %3", u">>, size", bytes.getLength(), BinDump(bytes.getData(), bytes.getLength(), 0)));
  UAutoRefPtr<UXBuf> payload(new UXBuf(bytes.getData(), static_cast<LONG>(bytes.getLength())));
  record.outFrame = new UFrame(TWYNE_MSG_SYN, payload);
  // Without verified accept the tunnel counts as open as soon as the SYN is built, so data can be
  // encoded before the server has seen the SYN.
  _state = m_verifiedAccept ? TWYNE_STATE_WAIT_FOR_SYN_ACK : TWYNE_STATE_TUNNEL_OPEN;
}

void UTwyneFilter::processClientState(TwyneCommandRecord& r) {
  using namespace Twyne;
  const DWORD state = _state;
  const int cmd = r.command;
  const bool decode = cmd == DECODE;
  switch (state) {
    case TWYNE_STATE_ERROR: {
      const CString c = CommandToString(cmd);
      U_THROW(kClient, u"EXCEPTION - %s, %s", u"object in error state (event)", static_cast<LPCWSTR>(c));
    }
    case TWYNE_STATE_CLOSED:
      if (cmd != CONNECT) failState(kClient, u"wrong event (state, event)", state, cmd);
      clientOffer(r);
      return;
    case TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK:
      if (!decode) failState(kClient, u"wrong event (state, event)", state, cmd);
      if (!hasFrame(r)) failState(kClient, u"frame is empty (state, event)", state, cmd);
      if (frameId(r) != TWYNE_HAND_REPLY) failWrongFrame(kClient, frameId(r), state, cmd);
      clientNegotiate(r);
      return;
    case TWYNE_STATE_WAIT_FOR_SYN_ACK: {
      // With verified accept off, any command here moves the state to TUNNEL_OPEN without looking
      // at the record's frame.
      if (!m_verifiedAccept) {
        _state = TWYNE_STATE_TUNNEL_OPEN;
        return;
      }
      if (!decode) failState(kClient, u"wrong event (state, event)", state, cmd);
      if (!hasFrame(r)) failState(kClient, u"frame is empty (state, event)", state, cmd);
      if (frameId(r) != TWYNE_MSG_SYNACK) failWrongFrame(kClient, frameId(r), state, cmd);
      UTwyneSYNACKMsg received, answer;
      logMessage(kClient, u"<<<", received);
      logMessage(kClient, u">>>", answer);
      // The client's SYNACK answer goes out in r.reply, which decode hands back to its caller, and
      // not in outFrame.
      r.reply = messageFrame(TWYNE_MSG_SYNACK, answer);
      _state = TWYNE_STATE_TUNNEL_OPEN;
      return;
    }
    case TWYNE_STATE_CONNECTED:
      if (cmd == OPEN_TUNNEL) {
        clientSyn(r);
      } else if (cmd == DISCONNECT) {
        _state = TWYNE_STATE_CLOSED;
      } else {
        failState(kClient, u"wrong event (state, event)", state, cmd);
      }
      return;
    case TWYNE_STATE_WAIT_FOR_FIN:
      if (!decode) failState(kClient, u"unexpected event(state, event)", state, cmd);
      if (!hasFrame(r)) failState(kClient, u"frame is empty (state, event)", state, cmd);
      if (frameId(r) != TWYNE_MSG_FIN) failUnexpectedFrame(kClient, *r.frame);
      logReceived(kClient, u"TWYNE FIN\n");
      // With connection reuse the peer must still send REUSE before another tunnel can open;
      // without it the client is CONNECTED again at once and can send a new SYN.
      _state = m_connectionReuse ? TWYNE_STATE_WAIT_FOR_REUSE_READY : TWYNE_STATE_CONNECTED;
      return;
    case TWYNE_STATE_WAIT_FOR_REUSE_READY:
      if (!decode) failState(kClient, u"wrong event (state, event)", state, cmd);
      if (!hasFrame(r)) failState(kClient, u"frame is empty (state, event)", state, cmd);
      if (frameId(r) != TWYNE_MSG_REUSE) failUnexpectedFrame(kClient, *r.frame);
      logReceived(kClient, u"TWYNE_MSG_REUSE\n");
      _state = TWYNE_STATE_CONNECTED;
      return;
    case TWYNE_STATE_SHUTDOWN_SEND:
    case TWYNE_STATE_SHUTDOWN_RECEIVE:
    case TWYNE_STATE_TUNNEL_OPEN: {
      // The client waits for the peer's FIN after closing a half-closed tunnel, and for REUSE
      // after both FINs when it was negotiated.
      const DWORD afterBoth = m_connectionReuse ? TWYNE_STATE_WAIT_FOR_REUSE_READY : TWYNE_STATE_CONNECTED;
      // WAIT_FOR_FIN as the close target in SHUTDOWN_SEND means a client whose FIN is already out
      // sends nothing more and waits for the peer's. For example, SHUTDOWN then CLOSE goes
      // TUNNEL_OPEN, SHUTDOWN_SEND, WAIT_FOR_FIN.
      processTunnelState(r, kClient, TWYNE_STATE_WAIT_FOR_FIN, afterBoth, u"TWYNE_MSG_FIN\n");
      return;
    }
    default:  // TWYNE_STATE_WAIT_FOR_HANDSHAKE and values above 10
      failState(kClient, u"wrong state", state, cmd);
  }
}

// Data and closing, the same in both roles but for where a close ends.
void UTwyneFilter::processTunnelState(TwyneCommandRecord& r, LPCWSTR function, DWORD closedInShutdownSend,
                                      DWORD afterBothFins, LPCWSTR finTextInShutdownSend) {
  using namespace Twyne;
  // closedInShutdownSend is the state after CLOSE_TUNNEL once our FIN is out, and afterBothFins is
  // the state once FINs have passed both ways. Callers pass only SHUTDOWN_SEND, SHUTDOWN_RECEIVE
  // or TUNNEL_OPEN, so the default case stands for TUNNEL_OPEN.
  const DWORD state = _state;
  const int cmd = r.command;
  const bool decode = cmd == DECODE;
  switch (state) {
    // Our FIN is already out. CLOSE_TUNNEL only changes the state, ENCODE throws, and incoming
    // data is still delivered until the peer's FIN arrives.
    case TWYNE_STATE_SHUTDOWN_SEND:
      if (cmd == CLOSE_TUNNEL) {
        _state = closedInShutdownSend;
        return;
      }
      if (cmd == ENCODE) failText(function, u"can not send data in this state");
      if (!decode) failState(function, u"wrong event (state, event)", state, cmd);
      if (!hasFrame(r)) failState(function, u"frame is empty (state, event)", state, cmd);
      if (frameId(r) == TWYNE_MSG_FIN) {
        logReceived(function, finTextInShutdownSend);
        _state = afterBothFins;
        return;
      }
      if (frameId(r) != TWYNE_DATA) failWrongFrame(function, frameId(r), state, cmd);
      r.outData = r.frame->getPayload();
      _state = TWYNE_STATE_SHUTDOWN_SEND;
      return;
    // The peer's FIN has arrived. We can still send data, a close or shutdown sends our FIN, and
    // any frame decoded here, a repeated FIN included, throws.
    case TWYNE_STATE_SHUTDOWN_RECEIVE:
      if (cmd == SHUTDOWN_SEND_TUNNEL_COMMAND || cmd == CLOSE_TUNNEL) {
        r.outFrame = finFrame(function);
        _state = afterBothFins;
        return;
      }
      if (cmd == ENCODE) {
        r.outFrame = dataFrame(r.data);
        _state = TWYNE_STATE_SHUTDOWN_RECEIVE;
        return;
      }
      if (decode) failText(function, u"can not receive data in this state");
      failState(function, u"wrong event (state, event)", state, cmd);
    default:  // TWYNE_STATE_TUNNEL_OPEN
      if (cmd == SHUTDOWN_SEND_TUNNEL_COMMAND || cmd == CLOSE_TUNNEL) {
        r.outFrame = finFrame(function);
        // CLOSE_TUNNEL waits for the peer's FIN and accepts no more data, while a shutdown keeps
        // receiving data in SHUTDOWN_SEND.
        _state = cmd == CLOSE_TUNNEL ? TWYNE_STATE_WAIT_FOR_FIN : TWYNE_STATE_SHUTDOWN_SEND;
        return;
      }
      if (cmd == ENCODE) {
        r.outFrame = dataFrame(r.data);
        _state = TWYNE_STATE_TUNNEL_OPEN;
        return;
      }
      if (!decode) failState(function, u"wrong event (state, event)", state, cmd);
      if (!hasFrame(r)) failState(function, u"frame is empty (state, event)", state, cmd);
      if (frameId(r) == TWYNE_MSG_FIN) {
        logReceived(function, u"TWYNE FIN\n");
        // No FIN is sent back here; the owner has to issue CLOSE_TUNNEL or a shutdown to send one.
        _state = TWYNE_STATE_SHUTDOWN_RECEIVE;
        return;
      }
      if (frameId(r) != TWYNE_DATA) failWrongFrame(function, frameId(r), state, cmd);
      r.outData = r.frame->getPayload();
      _state = TWYNE_STATE_TUNNEL_OPEN;
      return;
  }
}

// --- server role ---------------------------------------------------------------------------

void UTwyneFilter::serverReply(TwyneCommandRecord& record) {
  // The reply carries only the peer UUID and the intersected codec flags, and it is returned in
  // r.reply. The intersection is stored before the empty check, so a failed negotiation leaves it
  // set when the state turns to ERROR.
  UTwyneHandshakeMsg offer;
  const std::vector<BYTE> bytes = payloadBytes(*record.frame);
  offer.parse(bytes.data(), static_cast<DWORD>(bytes.size()));
  logMessage(kServer, u"<<<", offer);
  UTwyneHandshakeMsg reply;
  reply.setPeerUUID(m_peerUUID);
  m_negotiatedCodecs = m_localCodecs & offer.getCodecFlags();
  reply.setCodecFlags(m_negotiatedCodecs);
  U_LOG(U_LOG_INFO, kServer, formatMessage(u"%1, %2", u"negotiated codecs set", m_negotiatedCodecs));
  if (m_negotiatedCodecs == 0) failText(kServer, u"no codecs negotiated");
  record.reply = messageFrame(TWYNE_HAND_REPLY, reply);
  logMessage(kServer, u">>>", reply);
  _state = TWYNE_STATE_CONNECTED;
}

void UTwyneFilter::serverSyn(TwyneCommandRecord& record) {
  UTwyneSYNMsgImpl<twyne_syn> syn;
  const std::vector<BYTE> bytes = payloadBytes(*record.frame);
  syn.parse(bytes.data(), static_cast<DWORD>(bytes.size()));
  logMessage(kServer, u"<<<", syn);
  // With verified accept the server answers the SYN with its own SYNACK and waits for the
  // client's; otherwise the tunnel is open at once.
  if (m_verifiedAccept) {
    UTwyneSYNACKMsg answer;
    record.reply = messageFrame(TWYNE_MSG_SYNACK, answer);
    logMessage(kServer, u">>>", answer);
    _state = TWYNE_STATE_WAIT_FOR_SYN_ACK;
  } else {
    _state = TWYNE_STATE_TUNNEL_OPEN;
  }
}

void UTwyneFilter::processServerState(TwyneCommandRecord& r) {
  using namespace Twyne;
  const DWORD state = _state;
  const int cmd = r.command;
  const bool decode = cmd == DECODE;
  switch (state) {
    case TWYNE_STATE_ERROR: {
      const CString c = CommandToString(cmd);
      U_THROW(kServer, u"EXCEPTION - %s, %s", u"object in error state (event)", static_cast<LPCWSTR>(c));
    }
    case TWYNE_STATE_CLOSED:
      // A server can start only with LISTEN, and a frame reaching a CLOSED server throws.
      if (cmd != LISTEN) failState(kServer, u"wrong event (state, event)", state, cmd);
      _state = TWYNE_STATE_WAIT_FOR_HANDSHAKE;
      return;
    case TWYNE_STATE_WAIT_FOR_HANDSHAKE:
      if (!decode) failState(kServer, u"wrong event (state, event)", state, cmd);
      if (!hasFrame(r)) failState(kServer, u"frame is empty (state, event)", state, cmd);
      if (frameId(r) != TWYNE_HAND_OFFER) failWrongFrame(kServer, frameId(r), state, cmd);
      serverReply(r);
      return;
    case TWYNE_STATE_WAIT_FOR_SYN_ACK:
      if (!m_verifiedAccept) {
        _state = TWYNE_STATE_TUNNEL_OPEN;
        return;
      }
      if (!decode) failState(kServer, u"wrong event (state, event)", state, cmd);
      if (!hasFrame(r)) failState(kServer, u"frame is empty (state, event)", state, cmd);
      // A FIN in place of the client's SYNACK is answered with a FIN, and the server goes back to
      // CONNECTED without the tunnel ever opening.
      if (frameId(r) == TWYNE_MSG_FIN) {
        logReceived(kServer, u"TWYNE FIN\n");
        r.reply = finFrame(kServer);
        _state = TWYNE_STATE_CONNECTED;
        return;
      }
      if (frameId(r) != TWYNE_MSG_SYNACK) failWrongFrame(kServer, frameId(r), state, cmd);
      logReceived(kServer, u"TWYNE SYN ACK\n");
      _state = TWYNE_STATE_TUNNEL_OPEN;
      return;
    case TWYNE_STATE_CONNECTED:
      // In CONNECTED a server decodes only a SYN; DISCONNECT closes it and any other command
      // throws.
      if (decode) {
        if (!hasFrame(r)) failState(kServer, u"frame is empty (state, event)", state, cmd);
        if (frameId(r) != TWYNE_MSG_SYN) failWrongFrame(kServer, frameId(r), state, cmd);
        serverSyn(r);
        return;
      }
      if (cmd != DISCONNECT) failState(kServer, u"wrong event (state, event)", state, cmd);
      _state = TWYNE_STATE_CLOSED;
      return;
    case TWYNE_STATE_WAIT_FOR_FIN:
      if (!decode) failState(kServer, u"unexpected event(state, event)", state, cmd);
      if (!hasFrame(r)) failState(kServer, u"frame is empty (state, event)", state, cmd);
      if (frameId(r) != TWYNE_MSG_FIN) failUnexpectedFrame(kServer, *r.frame);
      logReceived(kServer, u"TWYNE FIN\n");
      // The server has no reuse step, so once its close completes it is CONNECTED and waits for
      // the next SYN.
      _state = TWYNE_STATE_CONNECTED;
      return;
    case TWYNE_STATE_SHUTDOWN_SEND:
    case TWYNE_STATE_SHUTDOWN_RECEIVE:
    case TWYNE_STATE_TUNNEL_OPEN:
      // The server passes CONNECTED for both end states: a close in SHUTDOWN_SEND waits for no
      // answer, and after both FINs the server is ready for the next SYN.
      processTunnelState(r, kServer, TWYNE_STATE_CONNECTED, TWYNE_STATE_CONNECTED, u"TWYNE FIN\n");
      return;
    default:  // TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK, TWYNE_STATE_WAIT_FOR_REUSE_READY, above 10
      failState(kServer, u"wrong state (state, event)", state, cmd);
  }
}
