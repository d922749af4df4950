/*
 * Checks the table and the property list through their public calls. Each test stores values and
 * then compares the whole item list, converted to UTF-8 key and value pairs in order, with the
 * expected contents. The tests pin down case-insensitive keys that keep their first spelling, null
 * names and values read as empty, numeric getters that fall back to the default, appending without
 * merging, independent copies, and splitting or parsing text that belongs to the table itself.
 */
#include "base/hash_table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/utf.h"

namespace {

std::string u8(LPCWSTR s) { return vemto_platform::Utf16ToUtf8(s); }

// A snapshot of keys and values in list order, so one comparison checks order, spelling and
// duplicates at once.
std::vector<std::pair<std::string, std::string>> items(const UHashTable& t) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < t.getCount(); ++i) out.emplace_back(u8(t.getItem(i)->m_key), u8(t.getItem(i)->m_value));
  return out;
}

typedef std::vector<std::pair<std::string, std::string>> Items;

TEST(UPropertyListTest, SetIgnoresCaseAndKeepsFirstSpelling) {
  UPropertyList list;
  // The "HOST" call below only replaces the value, so the list keeps "host" in first place.
  list.setProperty(u"host", u"a");
  list.setProperty(u"port", 443u);
  list.setProperty(u"HOST", u"b");
  list.setProperty(u"delta", -7);
  EXPECT_EQ((Items{{"host", "b"}, {"port", "443"}, {"delta", "-7"}}), items(list));
  EXPECT_EQ("b", u8(list.getProperty(u"HoSt")));
  // A null value stores empty text, and the item's empty value is answered instead of the default.
  list.setProperty(u"host", static_cast<LPCWSTR>(nullptr));
  EXPECT_EQ("", u8(list.getProperty(u"host", u"dflt")));
  // A null name stores under the empty key, which the empty name then finds.
  list.setProperty(nullptr, u"x");
  EXPECT_EQ("x", u8(list.getProperty(u"")));
}

TEST(UPropertyListTest, SettingAnItemToItsOwnValueKeepsIt) {
  UPropertyList list;
  list.setProperty(u"k", u"value");
  // The new value is a pointer into the very item whose value is being replaced.
  list.setProperty(u"k", static_cast<LPCWSTR>(list.findItem(u"k")->m_value));
  EXPECT_EQ("value", u8(list.getProperty(u"k")));
}

TEST(UPropertyListTest, GetPropertyDefaults) {
  UPropertyList list;
  list.setProperty(u"word", u"abc");
  list.setProperty(u"num", u"8080x");
  list.setProperty(u"neg", u"-12");
  EXPECT_EQ("fallback", u8(list.getProperty(u"missing", u"fallback")));
  EXPECT_EQ("", u8(list.getProperty(u"missing")));
  EXPECT_EQ("fallback", u8(list.getProperty(nullptr, u"fallback")));
  // Each row reads one name through both numeric getters with the same default of 443.
  struct Case {
    LPCWSTR name;
    DWORD unsignedDefault;
    DWORD unsignedResult;
    int signedResult;
  };
  const Case cases[] = {
      {u"word", 443, 443, 443},
      {u"num", 443, 8080, 8080},
      {u"missing", 443, 443, 443},
      {nullptr, 443, 443, 443},
      {u"neg", 443, static_cast<DWORD>(-12), -12},
  };
  for (const Case& c : cases) {
    // For "neg" the unsigned getter wraps -12 to 4294967284, while the signed one reads -12.
    EXPECT_EQ(c.unsignedResult, list.getProperty(c.name, c.unsignedDefault));
    EXPECT_EQ(c.signedResult, list.getProperty(c.name, static_cast<int>(c.unsignedDefault)));
  }
}

