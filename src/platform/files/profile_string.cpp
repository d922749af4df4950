// GetPrivateProfileStringW and WritePrivateProfileStringW over the INI text of profile_ini.h.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/scoped_fd.h"
#include "platform/utf.h"
#include "platform/files/profile_ini.h"
#include "platform/kernel/syserror.h"

namespace vemto_platform {
namespace {

// One writer at a time in the process: a read-modify-write of one file must not lose another's.
std::mutex& ProfileLock() {
  // A function-local static, so it is built once on first use. Readers hold it only while reading
  // the file and parse after letting go.
  static std::mutex lock;
  return lock;
}

// The file's text; false with the Windows error when it cannot be read.
bool ReadText(const std::string& path, std::string* text, DWORD* error) {
  ScopedFd fd(RetryOnEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) {
    *error = Win32ErrorForPath(errno, path);
    return false;
  }
  text->clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) {
      *error = Win32ErrorFromErrno(errno);
      return false;
    }
    // A read of zero bytes is the end of the file, and by then the whole text has been appended.
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
  }
}

// Replaces the file whole: the new text goes into a file beside it, which is then renamed over it,
// with the old file's permissions (a new file gets the usual ones under the umask).
DWORD ReplaceText(const std::string& path, const std::string& text) {
  struct stat old;
  mode_t mode;
  if (stat(path.c_str(), &old) == 0) {
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    mode = old.st_mode & 07777;
  } else {
    // umask can be read only by setting it, so it is set and at once restored. With a mask of 022,
    // a new file gets 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  // The temporary file sits in the same directory, so the rename stays within one file system and
  // replaces the file in one step. mkostemp fills in the six X's.
  std::string temp = path + ".XXXXXX";
  ScopedFd fd(mkostemp(&temp[0], O_CLOEXEC));
  if (!fd.valid()) return Win32ErrorForPath(errno, path);
  DWORD error = ERROR_SUCCESS;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done until all are written or
  // one write fails.
  while (done < text.size() && error == ERROR_SUCCESS) {
    const ssize_t n = RetryOnEintr([&] { return write(fd.get(), text.data() + done, text.size() - done); });
    if (n < 0)
      error = Win32ErrorFromErrno(errno);
    else
      done += static_cast<size_t>(n);
  }
  // mkostemp makes the file with its own permissions, so the wanted mode is set here.
  if (error == ERROR_SUCCESS && fchmod(fd.get(), mode) != 0) error = Win32ErrorFromErrno(errno);
  // fsync comes before the rename, so the file that takes the path's place already holds its data.
  if (error == ERROR_SUCCESS && fsync(fd.get()) != 0) error = Win32ErrorFromErrno(errno);
  fd.reset();
  if (error == ERROR_SUCCESS && rename(temp.c_str(), path.c_str()) != 0) error = Win32ErrorFromErrno(errno);
  // On any failure the temporary file is removed, and the original stays as it was.
  if (error != ERROR_SUCCESS) unlink(temp.c_str());
  return error;
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Copies a value into the caller's buffer, cut to nSize - 1 characters.
DWORD CopyValue(const std::u16string& value, LPWSTR out, DWORD nSize) {
  // nSize must be at least 1, which GetPrivateProfileStringW ensures. "0123456789" with nSize 5
  // gives "0123" and returns 4.
  const size_t n = value.size() < nSize - 1 ? value.size() : nSize - 1;
  value.copy(out, n);
  out[n] = 0;
  return static_cast<DWORD>(n);
}

// Copies a list of names, each with its zero, and the final zero; a list too long is cut and
// still ends with two zeros.
DWORD CopyList(const std::vector<std::string>& names, LPWSTR out, DWORD nSize) {
  std::u16string list;
  for (const std::string& name : names) {
    list += Utf8ToUtf16(name.data(), name.size());
    list += u'\0';
  }
  // Each name's zero is already in list, so only the final zero needs room. Main and Other Section
  // make 19 characters and fit in 20.
  if (list.size() + 1 <= nSize) {
    list.copy(out, list.size());
    out[list.size()] = 0;
    return static_cast<DWORD>(list.size());
  }
  // Only nSize 1 reaches here from GetPrivateProfileStringW, and that holds a single zero.
  if (nSize < 2) {
    out[0] = 0;
    return 0;
  }
  // With nSize 8, the 19-character list is cut to "Main\0O", followed by two zeros, and 6 is
  // returned.
  list.copy(out, nSize - 2);
  out[nSize - 2] = 0;
  out[nSize - 1] = 0;
  return nSize - 2;
}

std::u16string DefaultValue(LPCWSTR lpDefault) {
  // Only trailing blanks and tabs go: "def  " gives "def", while leading blanks stay.
  std::u16string value = lpDefault ? std::u16string(lpDefault) : std::u16string();
  while (!value.empty() && (value.back() == u' ' || value.back() == u'\t')) value.pop_back();
  return value;
}


// Whether a name or value would end its line or its name early, and so change what the file says.
bool SectionRefused(const std::string& section) { return HasLineBreak(section) || section.find(']') != std::string::npos; }
// An empty or all-blank key is refused. A key whose first non-blank is '[' or ';' would read back
// as a header or a comment, and an '=' would move the split between name and value.
bool KeyRefused(const std::string& key) {
  const size_t first = key.find_first_not_of(" \t");
  return first == std::string::npos || key[first] == '[' || key[first] == ';' || HasLineBreak(key) ||
         key.find('=') != std::string::npos;
}

// Reads the file (a missing one is empty), lets `change` edit it and replaces it when the text
// changed; ERROR_SUCCESS or the error.
template <typename Change>
DWORD UpdateFile(LPCWSTR lpFileName, Change change) {
  std::string path;
  DWORD error = ERROR_SUCCESS;
  // The path is converted before the lock is taken.
  if (!LinuxPathFromWindows(lpFileName, &path, &error)) return error;
  // The lock is held from the read to the rename, so a second writer's change is made on the first
  // writer's result.
  std::lock_guard<std::mutex> guard(ProfileLock());
  std::string text;
  if (!ReadText(path, &text, &error)) {
    // A missing file reads as empty text, and any other read error leaves the file alone.
    if (error != ERROR_FILE_NOT_FOUND) return error;
    text.clear();
  }
  IniFile file = IniFile::Parse(text);
  change(file);
  const std::string updated = file.Text();
  // Unchanged text writes nothing, so removing a key from a missing file creates no file.
  return updated == text ? ERROR_SUCCESS : ReplaceText(path, updated);
}

}  // namespace
}  // namespace vemto_platform

DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault, LPWSTR lpReturnedString,
                               DWORD nSize, LPCWSTR lpFileName) {
  using namespace vemto_platform;
  // A missing or empty buffer is refused before anything is written to it.
  if (!lpReturnedString || nSize == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string path;
  DWORD error = ERROR_SUCCESS;
  // A null file name, or one with no Linux path, still copies the default, with the failure as the
  // last error.
  if (!lpFileName || !LinuxPathFromWindows(lpFileName, &path, &error)) {
    SetLastError(lpFileName ? error : ERROR_INVALID_PARAMETER);
    return CopyValue(DefaultValue(lpDefault), lpReturnedString, nSize);
  }
  std::string text;
  {
    // Only the read is done under the lock, and parsing happens after it is released.
    std::lock_guard<std::mutex> guard(ProfileLock());
    if (!ReadText(path, &text, &error)) {
      const DWORD copied = CopyValue(DefaultValue(lpDefault), lpReturnedString, nSize);
      SetLastError(error);
      return copied;
    }
  }
  const IniFile file = IniFile::Parse(text);
  // A null section asks for the section names, which succeeds even when there are none.
  if (!lpAppName) {
    SetLastError(ERROR_SUCCESS);
    return CopyList(file.Sections(), lpReturnedString, nSize);
  }
  const std::string section = Utf16ToUtf8(lpAppName);
  if (!lpKeyName) {
    // For a missing section, the call falls through to the default.
    if (file.HasSection(section)) {
      SetLastError(ERROR_SUCCESS);
      return CopyList(file.Keys(section), lpReturnedString, nSize);
    }
  } else {
    std::string value;
    if (file.Get(section, Utf16ToUtf8(lpKeyName), &value)) {
      SetLastError(ERROR_SUCCESS);
      return CopyValue(Utf8ToUtf16(value.data(), value.size()), lpReturnedString, nSize);
    }
  }
  // A missing key or section gives the default and ERROR_FILE_NOT_FOUND, as a missing file does.
  const DWORD copied = CopyValue(DefaultValue(lpDefault), lpReturnedString, nSize);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return copied;
}

BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName) {
  using namespace vemto_platform;
  // A null key deletes the section and a null string deletes the key, but the section and the file
  // must always be given.
  if (!lpAppName || !lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string section = Utf16ToUtf8(lpAppName);
  const std::string key = lpKeyName ? Utf16ToUtf8(lpKeyName) : std::string();
  const std::string value = lpString ? Utf16ToUtf8(lpString) : std::string();
  // Everything is checked before the file is read, so a refused call leaves it unchanged byte for
  // byte. The key is checked only when one was given.
  if (SectionRefused(section) || (lpKeyName && KeyRefused(key)) || HasLineBreak(value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD error = UpdateFile(lpFileName, [&](IniFile& file) {
    if (!lpKeyName)
      file.RemoveSection(section);
    else
      file.Set(section, key, lpString ? &value : nullptr);
  });
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

namespace vemto_platform {

bool ReadPrivateProfileSection(LPCWSTR file, LPCWSTR section, std::vector<std::pair<std::u16string, std::u16string>>* keys,
                               DWORD* error) {
  std::string path;
  // On these errors *keys is left as it was; it is cleared only once the section is found.
  if (!file || !section || !keys) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  if (!LinuxPathFromWindows(file, &path, error)) return false;
  std::string text;
  {
    std::lock_guard<std::mutex> guard(ProfileLock());
    if (!ReadText(path, &text, error)) return false;
  }
  const IniFile ini = IniFile::Parse(text);
  const std::string name = Utf16ToUtf8(section);
  if (!ini.HasSection(name)) {
    *error = ERROR_NOT_FOUND;
    return false;
  }
  keys->clear();
  // Each key appears once, with the value from its first line across repeated sections.
  for (const std::string& key : ini.Keys(name)) {
    std::string value;
    ini.Get(name, key, &value);
    keys->emplace_back(Utf8ToUtf16(key.data(), key.size()), Utf8ToUtf16(value.data(), value.size()));
  }
  *error = ERROR_SUCCESS;
  return true;
}

DWORD WritePrivateProfileKeys(LPCWSTR file, LPCWSTR section,
                              const std::vector<std::pair<std::u16string, std::u16string>>& keys) {
  if (!file || !section) return ERROR_INVALID_PARAMETER;
  const std::string name = Utf16ToUtf8(section);
  if (SectionRefused(name)) return ERROR_INVALID_PARAMETER;
  std::vector<std::pair<std::string, std::string>> lines;
  // Every pair is converted and checked before the file is touched, so one refused pair means none
  // of them is written.
  for (const auto& [key, value] : keys) {
    lines.emplace_back(Utf16ToUtf8(key.data(), key.size()), Utf16ToUtf8(value.data(), value.size()));
    if (KeyRefused(lines.back().first) || HasLineBreak(lines.back().second)) return ERROR_INVALID_PARAMETER;
  }
  // All pairs are set in one edit, so the file is read and replaced once.
  return UpdateFile(file, [&](IniFile& ini) {
    for (const auto& [key, value] : lines) ini.Set(name, key, &value);
  });
}

}  // namespace vemto_platform
