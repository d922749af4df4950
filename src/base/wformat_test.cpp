/*
 * Tests the wide formatter by running each format over the same arguments twice: once through the
 * estimate and once through a sink that collects the text. Each case pairs the expected text with
 * that result. Check compares the two texts and requires the estimate to be at least the text's
 * length. The groups cover integers with flags and size prefixes, texts and characters of both
 * widths, pointers and floating values, formats in the manner of log and exception messages, and
 * malformed directives that come out as literal text.
 */
#include "base/wformat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace vemto {
namespace {

// Appends every run and fill in the order the formatter emits them, so out ends up holding the
// whole formatted text.
class StringSink : public WFormatSink {
 public:
  void Write(const WCHAR* text, size_t count) override { out.append(text, count); }
  void Fill(WCHAR ch, size_t count) override { out.append(count, ch); }
  std::u16string out;
};

struct Result {
  std::u16string text;
  size_t estimate;
};

// WFormatEstimateV and WFormatV each consume the variable arguments, so the estimate reads from a
// va_copy and the formatter reads from the original; without the copy the second pass would read
// past the arguments.
Result Fmt(LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  Result r;
  r.estimate = WFormatEstimateV(format, again);
  va_end(again);
  StringSink sink;
  WFormatV(sink, format, args);
  va_end(args);
  r.text = sink.out;
  return r;
}

// got is computed while the array is being initialized, so every Fmt call has run before Check
// looks at any case.
struct Case {
  const char16_t* want;
  Result got;
};

// SCOPED_TRACE(i) tags each failure with the case's index in the array, which is the only way to
// tell which row failed.
void Check(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::u16string(cases[i].want), cases[i].got.text);
    // The reserved room holds the whole text: nothing is cut or needs a second buffer.
    EXPECT_GE(cases[i].got.estimate, cases[i].got.text.size());
  }
}

}  // namespace

