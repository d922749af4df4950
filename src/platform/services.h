// Service control: other services of the host, run by systemd.
//
// A Windows service the programs control is backed by a systemd unit: "Dnscache" (the DNS
// client) is systemd-resolved, and its parameter-change control flushes resolved's caches. A
// service exists while systemd runs and its unit is active. The host's tools are taken from
// below the root (VEMTO_ROOT/usr/bin/systemctl, .../resolvectl, and VEMTO_ROOT/run/systemd/system
// as the sign that systemd runs), so a test root has no services unless it provides them.
#pragma once

#include "platform/types.h"

typedef struct SC_HANDLE__* SC_HANDLE;

#define SC_MANAGER_CONNECT 0x0001u

#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_PAUSE_CONTINUE 0x0040u

#define SERVICE_CONTROL_PARAMCHANGE 0x00000006u

#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u

#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u

#define SERVICE_ACCEPT_PARAMCHANGE 0x00000008u

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

// Only the local machine's manager (lpMachineName null or empty).
SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
BOOL CloseServiceHandle(SC_HANDLE hSCObject);
