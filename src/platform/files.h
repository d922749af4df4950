// Files and folders, named by Windows paths (platform/paths.h).
//
// A file handle is a kernel-object handle (platform/handles.h), closed with CloseHandle. Files
// are opened for synchronous I/O only. Share modes are recorded by the caller's intent but not
// enforced between openers: Linux has no mandatory share locks. Security attributes are not
// applied; new files and folders get the process's default permissions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// OPEN_ALWAYS and CREATE_ALWAYS set ERROR_ALREADY_EXISTS when the file was there, else 0.
// FILE_FLAG_OVERLAPPED is not supported for files (ERROR_CALL_NOT_IMPLEMENTED).
// "\\.\bvvpndrv" opens the virtual adapter's driver device, which the layer simulates
// (platform/vpn_device.h): OPEN_EXISTING only, any access and flags; ERROR_FILE_NOT_FOUND while
// the device is absent. Other device paths are ERROR_FILE_NOT_FOUND.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// lpOverlapped must be null (synchronous handles only).
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
// The low 32 bits of the size (the high ones in *lpFileSizeHigh when given); INVALID_FILE_SIZE
// with the error set on failure.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
// Overlapped I/O exists for sockets only (platform/winsock.h; a SOCKET cast to a HANDLE names
// it). CancelIo completes as cancelled the socket's operations that the calling thread posted;
// CancelIoEx those of every thread, or only lpOverlapped's: FALSE with ERROR_NOT_FOUND when
// there was none. On another kernel object, which has no overlapped I/O, CancelIo answers TRUE
// and CancelIoEx ERROR_NOT_FOUND.
BOOL CancelIo(HANDLE hFile);
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
// A control code to a device handle, synchronously (lpOverlapped must be null). Only the
// simulated virtual adapter device answers (platform/vpn_device.h); on any other handle
// ERROR_INVALID_FUNCTION. A code the device does not know fails with ERROR_INVALID_FUNCTION.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
DWORD GetFileAttributesW(LPCWSTR lpFileName);
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL DeleteFileW(LPCWSTR lpFileName);
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
// lpTempFileName receives at most MAX_PATH characters: the folder, "\", the first three
// characters of the prefix, the unique number in hexadecimal and ".tmp". uUnique 0 creates a
// new empty file under a number not yet in use and returns that number.
UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName);

// Profile strings: INI files of "[section]" lines and "key=value" lines, read as UTF-8 (the
// layer's ANSI code page; a leading byte-order mark is skipped). Section and key names match
// without regard to case; names and values are trimmed of blanks and tabs, a value in matching
// quotes loses them; lines beginning with ";" are comments.
//
// GetPrivateProfileStringW copies into lpReturnedString (nSize characters) the value of the key,
// or, with a null key, the section's key names, or, with a null section, the file's section
// names; a list is each name followed by a zero and a final zero. A missing file, section or key
// gives lpDefault (null: empty) without its trailing blanks, with ERROR_FILE_NOT_FOUND as the
// last error (a file that cannot be read: its error); a value found sets 0. A value too long is cut to nSize - 1 characters and
// the result is nSize - 1; a list too long is cut and ends with two zeros, the result nSize - 2.
// Otherwise the result is the number of characters copied, without the final zero.
DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                               DWORD nSize, LPCWSTR lpFileName);
// Sets a key to lpString, adding the key at the end of its section and the section at the end of
// the file when missing, and creating the file (not its folder: ERROR_PATH_NOT_FOUND) when
// missing. A null lpString deletes the key, a null lpKeyName the whole section. Every other line
// stays as it was. The file is replaced whole (written beside it, then renamed), so a reader
// never sees half of it. A null lpAppName, or a name or value that would change the file's
// structure (a line break anywhere, "]" in a section name, "=" in a key, a key beginning with
// "[" or ";"), fails with ERROR_INVALID_PARAMETER and writes nothing.
BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName);

namespace vemto_platform {

// A section's keys and values in file order, in one read (the RAS phonebook reads an entry so):
// false with the Windows error when the file cannot be read, ERROR_NOT_FOUND when the section is
// missing.
bool ReadPrivateProfileSection(LPCWSTR file, LPCWSTR section, std::vector<std::pair<std::u16string, std::u16string>>* keys,
                               DWORD* error);
// Sets several keys of a section in one replacement of the file, as WritePrivateProfileStringW
// sets one (same refusals, same creation of file and section); ERROR_SUCCESS or the error.
DWORD WritePrivateProfileKeys(LPCWSTR file, LPCWSTR section,
                              const std::vector<std::pair<std::u16string, std::u16string>>& keys);

}  // namespace vemto_platform
