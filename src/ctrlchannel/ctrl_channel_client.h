// The control channel's client: a worker thread opens the transport (the top channel of a
// chain the client core built), runs the hello exchange of the state machine, reads and
// decodes frames, sends what the machine queues, keeps the channel alive, forwards host-name
// lookups to the server and collects the configuration the server pushes. It reports the
// channel's end (with a close code) and each completed configuration to the host's event
// handler.
//
// Lifetime: reference-counted. A running worker holds a reference of its own, so the client
// outlives it even when `close` gives up waiting; such a worker resets the client itself when
// it leaves. The transport and the event handler are not owned; they must outlive the worker
// and are fixed while it runs.
//
// Threads: the client core calls the constructor, setTransport, setEventHandler, connect,
// close and Terminate; any thread may resolve names and take configuration snapshots;
// everything else runs on the worker.
#pragma once

#include <atomic>

#include "base/array.h"
#include "base/auto_ref.h"
#include "base/cstring.h"
#include "base/sync.h"
#include "base/thread.h"
#include "base/xbuf.h"
#include "channel/channel.h"
#include "ctrlchannel/state_machine.h"
#include "lithweave/messages.h"
#include "lithweave/tlv_decoder.h"
#include "lithweave/tlv_encoder.h"

namespace ULithweaveClient {

// Periods and time-outs; tests shorten them, the defaults are the protocol's.
struct CtrlChannelSettings {
  DWORD loopSleepMs = 300;          // between two passes of the worker
  DWORD helloTimeoutMs = 30000;     // for the server hello
  DWORD resolveTimeoutMs = 30000;   // for a host-name answer, on both sides
  DWORD keepAliveMs = 60000;        // between two keep-alives
};

// Close codes reported with the closed event.
enum : DWORD {
  CTRL_CLOSE_BY_SERVER = 0xC5002001,
  CTRL_CLOSE_REQUESTED = 0xC5002002,
  CTRL_CLOSE_FAILED = 0xC5002003,
  CTRL_CLOSE_SESSION_INVALID = 0xC0000520,
};

class CtrlChannelClient : public IStateMachineEventSink, public IAutoRef<CtrlChannelClient> {
 public:
  static const int kReadBlock = 1024;

  // One host-name request from resolveDNSName to the worker.
  class HostResolve : public IAutoRef<HostResolve> {
   public:
    HostResolve(const CString& name, DWORD type, DWORD tick)
        : hostName(name), recordType(type), done(true, false), queuedTick(tick) {}
    CString hostName;
    DWORD recordType;
    UEvent done;
    UDNSReplyMsg answer;  // written by the worker before done is set
    DWORD queuedTick;
  };

  // The five lists of one configuration, in this order.
  struct ConfigurationSet {
    UAutoRefArray<URouteInfoMsg> routeInfo;
    UAutoRefArray<UACLInfoMsg> aclInfo;
    UAutoRefArray<UApplicationAccessMsg> applicationAccess;
    UAutoRefArray<UNetworkAccessMsg> networkAccess;
    UAutoRefArray<UFecTunnelMsg> fecTunnel;
    void clear();
  };

  explicit CtrlChannelClient(const CtrlChannelSettings& settings = CtrlChannelSettings());
  ~CtrlChannelClient() override;
  CtrlChannelClient(const CtrlChannelClient&) = delete;
  CtrlChannelClient& operator=(const CtrlChannelClient&) = delete;

  // Refused (logged) while the worker runs; a transport already open is only warned about.
  void setTransport(IUChannel* channel);
  void setEventHandler(IUEventHandler* handler);
  // Starts the worker and waits for the server hello: 0 once it has come, -2 on time-out,
  // otherwise the code of the failure that ended the worker first (-1 when it has none).
  int connect(DWORD timeoutMs);
  // Stop the worker (closing the transport so that a blocked read returns) and reset; 0 or
  // the code of a caught failure. Neither kills the worker: one still running after the
  // time-out is logged and resets the client itself when it leaves.
  int close(DWORD timeoutMs);
  int Terminate(DWORD timeoutMs);

  // ---- configuration snapshots: new messages the caller owns, deep copies of the current set
  UAutoRefPtr<UApplicationAccessMsg> makeApplicationAccessMsg(const CString& resourceId);
  UAutoRefPtr<UApplicationAccessMsg> makeApplicationAccessMsgAt(int index);
  UAutoRefPtr<UNetworkAccessMsg> makeNetworkAccessMsgAt(int index);
  // Always a message: the stored one with this id (when there is one) plus the scopes of
  // every stored route info.
  UAutoRefPtr<UNetworkAccessMsg> makeNetworkAccessMsg(const CString& resourceId);
  UAutoRefPtr<URouteInfoMsg> makeRouteInfoMsg();
  UAutoRefPtr<UFecTunnelMsg> makeFecTunnelMsg();

