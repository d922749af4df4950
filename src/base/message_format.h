// Building log records and message texts: the positional formatter ("%0".."%9"),
// formatMessage, the call-site operation U_LOG that tests the level before building
// anything, and the printf-style shortcuts.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/cstring.h"
#include "base/error_log.h"
#include "platform/windows.h"

class UMessageFormat {
 public:
  // A 64-bit value to be shown as "0x" and lower-case hexadecimal digits.
  struct Hex64 {
    ULONGLONG value;
  };

  explicit UMessageFormat(LPCWSTR format);
  explicit UMessageFormat(LPCSTR format);
  explicit UMessageFormat(const CString& format);
  // Copies the format text only: the copy has no final text and a clear append flag.
  UMessageFormat(const UMessageFormat& other);
  UMessageFormat& operator=(const UMessageFormat&) = delete;

  UMessageFormat& arg(int value);
  UMessageFormat& arg(unsigned int value);
  UMessageFormat& arg(long value);
  UMessageFormat& arg(unsigned long value);
  UMessageFormat& arg(unsigned short value);
  UMessageFormat& arg(long long value);
  UMessageFormat& arg(unsigned long long value);
  UMessageFormat& arg(Hex64 value);
  UMessageFormat& arg(const void* value);
  UMessageFormat& arg(bool value);
  UMessageFormat& arg(LPCWSTR value);
  UMessageFormat& arg(LPCSTR value);
  UMessageFormat& arg(const CString& value);
  UMessageFormat& arg(const UMessageFormat& value);

  // The format text with "%%" read as "%"; kept until the next argument changes it.
  CString str() const;

 private:
  template <typename F, typename... V>
  friend UMessageFormat formatMessage(const F& format, const V&... values);

  void put(LPCWSTR text, int length);

  CString m_format;
  mutable CString m_final;
  bool m_append = false;
};

// The source-file field of a record: the name from its last path separator on, led by a
// backslash ("\exception.cpp"); a path without any separator gives the empty string.
CString UCutSourcePath(const char* path);

// Value-to-text hooks of formatMessage: a type with its own text form provides
// messageText(value) beside it (found by argument-dependent lookup) and is printed
// through it; every other value goes to UMessageFormat::arg.
namespace umessage_detail {

template <typename T>
auto putValue(UMessageFormat& f, const T& v, int) -> decltype(f.arg(messageText(v)), void()) {
  f.arg(messageText(v));
}

template <typename T>
void putValue(UMessageFormat& f, const T& v, long) {
  f.arg(v);
}

}  // namespace umessage_detail

// Fills a format from its values in one call; values beyond the placeholders are appended
// as ", " and their text.
template <typename F, typename... V>
UMessageFormat formatMessage(const F& format, const V&... values) {
  UMessageFormat f(format);
  f.m_append = true;
  (umessage_detail::putValue(f, values, 0), ...);
  return UMessageFormat(f);
}

// The record handed to IUErrorLog::WriteLogLine: "%1, %2, %3, %4, %5\n" filled with the
// level, the cut source-file name, the line, the function and the text.
CString UBuildLogRecord(int level, LPCWSTR file, unsigned int line, LPCWSTR function, LPCWSTR text);

// Call-site support of U_LOG; the text arguments are built only after ULogEnabled.
inline bool ULogEnabled(int level) {
  IUErrorLog* log = g_errorLog;
  return log != nullptr && log->GetLevel() >= level;
}
void ULogWrite(int level, const char* sourcePath, int line, LPCWSTR function, LPCWSTR text);
void ULogWrite(int level, const char* sourcePath, int line, LPCWSTR function, LPCSTR text);
void ULogWrite(int level, const char* sourcePath, int line, LPCWSTR function, const CString& text);
void ULogWrite(int level, const char* sourcePath, int line, LPCWSTR function, const UMessageFormat& text);

// Writes a record of the given level from this call site. Neither the text nor the record
// is built when no logger is installed or its level is below the message's.
#define U_LOG(level, function, text)                                     \
  do {                                                                   \
    if (ULogEnabled(level)) ULogWrite((level), __FILE__, __LINE__, (function), (text)); \
  } while (0)

// printf-style short records "%d,,,, %s". ERRORLOGLEVEL1 writes at every level while a
// logger exists; the other two test the level.
void ERRORLOGLEVEL1(LPCWSTR format, ...);
void ERRORLOGLEVEL2(LPCWSTR format, ...);
void ERRORLOGLEVEL48(LPCWSTR format, ...);

// Appends a value's text to target and returns target.
CString& addToString(CString& target, const CString& value);
CString& addToString(CString& target, unsigned short value);
CString& addToString(CString& target, int value);
CString& addToString(CString& target, unsigned long value);
CString& addToString(CString& target, unsigned int value);
CString& addToString(CString& target, const void* value);
CString& addToString(CString& target, unsigned long long value);
CString& addToString(CString& target, LPCSTR value);

// Bytes as hexadecimal text. Flag 2: the 16-bytes-a-line dump with a character column;
// flag 1 (without 2): a blank after every byte.
CString BinDump(const BYTE* data, size_t length, DWORD flags);
