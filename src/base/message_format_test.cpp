/*
 * Google Test cases for the positional formatter, formatMessage, the log record and its
 * source-file field, the U_LOG macro, the ERRORLOGLEVEL shortcuts, addToString, BinDump and the
 * printf-style formats the code relies on. Log tests create a URecordingLog with a given level and
 * compare the UTF-8 lines it holds against narrow literals, converting results through U8. A
 * replacement global operator new counts allocations on this thread while armed, so one test can
 * show that a disabled U_LOG call allocates nothing.
 */
#include "base/message_format.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "platform/utf.h"

// Counts allocations through operator new on this thread while armed, to show that a
// disabled log call allocates nothing. Clang's ThreadSanitizer links its own operator new
// statically, so that build goes without the count.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEMTO_SANITIZER_OWNS_NEW 1
#endif
#endif
namespace {
// Being thread_local, the flag keeps allocations made by other threads out of the count.
thread_local bool g_countNew = false;
thread_local int g_newCount = 0;
}  // namespace

// Every plain and nothrow form is replaced together, so that whatever new hands out its
// matching delete frees (the sanitizer checks the pairs across the whole test program).
// GCC cannot see that these replacements pair new with free by design.
#ifndef VEMTO_SANITIZER_OWNS_NEW
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (g_countNew) ++g_newCount;
  // Size 0 is raised to 1, so even an empty request gets its own non-null block.
  if (void* p = std::malloc(size ? size : 1)) return p;
  // The plain form must throw rather than return null.
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow forms return null on failure instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_countNew) ++g_newCount;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every delete frees with std::free, because every new above takes its memory from std::malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace {

std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(s)); }
std::string U8(LPCWSTR s) { return vemto_platform::Utf16ToUtf8(s); }

// Each case passes its arguments in order through arg(LPCWSTR) without the append flag, so each
// argument fills the smallest placeholder left. In "%1 and %3" the b goes to %3; in "%1 %2" with
// one argument, %2 stays as text.
TEST(UMessageFormat, PositionalRules) {
  struct Case {
    const char16_t* format;
    std::vector<const char16_t*> args;
    const char* expected;
  };
  const Case cases[] = {
      {u"%2 then %1", {u"a", u"b"}, "b then a"},
      {u"%1 and %1", {u"a"}, "a and a"},
      {u"%1 %2", {u"a"}, "a %2"},
      {u"%1 and %3", {u"a", u"b"}, "a and b"},
      {u"x: %1", {u"1", u"2"}, "x: 1"},  // surplus dropped without the append flag
      {u"100%% of %1", {u"y"}, "100% of y"},
      {u"%1", {u"50%"}, "50%"},
      {u"ends in %", {u"a"}, "ends in %"},
      {u"%1 %", {u"a"}, "a %"},
      {u"%0-%1", {u"first", u"second"}, "first-second"},
      {u"%1-%0", {u"first", u"second"}, "second-first"},
      {u"%10", {u"a"}, "a0"},
      {u"%x %1", {u"a"}, "%x a"},
      {u"%%1 %1", {u"a"}, "%1 a"},
      {u"%1", {u"%2"}, "%2"},  // an argument is never read as a placeholder
      {u"no placeholders", {u"a"}, "no placeholders"},
      {u"", {u"a"}, ""},
      {u"%1", {u""}, ""},
      {u"Failed to open 'DNS Client' service (error: %1)", {u"5"}, "Failed to open 'DNS Client' service (error: 5)"},
  };
  for (const auto& c : cases) {
    UMessageFormat f(c.format);
    for (const auto* a : c.args) f.arg(a);
    EXPECT_EQ(c.expected, U8(f.str())) << U8(c.format);
  }
}

// A null format of either width gives empty text, and the narrow é and ï must come through
// unchanged.
TEST(UMessageFormat, NullAndNarrowTexts) {
  EXPECT_EQ("", U8(UMessageFormat(static_cast<LPCWSTR>(nullptr)).str()));
  EXPECT_EQ("", U8(UMessageFormat(static_cast<LPCSTR>(nullptr)).str()));
  EXPECT_EQ("a  b", U8(UMessageFormat(u"a %1 b").arg(static_cast<LPCWSTR>(nullptr)).str()));
  EXPECT_EQ("narrow é: wide", U8(UMessageFormat("narrow é: %1").arg(u"wide").str()));
  EXPECT_EQ("x=naïve", U8(UMessageFormat(u"x=%1").arg("naïve").str()));
}

