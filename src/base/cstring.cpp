/*
 * Implements the reference-counted UTF-16 string: each text lives in one heap block of a header
 * followed by the characters and a zero terminator, and every empty string points at one static
 * block with count -1. Copies share a block by raising its count with interlocked operations. Any
 * change first goes through CopyBeforeWrite, AssignCopy, ConcatInPlace or GetBuffer, which give
 * the string a block it owns alone when it is shared or too small. Where a new block replaces an
 * old one, it is filled before the old reference is released, since the source may lie in the old
 * text and another sharer may free it at once. Lengths are checked against kMaxLength and throw
 * std::bad_alloc instead of wrapping.
 */
#include "base/cstring.h"

#include <cstring>
#include <new>

#include "base/wformat.h"
#include "platform/interlocked.h"
#include "platform/utf.h"

namespace {

// The one empty buffer. It is never freed and its fields never change; it stays in
// writable storage only so that a stray terminator written over its zero does no harm.
struct EmptyBlock {
  CStringData header;
  WCHAR terminator;
};
// Count -1 keeps it out of sharing and freeing; both lengths 0 make every room check fail for a
// non-zero length, so writers move to a new block.
EmptyBlock g_emptyString = {{-1, 0, 0}, 0};

// The pointer every empty CString holds; GetData on it lands on the header, since the terminator
// directly follows the 12-byte header in the struct.
LPWSTR EmptyText() { return &g_emptyString.terminator; }

// Largest length whose block size still fits an int count of bytes.
const int kMaxLength = (0x7FFFFFFF - static_cast<int>(sizeof(CStringData))) / 2 - 1;

// A block of nLen characters plus terminator, with count 1 and both lengths nLen and the
// characters left for the caller to fill. With kMaxLength 1073741816 the largest block is 12 +
// 1073741817 * 2 = 2147483646 bytes, still within an int.
CStringData* NewBlock(int nLen) {
  if (nLen < 0 || nLen > kMaxLength) throw std::bad_alloc();
  auto* data = static_cast<CStringData*>(::operator new(sizeof(CStringData) + (static_cast<size_t>(nLen) + 1) * 2));
  data->nRefs = 1;
  data->nDataLength = nLen;
  data->nAllocLength = nLen;
  data->data()[nLen] = 0;
  return data;
}

// Length up to the first zero character, no further than limit.
int TextLength(const WCHAR* s, int limit) {
  // The limit lets ReleaseBuffer measure a buffer whose writer left no zero without reading past
  // it.
  int n = 0;
  while (n < limit && s[n]) ++n;
  return n;
}

// Turns a measured size_t length into an int, throwing std::bad_alloc rather than truncating
// anything above kMaxLength.
int CheckedLength(size_t n) {
  if (n > static_cast<size_t>(kMaxLength)) throw std::bad_alloc();
  return static_cast<int>(n);
}

// Callers add int lengths as long long, so the sum cannot wrap before this check; two lengths of
// 1073741816 give 2147483632, which is rejected here.
int CheckedSum(long long n) {
  if (n < 0 || n > kMaxLength) throw std::bad_alloc();
  return static_cast<int>(n);
}

// Returns the first position in s, before its first zero, where all subLen characters of sub
// match, or null. A partial match that reaches the end of s meets the zero there, which differs
// from the non-zero next character of sub, so no read goes past s's terminator.
const WCHAR* FindText(const WCHAR* s, const WCHAR* sub, size_t subLen) {
  for (; *s; ++s) {
    if (*s != sub[0]) continue;
    size_t k = 1;
    while (k < subLen && s[k] == sub[k]) ++k;
    if (k == subLen) return s;
  }
  return nullptr;
}

// memcpy/memmove of characters; a count of 0 may come with a null text.
void CopyChars(WCHAR* dst, const WCHAR* src, int n) {
  if (n > 0) std::memmove(dst, src, static_cast<size_t>(n) * 2);
}

// Sharers on other threads change the count with interlocked operations at any time, so every
// read of it is an atomic one too.
LONG Refs(const CStringData* data) { return ReadAcquire(&data->nRefs); }

// True when p points anywhere from the first character up to the terminator slot at nAllocLength,
// that is into text that a change of this buffer could move or overwrite.
bool Inside(const WCHAR* p, const CStringData* data) {
  const WCHAR* begin = const_cast<CStringData*>(data)->data();
  return p >= begin && p <= begin + data->nAllocLength;
}

}  // namespace

