// The protocol state of one control channel: the hello exchange, the codec offer, the open
// phase in which the server pushes configuration, pings and host-name answers, and the ways
// the channel ends. No input or output of its own: the owner passes each event with an
// out-queue, sends what the machine queued in queue order after the call, and receives each
// message that matters through the sink.
//
// One state variable, changed only by processState on the owner's worker thread; time comes
// from GetTickCount, so a test's ManualClock drives the hello time-out.
#pragma once

#include "base/array.h"
#include "base/cstring.h"
#include "lithweave/messages.h"

namespace ULithweaveClient {

enum class CtrlChannelState { closed = 0, waiting_server_hello = 1, open = 2, error = 3, closed_by_server = 4 };

// "closed", "waiting_server_hello", "open", "error", "closed_by_server" or "unknown".
LPCWSTR stateName(CtrlChannelState state);

struct CtrlChannelEvent {
  enum Type : DWORD {
    CONNECT = 0,
    DISCONNECT = 1,
    DNS_REQUEST_COMMAND = 2,
    PROCESS_MESSAGE = 3,
    TIMER_EVENT = 4,
    UNKNOWN = 5,
  };

  CtrlChannelEvent(DWORD eventType, UAutoRefArray<UDataBase>* queue) : type(eventType), outQueue(queue) {}

  DWORD type;
  UAutoRefArray<UDataBase>* outQueue;  // the caller's; the machine only appends
  UAutoRefPtr<UDataBase> message;      // PROCESS_MESSAGE: the received message
  CString hostName;                    // DNS_REQUEST_COMMAND
  DWORD recordType = UDNSRecordType::a;
};

// The event's log name; numbers above 5 as the number.
CString eventName(DWORD type);

// What the machine hands over of the messages it receives; called on the worker thread.
// A sink that throws puts the machine in the error state.
class IStateMachineEventSink {
 public:
  virtual void OnServerHelloMsg(UServerHelloMsg* message) = 0;
  virtual void OnDNSReplyMsg(UDNSReplyMsg* message) = 0;
  virtual void OnPingMsg(UPingMsg* message) = 0;
  virtual void OnPingReplyMsg(UPingReplyMsg* message) = 0;
  virtual void OnRouteInfoMsg(URouteInfoMsg* message) = 0;
  virtual void OnNetworkAccessMsg(UNetworkAccessMsg* message) = 0;
  virtual void OnACLInfoMsg(UACLInfoMsg* message) = 0;
  virtual void OnApplicationAccessMsg(UApplicationAccessMsg* message) = 0;
  virtual void OnFecTunnelMsg(UFecTunnelMsg* message) = 0;
  virtual void OnCloseMsg(UCloseMsg* message) = 0;
  virtual void OnConfigBeginMsg() = 0;
  virtual void OnConfigEndMsg() = 0;
  virtual void OnAllowLocalSubnetsInfoMsg() = 0;

 protected:
  ~IStateMachineEventSink() {}
};

class StateMachine {
 public:
  static const DWORD kDefaultHelloTimeoutMs = 30000;
  static const DWORD kClientVersion = 2;

  // Reads "EnableOptimizedTunnelCompression" (user hive first, then the machine's; on when
  // set nowhere) and logs the outcome whatever the level.
  explicit StateMachine(DWORD helloTimeoutMs = kDefaultHelloTimeoutMs);
  virtual ~StateMachine() {}
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // Sets the sink once; a second call raises "sink event already has been assigned".
  void advise(IStateMachineEventSink* sink);
  // Applies one event; never throws (a failure is logged and leaves the machine in error).
  void processState(CtrlChannelEvent& event);

  CtrlChannelState getState() const { return m_state; }
  // Back to closed with the given hello tick, for a reset or a reopened transport.
  void resetState(DWORD helloTick = 0) {
    m_state = CtrlChannelState::closed;
    m_helloTick = helloTick;
  }
  DWORD getHelloTick() const { return m_helloTick; }
  bool isOptimizedCompression() const { return m_optimizedCompression; }

 private:
  void dispatch(CtrlChannelEvent& event);
  void onMessage(CtrlChannelEvent& event);
  void onOpenMessage(CtrlChannelEvent& event, UDataBase* message);
  void onServerHello(CtrlChannelEvent& event, UServerHelloMsg* hello);
  [[noreturn]] void unexpectedEvent(const CtrlChannelEvent& event) const;
  [[noreturn]] void unexpectedMessage(WORD tag) const;

  CtrlChannelState m_state = CtrlChannelState::closed;
  IStateMachineEventSink* m_sink = nullptr;
  DWORD m_helloTick = 0;
  DWORD m_helloTimeoutMs;
  bool m_optimizedCompression;
};

}  // namespace ULithweaveClient
