/*
 * Unit tests for CString that look inside its blocks: Header reads the count and lengths stored
 * just before the characters, Text copies by length so zero characters inside are kept, and
 * SharedEmpty gives the address of the static empty text. They check that empty results never
 * allocate or disturb that static block, that copies share until one changes, that capacities are
 * exact, and how zero characters affect searches, trims, replaces and joins. Formatting, wiping
 * and sharing across four threads are covered as well.
 */
#include "base/cstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads the 12-byte header just before the characters; valid only while s is alive.
const CStringData& Header(const CString& s) { return reinterpret_cast<const CStringData*>(static_cast<LPCWSTR>(s))[-1]; }

// Uses the length, not the first zero, so a text like "ab\0cd" stays five characters long.
std::u16string Text(const CString& s) { return std::u16string(static_cast<LPCWSTR>(s), s.GetLength()); }

// A default CString points at the static empty text, so this address is what every empty result
// must equal.
LPCWSTR SharedEmpty() {
  static const CString empty;
  return empty;
}

// Checks count -1, both lengths 0 and the terminator: a write or release that touched the static
// block would change one of them.
void ExpectSharedEmptyIntact() {
  const CStringData& h = Header(CString());
  EXPECT_EQ(-1, h.nRefs);
  EXPECT_EQ(0, h.nDataLength);
  EXPECT_EQ(0, h.nAllocLength);
  EXPECT_EQ(0, SharedEmpty()[0]);
}

}  // namespace

// Each entry reaches emptiness by a different path, e.g. Mid(10, 3) through a start past the
// length, Left(0) through the constructor's length check, and TrimQuotes of a lone quote through
// Mid(1, 0).
TEST(CString, EveryEmptyResultIsTheSharedEmptyBuffer) {
  const CString base(u"abc");
  const WCHAR* nullText = nullptr;
  const CString empties[] = {
      CString(),
      CString(nullText),
      CString(u""),
      CString(u"xyz", 0),
      CString(CString()),
      base.Left(-1),
      base.Left(0),
      base.Mid(10, 3),
      base.Mid(1, 0),
      base.Right(-1),
      base.Right(0),
      CString() + CString(),
      CString() + u"",
      TrimQuotes(u"\"", u'"'),
      TrimLeadingChar(u"///", u'/', -1),
  };
  for (size_t i = 0; i < sizeof(empties) / sizeof(empties[0]); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(SharedEmpty(), static_cast<LPCWSTR>(empties[i]));
    EXPECT_EQ(0, empties[i].GetLength());
  }
  ExpectSharedEmptyIntact();
}

// Every call meets the static block and must take its guard branch; a hundred rounds make any
// count change or write visible in the final check.
TEST(CString, SharedEmptyBufferIsNeverWrittenOrFreed) {
  for (int i = 0; i < 100; ++i) {
    CString a;
    CString b(a);
    b = a;
    a.Empty();
    a.ReleaseBuffer(-1);
    a.ReleaseBuffer(0);
    a.GetBuffer(0);
    a.ReleaseBuffer();
    a = u"";
    a += u"";
    a += CString();
    a += static_cast<WCHAR>(0);
    a.TrimLeft();
    a.TrimRight();
    a.MakeUpper();
    a.Replace(u'a', u'b');
    EXPECT_EQ(0, a.Replace(u"a", u"b"));
    ClearString(a);
    a.Format(u"");
    a.Format(u"%s", u"");
    EXPECT_EQ(SharedEmpty(), static_cast<LPCWSTR>(a));
  }
  ExpectSharedEmptyIntact();
}

// A five-character text gets a block of exactly five plus terminator; z keeps its zero character
// in length and content, while == stops at that zero.
TEST(CString, BuffersAreExactlySizedWithTerminator) {
  CString s(u"hello");
  EXPECT_EQ(1, Header(s).nRefs);
  EXPECT_EQ(5, Header(s).nDataLength);
  EXPECT_EQ(5, Header(s).nAllocLength);
  EXPECT_EQ(0, static_cast<LPCWSTR>(s)[5]);

  const WCHAR withZero[] = {u'a', u'b', 0, u'c', u'd'};
  CString z(withZero, 5);
  EXPECT_EQ(5, z.GetLength());
  EXPECT_EQ(std::u16string(withZero, 5), Text(z));
  EXPECT_TRUE(z == u"ab");  // comparisons stop at the first zero
  EXPECT_EQ(z, CString(u"ab"));
}

