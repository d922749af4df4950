// Locale queries. The user's locale is the process environment's (LC_ALL, then LC_MESSAGES,
// then LANG), the system's is LANG; "C", "POSIX" or none count as en-US.
#pragma once

#include "platform/types.h"

typedef WORD LANGID;
typedef DWORD LCID;
typedef DWORD LCTYPE;

#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_CUSTOM_UNSPECIFIED 0x1000u
#define LOCALE_NAME_USER_DEFAULT nullptr
#define LOCALE_NAME_SYSTEM_DEFAULT u"!x-sys-default-locale"
#define LOCALE_NAME_MAX_LENGTH 85

#define LOCALE_SISO639LANGNAME 0x00000059u
#define LOCALE_SISO3166CTRYNAME 0x0000005Au

// A known locale's language identifier; others answer LOCALE_CUSTOM_UNSPECIFIED.
LANGID GetUserDefaultUILanguage();
LANGID GetSystemDefaultUILanguage();
// Both write the text with its terminator and return its length with the terminator; cchData 0
// asks for that length; 0 on failure (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER,
// ERROR_INVALID_FLAGS for a type not answered here).
int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData);
int GetLocaleInfoEx(LPCWSTR lpLocaleName, LCTYPE LCType, LPWSTR lpLCData, int cchData);
