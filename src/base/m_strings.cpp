/*
 * Converts between the program's wide CString text and narrow byte strings through the Windows
 * code-page calls, formats numbers as text, and parses text into numbers, IPv4 addresses and path
 * pieces. The converters first ask for the size with no output buffer, then allocate and convert;
 * a failure raises UException or falls back to a given default. The number readers run inside
 * U_CATCH_BOUNDARY, so nothing they raise escapes: a failure comes back as the default with a
 * success flag of 0. SplitString is the shared splitting step, also used by the property tables.
 */
#include "base/m_strings.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/exception.h"
#include "base/m_type_conversion.h"
#include "base/message_format.h"
#include "base/system_info.h"
#include "base/system_texts.h"
#include "base/wscan.h"
#include "platform/utf.h"
#include "platform/windows.h"

using vemto::WScan;

CString Trimmed(LPCWSTR text) {
  CString t(text);
  t.TrimLeft();
  t.TrimRight();
  return t;
}

namespace {

// Puts the current last-error code, as a decimal number, into %1 of format.
CString LastErrorText(LPCWSTR format) {
  CString number;
  number.Format(u"%u", GetLastError());
  return formatMessage(format, number).str();
}

// Called right after a failed WideCharToMultiByte, so the last error read here is still that
// call's.
[[noreturn]] void RaiseWideToMulti(LPCWSTR function, unsigned int line) {
  CString error = SGetErrorMessage(GetLastError());
  throw UException(-1, UCutSourcePath(__FILE__), function, line, u"EXCEPTION - %s, %s", u"WideCharToMultiByte() failed",
                   (LPCWSTR)error);
}

}  // namespace

// A length of 0 is read as -1, meaning the whole zero-terminated text, and a null text gives the
// fallback or empty text. On a failed conversion a non-null fallback is logged and returned, while
// a null fallback turns the failure into an exception.
CString createString(UINT codePage, LPCSTR text, int length, LPCWSTR fallback) {
  if (!text) return CString(fallback ? fallback : u"");
  int count = length == 0 ? -1 : length;
  CString failure;
  int needed = MultiByteToWideChar(codePage, 0, text, count, nullptr, 0);
  if (needed == 0) {
    failure = LastErrorText(u"Failed while obtaining buffer size (MultiByteToWideChar() error: %1)");
  } else {
    // When a length is given, the terminator is not part of the conversion, so the spare bytes
    // make room to write one after the converted characters.
    AutoMemory block(needed * 2 + 10);
    auto* wide = reinterpret_cast<LPWSTR>(block.getBlock());
    // The capacity is passed in wide characters, which is half the block's byte size.
    int converted = MultiByteToWideChar(codePage, 0, text, count, wide, block.getSize() / 2);
    if (converted != 0) {
      wide[converted] = 0;  // the block has room: it holds needed + 5 characters
      return CString(wide);
    }
    failure = LastErrorText(u"Failed to convert multi-byte string to wide-char (MultiByteToWideChar() error: %1)");
  }
  if (!fallback) {
    CString message = CString(u"::createString - ") + failure;
    throw UException(-1, UCutSourcePath(__FILE__), u"::createString", __LINE__, u"%s", (LPCWSTR)message);
  }
  U_LOG(U_LOG_WARNING, u"::createString", failure);
  return CString(fallback);
}

CString createString(LPCSTR text, int length, LPCWSTR fallback) {
  return createString(CP_ACP, text, length, fallback);
}

// With an empty fallback, a failed conversion gives empty text and never raises.
CString createString(const std::string& text) { return createString(CP_ACP, text.c_str(), -1, u""); }

CString toCString(const std::string& utf8) {
  // With a null fallback, any failure to convert raises instead of giving text.
  return createString(CP_UTF8, utf8.data(), utf8.empty() ? -1 : static_cast<int>(utf8.size()), nullptr);
}

// A positive length takes at most that many characters and stops early at a terminator: ("abcdef",
// 2) gives "ab" and ("abc", 5) gives "abc". A zero or negative length takes the whole text.
CString createString(LPCWSTR text, int length, LPCWSTR fallback) {
  if (!text) return CString(fallback ? fallback : u"");
  if (length > 0) {
    int n = 0;
    while (n < length && text[n]) ++n;
    return CString(text, n);
  }
  return CString(text);
}

CString createString(const CString& text) { return text; }