// The conversion measures first: 'a', U+00E9, a surrogate pair for U+1F600 and U+FFFD for the
// stray 0xFF make 1 + 1 + 2 + 1 = 5.
TEST(CString, FromNarrowText) {
  const char* nullText = nullptr;
  EXPECT_EQ(SharedEmpty(), static_cast<LPCWSTR>(CString(nullText)));
  EXPECT_EQ(SharedEmpty(), static_cast<LPCWSTR>(CString("")));
  CString s("a\xC3\xA9\xF0\x9F\x98\x80\xFF");
  EXPECT_EQ(u"a\u00e9\U0001F600\uFFFD", Text(s));
  EXPECT_EQ(5, Header(s).nAllocLength);
}

// owned is the sole owner, so AssignCopy moves "cdef" down with memmove; shared has count 2, so a
// new block is filled before the old reference drops and other keeps "abcdef".
TEST(CString, AssignFromOwnText) {
  CString owned(u"abcdef");
  owned = static_cast<LPCWSTR>(owned) + 2;
  EXPECT_EQ(u"cdef", Text(owned));
  CString shared(u"abcdef");
  CString other(shared);
  shared = static_cast<LPCWSTR>(shared) + 4;
  EXPECT_EQ(u"ef", Text(shared));
  EXPECT_EQ(u"abcdef", Text(other));
  const CString& same = shared;  // through a reference: a self-assignment the compiler lets pass
  // Caught by the equal-pointer test at the top of operator=.
  shared = same;
  EXPECT_EQ(u"ef", Text(shared));
}

// b = a shares the block with count 2; appending to a must give it a fresh block of exactly 7 and
// drop b's count back to 1.
TEST(CString, CopiesShareUntilOneChanges) {
  CString a(u"shared");
  CString b;
  b = a;
  EXPECT_EQ(static_cast<LPCWSTR>(a), static_cast<LPCWSTR>(b));
  EXPECT_EQ(2, Header(a).nRefs);
  const WCHAR* old = b;

  a += u"x";
  EXPECT_NE(static_cast<LPCWSTR>(a), old);
  EXPECT_EQ(u"sharedx", Text(a));
  EXPECT_EQ(7, Header(a).nAllocLength);  // exactly the new length, no reserve
  EXPECT_EQ(1, Header(a).nRefs);
  EXPECT_EQ(u"shared", Text(b));
  EXPECT_EQ(1, Header(b).nRefs);

  // Every changing operation leaves the other sharer alone.
  struct Change {
    const char* name;
    void (*apply)(CString&);
    const char16_t* result;
  };
  // Each change starts from a copy with count 2, so it must first give the copy its own block;
  // GetBuffer(0) copies at capacity 6, the larger of 0 and the length.
  const Change changes[] = {
      {"SetAt", [](CString& s) { s.SetAt(0, u'X'); }, u"Xbc d "},
      {"MakeUpper", [](CString& s) { s.MakeUpper(); }, u"ABC D "},
      {"Replace char", [](CString& s) { s.Replace(u'b', u'q'); }, u"aqc d "},
      {"Replace text", [](CString& s) { s.Replace(u"c d", u"!"); }, u"ab! "},
      {"TrimRight", [](CString& s) { s.TrimRight(); }, u"abc d"},
      {"ReleaseBuffer", [](CString& s) { s.ReleaseBuffer(2); }, u"ab"},
      {"GetBuffer", [](CString& s) { s.GetBuffer(0)[0] = u'Z'; }, u"Zbc d "},
      {"Empty", [](CString& s) { s.Empty(); }, u""},
      {"assign text", [](CString& s) { s = u"new"; }, u"new"},
      {"ClearString", [](CString& s) { ClearString(s); }, u""},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    CString original(u"abc d ");
    CString copy(original);
    c.apply(copy);
    EXPECT_EQ(std::u16string(c.result), Text(copy));
    EXPECT_EQ(u"abc d ", Text(original));
    EXPECT_EQ(1, Header(original).nRefs);
  }
}

