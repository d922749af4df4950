/*
 * Wraps platform calls that return text into CString results: environment expansion, message texts
 * for ids and error codes, the module file name, the Windows, system and temp folders, temp file
 * names, special folders, resource strings and a per-process unique id. Most use an AutoMemory
 * block seen as wide characters through Chars and CharCount, and several retry with a larger block
 * when the call reports that the text did not fit. SGetWindowsDirectory, SGetTempPath,
 * SGetModuleFileName and SGetTempFileName throw UException, SExpandEnvironmentStrings logs and
 * returns its input, and the message, special-folder and resource lookups give an empty text.
 */
#include "base/system_texts.h"


#include "base/auto_memory.h"
#include "base/exception.h"
#include "base/message_format.h"

namespace {

// A block seen as wide characters.
LPWSTR Chars(const AutoMemory& block) { return reinterpret_cast<LPWSTR>(block.getBlock()); }
// Whole characters only: a 2001-byte block counts as 1000.
DWORD CharCount(const AutoMemory& block) { return static_cast<DWORD>(block.getSize()) / sizeof(WCHAR); }

void DropTrailingBackslash(CString& path) {
  const int n = path.GetLength();
  // Drops a single backslash: "C:\Windows\" becomes "C:\Windows" and a root "C:\" becomes "C:".
  if (n > 0 && static_cast<LPCWSTR>(path)[n - 1] == u'\\') path = path.Left(n - 1);
}

// The folder functions' query: a first block of firstBytes; when the platform asks for more,
// one more try with the size it asked for (characters * 2 + 4 bytes). Raises with errorFormat
// and the last error when there is still no path.
template <class Query>
CString QueryFolder(Query query, size_t firstBytes, LPCWSTR function, LPCWSTR errorFormat) {
  AutoMemory block(static_cast<LONG>(firstBytes));
  DWORD n = query(Chars(block), CharCount(block));
  // The folder calls return the characters copied when the path fits, else the size needed with
  // the terminator. With 200 bytes (100 characters) and a 150-character path the first call
  // returns 151, the block becomes 151 * 2 + 4 = 306 bytes (153 characters) and the second call
  // returns 150.
  if (n >= CharCount(block) && n != 0) {
    block.malloc(static_cast<LONG>(n * 2 + 4));
    n = query(Chars(block), CharCount(block));
  }
  if (n == 0 || n >= CharCount(block)) {
    const DWORD error = GetLastError();
    throw UException(-1, UCutSourcePath(__FILE__), function, __LINE__, errorFormat, error);
  }
  CString path(Chars(block), static_cast<int>(n));
  DropTrailingBackslash(path);
  return path;
}

CString HexBytes(DWORD value) {
  // Least significant byte first, so 0x00000102 is written as "02010000".
  const auto* bytes = reinterpret_cast<const BYTE*>(&value);  // memory order: least significant first
  return SFormat(u"%.2x%.2x%.2x%.2x", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Frees the module on every way out of the scope; a null module is left alone.
struct LibraryGuard {
  HMODULE module;
  ~LibraryGuard() {
    if (module) FreeLibrary(module);
  }
};

}  // namespace

CString SExpandEnvironmentStrings(const CString& text) {
  // Room for the input's length plus 100 characters.
  AutoMemory block(text.GetLength() * 2 + 200);
  DWORD n = ExpandEnvironmentStringsW(text, Chars(block), CharCount(block));
  // The call returns the characters needed with the terminator, so a result equal to the block
  // size still fits and only a larger one needs the retry.
  if (n > CharCount(block)) {
    block.malloc(static_cast<LONG>(n * 2 + 20));
    n = ExpandEnvironmentStringsW(text, Chars(block), CharCount(block));
  }
  // A failed first call is handled like a failed second one: the input comes back unchanged.
  if (n == 0 || n > CharCount(block)) {
    const DWORD error = GetLastError();
    U_LOG(U_LOG_WARNING, u"::SExpandEnvironmentStrings",
          formatMessage(u"Failed expand environment strings (error: %1)", static_cast<unsigned long>(error)));
    return text;
  }
  return CString(Chars(block));
}

CString SFormatMessage(DWORD messageId, LPCWSTR modulePath) {
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  LibraryGuard library{modulePath && *modulePath ? LoadLibraryW(modulePath) : nullptr};
  // A loaded module adds its own message table, searched before the system's; when loading fails
  // only the system's texts are searched.
  if (library.module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  LPWSTR text = nullptr;
  DWORD n = FormatMessageW(flags, library.module, messageId, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0,
                           nullptr);
  CString result;
  // Kept with its line end, unlike SGetErrorMessage; empty when no text exists for the id.
  if (n > 0 && text) result = CString(text, static_cast<int>(n));
  if (text) LocalFree(text);
  return result;
}

CString SGenerateUniqueID() {
  struct Fixed {
    DWORD processId = GetCurrentProcessId();
    DWORD tickCount = GetTickCount();
  };
  // Process id and tick count are taken once, on the first call, and shared by all later ones;
  // only the counter changes, atomically, so concurrent callers get distinct values. The first
  // call's last part is "01000000".
  static const Fixed fixed;
  static LONG counter = 0;
  const DWORD mine = static_cast<DWORD>(InterlockedIncrement(&counter));
  return formatMessage(u"%1-%2-%3", HexBytes(fixed.processId), HexBytes(fixed.tickCount), HexBytes(mine)).str();
}

CString SGetErrorMessage(DWORD code) {
  CString result = SFormat(u"%d (0x%x) ", code, code);
  LPWSTR text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                           LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // The last two characters, the line end, are cut, so code 5 gives "5 (0x5) " followed by the
  // text; a text under 3 characters is left out.
  if (n >= 3 && text) result += CString(text, static_cast<int>(n - 2));  // without the line end
  if (text) LocalFree(text);
  return result;
}

CString SGetLastErrorMessage() { return SGetErrorMessage(GetLastError()); }

CString SGetModuleFileName(HMODULE module) {
  const LONG kFirstBytes = 2000;
  const LONG kGrowBytes = 10000;
  const int kAttempts = 10;
  AutoMemory block(kFirstBytes);
  for (int attempt = 0; attempt < kAttempts; ++attempt, block.expand(kGrowBytes)) {
    DWORD n = GetModuleFileNameW(module, Chars(block), CharCount(block));
    if (n == 0) {
      const DWORD error = GetLastError();
      U_THROW(u"::SGetModuleFileName", u"EXCEPTION - %s, %s", u"GetModuleFileName() error ",
              static_cast<LPCWSTR>(SFormat(u"%lu", error)));
    }
    // A truncated result fills the whole block, so only a path with a spare character is whole.
    // The block starts at 1000 characters and grows by 10000 bytes for up to 10 tries.
    if (n + 1 < CharCount(block)) return CString(Chars(block), static_cast<int>(n));
  }
  U_THROW(u"::SGetModuleFileName", u"EXCEPTION - %s, %s", u"path is too big (allocated memory)",
          static_cast<LPCWSTR>(SFormat(u"%lu", static_cast<unsigned long>(block.getSize()))));
}

CString SGetWindowsDirectory() {
  return QueryFolder([](LPWSTR b, UINT n) { return GetWindowsDirectoryW(b, n); }, 200, u"::SGetWindowsDirectory",
                     u"SGetWindowsDirectory() - error=%d");
}

CString SGetSystemWindowsDirectory() {
  LibraryGuard library{LoadLibraryW(u"kernel32.dll")};
  using Proc = UINT (*)(LPWSTR, UINT);
  Proc proc = library.module ? reinterpret_cast<Proc>(reinterpret_cast<void*>(
                                   GetProcAddress(library.module, "GetSystemWindowsDirectoryW")))
                             : nullptr;
  // Without GetSystemWindowsDirectoryW the plain Windows directory is used.
  if (!proc) return SGetWindowsDirectory();
  UException saved;
  DWORD error = 0;
  try {
    return QueryFolder(
        [&](LPWSTR b, UINT n) {
          UINT r = proc(b, n);
          // Saved right after each call so the final exception carries the platform's error code.
          error = GetLastError();
          return r;
        },
        200, u"::SGetSystemWindowsDirectory", u"SGetSystemWindowsDirectory() - error=%d");
  }
  U_CATCH_BOUNDARY(u"::SGetSystemWindowsDirectory", u"SGetSystemWindowsDirectory() exception", saved)
  FreeLibrary(library.module);
  // Cleared after the explicit FreeLibrary so the guard's destructor does not free the module a
  // second time.
  library.module = nullptr;
  throw UException(-1, UCutSourcePath(__FILE__), u"::SGetSystemWindowsDirectory", __LINE__,
                   u"SGetSystemWindowsDirectory() - error=%d", error);
}

CString SGetTempPath() {
  // GetTempPathW takes the size before the buffer; the lambda adapts it to QueryFolder's
  // buffer-first query.
  return QueryFolder([](LPWSTR b, UINT n) { return GetTempPathW(n, b); }, 1000, u"::SGetTempPath",
                     u"SGetTempPath() - error=%d");
}

CString SGetTempFileName(LPCWSTR folder, LPCWSTR prefix, UINT unique) {
  // 1040 bytes give 520 characters, twice MAX_PATH.
  AutoMemory block(1040);
  if (GetTempFileNameW(folder, prefix, unique, Chars(block)) == 0)
    U_THROW(u"::SGetTempFileName", u"SGetTempFileName() - GetTempFileName()");
  // Forces a terminator into the last character so the text ends within the block whatever the
  // call wrote.
  Chars(block)[CharCount(block) - 1] = 0;
  return CString(Chars(block));
}

CString SSHGetSpecialFolderPath(HWND hwnd, int csidl, BOOL create) {
  LibraryGuard library{LoadLibraryW(u"shell32.dll")};
  // Any failure here, in loading, lookup or the call, gives an empty text rather than an
  // exception.
  if (!library.module) return CString();
  using Proc = BOOL (*)(HWND, LPWSTR, int, BOOL);
  auto proc = reinterpret_cast<Proc>(
      reinterpret_cast<void*>(GetProcAddress(library.module, "SHGetSpecialFolderPathW")));
  if (!proc) return CString();
  AutoMemory block(1000);
  BOOL ok = proc(hwnd, Chars(block), csidl, create);
  Chars(block)[CharCount(block) - 1] = 0;
  if (!ok) return CString();
  CString path(Chars(block));
  DropTrailingBackslash(path);
  return path;
}

CString loadStringFromResources(UINT id, HMODULE module) {
  const LONG kFirstBytes = 2000;
  const LONG kGrowBytes = 10000;
  const int kAttempts = 11;
  AutoMemory block;
  try {
    block.malloc(kFirstBytes);
    for (int attempt = 0; attempt < kAttempts; ++attempt, block.expand(kGrowBytes)) {
      const int chars = static_cast<int>(CharCount(block));
      int n = LoadStringW(static_cast<HINSTANCE>(module), id, Chars(block), chars);
      if (n <= 0) return CString();
      // LoadStringW truncates to fit, so a result with a spare character is whole; zero or less
      // means no such string and gives an empty text.
      if (n + 1 < chars) return CString(Chars(block), n);
    }
  } catch (const UException&) {
    U_LOG(U_LOG_WARNING, u"::loadStringFromResources", u"Failed to allocate memory");
    return CString();
  }
  U_LOG(U_LOG_WARNING, u"::loadStringFromResources",
        formatMessage(u"Resource is too big (allocated memory size: %1)", static_cast<unsigned long>(block.getSize())));
  return CString();
}