namespace {

template <typename T>
CString Printed(LPCWSTR format, T value) {
  CString s;
  s.Format(format, value);
  return s;
}

}  // namespace

CString createString(BYTE value) { return Printed(u"%u", static_cast<UINT>(value)); }
CString createString(SHORT value) { return Printed(u"%d", static_cast<INT>(value)); }
CString createString(USHORT value) { return Printed(u"%u", static_cast<UINT>(value)); }
CString createString(INT value) { return Printed(u"%d", value); }
CString createString(UINT value) { return Printed(u"%u", value); }
// I64 is the runtime's size prefix for a 64-bit argument; toHex below uses it with x.
CString createString(LONGLONG value) { return Printed(u"%I64i", value); }
CString createString(const void* pointer) { return Printed(u"0x%p", pointer); }
CString createString(bool flag) { return CString(flag ? u"true" : u"false"); }
CString toHex(ULONGLONG value) { return Printed(u"0x%I64x", value); }

// Empty text leaves m_length 0 and allocates nothing. Otherwise it sizes, allocates exactly that
// many bytes with no terminator, and converts, raising when either call fails.
UUTF8String::UUTF8String(const CString& text) : m_length(0) {
  LPCWSTR wide = text;
  int count = static_cast<int>(vemto_platform::WStrLen(wide));
  if (count == 0) return;
  int size = WideCharToMultiByte(CP_UTF8, 0, wide, count, nullptr, 0, nullptr, nullptr);
  if (size == 0) RaiseWideToMulti(u"UUTF8String::UUTF8String()", __LINE__);
  m_data.malloc(size, 1);
  int converted = WideCharToMultiByte(CP_UTF8, 0, wide, count, reinterpret_cast<LPSTR>(m_data.getBlock()), size,
                                      nullptr, nullptr);
  if (converted == 0) RaiseWideToMulti(u"UUTF8String::UUTF8String()", __LINE__);
  m_length = converted;
}

int StringToByteStream(LPCWSTR text, AutoMemory& block, UINT codePage) {
  int count = static_cast<int>(vemto_platform::WStrLen(text));
  if (count == 0) return 0;
  // This code page copies the UTF-16 units as they are and returns the byte count, two per
  // character.
  if (codePage == CP_UTF16_BYTES) {
    block.malloc(count * 2 + 4, 1);
    memcpy(block.getBlock(), text, static_cast<size_t>(count) * 2);
    return count * 2;
  }
  int size = WideCharToMultiByte(codePage, 0, text, count, nullptr, 0, nullptr, nullptr);
  if (size == 0) RaiseWideToMulti(u"StringToByteStream()", __LINE__);
  // The block is two bytes longer than the converted text, and the returned count excludes them.
  block.malloc(size + 2, 1);
  int converted =
      WideCharToMultiByte(codePage, 0, text, count, reinterpret_cast<LPSTR>(block.getBlock()), size, nullptr, nullptr);
  if (converted == 0) RaiseWideToMulti(u"StringToByteStream()", __LINE__);
  return converted;
}

int StringToByteStream(const CString& text, AutoMemory& block, UINT codePage) {
  if (text.GetLength() == 0) return 0;
  return StringToByteStream(static_cast<LPCWSTR>(text), block, codePage);
}

std::string toStdString(const CString& text) {
  AutoMemory block;
  // The length comes from the returned count, so the string needs no terminator.
  int n = StringToByteStream(text, block, CP_UTF8);
  if (n == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(block.getBlock()), static_cast<size_t>(n));
}

namespace {

// The argument rule of the caller-buffer copies: a text, and a buffer unless the size is 0.
bool CopyArgumentsValid(LPCWSTR function, const void* src, const void* dst, int size) {
  if (!src) {
    U_LOG(U_LOG_WARNING, function, u"Invalid argument: a_src");
    return false;
  }
  if (!dst && size != 0) {
    U_LOG(U_LOG_WARNING, function, u"Invalid arguments: a_dst or a_len");
    return false;
  }
  return true;
}

}  // namespace

