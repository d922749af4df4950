// The proxy hop and the gateway requests against the testbed over plain TCP and TLS: the
// testbed's scripted proxy (Basic and NTLMv2 checked against the password, 305 answers), Squid,
// and its gateway (pre-logon signature checked with its key, logon, hang-up, tunnel requests,
// 302 chains, the pre-configuration document).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "base/reg_access.h"
#include "channel/channel_chain.h"
#include "channel/http_channel.h"
#include "channel/proxy_channel.h"
#include "gateway/gateway_text.h"
#include "gateway/lumbrix.h"
#include "gateway_test_host.h"
#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"
#include "testbed_client.h"

namespace {

using testbed::json;
using testbed::Testbed;

std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }
CString W(const std::string& s) { return CString(vemto_platform::Utf8ToUtf16(s.c_str()).c_str()); }

using gateway_test::CertificateDer;

// Names the testbed's proxy for every lookup and answers credential requests from a list.
class Host : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD, void* c1, void* c2, LPCWSTR) override {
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
    if (type == EVENT_TYPE_VERIFY_SSL_CERT) {
      // Only the testbed's server certificate, judged by its bytes.
      auto* certificate = static_cast<PCCERT_CONTEXT>(c2);
      ++verifications;
      const bool known = certificate && certificate->cbCertEncoded == server.size() &&
                         std::equal(server.begin(), server.end(), certificate->pbCertEncoded);
      return known ? 0 : static_cast<int>(TRUST_E_FAIL);
    }
    return 3;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
  int proxyPort = 0;
  int credentialRequests = 0;
  int verifications = 0;
  std::vector<BYTE> server;  // the certificate accepted
  CString user = u"user", password = u"password";
};

class ProxyGatewayTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
    AddRegistryStringValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", kPrelogonKeyValueName,
                            CString(vemto_platform::Utf8ToUtf16(key_.c_str()).c_str()), KEY_WOW64_64KEY);
    host_.server = CertificateDer(tb.pki("server"));
    ASSERT_FALSE(host_.server.empty());
    USetDefaultEventHandler(&host_);
    SetUserAgentString(u"TestAgent/1");
  }
  void TearDown() override {
    SetUserAgentString(u"");
    USetDefaultEventHandler(nullptr);
    UHTTPChannel::resetPreconfigStateForTest(0);
  }
  // A socket + proxy chain to an echo service; Open's result. With `exchange` a few bytes go
  // through the tunnel and must come back.
  int OpenThroughProxy(LONG* error = nullptr, LPCWSTR host = u"127.0.0.1", const std::string& echo = "echo",
                       bool exchange = false) {
    UPropertyList list;
    list.setProperty(u"TunnelHost", host);
    list.setProperty(u"TunnelPort", tb.port(echo));
    list.setProperty(u"TargetURL", u"https://gateway.example/");
    UAutoRefPtr<UChannelChain> chain(new UChannelChain());
    chain->BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, list);
    const int open = chain->top()->Open();
    if (error) *error = chain->top()->getLastError();
    if (open == 0 && exchange) {
      const BYTE out[] = "ping";
      EXPECT_EQ(4, chain->top()->Write(out, 0, 4));
      std::string got;
      BYTE in[16];
      for (int i = 0; i < 100 && got.size() < 4; ++i) {
        if (chain->top()->isAvailable(100) <= 0) continue;
        const int n = chain->top()->Read(in, sizeof in);
        if (n < 0) break;
        got.append(reinterpret_cast<char*>(in), static_cast<size_t>(n));
      }
      EXPECT_EQ("ping", got);
    }
    chain->top()->Close();
    return open;
  }

  vemto_platform::TestRoot root_;
  std::string key_ = std::string(128, 'a');
  Host host_;
  // The last request the gateway listener `name` received, as sent.
  std::string LastRaw(const std::string& name) {
    const json all = tb.records("http_request", {{"listener", name}});
    return all.empty() ? std::string() : all.back().at("raw").get<std::string>();
  }
  USHORT Port(const std::string& name) { return static_cast<USHORT>(tb.port(name)); }

  Testbed tb{json{{"pki", {{"key_type", "ec"}}},
                  {"listeners", json::array({json{{"name", "gw"}, {"role", "gateway"}, {"tls", false}},
                                             json{{"name", "gws"}, {"role", "gateway"}, {"tls", json::object()}},
                                             json{{"name", "echo"}, {"role", "echo"}},
                                             json{{"name", "echo6"}, {"role", "echo"}, {"host", "::1"}},
                                             json{{"name", "proxy"}, {"role", "proxy"}}})},
                  {"gateway", {{"prelogon", {{"key_hex", std::string(128, 'a')}}}}}}};
};

