/*
 * Builds paths below one root folder, taken from VEMTO_ROOT, and creates folders together with
 * their missing parents.
 */
#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace vemto_platform {

std::string RootDir() {
  const char* env = std::getenv("VEMTO_ROOT");
  // Unset or empty gives "/"; trailing slashes are then stripped, so "/" becomes "" and "/tmp/r/"
  // becomes "/tmp/r".
  std::string root = env && *env ? env : "/";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string RootPath(const std::string& rel) {
  size_t start = 0;
  while (start < rel.size() && rel[start] == '/') ++start;
  return RootDir() + "/" + rel.substr(start);
}

bool EnsureDir(const std::string& path, mode_t mode) {
  if (path.empty()) return true;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  // Parents are made first, the deepest one last; slash > 0 stops the recursion at the leading
  // "/".
  if (slash != std::string::npos && slash > 0 && !EnsureDir(path.substr(0, slash), mode)) return false;
  if (mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vemto_platform
