// The handler behind a real proxy: a chain with the proxy flag asks it for the proxy (a fixed
// one), Squid demands Basic credentials, and the set the owner handed over without a key
// answers; the tunnel then carries bytes to a listener of the test.
#include <gtest/gtest.h>

#include <string>

#include "hostevents/event_handler_impl.h"
#include "hostevents/proxy_squid_test_util.h"

namespace {

TEST(ProxySquid, TheOwnersCredentialsAnswerSquidsBasicChallenge) {
  const std::string skip = proxy_squid_peer::Start("tm-user", "tm-pass");
  if (!skip.empty()) GTEST_SKIP() << skip;

  UEventHandlerImpl handler;
  handler.mEventHandlerSetWindowHandle(reinterpret_cast<HWND>(INVALID_HANDLE_VALUE));
  UProxyInfo settings;
  settings.useSystemSettings = 0;
  settings.useProxy = 1;
  settings.proxyHost = u"127.0.0.1";
  settings.proxyPort = proxy_squid_peer::Port();
  settings.proxyBypass = u"<local>";
  ASSERT_EQ(0, handler.mEventHandlerSetProxy(&settings));
  proxy_squid_testing::HandOverCredentials(handler, u"tm-user", u"tm-pass");

  int proxyPort = 0;
  EXPECT_EQ("olleh", proxy_squid_testing::EchoThroughChain(handler, &proxyPort));
  EXPECT_EQ(proxy_squid_peer::Port(), proxyPort);
  const std::string log = proxy_squid_testing::AccessLogNaming("tm-user");
  proxy_squid_peer::Stop();
  EXPECT_NE(std::string::npos, log.find("TCP_DENIED/407")) << log;
  EXPECT_NE(std::string::npos, log.find("tm-user")) << log;
}

}  // namespace
