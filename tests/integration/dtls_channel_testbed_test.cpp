// The DTLS channel against the testbed's DTLS listener: versions 1.2 and 1.0, the server name it
// indicates, the size of the datagrams it sends, the listener's close alert; and the chain of
// DTLS, tunnel-open request and packetizer (flags 0x188) carrying PPP frames through a type-2
// tunnel that the testbed echoes.
#include <gtest/gtest.h>

#include <string>

#include "base/crypted_string.h"
#include "base/recording_log.h"
#include "channel/channel_chain.h"
#include "channel/http_channel.h"
#include "testbed_client.h"
#include "platform/testing/test_sockets.h"  // Winsock started for the program's run

namespace {

using testbed::json;
using testbed::Testbed;

// Every host name is 127.0.0.1; every server certificate is accepted.
class Host : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD number, void* c1, void*, LPCWSTR) override {
    if (type == EVENT_TYPE_VERIFY_SSL_CERT) return 0;
    if (type != EVENT_RESOLVE_HOST_NAME) return U_EVENT_NOT_HANDLED;
    if (number > 0) return 5;
    *static_cast<CString*>(c1) = u"127.0.0.1";
    return 0;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
};

class DtlsChannelTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    USetDefaultEventHandler(&host);
    UCryptedString::Init();
    UHTTPChannel::resetPreconfigStateForTest(1);
  }
  void TearDown() override {
    UHTTPChannel::resetPreconfigStateForTest(0);
    USetDefaultEventHandler(nullptr);
  }
  static int Write(IUChannel* c, const std::string& data) {
    return c->Write(reinterpret_cast<const BYTE*>(data.data()), 0, static_cast<int>(data.size()));
  }
  // Reads until `size` bytes came, the channel failed (the code is appended as "<n>") or nothing
  // came in a few receive time-outs.
  static std::string Read(IUChannel* c, size_t size) {
    std::string got;
    BYTE b[2048];
    for (int idle = 0; got.size() < size && idle < 3;) {
      const int n = c->Read(b, sizeof b);
      if (n < 0) return got + "<" + std::to_string(n) + ">";
      idle += n == 0;
      got.append(reinterpret_cast<char*>(b), static_cast<size_t>(n));
    }
    return got;
  }

  Host host;
  Testbed tb{json{{"listeners", json::array({
                      json{{"name", "d12"}, {"role", "dtls"}, {"tls", {{"versions", {"1.2"}}}}},
                      json{{"name", "d10"}, {"role", "dtls"}, {"tls", {{"versions", {"1.0"}}}}},
                  })},
                  {"gateway", {{"sessions", json::array({"S1D"})}}}}};
};

TEST_F(DtlsChannelTestbed, VersionsServerNamesDatagramSizesAndTheCloseAlert) {
  struct Case {
    const char* listener;
    bool dtls12;
    const char16_t* serverName;  // empty: none set
    const char* version;
    const char* sni;
  } cases[] = {
      {"d12", true, u"", "DTLSv1.2", "gateway.test"},
      {"d12", true, u"sni.example.test", "DTLSv1.2", "sni.example.test"},
      {"d10", false, u"sni.example.test", "DTLSv1", "sni.example.test"},
      {"d10", false, u"", "DTLSv1", "gateway.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listener) + " " + c.sni);
    tb.call("clear");
    UPropertyList list;
    list.setProperty(u"TunnelHost", u"gateway.test");
    list.setProperty(u"TunnelPort", tb.port(c.listener));
    if (c.serverName[0]) list.setProperty(u"ServerName", c.serverName);
    if (c.dtls12) list.setProperty(u"dtls_v1_2_supported", u"1");
    UChannelChain chain;
    chain.BuildChannels(U_ENABLE_DTLS_CHANNEL, list);
    IUChannel* dtls = chain.top();
    ASSERT_EQ(0, dtls->Open()) << tb.log();
    json facts = tb.wait("dtls");
    EXPECT_EQ(c.sni, facts.value("sni", json()).get<std::string>());
    EXPECT_EQ(c.version, facts.value("version", json()).get<std::string>());

    // A request of about 1.2 KB in one write: one record, one datagram within the link MTU.
    const std::string request = "GET /nothing HTTP/1.0\r\nX-Pad: " + std::string(1150, 'p') + "\r\n\r\n";
    ASSERT_EQ(static_cast<int>(request.size()), Write(dtls, request));
    EXPECT_EQ("HTTP/1.", Read(dtls, 7).substr(0, 7));

    URecordingLog log(100);
    tb.call("drop", {{"listener", c.listener}});  // the listener ends the association with its alert
    std::string rest = Read(dtls, 1 << 20);
    EXPECT_EQ("<-1>", rest.substr(rest.size() < 4 ? 0 : rest.size() - 4));
    EXPECT_TRUE(log.contains("SSL_ERROR_ZERO_RETURN"));
    json closed = tb.wait("close");
    EXPECT_GT(closed.at("largest_in").get<int>(), 1150);
    EXPECT_LE(closed.at("largest_in").get<int>(), 1280);
    dtls->Close();
  }
  // Offering 1.2 keeps the library's default security level, which leaves DTLS 1.0 no suite:
  // only the 1.0-only context reaches a 1.0 listener.
  UPropertyList list;
  list.setProperty(u"TunnelHost", u"gateway.test");
  list.setProperty(u"TunnelPort", tb.port("d10"));
  list.setProperty(u"dtls_v1_2_supported", u"1");
  UChannelChain chain;
  chain.BuildChannels(U_ENABLE_DTLS_CHANNEL, list);
  EXPECT_EQ(-1, chain.top()->Open());
}

TEST_F(DtlsChannelTestbed, TunnelOpenAndPacketizerCarryPppFramesBothWays) {
  struct Case {
    int fastPPP;
    std::string frame;
    const char* framing;
  } cases[] = {
      {0, std::string("\x7e\xff\x03\xc0\x21\x01\x01\x00\x04\x12\x34\x7e", 12), "hdlc"},
      {1, std::string("\xb7\x00\x00\x06\xc0\x21\x01\x02\x00\x04", 10), "fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framing);
    tb.call("clear");
    UPropertyList list;
    list.setProperty(u"TunnelHost", u"127.0.0.1");
    list.setProperty(u"TunnelPort", tb.port("d12"));
    list.setProperty(u"dtls_v1_2_supported", u"1");
    list.setProperty(u"TunnelTypeInt", 2);
    list.setProperty(u"FastPPPMode", c.fastPPP);
    CString session(u"S1D");
    UCryptedString::EncryptString(session);
    list.setProperty(u"SessionID", session);
    UAutoRefPtr<UChannelChain> chain(new UChannelChain());
    chain->BuildChannels(U_ENABLE_DTLS_CHANNEL | U_ENABLE_HTTP_CHANNEL | U_ENABLE_FRAME_PACKETIZER_CHANNEL, list);
    IUChannel* top = chain->top();
    ASSERT_EQ(0, top->Open()) << tb.log();
    json opened = tb.wait("tunnel_open");
    EXPECT_EQ("myvpn", opened.value("tunnel", json()).get<std::string>());
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(static_cast<int>(c.frame.size()), Write(top, c.frame));
      EXPECT_EQ(c.frame, Read(top, c.frame.size()));
    }
    EXPECT_EQ(c.framing, tb.wait("ppp_frame").value("framing", json()).get<std::string>());
    EXPECT_EQ(3u, tb.records("ppp_frame").size());
    top->Close();
  }
}

}  // namespace