// A proxy that refuses every Basic value, and one that answers every NTLM message with a new
// challenge: either exchange ends after three credential requests, with 407.
TEST_F(ProxyGatewayTestbed, RefusingProxiesEndAfterThreeCredentialRequests) {
  struct Case {
    json config;
    size_t requests;  // the first CONNECT, then those of each credential request
  } cases[] = {{{{"auth", {"basic"}}, {"users", {{"user", "other"}}}}, 4},
               {{{"auth", {"ntlm"}}, {"users", {{"user", "password"}}}, {"ntlm_endless", true}}, 7}};
  for (const Case& c : cases) {
    tb.call("clear");
    tb.configure("proxy", c.config);
    host_.proxyPort = tb.port("proxy");
    host_.credentialRequests = 0;
    URecordingLog log(1);
    LONG error = 0;
    EXPECT_EQ(-1, OpenThroughProxy(&error));
    EXPECT_EQ(407, error);
    EXPECT_EQ(3, host_.credentialRequests);
    EXPECT_EQ(c.requests, tb.records("proxy_request").size()) << c.config.dump();
    EXPECT_TRUE(log.contains("Too many failed authentication attempts"));
  }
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


// The request text the gateway received, over plain HTTP and TLS: the Host port rule for other
// ports, the Cookie combinations of session and virtual host, and REQUEST_NO_COOKIE.
TEST_F(ProxyGatewayTestbed, RequestTextAsTheGatewayReceivedIt) {
  struct Case {
    const char* host;
    const char* session;
    DWORD flags;
    const char* cookie;
  } cases[] = {
      {" 127.0.0.1 / vh ", "sid", 0, "Cookie: QMXSession=sid; VHOST=vh\r\n"},
      {"127.0.0.1", "", 0, "Cookie: QMXSession=\r\n"},
      {"127.0.0.1/vh", "sid", REQUEST_NO_COOKIE, "Cookie: VHOST=vh\r\n"},
      {"127.0.0.1", "sid", REQUEST_NO_COOKIE, ""},
  };
  for (const char* listener : {"gw", "gws"}) {
    const bool tls = std::string(listener) == "gws";
    const DWORD base = REQUEST_NO_PROXY | (tls ? 0u : static_cast<DWORD>(REQUEST_PLAIN_HTTP));
    for (const Case& c : cases) {
      const CString body = ULumbrix::doGetRequestBody(W(c.host), Port(listener), W(c.session), u"/pre/config.php",
                                                      base | c.flags, 0, nullptr);
      EXPECT_NE(-1, body.Find(u"<HEADER_COOKIE>yes</HEADER_COOKIE>")) << listener;
      EXPECT_EQ("GET /pre/config.php HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(Port(listener)) + "\r\n" +
                    c.cookie + "User-Agent: TestAgent/1\r\nConnection: close\r\n\r\n",
                LastRaw(listener))
          << listener << " " << c.host;
    }
    EXPECT_EQ(0, ULumbrix::doGetRequestBody(u"127.0.0.1", Port(listener), u"", u"/pre/config.php",
                                            base | REQUEST_NO_BODY, 0, nullptr)
                     .GetLength())
        << "REQUEST_NO_BODY";
  }
  EXPECT_GT(host_.verifications, 0);
}

// The Host port rule on the well-known ports, in a network namespace of the test's own where
// the testbed may listen on them: the port is left out only for TLS on 443 and plain HTTP on 80.
TEST_F(ProxyGatewayTestbed, HostHeaderOnTheWellKnownPorts) {
  vemto_platform::TestNetns ns("gwports");
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  Testbed local(json{{"pki", {{"key_type", "ec"}}},
                     {"listeners", json::array({json{{"name", "p80"}, {"role", "gateway"}, {"tls", false}, {"port", 80}},
                                                json{{"name", "t443"}, {"role", "gateway"}, {"tls", json::object()}, {"port", 443}},
                                                json{{"name", "p443"}, {"role", "gateway"}, {"tls", false},
                                                     {"host", "127.0.0.2"}, {"port", 443}},
                                                json{{"name", "t80"}, {"role", "gateway"}, {"tls", json::object()}, {"host", "127.0.0.2"},
                                                     {"port", 80}}})}},
                testbed::milliseconds(15000), ns.name());
  host_.server = CertificateDer(local.pki("server"));
  ASSERT_TRUE(ns.Enter());
  struct Case {
    const char* listener;
    const char* host;
    USHORT port;
    DWORD flags;
    const char* hostLine;
  } cases[] = {{"p80", "127.0.0.1", 80, REQUEST_PLAIN_HTTP, "Host: 127.0.0.1\r\n"},
               {"t443", "127.0.0.1", 443, 0, "Host: 127.0.0.1\r\n"},
               {"p443", "127.0.0.2", 443, REQUEST_PLAIN_HTTP, "Host: 127.0.0.2:443\r\n"},
               {"t80", "127.0.0.2", 80, 0, "Host: 127.0.0.2:80\r\n"}};
  for (const Case& c : cases) {
    try {
      ULumbrix::doGetRequestBody(W(c.host), c.port, u"", u"/pre/config.php", c.flags | REQUEST_NO_PROXY | REQUEST_NO_COOKIE,
                                 0, nullptr);
    } catch (const UException& e) {
      ADD_FAILURE() << c.listener << " " << U8(e.getMessage());
    }
    const json all = local.records("http_request", {{"listener", c.listener}});
    ASSERT_EQ(1u, all.size()) << c.listener;
    const std::string raw = all[0].at("raw").get<std::string>();
    EXPECT_EQ(std::string("GET /pre/config.php HTTP/1.0\r\n") + c.hostLine, raw.substr(0, raw.find("\r\n") + 2 + strlen(c.hostLine)))
        << c.listener;
  }
  ns.Leave();
}

// Redirects between the schemes: plain HTTP to https switches the rest of the chain to TLS and
// reports where it ended; https to http is refused before any request goes there.
TEST_F(ProxyGatewayTestbed, RedirectsBetweenSchemes) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(Port("gw"));
  const std::string secure = "https://127.0.0.1:" + std::to_string(Port("gws"));
  tb.configure("gateway", {{"redirects", json::array({{{"path", "/up"}, {"location", secure + "/pre/config.php"}, {"times", 1}},
                                                      {{"path", "/down"}, {"location", plain + "/pre/config.php"}, {"times", 1}}})}});
  {
    CString host = u"127.0.0.1/vh";
    USHORT port = Port("gw");
    int scheme = -1;
    UHTTPResponse response;
    const CString body = ULumbrix::doGetRequest(host, port, scheme, u"", u"/up", REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY | REQUEST_NO_COOKIE,
                                                5, response, nullptr);
    EXPECT_NE(-1, body.Find(u"HEADER_COOKIE"));
    EXPECT_EQ("127.0.0.1", U8(host)) << "the virtual host is not carried to an absolute location";
    EXPECT_EQ(Port("gws"), port);
    EXPECT_EQ(2, scheme);
    EXPECT_EQ(std::string::npos, LastRaw("gws").find("VHOST"));
  }
  {
    const size_t plainBefore = tb.records("http_request", {{"listener", "gw"}}).size();
    URecordingLog log(1);
    CString host = u"127.0.0.1";
    USHORT port = Port("gws");
    int scheme = 0;
    UHTTPResponse response;
    int code = 0;
    try {
      ULumbrix::doGetRequest(host, port, scheme, u"", u"/down", REQUEST_NO_PROXY | REQUEST_NO_COOKIE, 5, response, nullptr);
    } catch (const UException& e) {
      code = e.getErrorCode();
    }
    EXPECT_EQ(-1, code);
    EXPECT_TRUE(log.contains("Redirect from HTTPS to HTTP is not allowed"));
    EXPECT_EQ(Port("gws"), port) << "the caller's target stays";
    EXPECT_EQ(plainBefore, tb.records("http_request", {{"listener", "gw"}}).size()) << "nothing went to the plain listener";
  }
}

