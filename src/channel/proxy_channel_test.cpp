// The proxy hop against a scripted proxy: the CONNECT text, what the answer header leaves in the
// transport, the scheme and realm choice, the Basic value and the credentials fingerprint. The
// exchanges with a live proxy (redirects, credential rounds, NTLM) are in the integration tests.
#include "channel/proxy_channel.h"

#include <gtest/gtest.h>

#include <string>

#include "base/byte_buffer.h"
#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "channel/channel_test_util.h"
#include "channel/proxy_authentication.h"
#include "platform/module.h"
#include "platform/utf.h"

namespace {

std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

std::string Hex(const BYTE* digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string Connect(const std::string& target, const std::string& host, const std::string& extra = "") {
  return "CONNECT " + target + " HTTP/1.0\r\nUser-Agent: "
         "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0; Vemto Networks Client)\r\nHost: " +
         host + "\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n" + extra + "\r\n";
}

class ProxyChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { UCryptedString::Init(); }
  void Target(UProxyChannel& proxy, LPCWSTR host, int port) {
    UPropertyList list;
    list.setProperty(u"TunnelHost", host);
    list.setProperty(u"TunnelPort", port);
    proxy.setProperties(&list);
  }
};

// The target in the request line and Host line (IPv6 in brackets, never the port in Host), and
// the answer header read byte by byte so that the tunnel's first bytes stay in the transport.
TEST_F(ProxyChannelTest, ConnectTextAndTunnelDataLeftInTransport) {
  struct Case {
    LPCWSTR host;
    const char* target;
    const char* hostLine;
  } cases[] = {{u" gw.example ", "gw.example:443", "gw.example"},
               {u"10.0.0.1", "10.0.0.1:443", "10.0.0.1"},
               {u"2001:db8::1", "[2001:db8::1]:443", "[2001:db8::1]"}};
  for (const Case& c : cases) {
    UScriptedChannel transport;
    UProxyChannel proxy(&transport);
    Target(proxy, c.host, 443);
    transport.ExpectWrite(Connect(c.target, c.hostLine));
    transport.Read("HTTP/1.0 200 Connection established\r\n\r\nTUNNEL").Short(1);
    ASSERT_EQ(0, proxy.Open()) << U8(c.host);
    EXPECT_EQ(0, proxy.getLastError());
    BYTE rest[16] = {};
    EXPECT_EQ(1, transport.Read(rest, 16));
    EXPECT_EQ('T', rest[0]) << "the byte after the header is the tunnel's";
    UPropertyList props;
    proxy.getProperties(&props);
    EXPECT_EQ(CString(u"Enabled"), props.getProperty(u"ProxyConnection"));
    proxy.Close();
    props = UPropertyList();
    proxy.getProperties(&props);
    EXPECT_EQ(CString(u"Disabled"), props.getProperty(u"ProxyConnection"));
  }
}

// Header ends, sizes and statuses the proxy may send: each failure leaves Open at -1 with the
// answer's status as the channel's error.
TEST_F(ProxyChannelTest, AnswerHeaderLimitsAndStatuses) {
  struct Case {
    std::string answer;
    const char* logged;
    LONG error;
  } cases[] = {
      {std::string(2000, 'A'), "Invalid HTTP header", 0},
      {"HTTP/1.0 200 OK\n\n" + std::string(1990, 'x'), "Invalid HTTP header", 0},  // two bare LFs do not end it
      {"HTTP/1.0 403 Forbidden\r\n\r\n", "unknown response - 403", 403},
      {"garbage\r\n\r\n", "unknown response - 0", 0},
      {"HTTP/1.0 305 Use Proxy\r\nLocation: https://p2.example/\r\n\r\n", "cannot parse new proxy location", 305},
      {"HTTP/1.0 301 Moved\r\nLocation: ftp://gw2.example/\r\n\r\n", "cannot parse new location", 301},
      {"HTTP/1.0 407 Auth\r\nProxy-Authenticate: Digest realm=x\r\n\r\n", "No supported authentication scheme", 407},
  };
  for (const auto& c : cases) {
    URecordingLog log(80);
    UScriptedChannel transport;
    UProxyChannel proxy(&transport);
    Target(proxy, u"gw.example", 443);
    transport.ExpectWrite(Connect("gw.example:443", "gw.example"));
    transport.Read(c.answer);
    EXPECT_EQ(-1, proxy.Open()) << c.logged;
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    EXPECT_EQ(c.error, proxy.getErrorCode()) << c.logged;
    EXPECT_GE(transport.closeCalls, 1) << c.logged;
  }
}

TEST_F(ProxyChannelTest, SchemeAndRealmChoice) {
  struct Case {
    std::string headers;
    const char* scheme;
    const char* realm;
  } cases[] = {
      {"Proxy-Authenticate: Basic realm=\"corp\"\r\nProxy-Authenticate: NTLM\r\n", "NTLM", ""},
      {"Proxy-Authenticate: Basic realm=\"one\"\r\nProxy-Authenticate: basic realm=\"two\"\r\n", "BASIC", "two"},
      {"Proxy-Authenticate: Basic realm=\"spaced out\"\r\n", "BASIC", "spaced out"},
      // white space after "=" stays, with the opening quote; the closing one goes
      {"Proxy-Authenticate: Basic realm=  \"x y\"\r\n", "BASIC", "  \"x y"},
      {"Proxy-Authenticate: Basic REALM=\"\"\r\n", "BASIC", "\""},
      {"Proxy-Authenticate:    ntlm    TlRMTVNTUAACAAAA\r\n", "NTLM", "TlRMTVNTUAACAAAA"},
      {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Digest realm=\"d\"\r\n", "", ""},
      {"X: y\r\n", "", ""},
  };
  for (const auto& c : cases) {
    UHTTPResponse answer;
    ASSERT_TRUE(answer.ParseHeaders(CByteBuffer(("HTTP/1.0 407 x\r\n" + c.headers + "\r\n").c_str())));
    CString scheme, realm;
    UProxyChannel::GetAuthenticationScheme(answer, scheme, realm);
    EXPECT_EQ(c.scheme, U8(scheme)) << c.headers;
    EXPECT_EQ(c.realm, U8(realm)) << c.headers;
  }
}

// The Basic value is made from one set of credentials once; the plain text never stays.
TEST_F(ProxyChannelTest, BasicValueConsumesCredentials) {
  UBasicProxyAuthenticationPlugin basic;
  UHTTPResponse answer;
  EXPECT_EQ(CString(u"BASIC"), basic.getScheme());
  CString password = u"p\u00e4ss";
  ASSERT_TRUE(UCryptedString::EncryptString(password));
  EXPECT_EQ(1, basic.setCredentials(u"Alice", u"", password));
  CString value = basic.getProxyAuthorization(u"gw", u"realm", answer);
  EXPECT_NE(std::string::npos, U8(value).find_first_not_of("Basic")) << "kept protected";
  ASSERT_TRUE(UCryptedString::DecryptString(value));
  EXPECT_EQ("Basic QWxpY2U6cMOkc3M=", U8(value));
  CString again = basic.getProxyAuthorization(u"gw", u"realm", answer);
  ASSERT_TRUE(UCryptedString::DecryptString(again));
  EXPECT_EQ("Basic Og==", U8(again)) << "the first call consumed the credentials";
  EXPECT_EQ(0, basic.isContinueNeeded());
}

// Equal to Python's hashlib.md5 over the UTF-16LE texts joined: user, domain, password.
TEST_F(ProxyChannelTest, CredentialsFingerprintAndList) {
  BYTE digest[16];
  UProxyCredentialsListItem::computeFingerprint(u"Alice", u"CORP", u"p\u00e4ss\U0001F511", digest);
  EXPECT_EQ("a47a2136a208f91d37c0cc8a20e45b93", Hex(digest));
  UProxyCredentialsListItem::computeFingerprint(u"alice", u"CORP", u"p\u00e4ss\U0001F511", digest);
  EXPECT_EQ("7a07d0e95905d0160e2c1eaf450c64be", Hex(digest)) << "the user name's case counts";
  UProxyCredentialsListItem::computeFingerprint(u"", u"", u"", digest);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(digest));

