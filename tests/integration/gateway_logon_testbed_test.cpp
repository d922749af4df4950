// The full logon against the testbed gateway: pre-logon with and without a token, the logon
// form, the host's credentials, the POST and its 302 chains to paths, to another scheme and to a
// second gateway on 127.0.0.2, the bounds on redirects and restarts, and the POST bodies as the
// gateway received them; the logout of a session on a gateway of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/recording_log.h"
#include "base/reg_access.h"
#include "gateway/gateway_text.h"
#include "gateway/lumbrix.h"
#include "gateway_test_host.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"
#include "testbed_client.h"

namespace {

using testbed::json;
using testbed::Testbed;

// Converts a UTF-16 CString to a UTF-8 std::string, so results can be compared against plain
// string literals and testbed JSON.
std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }
// The reverse conversion, from UTF-8 through the platform's UTF-16 string to a CString, for values
// taken from the case table.
CString W(const std::string& s) { return CString(vemto_platform::Utf8ToUtf16(s.c_str()).c_str()); }

using gateway_test::CertificateDer;
using gateway_test::DefaultKeyHex;
using gateway_test::Host;

class GatewayLogon : public ::testing::Test {
 protected:
  // Stores the default pre-logon key as hex under the 64-bit registry view before any logon runs,
  // so the pre-logon message the testbed checks can be verified. It then makes host_ the process's
  // event handler, so certificate checks and credential questions reach it, and sets the agent
  // string the raw POST test expects.
  void SetUp() override {
    AddRegistryStringValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", kPrelogonKeyValueName,
                            W(DefaultKeyHex()), KEY_WOW64_64KEY);
    USetDefaultEventHandler(&host_);
    SetUserAgentString(u"TestAgent/1");
  }
  // Undoes both process-wide settings, so no later test keeps a handler that points at this
  // fixture's destroyed host_.
  void TearDown() override {
    SetUserAgentString(u"");
    USetDefaultEventHandler(nullptr);
  }
  // A testbed with a plain and a TLS gateway on 127.0.0.1 and a TLS gateway on 127.0.0.2 whose
  // own settings are `second`.
  std::unique_ptr<Testbed> Start(const json& gateway, const json& second = json::object()) {
    json listeners = json::array({json{{"name", "gw"}, {"role", "gateway"}, {"tls", false}},
                                  json{{"name", "gws"}, {"role", "gateway"}, {"tls", json::object()}},
                                  json{{"name", "gw2s"}, {"role", "gateway"}, {"tls", json::object()},
                                       {"host", "127.0.0.2"}, {"config", second}}});
    // The host's accepted certificate is taken from this new testbed's PKI. Host compares
    // certificates byte for byte, so only this testbed's "server" certificate passes.
    auto tb = std::make_unique<Testbed>(json{{"pki", {{"key_type", "ec"}}}, {"listeners", listeners},
                                             {"gateway", gateway}});
    host_.server = CertificateDer(tb->pki("server"));
    return tb;
  }

  vemto_platform::TestRoot root_;
  Host host_;
};

// The pre-logon settings with a null token; the case table pairs these with the logon form being
// shown.
json NoToken() { return json{{"token", nullptr}}; }

