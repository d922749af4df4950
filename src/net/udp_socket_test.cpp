// UUDPSocket against loopback datagram sockets made with the platform's calls.
#include "net/udp_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/syscall_faults.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"

namespace {

// A datagram socket bound to the family's loopback at an ephemeral port.
struct Endpoint {
  // Binds to port 0 so the system picks a free port, then reads it back with getsockname.
  // sockaddr_in6 serves as storage for either family, and sin6_port is read for IPv4 too because
  // sin_port and sin6_port share their offset.
  explicit Endpoint(int family = AF_INET) {
    s = socket(family, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in6 address;
    int length = vemto_test::LoopbackAddress(family, 0, &address);
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&address), length));
    length = sizeof address;
    EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&address), &length));
    port = ntohs(address.sin6_port);
    this->family = family;
  }
  ~Endpoint() { closesocket(s); }
  void SendTo(USHORT to, const std::string& bytes) {
    sockaddr_in6 address;
    const int length = vemto_test::LoopbackAddress(family, to, &address);
    // ASSERT_EQ in a void helper only returns from SendTo, so a short send fails the test while
    // the caller carries on.
    ASSERT_EQ(static_cast<int>(bytes.size()),
              sendto(s, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&address), length));
  }
  std::string Receive() {
    char buffer[2048];
    // A failed recv becomes the text "<error>", so a comparison with the expected text fails
    // visibly. A datagram longer than 2048 bytes would come back cut.
    const int n = recv(s, buffer, sizeof buffer, 0);
    return n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string("<error>");
  }
  SOCKET s;
  USHORT port;
  int family;
};

// Returns a socket's bound port in host byte order. It can also return the socket's address
// family, which shows which family the socket was created in.
USHORT LocalPort(SOCKET s, int* family = nullptr) {
  sockaddr_in6 address;
  int length = sizeof address;
  EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&address), &length));
  if (family) *family = address.sin6_family;
  return ntohs(address.sin6_port);
}

// Waits until a datagram is there (the loopback delivers at once, but not within the call).
void AwaitDatagram(UUDPSocket& u) { ASSERT_EQ(1, u.isAvailable(5000)); }

// Each case leaves either the port or the host unset. send must throw with a text naming the
// missing part, and the log must record the host and port of the first case.
TEST(UUDPSocket, PeerMustBeKnownBeforeASend) {
  URecordingLog log(1);
  struct Case {
    const char16_t* host;
    USHORT port;
    const char* text;
  } cases[] = {{u"127.0.0.1", 0, "port is unknown"}, {u"", 5000, "address is unknown"}};
  for (const auto& c : cases) {
    UUDPSocket u;
    u.setPeerHost(c.host);
    u.setPeerPort(c.port);
    try {
      u.send("x", 1);
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const UException& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << e.what();
    }
  }
  EXPECT_TRUE(log.contains("host, port), 127.0.0.1, 0"));
}

