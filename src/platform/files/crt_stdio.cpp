/*
 * Implements the C run time's wide-path file functions over POSIX descriptors. Paths are
 * translated from Windows form, and failures set both errno and the Windows last error. Any open
 * that may write adds O_NOFOLLOW, and the ELOOP this causes is reported as access denied.
 * Text-mode streams are built with fopencookie over a TextFile cookie whose hooks turn LF into CR
 * LF on write and CR LF into LF on read; binary streams come straight from fdopen. Once the stream
 * exists the cookie owns the descriptor, and TextClose closes it and frees the cookie.
 */
#include "platform/crt_stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/kernel/syserror.h"
#include "platform/utf.h"

namespace {

// A text-mode stream over a descriptor: "\n" out as CR LF, CR LF in as "\n".
struct TextFile {
  int fd;
  bool pendingCr = false;  // a CR read at the end of the last chunk, its LF not seen yet
};

// Loops because write may write less than asked or be interrupted; any other error returns false
// and leaves the part already written.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t TextWrite(void* cookie, const char* buf, size_t size) {
  auto* f = static_cast<TextFile*>(cookie);
  std::string out;
  out.reserve(size + size / 16 + 2);
  for (size_t i = 0; i < size; ++i) {
    // Every LF gains a CR, a lone CR passes unchanged, and a CR LF handed in becomes CR CR LF on
    // disk.
    if (buf[i] == '\n') out.push_back('\r');
    out.push_back(buf[i]);
  }
  // stdio is told the whole input was taken, since it counts the bytes it passed in, not the bytes
  // added on disk.
  return WriteAll(f->fd, out.data(), out.size()) ? static_cast<ssize_t>(size) : -1;
}

ssize_t TextRead(void* cookie, char* buf, size_t size) {
  auto* f = static_cast<TextFile*>(cookie);
  if (size == 0) return 0;
  for (;;) {
    size_t o = 0;
    // A CR held from the last chunk is decided by reading exactly one more byte.
    if (f->pendingCr) {
      char next = 0;
      ssize_t n;
      while ((n = read(f->fd, &next, 1)) < 0 && errno == EINTR) {
      }
      if (n < 0) return -1;
      f->pendingCr = false;
      // End of file after a CR delivers the CR as itself.
      if (n == 0) {
        buf[0] = '\r';
        return 1;
      }
      // A CR LF split across chunks still becomes a single LF.
      if (next == '\n') {
        buf[0] = '\n';
        return 1;
      }
      // The held CR was lone and is delivered; a CR that follows it is held in turn rather than
      // delivered.
      buf[o++] = '\r';
      if (o < size) {
        if (next == '\r')
          f->pendingCr = true;
        else
          buf[o++] = next;
      } else {
        // No room for the second character: keep it by stepping back.
        lseek(f->fd, -1, SEEK_CUR);
      }
      return static_cast<ssize_t>(o);
    }
    ssize_t n;
    while ((n = read(f->fd, buf, size)) < 0 && errno == EINTR) {
    }
    // An error or end of file passes straight to stdio.
    if (n <= 0) return n;
    // The chunk is compacted in place; o never passes i, so a write never overtakes a byte not yet
    // read.
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\r') {
        // Example: the chunk "a\r\nb" (n = 4) becomes "a\nb" and o = 3. A CR in mid-chunk that is
        // not followed by LF is kept.
        if (i + 1 < n && buf[i + 1] == '\n') continue;  // CR LF: keep the LF only
        if (i + 1 == n) {
          f->pendingCr = true;  // decided by the next read
          continue;
        }
      }
      buf[o++] = buf[i];
    }
    // Returning 0 would tell stdio the file has ended, so a chunk that held back its only byte is
    // followed by another read.
    if (o > 0) return static_cast<ssize_t>(o);
    // The chunk was a lone CR held back: read on.
  }
}

int TextSeek(void* cookie, off64_t* offset, int whence) {
  auto* f = static_cast<TextFile*>(cookie);
  // A successful seek drops the held CR, so reading starts fresh at the new offset.
  off64_t r = lseek64(f->fd, *offset, whence);
  if (r < 0) return -1;
  f->pendingCr = false;
  *offset = r;
  return 0;
}

int TextClose(void* cookie) {
  auto* f = static_cast<TextFile*>(cookie);
  // The cookie is freed whatever close returns.
  int r = close(f->fd);
  delete f;
  return r;
}

void Fail(int err, const std::string& path) {
  // Sets errno to the given value and the Windows error derived from it and the path.
  errno = err;
  SetLastError(vemto_platform::Win32ErrorForPath(err, path));
}

// The letters after a mode's first: "+" for reading and writing, "b" binary, "t" text (the
// default); others ("n" and the like) change nothing here.
void ModeLetters(const WCHAR* mode, bool* plus, bool* text) {
  // The first letter (r, w or a) is skipped; later letters override earlier ones, so "bt" is text.
  for (const WCHAR* m = mode + 1; *m; ++m) {
    if (*m == u'+')
      *plus = true;
    else if (*m == u'b')
      *text = false;
    else if (*m == u't')
      *text = true;
  }
}