TEST_F(GatewayLogon, FullLogonTable) {
  // Binds a listener only to learn a free port, then closes it at once, so a connection to that
  // port is refused. This gives the "no answer" case, which expects ERROR_HOST_UNREACHABLE and the
  // log text with 1232.
  const USHORT closed = [] {
    USHORT port = 0;
    SOCKET s = vemto_test::Listen(AF_INET, &port);
    closesocket(s);
    return port;
  }();
  // One row per logon scenario: the gateway settings, where the logon starts, what the host
  // answers, and what must hold afterwards.
  struct Case {
    const char* what;
    json gateway;
    json second;      // the 127.0.0.2 gateway's own settings
    const char* start;  // "gw" plain, "gws" TLS, "" the closed port
    int hostAnswer;
    const char* password;  // the host's answer
    int expected;
    int questions;          // credential questions asked
    const char* logged;     // a text the log must hold
    const char* server;     // m_strServer afterwards
    const char* sessionBy;  // the listener whose logon POST made the session
  };
  // The 200 page that the redirect cases end on.
  const json landing = {{"/landing", {{"status", 200}, {"body", "ok"}}}};
  json chain = json::array();
  // Builds /r0 through /r4, each answering 302 to the next path. Starting the logon's 302 at /r1
  // gives five 302 answers (logon, then /r1 to /r4) before /r5 answers 200. Starting at /r0 gives
  // six, one past the limit.
  for (int i = 0; i < 5; ++i)  // /r0 .. /r4 answer 302
    chain.push_back({{"path", "/r" + std::to_string(i)}, {"location", "/r" + std::to_string(i + 1)}, {"times", 100}});
  const Case cases[] = {
      {"token: client data, no logon form, the host asked", json::object(), json::object(), "gw", 0, "password", 0, 1,
       nullptr, "127.0.0.1", "gw"},
      {"no token: the logon form, then the host", {{"prelogon", NoToken()}}, json::object(), "gw", 0, "password", 0, 1,
       "password: \"***\"", "127.0.0.1", "gw"},
      {"pre-filled logon form: no question",
       {{"prelogon", NoToken()}, {"logon_form", {{"username", "user"}, {"password", "password"}}}}, json::object(),
       "gw", 0, "", 0, 0, nullptr, "127.0.0.1", "gw"},
      {"the host cancels", {{"prelogon", NoToken()}}, json::object(), "gw", 2, "password", -2003, 1,
       "user cancelled logon", nullptr, nullptr},
      {"no cookie", {{"prelogon", NoToken()}}, json::object(), "gw", 0, "wrong", -2002, 1, "logon failed", nullptr,
       nullptr},
      // The socket channel reports a refused connection as ERROR_HOST_UNREACHABLE.
      {"no answer: the top channel's error", {{"prelogon", NoToken()}}, json::object(), "", 0, "password",
       ERROR_HOST_UNREACHABLE, 1, "channel error, 1232", nullptr, nullptr},
      {"302 to a bare path", {{"prelogon", NoToken()}, {"logon", {{"status", 302}, {"location", "/landing"}}}, {"pages", landing}},
       json::object(), "gw", 0, "password", 0, 1, nullptr, "127.0.0.1", "gw"},
      {"302 from plain HTTP to https on the same host goes on over TLS",
       {{"prelogon", NoToken()},
        {"logon", {{"status", 302}, {"location", "https://127.0.0.1:{port:gws}/landing"}}},
        {"pages", landing}},
       json::object(), "gw", 0, "password", 0, 1, "received redirect", "127.0.0.1", "gw"},
      {"302 from plain HTTP to https on the second gateway: the whole logon there",
       {{"prelogon", NoToken()}, {"logon", {{"status", 302}, {"location", "https://127.0.0.2:{port:gw2s}/"}}}},
       {{"logon", {{"status", 200}}}}, "gw", 0, "password", 0, 2, nullptr, "127.0.0.2", "gw2s"},
      {"302 to host and path on the second gateway",
       {{"prelogon", NoToken()}, {"logon", {{"status", 302}, {"location", "https://127.0.0.2:{port:gw2s}/vh/"}}}},
       {{"logon", {{"status", 200}}}}, "gws", 0, "password", 0, 2, nullptr, "127.0.0.2/vh", "gw2s"},
      {"five 302 answers, then 200",
       {{"prelogon", NoToken()}, {"logon", {{"status", 302}, {"location", "/r1"}}}, {"redirects", chain},
        {"pages", {{"/r5", {{"status", 200}}}}}},
       json::object(), "gw", 0, "password", 0, 1, nullptr, "127.0.0.1", "gw"},
      {"six 302 answers", {{"prelogon", NoToken()}, {"logon", {{"status", 302}, {"location", "/r0"}}}, {"redirects", chain}},
       json::object(), "gw", 0, "password", -1, 1, "Failed to login. Only a limited number redirection is allowed.",
       nullptr, nullptr},
      {"http:// from TLS",
       {{"prelogon", NoToken()}, {"logon", {{"status", 302}, {"location", "http://127.0.0.1:{port:gw}/landing"}}}},
       json::object(), "gws", 0, "password", -1, 1, "Redirect from HTTPS to HTTP is not allowed", nullptr, nullptr},
      {"two gateways naming each other: five restarts, then -1",
       {{"prelogon", NoToken()}, {"logon", {{"status", 302}, {"location", "https://127.0.0.2:{port:gw2s}/"}}}},
       {{"logon", {{"status", 302}, {"location", "https://127.0.0.1:{port:gws}/"}}}}, "gws", 0, "password", -1, 6,
       "Failed to login. Only a limited number redirection is allowed.", nullptr, nullptr},
  };
  // Each case gets a fresh testbed, so the records looked up below hold only that case's requests.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tb = Start(c.gateway, c.second);
    // host_ outlives the cases, so its counter and answers are reset before each one.
    host_.questions = 0;
    host_.answer = c.hostAnswer;
    host_.password = W(c.password);
    const std::string start = c.start;
    // An empty start means the closed port from above, not a listener.
    const USHORT port = start.empty() ? closed : static_cast<USHORT>(tb->port(start));
    // Plain HTTP is requested for "gw" and for the closed port; "gws" is reached over TLS. Proxies
    // are always off.
    ULumbrix gateway(u"127.0.0.1", port, REQUEST_NO_PROXY | (start == "gw" || start.empty() ? REQUEST_PLAIN_HTTP : 0u));
    // Preset to a known text, so failing cases can prove that DoLumbrixLogin left the session as
    // it was.
    CString session = u"untouched";
    URecordingLog log(80);
    // DoLumbrixLogin prints its outcome line to stdout, and this captures it for the checks below.
    testing::internal::CaptureStdout();
    const int result = gateway.DoLumbrixLogin(session);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.expected, result) << tb->log();
    EXPECT_EQ(c.questions, host_.questions);
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
    // This is checked for every case, failures included: the password key never reaches the log in
    // quoted form.
    EXPECT_FALSE(log.contains("\"password\"")) << "the password stays out of the log";
    // Failure cases stop here: they check the printed line and the untouched session, and skip the
    // success checks through continue.
    if (c.expected != 0) {
      EXPECT_EQ("Logon failed\n", out);
      EXPECT_EQ("untouched", U8(session));
      // A cancel by the host must end the logon before any credentials are POSTed.
      if (c.expected == -2003) {
        EXPECT_TRUE(tb->records("logon").empty()) << "no POST";
      }
      continue;
    }
    EXPECT_EQ("Logon is successfull\n", out);
    EXPECT_TRUE(log.contains("Logon is successfull"));
    EXPECT_EQ(c.server, U8(gateway.m_strServer));
    EXPECT_EQ("user", U8(gateway.m_strUserName));
    EXPECT_EQ(U8(gateway.m_strSessionId), U8(session));
    // The session is the one the gateway gave that listener's logon.
    const json logons = tb->records("logon", {{"listener", c.sessionBy}, {"password_ok", true}});
    ASSERT_EQ(1u, logons.size());
    // Every page the client fetched after the logon carried the session cookie that DoLumbrixLogin
    // returned.
    const json known = tb->records("page");
    for (const json& page : known) EXPECT_EQ(U8(session), page.at("session").get<std::string>()) << "current cookie";
    if (std::string(c.server) != "127.0.0.1") {
      EXPECT_EQ(tb->port("gw2s"), gateway.m_nPort);
      EXPECT_EQ(2, gateway.m_nScheme);
      EXPECT_EQ(0u, gateway.m_dwFlags & REQUEST_PLAIN_HTTP);
    }
  }
}

