// The console of a console program: on Linux the terminal the process runs in.
//
// Console control events come from the signals a terminal sends: Ctrl-C (SIGINT) is
// CTRL_C_EVENT, Ctrl-\ (SIGQUIT) CTRL_BREAK_EVENT, a closed terminal (SIGHUP) CTRL_CLOSE_EVENT
// and SIGTERM CTRL_SHUTDOWN_EVENT. The handlers run on a thread of the layer, the last added
// first, until one returns TRUE; when none does, the event's default action ends the process.
#pragma once

#include "platform/types.h"

#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD CtrlType);

// A null routine with Add TRUE makes the process ignore Ctrl-C (and FALSE restores it).
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);
// A process that has a terminal already has its console (ERROR_ACCESS_DENIED, as for a Windows
// process attached to one); a process without a terminal cannot be given one (ERROR_NOT_SUPPORTED).
BOOL AllocConsole();
// Sets the terminal's title when standard output is a terminal; ERROR_INVALID_HANDLE otherwise.
BOOL SetConsoleTitleW(LPCWSTR lpConsoleTitle);