// Compared by address, not by count, because the copy paths must tell the static block apart from
// any other block with a negative count.
bool CString::IsSharedEmpty(const CStringData* data) { return data == &g_emptyString.header; }

// Drops one reference; the block is freed by whichever sharer takes the count to zero or below,
// and the static empty block is left alone.
void CString::Release(CStringData* data) {
  if (IsSharedEmpty(data)) return;
  if (InterlockedDecrement(&data->nRefs) <= 0) ::operator delete(data);
}

CString::CString() : m_pchData(EmptyText()) {}

// Nothing is allocated for an empty text, so the string keeps the shared empty pointer it started
// with.
CString::CString(LPCWSTR psz) : m_pchData(EmptyText()) {
  int n = CheckedLength(vemto_platform::WStrLen(psz));
  if (n) {
    AllocBuffer(n);
    std::memcpy(m_pchData, psz, static_cast<size_t>(n) * 2);
  }
}

// A non-positive nLength gives the empty string; otherwise exactly nLength characters are copied,
// zero characters included, and NewBlock supplies the terminator.
CString::CString(LPCWSTR pch, int nLength) : m_pchData(EmptyText()) {
  if (nLength > 0) {
    AllocBuffer(nLength);
    std::memcpy(m_pchData, pch, static_cast<size_t>(nLength) * 2);
  }
}

// Two passes: the first call, with no output buffer, measures the UTF-16 length; the second
// converts into a block of exactly that size.
CString::CString(LPCSTR psz) : m_pchData(EmptyText()) {
  size_t bytes = psz ? std::strlen(psz) : 0;
  int n = CheckedLength(vemto_platform::Utf8ToUtf16(psz, bytes, nullptr, 0, nullptr));
  if (n) {
    AllocBuffer(n);
    vemto_platform::Utf8ToUtf16(psz, bytes, m_pchData, static_cast<size_t>(n), nullptr);
  }
}

// A count of zero or more is shared by an interlocked increment. A negative count other than the
// static block's gets a private copy, and the static block itself is kept by leaving the initial
// empty pointer.
CString::CString(const CString& src) : m_pchData(EmptyText()) {
  CStringData* data = src.GetData();
  if (Refs(data) >= 0) {
    InterlockedIncrement(&data->nRefs);
    m_pchData = src.m_pchData;
  } else if (!IsSharedEmpty(data)) {  // a buffer that may not be shared is copied
    AllocBuffer(data->nDataLength);
    std::memcpy(m_pchData, src.m_pchData, static_cast<size_t>(data->nDataLength) * 2);
  }
}

CString::~CString() { Release(GetData()); }

// Points m_pchData at a fresh block without releasing the old one; callers release that
// themselves, after reading from it.
void CString::AllocBuffer(int nLen) {
  m_pchData = nLen == 0 ? EmptyText() : NewBlock(nLen)->data();
}

