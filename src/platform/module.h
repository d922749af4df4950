// Functions bound by name at run time. The "libraries" are the layer's own: LoadLibraryW knows the
// library names whose functions the layer provides, and GetProcAddress finds a function in the
// layer's export table (module.cpp). A name the layer does not provide is not found, so the
// caller's fallback runs.
#pragma once

#include "platform/types.h"

typedef intptr_t(WINAPI* FARPROC)();

HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
// Looks a library up by name, as GetModuleHandleW; the layer's libraries are never unloaded, so the
// reference the call takes needs no count. Looking up by address is not offered.
BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);
// The program's own file (hModule null) as a Windows path (platform/paths.h: C: when the program
// lies in the C: drive, else Z:). The layer's libraries are no files: ERROR_MOD_NOT_FOUND.
// A path longer than nSize - 1 is cut to that, terminated, and nSize is returned with
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

namespace vemto_platform {

// Makes a library, or one function of it (name non-null), absent as on a system that lacks it:
// LoadLibraryW then fails with ERROR_MOD_NOT_FOUND, GetProcAddress with ERROR_PROC_NOT_FOUND.
// For tests of the callers' fallbacks; absent stays absent until set back.
void SetLibraryAbsent(const char* library, const char* name, bool absent);

}  // namespace vemto_platform
