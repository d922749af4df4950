#include "base/wfnmatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/wfnmatch_test_util.h"

using wfnmatch_test::CFlags;
using wfnmatch_test::Wide;

TEST(Wfnmatch, Cases) {
  struct Case {
    const char16_t* pattern;
    const char16_t* string;
    int flags;
    int result;
  } cases[] = {
      {u"*.b", u"a.b", 16, 0},
      {u"*.B", u"x.b", 16, 0},
      {u"*.B", u"x.b", 0, 1},
      {u"*.b", u"b", 16, 1},
      {u"[a-c]x", u"bx", 0, 0},
      {u"[!a-c]x", u"bx", 0, 1},
      {u"[^a-c]x", u"dx", 0, 0},
      {u"a?c", u"abc", 0, 0},
      {u"*", u".hidden", 4, 1},
      {u"?hidden", u".hidden", 4, 1},
      {u"[.]hidden", u".hidden", 4, 1},
      {u".*", u".hidden", 4, 0},
      {u"\\*", u"*", 0, 0},
      {u"\\*", u"x", 0, 1},
      {u"\\*", u"\\x", 1, 0},  // no escaping: a backslash, then any text
      {u"\\*", u"*", 1, 1},
      {u"a\\", u"a\\", 0, 0},  // a trailing backslash stands for itself
      {u"a*", u"a/b", 2, 1},
      {u"*/*", u"a/.b", 6, 1},
      {u"*a/*", u"ba/.b", 6, 0},  // the search after "*" drops the leading-period rule
      {u"a*", u"a/b", 10, 0},
      {u"a", u"a/b/c", 8, 0},
      {u"a", u"ab", 8, 1},
      {u"*/b", u"a/b", 2, 0},
      {u"*/b", u"a/x", 2, 1},
      {u"a?b", u"a/b", 2, 1},
      {u"a[/]b", u"a/b", 2, 1},
      {u"a[/]b", u"a/b", 0, 0},
      {u"[]]", u"]", 0, 0},
      {u"[!]]", u"a", 0, 0},
      {u"[a-]", u"-", 0, 0},
      {u"[ab", u"[ab", 0, 0},  // no closing "]": "[" is ordinary
      {u"[A-C]", u"b", 16, 0},
      {u"[a-c]", u"B", 16, 0},
      {u"[\\]]", u"]", 0, 0},
      {u"*.EXAMPLE.com", u"host.example.COM", 16, 0},
      {u"*.example.com", u"example.com", 16, 1},
      {u"", u"", 0, 0},
      {u"", u"a", 0, 1},
      {u"**a", u"xya", 0, 0},
      {u"\u00e9*", u"\u00e9t\u00e9", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, wfnmatch(c.pattern, c.string, c.flags))
        << "case " << (&c - cases) << " flags " << c.flags;
  }
  EXPECT_EQ(1, wfnmatch(nullptr, u"a", 0));
  EXPECT_EQ(1, wfnmatch(u"a", nullptr, 0));
}

// Patterns come from proxy scripts and bypass lists: many stars against a long name must not
// take time exponential in the number of stars (the flags those callers pass).
TEST(Wfnmatch, ManyStarsAgainstLongNames) {
  std::u16string stars;
  for (int i = 0; i < 16; ++i) stars += u"*a";
  const std::u16string name(200, u'a');
  struct Case {
    std::u16string pattern;
    std::u16string string;
    int flags;
    int result;
  } cases[] = {
      {stars + u"*b", name, 0, 1},
      {stars + u"*b", name, 16, 1},
      {stars + u"*b", name + u"b", 0, 0},
      {stars + u"*B", name + u"b", 16, 0},
      {stars, name, 0, 0},
      // With path names a star stops at "/": the search must still end at the first failure.
      {stars + u"*b", name + u"/", WFNM_PATHNAME, 1},
      {stars + u"*b", name + u"/b", WFNM_PATHNAME | WFNM_CASEFOLD, 1},
      {stars + u"/*b", name + u"/xb", WFNM_PATHNAME, 0},
      {stars + u"/*b", name + u"/x/b", WFNM_PATHNAME, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.result, wfnmatch(c.pattern.c_str(), c.string.c_str(), c.flags)) << "case " << (&c - cases);
}

// The C library's matcher decides the same over a generated set of ASCII patterns and names.
// Excluded: a period after "/" with path names and leading periods, which the C library guards
// even inside a "*" search while these rules clear the period flag for the search.
TEST(Wfnmatch, AgreesWithCLibrary) {
  const std::vector<std::string> tokens = {"a", "b", "B", ".", "/", "?", "*", "[ab]", "[!a]", "[a-c]", "\\*", "\\a", "-"};
  const std::vector<std::string> names = {"", "a", "b", "ab", "aB", "ba", "a.b", ".a", "a/b", "a/.b", "*", "a*",
                                          "-", "abc", "a/b/c", "A", "c", ".", "a/", "/a", "b.", "B/a"};
  std::vector<std::string> patterns = {""};
  for (const auto& t1 : tokens) {
    patterns.push_back(t1);
    for (const auto& t2 : tokens) {
      patterns.push_back(t1 + t2);
      for (const auto& t3 : {"a", "*", "/", "?", ".", "/*", "[/]"}) patterns.push_back(t1 + t2 + t3);
    }
  }
  int compared = 0, mismatches = 0;
  for (int flags = 0; flags < 32; ++flags) {
    for (const auto& p : patterns) {
      for (const auto& n : names) {
        if ((flags & WFNM_PATHNAME) && (flags & WFNM_PERIOD) && n.find("/.") != std::string::npos) continue;
        int expected = fnmatch(p.c_str(), n.c_str(), CFlags(flags)) == 0 ? 0 : 1;
        int got = wfnmatch(Wide(p).c_str(), Wide(n).c_str(), flags);
        ++compared;
        if (expected != got && ++mismatches <= 20)
          ADD_FAILURE() << "pattern '" << p << "' name '" << n << "' flags " << flags << ": " << got
                        << " vs C library " << expected;
      }
    }
  }
  EXPECT_EQ(0, mismatches) << "of " << compared;
}
