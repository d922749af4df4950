// Text conversions between CString and other forms, number readers and small text helpers.
#pragma once

#include <string>

#include "base/auto_memory.h"
#include "base/cstring.h"
#include "platform/types.h"

// Code page that copies the UTF-16 units as bytes, without conversion (StringToByteStream).
#define CP_UTF16_BYTES 65002u

// Narrow text in a code page into a CString. A null text gives the fallback (or the empty
// string). Length 0 or -1 means the whole text. A failed conversion raises a UException when
// the fallback is null, else it is logged and the fallback comes back.
CString createString(UINT codePage, LPCSTR text, int length, LPCWSTR fallback);
CString createString(LPCSTR text, int length = -1, LPCWSTR fallback = u"");  // the ANSI code page
CString createString(const std::string& text);  // ANSI; failures logged, empty result
CString toCString(const std::string& utf8);     // failures raise
// Wide text: null gives the fallback (null: empty); a length above 0 takes that many
// characters, cut at the first zero; otherwise the text up to its terminator.
CString createString(LPCWSTR text, int length = 0, LPCWSTR fallback = nullptr);
CString createString(const CString& text);

CString createString(BYTE value);
CString createString(SHORT value);
CString createString(USHORT value);
CString createString(INT value);
CString createString(UINT value);
CString createString(LONGLONG value);
CString createString(const void* pointer);  // "0x" and the pointer's upper-case hex digits
CString createString(bool flag);            // "true" or "false"
CString toHex(ULONGLONG value);             // "0x" and lower-case hex digits, no leading zeros

// The UTF-8 bytes of a text, without a terminator; raises when the conversion fails.
class UUTF8String {
 public:
  explicit UUTF8String(const CString& text);
  UUTF8String(const UUTF8String&) = delete;
  UUTF8String& operator=(const UUTF8String&) = delete;

  const char* data() const { return reinterpret_cast<const char*>(m_data.getBlock()); }
  int length() const { return m_length; }

 private:
  AutoMemory m_data;  // no block for the empty text
  int m_length;
};

// The text's bytes in a code page into block, followed by a zero; the byte count without it.
// A text of length 0 gives 0 and leaves block as it was. Conversion failures raise.
int StringToByteStream(LPCWSTR text, AutoMemory& block, UINT codePage);
int StringToByteStream(const CString& text, AutoMemory& block, UINT codePage);
std::string toStdString(const CString& text);  // UTF-8

// Copies into a caller's buffer: 0 when done; the needed size (with terminator) when the
// buffer is too small; -1 for a bad argument or a failed conversion.
int StringToMultiByte(LPCWSTR src, LPSTR dst, int size);
int StringToWideChar(LPCWSTR src, LPWSTR dst, int size);

// The text without white space at either end.
CString Trimmed(LPCWSTR text);

// Number readers: never raise; failure gives the default with *success 0 (success may be null).
bool isNumber(LPCWSTR text);
int toInt(LPCWSTR text, int defaultValue, int* success);
DWORD toDWORD(LPCWSTR text, DWORD defaultValue, int* success);
ULONGLONG toUINT64(LPCWSTR text, ULONGLONG defaultValue, int* success);
WORD toUINT16(LPCWSTR text, WORD defaultValue, int* success);
// A dotted IPv4 address as a number, the first part in the highest byte.
DWORD strIPtoDWORD(LPCWSTR text, DWORD defaultValue, int* success);
// True when every character of text is in the scan set (a bracketed set such as "[^:!]").
bool checkCharacterSet(const CString& text, const CString& scanSet, UINT maxLength);

// Splits at the separator (the last one with fromEnd); the separator's index or -1.
int SplitString(const CString& text, CString& head, CString& tail, WCHAR separator, bool noTrim, bool fromEnd);
CString takeFirstPathElement(const CString& text, CString& rest);
CString stripTrailingSlash(LPCWSTR text);
// The text with a backslash appended unless it ends with one or with "/".
CString addTrailingSlash(LPCWSTR text);
int SplitPath(const CString& path, CString& folder, CString& name);
// The user's locale as language and country joined by "-" (the language alone when there is no
// country); "en-US" when it cannot be had.
CString SGetLocaleName();
// A string resource of the program's own module; empty when there is none.
CString LoadStringResource(UINT id);
