/*
 * Checks the text conversions, number readers, range conversions and path and locale helpers
 * against fixed inputs and their expected text, value, flag, log record or raised exception.
 * Number readers go through ExpectRead, which checks the returned value and the success flag
 * together. Log checks open a URecordingLog in scope before the call and search its recorded lines
 * with Logged. The locale test rewrites environment variables through LangEnv and a registry value
 * inside a TestRoot, and runs the same cases for two major versions.
 */
#include "base/m_strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/m_type_conversion.h"
#include "base/recording_log.h"
#include "platform/testing/test_root.h"
#include "platform/windows.h"
#include "platform/utf.h"

namespace {

// UTF-8 form of a CString, used to name cases in failure output and to compare exception text.
std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

// True when any recorded line contains part anywhere, so an expected text may be a prefix such as
// one ending in "error: ".
bool Logged(const URecordingLog& log, const std::string& part) {
  for (const auto& l : log.lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Puts T in a non-deduced context, so T comes from the reader alone and arguments such as 5 or
// 4294967295u convert to WORD or DWORD instead of clashing in deduction.
template <typename T>
struct Same {
  typedef T type;
};

// One reading of a number reader: the value and the flag it gives.
template <typename T>
void ExpectRead(T (*read)(LPCWSTR, T, int*), const char16_t* text, typename Same<T>::type defaultValue,
                typename Same<T>::type value, int flag) {
  // Starts at 7, which is neither 0 nor 1, so a reader that never writes the flag fails the flag
  // check instead of passing by chance.
  int got = 7;
  // A null text is shown as "null" rather than passed to U8.
  std::string name = text ? U8(text) : "null";
  EXPECT_EQ(value, read(text, defaultValue, &got)) << name;
  EXPECT_EQ(flag, got) << name;
}

}  // namespace

TEST(CreateString, NarrowText) {
  EXPECT_EQ(u"ab", std::u16string(createString(CP_ACP, "ab\0d", 4, u"")));  // cut at the zero
  // The one-argument overload uses the ANSI code page, so this expects that page to decode the
  // UTF-8 bytes of é.
  EXPECT_EQ(u"\u00e9t\u00e9", std::u16string(createString("\xC3\xA9t\xC3\xA9")));
  // Length 3 takes only the first three bytes. The fallback is null, so any failure here would
  // raise rather than fall back.
  EXPECT_EQ(u"abc", std::u16string(createString(CP_UTF8, "abcdef", 3, nullptr)));
  EXPECT_EQ(u"fb", std::u16string(createString(CP_ACP, nullptr, -1, u"fb")));
  EXPECT_EQ(u"", std::u16string(createString(CP_ACP, nullptr, -1, nullptr)));
  // A four-byte UTF-8 sequence becomes one surrogate pair after the x.
  EXPECT_EQ(u"x\U0001F600", std::u16string(toCString(std::string("x\xF0\x9F\x98\x80"))));
  EXPECT_EQ(u"", std::u16string(toCString(std::string())));
}

TEST(CreateString, FailedConversionFallsBackOrRaises) {
  // Opened before the calls so that the failure logged by the fallback path is recorded.
  URecordingLog log(63);
  // An unknown code page cannot convert anything.
  EXPECT_EQ(u"fallback", std::u16string(createString(12345, "abc", -1, u"fallback")));
  // With a fallback the failure is only logged. The check stops at "error: ", so nothing after it
  // is compared.
  EXPECT_TRUE(Logged(log, "Failed while obtaining buffer size (MultiByteToWideChar() error: "));
  try {
    createString(12345, "abc", -1, nullptr);
    FAIL() << "no exception";
  } catch (const UException& e) {
    EXPECT_EQ(-1, e.getErrorCode());
    // find returning 0 requires the message to begin with the qualified function name.
    EXPECT_EQ(0u, U8(e.getMessage()).find("::createString - Failed while obtaining buffer size"));
  }
}

TEST(CreateString, WideTextAndValues) {
  EXPECT_EQ(u"ab", std::u16string(createString(u"abcd", 2)));
  // Length 4 would reach c, but the copy stops at the embedded zero.
  EXPECT_EQ(u"ab", std::u16string(createString(u"ab\0cd", 4)));
  EXPECT_EQ(u"abcd", std::u16string(createString(u"abcd", 0)));
  // A null text gives the fallback whatever the length.
  EXPECT_EQ(u"d", std::u16string(createString(static_cast<LPCWSTR>(nullptr), 3, u"d")));
  EXPECT_EQ(u"", std::u16string(createString(static_cast<LPCWSTR>(nullptr))));
  // The pointer cases expect 16 zero-padded upper-case digits, which matches 64-bit pointers.
  // toHex drops leading zeros and writes lower case.
  struct {
    CString text;
    const char16_t* expected;
  } values[] = {
      {createString(static_cast<BYTE>(255)), u"255"},
      {createString(static_cast<SHORT>(-2)), u"-2"},
      {createString(static_cast<USHORT>(65535)), u"65535"},
      {createString(-7), u"-7"},
      {createString(4294967295u), u"4294967295"},
      {createString(static_cast<LONGLONG>(-9000000000LL)), u"-9000000000"},
      {createString(true), u"true"},
      {createString(false), u"false"},
      {createString(static_cast<const void*>(nullptr)), u"0x0000000000000000"},
      {createString(reinterpret_cast<const void*>(0xAB12)), u"0x000000000000AB12"},
      {toHex(0), u"0x0"},
      {toHex(0xDEADBEEF12ull), u"0xdeadbeef12"},
  };
  for (const auto& v : values) EXPECT_EQ(std::u16string(v.expected), std::u16string(v.text));
}

TEST(ByteConversions, Utf8AndRawUnits) {
  // é is two UTF-8 bytes. data() has no terminator, so the comparison passes an explicit length.
  UUTF8String e(CString(u"\u00e9"));
  ASSERT_EQ(2, e.length());
  EXPECT_EQ(std::string("\xC3\xA9"), std::string(e.data(), 2));
  // The empty text allocates no block, so data() is null and length() is 0.
  UUTF8String empty{CString()};
  EXPECT_EQ(0, empty.length());
  EXPECT_EQ(nullptr, empty.data());

  AutoMemory block;
  // CP_UTF16_BYTES copies the two UTF-16 units as four raw bytes. The count of 4 leaves out the
  // zeros that follow, and the block holds 8 bytes.
  EXPECT_EQ(4, StringToByteStream(CString(u"ab"), block, CP_UTF16_BYTES));
  ASSERT_EQ(8, block.getSize());
  const BYTE expected[8] = {'a', 0, 'b', 0, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(expected, block.getBlock(), 8));

  // A preset byte shows that the empty text returns 0 and leaves an existing block as it was.
  AutoMemory untouched(3);
  untouched.getBlock()[0] = 7;
  EXPECT_EQ(0, StringToByteStream(CString(), untouched, CP_UTF8));
  EXPECT_EQ(7, untouched.getBlock()[0]);

  AutoMemory utf8;
  // € is three UTF-8 bytes and ! is one, 4 in all. The std::string built below relies on the zero
  // written after them.
  EXPECT_EQ(4, StringToByteStream(u"\u20ac!", utf8, CP_UTF8));
  EXPECT_EQ(std::string("\xE2\x82\xAC!"), std::string(reinterpret_cast<char*>(utf8.getBlock())));
  EXPECT_EQ(std::string("\xF0\x9F\x98\x80z"), toStdString(CString(u"\U0001F600z")));
  EXPECT_EQ(std::string(), toStdString(CString()));
}

// UTF-8 and UTF-16 round trips, surrogate pairs included; unpaired surrogates and invalid
// bytes become U+FFFD rather than corrupting what follows.
TEST(ByteConversions, RoundTripsAndInvalidInput) {
  const char16_t* texts[] = {u"plain", u"\u00e9\u00e8\u00ea", u"\u4e2d\u6587", u"\U0001F600\U00010348", u"a\uFFFDb"};
  for (const char16_t* t : texts) EXPECT_EQ(std::u16string(t), std::u16string(toCString(toStdString(CString(t)))));
  const WCHAR lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(std::string("x\xEF\xBF\xBDy"), toStdString(CString(lone)));
  EXPECT_EQ(u"q\uFFFDr", std::u16string(toCString(std::string("q\xFFr"))));
}

TEST(ByteConversions, CallerBuffers) {
  URecordingLog log(63);
  EXPECT_EQ(5, StringToMultiByte(u"\u00e9\u00e9", nullptr, 0));  // 4 bytes and the terminator
  char small[4] = {'x', 'x', 'x', 'x'};
  // A short buffer gets back the needed size, and its first byte is set to zero.
  EXPECT_EQ(5, StringToMultiByte(u"\u00e9\u00e9", small, 4));
  EXPECT_EQ(0, small[0]);
  char fits[5];
  // Five bytes exactly hold the four bytes and the terminator, so 0 means done.
  EXPECT_EQ(0, StringToMultiByte(u"\u00e9\u00e9", fits, 5));
  EXPECT_EQ(std::string("\xC3\xA9\xC3\xA9"), fits);
  // A null source, or a null destination with a nonzero size, is refused with -1 and logged under
  // the parameter names.
  EXPECT_EQ(-1, StringToMultiByte(nullptr, fits, 5));
  EXPECT_TRUE(Logged(log, "Invalid argument: a_src"));
  EXPECT_EQ(-1, StringToMultiByte(u"a", nullptr, 5));
  EXPECT_TRUE(Logged(log, "Invalid arguments: a_dst or a_len"));

  // The wide form counts in WCHARs: "ab" and the terminator make 3.
  EXPECT_EQ(3, StringToWideChar(u"ab", nullptr, 0));
  WCHAR wide[3] = {u'#', u'#', u'#'};
  // Unlike the narrow form, a short wide buffer is left untouched.
  EXPECT_EQ(3, StringToWideChar(u"ab", wide, 2));
  EXPECT_EQ(u'#', wide[0]);
  EXPECT_EQ(0, StringToWideChar(u"ab", wide, 3));
  EXPECT_EQ(u"ab", std::u16string(wide));
  EXPECT_EQ(-1, StringToWideChar(nullptr, wide, 3));
}

TEST(NumberReaders, IsNumberAndToInt) {
  struct Case {
    const char16_t* text;
    bool number;
    int value;  // toInt with default 99
    int flag;
  } cases[] = {
      {u"12", true, 12, 1},       {u" -7 ", true, -7, 1},   {u"--", true, 99, 1},   {u"1-2", true, 1, 1},
      {u"-", true, 99, 1},        {u"", false, 99, 0},      {u"   ", false, 99, 0}, {u"+5", false, 99, 0},
      {u"1.0", false, 99, 0},     {u"0x10", false, 99, 0},  {u"12abc", false, 99, 0},
      {nullptr, false, 99, 0},
  };
  // The table expects "--" and "-" to count as numbers and report success yet give the default 99,
  // and "1-2" to give 1. "+5", "1.0" and "0x10" are not numbers.
  for (const auto& c : cases) {
    EXPECT_EQ(c.number, isNumber(c.text)) << (c.text ? U8(c.text) : "null");
    ExpectRead(toInt, c.text, 99, c.value, c.flag);
  }
  // A null success pointer is allowed.
  EXPECT_EQ(5, toInt(u"5", 0, nullptr));
  // A run too long for the scan buffer is no number, and nothing overflows.
  std::u16string longRun(200, u'9');
  EXPECT_FALSE(isNumber(longRun.c_str()));
  // Sixty-four digits still count as a number, so the length limit lies between 64 and 200
  // characters.
  std::u16string sixtyFour(64, u'1');
  EXPECT_TRUE(isNumber(sixtyFour.c_str()));
}

TEST(NumberReaders, ToDWORD) {
  // Negative text down to -2147483648 is accepted and kept as its 32-bit two's complement, so -1
  // reads as 4294967295. Hex takes at most eight digits after 0x or 0X, and a 12-digit decimal run
  // is logged as invalid rather than out of range.
  struct Case {
    const char16_t* text;
    DWORD value;  // default 5
    int flag;
    // Substring expected in the log for a failing case; null means the log is not checked.
    const char* record;
  } cases[] = {
      {u"4294967295", 4294967295u, 1, nullptr},
      {u"4294967296", 5, 0, "out of range a_str, 4294967296"},
      {u"-2147483648", 2147483648u, 1, nullptr},
      {u"-2147483649", 5, 0, "out of range a_str"},
      {u"-1", 4294967295u, 1, nullptr},
      {u"0xFFFFFFFF", 4294967295u, 1, nullptr},
      {u"0X1a", 0x1a, 1, nullptr},
      {u"0x", 5, 0, "invalid a_str, 0x"},
      {u"0x123456789", 5, 0, "invalid a_str"},
      {u" 12 ", 12, 1, nullptr},
      {u"", 5, 0, "a_str is empty string"},
      {u"   ", 5, 0, "a_str is empty string"},
      {u"123456789012", 5, 0, "invalid a_str"},
      {u"1a", 5, 0, "invalid a_str"},
      {u"0x12g", 5, 0, "invalid a_str"},
      {nullptr, 5, 0, "a_str is NULL"},
  };
  for (const auto& c : cases) {
    // A fresh log for each case keeps one case's record from satisfying another case's check.
    URecordingLog log(63);
    ExpectRead(toDWORD, c.text, 5, c.value, c.flag);
    if (c.record) {
      EXPECT_TRUE(Logged(log, c.record)) << (c.text ? U8(c.text) : "null");
    }
  }
  // A run of digits far beyond the scan buffer is refused, not copied past it.
  std::u16string longRun(500, u'7');
  // Starts at 1 so the check sees the reader clear it.
  int flag = 1;
  EXPECT_EQ(3u, toDWORD(longRun.c_str(), 3, &flag));
  EXPECT_EQ(0, flag);
}

TEST(NumberReaders, ToUINT64AndToUINT16) {
  struct Case {
    const char16_t* text;
    ULONGLONG value;  // default 9
    int flag;
  } cases64[] = {
      {u"18446744073709551615", UINT64_MAX, 1},
      {u"18446744073709551616", UINT64_MAX, 1},  // beyond the range: the largest value
      {u"-1", UINT64_MAX, 1},                    // negated modulo 2^64
      {u" 42 ", 42, 1},
      {u"abc", 9, 0},
      {u"", 9, 0},
  };
  for (const auto& c : cases64) ExpectRead(toUINT64, c.text, 9, c.value, c.flag);
  // One log covers the 16-bit calls; only the 65536 case is checked for its record.
  URecordingLog log(63);
  ExpectRead(toUINT16, u"65535", 3, 65535, 1);
  ExpectRead(toUINT16, u"65536", 3, 3, 0);
  EXPECT_TRUE(Logged(log, "input value is greater then UINT16_MAX"));
  ExpectRead(toUINT16, u"abc", 3, 3, 0);
  ExpectRead(toUINT16, u"-1", 3, 3, 0);  // 2^64 - 1 does not fit
}

TEST(NumberReaders, StrIPtoDWORD) {
  struct Case {
    const char16_t* text;
    DWORD value;  // default 1
    int flag;
  } cases[] = {
      {u"10.1.2.3", 167838211u, 1}, {u"10.1.2.3 ", 167838211u, 1}, {u"255.255.255.255", 0xFFFFFFFF, 1},
      {u"10.1.2.3x", 1, 0},         {u"10.1.2", 1, 0},             {u"256.1.1.1", 1, 0},
      {u"1234.1.1.1", 1, 0},        {u"", 1, 0},                   {nullptr, 1, 0},
      {u"1.2.3.4 trailing-text-longer-than-the-buffer", 1, 0},
  };
  for (const auto& c : cases) {
    URecordingLog log(80);
    ExpectRead(strIPtoDWORD, c.text, 1, c.value, c.flag);
  }
  URecordingLog log(80);
  // A null success pointer still logs the refused address.
  strIPtoDWORD(u"10.1.2", 1, nullptr);
  EXPECT_TRUE(Logged(log, "invalid a_szIP: 10.1.2"));
}

TEST(NumberReaders, CheckCharacterSet) {
  // Accepts any character except colon and exclamation mark.
  const CString hostSet(u"[^:!]");
  URecordingLog log(63);
  EXPECT_TRUE(checkCharacterSet(CString(u"vpn-gw01.example"), hostSet, 512));
  EXPECT_FALSE(checkCharacterSet(CString(u"vpn:443"), hostSet, 512));
  // Empty text fails inside the scan and is logged, so it is not accepted for lack of characters.
  EXPECT_FALSE(checkCharacterSet(CString(), hostSet, 512));
  EXPECT_TRUE(Logged(log, "_stscanf() failed (res)"));
  std::u16string long600(600, u'a');
  // A limit of 512 refuses the 600 characters before scanning. With a limit of 0, the next line
  // expects the same text to pass.
  EXPECT_FALSE(checkCharacterSet(CString(long600.c_str()), hostSet, 512));
  EXPECT_TRUE(Logged(log, "input variable length exceeds the maximum length"));
  EXPECT_TRUE(checkCharacterSet(CString(long600.c_str()), hostSet, 0));
  // One excluded character at the start is enough to refuse the whole text.
  EXPECT_FALSE(checkCharacterSet(CString(u"-host"), CString(u"[^-]"), 0));
  EXPECT_TRUE(checkCharacterSet(CString(u"h"), CString(u"[^-]"), 0));
}

TEST(RangeConversions, RaiseNamedExceptions) {
  // Each boundary value converts without raising.
  EXPECT_EQ(255, IntToBYTE(255));
  EXPECT_EQ(2147483647, DWORDToLong(2147483647u));
  // Written as -2147483647 - 1 so that INT32_MIN needs no literal that overflows int.
  EXPECT_EQ(-2147483647 - 1, INT64ToINT32(-2147483648LL));
  EXPECT_EQ(65535, UINT32ToUINT16(65535u));
  EXPECT_EQ(65535, IntToUSHORT(65535));
  EXPECT_EQ(0, IntToUSHORT(0));
  struct Case {
    std::function<void()> call;
    const char* function;
    const char* message;
  } cases[] = {
      {[] { IntToBYTE(256); }, "IntToBYTE()", "EXCEPTION - input value is greater then BYTE_MAX, 256"},
      {[] { IntToBYTE(-1); }, "IntToBYTE()", "EXCEPTION - input value is negative, -1"},
      {[] { DWORDToLong(2147483648u); }, "DWORDToLong()", "EXCEPTION - input value is greater then LONG_MAX, 2147483648"},
      {[] { INT64ToINT32(-2147483649LL); }, "INT64ToINT32()",
       "EXCEPTION - input value is less then INT32_MIN, -2147483649"},
      {[] { INT64ToINT32(2147483648LL); }, "INT64ToINT32()",
       "EXCEPTION - input value is greater then INT32_MAX, 2147483648"},
      {[] { IntToUINT32(-5); }, "IntToUINT32()", "EXCEPTION - input value is negative, -5"},
      {[] { UINT32ToINT32(4294967295u); }, "UINT32ToINT32()",
       "EXCEPTION - input value is greater then INT32_MAX, 4294967295"},
      {[] { UINT32ToUINT16(65536u); }, "UINT32ToUINT16()", "EXCEPTION - input value is greater then UINT16_MAX, 65536"},
      {[] { UINT64ToUINT16(18446744073709551615ull); }, "UINT64ToUINT16()",
       "EXCEPTION - input value is greater then UINT16_MAX, 18446744073709551615"},
      {[] { IntToUSHORT(65536); }, "IntToUSHORT()", "EXCEPTION - input value is greater then USHORT_MAX, 65536"},
      {[] { IntToUSHORT(-1); }, "IntToUSHORT()", "EXCEPTION - input value is negative, -1"},
  };
  // Each call must raise error code -1, give its function name and a message with the value in
  // decimal, and cite a file path containing m_type_conversion.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.function << " did not raise";
    } catch (const UException& e) {
      EXPECT_EQ(-1, e.getErrorCode());
      EXPECT_EQ(c.function, U8(e.getFunction()));
      EXPECT_EQ(c.message, U8(e.getMessage()));
      EXPECT_NE(std::string::npos, U8(e.getFile()).find("m_type_conversion"));
    }
  }
}

