// The session's answers against the testbed gateway: the resource list (request text as the
// gateway received it, the list, refusals), the connection parameters of a resource, and the
// client's IPv6 address over TLS.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "gateway/gateway_text.h"
#include "gateway/lumbrix.h"
#include "gateway_test_host.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"  // Winsock started for the run
#include "platform/utf.h"
#include "testbed_client.h"

namespace {

using testbed::json;
using testbed::Testbed;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// UTF-16 CString to UTF-8, for comparisons with literals and testbed JSON.
std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

// Flattens a property list into key and value pairs in list order, so whole lists, order included,
// can be compared in one expectation.
Pairs Items(const UPropertyList& list) {
  Pairs out;
  for (int i = 0; i < list.getCount(); ++i) out.emplace_back(U8(list.getItem(i)->m_key), U8(list.getItem(i)->m_value));
  return out;
}

// Builds depth levels of nested elements: Nested(2) gives "<e><e></e></e>". It is used for the
// deeply nested answers below.
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<e>";
  for (int i = 0; i < depth; ++i) text += "</e>";
  return text;
}

// Plain HTTP with no proxy, the flags used for the "gw" listener.
constexpr DWORD kPlain = REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY;

// tb is a member initialised before SetUp runs, so SetUp can already read its PKI for the accepted
// certificate.
class GatewaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.server = gateway_test::CertificateDer(tb.pki("server"));
    USetDefaultEventHandler(&host_);
    SetUserAgentString(u"TestAgent/1");
  }
  void TearDown() override {
    SetUserAgentString(u"");
    USetDefaultEventHandler(nullptr);
  }
  USHORT Port(const std::string& name) { return static_cast<USHORT>(tb.port(name)); }
  // A session of the testbed's, by the short logon.
  CString LogOn(const std::string& listener, DWORD flags) {
    ULumbrix gateway(u"127.0.0.1", Port(listener), flags);
    CString session;
    EXPECT_EQ(0, gateway.DoLumbrixLogin(u"user", u"password", session)) << tb.log();
    return session;
  }
  // The raw text of the newest request the listener recorded, or empty when it recorded none.
  std::string LastRaw(const std::string& listener) {
    const json all = tb.records("http_request", {{"listener", listener}});
    return all.empty() ? std::string() : all.back().at("raw").get<std::string>();
  }

  vemto_platform::TestRoot root_;
  gateway_test::Host host_;
  Testbed tb{json{{"pki", {{"key_type", "ec"}}},
                  {"listeners", json::array({json{{"name", "gw"}, {"role", "gateway"}, {"tls", false}},
                                             json{{"name", "gws"}, {"role", "gateway"}, {"tls", json::object()}}})},
                  {"gateway", {{"prelogon", {{"token", nullptr}}}}}}};
};

TEST_F(GatewaySession, ResourceList) {
  // The second favourite has no params; the list below shows it as an empty favParams1.
  tb.configure("gateway", {{"favorites", {{"items", json::array({{{"name", "One"}, {"params", "resource=1"}},
                                                                 {{"name", "Two"}},
                                                                 {{"name", "Three"}, {"params", "resource=3"}}})}}}});
  const std::string path = "/qnook/vpn/index.php3?outform=xml&client_version=2.0";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(Port("gw")) + "\r\n";
  {  // No session: the request still carries the cookie, empty; the gateway's 302 fails it.
    URecordingLog log(80);
    UPropertyList list;
    EXPECT_EQ(-1, ULumbrix::GetSessionFavList(u"127.0.0.1", Port("gw"), u"", list, kPlain));
    EXPECT_EQ("GET " + path + " HTTP/1.0\r\nContent-Length: 0\r\n" + host +
                  "Cookie: QMXSession=\r\nUser-Agent: TestAgent/1\r\nConnection: closed\r\n\r\n",
              LastRaw("gw"));
    EXPECT_TRUE(log.contains("wrong response HTTP code, 302"));
    EXPECT_EQ(0, list.getCount());
  }
  const CString session = LogOn("gw", kPlain);
  {
    URecordingLog log(80);
    UPropertyList list;
    // A stale count is placed first. The expected list shows it overwritten in place with 3, and
    // the new keys appended after it.
    list.setProperty(u"favcount", u"7");
    // The "/vh" after the host becomes the VHOST cookie, while the Host header stays the bare
    // address and port.
    ASSERT_EQ(0, ULumbrix::GetSessionFavList(u"127.0.0.1/vh", Port("gw"), session, list, kPlain));
    EXPECT_EQ((Pairs{{"favcount", "3"},
                     {"favName0", "One"},
                     {"favParams0", "resource=1"},
                     {"favName1", "Two"},
                     {"favParams1", ""},
                     {"favName2", "Three"},
                     {"favParams2", "resource=3"}}),
              Items(list));
    EXPECT_EQ("GET " + path + " HTTP/1.0\r\nContent-Length: 0\r\n" + host + "Cookie: QMXSession=" + U8(session) +
                  "; VHOST=vh\r\nUser-Agent: TestAgent/1\r\nConnection: closed\r\n\r\n",
              LastRaw("gw"));
    // The request is logged with the session as "***".
    EXPECT_TRUE(log.contains("Cookie: QMXSession=***; VHOST=vh"));
    EXPECT_FALSE(log.contains(U8(session)));
  }
  // Unparsable text and 64 nested levels inside <favorites> both give -1, a ParseFavorites error
  // in the log, and an empty list.
  for (const std::string& raw : {std::string("not xml <"), "<favorites>" + Nested(64) + "</favorites>"}) {
    tb.configure("gateway", {{"favorites", {{"raw", raw}}}});
    URecordingLog log(1);
    UPropertyList list;
    EXPECT_EQ(-1, ULumbrix::GetSessionFavList(u"127.0.0.1", Port("gw"), session, list, kPlain));
    EXPECT_TRUE(log.contains("ParseFavorites error"));
    EXPECT_EQ(0, list.getCount());
  }
  UPropertyList list;
  // A port above 65535 throws UException here instead of returning an error code.
  EXPECT_THROW(ULumbrix::GetSessionFavList(u"127.0.0.1", 70000, session, list, kPlain), UException);
}

