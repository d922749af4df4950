/*
 * Runs the control-channel protocol. processState wraps dispatch, which routes each event by type;
 * received messages go to onMessage, which routes them by state: the server hello while waiting,
 * everything else through onOpenMessage to the sink. Outgoing messages are only appended to
 * event.outQueue. Faults are thrown by the helpers and caught once in processState, which decides
 * whether they move the machine into error.
 */
#include "ctrlchannel/state_machine.h"

#include <exception>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/remote_access_settings.h"
#include "platform/windows.h"

namespace ULithweaveClient {

namespace {

const char16_t kProcessState[] = u"ULithweaveClient::StateMachine::processState()";

// The message as its class; the factory makes the class from the tag, so a mismatch is a
// message the machine cannot act on.
template <class T>
T* as(UDataBase* message) {
  // Throws when the message is not of the expected class.
  T* typed = dynamic_cast<T*>(message);
  if (!typed) U_THROW(kProcessState, u"EXCEPTION - %s, %hu", u"message of an unexpected class", message->getTag());
  return typed;
}

template <class T>
UAutoRefPtr<T> make() {
  return UAutoRefPtr<T>(check_new(new (std::nothrow) T()));
}

}  // namespace

LPCWSTR stateName(CtrlChannelState state) {
  switch (state) {
    case CtrlChannelState::closed: return u"closed";
    case CtrlChannelState::waiting_server_hello: return u"waiting_server_hello";
    case CtrlChannelState::open: return u"open";
    case CtrlChannelState::error: return u"error";
    case CtrlChannelState::closed_by_server: return u"closed_by_server";
  }
  return u"unknown";
}

CString eventName(DWORD type) {
  static const char16_t* const names[] = {u"CONNECT", u"DISCONNECT", u"DNS_REQUEST_COMMAND",
                                          u"PROCESS_MESSAGE", u"TIMER_EVENT", u"UNKNOWN"};
  // The array holds six names, so types 0 to 5 are named and, for example, 7 comes back as "7".
  if (type < sizeof names / sizeof names[0]) return CString(names[type]);
  CString number;
  number.Format(u"%u", type);
  return number;
}

StateMachine::StateMachine(DWORD helloTimeoutMs)
    : m_helloTimeoutMs(helloTimeoutMs), m_optimizedCompression(IsOptimizedTunnelCompressionEnabled()) {
  U_LOG(U_LOG_ALWAYS, u"ULithweaveClient::StateMachine::StateMachine()",
        formatMessage(u"Optimized tunnel compression is %1",
                      m_optimizedCompression ? u"enabled" : u"disabled by registry"));
}

void StateMachine::advise(IStateMachineEventSink* sink) {
  // A second call throws even with the same sink. After advise(nullptr), m_sink is still null, so
  // a later call succeeds.
  if (m_sink)
    U_THROW(u"ULithweaveClient::StateMachine::advise()", u"EXCEPTION - %s", u"sink event already has been assigned");
  m_sink = sink;
}

void StateMachine::processState(CtrlChannelEvent& event) {
  CString failure;
  try {
    dispatch(event);
    return;
  } catch (const UException& e) {
    failure = e.getMessage();
    // A UException with error code 0 is logged and dropped, and the state stays as it was. Other
    // UExceptions, std::exception and anything else fall through to the error state.
    if (e.getErrorCode() == 0) {
      U_LOG(U_LOG_ERROR, u"ULithweaveClient::StateMachine::processState() - EXCEPTION",
            formatMessage(u"%1%2", u"EXCEPTION caught: ", failure));
      return;
    }
  } catch (const std::exception& e) {
    failure = CString(e.what());
  } catch (...) {
    failure = u"unknown exception";
  }
  U_LOG(U_LOG_ERROR, u"ULithweaveClient::StateMachine::processState() - EXCEPTION",
        formatMessage(u"%1%2", u"EXCEPTION caught: ", failure));
  U_LOG(U_LOG_ERROR, kProcessState,
        formatMessage(u"%1 (%2, %3)", u"ERROR STATE,", eventName(event.type), stateName(m_state)));
  m_state = CtrlChannelState::error;
}

void StateMachine::dispatch(CtrlChannelEvent& event) {
  switch (event.type) {
    case CtrlChannelEvent::CONNECT:
      // CONNECT throws only when open. From closed, error, closed_by_server or waiting it queues a
      // fresh hello and restarts the hello timer.
      if (m_state == CtrlChannelState::open) unexpectedEvent(event);
      {
        UAutoRefPtr<UClientHelloMsg> hello = make<UClientHelloMsg>();
        hello->version.m_value = kClientVersion;
        event.outQueue->Add(hello);
      }
      // The tick is taken when the hello is queued; the owner sends it only after this call
      // returns.
      m_helloTick = GetTickCount();
      m_state = CtrlChannelState::waiting_server_hello;
      return;
    case CtrlChannelEvent::DISCONNECT:
      m_state = CtrlChannelState::closed;
      return;
    case CtrlChannelEvent::DNS_REQUEST_COMMAND:
      U_LOG(U_LOG_INFO, kProcessState, formatMessage(u"%1, %2", u"DNSRequest", event.hostName));
      // The request is logged before the state check. Outside open it throws, and processState
      // then sets error.
      if (m_state != CtrlChannelState::open) unexpectedEvent(event);
      event.outQueue->Add(UAutoRefPtr<UDataBase>(
          check_new(new (std::nothrow) UDNSRequestMsg(event.hostName, event.recordType))));
      return;
    case CtrlChannelEvent::PROCESS_MESSAGE:
      onMessage(event);
      return;
    case CtrlChannelEvent::TIMER_EVENT:
      // Only the hello wait is timed. For example, with helloTick 1000 and a 30000 ms time-out,
      // the tick 31001 gives 30001 and sets error, while 31000 does not.
      if (m_state == CtrlChannelState::waiting_server_hello) {
        // Unsigned difference: right across the wrap of the 32-bit tick count.
        const DWORD passed = GetTickCount() - m_helloTick;
        if (passed > m_helloTimeoutMs) {
          U_LOG(U_LOG_ERROR, kProcessState,
                formatMessage(u"%1 (%2, %3)", u"ServerHello message timeout (timeout ms, time passed ms)",
                              m_helloTimeoutMs, passed));
          m_state = CtrlChannelState::error;
        }
      }
      return;
    // UNKNOWN (5) and larger types land here and leave the state unchanged.
    default:
      U_LOG(U_LOG_ERROR, kProcessState,
            formatMessage(u"%1 (%2, %3)", u"Unknown event,", eventName(event.type), stateName(m_state)));
      return;
  }
}

void StateMachine::onMessage(CtrlChannelEvent& event) {
  UDataBase* message = event.message.get();
  if (!message) U_THROW(kProcessState, u"EXCEPTION - %s", u"message is NULL");
  const WORD tag = message->getTag();
  // Pings are logged at debug, so they do not flood the info log.
  U_LOG(tag == LITHWEAVE_PING_MSG ? U_LOG_DEBUG : U_LOG_INFO, kProcessState,
        formatMessage(u"%1, %2", u"message", message->getName()));
  switch (m_state) {
    case CtrlChannelState::waiting_server_hello:
      // Before the hello, any other tag throws, which moves the machine into error.
      if (tag != LITHWEAVE_SERVER_HELLO_MSG) unexpectedMessage(tag);
      onServerHello(event, as<UServerHelloMsg>(message));
      return;
    case CtrlChannelState::open:
      onOpenMessage(event, message);
      return;
    // After the server has closed, further messages are dropped silently.
    case CtrlChannelState::closed_by_server:
      return;
    case CtrlChannelState::closed:
    case CtrlChannelState::error:
      break;
  }
  unexpectedEvent(event);
}

void StateMachine::onServerHello(CtrlChannelEvent& event, UServerHelloMsg* hello) {
  const DWORD version = hello->version.m_value;
  if (version == 0)
    U_LOG(U_LOG_WARNING, kProcessState, u"server returned version 0x00");
  else
    U_LOG(U_LOG_INFO, kProcessState, formatMessage(u"%1, %2", u"server version", version));
  // The null codec is always offered, and LZO and bzip2 only with optimized compression. The offer
  // is queued before the sink runs, so if the sink throws, the offer stays queued while the state
  // does not become open.
  UAutoRefPtr<UClientCodecsMsg> codecs = make<UClientCodecsMsg>();
  codecs->nullCodec = make<UDataNULL>();
  if (m_optimizedCompression) {
    codecs->lzoCodec = make<UDataNULL>();
    codecs->bzip2Codec = make<UDataNULL>();
  }
  event.outQueue->Add(codecs);
  if (m_sink) m_sink->OnServerHelloMsg(hello);
  m_state = CtrlChannelState::open;
}

void StateMachine::onOpenMessage(CtrlChannelEvent& event, UDataBase* message) {
  IStateMachineEventSink* sink = m_sink;
  switch (message->getTag()) {
    case LITHWEAVE_CLOSE_MSG: {
      UCloseMsg* close = as<UCloseMsg>(message);
      // The state changes even when the sink fails: the server has closed.
      m_state = CtrlChannelState::closed_by_server;
      if (sink) sink->OnCloseMsg(close);
      return;
    }
    case LITHWEAVE_PING_MSG: {
      UPingMsg* ping = as<UPingMsg>(message);
      // The reply echoes the ping's value and is queued even with no sink.
      event.outQueue->Add(UAutoRefPtr<UDataBase>(check_new(new (std::nothrow) UPingReplyMsg(ping->m_value))));
      if (sink) sink->OnPingMsg(ping);
      return;
    }
    case LITHWEAVE_PING_REPLY_MSG:
      if (sink) sink->OnPingReplyMsg(as<UPingReplyMsg>(message));
      return;
    case LITHWEAVE_CONF_BEGIN_MSG:
      if (sink) sink->OnConfigBeginMsg();
      return;
    case LITHWEAVE_CONF_END_MSG:
      if (sink) sink->OnConfigEndMsg();
      return;
    case LITHWEAVE_ROUTE_INFO_MSG:
      if (sink) sink->OnRouteInfoMsg(as<URouteInfoMsg>(message));
      return;
    case LITHWEAVE_ACL_INFO_MSG:
      if (sink) sink->OnACLInfoMsg(as<UACLInfoMsg>(message));
      return;
    case LITHWEAVE_ALLOW_LOCAL_SUBNETS_INFO_MSG:
      if (sink) sink->OnAllowLocalSubnetsInfoMsg();
      return;
    case LITHWEAVE_APPLICATION_ACCESS_MSG:
      if (sink) sink->OnApplicationAccessMsg(as<UApplicationAccessMsg>(message));
      return;
    case LITHWEAVE_NETWORK_ACCESS_MSG:
      if (sink) sink->OnNetworkAccessMsg(as<UNetworkAccessMsg>(message));
      return;
    case LITHWEAVE_FEC_TUNNEL_MSG:
      if (sink) sink->OnFecTunnelMsg(as<UFecTunnelMsg>(message));
      return;
    case LITHWEAVE_DNS_REPLY_MSG:
      if (sink) sink->OnDNSReplyMsg(as<UDNSReplyMsg>(message));
      return;
    // In the open state an unknown tag is only a warning, unlike before the hello, where it
    // throws.
    default:
      U_LOG(U_LOG_WARNING, kProcessState,
            formatMessage(u"%1, %2, %3", u"unexpected message (message tag, state)", message->getTag(),
                          stateName(m_state)));
      return;
  }
}

void StateMachine::unexpectedEvent(const CtrlChannelEvent& event) const {
  // Both helpers always throw; processState turns the throw into the error state.
  U_THROW(kProcessState, u"EXCEPTION - %s, %u", u"unexpected event", event.type);
}

void StateMachine::unexpectedMessage(WORD tag) const {
  U_THROW(kProcessState, u"EXCEPTION - %s, %hu, %s", u"unexpected message (message tag, state)", tag,
          stateName(m_state));
}

}  // namespace ULithweaveClient