TEST(TextFunctions, SplitString) {
  // result is the separator's index in the untrimmed text: in " a = b " the = is at 3, and fromEnd
  // in "a=b=c" also gives 3. With no separator, the trimmed text goes to head and tail becomes
  // empty.
  struct Case {
    const char16_t* text;
    WCHAR sep;
    bool noTrim;
    bool fromEnd;
    int result;
    const char16_t* head;
    const char16_t* tail;
  } cases[] = {
      {u" a = b ", u'=', false, false, 3, u"a", u"b"},
      {u"a=b=c", u'=', false, true, 3, u"a=b", u"c"},
      {u"a=b=c", u'=', false, false, 1, u"a", u"b=c"},
      {u" abc ", u'=', false, false, -1, u"abc", u""},
      {u" a = b ", u'=', true, false, 3, u" a ", u" b "},
      {u"", u'=', false, false, -1, u"", u""},
  };
  for (const auto& c : cases) {
    // Both outputs start as "old" so the test sees each overwritten, including with empty text.
    CString head(u"old"), tail(u"old");
    EXPECT_EQ(c.result, SplitString(CString(c.text), head, tail, c.sep, c.noTrim, c.fromEnd)) << U8(c.text);
    EXPECT_EQ(std::u16string(c.head), std::u16string(head)) << U8(c.text);
    EXPECT_EQ(std::u16string(c.tail), std::u16string(tail)) << U8(c.text);
  }
  CString same(u"k=v"), tail;
  EXPECT_EQ(1, SplitString(same, same, tail, u'=', false, false));  // the head may be the text itself
  EXPECT_EQ(u"k", std::u16string(same));
  EXPECT_EQ(u"v", std::u16string(tail));
  CString rest;
  // The first element and the rest are both trimmed at the first /.
  EXPECT_EQ(u"first", std::u16string(takeFirstPathElement(CString(u" first / second/third"), rest)));
  EXPECT_EQ(u"second/third", std::u16string(rest));
}

