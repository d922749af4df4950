// The handler behind a real proxy: a chain with the proxy flag asks it for the proxy (a fixed
// one), Squid demands Basic credentials, and the set the owner handed over without a key
// answers; the tunnel then carries bytes to a listener of the test.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/crypted_string.h"
#include "channel/channel_chain.h"
#include "hostevents/event_handler_impl.h"
#include "platform/testing/test_sockets.h"

namespace proxy_squid_peer {
std::string Start(const std::string& user, const std::string& password);
int Port();
std::string AccessLog();
void Stop();
}  // namespace proxy_squid_peer

namespace {

TEST(ProxySquid, TheOwnersCredentialsAnswerSquidsBasicChallenge) {
  const std::string skip = proxy_squid_peer::Start("tm-user", "tm-pass");
  if (!skip.empty()) GTEST_SKIP() << skip;

  USHORT targetPort = 0;
  SOCKET listener = vemto_test::Listen(AF_INET, &targetPort);
  std::thread peer([listener] {
    SOCKET s = accept(listener, nullptr, nullptr);
    char hello[5];
    if (s != INVALID_SOCKET && vemto_test::ReadAll(s, hello, sizeof hello)) send(s, "olleh", 5, 0);
    if (s != INVALID_SOCKET) closesocket(s);
  });

  UEventHandlerImpl handler;
  handler.mEventHandlerSetWindowHandle(reinterpret_cast<HWND>(INVALID_HANDLE_VALUE));
  UProxyInfo settings;
  settings.useSystemSettings = 0;
  settings.useProxy = 1;
  settings.proxyHost = u"127.0.0.1";
  settings.proxyPort = proxy_squid_peer::Port();
  settings.proxyBypass = u"<local>";
  ASSERT_EQ(0, handler.mEventHandlerSetProxy(&settings));
  // The owner's hand-over: no key texts, the password protected.
  CString user = u"tm-user", domain, password;
  UCryptedString::EncryptString(password, u"tm-pass");
  ProxyCredentialsRequest given;
  given.user = &user;
  given.domain = &domain;
  given.password = &password;
  ASSERT_EQ(0, handler.HandleEvent(EVENT_TYPE_SET_PROXY_CREDENTIALS, 0, &given, nullptr, nullptr));

  USetDefaultEventHandler(&handler);
  {
    UChannelChain chain;
    UPropertyList gateway;
    gateway.setProperty(u"TunnelHost", u"127.0.0.1");
    gateway.setProperty(u"TunnelPort", static_cast<DWORD>(targetPort));
    gateway.setProperty(u"Location", u"/myvpn");
    chain.BuildChannels(0x003, gateway);
    EXPECT_EQ(proxy_squid_peer::Port(), chain.getProxyPort());
    ASSERT_EQ(2, chain.getChannelCount());
    ASSERT_GE(chain.top()->Open(), 0) << chain.getLastErrorText();
    const BYTE hello[] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_GE(chain.top()->Write(hello, 0, 5), 0);
    BYTE answer[5] = {};
    int got = 0;
    for (int i = 0; i < 50 && got < 5; ++i) {
      if (!chain.top()->isAvailable(100)) continue;
      const int n = chain.top()->Read(answer + got, 5 - got);
      if (n < 0) break;
      got += n;
    }
    EXPECT_EQ("olleh", std::string(reinterpret_cast<char*>(answer), static_cast<size_t>(got)));
    chain.top()->Close();
  }
  USetDefaultEventHandler(nullptr);
  peer.join();
  closesocket(listener);
  // Squid logs a tunnel once it has ended.
  std::string log = proxy_squid_peer::AccessLog();
  for (int i = 0; i < 100 && log.find("tm-user") == std::string::npos; ++i) {
    Sleep(50);
    log = proxy_squid_peer::AccessLog();
  }
  proxy_squid_peer::Stop();
  EXPECT_NE(std::string::npos, log.find("TCP_DENIED/407")) << log;
  EXPECT_NE(std::string::npos, log.find("tm-user")) << log;
}

}  // namespace
