/*
 * Provides environment expansion and the system folders: the Windows folder, the temporary folder
 * and the roaming application data folder. A %NAME% is looked up first among a few fixed system
 * variables, then by exact name in the process environment, then ignoring ASCII case. Profile
 * folders are C:\Users\<account>, except root's, which lies below the Windows folder. GetTempPathW
 * tries to make its folder and answers the path either way; SHGetSpecialFolderPathW makes its
 * folder only when asked and fails if it cannot.
 */
#include "platform/environment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/kernel/syserror.h"
#include "platform/utf.h"

// Declared for the case-insensitive scan of every variable, which getenv cannot do.
extern char** environ;

namespace {

const char16_t kWindowsDir[] = u"C:\\Windows";

struct SystemVariable {
  const char16_t* name;
  const char16_t* value;
};
// These fixed values win over the process environment: a SystemRoot set there is never seen.
const SystemVariable kSystemVariables[] = {
    {u"SystemRoot", kWindowsDir},
    {u"windir", kWindowsDir},
    {u"SystemDrive", u"C:"},
};

// Only ASCII letters are folded; every other character must match exactly.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool LookupVariable(const std::u16string& name, std::u16string* value) {
  for (const auto& v : kSystemVariables) {
    if (EqualNoCase(name, v.name)) {
      *value = v.value;
      return true;
    }
  }
  const std::string narrow = vemto_platform::Utf16ToUtf8(name.data(), name.size());
  // A name holding "=" cannot be an environment name and would split wrongly in the scan, so it is
  // never found.
  if (narrow.find('=') != std::string::npos) return false;
  // The exact name is tried first, so of two variables that differ only in case, the exact one
  // wins; otherwise the first in the environment does.
  if (const char* exact = getenv(narrow.c_str())) {
    *value = vemto_platform::Utf8ToUtf16(exact);
    return true;
  }
  for (char** e = environ; e && *e; ++e) {
    const char* eq = strchr(*e, '=');
    if (!eq) continue;
    if (EqualNoCase(vemto_platform::Utf8ToUtf16(*e, static_cast<size_t>(eq - *e)), name)) {
      *value = vemto_platform::Utf8ToUtf16(eq + 1);
      return true;
    }
  }
  return false;
}

std::u16string AccountName(uid_t uid) {
  // With a fixed 16 KiB buffer, an account whose entry is missing or does not fit is named by its
  // number: uid 1000 gives "1000".
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name)
    return vemto_platform::Utf8ToUtf16(found->pw_name);
  return vemto_platform::Utf8ToUtf16(std::to_string(uid).c_str());
}

// Copies a folder path by the folder functions' size rule: the count without the terminator when
// it fits, else the size needed with the terminator.
DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  // Example: "C:\Windows" (10 characters) with size 10 returns 11 and copies nothing; with size 11
  // it copies and returns 10. A null buffer returns the size needed.
  if (!buffer || size < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
  memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(text.size());
}

}  // namespace

namespace vemto_platform {

std::u16string ProfileDir(uid_t uid) {
  // uid 0 gets the system profile below the Windows folder, not a folder in C:\Users.
  if (uid == 0) return std::u16string(kWindowsDir) + u"\\System32\\config\\systemprofile";
  return u"C:\\Users\\" + AccountName(uid);
}

}  // namespace vemto_platform

DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
  // A null destination is allowed only with nSize 0, as a size query.
  if (!lpSrc || (!lpDst && nSize)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string src(lpSrc);
  std::u16string out;
  out.reserve(src.size());
  size_t i = 0;
  while (i < src.size()) {
    // A "%" begins a reference only when another "%" follows it later.
    size_t end = src[i] == u'%' ? src.find(u'%', i + 1) : std::u16string::npos;
    std::u16string value;
    // end > i + 1 requires a non-empty name, so "%%" is copied one "%" at a time and stays "%%".
    if (end != std::u16string::npos && end > i + 1 && LookupVariable(src.substr(i + 1, end - i - 1), &value)) {
      out += value;
      i = end + 1;
    } else if (end != std::u16string::npos && end > i + 1) {
      // Scanning resumes after the closing "%", which cannot open another reference: in
      // "a%UNSET%X%" the final "%" is plain text.
      out.append(src, i, end + 1 - i);  // an unknown name stays as written
      i = end + 1;
    } else {
      out += src[i++];
    }
  }
  // Unlike CopyOut, the count with the terminator is returned whether or not it fit; a buffer too
  // small is left untouched.
  const DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (nSize >= needed) memcpy(lpDst, out.c_str(), needed * sizeof(WCHAR));
  return needed;
}

