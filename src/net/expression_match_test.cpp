/*
 * Checks UExpressionMatch on tables of expressions: the rules and stored text it builds, what a
 * failure leaves behind, how match and matchEntries answer candidates, and which refusals are
 * raised and logged. Patterns reads back each rule's pattern in order, and Logged searches the
 * recording log's lines for a substring.
 */
#include "net/expression_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/utf.h"

namespace {

std::string U8(LPCWSTR s) { return vemto_platform::Utf16ToUtf8(s); }

std::vector<std::u16string> Patterns(const UExpressionMatch& e) {
  std::vector<std::u16string> out;
  for (int i = 0; i < e.getCount(); ++i) out.emplace_back(e.getRule(i)->getPattern());
  return out;
}

bool Logged(const URecordingLog& log, const std::string& part) {
  for (const auto& l : log.lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(UExpressionMatch, NormalisesPortListsIntoRules) {
  URecordingLog quiet(0);
  // result is what setExpression returns, rules the patterns read back in order, stored the text
  // getExpression then gives.
  struct Case {
    const char16_t* text;
    int type;
    int result;
    std::vector<std::u16string> rules;
    const char16_t* stored;
  } cases[] = {
      {u"  10.0.0.0/8 : 80 , 443 ;  192.168.0.0/16  ", TCP_EXPRESSION_TYPE, 0,
       {u"10.0.0.0/8:80", u"10.0.0.0/8:443", u"192.168.0.0/16"}, u"10.0.0.0/8:80;10.0.0.0/8:443;192.168.0.0/16"},
      {u"80;443", DWORD_RANGE_EXPRESSION_TYPE, 0, {u"80", u"443"}, u"80;443"},
      {u"80,443", DWORD_RANGE_EXPRESSION_TYPE, -1, {}, u""},
      {u"host.example:80,443;*.corp.example", DNSHOST_EXPRESSION_TYPE, 0,
       {u"host.example:80", u"host.example:443", u"*.corp.example"},
       u"host.example:80;host.example:443;*.corp.example"},
      {u"[2001:0db8:0000:0000:0000:0000:0000:0000/32]:443,8443", TCP6_EXPRESSION_TYPE, 0,
       {u"[2001:0db8:0000:0000:0000:0000:0000:0000/32]:443", u"[2001:0db8:0000:0000:0000:0000:0000:0000/32]:8443"},
       u"[2001:0db8:0000:0000:0000:0000:0000:0000/32]:443;[2001:0db8:0000:0000:0000:0000:0000:0000/32]:8443"},
      // An IPv6 literal is no host pattern: "fd00::1" normalises to "fd00:1".
      {u"fd00::1", DNSHOST_EXPRESSION_TYPE, 0, {u"fd00:1"}, u"fd00:1"},
      {u"2001:db8::1", DNSHOST_EXPRESSION_TYPE, -1, {}, u""},
      {u"a;;  ;b", PATTERN_EXPRESSION_TYPE, 0, {u"a", u"b"}, u"a;b"},
      {u"", TCP6_EXPRESSION_TYPE, 0, {}, u""},
      {u"  ", TCP6_EXPRESSION_TYPE, -1, {}, u""},
      {u"10.0.0.0/8: ,", TCP_EXPRESSION_TYPE, -1, {}, u""},  // ports named, none given
      {u"10.0.0.0/8", 9, -1, {}, u""},
  };
  // Each case uses a fresh object, so a failing case keeps the empty text it started with, and has
  // no rules because every failing case fails at its first item.
  for (const auto& c : cases) {
    UExpressionMatch e;
    EXPECT_EQ(c.result, e.setExpression(c.text, c.type, u';')) << U8(c.text);
    EXPECT_EQ(c.result == 0 ? c.type : -1, e.getType()) << U8(c.text);
    EXPECT_EQ(c.rules, Patterns(e)) << U8(c.text);
    EXPECT_EQ(std::u16string(c.stored), std::u16string(e.getExpression())) << U8(c.text);
  }
}

TEST(UExpressionMatch, FailureKeepsOldTextAndRulesBeforeTheFailingOne) {
  URecordingLog quiet(0);
  UExpressionMatch e;
  ASSERT_EQ(0, e.setExpression(u"10.0.0.0/8", IPSUBNET_EXPRESSION_TYPE, u';'));
  EXPECT_EQ(-1, e.setExpression(u"192.168.0.0/16;bad;172.16.0.0/12", IPSUBNET_EXPRESSION_TYPE, u';'));
  EXPECT_EQ(-1, e.getType());
  EXPECT_EQ(u"10.0.0.0/8", std::u16string(e.getExpression()));
  EXPECT_EQ(std::vector<std::u16string>{u"192.168.0.0/16"}, Patterns(e));
}

TEST(UExpressionMatch, MatchAndEntries) {
  URecordingLog quiet(0);
  UExpressionMatch e;
  ASSERT_EQ(0, e.setExpression(u"[2001:0db8:0000:0000:0000:0000:0000:0000/32]:443,8443", TCP6_EXPRESSION_TYPE, u';'));
  // 2001:db8::5 lies inside the /32 and 8443 is a rule's port; db9 falls outside, and a candidate
  // without brackets and port matches nothing.
  EXPECT_TRUE(e.match(u"[2001:db8::5]:8443"));
  EXPECT_FALSE(e.match(u"[2001:db9::5]:8443"));
  EXPECT_FALSE(e.match(u"2001:db8::5"));
  try {
    // A closing bracket with no opening one makes the rule raise, and match passes the exception
    // on.
    e.match(u"2001:db8::5]:8443");
    ADD_FAILURE() << "a closing bracket without its opening one passed";
  } catch (const UException& x) {
    EXPECT_EQ("EXCEPTION - invalid network part format, 2001:db8::5]:8443", U8(x.getMessage()));
  }

  ASSERT_EQ(0, e.setExpression(u"*.corp.example:443;mail.*;*", DNSHOST_EXPRESSION_TYPE, u';'));
  UStrings entries;
  // The stale item shows that matchEntries clears entries before filling them.
  entries.addItem(u"stale");
  // All three patterns match, the one with port 443 included, and entries keeps rule order.
  EXPECT_TRUE(e.matchEntries(u"mail.corp.example", entries));
  ASSERT_EQ(3, entries.getCount());
  EXPECT_EQ(u"*.corp.example:443", std::u16string(entries.getItem(0)));
  EXPECT_EQ(u"mail.*", std::u16string(entries.getItem(1)));
  EXPECT_EQ(u"*", std::u16string(entries.getItem(2)));
  EXPECT_EQ(u"*.corp.example:443\nmail.*\n*\n", std::u16string(e.toString()));

  ASSERT_EQ(0, e.setExpression(u"", DNSHOST_EXPRESSION_TYPE, u';'));
  EXPECT_FALSE(e.match(u"anything"));
  EXPECT_FALSE(e.matchEntries(u"anything", entries));
  EXPECT_EQ(0, entries.getCount());
  EXPECT_EQ(u"", std::u16string(e.toString()));
}

TEST(UExpressionMatch, CreateAndRefusalsAreLogged) {
  URecordingLog log(1);
  UExpressionMatch e;
  // Type 9 fails when the prototype is created, and its message reaches the log.
  EXPECT_EQ(-1, e.setExpression(u"x", 9, u';'));
  EXPECT_TRUE(Logged(log, "unknown type, 9"));
  try {
    // Port 0 is refused by setPattern, so createMatchObject raises and returns nothing to delete.
    delete UExpressionMatch::createMatchObject(TCP_EXPRESSION_TYPE, u"10.0.0.0/8:0");
    ADD_FAILURE() << "a port of 0 passed";
  } catch (const UException& x) {
    EXPECT_EQ("EXCEPTION - invalid pattern, 10.0.0.0/8:0", U8(x.getMessage()));
  }
  URootMatch* unset = UExpressionMatch::createMatchObject(DWORD_RANGE_EXPRESSION_TYPE, nullptr);
  EXPECT_FALSE(unset->match(u"0"));
  delete unset;
}
