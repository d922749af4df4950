// UTunnelManager: the in-process tunnel manager of one gateway session. Its creator sets the
// command address, port and client UUID, starts it and then drives it only through command
// lines over its local command socket: the listener thread accepts clients, one command worker
// per client (up to kCommandSlots) reads lines and answers each with executeCommand's reply, and
// a garbage thread refreshes statistics, drops idle listeners and dead clients every
// kGarbagePeriodMs. The manager owns the session's loopback listeners, the scope matchers and
// settings resolver that decide what is tunnelled, the two host mappers and the reference counts
// of its client processes.
//
// Locks: m_lock (the manager lock) guards the listener list, the session and reference-count
// members, the scope matchers, the host mappers and m_resourceStats; a listener's own locks are
// taken inside it, never the other way round. Gateway requests, host events other than those of
// attach and exit, and the opening and closing of listeners run without it. m_stopLock lets one
// stop sequence run at a time and is never taken under m_lock.
//
// Threads are never killed: a stop shuts the command socket and every worker's client socket and
// asks each thread to stop; a thread that is late is reported with what it is doing and waited for.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/auto_ref.h"
#include "base/cstring.h"
#include "base/hash_table.h"
#include "base/list.h"
#include "base/object.h"
#include "base/string_list.h"
#include "base/sync.h"
#include "base/thread.h"
#include "channel/event_handler.h"
#include "net/expression_match.h"
#include "platform/windows.h"
#include "platform/winsock.h"

class UIPServer;
class USocketBlocking;
class UTiePoolManager;
class UTunnelSettingsResolver;
class UTunnelManager;

// True when the text, split at its last '-' with both parts trimmed, has two non-empty parts
// that each read as a decimal number of at most 65535.
bool isPortRange(LPCWSTR text);

// One command worker's record, handed to the worker as its thread argument.
struct CommandSlot {
  UThread* worker = nullptr;            // owned; null when the slot is empty
  std::atomic<SOCKET> socket{INVALID_SOCKET};  // the client's connection
  UTunnelManager* manager = nullptr;
  // What the worker is doing now (a fixed text), for the report of a late stop.
  std::atomic<LPCWSTR> activity{u"idle"};
};

// Byte totals of one resource's listeners, kept by the statistics pass.
struct UResourceTraffic {
  ULONGLONG recv_client = 0;
  ULONGLONG send_client = 0;
  ULONGLONG recv_server = 0;
  ULONGLONG send_server = 0;
};

class UTunnelManager : public UObject, public IAutoRef<UTunnelManager> {
 public:
  static constexpr int kCommandSlots = 256;
  static constexpr int kPortTries = 1000;
  static constexpr int kListenBacklog = 20;
  static constexpr USHORT kDefaultCommandPort = 9797;
  static constexpr DWORD kStartTimeoutMs = 30000;
  static constexpr DWORD kStopWaitMs = 30000;
  static constexpr DWORD kForcedStopWaitMs = 200;
  static constexpr DWORD kReadStepMs = 1000;
  static constexpr DWORD kSlotPollMs = 100;
  static constexpr DWORD kGarbagePeriodMs = 4000;
  static constexpr int kListenerCheckEvery = 8;
  static constexpr int kCodecRecoverEvery = 15;
  static constexpr LONGLONG kOnceListenerIdleSec = 10;
  static constexpr LONGLONG kListenerIdleSec = 600;
  // A command line (or HTTP header line) longer than this ends the connection.
  static constexpr int kMaxLineBytes = 65536;
  static constexpr UINT kTunnelsClosedMessage = WM_USER + 24;  // 1048

  // Host names to loopback addresses 127.x.y.<last octet>; three lists always hold the same
  // hosts. mapHost and shrink run under the owner's manager lock.
  class HostMapper : public UPropertyList {
   public:
    HostMapper(BYTE lastOctet, UTunnelManager* owner) : m_lastOctet(lastOctet), m_pOwner(owner) {}
    // The host's loopback address, mapping a new host first; the caller holds the manager lock
    // and seeded rand().
    CString mapHost(LPCWSTR host, LPCWSTR defaultAddress);
    // Drops mappings older than the age (seconds) whose host has no listener, then the oldest.
    void shrink(int ageSeconds);

    UPropertyList m_addressMap;     // loopback address -> host
    UPropertyList m_creationTimes;  // host -> seconds since 1970 (64-bit decimal)
    BYTE m_lastOctet;
    UTunnelManager* m_pOwner;
  };

  // Starts the socket library and binds the process-wide event handler.
  UTunnelManager();
  // Unbinds the event handler. Does not run the stop sequence: the owner stops first.
  ~UTunnelManager() override;
  UTunnelManager(const UTunnelManager&) = delete;
  UTunnelManager& operator=(const UTunnelManager&) = delete;