namespace {

// C:\Users, where every account makes its own profile folder: root's, open to all and sticky (as
// /tmp), so that no account can remove or rename another's. Root makes it whenever it asks for
// its own temporary folder; only root can.
std::string UsersDir() { return vemto_platform::CDriveDir() + "/Users"; }

// An existing folder is opened up again only when lstat shows a real folder owned by root, never
// one reached through a link; failures are ignored.
void EnsureUsersDir() {
  const std::string users = UsersDir();
  struct stat st;
  if (mkdir(users.c_str(), 01777) == 0 || (lstat(users.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0))
    chmod(users.c_str(), 01777);  // umask narrows the mode mkdir sets
}

// This account's profile folder, C:\Users\<name>, its own and closed to others; false when it
// cannot be made or is not the account's own (a link, or made by another account).
bool EnsureProfileDir(uid_t uid) {
  const std::string users = UsersDir();
  struct stat st;
  // A C:\Users that is not a real root-owned folder is refused, so no account can plant it for
  // another.
  if (lstat(users.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  const std::string profile = users + "/" + vemto_platform::Utf16ToUtf8(AccountName(uid).c_str());
  // A folder already there is accepted here and then checked for its owner.
  if (mkdir(profile.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // lstat makes a link fail S_ISDIR, so a link to a folder elsewhere is refused.
  return lstat(profile.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

}  // namespace

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  // The effective uid chooses the folder, whereas SHGetSpecialFolderPathW below uses
  // ThreadAccountUid.
  const uid_t uid = geteuid();
  const std::u16string path =
      uid == 0 ? std::u16string(kWindowsDir) + u"\\Temp\\" : vemto_platform::ProfileDir(uid) + u"\\AppData\\Local\\Temp\\";
  std::string linuxPath;
  // A missing folder is still the answer, as on Windows.
  if (uid == 0) {
    // Root makes its own temporary folder and then C:\Users; failures are ignored, since the path
    // is the answer either way.
    if (vemto_platform::LinuxPathFromWindows(path.c_str(), &linuxPath, nullptr))
      vemto_platform::EnsurePrivateDir(linuxPath, 0700);
    EnsureUsersDir();
  } else if (EnsureProfileDir(uid) && vemto_platform::LinuxPathFromWindows(path.c_str(), &linuxPath, nullptr)) {
    vemto_platform::EnsurePrivateDir(linuxPath, 0700);
  }
  return CopyOut(path, lpBuffer, nBufferLength);
}

UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) { return CopyOut(kWindowsDir, lpBuffer, uSize); }

UINT GetSystemWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) { return CopyOut(kWindowsDir, lpBuffer, uSize); }

BOOL SHGetSpecialFolderPathW(HWND, LPWSTR pszPath, int csidl, BOOL fCreate) {
  if (!pszPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // CSIDL_FLAG_CREATE asks for creation like fCreate, and is cleared before the folder is
  // compared.
  if (csidl & CSIDL_FLAG_CREATE) fCreate = TRUE;
  csidl &= ~CSIDL_FLAG_CREATE;
  // CSIDL_APPDATA is the only folder answered.
  if (csidl != CSIDL_APPDATA) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string path = vemto_platform::ProfileDir(vemto_platform::ThreadAccountUid()) + u"\\AppData\\Roaming";
  // The caller's buffer is taken to hold MAX_PATH characters, so a longer path fails rather than
  // overrun it.
  if (path.size() + 1 > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  if (fCreate) {
    std::string linuxPath;
    DWORD error = 0;
    if (!vemto_platform::LinuxPathFromWindows(path.c_str(), &linuxPath, &error)) {
      SetLastError(error);
      return FALSE;
    }
    if (!vemto_platform::EnsurePrivateDir(linuxPath, 0700)) {
      // When EnsurePrivateDir leaves errno at 0, ERROR_ACCESS_DENIED is reported.
      SetLastError(errno ? vemto_platform::Win32ErrorFromErrno(errno) : ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  memcpy(pszPath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return TRUE;
}