// The static block has count -1, so assigning an empty CString goes through AssignCopy and keeps
// the block of 10. Then 5 + 4 + 1 characters fill it exactly, and the eleventh needs 11 > 10,
// which makes ConcatInPlace build a block of exactly 11.
TEST(CString, AssigningEmptyKeepsOwnBufferForLaterAppends) {
  CString s(u"0123456789");
  const WCHAR* buffer = s;
  s = CString();
  EXPECT_EQ(buffer, static_cast<LPCWSTR>(s));
  EXPECT_EQ(0, s.GetLength());
  EXPECT_EQ(10, Header(s).nAllocLength);
  EXPECT_EQ(1, Header(s).nRefs);

  s += u"abcde";
  s += u"fghi";
  s += u'j';
  EXPECT_EQ(buffer, static_cast<LPCWSTR>(s));
  EXPECT_EQ(u"abcdefghij", Text(s));
  s += u'k';  // no room left: exact reallocation
  EXPECT_NE(buffer, static_cast<LPCWSTR>(s));
  EXPECT_EQ(11, Header(s).nAllocLength);

  // Assigning a shorter text reuses the buffer and keeps its capacity.
  s = u"xy";
  EXPECT_EQ(2, s.GetLength());
  EXPECT_EQ(11, Header(s).nAllocLength);
}

// += drops a zero character, but operator+ keeps it, giving length 3. s += s needs 4 > 2 and goes
// through ConcatCopy; later "bab" is read from the old block of 4, which is released only after
// "ababbab" is built.
TEST(CString, ZeroCharactersInJoinsAndAppends) {
  CString s(u"ab");
  s += static_cast<WCHAR>(0);
  EXPECT_EQ(2, s.GetLength());

  CString back = s + static_cast<WCHAR>(0);
  ASSERT_EQ(3, back.GetLength());
  EXPECT_EQ(0, static_cast<LPCWSTR>(back)[2]);
  CString front = static_cast<WCHAR>(0) + s;
  ASSERT_EQ(3, front.GetLength());
  EXPECT_EQ(0, static_cast<LPCWSTR>(front)[0]);
  EXPECT_EQ(u"b", Text(front.Right(1)));

  const WCHAR* nullText = nullptr;
  EXPECT_EQ(u"ab", Text(s + nullText));
  EXPECT_EQ(u"ab", Text(nullText + s));
  EXPECT_EQ(u"xab", Text(u"x" + s));
  EXPECT_EQ(u"abab", Text(s + s));
  s += s;  // the source is the string's own text
  EXPECT_EQ(u"abab", Text(s));
  s += static_cast<LPCWSTR>(s) + 1;
  EXPECT_EQ(u"ababbab", Text(s));
}

