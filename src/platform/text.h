// Code-page conversions. The ANSI code page of these programs is UTF-8, so CP_ACP and
// CP_UTF8 convert alike; they differ only in the flags and default-character arguments
// the platform accepts for each.
#pragma once

#include <cstddef>

#include "platform/types.h"

#define CP_ACP 0
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

// The run time's multibyte conversion into WCHAR text (the C library's own works on wchar_t).
// In the "C" (or "POSIX") locale of LC_CTYPE each byte becomes one unit of the same value, so
// nothing fails; in any other locale the bytes are UTF-8, and a byte sequence that is not gives
// (size_t)-1. Stores at most `count` units, with a terminating zero when there is room; a null
// `dest` returns the units needed (terminator not counted).
size_t mbstowcs(WCHAR* dest, const char* src, size_t count);