// Gives the string the first nSrcLen characters at pszSrc. A block owned alone with enough
// capacity is overwritten in place and keeps its capacity (assigning "xy" into a block of 11
// leaves nAllocLength 11); otherwise a block of exactly nSrcLen is made, or the static empty text
// for 0.
void CString::AssignCopy(int nSrcLen, LPCWSTR pszSrc) {
  CStringData* data = GetData();
  if (Refs(data) > 1 || nSrcLen > data->nAllocLength) {
    // The new buffer is filled before the old one is dropped: the source may lie in it,
    // and a sharer on another thread may free it as soon as our reference is gone.
    CStringData* fresh = nSrcLen ? NewBlock(nSrcLen) : nullptr;
    if (fresh) std::memcpy(fresh->data(), pszSrc, static_cast<size_t>(nSrcLen) * 2);
    Release(data);
    m_pchData = fresh ? fresh->data() : EmptyText();
    return;
  }
  // Reached here only with nSrcLen 0, since the static block has capacity 0 and count -1.
  if (IsSharedEmpty(data)) return;  // nothing to copy into the empty string
  // CopyChars uses memmove, so a source that overlaps the own text, such as its tail, is moved
  // correctly; the pointer test skips the copy of the text onto itself.
  if (pszSrc != m_pchData) CopyChars(m_pchData, pszSrc, nSrcLen);
  data->nDataLength = nSrcLen;
  m_pchData[nSrcLen] = 0;
}

// Makes the string the only owner of its text before a change; a block owned alone, or the static
// empty block, is kept as it is.
void CString::CopyBeforeWrite() {
  CStringData* data = GetData();
  if (Refs(data) > 1) {
    // Copy first, then drop the reference: once it is gone another sharer may free the text.
    CStringData* fresh = NewBlock(data->nDataLength);
    std::memcpy(fresh->data(), m_pchData, (static_cast<size_t>(data->nDataLength) + 1) * 2);
    Release(data);
    m_pchData = fresh->data();
  }
}

// Builds a block of both lengths into m_pchData without releasing the old one, which may hold
// either source; a total of 0 leaves m_pchData unchanged. Both lengths come from the caller, so
// zero characters inside them are copied.
void CString::ConcatCopy(int nSrc1Len, LPCWSTR pszSrc1, int nSrc2Len, LPCWSTR pszSrc2) {
  int total = CheckedSum(static_cast<long long>(nSrc1Len) + nSrc2Len);
  if (total == 0) return;
  AllocBuffer(total);
  CopyChars(m_pchData, pszSrc1, nSrc1Len);
  CopyChars(m_pchData + nSrc1Len, pszSrc2, nSrc2Len);
}

// Appends in place only when owning the block alone with room, e.g. 9 characters in a block of 10
// take one more; otherwise a block of exactly the new length is built, with no spare capacity.
void CString::ConcatInPlace(int nSrcLen, LPCWSTR pszSrc) {
  if (nSrcLen == 0) return;
  CStringData* data = GetData();
  if (Refs(data) <= 1 && static_cast<long long>(data->nDataLength) + nSrcLen <= data->nAllocLength) {
    std::memmove(m_pchData + data->nDataLength, pszSrc, static_cast<size_t>(nSrcLen) * 2);
    data->nDataLength += nSrcLen;
    m_pchData[data->nDataLength] = 0;
    return;
  }
  // The source may lie inside the old text: release the old buffer only afterwards.
  ConcatCopy(data->nDataLength, m_pchData, nSrcLen, pszSrc);
  Release(data);
}

// The early return covers self-assignment and two strings already sharing. A source with a
// negative count (the static empty one included), or a target holding such a block other than the
// static one, takes a character copy through AssignCopy, so assigning an empty string to a string
// that owns a block keeps that block with length 0; all other cases share the source's block.
CString& CString::operator=(const CString& src) {
  if (m_pchData == src.m_pchData) return *this;
  CStringData* mine = GetData();
  CStringData* theirs = src.GetData();
  if (Refs(theirs) < 0 || (Refs(mine) < 0 && !IsSharedEmpty(mine))) {
    AssignCopy(theirs->nDataLength, src.m_pchData);
  } else {
    InterlockedIncrement(&theirs->nRefs);
    Release(mine);
    m_pchData = src.m_pchData;
  }
  return *this;
}