// The first case shows the search resuming after inserted text. With zero characters, "ab\0ab\0ab"
// grows by 1 per hit to 8 + 3 = 11, and "abc\0abc\0q" shrinks by 2 per hit to 9 - 4 = 5.
TEST(CString, ReplaceText) {
  const struct {
    std::u16string text;
    const char16_t* oldText;
    const char16_t* newText;
    std::u16string result;
    int count;
  } cases[] = {
      {u"aaa", u"a", u"aa", u"aaaaaa", 3},  // inserted text is not searched again
      {u"abcabc", u"bc", u"", u"aa", 2},
      {u"abcabc", u"bc", nullptr, u"aa", 2},
      {u"abc", u"abc", u"xyz", u"xyz", 1},
      {u"abc", u"", u"x", u"abc", 0},
      {u"abc", nullptr, u"x", u"abc", 0},
      {u"abc", u"abcd", u"x", u"abc", 0},
      {std::u16string(u"ab\0cd", 5), u"c", u"x", std::u16string(u"ab\0xd", 5), 1},
      // Stretches after a zero move as the text before them grows or shrinks.
      {std::u16string(u"ab\0ab\0ab", 8), u"ab", u"xyz", std::u16string(u"xyz\0xyz\0xyz", 11), 3},
      {std::u16string(u"abc\0abc\0q", 9), u"abc", u"d", std::u16string(u"d\0d\0q", 5), 2},
      {std::u16string(u"\0\0a", 3), u"a", u"bb", std::u16string(u"\0\0bb", 4), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    CString s(c.text.data(), static_cast<int>(c.text.size()));
    EXPECT_EQ(c.count, s.Replace(c.oldText, c.newText));
    EXPECT_EQ(c.result, Text(s));
    // A terminator must follow the new length in every case.
    EXPECT_EQ(0, static_cast<LPCWSTR>(s)[s.GetLength()]);
  }
}

// A miss returns before CopyBeforeWrite, so the count stays 2.
TEST(CString, ReplaceWithoutMatchKeepsSharingAndOwnTextsAreSafe) {
  CString a(u"hello");
  CString b(a);
  EXPECT_EQ(0, b.Replace(u"z", u"y"));
  EXPECT_EQ(static_cast<LPCWSTR>(a), static_cast<LPCWSTR>(b));
  EXPECT_EQ(2, Header(a).nRefs);

  CString self(u"ab");
  // self is both the text and the new text: Inside finds it in the buffer and Replace copies "ab"
  // first, giving "a" + "ab".
  EXPECT_EQ(1, self.Replace(u"b", self));  // the new text is the string itself
  EXPECT_EQ(u"aab", Text(self));
  CString tail(u"xyxy");
  // The old text "y" lies at index 3 of tail and is copied first; two hits grow 4 characters by 3
  // each to 10.
  EXPECT_EQ(2, tail.Replace(static_cast<LPCWSTR>(tail) + 3, u"long"));
  EXPECT_EQ(u"xlongxlong", Text(tail));
}

// The character form covers the whole length, so it changes the 'a' after the zero and can replace
// the zero itself; equal characters return 0.
TEST(CString, ReplaceCharacterCoversWholeLength) {
  CString s(u"a\0a", 3);
  EXPECT_EQ(2, s.Replace(u'a', u'b'));
  EXPECT_EQ(std::u16string(u"b\0b", 3), Text(s));
  EXPECT_EQ(1, s.Replace(static_cast<WCHAR>(0), u'-'));
  EXPECT_EQ(u"b-b", Text(s));
  EXPECT_EQ(0, s.Replace(u'b', u'b'));
}

// Mid(-3, 2) clamps the start to 0, Mid(1, INT_MAX) computes the end in long long and cuts to 5,
// and Mid(INT_MAX) starts past the end.
TEST(CString, SubstringsClamp) {
  const CString s(u"abcdef");
  const struct {
    CString got;
    const char16_t* want;
  } cases[] = {
      {s.Left(2), u"ab"},      {s.Left(6), u"abcdef"}, {s.Left(99), u"abcdef"}, {s.Left(-1), u""},
      {s.Mid(2, 3), u"cde"},   {s.Mid(4, 99), u"ef"},  {s.Mid(-3, 2), u"ab"},   {s.Mid(2, -1), u""},
      {s.Mid(6, 1), u""},      {s.Mid(10, 3), u""},    {s.Mid(3), u"def"},      {s.Mid(-5), u"abcdef"},
      {s.Mid(INT_MAX), u""},   {s.Mid(1, INT_MAX), u"bcdef"},
      {s.Right(2), u"ef"},     {s.Right(99), u"abcdef"}, {s.Right(-1), u""},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::u16string(cases[i].want), Text(cases[i].got));
  }
  // The whole text is shared, not copied.
  EXPECT_EQ(static_cast<LPCWSTR>(s), static_cast<LPCWSTR>(s.Right(99)));
}

// s has a zero at index 6, so 'z' at index 9 is never found, ReverseFind('a') gives 3 rather than
// 7, and "abcabcd" fails at the zero. FindOneOf with start 10 equals the length and returns -1.
TEST(CString, SearchesStopAtFirstZero) {
  const CString s(u"abcabc\0abz", 10);
  const struct {
    int got;
    int want;
  } cases[] = {
      {s.Find(u"bc"), 1},
      {s.Find(u"z"), -1},
      {s.Find(u"ca"), 2},
      {s.Find(u"abcabcd"), -1},
      {s.Find(u'c'), 2},
      {s.Find(u'z'), -1},
      {s.ReverseFind(u'a'), 3},
      {s.ReverseFind(u'z'), -1},
      {s.FindOneOf(u"cb", 0), 1},
      {s.FindOneOf(u"cb", 3), 4},
      {s.FindOneOf(u"z", 0), -1},
      {s.FindOneOf(u"a", 10), -1},
      {s.FindOneOf(u"a", 99), -1},
      {CString(u"a").Find(u""), 0},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].want, cases[i].got);
  }
}

// All forms go through CString::operator==, which compares case exactly and treats a null text as
// empty.
TEST(CString, ComparisonsAreCaseSensitiveUpToTheTerminator) {
  const WCHAR* nullText = nullptr;
  EXPECT_TRUE(CString(u"abc") == u"abc");
  EXPECT_FALSE(CString(u"abc") == u"ABC");
  EXPECT_FALSE(CString(u"abc") == u"abcd");
  EXPECT_FALSE(CString(u"abcd") == u"abc");
  EXPECT_TRUE(CString() == nullText);
  EXPECT_TRUE(u"x" == CString(u"x"));
  EXPECT_TRUE(CString(u"x") != CString(u"y"));
  EXPECT_TRUE(u"x" != CString(u"y"));
  EXPECT_FALSE(CString(u"y") != u"y");
}