  // The lock the client core takes to read the current set directly.
  UMutex& configurationLock() { return m_configurationLock; }
  // Under configurationLock only.
  const ConfigurationSet& currentConfiguration() const { return m_sets[m_current]; }

  const CtrlChannelSettings& settings() const { return m_settings; }
  CtrlChannelState getState() const { return m_machine.getState(); }
  // Requests sent and not yet answered; for tests, once the worker has ended or waits.
  int activeRequestCount() const { return m_activeRequests.GetSize(); }
  // Passes of the worker loop so far; tests step the worker by it under a ManualClock.
  unsigned passCount() const { return m_passes; }

  // ---- IStateMachineEventSink, on the worker
  void OnServerHelloMsg(UServerHelloMsg* message) override;
  void OnDNSReplyMsg(UDNSReplyMsg* message) override;
  void OnPingMsg(UPingMsg* message) override;
  void OnPingReplyMsg(UPingReplyMsg* message) override;
  void OnRouteInfoMsg(URouteInfoMsg* message) override;
  void OnNetworkAccessMsg(UNetworkAccessMsg* message) override;
  void OnACLInfoMsg(UACLInfoMsg* message) override;
  void OnApplicationAccessMsg(UApplicationAccessMsg* message) override;
  void OnFecTunnelMsg(UFecTunnelMsg* message) override;
  void OnCloseMsg(UCloseMsg* message) override;
  void OnConfigBeginMsg() override;
  void OnConfigEndMsg() override;
  void OnAllowLocalSubnetsInfoMsg() override;

 private:
  friend DWORD resolveDNSName(CtrlChannelClient* client, const CString& hostName, DWORD recordType,
                              UDNSReplyMsg& answer, DWORD& resultCode);

  static DWORD WINAPI RunObjectProc(LPVOID self);
  int run();
  void connectToPeer();
  void processIncomingMessages();
  void processTimeouts();
  void processResolveRequests();
  void maybeSendPingMessage();
  void sendMessage(UDataBase* message);
  void sendQueue(UAutoRefArray<UDataBase>& queue);
  DWORD closeCode(int result);
  int _close(DWORD timeoutMs, bool terminate);
  void reset();
  ConfigurationSet& pending() { return m_sets[1 - m_current]; }
  template <class T>
  void keep(UAutoRefArray<T>& list, T* message, LPCWSTR operation, bool logText);

  CtrlChannelSettings m_settings;
  UThread m_worker;
  UEvent m_connectedEvent;
  UEvent m_stopEvent;  // wakes the worker's pause between passes
  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_helloReceived{false};
  std::atomic<int> m_workerResult{0};
  std::atomic<unsigned> m_passes{0};
  StateMachine m_machine;
  IUChannel* m_transport = nullptr;
  IUEventHandler* m_eventHandler = nullptr;
  UDataTLVEncoder m_encoder;
  UDataTLVDecoder m_decoder;
  UAutoRefPtr<UXBuf> m_receiveBuffer;
  BYTE m_readBlock[kReadBlock];
  UMutex m_configurationLock;
  UAutoRefArray<HostResolve> m_newRequests;
  UAutoRefArray<HostResolve> m_activeRequests;
  DWORD m_lastPingTick = 0;
  ConfigurationSet m_sets[2];
  int m_current = 0;  // written by the worker under configurationLock
  // Who resets after a worker that outlived close: guarded by m_lifeLock.
  UCriticalSection m_lifeLock;
  bool m_workerActive = false;
  bool m_resetByWorker = false;
  // Set once the worker has left its loop: its close event may be what asks for the next
  // connect, which then waits for the worker instead of finding it still open.
  bool m_workerLeaving = false;
};

// Resolves a host name through the server, blocking up to the client's resolve time-out:
// 0, or 258 (time-out, channel down), 160, 5, 1 or 11001 by the answer's code; the same
// value in resultCode. The answer's code says genericError unless an answer came.
DWORD resolveDNSName(CtrlChannelClient* client, const CString& hostName, DWORD recordType, UDNSReplyMsg& answer,
                     DWORD& resultCode);

}  // namespace ULithweaveClient
