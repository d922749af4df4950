// The proxy hop and the gateway requests against the testbed over plain TCP: the testbed's
// scripted proxy (Basic and NTLMv2 checked against the password, 305 answers) and its gateway
// (pre-logon signature checked with its key, logon, hang-up, tunnel requests, 302 chains).
#include <gtest/gtest.h>

#include <string>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "base/reg_access.h"
#include "channel/channel_chain.h"
#include "channel/http_channel.h"
#include "channel/proxy_channel.h"
#include "gateway/gateway_text.h"
#include "gateway/lumbrix.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"
#include "testbed_client.h"

namespace {

using testbed::json;
using testbed::Testbed;

std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

// Names the testbed's proxy for every lookup and answers credential requests from a list.
class Host : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD, void* c1, void*, LPCWSTR) override {
    if (type == EVENT_TYPE_FIND_PROXY_FOR_URL) {
      auto* info = static_cast<UProxyInfo*>(c1);
      if (proxyPort == 0) return 0;
      info->useProxy = 1;
      info->proxyHost = u"127.0.0.1";
      info->proxyPort = proxyPort;
      return 0;
    }
    if (type == EVENT_TYPE_REQUEST_PROXY_CREDENTIALS) {
      auto* request = static_cast<ProxyCredentialsRequest*>(c1);
      ++credentialRequests;
      *request->user = user;
      *request->domain = u"";
      CString password = this->password;
      UCryptedString::EncryptString(password);
      *request->password = password;
      return 0;
    }
    return 3;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
  int proxyPort = 0;
  int credentialRequests = 0;
  CString user = u"user", password = u"password";
};

class ProxyGatewayTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
    AddRegistryStringValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", kPrelogonKeyValueName,
                            CString(vemto_platform::Utf8ToUtf16(key_.c_str()).c_str()), KEY_WOW64_64KEY);
    USetDefaultEventHandler(&host_);
  }
  void TearDown() override {
    USetDefaultEventHandler(nullptr);
    UHTTPChannel::resetPreconfigStateForTest(0);
  }
  // A socket + proxy chain to the echo service; Open's result.
  int OpenThroughProxy(LONG* error = nullptr) {
    UPropertyList list;
    list.setProperty(u"TunnelHost", u"127.0.0.1");
    list.setProperty(u"TunnelPort", tb.port("echo"));
    UAutoRefPtr<UChannelChain> chain(new UChannelChain());
    chain->BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, list);
    const int open = chain->top()->Open();
    if (error) *error = chain->top()->getLastError();
    chain->top()->Close();
    return open;
  }

  vemto_platform::TestRoot root_;
  std::string key_ = std::string(128, 'a');
  Host host_;
  Testbed tb{json{{"pki", false},
                  {"listeners", json::array({json{{"name", "gw"}, {"role", "gateway"}, {"tls", false}},
                                             json{{"name", "echo"}, {"role", "echo"}},
                                             json{{"name", "proxy"}, {"role", "proxy"}}})},
                  {"gateway", {{"prelogon", {{"key_hex", std::string(128, 'a')}}}}}}};
};

TEST_F(ProxyGatewayTestbed, BasicRefusedEverywhereEndsAfterThreeCredentialRequests) {
  tb.configure("proxy", {{"auth", {"basic"}}, {"users", {{"user", "other"}}}});
  host_.proxyPort = tb.port("proxy");
  URecordingLog log(1);
  LONG error = 0;
  EXPECT_EQ(-1, OpenThroughProxy(&error));
  EXPECT_EQ(407, error);
  EXPECT_EQ(3, host_.credentialRequests);
  EXPECT_EQ(4u, tb.records("proxy_request").size());
  EXPECT_TRUE(log.contains("Too many failed authentication attempts"));
}

