// Service control: the services of the host, run by systemd, and this process as a service.
//
// Other services. A service the programs install has a registry record
// (HKLM\SYSTEM\CurrentControlSet\Services\<name>: Type, Start, ErrorControl, ImagePath, DisplayName,
// ObjectName, DependOnService, Description) and a systemd unit, VEMTO_ROOT/etc/systemd/system/
// <name>.service (Type=notify), enabled through multi-user.target.wants when it starts
// automatically. A service exists when it has its record, or, while systemd runs, when systemd
// has its unit loaded. Its state is systemd's while systemd runs; without systemd nothing runs
// services, so every service is stopped. A few Windows services stand for host services: "Dnscache"
// (the DNS client) is systemd-resolved while it is active, else the resolver file, and exists while
// either does; its parameter-change control applies the TCP/IP values (platform/dns_client.h). The
// host's tools are taken from below the root (VEMTO_ROOT/usr/bin/systemctl, and
// VEMTO_ROOT/run/systemd/system as the sign that systemd runs), so a test root has no systemd unless
// it provides one.
//
// This process as a service. The service dispatcher connects to the service manager by the
// notification socket that systemd names in NOTIFY_SOCKET; a process started without one gets
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as a Windows program started from a command prompt.
// Status reports go out by the sd_notify protocol (READY=1 when running, STOPPING=1 when stopping,
// STATUS= with the state's name, EXTEND_TIMEOUT_USEC= with a pending state's wait hint). SIGTERM
// and SIGINT are the stop control: it reaches the control handler on the dispatcher's thread once
// the service reports a state that accepts it (a stop asked during the start waits for it), and
// not again while the service stops. The dispatcher returns when the service's main function has
// returned and its thread has been joined.
#pragma once

#include "platform/types.h"

typedef struct SC_HANDLE__* SC_HANDLE;
typedef struct SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

#ifndef DELETE
#define DELETE 0x00010000u
#endif

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_LOCK 0x0008u
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010u
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020u
#define SC_MANAGER_ALL_ACCESS 0xF003Fu

#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#define SERVICE_ALL_ACCESS 0xF01FFu

#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_PAUSE 0x00000002u
#define SERVICE_CONTROL_CONTINUE 0x00000003u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_SHUTDOWN 0x00000005u
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006u

#define SERVICE_KERNEL_DRIVER 0x00000001u
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u

#define SERVICE_BOOT_START 0x00000000u
#define SERVICE_SYSTEM_START 0x00000001u
#define SERVICE_AUTO_START 0x00000002u
#define SERVICE_DEMAND_START 0x00000003u
#define SERVICE_DISABLED 0x00000004u

#define SERVICE_ERROR_IGNORE 0x00000000u
#define SERVICE_ERROR_NORMAL 0x00000001u
#define SERVICE_ERROR_SEVERE 0x00000002u
#define SERVICE_ERROR_CRITICAL 0x00000003u

#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u

#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u
#define SERVICE_ACCEPT_PARAMCHANGE 0x00000008u

#define SERVICE_CONFIG_DESCRIPTION 1u

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONW)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
typedef void(WINAPI* LPHANDLER_FUNCTION)(DWORD dwControl);

typedef struct _SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;

typedef struct _SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
} SERVICE_DESCRIPTIONW, *LPSERVICE_DESCRIPTIONW;

// Status-change notifications (version 2 only). A registration is one-shot: once the service
// is in a state of the mask that its handle has not been told of yet (at once when it already
// is at registration; a handle's first registration is told of any state of its mask), the
// layer fills the
// record's ServiceStatus, dwNotificationStatus (ERROR_SUCCESS) and dwNotificationTriggered, and
// queues an asynchronous procedure call to the thread that registered, which calls
// pfnNotifyCallback with the record while that thread waits alertably (platform/sync.h). The
// record must stay valid until then, or until the handle is closed (which drops the
// registration and a call not yet run). A registration on a handle replaces one still waiting on
// it. The state is the one QueryServiceStatus reads, polled by one thread of the layer while any
// registration waits (ServiceNotifySettings). ERROR_SERVICE_NOTIFY_CLIENT_LAGGING: the handle's
// previous notification has waited longer than the bound for its thread to take it (its call is
// dropped; close the handle and open it again). The handle needs SERVICE_QUERY_STATUS.
#define SERVICE_NOTIFY_STATUS_CHANGE_2 2u
#define SERVICE_NOTIFY_STATUS_CHANGE SERVICE_NOTIFY_STATUS_CHANGE_2
#define SERVICE_NOTIFY_STOPPED 0x00000001u
#define SERVICE_NOTIFY_START_PENDING 0x00000002u
#define SERVICE_NOTIFY_STOP_PENDING 0x00000004u
#define SERVICE_NOTIFY_RUNNING 0x00000008u
#define SERVICE_NOTIFY_CONTINUE_PENDING 0x00000010u
#define SERVICE_NOTIFY_PAUSE_PENDING 0x00000020u
#define SERVICE_NOTIFY_PAUSED 0x00000040u