  // ---- object and threads ----
  // Starts the listener and garbage threads and waits until the command socket listens: 0, or
  // the failure's code after the forced stop sequence ran.
  int startListener();
  // The stop sequence without forcing.
  int stopListener();
  // The stop sequence: each thread gets kStopWaitMs (kForcedStopWaitMs when forced). One runs at
  // a time; 0, or the code of an exception it caught.
  int _close(int force);
  void setEventHandler(IUEventHandler* handler);
  IUEventHandler* getEventHandler() const { return m_pEventHandler; }

  int RunObjectProc();
  static DWORD WINAPI RunExecCommandProc(LPVOID slot);
  int RunObjectGarbageProc();
  // One pass of the garbage thread (pass number n from 0).
  void garbagePass(unsigned n);

  // First listener bound to host (case ignored) and, unless port is 0, to port; null otherwise.
  UIPServer* haveListener(LPCWSTR host, USHORT port);
  // First listener whose RemoteHost (case ignored) and RemotePort properties match; null otherwise.
  UIPServer* haveListenerRemote(LPCWSTR host, USHORT port);
  // Adds a listener to the list under the manager lock (the list owns it afterwards).
  void addListener(UIPServer* listener);
  int getListenerCount();
  bool isStopping() const { return m_bStop.load() != 0; }
  // What the listener thread is doing now (a fixed text).
  LPCWSTR listenerActivity() const { return m_mainActivity.load(); }

  // The process-wide resource id the settings were last read for, read and written under a lock.
  static CString getLastResourceId();
  static void setLastResourceId(const CString& resourceId);

  // ---- client sessions ----
  int attachToSession(LPCWSTR host, USHORT port, LPCWSTR session, LPCWSTR userAgent, int sslEnabled, int httpEnabled,
                      int twyneEnabled, int ctrlChannelEnabled, DWORD pid);
  // True when a session is attached and the given id (protected form, or null) is absent or
  // differs from it. Takes no lock.
  bool hasOtherSession(const CString* session);
  int changeSID(LPCWSTR newSession);
  int exit(DWORD pid);
  void CheckForDeadClients();
  // False only when the process has ended (a zombie included) or no such process exists.
  static bool IsProcessRunning(DWORD pid);
  // The channel flags word that goes with the control channel start.
  DWORD getSessionChannelFlags() const;

  // ---- connecting, disconnecting, closing ----
  int connect(LPCWSTR host, USHORT port, LPCWSTR user, LPCWSTR password, int sslEnabled);
  int disconnect();
  int closeTunnel(int type, LPCWSTR localHost, int localPort);
  int closeTunnels(int typeFilter);
  int closeTunnels(const CString& resourceId);

  // ---- members (guarded by m_lock unless said otherwise) ----
  IUEventHandler* m_pEventHandler;
  UList m_listeners;  // UIPServer objects, owned
  UThread m_mainThread;
  UThread m_garbageThread;
  std::atomic<int> m_bStop;          // the main thread's stop flag
  std::atomic<int> m_bGarbageStop;   // the garbage thread's own stop flag
  UEvent m_garbageWake;              // cuts the garbage thread's sleep at a stop
  CommandSlot m_slots[kCommandSlots];
  DWORD m_cumulativeRefCount;
  UExpressionMatch m_spLAN4Split;
  CString m_strLAN4Split;
  UExpressionMatch m_spLAN6Split;
  CString m_strLAN6Split;
  UExpressionMatch m_spDNSSplit;
  CString m_strDNSSplit;
  UExpressionMatch m_spLAN4Access;
  CString m_strLAN4Access;
  UExpressionMatch m_spLAN6Access;
  CString m_strLAN6Access;
  UExpressionMatch m_spDNSAccess;
  CString m_strDNSAccess;
  // Made on first use by getSettingsResolver(), under the manager lock.
  std::shared_ptr<UTunnelSettingsResolver> m_settingsResolver;
  UStrings m_scopeKeywords;
  std::atomic<SOCKET> m_commandSocket;
  UCriticalSection m_lock;
  UCriticalSection m_eventHandlerLock;
  std::atomic<int> m_bWaitUI;  // modal-UI flag, written by the host's UI callback
  UEvent m_readyEvent;         // auto-reset
  USHORT m_nCommandPort;
  CString m_strCommandAddress;
  CString m_strGatewayHost;
  USHORT m_nGatewayPort;
  CString m_strSessionId;  // protected form (UCryptedString); empty: no session
  CString m_strClientUUID;
  int m_bConnected;
  HostMapper m_hostMapper10;
  HostMapper m_hostMapper11;
  UPropertyList m_resolvedHosts;
  UPropertyList m_tunnelSettings;
  UPropertyList m_clientRefCounts;  // pid -> count, both "%u"
  int m_nConfGeneration;
  int m_bSettingsStale;
  int m_bSSLEnabled;
  int m_bTwyneEnabled;
  int m_bHTTPEnabled;
  int m_bCtrlChannelEnabled;
  std::atomic<HWND> m_hNotifyWindow;
  CString m_strResourceId;
  std::map<std::u16string, UResourceTraffic> m_resourceStats;  // UTF-16 code-unit order

