/*
 * Implements a set of Win32 file calls on top of POSIX descriptors. CreateFileW maps the Windows
 * path to a Linux path and opens it according to the creation disposition. It then stores the
 * descriptor, together with its read and write rights, as a FileObject in the handle table.
 * ReadFile, WriteFile and GetFileSize look that object up again by handle. The path-only calls
 * (attributes, folders, delete, copy and temporary names) map the path and call the matching POSIX
 * function directly, reporting failures through SetLastError.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/scoped_fd.h"
#include "platform/sync.h"
#include "platform/kernel/syserror.h"

namespace {

using vemto_platform::RetryOnEintr;
using vemto_platform::ScopedFd;

// Kernel object for an open file: it owns the descriptor, which closes with the object, and
// records which directions the handle was opened for. Files are never waitable, so the wait
// methods report not signalled and no descriptor to poll.
class FileObject : public vemto_platform::KernelObject {
 public:
  FileObject(ScopedFd fd, bool canRead, bool canWrite) : fd_(std::move(fd)), canRead_(canRead), canWrite_(canWrite) {}
  bool Waitable() const override { return false; }
  bool IsSignalled(DWORD) override { return false; }
  int WaitFd() const override { return -1; }
  int fd() const { return fd_.get(); }
  bool canRead() const { return canRead_; }
  bool canWrite() const { return canWrite_; }

 private:
  ScopedFd fd_;
  // Fixed at creation from the desired access and checked by FileForIo on every transfer. A handle
  // opened with neither right still holds an O_RDONLY descriptor, so these flags, not the
  // descriptor, decide what is allowed.
  bool canRead_;
  bool canWrite_;
};

// The file behind a handle for a synchronous read or write, after the checks both share;
// null with the last error set when the call cannot go on. Clears the count.
std::shared_ptr<FileObject> FileForIo(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD count, LPOVERLAPPED overlapped,
                                      bool write) {
  // The handle is resolved before the arguments are checked, so a bad handle reports its own error
  // even when the arguments are bad too.
  auto file = vemto_platform::LookupHandleForCall<FileObject>(h);
  if (!file) return nullptr;
  // Overlapped I/O is refused, and a null buffer is accepted only for a zero-byte transfer.
  if (overlapped || !count || (!buffer && size)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  *count = 0;
  // This check comes after the count is cleared, so a call refused for access rights still leaves
  // zero in the caller's count.
  if (!(write ? file->canWrite() : file->canRead())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return file;
}

// On failure the mapper's error code becomes the last error, so callers only need to return.
bool MapPath(LPCWSTR path, std::string* out) {
  DWORD error = 0;
  if (vemto_platform::LinuxPathFromWindows(path, out, &error)) return true;
  SetLastError(error);
  return false;
}

DWORD ErrorFor(int err, const std::string& path) { return vemto_platform::Win32ErrorForPath(err, path); }

// Returns false so that path calls can end with return FailWith(errno, path).
bool FailWith(int err, const std::string& path) {
  SetLastError(ErrorFor(err, path));
  return false;
}

// Opens by the Windows creation disposition; *existed tells whether the file was there before.
int OpenByDisposition(const std::string& path, int accessFlags, DWORD disposition, bool* existed) {
  // O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY stops a terminal
  // device from becoming the controlling terminal.
  const int base = accessFlags | O_CLOEXEC | O_NOCTTY;
  // Only the OPEN_ALWAYS and CREATE_ALWAYS race reaches a second pass; every other case returns in
  // the first pass. After 100 lost races the call gives up with EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = -1;
    switch (disposition) {
      case CREATE_NEW:
        *existed = false;
        // O_EXCL makes this fail with EEXIST when the name exists, which CreateFileW turns into
        // ERROR_FILE_EXISTS. The 0666 mode is narrowed by the umask.
        return open(path.c_str(), base | O_CREAT | O_EXCL, 0666);
      case OPEN_EXISTING:
        *existed = true;
        return open(path.c_str(), base);
      case TRUNCATE_EXISTING:
        *existed = true;
        return open(path.c_str(), base | O_TRUNC);
      case OPEN_ALWAYS:
      case CREATE_ALWAYS:
        // The file is first tried as existing, truncated for CREATE_ALWAYS. Only ENOENT leads on
        // to creating it; other errors, such as EACCES, return at once.
        fd = open(path.c_str(), base | (disposition == CREATE_ALWAYS ? O_TRUNC : 0));
        if (fd >= 0 || errno != ENOENT) {
          *existed = true;
          return fd;
        }
        // The create is exclusive so that a file made between the two opens is not reported as
        // new. EEXIST here means exactly that, and the loop retries the first open.
        fd = open(path.c_str(), base | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST) {
          *existed = false;
          return fd;
        }
        break;  // made by someone else meanwhile: open it as existing
      default:
        errno = EINVAL;
        return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

// Share mode, security attributes and template handle are accepted but unused.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE) {
  std::string path;
  if (!MapPath(lpFileName, &path)) return INVALID_HANDLE_VALUE;
  if (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
  }
  // Relies on the five Win32 dispositions being the consecutive values from CREATE_NEW to
  // TRUNCATE_EXISTING.
  if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // FILE_READ_DATA and FILE_WRITE_DATA count like their generic forms. A request with neither
  // right opens O_RDONLY, but the handle then refuses both ReadFile and WriteFile.
  const bool all = (dwDesiredAccess & GENERIC_ALL) != 0;
  const bool canRead = all || (dwDesiredAccess & (GENERIC_READ | FILE_READ_DATA));
  const bool canWrite = all || (dwDesiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA));
  // Truncation requires write access, and the request is refused before anything is opened.
  if (!canWrite && (dwCreationDisposition == TRUNCATE_EXISTING)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  bool existed = false;
  ScopedFd fd(OpenByDisposition(path, canWrite ? (canRead ? O_RDWR : O_WRONLY) : O_RDONLY, dwCreationDisposition,
                                &existed));
  if (!fd) {
    // errno is saved before SetLastError or ErrorFor can run other calls. EEXIST only comes from
    // the exclusive creates or the exhausted retry loop, so it maps to ERROR_FILE_EXISTS whatever
    // the path.
    const int err = errno;
    SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : ErrorFor(err, path));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  // Linux lets O_RDONLY open a folder, so folders are refused here unless
  // FILE_FLAG_BACKUP_SEMANTICS asks for them. A failed fstat is reported the same way.
  if (fstat(fd.get(), &st) != 0 || (S_ISDIR(st.st_mode) && !(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = vemto_platform::NewHandle(std::make_shared<FileObject>(std::move(fd), canRead, canWrite));
  if (!h) return INVALID_HANDLE_VALUE;  // the handle table set the error and the object closed fd
  // Only the two dispositions that may either open or create report ERROR_ALREADY_EXISTS. Every
  // successful call sets the last error, so no stale code is left behind.
  const bool reportsExisting = dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS;
  SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  auto file = FileForIo(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped, false);
  if (!file) return FALSE;
  // A short read is returned as it is, and zero bytes with TRUE marks the end of the file. The
  // count fits a DWORD because read returns at most the DWORD count asked for.
  const ssize_t n = RetryOnEintr([&] { return read(file->fd(), lpBuffer, nNumberOfBytesToRead); });
  if (n < 0) {
    SetLastError(vemto_platform::Win32ErrorFromErrno(errno));
    return FALSE;
  }
  *lpNumberOfBytesRead = static_cast<DWORD>(n);
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto file = vemto_platform::LookupHandleForCall<FileObject>(hFile);
  if (!file) return INVALID_FILE_SIZE;
  struct stat st {};
  if (fstat(file->fd(), &st) != 0) {
    SetLastError(vemto_platform::Win32ErrorFromErrno(errno));
    return INVALID_FILE_SIZE;
  }
  // The 64-bit size is split into a low and a high 32-bit word. For example, a 5 GiB file
  // (0x140000000) returns 0x40000000 with 1 in the high word.
  const auto size = static_cast<unsigned long long>(st.st_size);
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  // The last error is cleared on success so that a caller can tell a real low word of 0xFFFFFFFF
  // from INVALID_FILE_SIZE.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
  auto file = FileForIo(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped, true);
  if (!file) return FALSE;
  const auto* p = static_cast<const char*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToWrite) {  // a synchronous write completes in full or fails
    const ssize_t n = RetryOnEintr([&] { return write(file->fd(), p + done, nNumberOfBytesToWrite - done); });
    // A write that returns 0 makes no progress, so it becomes ERROR_WRITE_FAULT instead of looping
    // forever. The count still reports the bytes written before the failure.
    if (n <= 0) {
      *lpNumberOfBytesWritten = done;
      SetLastError(n < 0 ? vemto_platform::Win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT);
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  *lpNumberOfBytesWritten = done;
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  std::string path;
  if (!MapPath(lpFileName, &path)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    FailWith(errno, path);
    return INVALID_FILE_ATTRIBUTES;
  }
  // Anything that is not a folder is reported as FILE_ATTRIBUTE_ARCHIVE. stat follows links, so a
  // link reports its target.
  DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  // A file is read-only only when no write bit is set for owner, group or others. Mode 0444 is
  // read-only, 0644 is not.
  if (!(st.st_mode & 0222)) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  std::string path;
  if (!MapPath(lpPathName, &path)) return FALSE;
  if (mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    // ENOENT means a parent folder is missing, which becomes ERROR_PATH_NOT_FOUND rather than file
    // not found. The 0777 mode is narrowed by the umask.
    SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : vemto_platform::Win32ErrorFromErrno(err));
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  std::string path;
  if (!MapPath(lpFileName, &path)) return FALSE;
  // unlink refuses folders; the tests expect that to come back as ERROR_ACCESS_DENIED.
  if (unlink(path.c_str()) != 0) return FailWith(errno, path);
  return TRUE;
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  std::string from, to;
  if (!MapPath(lpExistingFileName, &from) || !MapPath(lpNewFileName, &to)) return FALSE;
  // The source is opened and checked before the destination is touched, so a missing source leaves
  // the destination as it was.
  ScopedFd in(RetryOnEintr([&] { return open(from.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!in) return FailWith(errno, from);
  struct stat src, dst;
  if (fstat(in.get(), &src) != 0 || S_ISDIR(src.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Copying a file onto itself would truncate the source before it is read.
  if (stat(to.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  ScopedFd out(RetryOnEintr([&] {
    // The new file gets the source's permission bits, narrowed by the umask when the file is
    // created. bFailIfExists selects O_EXCL, so an existing target fails with EEXIST; otherwise
    // O_TRUNC discards its old content.
    return open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (bFailIfExists ? O_EXCL : O_TRUNC), src.st_mode & 0777);
  }));
  if (!out) {
    const int err = errno;
    SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : ErrorFor(err, to));
    return FALSE;
  }
  // Each 64 KiB chunk is written in full, looping over short writes, before the next read.
  char buf[65536];
  DWORD error = ERROR_SUCCESS;
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return read(in.get(), buf, sizeof(buf)); });
    if (n < 0) {
      // The read errno is not translated: every read failure becomes ERROR_READ_FAULT.
      error = ERROR_READ_FAULT;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = RetryOnEintr([&] { return write(out.get(), buf + done, static_cast<size_t>(n - done)); });
      if (w <= 0) {
        error = w < 0 ? vemto_platform::Win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT;
        break;
      }
      done += w;
    }
    if (error != ERROR_SUCCESS) break;
  }
  // The source is closed first. Closing the destination can report a deferred write error, which
  // is used only when nothing failed earlier.
  in.reset();
  if (out.Close() != 0 && error == ERROR_SUCCESS) error = vemto_platform::Win32ErrorFromErrno(errno);
  if (error != ERROR_SUCCESS) {
    unlink(to.c_str());  // no half copy under the new name
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName) {
  if (!lpPathName || !lpTempFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string dir;
  if (!MapPath(lpPathName, &dir)) return 0;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return 0;
  }
  // The name is built from the caller's Windows path, not the mapped Linux path, so it comes back
  // in the caller's form.
  std::u16string base(lpPathName);
  // A separator is added unless one is already there: "C:" with the prefix "ab" gives the base
  // "C:\ab".
  if (!base.empty() && base.back() != u'\\' && base.back() != u'/') base += u'\\';
  // Only the first three characters of the prefix are used, so "vemtopac" gives "vem".
  if (lpPrefixString) base += std::u16string(lpPrefixString).substr(0, 3);

  auto nameFor = [&](UINT number) {
    char hex[16];
    // The number is written in uppercase hex without leading zeros: 0xABCD gives "ABCD.tmp". The
    // 16-byte buffer fits the longest form, "FFFFFFFF.tmp".
    snprintf(hex, sizeof(hex), "%X.tmp", number);
    std::u16string name = base;
    for (const char* p = hex; *p; ++p) name += static_cast<char16_t>(*p);
    return name;
  };
  auto deliver = [&](const std::u16string& name) {
    // The caller's buffer is taken to hold MAX_PATH characters, terminator included.
    if (name.size() + 1 > MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return false;
    }
    memcpy(lpTempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return true;
  };

  // A caller-supplied number only builds the name: no file is created and existence is not
  // checked. Only its low 16 bits are kept, so 0x1ABCD becomes 0xABCD.
  if (uUnique != 0) {
    uUnique &= 0xFFFF;
    return deliver(nameFor(uUnique)) ? uUnique : 0;
  }
  // The search starts at a time-based number. Zero is skipped because a zero return means failure.
  UINT number = GetTickCount() & 0xFFFF;
  if (number == 0) number = 1;
  // The number steps through 1 to 0xFFFF and wraps from 0xFFFF back to 1, so each of the 0xFFFF
  // names is tried at most once.
  for (UINT tries = 0; tries < 0xFFFF; ++tries, number = (number % 0xFFFF) + 1) {
    const std::u16string name = nameFor(number);
    // The length is checked before creating, so no file is left behind under a name the caller
    // cannot receive. The later deliver call therefore always fits.
    if (name.size() + 1 > MAX_PATH) return deliver(name) ? number : 0;
    // CREATE_NEW claims the name atomically and fails with ERROR_FILE_EXISTS if another caller got
    // there first.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      deliver(name);
      return number;
    }
    // Only a taken name moves the search on. Any other failure, such as a denied folder, ends it
    // with CreateFileW's error.
    if (GetLastError() != ERROR_FILE_EXISTS) return 0;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}
