// Where the system's files live: everything under one root, VEMTO_ROOT (default "/"),
// so that each test can run in a root of its own.
#pragma once

#include <sys/types.h>

#include <string>

namespace vemto_platform {

// The root folder, without a trailing slash ("" for "/").
std::string RootDir();
// rel is a path below the root, such as "var/lib/vemto/registry".
std::string RootPath(const std::string& rel);
// Creates the folder and its missing parents with the given mode; true when it exists afterwards.
bool EnsureDir(const std::string& path, mode_t mode);

}  // namespace vemto_platform
