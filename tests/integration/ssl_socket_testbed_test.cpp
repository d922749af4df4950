// The TLS channel against the testbed gateway: application data the server sends in the same
// write as its last handshake flight reaches the first Read.
#include <gtest/gtest.h>

#include <string>

#include "channel/channel_chain.h"
#include "platform/testing/test_sockets.h"
#include "testbed_client.h"

namespace {

class AcceptAny : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD, void*, void*, LPCWSTR) override {
    return type == EVENT_TYPE_VERIFY_SSL_CERT ? 0 : U_EVENT_NOT_HANDLED;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
};

TEST(TlsChannelTestbed, GreetingInTheLastHandshakeFlightReachesTheFirstRead) {
  for (const char* version : {"1.2", "1.3"}) {
    testbed::json config = testbed::json::parse(std::string(R"({"listeners": [{"name": "greeting", "role": "gateway",
        "tls": {"versions": [")") + version + R"("], "greeting_hex": "48454c4c4f"}}]})");
    testbed::Testbed tb(config);
    AcceptAny handler;
    USetDefaultEventHandler(&handler);
    UPropertyList target;
    target.setProperty(u"TunnelHost", u"127.0.0.1");
    target.setProperty(u"TunnelPort", tb.port("greeting"));
    target.setProperty(u"ServerName", u"localhost");
    UChannelChain chain;
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_USE_BLOCKING_SOCKET, target);
    IUChannel* tls = chain.top();
    ASSERT_EQ(tls->Open(), 0) << version << tb.log();
    BYTE b[16];
    std::string got;
    // As a pump reads: readiness first. The greeting came with the handshake's last read from
    // the socket, which has nothing more to report; the held record counts.
    for (int i = 0; i < 50 && got.size() < 5; ++i) {
      if (tls->isAvailable(100) <= 0) continue;
      const int n = tls->Read(b, sizeof(b));
      ASSERT_GE(n, 0);
      got.append(reinterpret_cast<char*>(b), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "HELLO") << version;
    USetDefaultEventHandler(nullptr);
  }
}

}  // namespace
