// The text helpers of the gateway exchanges: element search, percent-encoding, the session
// cookie of an answer, and the process-wide User-Agent with its registry value.
#include "gateway/gateway_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/byte_buffer.h"
#include "base/reg_access.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }
CString W(const std::string& s) { return CString(vemto_platform::Utf8ToUtf16(s.c_str()).c_str()); }

TEST(GatewayText, GetNodeTable) {
  struct Case {
    const char* xml;
    const char* name;
    int index;
    const char* expected;
  } cases[] = {
      {"<r><code>0</code></r>", "code", 0, "0"},
      {"<r><ip>1</ip><ip>2</ip></r>", "ip", 1, "2"},
      // the first occurrence nested inside another element still counts
      {"<a><ip>1</ip></a><ip>2</ip>", "ip", 1, "2"},
      {"<r><ip>1</ip></r>", "ip", 1, "DEF"},  // no second one
      {"<r><code>0</code></r>", "missing", 0, "DEF"},
      {"<r><code>0</r>", "code", 0, "DEF"},  // no closing tag
      // an opening tag with attributes: attribute text, ">" and the element's text
      {"<r><v a=\"1\">x</v></r>", "v", 0, "a=\"1\">x"},
      {"<v></v>", "v", 0, ""},
      {"</v><v>x", "v", 0, ""},        // the closing tag before the opening one
      {"<Code>1</Code>", "code", 0, "DEF"},  // case-sensitive
      {"<codes>1</codes><code>2</code>", "code", 0, "2"},
      {"", "code", 0, "DEF"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, U8(getNode(W(c.xml), W(c.name), c.index, u"DEF"))) << c.xml << " " << c.name;
}

TEST(GatewayText, SURLEncodeEncodesEveryUtf8Byte) {
  EXPECT_EQ("%61%62%63", U8(SURLEncode(u"abc")));
  EXPECT_EQ("", U8(SURLEncode(u"")));
  EXPECT_EQ("%C3%A9%26%20%0D%0A", U8(SURLEncode(W("\xC3\xA9& \r\n"))));
  EXPECT_EQ("%E2%82%AC", U8(SURLEncode(W("\xE2\x82\xAC"))));
  EXPECT_EQ("%F0%9F%98%80", U8(SURLEncode(W("\xF0\x9F\x98\x80")))) << "a surrogate pair is one code point";
}

TEST(GatewayText, ParseSessionCookieTable) {
  struct Case {
    const char* headers;
    const char* before;
    int found;
    const char* after;
  } cases[] = {
      {"Set-Cookie: QMXSession=abc; path=/; secure\r\n", "old", 1, "abc"},
      {"set-cookie: QMXSession=abc\r\n", "old", 1, "abc"},
      {"Set-Cookie: QMXSession=deleted; expires=Thu, 01-Jan-1970 00:00:01 GMT\r\n", "old", 1, ""},
      {"Set-Cookie: QMXSession=abc; note=deleted\r\n", "old", 1, ""},  // "deleted" anywhere
      {"Content-Type: text/xml\r\n", "old", 0, "old"},
      {"Set-Cookie: other=1\r\n", "old", 0, "old"},
      {"X-Info: QMXSession=abc\r\n", "old", 0, "old"},  // not a Set-Cookie header
      {"Set-Cookie: qmxsession=abc\r\n", "old", 0, "old"},  // the cookie name is case-sensitive
      {"Set-Cookie: QMXSession=one; path=/\r\nSet-Cookie: QMXSession=two; path=/\r\n", "", 1, "two"},
      // a deletion ends the scan: a later cookie does not bring the session back
      {"Set-Cookie: QMXSession=deleted\r\nSet-Cookie: QMXSession=two\r\n", "old", 1, ""},
      {"Set-Cookie: LastMRH=x; QMXSession=abc ; path=/\r\n", "", 1, "abc"},
      {"Set-Cookie: QMXSession=a b; path=/\r\n", "", 1, "a"},  // the non-blank run
  };
  for (const Case& c : cases) {
    UHTTPResponse response;
    ASSERT_TRUE(response.ParseHeaders(CByteBuffer((std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\n").c_str())))
        << c.headers;
    CString session = W(c.before);
    EXPECT_EQ(c.found, ParseSessionCookie(response, session)) << c.headers;
    EXPECT_EQ(c.after, U8(session)) << c.headers;
  }
}

TEST(GatewayText, OverlongSessionCookieIsRefused) {
  for (size_t length : {999u, 1000u}) {
    UHTTPResponse response;
    ASSERT_TRUE(response.ParseHeaders(
        CByteBuffer(("HTTP/1.1 200 OK\r\nSet-Cookie: QMXSession=" + std::string(length, 'a') + "\r\n\r\n").c_str())));
    CString session = u"old";
    ParseSessionCookie(response, session);
    EXPECT_EQ(length == 999 ? std::string(999, 'a') : std::string("old"), U8(session)) << length;
  }
}

TEST(GatewayText, UserAgentFromRegistryDefaultAndLimit) {
  vemto_platform::TestRoot root;
  const LPCWSTR key = u"SOFTWARE\\Vemto Networks\\RemoteAccess";
  SetUserAgentString(u"");
  EXPECT_EQ("Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0; Vemto Networks Client)",
            U8(GetUserAgentString()));

  // Set once, the text stays: the registry is read only while the text is empty.
  AddRegistryStringValueW(HKEY_LOCAL_MACHINE, key, u"UserAgentString", u"Stored Agent", KEY_WOW64_64KEY);
  EXPECT_NE("Stored Agent", U8(GetUserAgentString()));
  SetUserAgentString(u"");
  EXPECT_EQ("Stored Agent", U8(GetUserAgentString()));

  SetUserAgentString(std::u16string(1200, u'x').c_str());
  EXPECT_EQ(std::string(999, 'x'), U8(GetUserAgentString()));

  // Readers and a writer on other threads: every text read is one of those written, whole.
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) SetUserAgentString(i % 2 ? u"agent-one" : u"agent-two-longer");
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string got = U8(GetUserAgentString());
    ASSERT_TRUE(got == "agent-one" || got == "agent-two-longer" || got == std::string(999, 'x')) << got;
  }
  writer.join();
  SetUserAgentString(u"");
}

TEST(GatewayText, RandomHexString) {
  EXPECT_EQ("", U8(SGetRandomHexString(0)));
  const std::string hex = U8(SGetRandomHexString(16));
  ASSERT_EQ(32u, hex.size());
  EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789abcdef"));
}

}  // namespace
