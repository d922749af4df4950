/*
 * Tests the code-page conversion calls and the run time's multibyte-to-WCHAR conversion. Each size
 * query must match what the call then writes, and a buffer one unit too small must fail with
 * ERROR_INSUFFICIENT_BUFFER. Ill-formed input must be replaced with U+FFFD unless a strict flag
 * asks for refusal, and each bad argument must fail with its listed error. CP_ACP and CP_UTF8 run
 * through the same size expectations, so both are expected to convert these texts alike.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>

#include "platform/errors.h"

// Unit count of the text: "a" is 1 unit, the two-byte e-acute 1, and the four-byte character a
// surrogate pair of 2. With the terminator that makes the 5 expected below.
TEST(MultiByteToWideChar, SizeProtocol) {
  const char* text = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, e-acute, one character outside the BMP
  for (UINT cp : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_UTF8)}) {
    SCOPED_TRACE(cp);
    // -1: zero-terminated, the terminator counted and converted.
    SetLastError(ERROR_GEN_FAILURE);
    // The last error was set to a failure just above, so the next check proves that a successful
    // call resets it to ERROR_SUCCESS.
    EXPECT_EQ(5, MultiByteToWideChar(cp, 0, text, -1, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    WCHAR buf[8];
    // Filling with '#' makes any unit written past the expected count visible.
    std::char_traits<WCHAR>::assign(buf, 8, u'#');
    EXPECT_EQ(5, MultiByteToWideChar(cp, 0, text, -1, buf, 8));
    EXPECT_EQ(std::u16string(u"a\u00e9\U0001F600"), std::u16string(buf));
    // An explicit count converts exactly those bytes, no terminator added.
    std::char_traits<WCHAR>::assign(buf, 8, u'#');
    // Three bytes are "a" and the two bytes of e-acute, giving 2 units; buf[2] still being '#'
    // shows no terminator was added.
    EXPECT_EQ(2, MultiByteToWideChar(cp, 0, text, 3, buf, 2));
    EXPECT_EQ(u'#', buf[2]);
    // Too small a buffer fails and writes nothing past it.
    EXPECT_EQ(0, MultiByteToWideChar(cp, 0, text, -1, buf, 4));
    // The call above offered 4 units where 5 are needed.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  }
}

TEST(WideCharToMultiByte, SizeProtocol) {
  const WCHAR* text = u"a\u00e9\U0001F600";
  for (UINT cp : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_UTF8)}) {
    SCOPED_TRACE(cp);
    // Bytes: 1 for "a", 2 for e-acute and 4 for the surrogate pair, plus the terminator, makes 8.
    EXPECT_EQ(8, WideCharToMultiByte(cp, 0, text, -1, nullptr, 0, nullptr, nullptr));
    char buf[16];
    EXPECT_EQ(8, WideCharToMultiByte(cp, 0, text, -1, buf, sizeof(buf), nullptr, nullptr));
    EXPECT_EQ(std::string("a\xC3\xA9\xF0\x9F\x98\x80"), std::string(buf));
    // A count of 2 units takes "a" and e-acute only: 1 + 2 = 3 bytes, with no terminator.
    EXPECT_EQ(3, WideCharToMultiByte(cp, 0, text, 2, buf, 3, nullptr, nullptr));
    // 7 bytes is one short of the 8 needed.
    EXPECT_EQ(0, WideCharToMultiByte(cp, 0, text, -1, buf, 7, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  }
}

TEST(CodePageConversion, InvalidInput) {
  const char badUtf8[] = "x\xC0\xAFy";  // overlong encoding
  const WCHAR loneSurrogate[] = {u'x', 0xD800, u'y', 0};
  WCHAR wide[8];
  char narrow[8];

  // Without the strict flag ill-formed input becomes U+FFFD.
  EXPECT_EQ(5, MultiByteToWideChar(CP_UTF8, 0, badUtf8, -1, wide, 8));
  // The overlong pair gives two replacements: the lead byte is refused on its own, and the
  // continuation byte after it then has no lead. With x, y and the terminator that makes 5 units.
  EXPECT_EQ(std::u16string(u"x\uFFFD\uFFFDy"), std::u16string(wide));
  // The lone surrogate becomes the three-byte U+FFFD, so x + 3 + y + terminator = 6 bytes.
  EXPECT_EQ(6, WideCharToMultiByte(CP_UTF8, 0, loneSurrogate, -1, narrow, 8, nullptr, nullptr));
  EXPECT_EQ(std::string("x\xEF\xBF\xBDy"), std::string(narrow));
  BOOL usedDefault = FALSE;
  // CP_ACP accepts the used-default pointer and reports the replacement through it; the table
  // below expects the same pointer to be refused with CP_UTF8.
  EXPECT_EQ(6, WideCharToMultiByte(CP_ACP, 0, loneSurrogate, -1, narrow, 8, nullptr, &usedDefault));
  EXPECT_TRUE(usedDefault);

  // Each case must return 0 and leave exactly the listed last error.
  const struct {
    const char* name;
    std::function<int()> call;
    DWORD error;
  } cases[] = {
      {"strict UTF-8 in", [&] { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, badUtf8, -1, wide, 8); }, ERROR_NO_UNICODE_TRANSLATION},
      {"strict UTF-8 out", [&] { return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, loneSurrogate, -1, narrow, 8, nullptr, nullptr); }, ERROR_NO_UNICODE_TRANSLATION},
      {"null source", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"empty source", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"count below -1", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"size without buffer", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 8); }, ERROR_INVALID_PARAMETER},
      {"negative size", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", -1, narrow, -1, nullptr, nullptr); }, ERROR_INVALID_PARAMETER},
      {"unknown code page", [&] { return MultiByteToWideChar(1252, 0, "a", -1, wide, 8); }, ERROR_INVALID_PARAMETER},
      {"default char with UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", -1, narrow, 8, "?", nullptr); }, ERROR_INVALID_PARAMETER},
      {"used flag with UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", -1, narrow, 8, nullptr, &usedDefault); }, ERROR_INVALID_PARAMETER},
      {"MB flag for UTF-8", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", -1, wide, 8); }, ERROR_INVALID_FLAGS},
      {"WC flag for UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", -1, narrow, 8, nullptr, nullptr); }, ERROR_INVALID_FLAGS},
      {"unknown flag", [&] { return MultiByteToWideChar(CP_ACP, 0x10000, "a", -1, wide, 8); }, ERROR_INVALID_FLAGS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared first, so an error left over from an earlier call cannot satisfy the check.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(0, c.call());
    EXPECT_EQ(c.error, GetLastError());
  }
  // Flags the ANSI code page accepts.
  EXPECT_EQ(2, MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "a", -1, wide, 8));
  EXPECT_EQ(2, WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, u"a", -1, narrow, 8, nullptr, nullptr));
}

// The run time's conversion into WCHAR text: a byte to a unit in the "C" locale, UTF-8 otherwise.
TEST(Text, MultibyteToWideInTheCLocale) {
  // Copied into a string because the pointer setlocale returns may be overwritten by the next
  // setlocale call.
  const std::string saved = setlocale(LC_CTYPE, nullptr);
  setlocale(LC_CTYPE, "C");
  const char bytes[] = "a\xC3\xA9\xFF";
  WCHAR out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // In "C" each of the 4 bytes becomes one unit of the same value, even the pair that would form
  // UTF-8; the count excludes the terminator.
  EXPECT_EQ(mbstowcs(out, bytes, 8), 4u);
  EXPECT_EQ(std::u16string(out), std::u16string({u'a', 0xC3, 0xA9, 0xFF}));
  // With a null destination the result is the count that would be written, terminator excluded.
  EXPECT_EQ(mbstowcs(static_cast<WCHAR*>(nullptr), bytes, 0), 4u);
  WCHAR two[2] = {1, 1};
  EXPECT_EQ(mbstowcs(two, bytes, 2), 2u);  // no room for the terminator: none written past
  // The two units written are the first two bytes, taken one each.
  EXPECT_EQ(two[1], 0xC3);
  // Runs only where a C.UTF-8 locale exists.
  if (setlocale(LC_CTYPE, "C.UTF-8")) {
    // The two-byte sequence becomes the single unit 0xE9, so "a" plus it is 2 units.
    EXPECT_EQ(mbstowcs(out, "a\xC3\xA9", 8), 2u);
    EXPECT_EQ(out[1], 0xE9);
    // A byte that starts no UTF-8 sequence makes the whole call fail with (size_t)-1.
    EXPECT_EQ(mbstowcs(out, "\xFF", 8), static_cast<size_t>(-1));
  }
  // Restored so that later tests run in the locale they started with.
  setlocale(LC_CTYPE, saved.c_str());
}
