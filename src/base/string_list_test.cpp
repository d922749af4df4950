/*
 * Tests UStrings for splitting under each flag, for replacement of earlier items, for addItem with
 * counts and nulls, for out-of-range getItem, and for splitting a text that is one of the list's
 * own items. The items helper converts the list to UTF-8 strings so that it compares as a vector.
 */
#include "base/string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf.h"

namespace {

std::vector<std::string> items(const UStrings& s) {
  std::vector<std::string> out;
  for (int i = 0; i < s.getCount(); ++i) out.push_back(vemto_platform::Utf16ToUtf8(s.getItem(i)));
  return out;
}

typedef std::vector<std::string> Items;

TEST(UStringsTest, FromString) {
  struct Case {
    LPCWSTR text;
    WCHAR separator;
    int flags;
    Items expected;
  };
  // With TRIM_BLANKS, "a;   ;b" keeps its middle piece as an empty item, because the piece is
  // non-empty before trimming and is added with length 0.
  const Case cases[] = {
      {u"a;;b;", u';', 0, {"a", "b"}},
      {u"a;;b;", u';', 1, {"a", ";", ";", "b", ";"}},
      {u"  a ; b  ", u';', 2, {"a", "b"}},
      {u"  a ; b  ", u';', 0, {"  a ", " b  "}},
      {u"a;   ;b", u';', 2, {"a", "", "b"}},
      {u";;", u';', 0, {}},
      {u"", u';', 0, {}},
      {u"\ta\t", u';', 2, {"\ta\t"}},  // only the blank is trimmed
      {u"x,y", u',', 0, {"x", "y"}},
  };
  for (const Case& c : cases) {
    UStrings s(c.text, c.separator, c.flags);
    EXPECT_EQ(c.expected, items(s)) << vemto_platform::Utf16ToUtf8(c.text) << " flags " << c.flags;
  }
}

TEST(UStringsTest, FromStringReplacesItems) {
  UStrings s(u"a;b", u';', 0);
  s.fromString(u"c", u';', 0);
  EXPECT_EQ((Items{"c"}), items(s));
  // A null text clears the list and adds nothing.
  s.fromString(nullptr, u';', 0);
  EXPECT_EQ(0, s.getCount());
}

TEST(UStringsTest, AddItemAndGetItem) {
  UStrings s;
  EXPECT_EQ(u';', s.m_separator);
  EXPECT_EQ(0, s.addItem(u"hello"));
  EXPECT_EQ(0, s.addItem(u"world", 3));
  EXPECT_EQ(0, s.addItem(nullptr));
  EXPECT_EQ(0, s.addItem(u"x", 0));
  EXPECT_EQ((Items{"hello", "wor", "", ""}), items(s));
  // An index past the end, and likewise -1, gives "" rather than null.
  EXPECT_EQ(std::u16string(), std::u16string(s.getItem(5)));
  EXPECT_EQ(std::u16string(), std::u16string(s.getItem(-1)));
}

// The text may be one of the list's own items, which the split replaces.
TEST(UStringsTest, SplitsTheTextOfItsOwnItem) {
  UStrings s(u"x|a;b;c", u'|', 0);
  // getItem(1) points into an item that fromString deletes, so the test depends on fromString
  // copying the text first.
  s.fromString(s.getItem(1), u';', 0);
  EXPECT_EQ((Items{"a", "b", "c"}), items(s));
}

}  // namespace
