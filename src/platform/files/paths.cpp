/*
 * Translates between Windows paths and Linux paths under a configurable root, and creates and
 * checks folders. The root comes from VEMTO_ROOT; the C: drive lives in a folder below it, and Z:
 * is the Linux root. LinuxPathFromWindows resolves "." and ".." itself, so a path cannot climb
 * above its drive's folder, or above the working folder for a relative path. WindowsPathFromLinux
 * maps back by prefix. EnsurePrivateDir and IsPrivateFolder create and check folders that only
 * this account may reach.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/errors.h"
#include "platform/utf.h"

namespace vemto_platform {

std::string RootDir() {
  const char* env = std::getenv("VEMTO_ROOT");
  // Trailing slashes are stripped, so the default "/" becomes "" and RootPath("var/lib/vemto/c")
  // gives "/var/lib/vemto/c".
  std::string root = env && *env ? env : "/";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string RootPath(const std::string& rel) {
  size_t start = 0;
  while (start < rel.size() && rel[start] == '/') ++start;
  return RootDir() + "/" + rel.substr(start);
}

// Creates the path and any missing parents with the given mode, recursing on the part before the
// last slash. Returns false when something on the way exists but is not a folder.
bool EnsureDir(const std::string& path, mode_t mode) {
  if (path.empty()) return true;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !EnsureDir(path.substr(0, slash), mode)) return false;
  if (mkdir(path.c_str(), mode) == 0) return true;
  // EEXIST means another process made it meanwhile, which counts as success if it is a folder.
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vemto_platform

namespace vemto_platform {

std::string CDriveDir() { return RootPath("var/lib/vemto/c"); }

namespace {

bool IsSep(WCHAR c) { return c == u'\\' || c == u'/'; }

bool IsBadNameChar(char16_t c) {
  return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*';
}

// Resolves "." and ".." among the components of `rest`; false when ".." climbs above the start.
bool Components(const std::u16string& rest, std::vector<std::u16string>* parts, DWORD* error) {
  size_t i = 0;
  // The loop runs one past the end so the last component is handled. Empty components from doubled
  // or trailing separators are skipped.
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    std::u16string part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // A ".." with nothing to pop would leave the base, as in "C:\a\..\..\b".
      if (parts->empty()) {
        *error = ERROR_BAD_PATHNAME;
        return false;
      }
      parts->pop_back();
      continue;
    }
    for (char16_t c : part) {
      // ':' is among the refused characters, so stream names like "b:stream" fail; the drive's own
      // colon was removed before this point.
      if (IsBadNameChar(c)) {
        *error = ERROR_INVALID_NAME;
        return false;
      }
    }
    parts->push_back(part);
  }
  return true;
}

std::string Join(std::string base, const std::vector<std::u16string>& parts) {
  for (const auto& p : parts) {
    if (base.empty() || base.back() != '/') base += '/';
    base += Utf16ToUtf8(p.data(), p.size());
  }
  // Only an empty base with no parts reaches the "/" branch, which gives the Linux root.
  return base.empty() ? "/" : base;
}

}  // namespace

bool LinuxPathFromWindows(const WCHAR* path, std::string* linuxPath, DWORD* error) {
  DWORD ignored = 0;
  if (!error) error = &ignored;
  // A null error pointer is allowed, since errors then go to a local variable. The output is
  // written only on success.
  if (!path || !linuxPath || !*path) {
    *error = path && !*path ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER;
    return false;
  }
  std::u16string p(path);
  if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && p[2] == u'?' && IsSep(p[3])) {
    p = p.substr(4);
    if (p.size() < 2 || p[1] != u':') {  // only "\\?\X:\..." names a local file
      *error = (p.size() >= 4 && (p[0] | 0x20) == u'u' && (p[1] | 0x20) == u'n' && (p[2] | 0x20) == u'c' && IsSep(p[3]))
                   ? ERROR_BAD_NETPATH
                   : ERROR_INVALID_NAME;
      return false;
    }
  }
  // Any other form that starts with two separators is a network share or, when followed by a dot,
  // a device; neither names a local file.
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    *error = (p.size() >= 3 && p[2] == u'.') ? ERROR_FILE_NOT_FOUND : ERROR_BAD_NETPATH;
    return false;
  }
  std::string base;
  std::u16string rest;
  if (p.size() >= 2 && p[1] == u':') {
    // OR-ing 0x20 lowercases an ASCII letter, so "c:" and "C:" match.
    char16_t drive = p[0] | 0x20;
    if (drive == u'c') {
      base = CDriveDir();
    } else if (drive == u'z') {
      base = "/";
    } else {
      *error = ERROR_PATH_NOT_FOUND;
      return false;
    }
    rest = p.substr(2);
  } else if (IsSep(p[0])) {
    base = CDriveDir();
    rest = p;
  } else {
    // Relative paths resolve against the process's working folder, and ".." still cannot climb
    // above it.
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) {
      *error = ERROR_PATH_NOT_FOUND;
      return false;
    }
    base = cwd;
    free(cwd);
    rest = p;
  }
  std::vector<std::u16string> parts;
  if (!Components(rest, &parts, error)) return false;
  *linuxPath = Join(base, parts);
  return true;
}

std::u16string WindowsPathFromLinux(const std::string& linuxPath) {
  const std::string c = CDriveDir();
  std::u16string out;
  std::string rest;
  // The prefix must end on a component boundary, so a sibling folder whose name only begins with
  // the C: folder's name is not on C:.
  if (linuxPath.compare(0, c.size(), c) == 0 && (linuxPath.size() == c.size() || linuxPath[c.size()] == '/')) {
    out = u"C:";
    rest = linuxPath.substr(c.size());
  } else {
    out = u"Z:";
    rest = linuxPath;
  }
  // The drive's own folder maps to "C:\".
  if (rest.empty()) rest = "/";
  for (char& ch : rest)
    if (ch == '/') ch = '\\';
  return out + Utf8ToUtf16(rest.c_str());
}

bool EnsurePrivateDir(const std::string& path, mode_t mode) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !EnsureDir(path.substr(0, slash), 0755)) return false;
  if (mkdir(path.c_str(), mode) == 0) return chmod(path.c_str(), mode) == 0;  // umask may have narrowed it
  struct stat st;
  if (errno != EEXIST || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // lstat makes a link in place of the folder fail. An existing folder owned by this account has
  // its mode reset when the mode differs.
  if (st.st_uid == geteuid() && (st.st_mode & 07777) != mode) return chmod(path.c_str(), mode) == 0;
  return true;
}

bool IsPrivateFolder(const std::string& linuxPath) {
  // Checks every folder from the first one below the root down to the target with lstat, so a link
  // anywhere on the way fails. For "/tmp/x/", "/tmp" is checked as a parent, then "/tmp/x" as the
  // target, with the trailing slash counting as the end.
  if (linuxPath.empty() || linuxPath[0] != '/') return false;
  const uid_t self = geteuid();
  std::string path;
  size_t start = 0;
  for (;;) {
    const size_t slash = linuxPath.find('/', start + 1);
    path = linuxPath.substr(0, slash == std::string::npos ? linuxPath.size() : slash);
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) path = "/";
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const bool last = slash == std::string::npos || slash + 1 >= linuxPath.size();
    // The target must belong to this account and be closed to group and others.
    if (last) return st.st_uid == self && (st.st_mode & 077) == 0;
    // A parent must belong to root or this account. If others may write to it, it must be sticky,
    // so that nobody else can rename the path away.
    if (st.st_uid != 0 && st.st_uid != self) return false;
    if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)) return false;
    start = slash;
  }
}

bool IsPrivateFolder(const WCHAR* windowsPath) {
  std::string linuxPath;
  DWORD error = 0;
  return windowsPath && LinuxPathFromWindows(windowsPath, &linuxPath, &error) && IsPrivateFolder(linuxPath);
}

}  // namespace vemto_platform
