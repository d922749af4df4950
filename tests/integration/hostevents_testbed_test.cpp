// The host's real handler, set as the process's handler, deciding on the testbed gateway's
// certificates for a TLS chain of the channel stack: its own PKI's root trusted in a root of
// the test's own, a good server accepted, an expired one, one of an untrusted PKI and one under
// another name refused, and a refusal reaching the channel's Open.
#include "platform/windows.h"

#include <gtest/gtest.h>

#include <string>

#include "base/recording_log.h"
#include "channel/channel_chain.h"
#include "hostevents/event_handler_impl.h"
#include "platform/code_signing.h"
#include "platform/errors.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/wincrypt.h"
#include "testbed_client.h"

namespace {

int OpenTls(testbed::Testbed& tb, const std::string& listener, LPCWSTR serverName) {
  UPropertyList target;
  target.setProperty(u"TunnelHost", u"127.0.0.1");
  target.setProperty(u"TunnelPort", tb.port(listener));
  target.setProperty(u"ServerName", serverName);
  UChannelChain chain;
  chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_USE_BLOCKING_SOCKET, target);
  return chain.top()->Open();
}

TEST(HostEventsTestbed, TheRealHandlerAcceptsTheGatewayAndRefusesBadCertificates) {
  testbed::json config = testbed::json::parse(R"({"listeners": [
      {"name": "good", "role": "gateway", "tls": {"cert": "server"}},
      {"name": "expired", "role": "gateway", "tls": {"cert": "expired"}},
      {"name": "untrusted", "role": "gateway", "tls": {"cert": "untrusted"}}]})");
  testbed::Testbed tb(config);
  vemto_platform::TestRoot root;
  ASSERT_EQ("", vemto_platform::InstallCertificate(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root", tb.pki("root")));
  URecordingLog log(48);
  UEventHandlerImpl handler;
  USetDefaultEventHandler(&handler);

  EXPECT_EQ(0, OpenTls(tb, "good", u"localhost")) << tb.log();
  EXPECT_TRUE(log.contains("Exit cert accepted - 1."));
  struct Case {
    const char* listener;
    LPCWSTR serverName;
    HRESULT reason;
  } refused[] = {
      {"expired", u"localhost", CERT_E_EXPIRED},
      {"untrusted", u"localhost", CERT_E_CHAINING},  // its root is not sent
      {"good", u"gateway.invalid", CERT_E_CN_NO_MATCH},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.listener);
    log.lines.clear();
    EXPECT_NE(0, OpenTls(tb, c.listener, c.serverName));
    EXPECT_TRUE(log.contains("Exit cert accepted - 0."));
    EXPECT_TRUE(log.contains("next chain error, " + std::to_string(static_cast<DWORD>(c.reason))))
        << testing::PrintToString(log.snapshot());
  }
  // The accepted certificate stays accepted for its host.
  log.lines.clear();
  EXPECT_EQ(0, OpenTls(tb, "good", u"localhost"));
  EXPECT_TRUE(log.contains("mEventHandlerVerifySSLCert:Exit - accepted"));
  USetDefaultEventHandler(nullptr);
}

}  // namespace
