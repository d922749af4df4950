// The tunnel-open request of a socket + HTTP chain (flags 0x009) against the testbed gateway
// over plain TCP: the request lines the gateway recorded, byte for byte, and how the chain takes
// the gateway's answers.
#include <gtest/gtest.h>

#include <string>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "channel/channel_chain.h"
#include "channel/http_channel.h"
#include "channel/http_test_util.h"
#include "platform/utf.h"
#include "testbed_client.h"
#include "platform/testing/test_sockets.h"  // Winsock started for the program's run

namespace {

using testbed::json;
using testbed::Testbed;

// UTF-16 CString to UTF-8, for comparing properties with literals.
std::string U8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

// An aggregate whose members are brace-initialised in declaration order: {2, false, true} means
// type 2 with gzip, and {0, true} means type 0 over the twyne path.
struct Tunnel {
  int type = 2;
  bool twyne = false;
  bool gzip = false;
  int fastPPP = 0;
  const char16_t* params = u"";
  const char16_t* session = u"S1D";
  const char16_t* workstation = u"";
  const char16_t* remoteHost = u"127.0.0.1";
};

class HTTPChannelTestbed : public ::testing::Test {
 protected:
  // UCryptedString must be initialised before Open encrypts the session, and each test starts from
  // pre-config state 1.
  void SetUp() override {
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
  }
  void TearDown() override { UHTTPChannel::resetPreconfigStateForTest(0); }

  struct Result {
    int open;
    LONG lastError;
    UPropertyList properties;
  };
  // Builds a socket and HTTP chain to "gw" and opens it. It collects the Open result, the last
  // error and the properties the channel exposes, then closes the chain, so each call sends
  // exactly one tunnel request.
  Result Open(const Tunnel& t) {
    UPropertyList list;
    list.setProperty(u"TunnelHost", u"127.0.0.1");
    list.setProperty(u"TunnelPort", tb.port("gw"));
    list.setProperty(u"TunnelTypeInt", t.type);
    if (t.twyne) list.setProperty(u"TwyneTunnelType", 1);
    if (t.gzip) list.setProperty(u"NegotiateGZIPCompression", u"Negotiate");
    list.setProperty(u"FastPPPMode", t.fastPPP);
    list.setProperty(u"Params", t.params);
    CString session(t.session);
    // SessionID is stored encrypted; the plain text appears in the request line below.
    UCryptedString::EncryptString(session);
    list.setProperty(u"SessionID", session);
    list.setProperty(u"WorkstationHostname", t.workstation);
    list.setProperty(u"RemoteHost", t.remoteHost);
    list.setProperty(u"RemotePort", 7);
    list.setProperty(u"UserAgent", u"UA/2");
    UAutoRefPtr<UChannelChain> chain(new UChannelChain());
    chain->BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_HTTP_CHANNEL, list);
    Result r;
    r.open = chain->top()->Open();
    r.lastError = chain->top()->getLastError();
    chain->top()->getProperties(&r.properties);
    chain->top()->Close();
    return r;
  }
  std::string LastRequest() {
    json all = tb.records("http_request");
    return all.empty() ? std::string() : all.back().at("raw").get<std::string>();
  }

  // The testbed accepts only these two sessions, so any other session, such as "NOBODY", is
  // unknown to it.
  Testbed tb{json{{"pki", false},
                  {"listeners", json::array({json{{"name", "gw"}, {"role", "gateway"}, {"tls", false}}})},
                  {"gateway", {{"sessions", json::array({"S1D", "ab=/+"})}}}}};
};

