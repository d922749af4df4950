// String and version resources of the running program.
//
// Each program defines its resources as one constant table, vemto_platform::kProgramResources
// (a test program may define its own); a program that defines none has no resources. The table
// serves LoadStringW for the program's own module (a null module handle) and the version
// functions for the program's own file; any other file has no version resource.
#pragma once

#include "platform/types.h"

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VOS_NT_WINDOWS32 0x00040004u
#define VFT_APP 0x00000001u

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

namespace vemto_platform {

struct StringResource {
  UINT id;
  const WCHAR* text;
};

struct ProgramResources {
  const StringResource* strings;
  size_t stringCount;
  bool hasVersion;
  DWORD fileVersionMS;  // HIWORD major, LOWORD minor
  DWORD fileVersionLS;  // HIWORD build, LOWORD revision
  DWORD productVersionMS;
  DWORD productVersionLS;
};

extern const ProgramResources kProgramResources;

}  // namespace vemto_platform