// Assigning a string its own character pointer does nothing; a pointer further into the text goes
// through AssignCopy, which copies before it releases anything.
CString& CString::operator=(LPCWSTR psz) {
  if (psz == m_pchData) return *this;
  AssignCopy(CheckedLength(vemto_platform::WStrLen(psz)), psz);
  return *this;
}

CString& CString::operator+=(const CString& src) {
  ConcatInPlace(src.GetLength(), src.m_pchData);
  return *this;
}

CString& CString::operator+=(LPCWSTR psz) {
  ConcatInPlace(CheckedLength(vemto_platform::WStrLen(psz)), psz);
  return *this;
}

// A zero character is not appended, so the length stays as it was; operator+ with a zero
// character, by contrast, keeps it.
CString& CString::operator+=(WCHAR ch) {
  if (ch) ConcatInPlace(1, &ch);
  return *this;
}

CString operator+(const CString& a, const CString& b) {
  CString r;
  r.ConcatCopy(a.GetLength(), a.m_pchData, b.GetLength(), b.m_pchData);
  return r;
}

CString operator+(const CString& a, LPCWSTR b) {
  CString r;
  r.ConcatCopy(a.GetLength(), a.m_pchData, CheckedLength(vemto_platform::WStrLen(b)), b);
  return r;
}

CString operator+(LPCWSTR a, const CString& b) {
  CString r;
  r.ConcatCopy(CheckedLength(vemto_platform::WStrLen(a)), a, b.GetLength(), b.m_pchData);
  return r;
}

CString operator+(const CString& a, WCHAR ch) {
  CString r;
  r.ConcatCopy(a.GetLength(), a.m_pchData, 1, &ch);
  return r;
}

CString operator+(WCHAR ch, const CString& b) {
  CString r;
  r.ConcatCopy(1, &ch, b.GetLength(), b.m_pchData);
  return r;
}

