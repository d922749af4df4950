// CBVDialer: the RAS dialer that brings one Network Access connection up over the virtual VPN
// adapter, keeps it up and takes it down. It is at the same time an invisible window: every
// step of its work is a window message or a timer tick handled on the thread that created the
// window, so the dialer's own state changes happen on that one thread and it takes no lock.
// Its worker threads (connection set-up, post-connect configuration, DNS re-patching, cleanup)
// write only their own members and then post a message to the window.
//
// The owner (the Network Access resource) creates one dialer per connect, creates its window on
// a thread that pumps messages, sets m_pEvents, loads the settings, sets server, host and port,
// calls Connect and waits for the events.
//
// The method bodies live in one file per concern: bv_dialer.cpp (object, window, message map,
// setters), bv_dialer_entry.cpp, bv_dialer_connect.cpp, bv_dialer_ras_events.cpp (dialing),
// bv_dialer_routing*.cpp (routing policy and watch), bv_dialer_postconnect.cpp,
// bv_dialer_watch.cpp (post-connect and connection watch), bv_dialer_cleanup.cpp and
// bv_dialer_power.cpp.
#pragma once

#include <atomic>
#include <vector>

#include "base/cstring.h"
#include "dialer/dialer_settings.h"
#include "dialer/dialer_window.h"
#include "location/filter_service.h"
#include "location/service_monitor.h"
#include "platform/oleauto.h"
#include "platform/ras.h"
#include "platform/registry.h"
#include "platform/windows.h"
#include "routing/dns_registry.h"
#include "routing/ip_forward_table.h"
#include "routing/net_io_api_route_table.h"
#include "routing/routing_table_patcher.h"

struct RASENTRYW;
class CDummyWindow;

// The dialer's own connection states, posted with the RAS notification message beside RAS's.
#define BV_RASCS_Configured 30264u
#define BV_RASCS_ConfigurationFailed 30278u

// The dialer window's private messages.
#define WM_BV_INITIALIZE_CONNECTION (WM_USER + 14)
#define WM_INITIALIZE_CONNECTION_COMPLETED (WM_USER + 15)
#define WM_BV_INITIALIZE_CONNECTION_FAILED (WM_USER + 16)
#define WM_BV_POWER_MODE_CHANGED (WM_USER + 17)
#define WM_BV_ADD_IPV4_ROUTE (WM_USER + 18)
#define WM_BV_REMOVE_IPV4_ROUTE (WM_USER + 19)
#define WM_BV_END_SESSION (WM_USER + 20)
#define WM_BV_ADD_EPHEMERAL_IPV4_ROUTE (WM_USER + 21)
#define WM_BV_REMOVE_EPHEMERAL_IPV4_ROUTE (WM_USER + 22)
#define WM_BV_ROUTE_CHANGED (WM_USER + 23)
#define WM_BV_DNS_RELAY_PROXY_RESTARTED (WM_USER + 24)

// The registered message through which RAS notifies the dialer window, and the value used when
// registration fails.
#define BV_RASDIALEVENT_NAME "RasDialEvent"
#define BV_WM_RASDIALEVENT 0xCCCDu

// Timer ids of the dialer window; both run every 500 ms.
#define CHECK_CONNECTION 1u
#define START_CONNECTION 2u

// Categories of Fire_OnError.
#define BV_ERROR_CATEGORY_GENERAL 0
#define BV_ERROR_CATEGORY_DRIVER 7
#define BV_ERROR_CATEGORY_DEVICE_BUSY 8
#define BV_ERROR_CATEGORY_WATCH 9

// The string id of the shutdown block reason offered while the session ends.
#define IDS_BV_SHUTDOWN_BLOCK_REASON 30276u

// The owner's event sink.
class IBVDialerEvents {
 public:
  virtual void Fire_OnConnected(BSTR vpnAddress) = 0;
  virtual void Fire_OnDisconnected() = 0;
  virtual void Fire_OnError(BSTR statusText, LONG category) = 0;
  virtual void Fire_OnStateChanged(BSTR statusText) = 0;
  virtual void Fire_OnPolicyResult(BSTR first, BSTR second) = 0;
  virtual void Fire_OnReconnecting(LONG state) = 0;

 protected:
  ~IBVDialerEvents() = default;
};

class CBVDialer : public UWindowImpl<CBVDialer> {
 public:
  // Registers "RasDialEvent"; makes no window (the owner calls Create).
  CBVDialer();
  // Disconnects, destroys the window (which deletes the hidden window), frees the members.
  ~CBVDialer() override;