TEST(UMessageFormat, ReadingThenFillingAgain) {
  UMessageFormat f(u"%1 %2");
  // str caches "a %2" here; the next arg must clear that cache, or the second str would return the
  // old text.
  f.arg(u"a");
  EXPECT_EQ("a %2", U8(f.str()));
  f.arg(u"b");
  EXPECT_EQ("a b", U8(f.str()));
  // A copy takes the format only: its append flag is clear.
  UMessageFormat copy(formatMessage(u"%1", u"v"));
  copy.arg(u"dropped");
  EXPECT_EQ("v", U8(copy.str()));
}

// Each value kind goes through its own arg overload. Hex64 prints in lower case without padding,
// pointers print as 16 upper-case digits after 0x, and the extreme 64-bit values print whole.
TEST(UMessageFormat, ValueTexts) {
  struct Case {
    CString text;
    const char* expected;
  };
  const Case cases[] = {
      {UMessageFormat(u"%1").arg(-5).str(), "-5"},
      {UMessageFormat(u"%1").arg(std::numeric_limits<int>::min()).str(), "-2147483648"},
      {UMessageFormat(u"%1").arg(4294967295u).str(), "4294967295"},
      {UMessageFormat(u"%1").arg(static_cast<unsigned short>(65535)).str(), "65535"},
      {UMessageFormat(u"%1").arg(std::numeric_limits<long long>::min()).str(), "-9223372036854775808"},
      {UMessageFormat(u"%1").arg(std::numeric_limits<unsigned long long>::max()).str(), "18446744073709551615"},
      {UMessageFormat(u"%1").arg(static_cast<size_t>(5000000000ull)).str(), "5000000000"},
      {UMessageFormat(u"%1").arg(UMessageFormat::Hex64{255}).str(), "0xff"},
      {UMessageFormat(u"%1").arg(UMessageFormat::Hex64{0}).str(), "0x0"},
      {UMessageFormat(u"%1").arg(true).str(), "true"},
      {UMessageFormat(u"%1").arg(false).str(), "false"},
      {UMessageFormat(u"%1").arg(reinterpret_cast<const void*>(uintptr_t{0x1234ABCD})).str(), "0x000000001234ABCD"},
      {UMessageFormat(u"%1").arg(static_cast<const void*>(nullptr)).str(), "0x0000000000000000"},
      {UMessageFormat(u"%1").arg(CString(u"cs")).str(), "cs"},
      {UMessageFormat(u"[%1]").arg(UMessageFormat(u"in %1").arg(u"50%")).str(), "[in 50%]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, U8(c.text));
}

// formatMessage sets the append flag, so values left over once no placeholder remains follow a ",
// ".
TEST(FormatMessage, AppendsSurplusValues) {
  EXPECT_EQ("Current reference count, 5", U8(formatMessage(u"%1, %2", u"Current reference count", 5).str()));
  EXPECT_EQ("x: 1, 2", U8(formatMessage(u"x: %1", 1, 2).str()));
  EXPECT_EQ("no placeholder, v", U8(formatMessage(u"no placeholder", u"v").str()));
  // %%1 is no placeholder, so %2 is appended. Its '%' is doubled in the format and reads back
  // single.
  EXPECT_EQ("%1 kept, %2", U8(formatMessage(u"%%1 kept", u"%2").str()));
  // %2 fills %1 and is stored as %%2, which is no placeholder, so z is appended rather than placed
  // there.
  EXPECT_EQ("%2, z", U8(formatMessage(u"%1", u"%2", u"z").str()));
  EXPECT_EQ("a, b, c, d", U8(formatMessage(u"%1, %2, %3, %4", u"a", CString(u"b"), "c", u"d").str()));
  EXPECT_EQ("x 7", U8(formatMessage("x %1", 7).str()));
  EXPECT_EQ("y 8", U8(formatMessage(CString(u"y %1"), 8u).str()));
  EXPECT_EQ("n: 0x0000000000000000", U8(formatMessage(u"n: %1", static_cast<void*>(nullptr)).str()));
  // Value kinds the code passes: unsigned 16-bit, unsigned 64-bit, bool, a nested format.
  EXPECT_EQ("sizes, 1, 18446744073709551615",
            U8(formatMessage(u"%1, %2, %3", u"sizes", 1ull, 18446744073709551615ull).str()));
  EXPECT_EQ("port: host, 443", U8(formatMessage("%1: %2, %3", CString(u"port"), u"host",
                                                static_cast<unsigned short>(443)).str()));
  EXPECT_EQ("flag, true", U8(formatMessage(u"%1, %2", u"flag", true).str()));
  EXPECT_EQ("outer, name, inner 5",
            U8(formatMessage(u"%1, %2, %3", u"outer", CString(u"name"), UMessageFormat(u"inner %1").arg(5)).str()));
}

TEST(LogRecord, FieldsInTemplateOrder) {
  // The record is the template "%1, %2, %3, %4, %5\n"; fields are not escaped.
  struct Case {
    int level;
    const char16_t* file;
    unsigned line;
    const char16_t* function;
    const char16_t* text;
  };
  const Case cases[] = {
      {48, u"\\a.cpp", 12, u"A::b", u"enter"},
      {1, u"", 0, u"", u"text, with comma\nand break"},
      {0, u"\\x.cpp", 4000000000u, u"::f", u"100% %1 done"},
      {-3, u"", 1, u"", u""},
  };
  for (const auto& c : cases) {
    CString expected = formatMessage(u"%1, %2, %3, %4, %5\n", c.level, c.file, c.line, c.function, c.text).str();
    EXPECT_EQ(U8(expected), U8(UBuildLogRecord(c.level, c.file, c.line, c.function, c.text)));
  }
  EXPECT_EQ("48, \\a.cpp, 12, A::b, enter\n", U8(UBuildLogRecord(48, u"\\a.cpp", 12, u"A::b", u"enter")));
}

// Forward slashes in the path still yield a field led by a backslash.
TEST(LogRecord, SourceFileField) {
  EXPECT_EQ("\\UException.cpp", U8(UCutSourcePath("c:\\src\\common\\UException.cpp")));
  EXPECT_EQ("\\exception.cpp", U8(UCutSourcePath("/work/src/base/exception.cpp")));
  EXPECT_EQ("\\b.h", U8(UCutSourcePath("a\\x/b.h")));
  EXPECT_EQ("", U8(UCutSourcePath("nopath.cpp")));
  EXPECT_EQ("", U8(UCutSourcePath(nullptr)));
}

TEST(ULog, WritesRecordOfCallSite) {
  URecordingLog log(63);
  // line names the first U_LOG below, and the next three are expected one line apart. These four
  // statements must therefore stay on consecutive lines.
  const int line = __LINE__ + 1;
  U_LOG(U_LOG_INFO, u"Test::run", formatMessage(u"%1, %2", u"Current reference count", 5));
  U_LOG(U_LOG_ALWAYS, u"", u"literal");
  U_LOG(U_LOG_WARNING, u"::f", "narrow");
  U_LOG(U_LOG_ERROR, u"C::m()", CString(u"cs"));
  ASSERT_EQ(4u, log.lines.size());
  // __FILE__ is cut to its name after the last separator, whatever the build path is.
  EXPECT_EQ("48, \\message_format_test.cpp, " + std::to_string(line) + ", Test::run, Current reference count, 5\n",
            log.lines[0]);
  EXPECT_EQ("0, \\message_format_test.cpp, " + std::to_string(line + 1) + ", , literal\n", log.lines[1]);
  EXPECT_EQ("2, \\message_format_test.cpp, " + std::to_string(line + 2) + ", ::f, narrow\n", log.lines[2]);
  EXPECT_EQ("1, \\message_format_test.cpp, " + std::to_string(line + 3) + ", C::m(), cs\n", log.lines[3]);
}

// Both calls use levels that the logger at 63 must refuse, so neither the lambda nor formatMessage
// may run.
TEST(ULog, LevelTestComesBeforeAnyText) {
  URecordingLog log(63);
  bool built = false;
  auto buildText = [&] {
    built = true;
    return CString(u"expensive");
  };
  // The count is armed only around the two calls, so gtest's own allocations are not counted.
  g_newCount = 0;
  g_countNew = true;
  U_LOG(U_LOG_DEBUG, u"T::f", buildText());
  U_LOG(U_LOG_TRACE, u"T::f", formatMessage(u"%1, %2", u"value", 5));
  g_countNew = false;
  EXPECT_FALSE(built);
#ifndef VEMTO_SANITIZER_OWNS_NEW
  EXPECT_EQ(0, g_newCount);
#endif
  EXPECT_TRUE(log.lines.empty());

  // ULogEnabled compares with >=, so a message at exactly the logger's level passes.
  U_LOG(63, u"T::f", buildText());  // at the level itself: written
  EXPECT_TRUE(built);
  EXPECT_EQ(1u, log.lines.size());
}

TEST(ULog, NegativeLevelSilencesLevelZeroButNotErrorShortcut) {
  // Level -1 lies below U_LOG_ALWAYS, so even level-0 records are refused; only ERRORLOGLEVEL1
  // ignores the level.
  URecordingLog log(-1);
  U_LOG(U_LOG_ALWAYS, u"T::f", u"quiet");
  ERRORLOGLEVEL2(u"quiet %d\n", 2);
  ERRORLOGLEVEL48(u"quiet %d\n", 48);
  EXPECT_TRUE(log.lines.empty());
  ERRORLOGLEVEL1(u"loud %s\n", u"one");
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ("1,,,, loud one\n", log.lines[0]);
}

TEST(ULog, NoLoggerWritesNothing) {
  // The test needs every earlier logger gone. The comma expression sets built only if the macro
  // evaluates its text.
  ASSERT_EQ(nullptr, g_errorLog);
  bool built = false;
  U_LOG(U_LOG_ALWAYS, u"T::f", (built = true, u"x"));
  ERRORLOGLEVEL1(u"x");
  EXPECT_FALSE(built);
}

// ERRORLOGLEVEL1 writes at every logger level, ERRORLOGLEVEL2 needs level 2 or more, and
// ERRORLOGLEVEL48 needs 48 or more. %S takes the narrow string n.
TEST(ErrorLogLevelShortcuts, LevelsAndTexts) {
  struct Case {
    int loggerLevel;
    bool one, two, fortyEight;
  };
  const Case cases[] = {
      {63, true, true, true}, {48, true, true, true}, {47, true, true, false},
      {2, true, true, false}, {1, true, false, false}, {0, true, false, false},
  };
  for (const auto& c : cases) {
    URecordingLog log(c.loggerLevel);
    ERRORLOGLEVEL1(u"e %d\n", 1);
    ERRORLOGLEVEL2(u"w %s\n", u"x");
    ERRORLOGLEVEL48(u"i %S\n", "n");
    std::vector<std::string> expected;
    if (c.one) expected.push_back("1,,,, e 1\n");
    if (c.two) expected.push_back("2,,,, w x\n");
    if (c.fortyEight) expected.push_back("48,,,, i n\n");
    EXPECT_EQ(expected, log.lines) << "level " << c.loggerLevel;
  }
  URecordingLog log(63);
  // A null format writes the fixed text, without the line break that the formats above supply.
  ERRORLOGLEVEL1(nullptr);
  ERRORLOGLEVEL2(nullptr);
  ERRORLOGLEVEL48(nullptr);
  EXPECT_EQ((std::vector<std::string>{"1,,,, ERRORLOGLEVELx() wrong parameter", "2,,,, ERRORLOGLEVELx() wrong parameter",
                                      "48,,,, ERRORLOGLEVELx() wrong parameter"}),
            log.lines);
}

TEST(ErrorLogLevelShortcuts, LongTextIsWrittenWhole) {
  URecordingLog log(63);
  // 5000 characters check that the record written by the shortcut is not cut short.
  std::u16string text(5000, u'q');
  ERRORLOGLEVEL48(u"%s", text.c_str());
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ("48,,,, " + std::string(5000, 'q'), log.lines[0]);
}

// Each overload appends its value's text. The last check shows that the returned reference is
// target itself, so calls can be chained.
TEST(AddToString, AppendsValueTexts) {
  CString s(u"v=");
  addToString(s, static_cast<unsigned short>(7));
  addToString(s, CString(u","));
  addToString(s, -3);
  addToString(s, CString(u","));
  addToString(s, 4294967295u);
  addToString(s, CString(u","));
  addToString(s, 18446744073709551615ull);
  addToString(s, CString(u","));
  addToString(s, "narrow");
  addToString(s, CString(u","));
  addToString(s, static_cast<const void*>(nullptr));
  EXPECT_EQ("v=7,-3,4294967295,18446744073709551615,narrow,0x0000000000000000", U8(s));
  CString& same = addToString(s, CString());
  EXPECT_EQ(&s, &same);
}

TEST(BinDump, FlatForms) {
  const BYTE abc[] = {'A', 'B', 'C'};
  EXPECT_EQ("414243", U8(BinDump(abc, 3, 0)));
  EXPECT_EQ("41 42 43 ", U8(BinDump(abc, 3, 1)));
  const BYTE edge[] = {0x00, 0x0f, 0x7f, 0x80, 0xff};
  EXPECT_EQ("000f7f80ff", U8(BinDump(edge, 5, 0)));
  // Zero length or null data gives empty text in every form.
  EXPECT_EQ("", U8(BinDump(abc, 0, 1)));
  EXPECT_EQ("", U8(BinDump(nullptr, 0, 2)));
  // A length whose text would not fit an int is refused before anything is read.
  EXPECT_THROW(BinDump(abc, static_cast<size_t>(std::numeric_limits<int>::max()), 1), std::bad_alloc);
}

TEST(BinDump, DumpLayout) {
  const BYTE abc[] = {'A', 'B', 'C'};
  // For three bytes, the 9-character hex column is padded to 52, followed by two blanks and ABC.
  EXPECT_EQ("41 42 43 " + std::string(52 - 9, ' ') + "  ABC\n", U8(BinDump(abc, 3, 2)));
  EXPECT_EQ(U8(BinDump(abc, 3, 2)), U8(BinDump(abc, 3, 3)));  // the layout wins over flag 1

  BYTE sixteen[17];
  for (int i = 0; i < 17; ++i) sixteen[i] = static_cast<BYTE>('a' + i);
  // 16 groups of three characters plus the two-blank separator after the eighth byte make 50
  // characters, which padding later brings to 52.
  const std::string fullHex = "61 62 63 64 65 66 67 68   69 6a 6b 6c 6d 6e 6f 70 ";
  ASSERT_EQ(50u, fullHex.size());
  EXPECT_EQ(fullHex + "    abcdefgh ijklmnop\n", U8(BinDump(sixteen, 16, 2)));
  // With 17 bytes, the first line is written when the 17th byte arrives, after its separators were
  // added. It therefore ends in a blank in each column and needs no padding, and the second line
  // holds only q.
  EXPECT_EQ(fullHex + "    abcdefgh ijklmnop \n" + "71 " + std::string(49, ' ') + "  q\n",
            U8(BinDump(sixteen, 17, 2)));

  const BYTE chars[] = {0x1f, 0x20, 0x7f, 0x80};
  // 0x1f and 0x80 become '.', 0x20 shows as a blank and 0x7f shows as itself.
  EXPECT_EQ("1f 20 7f 80 " + std::string(52 - 12, ' ') + "  . \x7f.\n", U8(BinDump(chars, 4, 2)));
}

// Every format text of the exception and log-record code, through the one formatter.
TEST(FormatStrings, ExactOutputs) {
  // fmt forwards straight to CString::Format, so these cases pin the printf conventions that the
  // formatter and shortcuts depend on.
  auto fmt = [](LPCWSTR format, auto... args) {
    CString s;
    s.Format(format, args...);
    return U8(s);
  };
  EXPECT_EQ("EXCEPTION - CreateEvent() failed", fmt(u"EXCEPTION - %s", u"CreateEvent() failed"));
  EXPECT_EQ("EXCEPTION - size, 12", fmt(u"EXCEPTION - %s, %s", u"size", u"12"));
  EXPECT_EQ("EXCEPTION - a, b, c", fmt(u"EXCEPTION - %s, %s, %s", u"a", u"b", u"c"));
  EXPECT_EQ("(0x5) x", fmt(u"(0x%x) %s", 5, u"x"));
  // 0x80004005 is passed as an int, and %x still prints its bits as unsigned hexadecimal.
  EXPECT_EQ("(0x80004005) x", fmt(u"(0x%x) %s", static_cast<int>(0x80004005u), u"x"));
  EXPECT_EQ("48,,,, text\n", fmt(u"%d,,,, %s", 48, u"text\n"));
  EXPECT_EQ("-7", fmt(u"%d", -7));
  EXPECT_EQ("4294967295", fmt(u"%u", 4294967295u));
  EXPECT_EQ("4294967295", fmt(u"%lu", 4294967295u));
  EXPECT_EQ("65535", fmt(u"%hu", 65535));
  EXPECT_EQ("-9223372036854775808", fmt(u"%I64i", std::numeric_limits<long long>::min()));
  EXPECT_EQ("18446744073709551615", fmt(u"%I64u", std::numeric_limits<unsigned long long>::max()));
  EXPECT_EQ("0xffffffffffffffff", fmt(u"0x%I64x", std::numeric_limits<unsigned long long>::max()));
  // %p prints 16 upper-case digits with leading zeros, after the literal 0x.
  EXPECT_EQ("0x00007FFF0000ABCD", fmt(u"0x%p", reinterpret_cast<void*>(uintptr_t{0x00007FFF0000ABCDull})));
  EXPECT_EQ("0a", fmt(u"%.2x", 10));
  EXPECT_EQ("ff ", fmt(u"%.2x ", 255));
  // %2X pads to a width of 2 with a blank, so 10 prints as " A".
  EXPECT_EQ("  A F0", fmt(u" %2X %2X", 10, 0xF0));
  EXPECT_EQ("h  c\n", fmt(u"%s  %s\n", u"h", u"c"));
  EXPECT_EQ("hp  c\n", fmt(u"%s%s  %s\n", u"h", u"p", u"c"));
  EXPECT_EQ("log level has been changed to 1\n", fmt(u"log level has been changed to %d\n", 1));
}

}  // namespace