// The POST bodies byte for byte: the user "a b" percent-encoded letter by letter, the client
// data of the pre-logon appended unencoded; on the second gateway the virtual host's cookie.
TEST_F(GatewayLogon, PostBodiesAsTheGatewayReceivedThem) {
  auto tb = Start({{"users", {{"a b", "p1"}}},
                   {"logon", {{"status", 302}, {"location", "https://127.0.0.2:{port:gw2s}/vh/"}, {"record_raw", true}}}},
                  {{"logon", {{"status", 200}, {"record_raw", true}}}});
  host_.user = u"a b";
  host_.password = u"p1";
  // TLS from the start, with request flags holding only the no-proxy bit.
  ULumbrix gateway(u"127.0.0.1", static_cast<USHORT>(tb->port("gws")), REQUEST_NO_PROXY);
  CString session;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, gateway.DoLumbrixLogin(session)) << tb->log();
  testing::internal::GetCapturedStdout();
  // The fixed form fields after the credentials, ending with the pre-logon's client data, which is
  // appended unencoded.
  const std::string fixed =
      "&login=Logon&state=&qmxlogonform=1&miniui=1&tzoffsetmin=1&sessContentType=HTML&overpass=&lang=en&charset=iso-"
      "8859-1&client_data=tbclientdata";
  // One logon POST per gateway, and both bodies must be identical.
  const json logons = tb->records("logon");
  ASSERT_EQ(2u, logons.size());
  for (const json& logon : logons)
    EXPECT_EQ("username=%61%20%62&password=%70%31" + fixed, logon.at("raw_body").get<std::string>());
  const json posts = tb->records("http_request", {{"listener", "gw2s"}, {"method", "POST"}});
  ASSERT_EQ(1u, posts.size());
  const std::string raw = posts[0].at("raw").get<std::string>();
  // The request must begin with exactly this header block. Content-Length is 18 for
  // "username=%61%20%62", plus 16 for "&password=%70%31", plus the fixed tail. The VHOST cookie
  // carries the "vh" taken from the redirect's path.
  EXPECT_EQ(0u, raw.find("POST /my.activation.php3 HTTP/1.1\r\nContent-Length: " + std::to_string(18 + 16 + fixed.size()) +
                         "\r\nHost: 127.0.0.2:" + std::to_string(tb->port("gw2s")) +
                         "\r\nContent-Type: application/x-www-form-urlencoded\r\nUser-Agent: TestAgent/1\r\n"
                         "Connection: Keep-Alive\r\nCookie: VHOST=vh\r\n\r\n"))
      << raw;
}

