// The command socket's line forms, HTTP refusals and value checks.
#include "tunnelmgr/command_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/m_strings.h"

namespace {

// Gives the texts in a form gtest can compare with narrow literals and print after a failed
// expectation.
std::string narrow(const CString& text) { return toStdString(text); }

// Only the exact forms "get" and "GET" count as HTTP; "Get" and "gEt" stay raw commands, and "GE"
// and "" are too short.
TEST(CommandText, HttpRequestOnlyForGetInTwoForms) {
  struct Case {
    const char16_t* line;
    bool http;
  } cases[] = {
      {u"GET /?cmd=isWaitUI HTTP/1.1\r\n", true},
      {u"get /x\r\n", true},
      {u"  \tGET /x\r\n", true},
      {u"Get /?cmd=isWaitUI\r\n", false},
      {u"gEt /x\r\n", false},
      {u"cmd=isWaitUI\r\n", false},
      {u"GE", false},
      {u"", false},
  };
  // The streamed line names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(c.http, isCommandHttpRequest(c.line)) << narrow(c.line);
}

// Checks the split at the last '?' and the last space, and the fallback to the bare line when the
// split leaves no query.
TEST(CommandText, RequestLineGivesQueryWithTransport) {
  struct Case {
    const char16_t* line;
    const char* command;
  } cases[] = {
      {u"GET /x?cmd=a&b=c HTTP/1.1\r\n", "cmd=a&b=c&transport=http"},
      {u"GET /?cmd=isWaitUI\r\n", "cmd=isWaitUI&transport=http"},
      // The last '?' and the last space decide.
      {u"GET /a?b?cmd=x y HTTP/1.0\r\n", "cmd=x y&transport=http"},
      // Nothing after '?', or no '?': the request line itself.
      {u"GET /x?\r\n", "GET /x?"},
      // A bare version after '?' is taken as the query.
      {u"GET /x? HTTP/1.1\r\n", "HTTP/1.1&transport=http"},
      {u"GET /index.html HTTP/1.1\r\n", "GET /index.html HTTP/1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.command, narrow(commandFromHttpRequestLine(c.line))) << narrow(c.line);
}

TEST(CommandText, HeadersFromABrowserAreRefused) {
  // Every refusal case below is judged against this value, address and port joined.
  const CString expected = commandHostHeaderValue(u"127.0.0.1", 9797);
  EXPECT_EQ("127.0.0.1:9797", narrow(expected));
  // An IPv6 bound address comes back between brackets.
  EXPECT_EQ("[::1]:9798", narrow(commandHostHeaderValue(u"::1", 9798)));
  struct Case {
    const char16_t* header;
    const char* refusal;
  } cases[] = {
      {u"Origin: http://example.com\r\n", "Origin header"},
      {u"origin: null\r\n", "Origin header"},
      {u"ORIGIN:\r\n", "Origin header"},
      {u"Host: 127.0.0.1:9797\r\n", ""},
      {u"host:127.0.0.1:9797 \r\n", ""},
      {u"Host: evil.example:9797\r\n", "Host header"},
      {u"Host: 127.0.0.1\r\n", "Host header"},
      {u"Host: 127.0.0.1:9798\r\n", "Host header"},
      {u"Host:\r\n", "Host header"},
      {u"User-Agent: curl/7.88\r\n", ""},
      {u"Referer: http://example.com/\r\n", ""},
      {u" Origin: folded continuation\r\n", ""},
      {u"no colon here\r\n", ""},
  };
  // An empty expected refusal means the header passes.
  for (const auto& c : cases)
    EXPECT_EQ(c.refusal, narrow(commandHttpHeaderRefusal(c.header, expected))) << narrow(c.header);
}

// Checks addresses of both families and host names, including line ends, query and path
// characters, a non-ASCII letter, a port suffix and numbers the address parser reads leniently.
TEST(CommandText, HostIsAnAddressOrAHostName) {
  struct Case {
    const char16_t* host;
    bool valid;
  } cases[] = {
      {u"10.1.2.3", true},
      {u"::1", true},
      {u"[fe80::1]", true},
      {u"intranet.corp.example", true},
      {u"host_1", true},
      {u"a-b.c", true},
      {u"example.com.", true},
      {u"", false},
      {u"-lead.example", false},
      {u"a..b", false},
      {u".", false},
      {u"host name", false},
      {u"host\r\nX-Injected: 1", false},
      {u"host?cmd=x", false},
      {u"host/path", false},
      {u"host%0d", false},
      {u"h\u00e9te", false},
      {u"1.2.3.4:80", false},
      // Numbers the address parser reads leniently are no address text.
      {u"3.3.2.+2", false},
      {u"1.2.3. 4", false},
      {u"2001:DB8::a:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, isCommandHostText(c.host)) << narrow(c.host);
  // 63 characters is the label limit: label63 + ".x" passes, while label64 fails when its 64th
  // character is counted.
  const std::u16string label63(63, u'a'), label64(64, u'a');
  EXPECT_TRUE(isCommandHostText(CString((label63 + u".x").c_str())));
  EXPECT_FALSE(isCommandHostText(CString((label64 + u".x").c_str())));
  std::u16string longName;
  while (longName.size() < 254) longName += u"abcdefghi.";
  EXPECT_FALSE(isCommandHostText(CString(longName.c_str())));
}

// Empty parameters pass; a blank, a tab, a line end, 0x01, DEL and U+0085 each fail.
TEST(CommandText, ParamsKeepTheirItemsAndLines) {
  struct Case {
    const char16_t* params;
    bool valid;
  } cases[] = {
      {u"", true},        {u"a=1|b=2", true},         {u"resource=x%20y", true}, {u"a=1 b", false},
      {u"a=1\tb", false}, {u"a=1\r\nHost: x", false}, {u"a=1\nb", false},        {u"a=\x01", false},
      {u"a=\x7f", false}, {u"a=\u0085", false},
  };
  // Checks each case in turn and names any that fails.
  for (const auto& c : cases) EXPECT_EQ(c.valid, isCommandParamsText(c.params)) << narrow(c.params);
}

}  // namespace