// The full chain of a gateway request (socket, proxy with Basic, TLS) and pingServer's results:
// open, a refused certificate, no listener.
TEST_F(ProxyGatewayTestbed, RequestsAndPingThroughProxyAndTls) {
  tb.configure("proxy", {{"auth", {"basic"}}, {"users", {{"user", "password"}}}});
  host_.proxyPort = tb.port("proxy");
  const CString body = ULumbrix::doGetRequestBody(u"127.0.0.1", Port("gws"), u"", u"/pre/config.php", REQUEST_NO_COOKIE, 0, nullptr);
  EXPECT_NE(-1, body.Find(u"HEADER_COOKIE"));
  EXPECT_EQ(1, host_.credentialRequests);
  EXPECT_EQ(1u, tb.records("proxy_target", {{"port", tb.port("gws")}, {"connected", true}}).size());
  EXPECT_EQ(1u, tb.records("tls", {{"listener", "gws"}}).size());

  const size_t requests = tb.records("http_request").size();
  EXPECT_EQ(0, pingServer(u"127.0.0.1", Port("gws"), 0));
  EXPECT_EQ(0, pingServer(u"127.0.0.1/vh", Port("gws"), REQUEST_NO_PROXY));
  const std::vector<BYTE> accepted = host_.server;
  host_.server.assign(1, 0);  // no certificate matches
  EXPECT_EQ(static_cast<int>(TRUST_E_FAIL), pingServer(u"127.0.0.1", Port("gws"), REQUEST_NO_PROXY));
  host_.server = accepted;
  EXPECT_NE(0, pingServer(u"127.0.0.1", 1, REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY)) << "no listener";
  EXPECT_EQ(requests, tb.records("http_request").size()) << "pingServer sends no request";
}