TEST(TextFunctions, PathsAndSlashes) {
  // SplitPath returns 1 in each case. A path ending in .. or . is all folder with no name, and a
  // folder found before a / gets a backslash appended, so /var/log becomes /var/log\.
  struct Case {
    const char16_t* path;
    const char16_t* folder;
    const char16_t* name;
  } cases[] = {
      {u"C:\\dir\\file.txt", u"C:\\dir\\", u"file.txt"},
      {u"C:\\dir\\..", u"C:\\dir\\..", u""},
      {u"C:\\dir/.", u"C:\\dir/.", u""},
      {u"file.txt", u"", u"file.txt"},
      {u"/var/log/x.log", u"/var/log\\", u"x.log"},
  };
  for (const auto& c : cases) {
    CString folder, name;
    EXPECT_EQ(1, SplitPath(CString(c.path), folder, name));
    EXPECT_EQ(std::u16string(c.folder), std::u16string(folder)) << U8(c.path);
    EXPECT_EQ(std::u16string(c.name), std::u16string(name)) << U8(c.path);
  }
  // Only one trailing separator is removed, so a/b// keeps a/b/.
  EXPECT_EQ(u"C:\\dir", std::u16string(stripTrailingSlash(u"C:\\dir\\")));
  EXPECT_EQ(u"a/b/", std::u16string(stripTrailingSlash(u"a/b//")));
  EXPECT_EQ(u"", std::u16string(stripTrailingSlash(u"")));
  EXPECT_EQ(u"abc", std::u16string(stripTrailingSlash(u"abc")));
  EXPECT_EQ(u"C:\\dir\\", std::u16string(addTrailingSlash(u"C:\\dir")));
  EXPECT_EQ(u"C:\\dir\\", std::u16string(addTrailingSlash(u"C:\\dir\\")));
  EXPECT_EQ(u"a/", std::u16string(addTrailingSlash(u"a/")));
  // An empty text becomes a lone backslash.
  EXPECT_EQ(u"\\", std::u16string(addTrailingSlash(u"")));
}