  UProxyCredentialsList list;
  list.addItem(new UProxyCredentialsListItem(u"gwproxyrealmBASIC", u"Alice", u"CORP", u"p\u00e4ss\U0001F511"));
  list.addItem(new UProxyCredentialsListItem(u"gwproxyrealmNTLM", u"Bob", u"", u"x"));
  list.addItem(new UProxyCredentialsListItem(u"gwproxyrealmNTLM", u"Carol", u"", u"y"));
  EXPECT_EQ(2, list.getCount());
  CString user, domain, password;
  EXPECT_TRUE(list.findItem(u"gwproxyrealmNTLM", user, domain, password, digest));
  EXPECT_EQ(CString(u"Carol"), user);
  EXPECT_TRUE(list.findItem(u"gwproxyrealmBASIC", user, domain, password, digest));
  EXPECT_EQ("a47a2136a208f91d37c0cc8a20e45b93", Hex(digest));
  EXPECT_FALSE(list.findItem(u"gwproxyrealmbasic", user, domain, password, digest)) << "keys compare exactly";

  // The host's search by index: an entry with the empty key answers every key from where it stands.
  EXPECT_EQ(1, list.findItem(CString(u"gwproxyrealmNTLM")));
  EXPECT_EQ(-1, list.findItem(CString(u"gwproxyrealmbasic")));
  list.addItem(new UProxyCredentialsListItem(u"", u"Owner", u"", u"z"));
  EXPECT_EQ(2, list.findItem(CString(u"gwproxyrealmbasic")));
  EXPECT_EQ(0, list.findItem(CString(u"gwproxyrealmBASIC")));
  EXPECT_TRUE(list.getItem(2, user, domain, password, digest));
  EXPECT_EQ(CString(u"Owner"), user);
  EXPECT_FALSE(list.getItem(3, user, domain, password, digest));
  EXPECT_FALSE(list.removeItem(3));
  EXPECT_FALSE(list.removeItem(-1));
  EXPECT_TRUE(list.removeItem(0));
  EXPECT_EQ(1, list.findItem(CString(u"gwproxyrealmBASIC"))) << "the keyless entry now answers it";
  EXPECT_EQ(2, list.getCount());
}

}  // namespace