TEST_F(HTTPChannelTestbed, RequestLinesAsTheGatewayReceivedThem) {
  struct Case {
    Tunnel t;
    bool cookie;
    std::string request;
  } cases[] = {
      {{2, false, true}, false,
       "GET /myvpn?{ip}&gzip=yes&hdlc_framing=yes&sess=S1D HTTP/1.0\r\nUser-Agent: UA/2\r\nHost: 127.0.0.1\r\n\r\n"},
      {{2, false, false, 1, u"extra=1", u"S1D", u"WS-1"}, true,
       "GET /myvpn?{ip}&hostname=WS-1&hdlc_framing=no&extra=1 HTTP/1.0\r\nCookie: QMXSession=S1D\r\n"
       "User-Agent: UA/2\r\nHost: 127.0.0.1\r\n\r\n"},
      {{0, true}, true,
       "GET /twyne?{ip}&apptype=nimbet HTTP/1.0\r\nCookie: QMXSession=S1D\r\nUser-Agent: UA/2\r\nHost: 127.0.0.1\r\n\r\n"},
      {{1, true, true}, false,
       "GET /twyne?{ip}&gzip=yes&sess=S1D HTTP/1.0\r\nUser-Agent: UA/2\r\nHost: 127.0.0.1\r\n\r\n"},
      {{3, false, false, 0, u"", u"ab=/+"}, true,
       "GET /tunnel?{ip}&host=127.0.0.1&port=7&sess=ab%3D/+ HTTP/1.0\r\nUser-Agent: UA/2\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // State 2 is used for the cases expecting a cookie, and state 1 for the others. Type 3 still
    // puts sess= in the query under state 2, with '=' encoded as %3D and '/' and '+' left as they
    // are.
    UHTTPChannel::resetPreconfigStateForTest(c.cookie ? 2 : 1);
    Open(c.t);
    EXPECT_EQ(c.request, RequestWithoutIPVersions(LastRequest())) << tb.log();
  }
  // One tunnel open per case, five in all.
  EXPECT_EQ(5u, tb.records("tunnel_open").size());
}

TEST_F(HTTPChannelTestbed, AnswersOfTheGateway) {
  Tunnel t;
  t.gzip = true;
  // The gzip answer comes padded and in capitals, a stray line follows, and the client IPv4 and
  // server IPv6 values are returned to the channel as properties.
  tb.configure("gateway", {{"tunnel", {{"gzip", "  YES "}, {"stray", "zz\r\n"}, {"client_ip", "10.7.0.2"},
                                       {"server_ipv6", "fd00::1"}}}});
  Result ok = Open(t);
  EXPECT_EQ(0, ok.open) << tb.log();
  EXPECT_EQ("Enabled", U8(ok.properties.getProperty(u"NegotiateGZIPCompression")));
  EXPECT_EQ("10.7.0.2", U8(ok.properties.getProperty(u"X-VPN-client-IP")));
  EXPECT_EQ("fd00::1", U8(ok.properties.getProperty(u"X-VPN-server-IPv6")));

  Tunnel unknown;
  unknown.session = u"NOBODY";
  Result r504 = Open(unknown);
  // An unknown session yields the same status value both as Open's result and as the channel's
  // last error.
  EXPECT_EQ(static_cast<int>(0xC0000520), r504.open);
  EXPECT_EQ(static_cast<LONG>(0xC0000520), r504.lastError);

  tb.configure("gateway", {{"tunnel", {{"status", 403}, {"stray", ""}}}});
  Result r403 = Open(Tunnel());
  EXPECT_NE(0, r403.open);
  // A 403 from the gateway becomes the last error as the HTTP status itself.
  EXPECT_EQ(403, r403.lastError);

  URecordingLog log(U_LOG_ERROR);
  // An over-long header line leaves the channel with no HTTP response it can accept, so Open fails
  // with that error logged.
  tb.configure("gateway", {{"tunnel", {{"status", 200}, {"long_header", true}}}});
  EXPECT_NE(0, Open(Tunnel()).open);
  EXPECT_TRUE(log.contains("Could not find valid HTTP response"));
}

TEST_F(HTTPChannelTestbed, AHostWithALineBreakSendsNothing) {
  Tunnel t;
  t.type = 1;
  // The line break in the remote host would start a header of its own. Open must fail before any
  // request is sent, so the gateway records none.
  t.remoteHost = u"127.0.0.1\r\nX-Evil: 1";
  EXPECT_NE(0, Open(t).open);
  EXPECT_EQ(0u, tb.records("http_request").size());
}

}  // namespace
