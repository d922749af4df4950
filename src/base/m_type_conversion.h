// Range-tested integer conversions: the value in the narrower or other-signed type when it
// fits, else a raised UException naming the conversion and the value.
#pragma once

#include "base/cstring.h"
#include "base/exception.h"
#include "platform/types.h"

namespace m_type_conversion_detail {

// Formats the value with valueFormat and throws UException with code -1, this header's path, the
// caller's function and line, and the text "EXCEPTION - message, value". Being noreturn, it lets
// each caller reach its cast only when the value is in range.
template <typename V>
[[noreturn]] inline void Raise(LPCWSTR function, unsigned int line, LPCWSTR message, LPCWSTR valueFormat, V value) {
  CString text;
  text.Format(valueFormat, value);
  // __FILE__ names this header, not the caller's file; the caller's position comes only through
  // line.
  throw UException(-1, UCutSourcePath(__FILE__), function, line, u"EXCEPTION - %s, %s", message, (LPCWSTR)text);
}

}  // namespace m_type_conversion_detail

// 2147483647 is the largest 32-bit signed value, so for example 2147483648 raises instead of
// turning negative.
inline LONG DWORDToLong(DWORD value) {
  if (value > 2147483647u)
    m_type_conversion_detail::Raise(u"DWORDToLong()", __LINE__, u"input value is greater then LONG_MAX", u"%u", value);
  return static_cast<LONG>(value);
}

// -2147483648 returns and -2147483649 raises. The bound is written as -2147483647LL - 1.
inline INT INT64ToINT32(LONGLONG value) {
  if (value < -2147483647LL - 1)
    m_type_conversion_detail::Raise(u"INT64ToINT32()", __LINE__, u"input value is less then INT32_MIN", u"%I64i", value);
  if (value > 2147483647LL)
    m_type_conversion_detail::Raise(u"INT64ToINT32()", __LINE__, u"input value is greater then INT32_MAX", u"%I64i",
                                    value);
  return static_cast<INT>(value);
}

inline BYTE IntToBYTE(INT value) {
  if (value < 0) m_type_conversion_detail::Raise(u"IntToBYTE()", __LINE__, u"input value is negative", u"%d", value);
  if (value > 255)
    m_type_conversion_detail::Raise(u"IntToBYTE()", __LINE__, u"input value is greater then BYTE_MAX", u"%d", value);
  return static_cast<BYTE>(value);
}

// Zero and every positive INT fit, so only negatives raise.
inline UINT IntToUINT32(INT value) {
  if (value < 0) m_type_conversion_detail::Raise(u"IntToUINT32()", __LINE__, u"input value is negative", u"%d", value);
  return static_cast<UINT>(value);
}

inline INT UINT32ToINT32(UINT value) {
  if (value > 2147483647u)
    m_type_conversion_detail::Raise(u"UINT32ToINT32()", __LINE__, u"input value is greater then INT32_MAX", u"%u", value);
  return static_cast<INT>(value);
}

inline WORD UINT32ToUINT16(UINT value) {
  if (value > 65535u)
    m_type_conversion_detail::Raise(u"UINT32ToUINT16()", __LINE__, u"input value is greater then UINT16_MAX", u"%u",
                                    value);
  return static_cast<WORD>(value);
}

// %I64u prints the whole 64-bit value, for example 18446744073709551615.
inline WORD UINT64ToUINT16(ULONGLONG value) {
  if (value > 65535u)
    m_type_conversion_detail::Raise(u"UINT64ToUINT16()", __LINE__, u"input value is greater then UINT16_MAX", u"%I64u",
                                    value);
  return static_cast<WORD>(value);
}

// The same range as UINT32ToUINT16, but from a signed INT, so negatives are checked first.
inline USHORT IntToUSHORT(INT value) {
  if (value < 0) m_type_conversion_detail::Raise(u"IntToUSHORT()", __LINE__, u"input value is negative", u"%d", value);
  if (value > 65535)
    m_type_conversion_detail::Raise(u"IntToUSHORT()", __LINE__, u"input value is greater then USHORT_MAX", u"%d", value);
  return static_cast<USHORT>(value);
}
