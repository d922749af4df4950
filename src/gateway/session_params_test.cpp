// The gateway's XML answers without a gateway: connection parameters into session parameters,
// the resource list, the nesting bound every answer meets before the reader, and the logon
// form's parameters.
#include "gateway/session_params.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/recording_log.h"
#include "gateway/lumbrix.h"
#include "gateway/xml_depth.h"
#include "platform/utf.h"

namespace {

std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }
CString W(const std::string& s) { return CString(vemto_platform::Utf8ToUtf16(s.c_str()).c_str()); }

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Items(const UPropertyList& list) {
  Pairs out;
  for (int i = 0; i < list.getCount(); ++i) out.emplace_back(U8(list.getItem(i)->m_key), U8(list.getItem(i)->m_value));
  return out;
}

UPropertyList List(const Pairs& pairs) {
  UPropertyList list;
  for (const auto& p : pairs) list.addItem(W(p.first), W(p.second));
  return list;
}

std::string Nested(int depth, const std::string& inner = "x") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<e" + std::to_string(i) + ">";
  text += inner;
  for (int i = depth - 1; i >= 0; --i) text += "</e" + std::to_string(i) + ">";
  return text;
}

TEST(SessionParams, NormalizeConnectionParamsTable) {
  struct Case {
    const char* what;
    Pairs in;
    Pairs out;
  } cases[] = {
      {"suffixes dropped; defaults appended at the end",
       {{"DNS0", "a"}, {"Route_0", "b"}},
       {{"DNS", "a"}, {"Route", "b"}, {"IPv4", "1"}, {"IPv6", "0"}}},
      {"a shortened name meets an existing one ignoring case",
       {{"dns", "first"}, {"DNS0", "second"}},
       {{"dns", "second"}, {"IPv4", "1"}, {"IPv6", "0"}}},
      {"only the one suffix goes", {{"A_00", "x"}, {"0", "y"}, {"_0", "z"}},
       {{"A_0", "x"}, {"", "z"}, {"IPv4", "1"}, {"IPv6", "0"}}},
      {"GzipDeflate YES", {{"GzipDeflate", "YES"}}, {{"NegotiateGZIPCompression", "Negotiate"}, {"IPv4", "1"}, {"IPv6", "0"}}},
      {"GzipDeflate other, with its commas", {{"GzipDeflate0", "no,x"}}, {{"GzipDeflate", "no x"}, {"IPv4", "1"}, {"IPv6", "0"}}},
      {"GzipDeflate compared exactly", {{"gzipdeflate", "yes"}}, {{"gzipdeflate", "yes"}, {"IPv4", "1"}, {"IPv6", "0"}}},
      {"hdlc_framing No", {{"hdlc_framing", "No"}}, {{"fastpppmode", "1"}, {"IPv4", "1"}, {"IPv6", "0"}}},
      {"hdlc_framing other and empty", {{"hdlc_framing", "yes"}, {"hdlc_framing_0", ""}},
       {{"fastpppmode", "0"}, {"IPv4", "1"}, {"IPv6", "0"}}},
      {"hdlc_framing with the suffix", {{"hdlc_framing0", "no"}}, {{"fastpppmode", "1"}, {"IPv4", "1"}, {"IPv6", "0"}}},
      {"commas and semicolons", {{"LAN", "10.0.0.0/8,192.168.0.0/16;172.16.0.0/12"}},
       {{"LAN", "10.0.0.0/8 192.168.0.0/16 172.16.0.0/12"}, {"IPv4", "1"}, {"IPv6", "0"}}},
      {"IPv6 given is kept, IPv4 found ignoring case", {{"ipv4", "0"}, {"IPv6", "1"}}, {{"ipv4", "0"}, {"IPv6", "1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, Items(NormalizeConnectionParams(List(c.in)))) << c.what;
}

TEST(SessionParams, ParseFavoriteSettingsReadsObjectChildren) {
  UPropertyList list;
  list.setProperty(u"dns", u"old");
  const CString xml = W(
      "<?xml version=\"1.0\"?><favorite><object id=\"1\"><!-- note --><zeta>  z \n  z  </zeta>"
      "<DNS>first</DNS><alpha><deep>ignored</deep>a</alpha><DNS>second</DNS><b>\xC3\xA9</b></object>"
      "<object><other>1</other></object></favorite>");
  ASSERT_EQ(0, ParseFavoriteSettings(xml, list));
  // Name order of the UTF-8 bytes; a later element of a name replaces the earlier value; an
  // existing item of the same name ignoring case takes the value.
  EXPECT_EQ((Pairs{{"dns", "second"}, {"alpha", "a"}, {"b", "\xC3\xA9"}, {"zeta", "z z"}}), Items(list));

  const char* failing[] = {"not xml", "<favorite><other/></favorite>", "<objects><object><a>1</a></object></objects>",
                           "<favorite><object><a>1</a></object>", ""};
  for (const char* text : failing) {
    URecordingLog log(1);
    UPropertyList untouched;
    untouched.setProperty(u"keep", u"1");
    EXPECT_EQ(1, ParseFavoriteSettings(W(text), untouched)) << text;
    EXPECT_EQ((Pairs{{"keep", "1"}}), Items(untouched)) << text;
    EXPECT_TRUE(log.contains("ParseFavoriteSettings")) << text;
  }
}

TEST(SessionParams, ParseFavoriteLists) {
  const std::string three =
      "<?xml version=\"1.0\"?><favorites><favorite><name>One</name><params>resource=1</params></favorite>"
      "<other><name>skipped</name></other>"
      "<favorite><name>Two</name></favorite>"
      "<favorite><name>x</name><name> Three </name><params>a=1&amp;b=2</params><params>resource=3</params></favorite>"
      "</favorites>";
  UPropertyList list;
  list.setProperty(u"FAVCOUNT", u"9");
  ASSERT_EQ(0, ParseFavorite(three.data(), three.size(), list));
  EXPECT_EQ((Pairs{{"FAVCOUNT", "3"},
                   {"favName0", "One"},
                   {"favParams0", "resource=1"},
                   {"favName1", "Two"},
                   {"favParams1", ""},
                   {"favName2", "Three"},
                   {"favParams2", "resource=3"}}),
            Items(list));

  const std::string none = "<favorites></favorites>";
  UPropertyList empty;
  ASSERT_EQ(0, ParseFavorite(none.data(), none.size(), empty));
  EXPECT_EQ((Pairs{{"favCount", "0"}}), Items(empty));

  for (const std::string& bad : {std::string("no xml here"), std::string("<favorite><name>a</name></favorite>"),
                                 "<favorites>" + Nested(64) + "</favorites>"}) {
    URecordingLog log(1);
    UPropertyList untouched;
    EXPECT_EQ(1, ParseFavorite(bad.data(), bad.size(), untouched)) << bad;
    EXPECT_EQ(0, untouched.getCount());
    EXPECT_TRUE(log.contains("ParseFavorite")) << bad;
  }
}

// Deeper than 64 levels is refused before the reader runs; 64 levels are read.
TEST(SessionParams, NestingBoundOnEveryAnswer) {
  const std::string at64 = "<favorite><object><a>1</a>" + Nested(62) + "</object></favorite>";
  const std::string at65 = "<favorite><object><a>1</a>" + Nested(63) + "</object></favorite>";
  UPropertyList list;
  EXPECT_EQ(0, ParseFavoriteSettings(W(at64), list));
  URecordingLog log(1);
  EXPECT_EQ(1, ParseFavoriteSettings(W(at65), list));
  EXPECT_TRUE(log.contains("deeper than 64"));

  // A 512000-byte answer of nothing but start tags: refused, not read.
  std::string flood(512000, 'x');
  for (size_t i = 0; i + 3 <= flood.size(); i += 3) flood.replace(i, 3, "<a>");
  EXPECT_EQ(1, ParseFavorite(flood.data(), flood.size(), list));
}

// The pre-scan against the reader: what it accepts, the reader opens no deeper; the texts the
// reader skips (comments, CDATA, processing instructions, quoted attribute values, the document
// type) hold no levels; what the reader refuses, the scan refuses too.
TEST(SessionParams, NestingScanTable) {
  struct Case {
    std::string text;
    int depth;  // the bound given
    bool within;
  } cases[] = {
      {Nested(3), 3, true},
      {Nested(4), 3, false},
      {"<a><b/><c/></a>", 2, true},
      {"<a><b/></a>", 1, false},  // an empty element is a level too
      {"<a x=\"<b><c>\" y='\"<d>'>t</a>", 1, true},
      {"<a><!-- <b><c> --></a>", 1, true},
      {"<a><![CDATA[<b><c>]]></a>", 1, true},
      {"<?xml version=\"1.0\"?><?pi <b><c>?><a/>", 1, true},
      {"<!DOCTYPE a [<!ELEMENT a (b)> <![ <b> ]]>]><a/>", 1, false},  // "]" left over at the top
      {"<!DOCTYPE a [<!ELEMENT a (b)> [ <b> ]]><a/>", 1, true},
      {"<!doctype [ > <a><b></b></a>", 1, false},  // not a DOCTYPE: the reader skips to the first ">"
      {"<!x <b> <a/>", 1, true},
      {"<a\"b><c/></a\"b>", 1, false},  // a quote inside a name opens no attribute value
      {"<a \"x=\"1\"><c/></a>", 1, false},
      {"\xEF\xBB\xBF<a/>", 1, true},
      {"<a>", 5, false},   // left open: the reader fails
      {"text<a/>", 5, false},
      {"<a></a></b>", 5, false},
      {"<a b=1/>", 5, false},
      {"", 1, true},
      {std::string("<a>\0<b><c><d>", 13), 1, false},  // the reader stops at the zero
      {std::string("<a/>\0<b><c><d>", 14), 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.within, XmlNestingWithin(c.text.data(), c.text.size(), c.depth)) << c.text;
  }
}

TEST(SessionParams, LogonFormParameters) {
  struct Case {
    const char* xml;
    const char* user;
    const char* password;
  } cases[] = {
      {"<data><forms><form><parameters><parameter><name>username</name><value>u1</value></parameter>"
       "<parameter><name>other</name><value>o</value></parameter>"
       "<parameter><name>password</name><value>p w</value></parameter></parameters></form></forms></data>",
       "u1", "p w"},
      {"<data><forms><form><parameters><parameter></parameter>"
       "<parameter><name>username</name><value>late</value></parameter></parameters></form></forms></data>",
       "", ""},  // the walk stops at the first empty parameter
      {"<forms><form><parameters><parameter><name>username</name><value>u</value></parameter></parameters></form></forms>",
       "", ""},  // no data element
      {"", "", ""},
  };
  for (const Case& c : cases) {
    CString user = u"before", password = u"before";
    ReadLogonFormParameters(W(c.xml), user, password);
    EXPECT_EQ(c.user, U8(user)) << c.xml;
    EXPECT_EQ(c.password, U8(password)) << c.xml;
  }
}

}  // namespace