TEST(UPropertyListTest, AppendKeepsDuplicatesAndFirstWins) {
  UPropertyList a, b;
  a.setProperty(u"k", u"first");
  b.setProperty(u"K", u"second");
  b.setProperty(u"other", u"x");
  // "k" and "K" become two items after the append, and lookups answer the first.
  a += b;
  EXPECT_EQ((Items{{"k", "first"}, {"K", "second"}, {"other", "x"}}), items(a));
  EXPECT_EQ("first", u8(a.getProperty(u"k")));
  // The count of 3 is taken before the loop, so appending a list to itself gives 6 and does not
  // run forever.
  a += a;
  EXPECT_EQ(6, a.getCount());
}

TEST(UPropertyListTest, CopyAndAssignCopyItemsAndError) {
  UPropertyList src;
  src.setProperty(u"a", u"1");
  src.setProperty(u"b", u"2");
  // The error is part of UObject, and the copy and the assignment below must carry it over.
  src.setError(5, u"failed");
  UPropertyList copy(src);
  EXPECT_EQ(items(src), items(copy));
  EXPECT_EQ(5, copy.getErrorCode());
  UPropertyList target;
  target.setProperty(u"old", u"x");
  target = src;
  EXPECT_EQ(items(src), items(target));
  EXPECT_TRUE(target.getErrorText() == u"failed");
  const UPropertyList& same = target;  // through a reference: a self-assignment the compiler lets pass
  target = same;
  EXPECT_EQ(items(src), items(target));
  // Copies are independent.
  copy.setProperty(u"a", u"changed");
  EXPECT_EQ("1", u8(src.getProperty(u"a")));
}

TEST(UPropertyListTest, ToString) {
  UPropertyList list;
  EXPECT_EQ("", u8(list.toString(u'&', u'=')));
  list.setProperty(u"cmd", u"session");
  list.setProperty(u"host", u"");
  EXPECT_EQ("cmd=session&host=", u8(list.toString(u'&', u'=')));
  EXPECT_EQ("cmd=session\nhost=", u8(list.toString(u'\n', u'=')));
}

TEST(UHashTableTest, SplitString) {
  UHashTable table;
  table.setValue(u"stale", u"x");
  // The stale item is dropped, and empty pieces take no number, so b is named dns1 rather than
  // dns2.
  EXPECT_EQ(2, table.splitString(u" a ; ;b; ", u';', u"dns"));
  EXPECT_EQ((Items{{"dns0", "a"}, {"dns1", "b"}}), items(table));
  EXPECT_EQ(0, table.splitString(u"   ", u';', u"dns"));
  EXPECT_EQ(0, table.getCount());
  // A null prefix leaves names made of the counter alone.
  EXPECT_EQ(1, table.splitString(u"only", u';', nullptr));
  EXPECT_EQ((Items{{"0", "only"}}), items(table));
}

TEST(UHashTableTest, ParsePairs) {
  UHashTable table;
  // "b" has no '=' and gets an empty value; only the first '=' splits "c = 2 = 3".
  EXPECT_EQ(3, table.ParsePairs(u"a=1; b; c = 2 = 3", u';', u'='));
  EXPECT_EQ((Items{{"a", "1"}, {"b", ""}, {"c", "2 = 3"}}), items(table));
  // x and X are one key: the later value wins, and the first spelling stays.
  EXPECT_EQ(1, table.ParsePairs(u"x=1&X=2", u'&', u'='));
  EXPECT_EQ((Items{{"x", "2"}}), items(table));
}

// The input may be the text of one of the table's own items, which the parse replaces.
TEST(UHashTableTest, ParsesTheTextOfItsOwnItem) {
  UHashTable table;
  table.setValue(u"servers", u"a=1;b=2");
  // The text handed in is the value of the "servers" item, which the parse deletes.
  EXPECT_EQ(2, table.ParsePairs(table.findItem(u"servers")->m_value, u';', u'='));
  EXPECT_EQ((Items{{"a", "1"}, {"b", "2"}}), items(table));
  table.setValue(u"servers", u"x;y");
  EXPECT_EQ(2, table.splitString(table.findItem(u"servers")->m_value, u';', u"s"));
  EXPECT_EQ((Items{{"s0", "x"}, {"s1", "y"}}), items(table));
}

}  // namespace