// GetBuffer(10) on "ab" allocates exactly 10 and keeps length 2 until ReleaseBuffer measures the
// written "hello"; a later request of 3 fits, so the same pointer comes back.
TEST(CString, GetBufferAndReleaseBuffer) {
  CString s(u"ab");
  WCHAR* p = s.GetBuffer(10);
  EXPECT_EQ(10, Header(s).nAllocLength);
  EXPECT_EQ(2, s.GetLength());
  EXPECT_EQ(u"ab", std::u16string(p));
  std::char_traits<char16_t>::copy(p, u"hello", 6);
  s.ReleaseBuffer(-1);
  EXPECT_EQ(u"hello", Text(s));
  EXPECT_EQ(p, s.GetBuffer(3));  // enough room: same buffer
  s.ReleaseBuffer(4);
  EXPECT_EQ(u"hell", Text(s));

  // A writer that fills the whole buffer without a terminator is measured within it.
  WCHAR* q = s.GetBuffer(10);
  for (int i = 0; i < 10; ++i) q[i] = u'x';
  // With no zero among 10 characters the measure stops at the capacity; 50 exceeds the capacity
  // and is measured again, giving 10 as well.
  s.ReleaseBuffer(-1);
  EXPECT_EQ(10, s.GetLength());
  s.ReleaseBuffer(50);
  EXPECT_EQ(10, s.GetLength());

  // A shared buffer is copied before it is handed out.
  CString a(u"abc");
  CString b(a);
  // GetBuffer copies a's block because b shares it, so b keeps "abc".
  a.GetBuffer(0)[0] = u'X';
  a.ReleaseBuffer();
  EXPECT_EQ(u"Xbc", Text(a));
  EXPECT_EQ(u"abc", Text(b));
}

// Empty on a sole owner moves to the static text; on a sharer it only drops the count, leaving
// shared as the sole owner.
TEST(CString, EmptyReleasesOrKeepsAsItShould) {
  CString s(u"abc");
  s.Empty();
  EXPECT_EQ(SharedEmpty(), static_cast<LPCWSTR>(s));
  CString shared(u"xyz");
  CString other(shared);
  other.Empty();
  EXPECT_EQ(u"xyz", Text(shared));
  EXPECT_EQ(1, Header(shared).nRefs);
}

