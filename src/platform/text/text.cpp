#include "platform/text.h"

#include <climits>
#include <clocale>
#include <cstring>

#include "platform/errors.h"
#include "platform/utf.h"

namespace {

// Validates the sizes shared by both directions: a source of -1 is zero-terminated and
// its terminator is converted too; a zero-length source, a null source or a destination
// size without a buffer are invalid (ERROR_INVALID_PARAMETER).
bool SourceAndDestinationValid(const void* src, int srcCount, const void* dst, int dstCount) {
  if (!src || srcCount == 0 || srcCount < -1 || dstCount < 0 || (dstCount > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// Only UTF-8 and the ANSI code page (also UTF-8) are installed; each accepts its own flags.
bool CodePageAccepts(UINT codePage, DWORD flags, DWORD utf8Flags, DWORD acpFlags) {
  DWORD allowed;
  if (codePage == CP_UTF8) {
    allowed = utf8Flags;
  } else if (codePage == CP_ACP) {
    allowed = acpFlags;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (flags & ~allowed) {
    SetLastError(ERROR_INVALID_FLAGS);
    return false;
  }
  return true;
}

// Stores the result when a buffer was offered, or reports the size needed.
int Finish(size_t needed, int capacity) {
  if (needed > static_cast<size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (capacity == 0) {
    SetLastError(ERROR_SUCCESS);
    return static_cast<int>(needed);
  }
  if (needed > static_cast<size_t>(capacity)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(needed);
}

// Both directions: measure, refuse ill-formed input when strict, then convert into the
// caller's buffer or report the size needed. Ill-formed input is otherwise replaced by
// U+FFFD (never by a caller's default character), which *usedReplacement reports.
template <typename In, typename Out>
int Convert(size_t (*codec)(const In*, size_t, Out*, size_t, bool*), const In* src, size_t count, bool strict,
            Out* dst, int capacity, LPBOOL usedReplacement) {
  bool invalid = false;
  size_t needed = codec(src, count, nullptr, 0, &invalid);
  if (invalid && strict) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (usedReplacement) *usedReplacement = invalid ? TRUE : FALSE;
  int result = Finish(needed, capacity);
  if (result && capacity) codec(src, count, dst, needed, nullptr);
  return result;
}

}  // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
  if (!SourceAndDestinationValid(lpMultiByteStr, cbMultiByte, lpWideCharStr, cchWideChar)) return 0;
  if (!CodePageAccepts(CodePage, dwFlags, MB_ERR_INVALID_CHARS, MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) return 0;
  size_t count = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  return Convert(vemto_platform::Utf8ToUtf16, lpMultiByteStr, count, (dwFlags & MB_ERR_INVALID_CHARS) != 0,
                 lpWideCharStr, cchWideChar, nullptr);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
  if (!SourceAndDestinationValid(lpWideCharStr, cchWideChar, lpMultiByteStr, cbMultiByte)) return 0;
  // UTF-8 has no default character: the platform refuses both arguments for it.
  if (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!CodePageAccepts(CodePage, dwFlags, WC_ERR_INVALID_CHARS, WC_ERR_INVALID_CHARS | WC_NO_BEST_FIT_CHARS)) return 0;
  size_t count = cchWideChar == -1 ? vemto_platform::WStrLen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  return Convert(vemto_platform::Utf16ToUtf8, lpWideCharStr, count, (dwFlags & WC_ERR_INVALID_CHARS) != 0,
                 lpMultiByteStr, cbMultiByte, lpUsedDefaultChar);
}

size_t mbstowcs(WCHAR* dest, const char* src, size_t count) {
  const size_t length = std::strlen(src);
  const char* ctype = setlocale(LC_CTYPE, nullptr);
  const bool bytewise = !ctype || std::strcmp(ctype, "C") == 0 || std::strcmp(ctype, "POSIX") == 0;
  if (bytewise) {
    if (!dest) return length;
    const size_t n = length < count ? length : count;
    for (size_t i = 0; i < n; ++i) dest[i] = static_cast<unsigned char>(src[i]);
    if (n < count) dest[n] = 0;
    return n;
  }
  bool invalid = false;
  const size_t needed = vemto_platform::Utf8ToUtf16(src, length, nullptr, 0, &invalid);
  if (invalid) return static_cast<size_t>(-1);
  if (!dest) return needed;
  // A prefix that ends inside a surrogate pair is cut before the pair, as the C library stops
  // before a character that does not fit.
  std::u16string units = vemto_platform::Utf8ToUtf16(src, length);
  size_t n = needed < count ? needed : count;
  if (n > 0 && n < needed && units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF) --n;
  std::memcpy(dest, units.data(), n * sizeof(WCHAR));
  if (n < count) dest[n] = 0;
  return n;
}
