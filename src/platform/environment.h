// Environment strings and the system's folders.
//
// The Windows folder is C:\Windows. The temporary folder of LocalSystem (uid 0) is
// C:\Windows\Temp\, a folder only root can enter; every other account has its own,
// C:\Users\<name>\AppData\Local\Temp\. GetTempPathW creates the folder when it can.
// Environment references are looked up among the Windows system variables the programs use
// (SystemRoot, windir, SystemDrive), then in the process's environment (names compared ignoring
// case when no exact match exists).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/types.h"

// The program's own path as a Windows path (quoted when it holds blanks), then its arguments,
// each quoted as the Windows run time would need to give it back.
LPWSTR GetCommandLineW();
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetSystemWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);

namespace vemto_platform {

// The profile folder of an account: C:\Windows\System32\config\systemprofile for uid 0,
// else C:\Users\<user name>.
std::u16string ProfileDir(uid_t uid);

}  // namespace vemto_platform