// The base library's test program carries the string table of system_texts_test.cpp.
TEST(TextFunctions, LoadStringResourceFromOwnProgram) {
  EXPECT_EQ(u"VemtoSentrelService", std::u16string(LoadStringResource(20000)));
  // An id with no string gives empty text rather than an error.
  EXPECT_EQ(u"", std::u16string(LoadStringResource(54321)));
}

namespace {

// Sets LANG (and clears the variables that would override it) for one test.
class LangEnv {
 public:
  // Saves and unsets all three variables first, so LANG alone decides the locale. When lang is
  // null, LANG stays unset.
  explicit LangEnv(const char* lang) {
    for (int i = 0; i < 3; ++i) {
      const char* v = getenv(kNames[i]);
      had_[i] = v != nullptr;
      saved_[i] = v ? v : "";
      unsetenv(kNames[i]);
    }
    if (lang) setenv("LANG", lang, 1);
  }
  // Restores each variable and unsets those that were absent, so later cases and tests see the
  // earlier environment.
  ~LangEnv() {
    for (int i = 0; i < 3; ++i) {
      if (had_[i]) setenv(kNames[i], saved_[i].c_str(), 1);
      else unsetenv(kNames[i]);
    }
  }

 private:
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  // Tells an unset variable from one set to empty text.
  bool had_[3];
  std::string saved_[3];
};

// Writes the major version as a REG_DWORD in the 64-bit registry view. ASSERT in a void helper
// only returns from the helper, so a failed create skips the write but the test goes on.
void SetMajorVersion(DWORD major) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                           nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, u"CurrentMajorVersionNumber", 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&major), 4));
  RegCloseKey(k);
}

}  // namespace

// The encoding suffix is dropped and _ becomes -. C.UTF-8 and an unset LANG give en-US, and a
// three-letter language is kept whole.
TEST(TextFunctions, LocaleNameOnBothVersionPaths) {
  struct Case {
    const char* lang;
    const char16_t* name;
  } cases[] = {
      {"de_CH.UTF-8", u"de-CH"}, {"fr", u"fr"}, {"C.UTF-8", u"en-US"}, {nullptr, u"en-US"}, {"gsw_CH", u"gsw-CH"},
  };
  // Each major version gets its own TestRoot, and both versions must give the same names.
  for (DWORD major : {10u, 5u}) {
    vemto_platform::TestRoot root;
    SetMajorVersion(major);
    for (const auto& c : cases) {
      // Built per case, so the variables are restored before the next case.
      LangEnv env(c.lang);
      EXPECT_EQ(std::u16string(c.name), std::u16string(SGetLocaleName())) << major << " " << (c.lang ? c.lang : "-");
    }
  }
}
