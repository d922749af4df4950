// Tests only: the handler behind a chain with the proxy flag and Squid (proxy_squid_peer_test.cpp
// runs Squid in a translation unit of its own): the owner's credentials handed over, a tunnel
// through the chain to a listener of the test, and Squid's log of it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/crypted_string.h"
#include "channel/channel_chain.h"
#include "hostevents/event_handler_impl.h"
#include "platform/testing/test_sockets.h"

namespace proxy_squid_peer {
// Squid with one Basic account; empty when it runs, else why it cannot.
std::string Start(const std::string& user, const std::string& password);
int Port();
std::string AccessLog();
void Stop();
}  // namespace proxy_squid_peer

namespace proxy_squid_testing {

// The owner's hand-over, as the tunnel manager makes it: no key texts, the password protected.
inline void HandOverCredentials(UEventHandlerImpl& handler, LPCWSTR userName, LPCWSTR secret) {
  CString user = userName, domain, password;
  UCryptedString::EncryptString(password, secret);
  ProxyCredentialsRequest given;
  given.user = &user;
  given.domain = &domain;
  given.password = &password;
  EXPECT_EQ(0, handler.HandleEvent(EVENT_TYPE_SET_PROXY_CREDENTIALS, 0, &given, nullptr, nullptr));
}

// A chain with the socket and proxy flags, built with the handler as the process's handler, to a
// listener of the test that answers "hello" with "olleh": what came back. *proxyPort is the
// proxy the chain's lookup chose.
inline std::string EchoThroughChain(UEventHandlerImpl& handler, int* proxyPort) {
  USHORT targetPort = 0;
  SOCKET listener = vemto_test::Listen(AF_INET, &targetPort);
  std::thread peer([listener] {
    SOCKET s = accept(listener, nullptr, nullptr);
    char hello[5];
    if (s != INVALID_SOCKET && vemto_test::ReadAll(s, hello, sizeof hello)) send(s, "olleh", 5, 0);
    if (s != INVALID_SOCKET) closesocket(s);
  });
  std::string echoed;
  USetDefaultEventHandler(&handler);
  {
    UChannelChain chain;
    UPropertyList gateway;
    gateway.setProperty(u"TunnelHost", u"127.0.0.1");
    gateway.setProperty(u"TunnelPort", static_cast<DWORD>(targetPort));
    gateway.setProperty(u"Location", u"/myvpn");
    chain.BuildChannels(0x003, gateway);
    *proxyPort = chain.getProxyPort();
    EXPECT_EQ(2, chain.getChannelCount());
    const int opened = chain.getChannelCount() == 2 ? chain.top()->Open() : -1;
    EXPECT_GE(opened, 0) << chain.getLastErrorText();
    const BYTE hello[] = {'h', 'e', 'l', 'l', 'o'};
    if (opened >= 0 && chain.top()->Write(hello, 0, 5) >= 0) {
      BYTE answer[5] = {};
      int got = 0;
      for (int i = 0; i < 50 && got < 5; ++i) {
        if (!chain.top()->isAvailable(100)) continue;
        const int n = chain.top()->Read(answer + got, 5 - got);
        if (n < 0) break;
        got += n;
      }
      echoed.assign(reinterpret_cast<char*>(answer), static_cast<size_t>(got));
    }
    if (chain.top()) chain.top()->Close();
  }
  USetDefaultEventHandler(nullptr);
  // A peer still waiting for a connection that never came ends with the listener.
  shutdown(listener, SD_BOTH);
  closesocket(listener);
  peer.join();
  return echoed;
}

// Squid's access log once it names the user (Squid logs a tunnel after it ended), or after 5 s.
inline std::string AccessLogNaming(const std::string& user) {
  std::string log = proxy_squid_peer::AccessLog();
  for (int i = 0; i < 100 && log.find(user) == std::string::npos; ++i) {
    Sleep(50);
    log = proxy_squid_peer::AccessLog();
  }
  return log;
}

}  // namespace proxy_squid_testing
