// CString: the UTF-16 text type of the whole system. One pointer to the characters of a
// reference-counted buffer whose header (count, length, capacity) lies just before them;
// copies share the buffer until one of them changes it. All empty strings point at one
// static buffer with count -1, so they cost no allocation.
#pragma once

#include <cstdarg>
#include <type_traits>

#include "platform/types.h"

struct CStringData {
  LONG nRefs;         // sharers; -1 only for the static empty string
  int nDataLength;    // characters of text, without the terminator
  int nAllocLength;   // characters the buffer holds, without the terminator
  WCHAR* data() { return reinterpret_cast<WCHAR*>(this + 1); }
};
static_assert(sizeof(CStringData) == 12, "header of 12 bytes before the characters");

class CString;

namespace cstring_detail {
// What a value becomes when it goes through a format's variable arguments: a CString
// passes its character pointer; anything else must be a scalar or a pointer.
inline LPCWSTR FormatArg(const CString& s);
template <class T>
T FormatArg(T v) {
  static_assert(std::is_arithmetic<T>::value || std::is_pointer<T>::value || std::is_enum<T>::value ||
                    std::is_null_pointer<T>::value,
                "only numbers, pointers and CString go through a format");
  return v;
}
}  // namespace cstring_detail

class CString {
 public:
  CString();
  CString(LPCWSTR psz);  // NOLINT: texts convert implicitly, as everywhere in the code
  CString(LPCWSTR pch, int nLength);
  explicit CString(LPCSTR psz);  // narrow text in the ANSI code page (UTF-8); null gives ""
  CString(const CString& src);
  ~CString();

  CString& operator=(const CString& src);
  CString& operator=(LPCWSTR psz);

  CString& operator+=(const CString& src);
  CString& operator+=(LPCWSTR psz);
  CString& operator+=(WCHAR ch);

  bool operator==(LPCWSTR psz) const;
  operator LPCWSTR() const { return m_pchData; }  // NOLINT
  int GetLength() const { return GetData()->nDataLength; }

  void Empty();
  LPWSTR GetBuffer(int nMinBufLength);
  void ReleaseBuffer(int nNewLength = -1);
  void SetAt(int nIndex, WCHAR ch);
  void MakeLower();
  void MakeUpper();
  // <0, 0 or >0 as this text sorts before, equal to or after psz (null: ""), with ASCII
  // letters compared without regard to case.
  int CompareNoCase(LPCWSTR psz) const;

  // printf-style formatting with the wide-format rules of base/wformat.h. CString
  // arguments are passed as their character pointers.
  template <class... Args>
  void Format(LPCWSTR pszFormat, Args&&... args) {
    FormatArgs(pszFormat, cstring_detail::FormatArg(args)...);
  }
  void FormatV(LPCWSTR pszFormat, va_list args);

  CString Left(int nCount) const;
  CString Mid(int nFirst, int nCount) const;
  CString Mid(int nFirst) const;
  CString Right(int nCount) const;
  int Find(LPCWSTR pszSub) const;
  int Find(WCHAR ch) const;
  int FindOneOf(LPCWSTR pszCharSet, int nStart) const;
  int ReverseFind(WCHAR ch) const;

  int Replace(LPCWSTR pszOld, LPCWSTR pszNew);
  int Replace(WCHAR chOld, WCHAR chNew);
  void TrimLeft();
  void TrimRight();

  friend CString operator+(const CString& a, const CString& b);
  friend CString operator+(const CString& a, LPCWSTR b);
  friend CString operator+(LPCWSTR a, const CString& b);
  friend CString operator+(const CString& a, WCHAR ch);
  friend CString operator+(WCHAR ch, const CString& b);

 protected:
  void AllocBuffer(int nLen);
  void AssignCopy(int nSrcLen, LPCWSTR pszSrc);
  void CopyBeforeWrite();
  void ConcatCopy(int nSrc1Len, LPCWSTR pszSrc1, int nSrc2Len, LPCWSTR pszSrc2);
  void ConcatInPlace(int nSrcLen, LPCWSTR pszSrc);

  CStringData* GetData() const { return reinterpret_cast<CStringData*>(m_pchData) - 1; }
  static void Release(CStringData* data);
  static bool IsSharedEmpty(const CStringData* data);

  LPWSTR m_pchData;

 private:
  void FormatArgs(LPCWSTR pszFormat, ...);
};

namespace cstring_detail {
inline LPCWSTR FormatArg(const CString& s) { return s; }
}  // namespace cstring_detail

bool operator==(LPCWSTR a, const CString& b);
bool operator==(const CString& a, const CString& b);
bool operator!=(const CString& a, const CString& b);
bool operator!=(const CString& a, LPCWSTR b);
bool operator!=(LPCWSTR a, const CString& b);

// The white-space test of trimming and of the wide scanner: the blank and the controls
// tab, line feed, vertical tab, form feed and carriage return.
inline bool IsWideSpace(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Wipes the string's own characters (a shared buffer is copied first, so other strings
// keep their text) and leaves it empty. Returns 1.
int ClearString(CString& str);
// The text without at most nCount leading ch; a negative count removes all, 0 none.
CString TrimLeadingChar(const CString& str, WCHAR ch, int nCount);
// The text without one leading chOpen and one trailing chClose (0: chOpen), each end on its own.
CString TrimQuotes(const CString& str, WCHAR chOpen, WCHAR chClose = 0);
