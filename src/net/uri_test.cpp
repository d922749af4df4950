/*
 * Table-driven tests of CreateUri and GetInternetServiceById. Each case gives a URL with either
 * the expected service, host, path and port or the exact exception text. Every check prints the
 * URL as UTF-8 when it fails.
 */
#include "net/uri.h"

#include <gtest/gtest.h>

#include <string>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/utf.h"

namespace {

std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

}  // namespace

// The cases cover a default port, an explicit port, a bracketed IPv6 host with a doubled slash,
// surrounding spaces with an upper-case scheme and user info, and a file URL whose path keeps a
// backslash.
TEST(CreateUri, SplitsGatewayUrls) {
  struct Case {
    const char16_t* url;
    int service;
    const char16_t* host;
    const char16_t* path;
    int port;
  } cases[] = {
      {u"https://vpn.example/", 2, u"vpn.example", u"", 443},
      {u"https://vpn.example:8443/a/b", 2, u"vpn.example", u"a/b", 8443},
      {u"http://[2001:db8::1]:8080//x", 1, u"2001:db8::1", u"x", 8080},
      {u"  HTTPS://user@vpn.example  ", 2, u"vpn.example", u"", 443},
      {u"ftp://files.example", 3, u"files.example", u"", 21},
      {u"file://server/share", 4, u"server", u"\\share", 0},
      {u"https://vpn.example:0/", 2, u"vpn.example", u"", 443},  // port 0 is the default
  };
  for (const auto& c : cases) {
    vemto::Uri uri = vemto::CreateUri(c.url);
    EXPECT_EQ(c.service, uri.service) << U8(c.url);
    EXPECT_EQ(std::u16string(c.host), std::u16string(uri.host)) << U8(c.url);
    EXPECT_EQ(std::u16string(c.path), std::u16string(uri.path)) << U8(c.url);
    EXPECT_EQ(c.port, uri.port) << U8(c.url);
  }
}

// Each refusal must raise a UException with error code -1 and exactly the given message, including
// the wrapped number for a negative port.
TEST(CreateUri, Refusals) {
  URecordingLog quiet(0);
  struct Case {
    const char16_t* url;
    const char* message;
  } cases[] = {
      {u"vpn.example", "EXCEPTION - ParseURL failed, vpn.example"},
      {u"gopher://vpn.example", "EXCEPTION - Unknown id: '-1'"},
      {u"https://vpn.example:70000/", "EXCEPTION - input value is greater then UINT16_MAX, 70000"},
      {u"https://vpn.example:-1/", "EXCEPTION - input value is greater then UINT16_MAX, 4294967295"},
  };
  for (const auto& c : cases) {
    try {
      vemto::CreateUri(c.url);
      ADD_FAILURE() << U8(c.url) << " passed";
    } catch (const UException& e) {
      EXPECT_EQ(-1, e.getErrorCode());
      EXPECT_EQ(c.message, U8(e.getMessage())) << U8(c.url);
    }
  }
}

TEST(GetInternetServiceById, Table) {
  EXPECT_EQ(21, vemto::GetInternetServiceById(3).defaultPort);
  EXPECT_EQ(u"ftp", std::u16string(vemto::GetInternetServiceById(3).scheme));
  EXPECT_EQ(u"https", std::u16string(vemto::GetInternetServiceById(2).scheme));
  URecordingLog quiet(0);
  // 0 and 5 lie just outside the table's ids 1 to 4, and -1 is the id an unknown scheme maps to.
  // Each must raise with its own id in the message.
  for (int id : {0, 5, -1}) {
    try {
      vemto::GetInternetServiceById(id);
      ADD_FAILURE() << id;
    } catch (const UException& e) {
      EXPECT_EQ("EXCEPTION - Unknown id: '" + std::to_string(id) + "'", U8(e.getMessage()));
    }
  }
}