TEST_F(ProxyGatewayTestbed, BasicAndNTLMAcceptedByTheProxy) {
  for (const char* scheme : {"basic", "ntlm"}) {
    tb.configure("proxy", {{"auth", {scheme}}, {"users", {{"user", "password"}}}});
    host_.proxyPort = tb.port("proxy");
    host_.credentialRequests = 0;
    const long since = tb.records().empty() ? 0 : tb.records().back().at("seq").get<long>();
    EXPECT_EQ(0, OpenThroughProxy()) << scheme;
    EXPECT_EQ(1, host_.credentialRequests) << scheme;
    json target = tb.wait("proxy_target", json::object(), testbed::milliseconds(5000), since);
    EXPECT_TRUE(target.at("connected").get<bool>()) << scheme;
  }
}

TEST_F(ProxyGatewayTestbed, SixProxyRedirectsFailAndNoOldCredentialsFollow) {
  const int port = tb.port("proxy");
  json script = json::array();
  for (int i = 0; i < 6; ++i)
    script.push_back({{"status", 305}, {"location", "http://127.0.0.1:" + std::to_string(port) + "/"}});
  tb.configure("proxy", {{"script", script}});
  host_.proxyPort = port;
  URecordingLog log(1);
  LONG error = 0;
  EXPECT_EQ(-1, OpenThroughProxy(&error));
  EXPECT_EQ(305, error);
  EXPECT_TRUE(log.contains("UProxyChannel::beginConnection() - exceeded maximum redirect count (5)"));
  const json requests = tb.records("proxy_request");
  EXPECT_EQ(6u, requests.size());
  for (const json& r : requests) EXPECT_TRUE(r.at("proxy_authorization").is_null());
}

TEST_F(ProxyGatewayTestbed, ShortLogonWithSignedPrelogonTunnelRequestsAndLogout) {
  ULumbrix gateway(u"127.0.0.1", static_cast<USHORT>(tb.port("gw")), REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY);
  CString session;
  ASSERT_EQ(0, gateway.DoLumbrixLogin(u"user", u"password", session));
  EXPECT_NE(0, session.GetLength());
  const json inspection = tb.records("prelogon_inspection");
  ASSERT_EQ(1u, inspection.size());
  EXPECT_TRUE(inspection[0].at("signature_ok").get<bool>());
  EXPECT_EQ("tbclientdata", tb.records("logon").back().at("client_data").get<std::string>());

  tb.configure("gateway", {{"requests", {{"gethostbyname", {{"hosts", {{"intra.example", " 10.1.2.3 "}}}}},
                                         {"getdyntunnelsplitscope", {{"dns_scope", "*.corp"}, {"lan_scope", "10.0.0.0/8"}}}}}});
  CString address, dns, lan;
  EXPECT_EQ(0, gateway.GetLumbrixHostByName(u"intra.example", address));
  EXPECT_EQ("10.1.2.3", U8(address));
  EXPECT_EQ(-1, gateway.GetLumbrixHostByName(u"x\r\nCookie: a", address)) << "refused before any request";
  EXPECT_EQ(-1, gateway.GetLumbrixHostByName(u"a&cmd=x", address));
  EXPECT_EQ(1, gateway.GetLumbrixHostByName(u"unknown.example", address));
  EXPECT_EQ(0, gateway.GetLumbrixDynTunnellsSplitScope(dns, lan));
  EXPECT_EQ("*.corp", U8(dns));
  EXPECT_EQ("10.0.0.0/8", U8(lan));
  EXPECT_EQ(0, gateway.LumbrixCheckTunnelAccess(u"10.1.2.3", 80));
  EXPECT_EQ(-1, gateway.LumbrixCheckTunnelAccess(u"10.1.2.3&x=1", 80));
  UPropertyList settings;
  settings.setProperty(u"compression", u"old");
  EXPECT_EQ(0, gateway.GetLumbrixDynTunnellsSettings(settings));
  EXPECT_EQ("NegotiateNULLCompression,NegotiateLZOCompression", U8(settings.getProperty(u"compression")));
  for (const json& r : tb.records("tunnel_request")) EXPECT_TRUE(r.at("known").get<bool>());

  EXPECT_EQ(0, gateway.DoLumbrixLogout(0));
  EXPECT_EQ(1u, tb.records("hangup").size());
  EXPECT_EQ(403, gateway.GetLumbrixDynTunnellsSettings(settings));
  EXPECT_FALSE(tb.records("tunnel_request").back().at("known").get<bool>()) << "the session is gone";
}