  std::mutex m_stopLock;  // one stop sequence at a time
  std::mutex m_slotLock;  // guards the slots' worker pointers against the listener and the stop
  // Waits of the stop sequence per thread and the garbage thread's period (tests shorten them).
  DWORD m_stopWaitMs = kStopWaitMs;
  DWORD m_forcedStopWaitMs = kForcedStopWaitMs;
  DWORD m_garbagePeriodMs = kGarbagePeriodMs;
  std::atomic<unsigned> m_garbagePasses{0};  // passes made since the garbage thread started

 protected:
  // Seams: the stop's wait for one thread, and the reports of a late one.
  virtual void reportLateThread(LPCWSTR which, DWORD threadId, LPCWSTR activity, DWORD waitedMs);

 private:
  static DWORD WINAPI mainThreadProc(LPVOID manager);
  static DWORD WINAPI garbageThreadProc(LPVOID manager);
  static int lockCallback(int enter, void* manager, int reserved);
  static int uiCallback(int state, void* manager, int reserved);
  // Binds the command socket to the first free port of kPortTries; throws on failure.
  SOCKET bindCommandSocket();
  // A free slot (a finished worker there deleted first), or -1 when none.
  int findFreeSlot();
  // Runs one worker's read loop on its slot.
  void serveClient(CommandSlot* slot);
  void stopWorkers(DWORD waitMs);
  void collectIdleListeners();
  void recoverCodecs();
  // Closes and deletes listeners already taken off the list.
  static void closeListeners(UList& listeners);
  int raiseExit();

  UTiePoolManager* m_pGarbageTiePool = nullptr;  // held by the garbage thread while it runs
  std::atomic<LPCWSTR> m_mainActivity{u"not started"};
  std::atomic<LPCWSTR> m_garbageActivity{u"not started"};

 public:
  // commands
  // Parses one command line, runs its command and fills the reply; the integer result code.
  static int executeCommand(const CString& line, UTunnelManager* manager, CString& reply);
  // Called by the listener thread for each accepted client before a worker is given it: false
  // when the client may not drive the manager (the caller then closes the socket at once).
  bool admitCommandClient(SOCKET client);
  // Called by a worker for a line that opens an HTTP request (leading white space removed, line
  // end kept): reads the request's header lines from the socket and makes the command text
  // ("&transport=http" appended where the query gives the command). False ends the connection
  // without a reply (closed or failed connection, stop, refused request).
  bool readHttpRequest(CommandSlot* slot, USocketBlocking& socket, const CString& requestLine, CString& command);
  // The window the command "window" named last (-1 allowed); handed to the host as well.
  std::atomic<HWND> m_hWindow{nullptr};

  // opening and settings
  // 0, 2 ("do not Tunnel"), 5 ("access denied") or -1; *listener gets the listener or null.
  int openTunnel(UPropertyList* params, UIPServer** listener);
  void updateSettings();
  int getConfGeneration();
  int requestSettings();
  int requestCodecsConfiguration(const CString& resourceId);
  int requestSplitScope();
  int requestAccessScope();
  void getAppResourceConfiguration(const CString& resourceId, UPropertyList& configuration);
  CString getAppResourceConfigurationText(const CString& resourceId);
  int resolveHost4(LPCWSTR host, CString& address);
  int resolveHost6(LPCWSTR host, CString& address);
  // The settings resolver, made on first use; the caller holds the manager lock.
  UTunnelSettingsResolver& getSettingsResolver();

 private:
  struct OpenSessionState;
  // The address the host resolves a name to through the tunnel (event 31); raises "host
  // resolution failed".
  CString resolveThroughHost(const CString& host);
  // The type-1 admission by a resource's application configuration: remoteHost and compression
  // of the entry that admits the destination; the base channel flags (15, or 47 for FTP).
  int openByAppConfiguration(const CString& resourceId, const CString& host, int hostType, USHORT port,
                             CString& remoteHost, CString& compression);
  static DWORD channelFlags(DWORD base, const OpenSessionState& state, int type, bool haveCodecs,
                            const CString& client);
  // Raises "session not available" unless the gateway answers (0, 404 and 10053 count).
  void pingGateway(const OpenSessionState& state);

 public:

  // redirector and reports
  void enablePortRedirector(const CString& resourceId);
  void disablePortRedirector(const CString& resourceId);
  CString openAllTunnels(UPropertyList* params, const CString& resourceId);
  void UpdateStats();
  int getTunnelDetails(LPCWSTR host, DWORD port, UPropertyList& list);
  int getTunnelStatistics(LPCWSTR host, DWORD port, UPropertyList& list);
  int getTunnelStatisticsExt(LPCWSTR host, DWORD port, CString& text);
  int getResourceStatistics(const CString& resourceId, UResourceTraffic& totals);
  CString getTunnelsTable();
  CString getHostTable();
  CString showTable(const CString& keyword);

  // core
};