namespace {

// The NTLM package counts as loaded only once its table, the NTLM package and its token size
// were all obtained: a missing library or entry point fails every InitPackage, gives the plug-in
// no value and no call through a table, and the next InitPackage tries again.
TEST_F(ProxyChannelTest, NtlmPackageInitialisedOnlyWhenComplete) {
  struct Absent {
    const char* library;
    const char* function;
  } cases[] = {{"secur32.dll", nullptr}, {"secur32.dll", "InitSecurityInterfaceW"}};
  for (const Absent& a : cases) {
    UNTLMProxyAuthenticationPlugin::resetPackageForTest();
    vemto_platform::SetLibraryAbsent("security.dll", nullptr, true);
    vemto_platform::SetLibraryAbsent(a.library, a.function, true);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(-1, UNTLMProxyAuthenticationPlugin::InitPackage()) << a.function;
      EXPECT_EQ(1024u, UNTLMProxyAuthenticationPlugin::getMaxTokenSize());
    }
    {
      UNTLMProxyAuthenticationPlugin plugin;
      CString password = u"secret";
      UCryptedString::EncryptString(password);
      plugin.setCredentials(u"user", u"", password);
      UHTTPResponse challenge;
      ASSERT_TRUE(challenge.ParseHeaders(CByteBuffer("HTTP/1.0 407 x\r\nProxy-Authenticate: NTLM\r\n\r\n")));
      EXPECT_EQ(0, plugin.getProxyAuthorization(u"gw.example", u"", challenge).GetLength()) << a.function;
    }
    vemto_platform::SetLibraryAbsent(a.library, a.function, false);
    vemto_platform::SetLibraryAbsent("security.dll", nullptr, false);
    EXPECT_EQ(0, UNTLMProxyAuthenticationPlugin::InitPackage()) << "tried again once the library is there";
    EXPECT_GT(UNTLMProxyAuthenticationPlugin::getMaxTokenSize(), 1024u);
  }
}

}  // namespace
