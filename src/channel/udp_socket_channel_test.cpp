// The UDP socket channel against a datagram peer on loopback.
#include "channel/udp_socket_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/event_handler.h"
#include "platform/testing/test_sockets.h"

namespace {

// Resolves by echoing the requested host back as the address, and only for index 0, so Open sees
// exactly one candidate; other events get 3.
class LiteralResolver : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD number, void* c1, void*, LPCWSTR host) override {
    if (type == EVENT_RESOLVE_HOST_NAME) {
      if (number > 0) return 5;
      *static_cast<CString*>(c1) = CString(host);
      return 0;
    }
    return 3;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
};

// A datagram peer on 127.0.0.1 that the channel sends to.
struct UdpPeer {
  UdpPeer() {
    // Binding loopback port 0 lets the system pick a free port, which getsockname then reads back.
    s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in6 a;
    int length = vemto_test::LoopbackAddress(AF_INET, 0, &a);
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), length));
    length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~UdpPeer() { closesocket(s); }
  // Takes one datagram and answers with `reply` to its sender.
  std::string Answer(const std::string& reply) {
    char buffer[2048];
    sockaddr_in6 from;
    int fromLength = sizeof from;
    const int n = recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    EXPECT_GE(n, 0);
    EXPECT_EQ(static_cast<int>(reply.size()),
              sendto(s, reply.data(), static_cast<int>(reply.size()), 0, reinterpret_cast<sockaddr*>(&from), fromLength));
    return n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  SOCKET s = INVALID_SOCKET;
  USHORT port = 0;
};

// resolver is declared before channel, so it is built first and destroyed after it, outliving the
// channel that points to it.
struct Opened {
  explicit Opened(USHORT port) {
    UPropertyList list;
    list.setProperty(u"TunnelHost", u"127.0.0.1");
    list.setProperty(u"TunnelPort", static_cast<DWORD>(port));
    channel.setProperties(&list);
    channel.setEventHandler(&resolver);
    EXPECT_EQ(0, channel.Open());
  }
  LiteralResolver resolver;
  UUDPSocketChannel channel;
};

int ReadWithin(UUDPSocketChannel& c, BYTE* buffer, int length) {
  // isAvailable waits up to 5 s and performs the receive, so the Read that follows only copies
  // from the buffer.
  EXPECT_GT(c.isAvailable(5000), 0);
  return c.Read(buffer, length);
}

TEST(UdpSocketChannel, DatagramHandedOutInPiecesWithOneReceive) {
  UdpPeer peer;
  Opened o(peer.port);
  const std::string hello = "ping";
  // The peer learns the channel's address from this datagram and answers with 1500 bytes.
  ASSERT_EQ(4, o.channel.Write(reinterpret_cast<const BYTE*>(hello.data()), 0, 4));
  EXPECT_EQ("ping", peer.Answer(std::string(1500, 'x')));
  std::vector<BYTE> buffer(20000);
  EXPECT_EQ(1000, ReadWithin(o.channel, buffer.data(), 1000));
  EXPECT_EQ(500, o.channel.Read(buffer.data(), 1000));  // from the buffer, no socket call
  const UStatsDataFilter& st = o.channel.statsFilter();
  // Both reads came from one received datagram.
  EXPECT_EQ(1u, st.ingress_in_packets.m_value);
  EXPECT_EQ(1500u, st.ingress_out.m_value);
  // With pending at 0 and nothing on the socket, Read returns 0 rather than an error.
  EXPECT_EQ(0, o.channel.Read(buffer.data(), 1000));  // nothing waiting
  // received starts at 1, so the check shows that getTraffic wrote 0: the channel counts its reads
  // only in the statistics record.
  ULONGLONG received = 1, sent = 0;
  o.channel.getTraffic(&received, &sent);
  EXPECT_EQ(0u, received);
  EXPECT_EQ(4u, sent);
}

TEST(UdpSocketChannel, LongDatagramCutToTheReceiveCapacity) {
  UdpPeer peer;
  Opened o(peer.port);
  ASSERT_EQ(1, o.channel.Write(reinterpret_cast<const BYTE*>("x"), 0, 1));
  // The peer's buffer takes 2048; it answers with a datagram longer than the channel's buffer.
  char buffer[16];
  sockaddr_in6 from;
  int fromLength = sizeof from;
  // Reads the one-byte probe to learn the channel's address.
  ASSERT_EQ(1, recvfrom(peer.s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength));
  const std::string big(12000, 'y');
  ASSERT_EQ(12000, sendto(peer.s, big.data(), 12000, 0, reinterpret_cast<sockaddr*>(&from), fromLength));
  std::vector<BYTE> in(20000);
  // Only 10000 of the 12000 bytes reach the buffer, and no later Read delivers the rest.
  EXPECT_EQ(10000, ReadWithin(o.channel, in.data(), 20000));
  EXPECT_EQ(0, o.channel.Read(in.data(), 20000));
}

TEST(UdpSocketChannel, CloseKeepsTheSocketAndOpenNeedsAHandler) {
  UdpPeer peer;
  Opened o(peer.port);
  const SOCKET s = o.channel.getReadSocket();
  ASSERT_NE(INVALID_SOCKET, s);
  // Close reports -1 yet leaves the socket handle and its peer in place.
  EXPECT_EQ(-1, o.channel.Close());
  EXPECT_EQ(0, o.channel.isOpened());
  EXPECT_EQ(s, o.channel.getReadSocket());
  EXPECT_EQ(2, o.channel.Write(reinterpret_cast<const BYTE*>("ok"), 0, 2));  // the socket still sends
  EXPECT_EQ("ok", peer.Answer(""));

  UUDPSocketChannel bare;
  UPropertyList list;
  list.setProperty(u"TunnelHost", u"127.0.0.1");
  list.setProperty(u"TunnelPort", static_cast<DWORD>(4433));
  bare.setProperties(&list);
  // Without a handler the resolution fails, even for a literal address.
  bare.setEventHandler(nullptr);
  EXPECT_EQ(-1, bare.Open());  // a literal address included
  UPropertyList out;
  // getProperties still reports what setProperties stored, with the port written as a decimal
  // string.
  bare.getProperties(&out);
  EXPECT_EQ(CString(u"UDP"), out.getProperty(u"TunnelTransportProto"));
  EXPECT_EQ(CString(u"4433"), out.getProperty(u"TunnelPort"));
}

}  // namespace