typedef struct _SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef void(CALLBACK* PFN_SC_NOTIFY_CALLBACK)(PVOID pParameter);

typedef struct _SERVICE_NOTIFY_2W {
  DWORD dwVersion;
  PFN_SC_NOTIFY_CALLBACK pfnNotifyCallback;
  PVOID pContext;
  DWORD dwNotificationStatus;
  SERVICE_STATUS_PROCESS ServiceStatus;
  DWORD dwNotificationTriggered;
  LPWSTR pszServiceNames;
} SERVICE_NOTIFY_2W, *PSERVICE_NOTIFY_2W, SERVICE_NOTIFYW, *PSERVICE_NOTIFYW;

// ERROR_SUCCESS or the error: ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER
// (a version other than 2, no callback, a mask without a state bit),
// ERROR_SERVICE_NOTIFY_CLIENT_LAGGING.
DWORD NotifyServiceStatusChangeW(SC_HANDLE hService, DWORD dwNotifyMask, PSERVICE_NOTIFYW pNotifyBuffer);

namespace vemto_platform {
struct ServiceNotifySettings {
  // How often the polling thread reads the states of services with a waiting registration.
  DWORD pollMs = 500;
  // How long a delivered notification may wait for its thread before the next registration on
  // its handle gets ERROR_SERVICE_NOTIFY_CLIENT_LAGGING.
  DWORD lagBoundMs = 30000;
};
// Both on the process's clock (platform/clock.h).
void SetServiceNotifySettings(const ServiceNotifySettings& settings);
}  // namespace vemto_platform

// Only the local machine's manager (lpMachineName null or empty). Rights beyond connecting,
// enumerating and querying the lock status are root's (ERROR_ACCESS_DENIED otherwise).
SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
BOOL CloseServiceHandle(SC_HANDLE hSCObject);

// Own-process services that start automatically or on demand, run as LocalSystem (a null or
// "LocalSystem" account); service names are letters, digits and "_.-:" (ERROR_INVALID_NAME
// otherwise), since they name the unit. A kernel driver (SERVICE_KERNEL_DRIVER, any start type but
// disabled, no account) gets its record only: no unit, since nothing here loads drivers; it is
// stopped, and DeleteService removes the record. The image path is a Windows command line (the program
// quoted when it holds blanks). Dependencies on services that the layer provides inside every
// process (RpcSs, the RPC subsystem) are recorded but need no unit ordering.
SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                         LPCWSTR lpServiceStartName, LPCWSTR lpPassword);
// Removes the record, the unit and its enabling link (systemd keeps a running unit until it stops).
BOOL DeleteService(SC_HANDLE hService);
// SERVICE_CONFIG_DESCRIPTION only: a null text changes nothing, an empty one removes the description.
BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo);
BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
// Stop (asks systemd to stop the unit and reports stop pending), interrogate, and the DNS client's
// parameter change. Pause and continue are no service's here (ERROR_INVALID_SERVICE_CONTROL).
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);

// Runs the table's first service (an own-process service has one) on a thread of its own and
// handles its controls on the calling thread until it has ended. Only one dispatcher runs in a
// process (ERROR_SERVICE_ALREADY_RUNNING).
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
// Only for the service that the dispatcher runs (ERROR_SERVICE_DOES_NOT_EXIST otherwise).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc);
// Fails when the manager's socket cannot be written (the error of the write).
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);