// A stream over an open descriptor: text streams through the CR LF cookie.
FILE* StreamOver(int fd, WCHAR kind, bool plus, bool text) {
  // stdio gets only the kind and "+": binary versus text is handled here, not by stdio.
  char cmode[4] = {static_cast<char>(kind), 0, 0, 0};
  if (plus) cmode[1] = '+';
  if (!text) return fdopen(fd, cmode);
  auto* cookie = new TextFile{fd};
  cookie_io_functions_t io = {TextRead, TextWrite, TextSeek, TextClose};
  // If the stream cannot be made, the cookie is freed but the descriptor stays open for the
  // caller.
  FILE* stream = fopencookie(cookie, cmode, io);
  if (!stream) delete cookie;
  return stream;
}

}  // namespace

FILE* _wfopen(const WCHAR* filename, const WCHAR* mode) {
  // A null name, a null mode or an empty mode is rejected before any letter is read.
  if (!filename || !mode || !*mode) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int flags = 0;
  bool text = true;
  bool plus = false;
  const WCHAR kind = mode[0];
  ModeLetters(mode, &plus, &text);
  switch (kind) {
    case u'r':
      flags = plus ? O_RDWR : O_RDONLY;
      break;
    case u'w':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case u'a':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
  // Every mode that can write, r+ included, refuses a link in the final component.
  const bool writing = kind != u'r' || plus;
  if (writing) flags |= O_NOFOLLOW;

  std::string path;
  DWORD error = 0;
  // A path the translator rejects sets errno to ENOENT and the last error to the translator's.
  if (!vemto_platform::LinuxPathFromWindows(filename, &path, &error)) {
    errno = ENOENT;
    SetLastError(error);
    return nullptr;
  }
  // The 0666 mode is narrowed by umask; O_CLOEXEC keeps the descriptor out of child programs.
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    Fail(errno == ELOOP ? EACCES : errno, path);
    return nullptr;
  }

  FILE* stream = StreamOver(fd, kind, plus, text);
  if (!stream) {
    // errno is saved before close can change it.
    const int err = errno;
    close(fd);
    Fail(err, path);
    return nullptr;
  }
  return stream;
}

FILE* _wfdopen(int fd, const WCHAR* mode) {
  bool text = true, plus = false;
  // Unlike _wfopen, this sets only errno and leaves the last error alone.
  if (fd < 0 || !mode || (mode[0] != u'r' && mode[0] != u'w' && mode[0] != u'a')) {
    errno = EINVAL;
    return nullptr;
  }
  ModeLetters(mode, &plus, &text);
  return StreamOver(fd, mode[0], plus, text);
}

// The unnamed share flag is accepted but not applied.
errno_t _wsopen_s(int* pfh, const WCHAR* filename, int oflag, int, int pmode) {
  if (!pfh) return EINVAL;
  *pfh = -1;
  std::string path;
  DWORD error = 0;
  if (!filename || !vemto_platform::LinuxPathFromWindows(filename, &path, &error)) {
    SetLastError(filename ? error : ERROR_INVALID_PARAMETER);
    return filename ? ENOENT : EINVAL;
  }
  // _O_RDWR is tested first, so it wins when both access flags are set.
  int flags = (oflag & _O_RDWR) ? O_RDWR : (oflag & _O_WRONLY) ? O_WRONLY : O_RDONLY;
  if (oflag & _O_APPEND) flags |= O_APPEND;
  if (oflag & _O_CREAT) flags |= O_CREAT;
  if (oflag & _O_TRUNC) flags |= O_TRUNC;
  if (oflag & _O_EXCL) flags |= O_EXCL;
  // O_NOFOLLOW is added when the open can write or can create.
  if ((flags & O_ACCMODE) != O_RDONLY || (oflag & _O_CREAT)) flags |= O_NOFOLLOW;
  // Only the owner's read and write bits are mapped, and umask narrows them further: _S_IREAD |
  // _S_IWRITE gives 0600.
  const mode_t mode = ((pmode & _S_IREAD) ? 0400 : 0) | ((pmode & _S_IWRITE) ? 0200 : 0);
  int fd;
  while ((fd = open(path.c_str(), flags | O_CLOEXEC, mode)) < 0 && errno == EINTR) {
  }
  if (fd < 0) {
    const int err = errno == ELOOP ? EACCES : errno;
    Fail(err, path);
    // The errno value itself is returned, with ELOOP already reported as EACCES.
    return err;
  }
  *pfh = fd;
  return 0;
}

__int64 _filelengthi64(int fd) {
  struct stat st;
  // -1 on failure, with errno from fstat.
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<__int64>(st.st_size);
}

errno_t _chsize_s(int fd, __int64 size) {
  if (size < 0) return EINVAL;
  // ftruncate both grows (with zeros) and shrinks; an interrupted call is retried.
  while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int _close(int fd) { return close(fd); }

int _putws(const WCHAR* str) {
  if (!str) {
    errno = EINVAL;
    return -1;
  }
  // Written as UTF-8 plus a newline to stdout: 0 when every byte was accepted, else -1.
  const std::string text = vemto_platform::Utf16ToUtf8(str) + "\n";
  return fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : -1;
}