  // The message map (bv_dialer.cpp).
  BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                            DWORD dwMsgMapID) override;

  // The window as the owner makes it: no parent, "UDialerWindow", the overlapped-window style.
  HWND CreateDialerWindow();

  // The owner's interface.
  virtual HRESULT put_checkBetterRoute(LONG value);
  virtual HRESULT put_proxy_host(BSTR text);
  virtual HRESULT put_proxy_port(USHORT value);
  virtual HRESULT Disconnect();
  virtual HRESULT Connect();
  virtual HRESULT get_port(USHORT* value);
  virtual HRESULT put_port(USHORT value);
  virtual HRESULT get_reserved(LONG* value);
  // More than 10240 characters: E_FAIL, the old host stays.
  virtual HRESULT put_host(BSTR text);
  virtual HRESULT InternalDisconnect();

  // ---- object and window (bv_dialer.cpp) ----
  LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  // Replaces the status text (null clears it).
  void SetStatusText(BSTR text);
  // A status text of the program's string table, or a null text when the table has none (the
  // service carries only its names, so every status text of the dialer is absent).
  static _bstr_t LoadStatusText(UINT id);
  // The owner's sink, or nothing to fire to.
  IBVDialerEvents* events() const { return m_pEvents; }

  // ---- disconnect and cleanup (bv_dialer_cleanup.cpp) ----
  LRESULT OnDisconnected();
  void Cleanup();
  static DWORD WINAPI CleanupThreadProc(LPVOID context);
  bool RestoreValue(HKEY hKey, LPCWSTR valueName);
  bool UInternetOptionRefresh();

  // ---- power, session end, hidden window (bv_dialer_power.cpp) ----
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  LRESULT OnPowerModeChanged(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  LRESULT OnEndSession(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);

  // Time limits of the cleanup's waits (ms), on the process's clock.
  static const DWORD kWorkerThreadWaitMs = 5000;
  static const DWORD kCleanupThreadWaitMs = 60000;

  // ---- members ----
  DialerSettings m_settings;
  IBVDialerEvents* m_pEvents = nullptr;
  _bstr_t m_bstrStatusText;
  bool m_bConnected = false;
  bool m_bDisconnectFired = false;
  bool m_bReconnecting = false;
  DWORD m_nReconnectAttempts = 0;
  bool m_bErrorReported = false;
  bool m_bWindowCreated = false;
  bool m_bConnectPending = false;
  bool m_bDisconnectRequested = false;
  // Armed by the owner from the tunnel manager's threads, read by the watch on the window's.
  std::atomic<bool> m_bCheckBetterRoute{false};
  std::atomic<bool> m_bBetterRouteCheckPending{false};
  HRASCONN m_hRasCon = nullptr;
  bool m_bRoutesPrepared = false;
  DWORD m_dwRasState = RASCS_Disconnected;
  _bstr_t m_bstrVPNAddress;
  CString m_strClientIPv6Address;
  HANDLE m_hInitThread = nullptr;    // connection thread
  HANDLE m_hConfigThread = nullptr;  // post-connect thread
  CString m_strPhonebookPath;
  CString m_strEntryName;
  CString m_strPhoneNumber;
  // The RAS devices in the order RAS reports them; m_currentDevice indexes the one the entry
  // uses, walked from the end towards the start.
  std::vector<CString> m_rasDeviceNames;
  size_t m_currentDevice = 0;
  UINT_PTR m_nStartConnectionTimerID = 0;
  UINT_PTR m_nCheckConnectionTimerID = 0;
  bool m_bStartConnectionSuspended = false;
  bool m_bCheckConnectionSuspended = false;
  bool m_bStandby = false;
  CDummyWindow* m_pDummyWindow = nullptr;
  // The DNS re-patch thread. The cleanup thread waits on this handle and closes it, so the
  // re-patch thread must not close it itself while the cleanup may be waiting on it.
  HANDLE m_hDNSPatchThread = nullptr;
  HANDLE m_hDNSChangeEvent = nullptr;
  HKEY m_hTcpipParametersKey = nullptr;
  UINT m_uRasDialEventMsg = BV_WM_RASDIALEVENT;
  CNetIOApiRouteTable m_routeTable;
  RoutingTablePatcher m_routingTablePatcher;
  UIpForwardTable m_ipForwardTable;
  UDNSRegistry m_dnsRegistry;
  ServiceRestartMonitor m_serviceRestartMonitor;  // "VemtoFltSrv"
  vemto::FilterService m_filterService;
  // The routing policy's working sets.
  UIpSubnetArray m_exclusionSubnets;
  UIpSubnetArray m_lanSubnets;
  UIpSubnetArray m_localDNSServers;

  // Set while Cleanup waits for the worker threads and restores the routes: route requests
  // sent to the window then are answered 0 at once instead of changing a table being restored.
  // Read by the window thread only (the requests are sent messages, handled on it).
  bool m_bCleanupRunning = false;
  USHORT m_proxyPort = 0;
  // The hang-up call of the disconnect and of standby. A test may put one that leaves the
  // connection listed, as RAS does while it still tears a link down.
  DWORD (*m_pfnRasHangUp)(HRASCONN connection) = RasHangUpW;

  // ---- dialing and RAS events ----
  HRESULT OnConnect();
  LRESULT OnInitializeConnectionThreadCallback(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  DWORD InitializeConnectionThread();
  static DWORD WINAPI InitializeConnectionThreadProc(LPVOID context);
  bool EnableVPNDevice();
  DWORD PrepareEntryName(CString& entryName, int maxLength);
  DWORD PreparePhoneNumber(CString& phoneNumber, int maxLength);
  bool TryNextDevice();
  DWORD PrepareRasEntry(LPCWSTR phonebookPath, LPCWSTR entryName, LPCWSTR deviceName);
  DWORD UpdateEntryProperties(LPCWSTR phonebookPath, LPCWSTR entryName, RASENTRYW* entry, DWORD size, BOOL flag);
  LRESULT OnRasCallback(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  DWORD bvGetRasErrorString(_bstr_t& text, DWORD errorCode);
  // The state's name for the log; "RASCS_Unknown(<value>)" for a value RAS does not have.
  static CString GetRasStateName(DWORD state);
  // The reconnect limit: "ReconnectFailureRetrialCounter", 10 when missing, 0 or above 10.
  static DWORD GetReconnectFailureRetrialCounter();
  // A line kept whatever the log level and shown on the standard output too.
  static void WriteConsoleAndLog(const CString& line);
  void FireError(const _bstr_t& text, LONG category);
  LRESULT OnRasError(DWORD state, DWORD error);
  LRESULT OnRasConnectedState();
  // At RASCS_DeviceConnected: the forwarding table read, the gateway's route kept public.
  bool PrepareRoutingTables();
  // The dial of WM_USER+15.
  LRESULT DialConnection();
  // The pause before a redial and before another look at a running adapter installer (ms).
  static const UINT kRedialDelayMs = 500;
  // The period of the connection watch's timers (ms).
  static const UINT kWatchPeriodMs = 500;
  // The connection thread's gateway address (from "tunnel_host" when unknown) and its hosts
  // entry appended to "Add2Hosts".
  void ResolveGatewayAddress();
  void AddGatewayHostsEntry();
  // A failed attempt of a reconnect, with its line written: true when it hung up and the
  // redial is scheduled, false (giving up written, m_bReconnecting cleared) at the limit.
  bool CountFailedReconnect(const CString& failureLine);
  // The phonebook's write, which a test may make fail.
  DWORD (*m_pfnRasSetEntryProperties)(LPCWSTR, LPCWSTR, LPRASENTRYW, DWORD, LPBYTE,
                                      DWORD) = RasSetEntryPropertiesW;

  // ---- routing policy and watch ----
  bool InitializeNADNSList();
  BOOL PatchRouting(BOOL bFirst, BOOL bRulesOnly);
  BOOL PatchRouting6(BOOL bFirst);
  void AddExclusionSubnet(const UIpSubnet& subnet);
  void AddExclusionSubnet(DWORD hostAddress);
  bool AllowLocalDNSServers();
  void AddLocalDNS(const UIpSubnet& subnet);
  bool GetDNSAddresses(UIpSubnetArray& servers);
  void RemoveExistingLocalDNSRoutes();
  void UpdateDisconnectedInterfaces();
  DWORD VerifyRouting(DWORD* result, DWORD betterRoute);
  LRESULT OnAddIpv4Route(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  LRESULT OnRemoveIpv4Route(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  LRESULT OnAddEphemeralIpv4Route(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  LRESULT OnRemoveEphemeralIpv4Route(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  HANDLE AdviseToDNSRegistryEvents();

  // ---- listener, post-connect, connection watch ----
  int SetExcludedDomainNames();
  void DynamicUpdatePacketFilterSet();
  static bool DNSRelayProxyServiceRestarted(void* context);
  LRESULT OnDNSRelayProxyServiceRestarted(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  int OnRASConnected();
  static DWORD WINAPI ThreadProc(LPVOID context);
  int PatchDNSSettings(BOOL apply, BOOL connectFirst);
  static DWORD WINAPI PatchDNSSettingsThreadProc(LPVOID context);
  int PatchHosts(BOOL add);
  bool StartTimer(UINT_PTR id, UINT periodMs);
  bool StopTimer(UINT_PTR id);
  bool SuspendTimer();
  int ResumeTimers();
  LRESULT OnTimer(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  HRASCONN CheckConnected(LPCWSTR deviceName);
  HRESULT Failed();
};

// Milliseconds for which the routing watch has reported a change since the last tick without
// one (bv_dialer_routing_watch.cpp); reset when a connection's routing is first applied.
extern DWORD g_nRoutingChangedMs;
// Ticks of CHECK_CONNECTION handled while not suspended (bv_dialer_watch.cpp); never reset.
extern DWORD g_nCheckConnectionTicks;

// The dialer's RPC listener (rpc_listener.cpp), as the dialer calls it: started by the
// post-connect thread with the dialer window, shut down by Cleanup before it restores the
// routes, stopped (waiting for calls in progress) by the cleanup thread.
bool StartRpcListener(HWND hWnd);
void StopRpcListener(bool waitForCalls);
void ShutdownListener();
