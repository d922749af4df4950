/*
 * Implements GetModuleFileNameW for the running program only, reading its Linux path from
 * /proc/self/exe and returning it in Windows form.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/kernel/syserror.h"

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (hModule) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::vector<char> target(4096);
  ssize_t n;
  // readlink does not terminate its result and fills the whole buffer when the buffer is too
  // small, so a full buffer means retrying at double the size.
  while ((n = readlink("/proc/self/exe", target.data(), target.size())) == static_cast<ssize_t>(target.size()))
    target.resize(target.size() * 2);
  if (n < 0) {
    SetLastError(vemto_platform::Win32ErrorFromErrno(errno));
    return 0;
  }
  const std::u16string path = vemto_platform::WindowsPathFromLinux(std::string(target.data(), static_cast<size_t>(n)));
  if (!lpFilename || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Truncated output: an nSize of 5 copies 4 characters plus a terminator and returns 5.
  if (path.size() + 1 > nSize) {
    memcpy(lpFilename, path.data(), (nSize - 1) * sizeof(WCHAR));
    lpFilename[nSize - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  memcpy(lpFilename, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(path.size());
}