// Returns -1 for bad arguments or a failed conversion, 0 on success, or the needed size including
// the terminator when size is too small, emptying dst when it has room. Example: "abc" with size 2
// answers 4.
int StringToMultiByte(LPCWSTR src, LPSTR dst, int size) {
  if (!CopyArgumentsValid(u"::StringToMultiByte", src, dst, size)) return -1;
  int needed = WideCharToMultiByte(CP_ACP, 0, src, -1, nullptr, 0, nullptr, nullptr);
  if (needed == 0) return -1;
  if (size < needed) {
    if (dst && size > 0) dst[0] = 0;
    return needed;
  }
  return WideCharToMultiByte(CP_ACP, 0, src, -1, dst, size, nullptr, nullptr) == 0 ? -1 : 0;
}

// The same contract in wide characters: "abc" needs 4, and is copied with its terminator once size
// reaches 4.
int StringToWideChar(LPCWSTR src, LPWSTR dst, int size) {
  if (!CopyArgumentsValid(u"::StringToWideChar", src, dst, size)) return -1;
  int needed = static_cast<int>(vemto_platform::WStrLen(src)) + 1;
  if (size < needed) return needed;
  memcpy(dst, src, static_cast<size_t>(needed) * 2);
  return 0;
}

bool isNumber(LPCWSTR text) {
  bool result = false;
  UException saved;
  try {
    if (!text) return false;
    CString t = Trimmed(text);
    if (t.GetLength() == 0) return false;
    // A run of more than 64 characters is cut by the width and so never equals the text:
    // such texts are no numbers.
    WCHAR run[65] = {};
    // The set accepts digits and '-' in any order, so "--" and "1-2" pass, and the run must cover
    // the whole trimmed text: "12a" yields the run "12", of length 2 against 3, so the answer is
    // false.
    WScan(t, u"%64[0-9-]", run);
    result = static_cast<int>(vemto_platform::WStrLen(run)) == t.GetLength();
  }
  U_CATCH_BOUNDARY(u"isNumber", u"isNumber() - EXCEPTION", saved)
  return result;
}

namespace {

// The readers that accept what isNumber accepts: read the trimmed text with read and flag 1,
// else the default with flag 0; nothing raised passes the boundary.
template <typename T, typename Read>
T ReadNumberText(LPCWSTR text, T defaultValue, int* success, LPCWSTR label, LPCWSTR failureText, Read read) {
  // The flag is cleared before anything can fail, so every early exit leaves 0.
  if (success) *success = 0;
  UException saved;
  try {
    if (isNumber(text)) {
      T value = read(Trimmed(text));
      if (success) *success = 1;
      return value;
    }
  }
  U_CATCH_BOUNDARY(label, failureText, saved)
  if (success) *success = 0;
  return defaultValue;
}

}  // namespace

int toInt(LPCWSTR text, int defaultValue, int* success) {
  return ReadNumberText(text, defaultValue, success, u"toInt", u"toInt() - EXCEPTION", [defaultValue](const CString& t) {
    int value = defaultValue;  // a scan that stores nothing leaves the default, with flag 1
    WScan(t, u"%d", &value);
    return value;
  });
}

DWORD toDWORD(LPCWSTR text, DWORD defaultValue, int* success) {
  bool failed = true;  // every way out of the body but its end is a failure
  DWORD value = 0;
  UException saved;
  try {
    // The raise is caught at the boundary below, and the default comes back with flag 0.
    if (!text) U_THROW(u"toDWORD()", u"EXCEPTION - %s", u"a_str is NULL");
    CString t = Trimmed(text);
    if (t.GetLength() == 0) {
      U_LOG(U_LOG_INFO, u"toDWORD()", u"a_str is empty string");
      // Leaves the body while failed is still true, so the default is answered.
      throw UBreakException();
    }
    WCHAR run[30] = {};
    WScan(t, u"%29[0-9-]", run);
    int runLength = static_cast<int>(vemto_platform::WStrLen(run));
    // Eleven characters are the most an in-range decimal can use, as in "-2147483648", so a longer
    // run raises before any reading.
    if (runLength > 11) U_THROW(u"toDWORD()", u"EXCEPTION - %s, %s", u"invalid a_str", text);
    if (runLength == t.GetLength()) {
      vemto::DecimalText d = vemto::ReadDecimal(t);  // at most 11 characters: no overflow
      LONGLONG signedValue = d.negative ? -static_cast<LONGLONG>(d.magnitude) : static_cast<LONGLONG>(d.magnitude);
      // The accepted range runs from int's minimum to DWORD's maximum: "-1" becomes 4294967295,
      // "4294967295" stays as it is, and "4294967296" raises.
      if (signedValue < -2147483648LL || signedValue > 4294967295LL)
        U_THROW(u"toDWORD()", u"EXCEPTION - %s, %s", u"out of range a_str", text);
      value = static_cast<DWORD>(signedValue);
    } else {
      WCHAR hex[30] = {};
      WScan(t, u"%29[XxA-Fa-f0-9]", hex);
      int hexLength = static_cast<int>(vemto_platform::WStrLen(hex));
      // Otherwise only "0x" or "0X" followed by up to eight hex digits, covering the whole text,
      // passes: "0xFF" gives 255, while "FF" and "0x123456789" raise.
      if (hexLength > 10 || hexLength < 3 || hex[0] != u'0' || (hex[1] != u'x' && hex[1] != u'X') ||
          hexLength != t.GetLength())
        U_THROW(u"toDWORD()", u"EXCEPTION - %s, %s", u"invalid a_str", text);
      WScan(t, u"%x", &value);
    }
    failed = false;
  }
  U_CATCH_BOUNDARY(u"toDWORD", u"toDWORD() - EXCEPTION", saved)
  if (success) *success = failed ? 0 : 1;
  return failed ? defaultValue : value;
}

