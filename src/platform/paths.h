// Where the system's files live: everything under one root, VEMTO_ROOT (default "/"),
// so that each test can run in a root of its own.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/types.h"

namespace vemto_platform {

// The root folder, without a trailing slash ("" for "/").
std::string RootDir();
// rel is a path below the root, such as "var/lib/vemto/registry".
std::string RootPath(const std::string& rel);
// Creates the folder and its missing parents with the given mode; true when it exists afterwards.
bool EnsureDir(const std::string& path, mode_t mode);

// Windows paths in the programs name files through two drives:
//   C:  the folder var/lib/vemto/c below the root (the system's own Windows drive);
//   Z:  the host's file system from "/", which names files outside the C: drive, such as the
//       programs themselves when they run from a build tree.
// "\" and "/" both separate components; "." components are dropped and ".." takes one back,
// but never above the drive (nor above the current folder for a relative path, which is taken
// relative to the process's current folder). Names are case-sensitive, as on Linux.

// The C: drive's folder on Linux.
std::string CDriveDir();
// The Linux path of a Windows path; false with the Windows error in *error (ERROR_INVALID_NAME,
// ERROR_BAD_PATHNAME for a ".." above the drive, ERROR_PATH_NOT_FOUND for an unknown drive,
// ERROR_BAD_NETPATH for a network path, ERROR_FILE_NOT_FOUND for a device path).
bool LinuxPathFromWindows(const WCHAR* path, std::string* linuxPath, DWORD* error);
// The Windows path of an absolute Linux path: on C: when it lies below the C: drive's folder,
// else on Z:.
std::u16string WindowsPathFromLinux(const std::string& linuxPath);
// Creates the folder and its missing parents (parents 0755, the folder itself `mode`); when the
// folder already exists its mode is set to `mode` as long as it is this account's own.
bool EnsurePrivateDir(const std::string& path, mode_t mode);

// Whether a file in the folder is safe from other accounts: the folder is a real folder (no link)
// that belongs to this account and that no other account may enter, and no folder on the way to it
// is a link or may be changed by another account (root's folders and this account's only,
// without write rights for others unless sticky).
bool IsPrivateFolder(const std::string& linuxPath);
// The same for a Windows path.
bool IsPrivateFolder(const WCHAR* windowsPath);

}  // namespace vemto_platform
