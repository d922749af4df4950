#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf.h"

TEST(ParseURL, Schemes) {
  struct Case {
    const char16_t* url;
    bool allowOther;
    bool result;
    int scheme;
    const char16_t* host;
    const char16_t* path;
    int port;
  } cases[] = {
      {u"HTTPS://Vpn.Example.COM:8443/a/b", false, true, 2, u"Vpn.Example.COM", u"/a/b", 8443},
      {u"  http://host  ", false, true, 1, u"host", u"/", 80},
      {u"ftp://files.example/pub", false, true, 3, u"files.example", u"/pub", 21},
      {u"http://[fe80::1]:81/", false, true, 1, u"[fe80::1]", u"/", 81},
      {u"https://[2001:db8::1]/x", false, true, 2, u"[2001:db8::1]", u"/x", 443},
      {u"https://user:secret@gw.example", false, true, 2, u"gw.example", u"/", 443},
      {u"https://a@b@gw.example:444/p", false, true, 2, u"gw.example", u"/p", 444},
      {u"file://C:/dir/sub", false, true, 4, u"C:", u"\\dir\\sub", 0},
      {u"file://share", false, true, 4, u"share", u"", 0},
      {u"https://host:abc/", false, true, 2, u"host", u"/", 0},  // no leading digits: 0
      {u"http:///only/path", false, true, 1, u"/only/path", u"/", 80},  // "/" at index 0 does not split
      {u"gopher://x/y", false, false, 0, u"old", u"old", 7},
      {u"gopher://x:70/y", true, true, -1, u"x", u"/y", 70},
      {u"://x", false, false, 0, u"old", u"old", 7},
      {u"://x", true, false, 0, u"old", u"old", 7},
      {u"host.example", true, false, 0, u"old", u"old", 7},
  };
  for (const auto& c : cases) {
    int scheme = 0, port = 7;
    CString host(u"old"), path(u"old");
    std::string name = vemto_platform::Utf16ToUtf8(c.url);
    EXPECT_EQ(c.result, ParseURL(CString(c.url), scheme, host, path, port, c.allowOther)) << name;
    EXPECT_EQ(c.scheme, scheme) << name;
    EXPECT_EQ(std::u16string(c.host), std::u16string(host)) << name;
    EXPECT_EQ(std::u16string(c.path), std::u16string(path)) << name;
    EXPECT_EQ(c.port, port) << name;
  }
}

TEST(PercentCoding, EncodeAndDecode) {
  struct Case {
    const char16_t* plain;
    const char16_t* encoded;
  } cases[] = {
      {u"a b/c", u"a%20b%2Fc"},
      {u"user=x&y", u"user%3Dx%26y"},
      {u"\u00e9", u"%E9"},
      {u"", u""},
      {u"AZaz09", u"AZaz09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::u16string(c.encoded), std::u16string(URLEncode(CString(c.plain))));
    EXPECT_EQ(std::u16string(c.plain), std::u16string(URLDecode(CString(c.encoded))));
  }
  struct Decode {
    const char16_t* in;
    const char16_t* out;
  } decodes[] = {
      {u"%41%42", u"AB"}, {u"%4", u"%4"}, {u"50%", u"50%"}, {u"%zz1", u"%zz1"}, {u"%4a%4A", u"JJ"},
      {u"a%2", u"a%2"},  // fewer than two characters after "%"
  };
  for (const auto& d : decodes) EXPECT_EQ(std::u16string(d.out), std::u16string(URLDecode(CString(d.in))));
  // Every byte value survives a round trip.
  std::u16string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char16_t>(b);
  CString encoded = URLEncode(CString(all.c_str()));
  EXPECT_EQ(all, std::u16string(URLDecode(encoded)));
}