TEST_F(ProxyGatewayTestbed, LogonFailuresAndRedirectLimits) {
  {  // a wrong key: the gateway denies the pre-logon
    AddRegistryStringValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", kPrelogonKeyValueName,
                            CString(std::u16string(128, u'b').c_str()), KEY_WOW64_64KEY);
    ULumbrix gateway(u"127.0.0.1", static_cast<USHORT>(tb.port("gw")), REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY);
    CString session;
    EXPECT_EQ(-2001, gateway.DoLumbrixLogin(u"user", u"password", session));
  }
  {  // no token: the pre-logon is skipped; a wrong password sets no session
    tb.configure("gateway", {{"prelogon", {{"token", nullptr}}}});
    ULumbrix gateway(u"127.0.0.1", static_cast<USHORT>(tb.port("gw")), REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY);
    CString session;
    EXPECT_EQ(-2002, gateway.DoLumbrixLogin(u"user", u"wrong", session));
    EXPECT_EQ(0, gateway.DoLumbrixLogin(u"user", u"password", session));
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(tb.port("gw"));
  json redirects = json::array();
  for (int i = 0; i < 9; ++i)
    redirects.push_back({{"path", "/r" + std::to_string(i)}, {"location", base + "/r" + std::to_string(i + 1)},
                         {"times", 100}});
  redirects.push_back({{"path", "/ftp"}, {"location", "ftp://127.0.0.1/x"}, {"times", 100}});
  tb.configure("gateway", {{"redirects", redirects}});
  struct Case {
    int limit;
    const char* path;
    DWORD flags;
    const char* failure;
  } cases[] = {{0, "/r0", REQUEST_PLAIN_HTTP, "Maximum number of redirections reached."},
               {5, "/r4", REQUEST_PLAIN_HTTP, nullptr},  // /r4 .. /r9: five redirects, then a 404
               {9, "/r0", REQUEST_PLAIN_HTTP, "Maximum number of redirections reached."},
               {5, "/ftp", REQUEST_PLAIN_HTTP, "Unable to parse redirect location"}};
  for (const Case& c : cases) {
    URecordingLog log(2);
    CString host = u"127.0.0.1";
    USHORT port = static_cast<USHORT>(tb.port("gw"));
    int scheme = 0;
    UHTTPResponse response;
    int code = 0;
    try {
      ULumbrix::doGetRequest(host, port, scheme, u"", CString(vemto_platform::Utf8ToUtf16(c.path).c_str()),
                             c.flags | REQUEST_NO_PROXY | REQUEST_NO_COOKIE, c.limit, response, nullptr);
    } catch (const UException& e) {
      code = e.getErrorCode();
    }
    if (c.failure) {
      EXPECT_EQ(302, code) << c.path << " " << c.limit;
      EXPECT_TRUE(log.contains(c.failure)) << c.path << " " << c.limit;
    } else {
      EXPECT_EQ(404, code) << "wrong response HTTP code after the chain";
    }
    if (c.limit == 9) {
      EXPECT_TRUE(log.contains("Only a maximum of 5 redirection is allowed."));
    }
  }
}

TEST_F(ProxyGatewayTestbed, PingOpensTheChainOnly) {
  EXPECT_EQ(0, pingServer(CString(u"127.0.0.1/vhost"), static_cast<USHORT>(tb.port("gw")),
                          REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY));
  EXPECT_NE(0, pingServer(u"127.0.0.1", 1, REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY));
  EXPECT_EQ(0u, tb.records("http_request").size()) << "no request is sent";
}

}  // namespace