// Covers the blank and all five controls from tab to carriage return. TrimLeft stops at a zero,
// and TrimRight looks only before it, so "ab \0cd" loses everything from the space on while
// "ab\0cd " is untouched.
TEST(CString, Trimming) {
  const struct {
    std::u16string text;
    std::u16string left;
    std::u16string right;
  } cases[] = {
      {u"  ab c \t", u"ab c \t", u"  ab c"},
      {u"\r\n\v\f\tx", u"x", u"\r\n\v\f\tx"},
      {u"   ", u"", u""},
      {u"abc", u"abc", u"abc"},
      {std::u16string(u"ab \0cd", 6), std::u16string(u"ab \0cd", 6), u"ab"},
      {std::u16string(u"ab\0cd ", 6), std::u16string(u"ab\0cd ", 6), std::u16string(u"ab\0cd ", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    CString l(c.text.data(), static_cast<int>(c.text.size()));
    l.TrimLeft();
    EXPECT_EQ(c.left, Text(l));
    CString r(c.text.data(), static_cast<int>(c.text.size()));
    r.TrimRight();
    EXPECT_EQ(c.right, Text(r));
  }
}

// Only ASCII letters change; U+00C9 stays as it is in both directions.
TEST(CString, CaseMapping) {
  CString s(u"Hello, World \u00C9");
  s.MakeUpper();
  EXPECT_EQ(u"HELLO, WORLD \u00C9", Text(s));
  s.MakeLower();
  EXPECT_EQ(u"hello, world \u00C9", Text(s));
}

// copy shares password's block, so ClearString must copy it before wiping.
TEST(CString, ClearStringWipesOnlyItsOwnBuffer) {
  CString password(u"secret");
  CString copy(password);
  EXPECT_EQ(1, ClearString(copy));
  EXPECT_EQ(0, copy.GetLength());
  EXPECT_EQ(u"secret", Text(password));

  // Characters of a longer earlier text left past the length are wiped too.
  CString s(u"longsecret");
  // Reuses the block of 10 and leaves the longer text's characters past the new terminator;
  // ClearString wipes all 10 and keeps the block, so indices 0 to 10 read zero.
  s = u"ab";
  const WCHAR* buffer = s;
  ClearString(s);
  EXPECT_EQ(0, s.GetLength());
  ASSERT_EQ(buffer, static_cast<LPCWSTR>(s));
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(0, buffer[i]) << i;
}

// TrimQuotes checks each end on its own, so a text with a quote at only one end loses just that
// quote, and "]x[" keeps both since neither end holds its own character.
TEST(CString, TrimLeadingCharAndTrimQuotes) {
  const struct {
    CString got;
    const char16_t* want;
  } cases[] = {
      {TrimLeadingChar(u"///a", u'/', 2), u"/a"},
      {TrimLeadingChar(u"///a", u'/', -1), u"a"},
      {TrimLeadingChar(u"///a", u'/', 0), u"///a"},
      {TrimLeadingChar(u"///a", u'/', 10), u"a"},
      {TrimLeadingChar(u"a//", u'/', -1), u"a//"},
      {TrimQuotes(u"\"text\"", u'"'), u"text"},
      {TrimQuotes(u"\"\"\"", u'"'), u"\""},
      {TrimQuotes(u"\"text", u'"'), u"text"},
      {TrimQuotes(u"text\"", u'"'), u"text"},
      {TrimQuotes(u"\"", u'"'), u""},
      {TrimQuotes(u"[x]", u'[', u']'), u"x"},
      {TrimQuotes(u"]x[", u'[', u']'), u"]x["},
      {TrimQuotes(u"", u'"'), u""},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::u16string(cases[i].want), Text(cases[i].got));
  }
}

// The first block comes from the format estimate and Take keeps that capacity, so " 3.14" sits in
// 128; 1e300 prints 308 characters and forces the sink to grow, and a %c of 0 writes a zero that
// Take cuts at.
TEST(CString, FormatSizesByEstimateAndNeverCuts) {
  CString s;
  s.Format(u"%5.2f", 3.14159);
  EXPECT_EQ(u" 3.14", Text(s));
  EXPECT_EQ(128, Header(s).nAllocLength);

  s.Format(u"%s", static_cast<const WCHAR*>(nullptr));
  EXPECT_EQ(u"(null)", Text(s));
  EXPECT_EQ(6, Header(s).nAllocLength);

  s.Format(u"%d", INT_MIN);
  EXPECT_EQ(u"-2147483648", Text(s));
  EXPECT_EQ(32, Header(s).nAllocLength);

  s.Format(u"x%I64uy", 18446744073709551615ull);
  EXPECT_EQ(u"x18446744073709551615y", Text(s));

  s.Format(u"%f", 1e300);  // longer than any estimate: the buffer grows
  EXPECT_EQ(308u, Text(s).size());
  EXPECT_EQ(u"000000", Text(s.Right(6)));

  s.Format(u"ab%cd", 0);  // the text ends at the first zero character
  EXPECT_EQ(u"ab", Text(s));
}

// Format passes a CString as its character pointer; s is the target and also two arguments, which
// works because the result is built in a separate block and s's old block is released only
// afterwards.
TEST(CString, FormatTakesCStringsAndItsOwnText) {
  CString name(u"world");
  CString s;
  s.Format(u"hello %s, %d", name, 7);
  EXPECT_EQ(u"hello world, 7", Text(s));
  s.Format(u"%s|%s|%s", s, s.Left(5), s);
  EXPECT_EQ(u"hello world, 7|hello|hello world, 7", Text(s));
}

// Four threads copy one source 2000 times each and change every copy they make; shares and
// releases use interlocked counts, so after the joins only source's own reference remains.
TEST(CString, SharedBuffersAcrossThreads) {
  const CString source(u"a text shared by every thread");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&source, t] {
      for (int i = 0; i < 2000; ++i) {
        CString copy(source);
        CString second;
        second = copy;
        if ((i + t) % 2) copy += u"!";
        else second.SetAt(0, u'A');
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(1, Header(source).nRefs);
  EXPECT_EQ(u"a text shared by every thread", Text(source));
}
