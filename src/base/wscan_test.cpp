/*
 * Checks WScan against expected stored counts and values: set scans, widths that bound writes,
 * integer conversions and their size prefixes, a dotted-address format with trailing text, and the
 * handling of "%c", "%n" and "*". Each case presets its output, so a result of 0 or -1 also shows
 * that nothing was stored.
 */
#include "base/wscan.h"

#include <gtest/gtest.h>

#include <string>

using vemto::WScan;

// A result of 1 means the run was stored, 0 means the first character is not a member, and -1
// comes only from empty text, before the first conversion.
TEST(WScan, SetScansStopAtFirstNonMember) {
  struct Case {
    const char16_t* text;
    const char16_t* format;
    int result;
    std::u16string run;
  } cases[] = {
      {u"12-3x", u"%64[0-9-]", 1, u"12-3"},
      {u"-", u"%64[0-9-]", 1, u"-"},
      {u"x12", u"%64[0-9-]", 0, u""},
      {u"", u"%64[0-9-]", -1, u""},
      {u"0xFFz", u"%29[XxA-Fa-f0-9]", 1, u"0xFF"},
      {u"host-name:1", u"%64[^:!]", 1, u"host-name"},
      {u"]]a", u"%9[]]", 1, u"]]"},
      {u"a-b", u"%9[-a]", 1, u"a-"},
      {u"123456789", u"%4[0-9]", 1, u"1234"},  // the width bounds the buffer
      {u" ab", u"%9[a-z]", 0, u""},           // a set does not skip blanks
  };
  for (const auto& c : cases) {
    char16_t buf[65] = {u'?', 0};
    EXPECT_EQ(c.result, WScan(c.text, c.format, buf)) << c.result << " " << c.run.size();
    if (c.result == 1) {
      EXPECT_EQ(c.run, std::u16string(buf));
    }
  }
}

// "%4[0-9]" stores four digits and a terminator in buf[0..4]. The '#' in buf[5] shows that the
// fifth of the 200 digits was not written.
TEST(WScan, WidthNeverWritesPastTheBuffer) {
  char16_t buf[6];
  buf[5] = u'#';
  std::u16string digits(200, u'7');
  EXPECT_EQ(1, WScan(digits.c_str(), u"%4[0-9]", buf));
  EXPECT_EQ(u"7777", std::u16string(buf));
  EXPECT_EQ(u'#', buf[5]);
}

TEST(WScan, Integers) {
  struct Case {
    const char16_t* text;
    const char16_t* format;
    int result;
    uint32_t value;
  } cases[] = {
      {u"  42", u"%d", 1, 42},
      {u"-7", u"%d", 1, static_cast<uint32_t>(-7)},
      {u"+9z", u"%d", 1, 9},
      {u"-", u"%d", 0, 0xAAAAAAAA},
      {u"abc", u"%d", 0, 0xAAAAAAAA},
      {u"", u"%d", -1, 0xAAAAAAAA},
      {u"   ", u"%d", -1, 0xAAAAAAAA},
      {u"4294967295", u"%u", 1, 4294967295u},
      {u"4294967296", u"%u", 1, 0},  // wraps like the runtime's accumulator
      {u"0x1f", u"%x", 1, 0x1f},
      {u"0XFFFFFFFF", u"%x", 1, 0xFFFFFFFF},
      {u"ff", u"%x", 1, 0xff},
      {u"0x", u"%x", 1, 0},
      {u"0xg", u"%x", 1, 0},
      {u"1234", u"%3u", 1, 123},
      {u"010", u"%i", 1, 8},
      {u"0x10", u"%i", 1, 16},
  };
  for (const auto& c : cases) {
    // The preset shows the failing cases ("-", "abc", blanks only) leave the target untouched.
    // Blanks only count as text ending before the first conversion, hence -1.
    uint32_t v = 0xAAAAAAAA;
    EXPECT_EQ(c.result, WScan(c.text, c.format, &v)) << static_cast<int>(c.text[0]);
    EXPECT_EQ(c.value, v) << static_cast<int>(c.text[0]);
  }
}