ULONGLONG toUINT64(LPCWSTR text, ULONGLONG defaultValue, int* success) {
  return ReadNumberText(text, defaultValue, success, u"toUINT64", u"toUINT64() - EXCEPTION", [](const CString& t) {
    vemto::DecimalText d = vemto::ReadDecimal(t);
    // Overflow gives UINT64_MAX, and a negative text gives zero minus its magnitude, wrapped, so
    // "-1" also reads as UINT64_MAX.
    return d.overflow ? UINT64_MAX : (d.negative ? 0 - d.magnitude : d.magnitude);
  });
}

WORD toUINT16(LPCWSTR text, WORD defaultValue, int* success) {
  if (success) *success = 0;
  int ok = 0;
  // The text is read at 64 bits first; should the narrowing below raise, the boundary catches it
  // and the default comes back with the flag still 0.
  ULONGLONG value = toUINT64(text, defaultValue, &ok);
  if (!ok) return defaultValue;
  UException saved;
  try {
    WORD narrow = UINT64ToUINT16(value);
    if (success) *success = 1;
    return narrow;
  }
  U_CATCH_BOUNDARY(u"toUINT16", u"toUINT16() - EXCEPTION", saved)
  return defaultValue;
}

DWORD strIPtoDWORD(LPCWSTR text, DWORD defaultValue, int* success) {
  if (success) *success = 0;
  UException saved;
  try {
    if (!text) {
      U_LOG(U_LOG_DEBUG, u"strIPtoDWORD()", u"a_szIP is NULL");
      throw UBreakException();
    }
    if (!text[0]) {
      U_LOG(U_LOG_DEBUG, u"strIPtoDWORD()", u"a_szIP is empty string");
      throw UBreakException();
    }
    UINT part[4] = {};
    WCHAR rest[10] = {};
    int stored = WScan(text, u"%3u.%3u.%3u.%3u%9s", &part[0], &part[1], &part[2], &part[3], rest);
    bool valid = stored == 4;
    for (UINT p : part) valid = valid && p <= 255;
    if (!valid) {
      U_LOG(U_LOG_DEBUG, u"strIPtoDWORD()", formatMessage(u"invalid a_szIP: %1", text));
      throw UBreakException();
    }
    if (success) *success = 1;
    return part[0] << 24 | part[1] << 16 | part[2] << 8 | part[3];
  }
  U_CATCH_BOUNDARY(u"strIPtoDWORD", u"strIPtoDWORD() - EXCEPTION", saved)
  return defaultValue;
}

bool checkCharacterSet(const CString& text, const CString& scanSet, UINT maxLength) {
  bool result = false;
  UException saved;
  try {
    UINT length = IntToUINT32(text.GetLength());
    // A maxLength of 0 means no limit.
    if (maxLength != 0 && maxLength < length)
      U_THROW(u"checkCharacterSet", u"EXCEPTION - %s", u"input variable length exceeds the maximum length");
    // The width is the text's length, so the run always fits the buffer.
    CString format;
    // For a five-character text and the scan set "[a-z]", this builds "%5[a-z]". A first character
    // outside the set stores nothing and raises, which the boundary turns into false.
    format.Format(u"%%%u%s", length, (LPCWSTR)scanSet);
    AutoMemory block(static_cast<LONG>(length) * 2 + 4);
    auto* run = reinterpret_cast<LPWSTR>(block.getBlock());
    int stored = WScan(text, format, run);
    if (stored != 1) {
      CString number;
      number.Format(u"%d", stored);
      U_THROW(u"checkCharacterSet", u"EXCEPTION - %s, %s", u"_stscanf() failed (res)", (LPCWSTR)number);
    }
    // True only when the run matched from the start covers the whole text.
    result = vemto_platform::WStrLen(run) == length;
  }
  U_CATCH_BOUNDARY(u"checkCharacterSet", u"checkCharacterSet - EXCEPTION", saved)
  return result;
}