// Compares up to the first zero of either side, so characters past a zero inside the string are
// ignored; a null psz counts as empty.
bool CString::operator==(LPCWSTR psz) const {
  const WCHAR* a = m_pchData;
  const WCHAR* b = psz ? psz : EmptyText();
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

bool operator==(LPCWSTR a, const CString& b) { return b == a; }
bool operator==(const CString& a, const CString& b) { return a == static_cast<LPCWSTR>(b); }
bool operator!=(const CString& a, const CString& b) { return !(a == static_cast<LPCWSTR>(b)); }
bool operator!=(const CString& a, LPCWSTR b) { return !(a == b); }
bool operator!=(LPCWSTR a, const CString& b) { return !(b == a); }

// An already empty string keeps its buffer and capacity. A block with a negative count is emptied
// in place; any other one is released and the string takes the static empty text.
void CString::Empty() {
  CStringData* data = GetData();
  if (data->nDataLength == 0) return;
  if (Refs(data) < 0) {
    AssignCopy(0, nullptr);
  } else {
    Release(data);
    m_pchData = EmptyText();
  }
}

// Returns a buffer of at least nMinBufLength characters plus terminator owned by this string
// alone. The current block is returned when owned alone and large enough (for the static block
// that means a request of 0 or less); otherwise the capacity is the larger of the request and the
// length, so "ab" asked for 10 gets a block of 10 still holding "ab" with length 2.
LPWSTR CString::GetBuffer(int nMinBufLength) {
  CStringData* data = GetData();
  if (Refs(data) <= 1 && nMinBufLength <= data->nAllocLength) return m_pchData;
  int capacity = nMinBufLength > data->nDataLength ? nMinBufLength : data->nDataLength;
  // Both the request and the length are zero: the string becomes empty with no allocation.
  if (capacity == 0) {
    Release(data);
    m_pchData = EmptyText();
    return m_pchData;
  }
  CStringData* fresh = NewBlock(capacity);
  std::memcpy(fresh->data(), m_pchData, (static_cast<size_t>(data->nDataLength) + 1) * 2);
  fresh->nDataLength = data->nDataLength;
  Release(data);
  m_pchData = fresh->data();
  return m_pchData;
}

// Sets the length after a writer used GetBuffer. A negative nNewLength, or one beyond the
// capacity, means measuring to the first zero within the capacity.
void CString::ReleaseBuffer(int nNewLength) {
  CopyBeforeWrite();
  CStringData* data = GetData();
  if (IsSharedEmpty(data)) return;
  // Never past the buffer, even when the writer left no terminator.
  if (nNewLength < 0 || nNewLength > data->nAllocLength) nNewLength = TextLength(m_pchData, data->nAllocLength);
  data->nDataLength = nNewLength;
  m_pchData[nNewLength] = 0;
}

// Precondition: nIndex lies within the text. The block is made private first so sharers keep their
// character.
void CString::SetAt(int nIndex, WCHAR ch) {
  CopyBeforeWrite();
  m_pchData[nIndex] = ch;
}

// Maps only ASCII A to Z, by adding 32, over the whole length, zero characters included; other
// letters such as U+00C9 stay as they are.
void CString::MakeLower() {
  CopyBeforeWrite();
  int n = GetLength();
  for (int i = 0; i < n; ++i)
    if (m_pchData[i] >= u'A' && m_pchData[i] <= u'Z') m_pchData[i] = static_cast<WCHAR>(m_pchData[i] + 32);
}

// Returns the difference of the first pair of folded characters that differ, or 0 when both end
// together; the loop stops at this text's terminator, where a longer psz gives a negative result.
int CString::CompareNoCase(LPCWSTR psz) const {
  auto fold = [](WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<int>(c + 32) : static_cast<int>(c); };
  LPCWSTR a = m_pchData;
  LPCWSTR b = psz ? psz : u"";
  for (;; ++a, ++b) {
    const int d = fold(*a) - fold(*b);
    if (d != 0 || *a == 0) return d;
  }
}

// Mirror of MakeLower: only a to z change, by subtracting 32.
void CString::MakeUpper() {
  CopyBeforeWrite();
  int n = GetLength();
  for (int i = 0; i < n; ++i)
    if (m_pchData[i] >= u'a' && m_pchData[i] <= u'z') m_pchData[i] = static_cast<WCHAR>(m_pchData[i] - 32);
}

// Writes formatted text into a private block that grows when the estimate was short.
class CStringFormatSink : public vemto::WFormatSink {
 public:
  // The first block is sized by the estimate; an estimate of 0 allocates nothing until the first
  // write.
  explicit CStringFormatSink(int capacity) : block_(capacity ? NewBlock(capacity) : nullptr) {}
  ~CStringFormatSink() {
    if (block_) ::operator delete(block_);
  }
  CStringFormatSink(const CStringFormatSink&) = delete;
  CStringFormatSink& operator=(const CStringFormatSink&) = delete;

  // Write and Fill append at used_ after Reserve has made room; Reserve throws before used_ could
  // pass kMaxLength.
  void Write(const WCHAR* text, size_t count) override {
    Reserve(count);
    std::memcpy(block_->data() + used_, text, count * 2);
    used_ += static_cast<int>(count);
  }
  void Fill(WCHAR ch, size_t count) override {
    Reserve(count);
    WCHAR* p = block_->data() + used_;
    for (size_t i = 0; i < count; ++i) p[i] = ch;
    used_ += static_cast<int>(count);
  }

  // Hands the text, up to its first zero character, to the caller; null when it is empty.
  CStringData* Take() {
    if (!block_) return nullptr;
    // The terminator slot exists because every block holds nAllocLength + 1 characters and used_
    // never exceeds nAllocLength.
    block_->data()[used_] = 0;
    int length = TextLength(block_->data(), used_);
    // An empty result, e.g. a %c of 0 at the start, returns null and the destructor frees the
    // block.
    if (length == 0) return nullptr;
    // nAllocLength keeps the estimated or grown capacity, so a text of 5 may sit in a much larger
    // block.
    block_->nDataLength = length;
    CStringData* result = block_;
    // Clearing block_ hands ownership to the caller so the destructor does not free it.
    block_ = nullptr;
    return result;
  }

 private:
  // Grows to double the capacity, or to exactly what is needed when doubling falls short or would
  // pass kMaxLength. With capacity 128 and 120 used, 20 more gives 256, while 300 more gives 420;
  // a need above kMaxLength throws in CheckedSum.
  void Reserve(size_t count) {
    long long need = static_cast<long long>(used_) + static_cast<long long>(count);
    int capacity = block_ ? block_->nAllocLength : 0;
    if (need <= capacity) return;
    long long grown = static_cast<long long>(capacity) * 2;
    CStringData* fresh = NewBlock(CheckedSum(grown > need ? (grown > kMaxLength ? need : grown) : need));
    if (block_) {
      std::memcpy(fresh->data(), block_->data(), static_cast<size_t>(used_) * 2);
      ::operator delete(block_);
    }
    block_ = fresh;
  }

  CStringData* block_;
  int used_ = 0;
};

// va_copy is needed because the estimate consumes an argument list that the real formatting then
// reads again.
void CString::FormatV(LPCWSTR pszFormat, va_list args) {
  va_list probe;
  va_copy(probe, args);
  size_t estimate = vemto::WFormatEstimateV(pszFormat, probe);
  va_end(probe);
  // A fresh buffer, so that arguments that point into this string's own text stay
  // valid while they are read.
  CStringFormatSink sink(CheckedLength(estimate));
  vemto::WFormatV(sink, pszFormat, args);
  // The old text is released only after the result exists; a null result leaves the string on the
  // static empty text.
  CStringData* result = sink.Take();
  Release(GetData());
  m_pchData = result ? result->data() : EmptyText();
}

// The catch makes va_end run also when formatting throws, e.g. std::bad_alloc from a length check.
void CString::FormatArgs(LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  try {
    FormatV(pszFormat, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

// A count covering the whole text returns *this, so the block is shared rather than copied; a
// count of 0 yields the empty string through the constructor.
CString CString::Left(int nCount) const {
  if (nCount < 0) return CString();
  if (nCount >= GetLength()) return *this;
  return CString(m_pchData, nCount);
}

// A negative start becomes 0 and a negative count 0, and the end is computed in long long, so
// Mid(1, INT_MAX) on 6 characters cuts the count to 5 instead of overflowing.
CString CString::Mid(int nFirst, int nCount) const {
  if (nFirst < 0) nFirst = 0;
  if (nCount < 0) nCount = 0;
  int length = GetLength();
  if (nFirst >= length) return CString();
  if (static_cast<long long>(nFirst) + nCount > length) nCount = length - nFirst;
  if (nFirst == 0 && nCount == length) return *this;
  return CString(m_pchData + nFirst, nCount);
}

// For nFirst at or past the length the count is 0 or negative, and Mid returns the empty string.
CString CString::Mid(int nFirst) const {
  if (nFirst < 0) nFirst = 0;
  return Mid(nFirst, GetLength() - nFirst);
}

CString CString::Right(int nCount) const {
  if (nCount < 0) return CString();
  int length = GetLength();
  if (nCount >= length) return *this;
  return CString(m_pchData + length - nCount, nCount);
}

// An empty pszSub matches at 0; the search ends at the text's first zero character.
int CString::Find(LPCWSTR pszSub) const {
  size_t n = vemto_platform::WStrLen(pszSub);
  if (n == 0) return 0;
  const WCHAR* hit = FindText(m_pchData, pszSub, n);
  return hit ? static_cast<int>(hit - m_pchData) : -1;
}

int CString::Find(WCHAR ch) const {
  for (const WCHAR* p = m_pchData; *p; ++p)
    if (*p == ch) return static_cast<int>(p - m_pchData);
  return -1;
}

// Tests each character from nStart up to the first zero against every character of the set; a
// start at or past the length, or a null set, gives -1.
int CString::FindOneOf(LPCWSTR pszCharSet, int nStart) const {
  if (nStart < 0) nStart = 0;
  if (nStart >= GetLength() || !pszCharSet) return -1;
  for (const WCHAR* p = m_pchData + nStart; *p; ++p)
    for (const WCHAR* s = pszCharSet; *s; ++s)
      if (*p == *s) return static_cast<int>(p - m_pchData);
  return -1;
}

int CString::ReverseFind(WCHAR ch) const {
  int found = -1;
  for (const WCHAR* p = m_pchData; *p; ++p)
    if (*p == ch) found = static_cast<int>(p - m_pchData);
  return found;
}

// Replaces every occurrence of pszOld with pszNew in each stretch of the text between zero
// characters and returns the count; an empty pszOld does nothing, and a null pszNew acts as an
// empty replacement.
int CString::Replace(LPCWSTR pszOld, LPCWSTR pszNew) {
  int oldLen = CheckedLength(vemto_platform::WStrLen(pszOld));
  if (oldLen == 0) return 0;
  int newLen = CheckedLength(vemto_platform::WStrLen(pszNew));

  // Count in every stretch between zero characters, up to the length.
  int count = 0;
  {
    const WCHAR* start = m_pchData;
    const WCHAR* end = m_pchData + GetLength();
    // FindText stops at each zero character, so after one stretch's matches start skips to the
    // next stretch; "ab\0ab\0ab" with "ab" counts 3.
    while (start < end) {
      const WCHAR* hit;
      while ((hit = FindText(start, pszOld, static_cast<size_t>(oldLen))) != nullptr) {
        ++count;
        start = hit + oldLen;
      }
      start += vemto_platform::WStrLen(start) + 1;
    }
  }
  // A miss leaves a shared block shared, since nothing has been copied yet.
  if (count == 0) return 0;

  // Texts that lie in this string's buffer would move or vanish while it changes.
  CString oldCopy, newCopy;
  // The copies are made before CopyBeforeWrite and the moves below, which could free or overwrite
  // the characters these pointers read.
  if (Inside(pszOld, GetData())) pszOld = oldCopy = CString(pszOld, oldLen);
  if (pszNew && Inside(pszNew, GetData())) pszNew = newCopy = CString(pszNew, newLen);

  CopyBeforeWrite();
  CStringData* data = GetData();
  int length = data->nDataLength;
  // Example: "aaa" with "a" to "aa" and count 3 gives 3 + 1 * 3 = 6; "abc\0abc\0q" with "abc" to
  // "d" gives 9 - 2 * 2 = 5.
  int newTotal = CheckedSum(static_cast<long long>(length) + static_cast<long long>(newLen - oldLen) * count);
  if (data->nAllocLength < newTotal || Refs(data) > 1) {
    CStringData* fresh = NewBlock(newTotal);
    std::memcpy(fresh->data(), m_pchData, (static_cast<size_t>(length) + 1) * 2);
    fresh->nDataLength = length;
    Release(data);
    m_pchData = fresh->data();
    data = fresh;
  }

  // Left to right; an inserted text is never searched again. The end moves with the text.
  WCHAR* start = m_pchData;
  while (start < m_pchData + length) {
    WCHAR* hit;
    while ((hit = const_cast<WCHAR*>(FindText(start, pszOld, static_cast<size_t>(oldLen)))) != nullptr) {
      // balance counts the characters after the match up to the current length; they shift by
      // newLen - oldLen, and start[balance] then receives a zero at the new end. For "aaa" the
      // first hit at 0 has balance 2 and leaves "aaaa" with start at 2.
      int balance = length - static_cast<int>(hit - m_pchData + oldLen);
      std::memmove(hit + newLen, hit + oldLen, static_cast<size_t>(balance) * 2);
      if (newLen) std::memcpy(hit, pszNew, static_cast<size_t>(newLen) * 2);
      start = hit + newLen;
      start[balance] = 0;
      length += newLen - oldLen;
    }
    // Steps over the zero that ended this stretch.
    start += vemto_platform::WStrLen(start) + 1;
  }
  data->nDataLength = newTotal;
  m_pchData[newTotal] = 0;
  return count;
}

// Covers the whole length, zero characters included, so a zero can itself be replaced; equal
// characters return 0 without copying a shared block.
int CString::Replace(WCHAR chOld, WCHAR chNew) {
  if (chOld == chNew) return 0;
  CopyBeforeWrite();
  int count = 0;
  int n = GetLength();
  for (int i = 0; i < n; ++i) {
    if (m_pchData[i] == chOld) {
      m_pchData[i] = chNew;
      ++count;
    }
  }
  return count;
}

// Skipping stops at the length and at any non-space, a zero character included; the rest moves
// down together with its terminator.
void CString::TrimLeft() {
  CopyBeforeWrite();
  CStringData* data = GetData();
  int skip = 0;
  while (skip < data->nDataLength && IsWideSpace(m_pchData[skip])) ++skip;
  if (skip == 0) return;
  int rest = data->nDataLength - skip;
  std::memmove(m_pchData, m_pchData + skip, (static_cast<size_t>(rest) + 1) * 2);
  data->nDataLength = rest;
}

// Only the text before the first zero is examined: the string is cut where the last run of spaces
// before it begins, dropping everything after, so "ab \0cd" becomes "ab" while "ab\0cd " stays
// unchanged.
void CString::TrimRight() {
  CopyBeforeWrite();
  CStringData* data = GetData();
  const WCHAR* runStart = nullptr;
  for (const WCHAR* p = m_pchData; *p; ++p) {
    if (IsWideSpace(*p)) {
      if (!runStart) runStart = p;
    } else {
      runStart = nullptr;
    }
  }
  if (!runStart) return;
  int cut = static_cast<int>(runStart - m_pchData);
  m_pchData[cut] = 0;
  data->nDataLength = cut;
}

// GetBuffer with the current length returns a block owned by this string alone, copying a shared
// one first, so only this string's characters are wiped.
int ClearString(CString& str) {
  int length = str.GetLength();
  WCHAR* p = str.GetBuffer(length);
  // The whole buffer: a longer text that was shortened in place left characters past the length.
  int capacity = reinterpret_cast<CStringData*>(p)[-1].nAllocLength;
  // explicit_bzero keeps the wipe from being removed as a dead store; capacity 0 means the static
  // empty text, which is left untouched.
  if (capacity) explicit_bzero(p, static_cast<size_t>(capacity) * 2);
  // After the wipe ReleaseBuffer measures length 0, and Empty then keeps the zeroed block because
  // the length is already 0.
  str.ReleaseBuffer(-1);
  str.Empty();
  return 1;
}

// A negative nCount takes every leading ch; Right then shares the whole text when nothing was
// taken and yields the empty string when all was.
CString TrimLeadingChar(const CString& str, WCHAR ch, int nCount) {
  int length = str.GetLength();
  LPCWSTR p = str;
  int taken = 0;
  while (taken < length && p[taken] == ch && (nCount < 0 || taken < nCount)) ++taken;
  return str.Right(length - taken);
}

// The closing end is checked only on what remains after the opening one: a lone quote gives first
// 1 and nothing left, so the result is empty, while three quotes keep the middle one.
CString TrimQuotes(const CString& str, WCHAR chOpen, WCHAR chClose) {
  if (chClose == 0) chClose = chOpen;
  int first = 0;
  int length = str.GetLength();
  LPCWSTR p = str;
  if (length > 0 && p[0] == chOpen) first = 1;
  if (length - first > 0 && p[length - 1] == chClose) --length;
  return str.Mid(first, length - first);
}
