// Sources of network change notifications: IP interface changes, or (on older systems) IPv4
// address-table changes watched on a thread of their own. Each tells its subscribers on every
// change it sees and asks for a restart of the service once the VPN is down
// (bCanRestartSNService).
#pragma once

#include "base/virtual_run.h"
#include "location/monitor_thread.h"
#include "location/notify_list.h"
#include "platform/windows.h"

class INetworkChangeNotifyHandler {
 public:
  // A change was seen; may be called on any thread. The result of signalling the handler's work.
  virtual BOOL On_NetworkChanged() = 0;

 protected:
  ~INetworkChangeNotifyHandler() = default;
};

class CNetworkChangeMonitor : public CNotifyList<INetworkChangeNotifyHandler>, public IVirtualRun {
 public:
  CNetworkChangeMonitor() = default;
  // Binds the platform's entry points; true when the source can start. Runs once.
  virtual bool Init() = 0;
  // Starts watching (Init first when it has not run); true when watching, also when it already was.
  virtual bool Start() = 0;
  // Stops watching; harmless when not watching. No notification is delivered once it returns.
  virtual void Stop() = 0;
  DWORD Run() override = 0;
  // Tells every subscriber of a change.
  virtual void FireChangeNotifyEvent();

 protected:
  bool m_initialised = false;
};

// IP interface changes, delivered on a thread of the platform.
class CIpInterfaceChangeMonitor : public CNetworkChangeMonitor {
 public:
  CIpInterfaceChangeMonitor() = default;
  ~CIpInterfaceChangeMonitor() override;
  bool Init() override;
  bool Start() override;
  void Stop() override;
  DWORD Run() override { return 0; }

 private:
  typedef DWORD (*NotifyIpInterfaceChangeProc)(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
  typedef DWORD (*CancelMibChangeNotify2Proc)(HANDLE);
  static void InterfaceChangeCallback(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type);

  HMODULE m_library = nullptr;
  NotifyIpInterfaceChangeProc m_notify = nullptr;
  CancelMibChangeNotify2Proc m_cancel = nullptr;
  HANDLE m_handle = nullptr;
};

// IPv4 address-table changes, waited for on the source's own thread.
class CNetworkAddrChangeMonitor : public CNetworkChangeMonitor {
 public:
  explicit CNetworkAddrChangeMonitor(const NetworkMonitorTiming& timing = NetworkMonitorTiming()) : m_timing(timing) {}
  ~CNetworkAddrChangeMonitor() override;
  bool Init() override;
  bool Start() override;
  void Stop() override;
  DWORD Run() override;

 private:
  typedef DWORD (*NotifyAddrChangeProc)(PHANDLE, LPOVERLAPPED);
  typedef BOOL (*CancelIPChangeNotifyProc)(LPOVERLAPPED);

  NetworkMonitorTiming m_timing;
  HMODULE m_library = nullptr;
  NotifyAddrChangeProc m_notify = nullptr;
  CancelIPChangeNotifyProc m_cancel = nullptr;
  HANDLE m_stopEvent = nullptr;
  MonitorWorkerThread m_thread;
};