// The hang-up with an error code that the gateway answers with a reset is sent again without
// the code; the reset of a hang-up without a code is returned as it is.
TEST_F(ProxyGatewayTestbed, LogoutRetriesWithoutTheCodeAfterAReset) {
  tb.configure("gateway", {{"prelogon", {{"token", nullptr}}}, {"hangup", {{"reset_with_code", true}}}});
  ULumbrix gateway(u"127.0.0.1", Port("gw"), REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY);
  CString session;
  ASSERT_EQ(0, gateway.DoLumbrixLogin(u"user", u"password", session));
  URecordingLog log(2);
  EXPECT_EQ(0, gateway.DoLumbrixLogout(7));
  const json hangups = tb.records("hangup");
  ASSERT_EQ(2u, hangups.size());
  EXPECT_EQ("7", hangups[0].at("hangup_error").get<std::string>());
  EXPECT_TRUE(hangups[0].at("reset").get<bool>());
  EXPECT_TRUE(hangups[1].at("hangup_error").is_null());
  EXPECT_TRUE(hangups[1].at("known").get<bool>());
  EXPECT_TRUE(log.contains("Will retry without hangup code."));
}

// The tunnel requests with a non-zero code, without the code, and without the values.
TEST_F(ProxyGatewayTestbed, TunnelRequestAnswersWithCodesAndMissingValues) {
  tb.configure("gateway", {{"prelogon", {{"token", nullptr}}}});
  ULumbrix gateway(u"127.0.0.1", Port("gw"), REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY);
  CString session;
  ASSERT_EQ(0, gateway.DoLumbrixLogin(u"user", u"password", session));
  CString dns = u"old", lan = u"old", address = u"old";
  UPropertyList settings;

  tb.configure("gateway", {{"requests", {{"checkforaccess", {{"code", 0}, {"deny", {"10.1.2.3:80"}}, {"deny_code", 7}}},
                                         {"getdyntunnelaccscope", {{"code", 3}}},
                                         {"getsettings", {{"code", 0}, {"omit", {"compression"}}}},
                                         {"gethostbyname", {{"code", 0}, {"hosts", {{"h", "10.0.0.1"}}}, {"omit", {"ip"}}}},
                                         {"getdyntunnelsplitscope", {{"omit", {"code"}}}}}}});
  EXPECT_EQ(7, gateway.LumbrixCheckTunnelAccess(u"10.1.2.3", 80));
  EXPECT_EQ(0, gateway.LumbrixCheckTunnelAccess(u"10.1.2.3", 81));
  EXPECT_EQ(0, gateway.LumbrixCheckTunnelAccess(u"::1", 81));
  EXPECT_EQ(3, gateway.GetLumbrixDynTunnellsAccessScope(dns, lan));
  EXPECT_EQ("old", U8(dns)) << "a failed request leaves the values";
  settings.setProperty(u"compression", u"old");
  EXPECT_EQ(0, gateway.GetLumbrixDynTunnellsSettings(settings));
  EXPECT_EQ("", U8(settings.getProperty(u"compression"))) << "a missing value is empty";
  EXPECT_EQ(-1, gateway.GetLumbrixHostByName(u"h", address)) << "a code of 0 without the address";
  EXPECT_EQ("old", U8(address));
  EXPECT_EQ(-1, gateway.GetLumbrixDynTunnellsSplitScope(dns, lan)) << "no code";
  for (const json& r : tb.records("tunnel_request")) EXPECT_TRUE(r.at("known").get<bool>());
}

