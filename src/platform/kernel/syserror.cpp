/*
 * Translates a failed Linux call's errno into the Windows error code a Windows API caller expects,
 * with a path-aware variant that tells a missing file from a missing parent folder.
 */
#include "platform/kernel/syserror.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/errors.h"

namespace vemto_platform {

DWORD Win32ErrorFromErrno(int err) {
  // Several errnos fold into one Windows code; for example EACCES, EPERM, EROFS and EISDIR all
  // become access denied. Zero is success, and EIO and anything unlisted become the general
  // failure code.
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EIO:
      return ERROR_GEN_FAILURE;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

DWORD Win32ErrorForPath(int err, const std::string& linuxPath) {
  // ENOENT alone needs the path: if the part before the last slash cannot be stat'ed, the folder
  // is taken as missing. For "/a/b/c" with no "/a/b" the result is path-not-found; with "/a/b"
  // present it is file-not-found. A name with no slash, or one directly under "/", always gives
  // file-not-found, and any stat failure counts as a missing folder.
  if (err == ENOENT) {
    const size_t slash = linuxPath.find_last_of('/');
    struct stat st;
    if (slash != std::string::npos && slash > 0 && stat(linuxPath.substr(0, slash).c_str(), &st) != 0)
      return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
  }
  return Win32ErrorFromErrno(err);
}

}  // namespace vemto_platform