TEST_F(GatewaySession, ConnectionParameters) {
  tb.configure("gateway",
               {{"connect_params",
                 {{"answers",
                   {{"resource=1", {{"object", json::array({json::array({"DNS0", "a,b;c"}), json::array({"hdlc_framing", "No"}),
                                                            json::array({"IPv6", "1"})})}}},
                    {"resource=bad", {{"raw", "<favorite><object><a>1</a></favorite>"}}},
                    {"resource=deep", {{"raw", "<favorite><object>" + Nested(63) + "</object></favorite>"}}}}}}}});
  ULumbrix gateway(u"127.0.0.1", Port("gw"), kPlain);
  // The session is set directly on the object, since GetLumbrixConnectionParams reads it from
  // there.
  gateway.m_strSessionId = LogOn("gw", kPlain);
  UPropertyList list;
  list.setProperty(u"keep", u"1");
  ASSERT_EQ(0, gateway.GetLumbrixConnectionParams(u"resource=1", list));
  EXPECT_EQ((Pairs{{"keep", "1"}, {"DNS", "a b c"}, {"IPv6", "1"}, {"fastpppmode", "1"}, {"IPv4", "1"}}), Items(list));
  // The query string reached the gateway unchanged as the selector.
  EXPECT_EQ("resource=1", tb.records("connect_params").back().at("selector").get<std::string>());

  // A malformed object and a too-deep nesting both return 1 and leave the caller's list exactly as
  // it was.
  for (LPCWSTR query : {u"resource=bad", u"resource=deep"}) {
    UPropertyList untouched;
    untouched.setProperty(u"keep", u"1");
    EXPECT_EQ(1, gateway.GetLumbrixConnectionParams(query, untouched)) << U8(query);
    EXPECT_EQ((Pairs{{"keep", "1"}}), Items(untouched));
  }
  // A session the gateway does not know: its 302 is not followed.
  gateway.m_strSessionId = u"unknown";
  URecordingLog log(1);
  EXPECT_EQ(302, gateway.GetLumbrixConnectionParams(u"resource=1", list));
  EXPECT_TRUE(log.contains("Maximum number of redirections reached."));
}

// Over TLS with request flags 0, as the dialer asks it.
TEST_F(GatewaySession, ClientIpv6Address) {
  // The session comes from the TLS listener, with request flags holding only the no-proxy bit.
  const CString session = LogOn("gws", REQUEST_NO_PROXY);
  // The header value is padded with spaces and a tab, and the result comes back trimmed.
  tb.configure("gateway", {{"myvpn_ipv6", {{"header", "  2001:db8::5 \t"}}}});
  EXPECT_EQ("2001:db8::5", U8(ULumbrix::getMyVpnClientIpv6Addr(u"127.0.0.1", Port("gws"), session, u"z1")));
  const json asked = tb.records("myvpn_ipv6");
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ("z1", asked[0].at("z").get<std::string>());
  EXPECT_TRUE(asked[0].at("known").get<bool>());

  // With the header absent the result is empty text, and the failure is logged.
  tb.configure("gateway", {{"myvpn_ipv6", {{"header", nullptr}}}});
  URecordingLog log(1);
  EXPECT_EQ("", U8(ULumbrix::getMyVpnClientIpv6Addr(u"127.0.0.1", Port("gws"), session, u"z2")));
  EXPECT_TRUE(log.contains("Failed to read client IPv6 from header"));
  // A refused request gives empty text too, never an exception.
  EXPECT_EQ("", U8(ULumbrix::getMyVpnClientIpv6Addr(u"127.0.0.1", Port("gws"), u"unknown", u"z3")));
  // The refusal is caught inside the call and logged, which is why the result above is empty text
  // rather than an exception.
  EXPECT_TRUE(log.contains("EXCEPTION caught: "));
}

}  // namespace
