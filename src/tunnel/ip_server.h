// UIPServer: the loopback listener. It accepts local TCP connections on one address and hands
// each to a tie, whose tunnel carries the connection's bytes to the gateway. The tunnel manager
// fills in the public fields, opens it, reads its counters and statistics and closes it.
//
// Threads: the accept thread runs RunObjectProc; the tunnel manager's threads call the rest.
// Locks: the listener lock serialises Open, the stop sequence and isListening; the list lock
// (m_ties' own) guards the ties; the pending lock guards only m_pPendingTie, so that a stop can
// close the tunnel the accept thread is opening without waiting for that open to end. Order:
// listener lock, then list lock, then pending lock.
//
// Admission: the VPN listener (type 2) serves the virtual adapter's link, dialed from this
// service's own process, so it admits only connections whose peer socket belongs to the
// service's own account; the other listeners serve user applications and admit any local user.
#pragma once

#include <atomic>
#include <mutex>

#include "base/auto_ref.h"
#include "base/hash_table.h"
#include "base/list.h"
#include "base/object.h"
#include "base/sync.h"
#include "base/thread.h"
#include "channel/channel_stats.h"
#include "channel/event_handler.h"
#include "platform/windows.h"
#include "platform/winsock.h"

class IUTie;
class UTiePoolManager;

#define BV_TUNNEL_TYPE_VPN 2
#define BV_TUNNEL_TYPE_ONCE 3

class UIPServer : public UObject {
 public:
  // Registry value (under the remote-access settings key) bounding the wait for the first byte
  // of a second VPN connection, in ms; absent means kDefaultPeekTimeoutMs.
  static constexpr LPCWSTR kPeekTimeoutValue = u"VpnFirstBytePeekTimeout";
  static constexpr DWORD kDefaultPeekTimeoutMs = 5000;
  static constexpr DWORD kReadyTimeoutMs = 40000;
  static constexpr DWORD kStopTimeoutMs = 28000;
  static constexpr UINT kCloseNotifyMessage = WM_USER + 24;

  UIPServer();
  // Stops the accept thread and aborts every connection; lets no exception out.
  ~UIPServer() override;
  UIPServer(const UIPServer&) = delete;
  UIPServer& operator=(const UIPServer&) = delete;

  // Byte totals of the ties that report them: top read, top written, bottom read, bottom written.
  virtual int getTraffic(ULONGLONG* topRead, ULONGLONG* topWritten, ULONGLONG* bottomRead, ULONGLONG* bottomWritten);
  // The properties of the first open tunnel-side channel of every running, active tie, each
  // under its name with "_<n>", and "active_tunnel_connections".
  virtual int getTunnelDetails(UPropertyList* details);
  // server egress_out, server ingress_in, tunnel ingress_in, tunnel egress_out since the last call.
  virtual int getTrafficDelta(ULONGLONG* serverEgressOut, ULONGLONG* serverIngressIn, ULONGLONG* tunnelIngressIn,
                              ULONGLONG* tunnelEgressOut);
  // Closes every tie and gives it back to the pool or deletes it.
  virtual int abortActiveConnections();

  // Starts the accept thread and, when this call started it, waits until it listens or ends.
  // 0 when listening (m_nPort is then the port bound), else a negative code.
  int Open();
  // The accept thread.
  int RunObjectProc();
  // Binds a new socket to the first address of host/port that takes it: 0 and *socket set, or
  // the last bind error (the socket invalid).
  int tryBind(SOCKET* socket, LPCWSTR host, LPCWSTR port);

  // The accept condition of a verified accept: opens the pending tie's tunnel first.
  static int CALLBACK acceptCondition(LPWSABUF callerId, LPWSABUF callerData, LPQOS sqos, LPQOS gqos, LPWSABUF calleeId,
                                      LPWSABUF calleeData, GROUP* g, DWORD_PTR callbackData);

  int getActiveConnectionNumber();
  void UpdateStats();
  // Fills the statistics record and returns a copy; takes the ties' deltas.
  UStatsVServer getStats();
  int isListening();
  int Release();
  int Close();
  // The stop sequence; terminate: force a thread that does not end within kStopTimeoutMs.
  int _close(int terminate);
  void CloseNotify(int code);

  void setEventHandler(IUEventHandler* handler) { m_pEventHandler = handler; }
  IUEventHandler* getEventHandler() const { return m_pEventHandler; }
  int getThreadResult() const { return m_nThreadResult; }
  bool isStopRequested() const { return m_bRequestToStop.load() != 0; }

  // Set by the opener before Open.
  CString m_strHost;
  USHORT m_nPort;
  int m_bPortAutoIncrement;
  int m_nTunnelType;
  UPropertyList m_properties;
  int m_nRefCount;  // share count, kept by the tunnel manager under its own lock
  std::atomic<LONGLONG> m_tLastAccept;

 protected:
  // Seams for tests: where new ties and the pool manager come from.
  virtual IUTie* createTie(int type);
  virtual UAutoRefPtr<UTiePoolManager> acquireTiePool();
  // The first-byte wait of a second VPN connection, in ms.
  virtual DWORD peekTimeoutMs();

 private:
  enum class Handling { kDone, kRetryLater };

  static DWORD WINAPI threadProc(LPVOID self);
  void acceptLoop();
  void onSelectTimeout();
  Handling handleConnection(bool verifiedAccept);
  // VPN: accepts at once, checks the peer's account and, while a tie is active, the first
  // byte. INVALID_SOCKET when the connection was denied (and closed).
  SOCKET admitVpnConnection();
  bool waitFirstByte(SOCKET s, BYTE* first);
  void handleAcceptFailure(IUTie* tie);
  void setUpFraming(IUTie* tie);
  // Gives the accepted socket to the tie and starts it; closes the socket when that fails.
  void startTie(IUTie* tie, SOCKET accepted);
  void waitOnceCompletion(IUTie* tie);
  // Takes the tie out of nothing; gives it to the pool, or deletes it when the pool refuses it.
  void disposeTie(IUTie* tie);
  void setPendingTie(IUTie* tie);
  bool onAcceptThread();

  IUEventHandler* m_pEventHandler;
  UCriticalSection m_listenerLock;
  UEvent m_readyEvent;  // auto-reset: signalled once listening and again at the end
  UEvent m_stopEvent;   // manual-reset: cuts the accept thread's waits
  std::atomic<SOCKET> m_listenSocket;
  UList m_ties;
  UAutoRefPtr<UTiePoolManager> m_pTiePool;
  std::mutex m_pendingLock;
  IUTie* m_pPendingTie;
  UStatsVServer m_stats;
  UStatsTieSummary m_summary;
  std::atomic<int> m_bRequestToStop;
  UThread m_thread;
  std::atomic<int> m_nThreadResult;
  bool m_bOnceDone;            // accept thread only: a once listener served its connection
  int m_nActiveCount;          // accept thread only
  DWORD m_dwLastActiveTick;    // accept thread only
};