TEST(UUDPSocket, SendsToThePeerAndReceivesItsAnswers) {
  Endpoint peer;
  UUDPSocket u;
  u.setPeerHost(u"127.0.0.1");
  u.setPeerPort(peer.port);
  // The empty send returns 0 and puts nothing on the wire; otherwise peer.Receive would see an
  // empty datagram before "hello".
  EXPECT_EQ(0, u.send("", 0));
  EXPECT_EQ(5, u.write("hello"));
  EXPECT_EQ("hello", peer.Receive());

  // Three datagrams arrive from the peer's resolved port, in order: ten bytes, zero bytes and
  // three bytes.
  peer.SendTo(LocalPort(u.getHandle()), "0123456789");
  peer.SendTo(LocalPort(u.getHandle()), "");
  peer.SendTo(LocalPort(u.getHandle()), "abc");
  char buffer[4];
  int error = -1;
  AwaitDatagram(u);
  // The 10-byte datagram lands in a 4-byte buffer and receiveEx returns 4 with WSAEMSGSIZE. Its
  // other six bytes are lost, since the next read finds the empty datagram rather than "4567".
  EXPECT_EQ(4, u.receiveEx(buffer, sizeof buffer, &error));  // cut to the buffer, the rest gone
  EXPECT_EQ(WSAEMSGSIZE, error);
  EXPECT_EQ(0, memcmp(buffer, "0123", 4));
  AwaitDatagram(u);
  // An empty datagram comes back as -2, which keeps it apart from 0 (dropped or nothing there) and
  // -1 (error).
  EXPECT_EQ(-2, u.receiveEx(buffer, sizeof buffer, &error));  // the empty datagram
  AwaitDatagram(u);
  EXPECT_EQ(std::u16string(u"abc"), std::u16string(static_cast<LPCWSTR>(u.receiveString(100))));

  // Another peer set now changes nothing until close: the first stays resolved.
  Endpoint other;
  // Only the port changes here. The send still reaches the first peer because the resolution made
  // by the first send is kept until close.
  u.setPeerPort(other.port);
  EXPECT_EQ(3, u.send("abc", 3));
  EXPECT_EQ("abc", peer.Receive());
  // close drops the socket together with its resolved peer, so the next send resolves the current
  // host and port again and reaches other.
  EXPECT_EQ(0, u.close());
  EXPECT_EQ(2, u.send("ok", 2));  // resolved again after close
  EXPECT_EQ("ok", other.Receive());
}

// Runs twice: first with the peer's exact port, then with the peer port reset to 0 after
// resolving. Each time a stranger on the same loopback address sends before the peer does.
TEST(UUDPSocket, DatagramsFromOtherPortsOfThePeerAreDropped) {
  URecordingLog log(80);
  Endpoint peer, stranger;
  for (bool anyPort : {false, true}) {
    UUDPSocket u;
    u.setPeerHost(u"127.0.0.1");
    u.setPeerPort(peer.port);
    ASSERT_EQ(2, u.send("hi", 2));
    EXPECT_EQ("hi", peer.Receive());
    // The peer stays resolved; a port of 0 takes its datagrams from any port.
    if (anyPort) u.setPeerPort(0);
    const USHORT mine = LocalPort(u.getHandle());
    stranger.SendTo(mine, "stranger");
    peer.SendTo(mine, "peer");
    char buffer[16];
    int error = -1;
    AwaitDatagram(u);
    // With the exact port, the stranger's datagram is read and thrown away: the result is 0, error
    // is 0 and "UDP packet discarded" is logged. With port 0 its 8 bytes are returned.
    const int first = u.receiveEx(buffer, sizeof buffer, &error);
    if (anyPort) {
      EXPECT_EQ(8, first);  // every port of the peer's family is taken
    } else {
      EXPECT_EQ(0, first);  // dropped, and gone
      EXPECT_EQ(0, error);
      EXPECT_TRUE(log.contains("UDP packet discarded"));
    }
    // In both runs the peer's datagram comes next, so a dropped datagram is not held back.
    AwaitDatagram(u);
    EXPECT_EQ(4, u.receiveEx(buffer, sizeof buffer, &error));
    EXPECT_EQ(0, memcmp(buffer, "peer", 4));
  }
}

// A recv failure must come back as -1 with an error code, not as a dropped datagram (0). The
// socket is made non-blocking so that an empty queue returns at once.
TEST(UUDPSocket, AFailedReceiveIsNoForeignDatagram) {
  Endpoint peer;
  UUDPSocket u;
  u.setPeerHost(u"127.0.0.1");
  u.setPeerPort(peer.port);
  ASSERT_EQ(1, u.send("x", 1));
  ULONG on = 1;
  ASSERT_EQ(0, ioctlsocket(u.getHandle(), FIONBIO, &on));
  char buffer[8];
  int error = -1;
  EXPECT_EQ(0, u.receiveEx(buffer, sizeof buffer, &error));  // nothing there yet
  EXPECT_EQ(WSAEWOULDBLOCK, error);
  vemto_platform::SysCallFaults faults;
  // The first recvmsg is made to fail with ECONNREFUSED. receiveEx reports this as WSAECONNRESET,
  // both in error and in getErrorCode.
  faults.FailNth(vemto_platform::SysCall::kRecvMsg, 1, ECONNREFUSED);
  EXPECT_EQ(-1, u.receiveEx(buffer, sizeof buffer, &error));
  EXPECT_EQ(WSAECONNRESET, error);
  EXPECT_EQ(WSAECONNRESET, u.getErrorCode());
}