int SplitString(const CString& text, CString& head, CString& tail, WCHAR separator, bool noTrim, bool fromEnd) {
  CString whole(text);  // text may be head or tail itself
  head = whole;
  tail.Empty();
  // Empty text returns -1 with both outputs empty.
  if (head.GetLength() == 0) return -1;
  // fromEnd splits at the last separator instead of the first: "a/b/c" gives "a/b" and "c".
  // Without a separator the whole text stays in head, tail is empty, and the call returns -1.
  int at = fromEnd ? head.ReverseFind(separator) : head.Find(separator);
  if (at >= 0) {
    tail = whole.Mid(at + 1);
    head = whole.Left(at);
  }
  if (!noTrim) {
    head.TrimLeft();
    head.TrimRight();
    tail.TrimLeft();
    tail.TrimRight();
  }
  return at;
}

CString takeFirstPathElement(const CString& text, CString& rest) {
  CString head;
  // "a/b/c" gives "a" with rest "b/c", and "/a" gives an empty head with rest "a".
  SplitString(text, head, rest, u'/', false, false);
  return head;
}

CString stripTrailingSlash(LPCWSTR text) {
  CString s(text);
  int n = s.GetLength();
  // Only one slash or backslash is removed: "dir//" gives "dir/".
  if (n > 0 && (s[n - 1] == u'\\' || s[n - 1] == u'/')) return s.Left(n - 1);
  return s;
}

CString addTrailingSlash(LPCWSTR text) {
  CString s(text);
  const int n = s.GetLength();
  // A backslash is added to any text that does not already end in a slash, so empty text becomes a
  // single backslash.
  if (n == 0 || (s[n - 1] != u'\\' && s[n - 1] != u'/')) s += u"\\";
  return s;
}

// Splits at whichever of '/' and '\' comes last, and the folder ends in a backslash even when the
// path used '/': "a/b.txt" gives folder "a\" and name "b.txt". A final "." or ".." puts the whole
// path in folder and leaves name empty. Every path returns 1.
int SplitPath(const CString& path, CString& folder, CString& name) {
  CString whole(path);
  int at = whole.ReverseFind(u'/');
  int back = whole.ReverseFind(u'\\');
  if (back > at) at = back;
  if (at < 0) {
    name = whole;
    folder.Empty();
    return 1;
  }
  name = whole.Mid(at + 1);
  folder = whole.Left(at) + u"\\";
  if (name == u"." || name == u"..") {
    folder = whole;
    name.Empty();
  }
  return 1;
}

CString LoadStringResource(UINT id) { return loadStringFromResources(id, nullptr); }

CString SGetLocaleName() {
  // Below Windows version 6.0 the name is built from the ISO 639 and ISO 3166 codes, so "en" and
  // "US" give "en-US". A failed language lookup answers "en-US", and a failed country lookup
  // answers the language alone.
  if (!IsWindowsVersionOrGreater(6, 0, 0)) {
    LANGID language = GetUserDefaultUILanguage();
    // A user language of 0 falls back to the system's.
    if (language == 0) language = GetSystemDefaultUILanguage();
    WCHAR iso639[85] = {};
    WCHAR iso3166[85] = {};
    if (!GetLocaleInfoW(language, LOCALE_SISO639LANGNAME, iso639, 85)) return CString(u"en-US");
    if (!GetLocaleInfoW(language, LOCALE_SISO3166CTRYNAME, iso3166, 85)) return CString(iso639);
    CString name;
    name.Format(u"%s-%s", iso639, iso3166);
    return name;
  }
  CString name;
  // A failed locale lookup answers "en-US".
  return GetLocaleName(LOCALE_NAME_USER_DEFAULT, name) ? name : CString(u"en-US");
}
