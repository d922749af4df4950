// Other processes by id: opening one and asking for its program file.
#pragma once

#include <string>

#include "platform/scoped_fd.h"
#include "platform/types.h"

#define PROCESS_VM_READ 0x0010u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_NAME_NATIVE 0x00000001u
#define SYNCHRONIZE 0x00100000u

// A handle to the running process with that id, closed with CloseHandle; null with
// ERROR_INVALID_PARAMETER when none runs. The handle names that one process: once it has
// ended, a process that takes over its id is not reached through it. Opened with SYNCHRONIZE
// it can be waited on and is signalled once the process has ended, before its parent has
// reaped it (a zombie counts as ended); without it a wait fails with ERROR_INVALID_HANDLE.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
// The program file of the process as a Windows path (platform/paths.h), dwFlags 0 only.
// *lpdwSize: the buffer's size in characters on entry, the path's length without the
// terminator on return. ERROR_INSUFFICIENT_BUFFER for a buffer too small, ERROR_ACCESS_DENIED
// for another account's process (unless the caller is root), ERROR_GEN_FAILURE for a process
// that has ended.
BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, PDWORD lpdwSize);

namespace vemto_platform {

// The program file a process runs, held open. Its path may be renamed over or replaced at any
// time; the file held here stays the one the process was started from, so that every check
// made through path() reads the same bytes.
class ProcessImage {
 public:
  ProcessImage() = default;
  ProcessImage(const ProcessImage&) = delete;
  ProcessImage& operator=(const ProcessImage&) = delete;

  // Opens the program file of the process behind an OpenProcess handle. False with the last
  // error set: ERROR_ACCESS_DENIED for another account's process (unless the caller is root),
  // ERROR_GEN_FAILURE for a process that has ended (or whose id another has taken meanwhile).
  bool Open(HANDLE hProcess);
  // A Windows path that names the held file itself; empty until Open succeeded.
  const std::u16string& path() const { return path_; }

 private:
  ScopedFd fd_;
  std::u16string path_;
};

}  // namespace vemto_platform