// The channel stack's one-time pre-configuration fetch over TLS, through the gateway request
// layer, when the HTTP channel opens: HEADER_COOKIE "yes" gives state 2 and the session in a
// cookie; another value gives 1; a failed fetch stays at 0 and is tried at the next Open.
TEST_F(ProxyGatewayTestbed, PreconfigurationStatesThroughTheHttpChannel) {
  tb.call("session_add", {{"sid", "S1D"}, {"user", "user"}});
  auto open = [&] {
    UPropertyList list;
    list.setProperty(u"TunnelHost", u"127.0.0.1");
    list.setProperty(u"TunnelPort", tb.port("gw"));
    list.setProperty(u"VsPort", tb.port("gws"));
    list.setProperty(u"TunnelTypeInt", 2);
    CString session(u"S1D");
    UCryptedString::EncryptString(session);
    list.setProperty(u"SessionID", session);
    list.setProperty(u"RemoteHost", u"127.0.0.1");
    list.setProperty(u"RemotePort", 7);
    UAutoRefPtr<UChannelChain> chain(new UChannelChain());
    chain->BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_HTTP_CHANNEL, list);
    const int result = chain->top()->Open();
    chain->top()->Close();
    return result;
  };
  struct Case {
    json preconfig;
    int state;
    bool cookie;
  } cases[] = {{{{"status", 500}}, 0, false},
               {{{"status", 200}, {"header_cookie", "no"}}, 1, false},
               {{{"status", 200}, {"header_cookie", nullptr}}, 1, false},
               {{{"status", 200}, {"header_cookie", "yes"}}, 2, true}};
  for (const Case& c : cases) {
    UHTTPChannel::resetPreconfigStateForTest(0);
    tb.configure("gateway", {{"preconfig", c.preconfig}});
    const size_t before = tb.records("preconfig").size();
    EXPECT_EQ(0, open()) << c.preconfig.dump();
    EXPECT_EQ(before + 1, tb.records("preconfig").size()) << c.preconfig.dump();
    EXPECT_EQ(c.state, UHTTPChannel::getPreconfigState()) << c.preconfig.dump();
    const json opened = tb.records("tunnel_open");
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(c.cookie ? "cookie" : "query", opened.back().at("session_via").get<std::string>()) << c.preconfig.dump();
    if (c.state != 0) {
      open();
      EXPECT_EQ(before + 1, tb.records("preconfig").size()) << "fetched once";
    }
  }
  const json fetches = tb.records("http_request", {{"listener", "gws"}});
  ASSERT_FALSE(fetches.empty());
  EXPECT_EQ(0u, fetches.back().at("raw").get<std::string>().find("GET /pre/config.php?version=2.0 HTTP/1.0\r\n"));
}

// A keep-alive 407 within an NTLM exchange: a body of 20480 bytes is read past and the next
// leg goes on the same connection; one byte more and the connection is closed, the next leg
// going on a new one. The testbed checks the AUTHENTICATE against the password either way.
TEST_F(ProxyGatewayTestbed, KeepAliveRefusalBodyDrainedUpToItsLimit) {
  for (int body : {20480, 20481}) {
    tb.call("clear");
    tb.configure("proxy", {{"auth", {"ntlm"}}, {"users", {{"user", "password"}}}, {"keep_alive", true}, {"body_length", body}});
    host_.proxyPort = tb.port("proxy");
    EXPECT_EQ(0, OpenThroughProxy(nullptr, u"127.0.0.1", "echo", true)) << body;
    const json requests = tb.records("proxy_request");
    ASSERT_EQ(3u, requests.size()) << body;  // nothing, NEGOTIATE, AUTHENTICATE
    const bool same = requests[2].at("conn") == requests[1].at("conn");
    EXPECT_EQ(body == 20480, same) << body;
    EXPECT_TRUE(requests[2].at("auth").at("ok").get<bool>()) << body;
  }
}

// 300 to 304 from the proxy: the socket channel is aimed at the Location's host and connects
// there directly; Open fails with the status, and the host's proxy lookup is told.
TEST_F(ProxyGatewayTestbed, TargetRedirectionsAimTheSocketAtTheLocation) {
  for (int status : {300, 301, 302, 303, 304}) {
    const json all = tb.records();
    const long since = all.empty() ? 0 : all.back().at("seq").get<long>();
    tb.configure("proxy", {{"script", json::array({{{"status", status},
                                                    {"location", "http://127.0.0.1:" + std::to_string(tb.port("echo")) + "/"}}})}});
    host_.proxyPort = tb.port("proxy");
    LONG error = 0;
    EXPECT_EQ(-1, OpenThroughProxy(&error, u"127.0.0.1", "gw"));
    EXPECT_EQ(status, error);
    EXPECT_NO_THROW(tb.wait("accept", {{"listener", "echo"}}, testbed::milliseconds(5000), since)) << status;
  }
}

