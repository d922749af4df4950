// What the program can say about the machine it runs on: the operating system's description,
// WOW64, the computer's names, the user's locale tag, interface-type names for the log.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

// Status of GetOSInfo.
#define OSINFO_OK 0
#define OSINFO_FAILED (-1)
#define OSINFO_NO_HOTFIX_KEY (-3)

// 0 on success, -3 when the hot-fix key cannot be opened (every other output is filled by then),
// -1 on any other failure.
int GetOSInfo(CString& productName, CString& currentVersion, CString& buildNumber, CString& currentType,
              CString& servicePack, CString& hotFixes, CString& shortName, CString& uiLanguage,
              DWORD& numberOfProcessors);

bool GetOSVersionInfo(OSVERSIONINFOEXW& info);
// The short name, or "Unknown" when the version query fails.
CString GetOSShortName();
// The short name from the version record, else from the product name; possibly empty.
CString GetOSShortNameFromVersion(const OSVERSIONINFOEXW& info, const CString& productName);

bool IsRunningUnderWow64();
// "wow64" under WOW64, else "x86".
CString GetPlatform();
// The platform call's result; false when the platform has no such call.
BOOL My_Wow64DisableWow64FsRedirection(PVOID* oldValue);
BOOL My_Wow64RevertWow64FsRedirection(PVOID oldValue);

// Copies the computer's name as UTF-8 (no terminator) when *size allows; *size becomes the byte
// count needed. Never throws.
bool GetUTF8HostName(BYTE* buffer, DWORD* size);
// Base64 of the computer's name in UTF-8, or an empty text.
CString SGetEncodedHostName();
// The computer's name in the platform's name format; never throws.
CString UGetComputerNameEx(COMPUTER_NAME_FORMAT format);
// "language-COUNTRY" (or the language alone) of the named locale, the user's default for null.
bool GetLocaleName(LPCWSTR localeName, CString& output);
CString NetIfTypeToString(ULONG64 type);
