// Tool Help process snapshots. A snapshot lists the processes of /proc at the moment of the call;
// it is a handle closed with CloseHandle. Callers bind the three functions by name through
// "Kernel32.DLL" (platform/module.h), so tests can make them absent.
#pragma once

#include "platform/types.h"

#define TH32CS_SNAPPROCESS 0x00000002u

typedef struct tagPROCESSENTRY32W {
  DWORD dwSize;  // the caller sets sizeof(PROCESSENTRY32W); another size fails with ERROR_BAD_LENGTH
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  // The file name of the process's executable; when the kernel does not show it (another user's
  // process), the file name of its command line's first word; else the kernel's short name of it,
  // which is cut at 15 characters.
  WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W, *LPPROCESSENTRY32W;

// Only TH32CS_SNAPPROCESS is offered; th32ProcessID is ignored for it. Other flags fail with
// ERROR_NOT_SUPPORTED and give INVALID_HANDLE_VALUE.
HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
// The first entry, and the next ones; FALSE with ERROR_NO_MORE_FILES after the last.
BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