// The logout of a session given by the caller: the hang-up reaches the gateway with the
// session cookie; a port above 65535 sends nothing.
TEST_F(GatewayLogon, LogoutSession) {
  auto tb = Start({{"prelogon", NoToken()}});
  ULumbrix gateway(u"127.0.0.1", static_cast<USHORT>(tb->port("gw")), REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY);
  CString session;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, gateway.DoLumbrixLogin(session));
  testing::internal::GetCapturedStdout();
  // 65536 plus the port would name the real listener again if cut to 16 bits. So the -1 together
  // with no hang-up record shows the out-of-range port is refused before anything is sent.
  EXPECT_EQ(-1, ULumbrix::LogoutSession(u"127.0.0.1", session, 65536u + tb->port("gw"),
                                        REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY, 0));
  EXPECT_TRUE(tb->records("hangup").empty());
  // The last argument reaches the gateway as the hang-up's error text, "9".
  EXPECT_EQ(0, ULumbrix::LogoutSession(u"127.0.0.1", session, static_cast<UINT>(tb->port("gw")),
                                       REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY, 9));
  const json hangups = tb->records("hangup");
  ASSERT_EQ(1u, hangups.size());
  EXPECT_EQ(U8(session), hangups[0].at("session").get<std::string>());
  // "known" shows the gateway recognised the session from the logon above.
  EXPECT_TRUE(hangups[0].at("known").get<bool>());
  EXPECT_EQ("9", hangups[0].at("hangup_error").get<std::string>());
}

}  // namespace