TEST(WScan, SizesStoreOnlyTheirWidth) {
  uint64_t big = 0;
  EXPECT_EQ(1, WScan(u"18446744073709551615", u"%I64u", &big));
  EXPECT_EQ(UINT64_MAX, big);
  EXPECT_EQ(1, WScan(u"-1", u"%llu", &big));
  EXPECT_EQ(UINT64_MAX, big);
  struct {
    uint16_t v;
    uint16_t guard;
  } s{0, 0x5555};
  // Through "h" only 16 bits are kept: 70000 - 65536 = 4464, and the guard right behind the field
  // stays 0x5555.
  EXPECT_EQ(1, WScan(u"70000", u"%hu", &s.v));
  EXPECT_EQ(static_cast<uint16_t>(70000), s.v);
  EXPECT_EQ(0x5555, s.guard);
  LONG l = 0;
  EXPECT_EQ(1, WScan(u"-5", u"%ld", &l));
  EXPECT_EQ(-5, l);
}

TEST(WScan, DottedAddressWithTrailingText) {
  struct Case {
    const char16_t* text;
    int result;
  } cases[] = {
      {u"10.1.2.3", 4}, {u"10.1.2.3 ", 4}, {u"10.1.2.3x", 5}, {u"10.1.2", 3},
      {u"1234.1.1.1", 1}, {u"256.1.1.1", 4}, {u"a.b.c.d", 0}, {u"", -1},
  };
  for (const auto& c : cases) {
    uint32_t a = 0, b = 0, d = 0, e = 0;
    char16_t rest[10] = {};
    EXPECT_EQ(c.result, WScan(c.text, u"%3u.%3u.%3u.%3u%9s", &a, &b, &d, &e, rest)) << c.result;
  }
  uint32_t a = 0, b = 0, d = 0, e = 0;
  char16_t rest[10] = {};
  // rest has 10 units, so "%9s" stores nine characters plus the terminator and leaves the rest of
  // the tail unread.
  EXPECT_EQ(5, WScan(u"1.2.3.4 tail-longer-than-nine", u"%3u.%3u.%3u.%3u%9s", &a, &b, &d, &e, rest));
  EXPECT_EQ(u"tail-long", std::u16string(rest));
  EXPECT_EQ(4u, e);
}

TEST(WScan, CharactersCountAndSuppression) {
  char16_t c[3] = {0, 0, u'#'};
  int n = -1, v = 0;
  // "%2c" takes 'a' and 'b', the blank in the format skips both spaces, and "%*s" consumes "17x"
  // without counting it.
  EXPECT_EQ(1, WScan(u"ab  17x", u"%2c %*s", c));  // "%*s" stores nothing
  EXPECT_EQ(u'a', c[0]);
  EXPECT_EQ(u'b', c[1]);
  EXPECT_EQ(u'#', c[2]);  // "%c" writes no terminator
  // "%n" is not counted in the result. It stores 4: the two blanks and the two digits.
  EXPECT_EQ(1, WScan(u"  17x", u"%d%n", &v, &n));
  EXPECT_EQ(17, v);
  EXPECT_EQ(4, n);
  char16_t word[8] = {};
  // Width 7 leaves room for the terminator in word[8]. Non-ASCII letters do not end the word; the
  // blank does.
  EXPECT_EQ(1, WScan(u"  \u00e9t\u00e9 rest", u"%7s", word));
  EXPECT_EQ(u"\u00e9t\u00e9", std::u16string(word));
  EXPECT_EQ(0, WScan(u"a=5", u"b=%d", &v));
  // A blank in the format matches the blank in the text, and "%d" skips its own leading blank.
  EXPECT_EQ(1, WScan(u"a = 5", u"a =%d", &v));
  EXPECT_EQ(5, v);
  EXPECT_EQ(1, WScan(u"50%", u"%d%%", &v));
}