// Setting a local host and port only marks a bind as pending. The first send creates the socket,
// binds it in the peer's family and clears the mark.
TEST(UUDPSocket, LocalAddressIsBoundFirstInThePeersFamily) {
  Endpoint peer6(AF_INET6);
  UUDPSocket u;
  u.setPeerHost(u"::1");
  u.setPeerPort(peer6.port);
  u.setLocalHost(u"::1");
  u.setLocalPort(0);
  EXPECT_EQ(1, u.m_bindPending);
  ASSERT_EQ(4, u.send("v6v6", 4));
  EXPECT_EQ(0, u.m_bindPending);
  int family = 0;
  LocalPort(u.m_socket, &family);
  EXPECT_EQ(AF_INET6, family);
  EXPECT_EQ("v6v6", peer6.Receive());

  // The local address is looked up in the peer's family only.
  UUDPSocket mixed;
  mixed.setPeerHost(u"127.0.0.1");
  mixed.setPeerPort(peer6.port);
  mixed.setLocalHost(u"::1");
  EXPECT_THROW(mixed.send("x", 1), UException);
  EXPECT_EQ(1, mixed.m_bindPending);
}

// taken holds the local port, so the first bind fails. It lives on the heap so it can be closed
// partway through, after which the next send retries the bind and gets that very port.
TEST(UUDPSocket, AFailedBindStaysPendingAndIsTriedAgain) {
  Endpoint peer;
  auto* taken = new Endpoint;
  UUDPSocket u;
  u.setPeerHost(u"127.0.0.1");
  u.setPeerPort(peer.port);
  u.setLocalHost(u"127.0.0.1");
  u.setLocalPort(taken->port);
  try {
    u.send("x", 1);
    ADD_FAILURE() << "the bind should fail";
  } catch (const UException& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find(" bind failed(res, error")) << e.what();
  }
  EXPECT_EQ(1, u.m_bindPending);
  const USHORT port = taken->port;
  delete taken;
  ASSERT_EQ(1, u.send("y", 1));
  EXPECT_EQ(0, u.m_bindPending);
  EXPECT_EQ(port, LocalPort(u.m_socket));
  EXPECT_EQ("y", peer.Receive());
}

// connect resolves and connects the socket at once. A datagram from the peer's port is then read
// with receive, and close clears the connected mark.
TEST(UUDPSocket, ConnectedSocketTakesWhatItIsSent) {
  Endpoint peer;
  UUDPSocket u;
  u.setPeerHost(u"127.0.0.1");
  u.setPeerPort(peer.port);
  ASSERT_EQ(0, u.connect());
  EXPECT_EQ(1, u.m_connected);
  peer.SendTo(LocalPort(u.m_socket), "direct");
  char buffer[16];
  AwaitDatagram(u);
  EXPECT_EQ(6, u.receive(buffer, sizeof buffer));
  EXPECT_EQ(0, u.close());
  EXPECT_EQ(0, u.m_connected);
}

// Before any socket exists, isAvailable returns -1 and close returns 0. A second close adds
// exactly one log line, its exit record with result 0.
TEST(UUDPSocket, NeverMadeAndClosedTwice) {
  URecordingLog log(80);
  UUDPSocket u;
  EXPECT_EQ(-1, u.isAvailable(0));  // no socket to ask
  EXPECT_EQ(0, u.close());
  const size_t before = log.lines.size();
  EXPECT_EQ(0, u.close());
  ASSERT_EQ(before + 1, log.lines.size());
  EXPECT_NE(std::string::npos, log.lines.back().find("exit, 0"));
}

}  // namespace
