// The socket channel resolving through the host's name cache, with names from a hosts file of
// the test's own: the path a gateway name with several addresses takes in the service.
#include <gtest/gtest.h>

#include <string>

#include "base/recording_log.h"
#include "channel/event_handler.h"
#include "channel/socket_channel.h"
#include "net/overlapped_io_socket.h"
#include "platform/testing/test_hosts.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"
#include "tunnel/dns_cache.h"
#include "tunnel/dns_cache_test_util.h"

namespace {

std::string Offered(CacheHandler& handler, DWORD index) {
  CString address;
  if (uEventHandlerResolveHostName(&handler, u"gw.two.test", index, &address) != 0) return "none";
  return vemto_platform::Utf16ToUtf8(address);
}

// A listener on one loopback address (127.0.0.0/8 is all local) at an ephemeral port.
SOCKET ListenOn(const std::string& address, USHORT* port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_NE(INVALID_SOCKET, s);
  sockaddr_in in = {};
  in.sin_family = AF_INET;
  EXPECT_EQ(1, inet_pton(AF_INET, address.c_str(), &in.sin_addr));
  EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&in), sizeof in)) << WSAGetLastError();
  EXPECT_EQ(0, listen(s, SOMAXCONN)) << WSAGetLastError();
  int length = sizeof in;
  EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&in), &length));
  *port = ntohs(in.sin_port);
  return s;
}

TEST(SocketChannelThroughHostsFile, FirstAddressRefusedThenTheSecondCarriesDataAndIsPreferred) {
  vemto_platform::TestHostsFile hosts("127.0.0.2 gw.two.test\n127.0.0.3 gw.two.test\n");
  if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  // The resolver may sort the two; whichever it offers second is the one that answers, and
  // nothing listens on the first at that port, so its connect is refused.
  std::string first, second;
  {
    CacheHandler probe;
    first = Offered(probe, 0);
    second = Offered(probe, 1);
  }
  ASSERT_NE("none", second) << "both addresses of the file are offered";
  ASSERT_NE(first, second);
  USHORT port = 0;
  SOCKET listener = ListenOn(second, &port);

  for (bool overlapped : {false, true}) {
    SCOPED_TRACE(overlapped ? "overlapped" : "blocking");
    CacheHandler handler;

    URecordingLog log(48);
    UOverlappedIOSocket overlappedSocket;
    USocketEx blockingSocket;
    USocketChannel channel(overlapped ? static_cast<USocketBlocking*>(&overlappedSocket) : &blockingSocket);
    channel.setEventHandler(&handler);
    UPropertyList list;
    list.setProperty(u"TunnelHost", CString(u"gw.two.test"));
    list.setProperty(u"TunnelPort", static_cast<DWORD>(port));
    ASSERT_EQ(0, channel.setProperties(&list));
    ASSERT_EQ(0, channel.Open());
    EXPECT_TRUE(log.contains("Retry with next IP address"));
    SOCKET accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, accepted);
    EXPECT_EQ(4, channel.Write(reinterpret_cast<const BYTE*>("ping"), 0, 4));
    char buffer[4];
    ASSERT_TRUE(vemto_test::ReadAll(accepted, buffer, 4));
    EXPECT_EQ("ping", std::string(buffer, 4));
    closesocket(accepted);
    channel.Close();

    // The address that worked is offered first from now on, so the next open needs no retry.
    EXPECT_EQ(second, Offered(handler, 0));
    URecordingLog again(48);
    ASSERT_EQ(0, channel.Open());
    EXPECT_FALSE(again.contains("Retry with next IP address"));
    accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, accepted);
    closesocket(accepted);
    channel.Close();
  }
  closesocket(listener);
}

}  // namespace
