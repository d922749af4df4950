// A tie over a real tunnel: successive local connections served through a chain of one socket
// channel to a loopback echo server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/testing/test_sockets.h"
#include "platform/windows.h"
#include "tunnel/ssl_tunnel_tie.h"
#include "tunnel/tie_pool.h"
#include "tunnel/tie_test_util.h"

namespace {

// Polls cond for up to 10 s.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(TieTunnel, ServesOneLocalConnectionAtATimeAndRefusesChangesWhileActive) {
  tie_test::EchoServer gateway;
  const UPropertyList list = tie_test::EchoTieList(gateway.port);
  USSLTunnelTie tie;
  ASSERT_EQ(0, tie.setProperties(list));
  EXPECT_FALSE(tie.isRunning());
  EXPECT_EQ(0, tie.restart()) << "nothing to restart";

  SOCKET client, server;
  vemto_test::ConnectedPair(AF_INET, &client, &server);
  ASSERT_EQ(0, tie.setSocket(server));
  ASSERT_EQ(0, tie.open());
  EXPECT_TRUE(tie.isRunning());
  EXPECT_FALSE(tie.isActive()) << "idle until restarted";
  EXPECT_EQ(0, tie.open()) << "already running";
  ASSERT_EQ(0, tie.restart());
  EXPECT_TRUE(tie.isActive());
  EXPECT_TRUE(tie_test::EchoesThrough(client, "first connection"));

  // While it serves, nothing of it may change.
  SOCKET otherClient, otherServer;
  vemto_test::ConnectedPair(AF_INET, &otherClient, &otherServer);
  EXPECT_EQ(-1, tie.restart());
  EXPECT_EQ(-1, tie.setSocket(otherServer));
  EXPECT_EQ(-1, tie.setProperties(list));
  EXPECT_TRUE(tie_test::EchoesThrough(client, "still served"));

  // The local side ends; the tie goes idle and takes the next connection.
  closesocket(client);
  ASSERT_TRUE(Eventually([&] { return !tie.isActive(); }));
  EXPECT_TRUE(tie.isRunning());
  ASSERT_EQ(0, tie.setSocket(otherServer));
  ASSERT_EQ(0, tie.open());
  ASSERT_EQ(0, tie.restart());
  EXPECT_TRUE(tie_test::EchoesThrough(otherClient, "second connection"));

  EXPECT_EQ(0, tie.close());
  EXPECT_FALSE(tie.isRunning());
  EXPECT_TRUE(tie_test::SeesEnd(otherClient)) << "closing the tie closes its local connection";
  closesocket(otherClient);
}

// A pooled tie whose local connection ended keeps its tunnel running and serves the next
// connection of the same codec set, under a new name and with fresh statistics.
TEST(TieServe, APooledTieServesTheNextConnection) {
  tie_test::EchoServer gateway;
  UAutoRefPtr<UTiePoolManager> pools(new UTiePoolManager());
  const UPropertyList list = tie_test::EchoTieList(gateway.port);

  SOCKET client, server;
  vemto_test::ConnectedPair(AF_INET, &client, &server);
  IUTie* tie = pools->getTie(0, list, u"");
  ASSERT_NE(nullptr, tie);
  ASSERT_EQ(0, tie->setSocket(server));
  ASSERT_EQ(0, tie->open());
  ASSERT_EQ(0, tie->restart());
  ASSERT_TRUE(tie_test::EchoesThrough(client, "first"));
  const CString firstName = tie->getName();
  // The local application goes away with a reset: the pass ends at once and leaves the tunnel
  // side without an error. (An orderly close runs until the gateway closes too, and the socket
  // then reports that close as its last error, which keeps the tie out of the pool's hands.)
  const linger abort = {1, 0};
  ASSERT_EQ(0, setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort));
  closesocket(client);
  ASSERT_TRUE(Eventually([&] { return !tie->isActive(); }));
  ASSERT_TRUE(pools->releaseTie(tie));
  ASSERT_EQ(0, tie->getChannelError(U_TIE_TUNNEL_SIDE)) << tie->getChannelErrorText(U_TIE_TUNNEL_SIDE);

  IUTie* again = pools->getTie(0, list, u"");
  EXPECT_EQ(tie, again);
  EXPECT_EQ(2, UTiePoolManager::checkInstance(again)->getReuseCount());
  EXPECT_NE(firstName, again->getName());
  ULONGLONG topRead = 1, topWritten = 1;
  again->getTraffic(&topRead, &topWritten, nullptr, nullptr);
  EXPECT_EQ(0u, topRead + topWritten) << "statistics start afresh";

  vemto_test::ConnectedPair(AF_INET, &client, &server);
  ASSERT_EQ(0, again->setSocket(server));
  ASSERT_EQ(0, again->open());
  ASSERT_EQ(0, again->restart());
  EXPECT_TRUE(tie_test::EchoesThrough(client, "second, through the same tie"));
  pools->clear();
  EXPECT_TRUE(tie_test::SeesEnd(client));
  closesocket(client);
}

}  // namespace