TEST(WFormat, Integers) {
  // Worked examples: "%#07x" with 31 counts "0x" inside the width of 7, leaving five zero-padded
  // digits "0001f"; "%hu" with 0x1FFFF keeps the low 16 bits, giving 65535; "%hhd" with 0xFF reads
  // the low byte as signed, giving -1. The trailing "%d" after each sized group proves the right
  // number of argument bytes was consumed.
  const Case cases[] = {
      {u"0 -1 2147483647 -2147483648", Fmt(u"%d %i %d %d", 0, -1, INT_MAX, INT_MIN)},
      {u"4294967295 ffffffff FFFFFFFF 37777777777", Fmt(u"%u %x %X %o", UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX)},
      {u"[   42] [42   ] [00042] [-0042] [+42] [ 42]", Fmt(u"[%5d] [%-5d] [%05d] [%05d] [%+d] [% d]", 42, 42, 42, -42, 42, 42)},
      {u"[  007] [-007] [] [0]", Fmt(u"[%5.3d] [%.3d] [%.0d] [%d]", 7, -7, 0, 0)},
      {u"[0x1f] [0X1F] [0] [017] [0]", Fmt(u"[%#x] [%#X] [%#x] [%#o] [%#o]", 31, 31, 0, 15, 0)},
      {u"[0x0001f]", Fmt(u"[%#07x]", 31)},
      {u"[   ab] [ab   ] [-3]", Fmt(u"[%*x] [%-*x] [%d]", 5, 0xab, 5, 0xab, -3)},
      {u"[ab   ] [00042]", Fmt(u"[%*x] [%.*d]", -5, 0xab, 5, 42)},
      {u"[42]", Fmt(u"[%.*d]", -1, 42)},  // a negative precision counts as none
      // long is 32-bit: %ld and %lu take 32-bit arguments, followed by the next one.
      {u"-5 4294967295 7", Fmt(u"%ld %lu %d", -5, UINT32_MAX, 7)},
      {u"65535 -1 255 -1", Fmt(u"%hu %hd %hhu %hhd", 0x1FFFF, 0xFFFF, 0x1FF, 0xFF)},
      {u"-9223372036854775808 18446744073709551615 ffffffffffffffff FFFFFFFFFFFFFFFF 5",
       Fmt(u"%I64d %I64u %I64x %I64X %d", INT64_MIN, UINT64_MAX, UINT64_MAX, UINT64_MAX, 5)},
      {u"-9223372036854775807 18446744073709551615 5",
       Fmt(u"%lld %llu %d", INT64_MIN + 1, UINT64_MAX, 5)},
      {u"18446744073709551615 18446744073709551615 -1 7",
       Fmt(u"%Iu %zu %I32d %d", SIZE_MAX, SIZE_MAX, -1, 7)},
      {u"1777777777777777777777", Fmt(u"%I64o", UINT64_MAX)},
      {u"[                                           1]", Fmt(u"[%44d]", 1)},
      {u"[-0000000000000000000000000000000000000001]", Fmt(u"[%.40d]", -1)},
      {u"[0x0000000000000000000000000000000000000001]", Fmt(u"[%#.40x]", 1)},
  };
  // The count is the number of elements in the local array, so adding a case needs no other edit.
  Check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(WFormat, TextsAndCharacters) {
  // Null pointers of each width print "(null)", and a precision cuts that text like any other:
  // "%.3s" gives "(nu".
  const char* narrowNull = nullptr;
  const WCHAR* wideNull = nullptr;
  // "%.3S" over two two-byte UTF-8 characters stops inside the second one, so only the first
  // appears. "\xFF" and a lone '\xE9' passed to "%C" are not valid UTF-8 and each become U+FFFD.
  const Case cases[] = {
      {u"wide \u00e9\U0001F600", Fmt(u"%s", u"wide \u00e9\U0001F600")},
      {u"narrow \u00e9\u20ac", Fmt(u"%S", "narrow \xC3\xA9\xE2\x82\xAC")},
      {u"a b c d", Fmt(u"%hs %ls %ws %hS", "a", u"b", u"c", "d")},
      {u"(null) (null) (nu", Fmt(u"%s %S %.3s", wideNull, narrowNull, wideNull)},
      {u"[  abc] [abc  ] [ab] [00abc]", Fmt(u"[%5s] [%-5s] [%.2s] [%05s]", u"abc", u"abc", u"abcdef", u"abc")},
      {u"[   ab]", Fmt(u"[%5.2S]", "abcdef")},
      {u"[\u00e9]", Fmt(u"[%.3S]", "\xC3\xA9\xC3\xA9")},  // a character cut by the precision is left out
      {u"[\uFFFDx]", Fmt(u"[%S]", "\xFFx")},
      {u"x \u20ac y z \uFFFD", Fmt(u"%c %c %C %hc %C", u'x', u'\u20ac', 'y', 'z', '\xE9')},
      {u"[  q] [q  ]", Fmt(u"[%3c] [%-3lc]", u'q', u'q')},
      {u"100% done", Fmt(u"%d%% done", 100)},
  };
  Check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(WFormat, PointersAndFloats) {
  // "%p" always prints 16 upper-case digits, so "%-18p" adds exactly two spaces. The 1.0f passed
  // to "%.1f" is promoted to double by the variable-argument call.
  const Case cases[] = {
      {u"0x00000000DEADBEEF", Fmt(u"0x%p", reinterpret_cast<void*>(0xDEADBEEF))},
      {u"0x0000000000000000", Fmt(u"0x%p", nullptr)},
      {u"[FFFFFFFFFFFFFFFF  ]", Fmt(u"[%-18p]", reinterpret_cast<void*>(UINTPTR_MAX))},
      {u"3.141593 3.14 3.141593e+00 3.1416E+00 3.14159", Fmt(u"%f %.2f %e %.4E %g", 3.14159265, 3.14159265, 3.14159265, 3.14159265, 3.14159)},
      {u"[  -1.50] [-1.5   ] [+0001.5] 1e+20 inf", Fmt(u"[%7.2f] [%-7.1f] [%+07.1f] %g %f", -1.5, -1.5, 1.5, 1e20, 1.0 / 0.0)},
      {u"[   2.5] 7", Fmt(u"[%*.*f] %d", 6, 1, 2.5, 7)},
      {u"1.0 x", Fmt(u"%.1f %s", 1.0f, u"x")},
  };
  Check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(WFormat, LogAndExceptionTexts) {
  // Formats of the shape the programs log; the estimate check matters here because these are what
  // the formatter sees most.
  const Case cases[] = {
      {u"EXCEPTION - Bad value", Fmt(u"EXCEPTION - %s", u"Bad value")},
      {u"EXCEPTION - Bad value, 42", Fmt(u"EXCEPTION - %s, %s", u"Bad value", u"42")},
      {u"EXCEPTION - a, b, c", Fmt(u"EXCEPTION - %s, %s, %s", u"a", u"b", u"c")},
      {u"48,,,, text\n", Fmt(u"%d,,,, %s", 48, u"text\n")},
      {u"0,,,, text\n", Fmt(u"0,,,, %s", u"text\n")},
      {u"0x00000000001234AB", Fmt(u"0x%p", reinterpret_cast<void*>(0x1234AB))},
      {u"0x1f", Fmt(u"0x%I64x", 31ull)},
      {u"0x0", Fmt(u"0x%I64x", 0ull)},
      {u"-9000000000 9000000000", Fmt(u"%I64i %I64u", -9000000000ll, 9000000000ull)},
      {u"4294967295", Fmt(u"%lu", 0xFFFFFFFFu)},
      {u"10.0.0.1", Fmt(u"%u.%u.%u.%u", 10u, 0u, 0u, 1u)},
      {u"(0x5) Access is denied.", Fmt(u"(0x%x) %s", 5, u"Access is denied.")},
      {u"5 (0x5) ", Fmt(u"%d (0x%x) ", 5, 5)},
      {u"0a", Fmt(u"%.2x", 10)},
      {u"ff ", Fmt(u"%.2x ", 255)},
      {u"  A", Fmt(u" %2X", 10)},
      {u"0F", Fmt(u"%02X", 15)},
      {u"%2F", Fmt(u"%%%02X", 0x2F)},
      {u"a-b", Fmt(u"%s-%s", u"a", u"b")},
      {u"ab  c\n", Fmt(u"%s%s  %s\n", u"a", u"b", u"c")},
      {u"x5", Fmt(u"%s%d", u"x", 5)},
      {u"65535", Fmt(u"%hu", 65535)},
      {u"narrow", Fmt(u"%S", "narrow")},
      {u"2026-01-02, 3:04:05:006, 7,8,x, ", Fmt(u"%04d-%02d-%02d,%2d:%02d:%02d:%03d, %d,%d,%s, ", 2026, 1, 2, 3, 4, 5, 6, 7, 8, u"x")},
      {u"log level has been changed to 63\n", Fmt(u"log level has been changed to %d\n", 63)},
      {u"current log level = 63\n", Fmt(u"current log level = %d\n", 63)},
      {u"SERVICE_STATE_UNKNOWN(9)", Fmt(u"SERVICE_STATE_UNKNOWN(%d)", 9)},
      {u"SGetTempPath() - error=2", Fmt(u"SGetTempPath() - error=%d", 2)},
      {u"createSubFolder() - CreateDirectory(C:\\x) failed with error 183, but ignoring error since it already exists\n",
       Fmt(u"createSubFolder() - CreateDirectory(%s) failed with error %d, but ignoring error since it already exists\n",
           u"C:\\x", 183)},
      {u" Version: 1.2\n", Fmt(u" Version: %s\n", u"1.2")},
      {u"Destination     Mask            ", Fmt(u"%-15s %-15s ", u"Destination", u"Mask")},
      {u"12         3       x", Fmt(u"%-10lu %-8d%s", 12u, 3, u"x")},
      {u"Metrics", Fmt(u"%-s", u"Metrics")},
      {u"-5", Fmt(u"%ld", -5)},
      {u"0x7b", Fmt(u"0x%x", 123)},
      {u"GetFileVersion() - VerQueryValue() error = 1813", Fmt(u"GetFileVersion() - VerQueryValue() error = %d", 1813)},
      {u"GetFileVersion() - memory allocation of 4096 bytes failed",
       Fmt(u"GetFileVersion() - memory allocation of %d bytes failed", 4096)},
      {u"createSubFolder() - CreateDirectory(C:\\t) succeed\n", Fmt(u"createSubFolder() - CreateDirectory(%s) succeed\n", u"C:\\t")},
      {u" Locale: en-US\n Location: C:\\\n", Fmt(u" Locale: %s\n Location: %s\n", u"en-US", u"C:\\")},
  };
  Check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(WFormat, MalformedDirectivesStayText) {
  // stored stays 0 after the run, which shows that "%n" reads its pointer without writing through
  // it.
  int stored = 0;
  const Case cases[] = {
      {u"50%", Fmt(u"50%")},
      {u"a%-5", Fmt(u"a%-5")},
      {u"[%y] 3", Fmt(u"[%y] %d", 3)},
      {u"[] 3", Fmt(u"[%n] %d", &stored, 3)},  // consumed, never stored through
  };
  Check(cases, sizeof(cases) / sizeof(cases[0]));
  EXPECT_EQ(0, stored);
  // A null format gives empty text, the same as an empty format.
  EXPECT_EQ(u"", Fmt(nullptr).text);
}

}  // namespace vemto