// An IPv6 target through the live proxy: in brackets on the request line, tunnelled to ::1.
TEST_F(ProxyGatewayTestbed, IPv6TargetThroughTheProxy) {
  host_.proxyPort = tb.port("proxy");
  EXPECT_EQ(0, OpenThroughProxy(nullptr, u"::1", "echo6", true));
  const json requests = tb.records("proxy_request");
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("[::1]:" + std::to_string(tb.port("echo6")), requests[0].at("target").get<std::string>());
  EXPECT_EQ(1u, tb.records("proxy_target", {{"host", "::1"}, {"connected", true}}).size());
}

// Neither the password, nor the Proxy-Authorization value, nor the session reaches the log, at
// its most detailed level.
TEST_F(ProxyGatewayTestbed, SecretsStayOutOfTheLog) {
  tb.configure("proxy", {{"auth", {"basic"}}, {"users", {{"user", "Pa55word"}}}});
  tb.configure("gateway", {{"prelogon", {{"token", nullptr}}}, {"users", {{"user", "Pa55word"}}}});
  host_.proxyPort = tb.port("proxy");
  host_.password = u"Pa55word";
  URecordingLog log(100);
  ULumbrix gateway(u"127.0.0.1", Port("gws"), 0);
  CString session;
  ASSERT_EQ(0, gateway.DoLumbrixLogin(u"user", u"Pa55word", session));
  gateway.m_strSessionId = session;
  UPropertyList settings;
  EXPECT_EQ(0, gateway.GetLumbrixDynTunnellsSettings(settings));
  EXPECT_EQ(0, gateway.DoLumbrixLogout(0));
  ASSERT_GT(log.snapshot().size(), 10u);
  const std::string basic = "dXNlcjpQYTU1d29yZA==";  // user:Pa55word
  for (const std::string& line : log.snapshot()) {
    EXPECT_EQ(std::string::npos, line.find("Pa55word")) << line;
    EXPECT_EQ(std::string::npos, line.find(basic)) << line;
    EXPECT_EQ(std::string::npos, line.find(U8(session))) << line;
  }
}

// Squid as the proxy: CONNECT with Basic checked against its password file, and both NTLM legs
// (its helper takes any answer; the testbed's own proxy checks the password above).
TEST(ProxyThroughSquid, BasicAndNtlm) {
  for (const char* scheme : {"basic", "ntlm"}) {
    Testbed squid(json{{"pki", false},
                       {"listeners", json::array({json{{"name", "echo"}, {"role", "echo"}},
                                                  json{{"name", "squid"}, {"role", "squid"},
                                                       {"config", {{"auth", {scheme}}, {"users", {{"user", "password"}}}}}}})}});
    UCryptedString::Init();
    Host host;
    host.proxyPort = squid.port("squid");
    USetDefaultEventHandler(&host);
    UPropertyList list;
    list.setProperty(u"TunnelHost", u"127.0.0.1");
    list.setProperty(u"TunnelPort", squid.port("echo"));
    UAutoRefPtr<UChannelChain> chain(new UChannelChain());
    chain->BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, list);
    EXPECT_EQ(0, chain->top()->Open()) << scheme << squid.log();
    EXPECT_EQ(1, host.credentialRequests) << scheme;
    UPropertyList properties;
    chain->top()->getProperties(&properties);
    EXPECT_EQ(std::string(scheme) == "basic" ? "BASIC" : "NTLM", U8(properties.getProperty(u"ProxyAuthentication")));
    chain->top()->Close();
    EXPECT_FALSE(squid.wait("accept", {{"listener", "echo"}}).is_null()) << scheme;
    // Squid's helpers check the password: a wrong one ends in 407 after three requests.
    host.password = u"wrong";
    host.credentialRequests = 0;
    UAutoRefPtr<UChannelChain> second(new UChannelChain());
    second->BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, list);
    EXPECT_EQ(-1, second->top()->Open()) << scheme;
    EXPECT_EQ(407, second->top()->getLastError()) << scheme;
    EXPECT_EQ(3, host.credentialRequests) << scheme;
    second->top()->Close();
    USetDefaultEventHandler(nullptr);
  }
}

}  // namespace
