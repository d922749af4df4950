// The TCP socket channel on real loopback sockets.
#include "channel/socket_channel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "net/overlapped_io_socket.h"
#include "platform/syscall_faults.h"
#include "platform/testing/test_sockets.h"

namespace {

// Answers name resolution from a table and records the preferred address.
class ResolverHandler : public IUEventHandler {
 public:
  // For a resolution event, number is the index of the address wanted and c1 points to the CString
  // to fill; an index past the table gets a nonzero code instead of an address.
  int HandleEvent(UEventType type, DWORD number, void* c1, void*, LPCWSTR) override {
    if (type == EVENT_RESOLVE_HOST_NAME) {
      if (number >= addresses.size()) return 5;
      *static_cast<CString*>(c1) = CString(addresses[number].c_str());
      return 0;
    }
    if (type == EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME) {
      preferred = static_cast<LPCWSTR>(c1);
      return 0;
    }
    return 3;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
  std::vector<std::string> addresses;
  CString preferred;
};

// A listener on 127.0.0.1 and a port on which nothing listens.
struct Peer {
  // deadPort was bound by a listener that is closed at once, so nothing listens on it and a
  // connect there fails.
  Peer() {
    listener = vemto_test::Listen(AF_INET, &port);
    SOCKET spare = vemto_test::Listen(AF_INET, &deadPort);
    closesocket(spare);
  }
  ~Peer() {
    if (accepted != INVALID_SOCKET) closesocket(accepted);
    closesocket(listener);
  }
  // Only one accepted connection is held; an earlier one is closed first.
  SOCKET accept() {
    if (accepted != INVALID_SOCKET) closesocket(accepted);
    accepted = ::accept(listener, nullptr, nullptr);
    return accepted;
  }
  // Closing with unread bytes makes the kernel answer with a reset.
  void reset() {
    closesocket(accepted);
    accepted = INVALID_SOCKET;
  }
  SOCKET listener = INVALID_SOCKET;
  SOCKET accepted = INVALID_SOCKET;
  USHORT port = 0;
  USHORT deadPort = 0;
};

// ASSERT_EQ inside a void helper returns only from the helper, so the calling test goes on after a
// failure here.
void target(USocketChannel& channel, const char* host, USHORT port) {
  UPropertyList list;
  list.setProperty(u"TunnelHost", CString(host));
  list.setProperty(u"TunnelPort", static_cast<DWORD>(port));
  ASSERT_EQ(0, channel.setProperties(&list));
}

// The channel opened to the peer's listener, and the peer's side accepted.
void openToPeer(USocketChannel& channel, Peer& peer) {
  target(channel, "127.0.0.1", peer.port);
  ASSERT_EQ(0, channel.Open());
  ASSERT_NE(INVALID_SOCKET, peer.accept());
}

// With no event handler, the host text is connected to as given; the refused case must fail Open
// with -1, log the failure and report 1232.
TEST(SocketChannelTest, WithoutHandlerConnectsToTheHostText) {
  Peer peer;
  USocketEx socket;
  USocketChannel channel(&socket);
  openToPeer(channel, peer);
  EXPECT_EQ(1, channel.isOpened());
  EXPECT_EQ(5, channel.Write(reinterpret_cast<const BYTE*>("hello"), 0, 5));
  char buf[8];
  ASSERT_TRUE(vemto_test::ReadAll(peer.accepted, buf, 5));
  EXPECT_EQ("hello", std::string(buf, 5));

  // The log records lines only while in scope, so the failure message must be checked before it
  // ends.
  URecordingLog log(2);
  USocketEx other;
  USocketChannel refused(&other);
  target(refused, "127.0.0.1", peer.deadPort);
  EXPECT_EQ(-1, refused.Open());
  EXPECT_TRUE(log.contains("Failed to open socket channel to 127.0.0.1"));
  EXPECT_EQ(1232, refused.getLastError());
}

// Each socket kind must fail on the first address, log the retry, connect to the second and report
// that second address as preferred.
TEST(SocketChannelTest, RetriesTheNextAddressAndPrefersIt) {
  for (bool overlapped : {false, true}) {
    SCOPED_TRACE(overlapped ? "overlapped" : "blocking");
    URecordingLog log(48);
    Peer peer;
    ResolverHandler handler;
    // 127.0.0.2 answers on the loopback but nothing listens there on this port.
    handler.addresses = {"127.0.0.2", "127.0.0.1"};
    UOverlappedIOSocket overlappedSocket;
    USocketEx blockingSocket;
    // The cast gives both arms of the conditional the same pointer type.
    USocketChannel channel(overlapped ? static_cast<USocketBlocking*>(&overlappedSocket) : &blockingSocket);
    channel.setEventHandler(&handler);
    target(channel, "gw.vemto.test", peer.port);
    ASSERT_EQ(0, channel.Open());
    EXPECT_TRUE(log.contains("Retry with next IP address"));
    EXPECT_EQ(CString(u"127.0.0.1"), handler.preferred);
    ASSERT_NE(INVALID_SOCKET, peer.accept());
    EXPECT_EQ(3, channel.Write(reinterpret_cast<const BYTE*>("abc"), 0, 3));
    char buf[3];
    ASSERT_TRUE(vemto_test::ReadAll(peer.accepted, buf, 3));
  }
}

// The same channel is opened twice: once with only unreachable addresses, which must give 1232 and
// its text, and once with an empty table, which must give 11001.
TEST(SocketChannelTest, EveryAddressFailingReportsTheConnectFailure) {
  Peer peer;
  ResolverHandler handler;
  handler.addresses = {"127.0.0.2", "127.0.0.3"};
  USocketEx socket;
  USocketChannel channel(&socket);
  channel.setEventHandler(&handler);
  target(channel, "gw.vemto.test", peer.deadPort);
  EXPECT_EQ(-1, channel.Open());
  EXPECT_EQ(1232, channel.getLastError()) << "unreachable, not an unknown name";
  EXPECT_EQ(CString(u"The network location cannot be reached."), channel.getLastErrorText());

  handler.addresses.clear();
  EXPECT_EQ(-1, channel.Open());
  EXPECT_EQ(11001, channel.getLastError()) << "a name with no address at all is unknown";
}

// The same socket object must be reused after the peer resets: isOpened detects the reset, and
// Open then connects anew.
TEST(SocketChannelTest, ResetPeerClosesAndOpenConnectsAnew) {
  Peer peer;
  USocketEx socket;
  USocketChannel channel(&socket);
  openToPeer(channel, peer);
  EXPECT_EQ(0, channel.Open()) << "open with its peer there: nothing touched";
  ASSERT_EQ(6, channel.Write(reinterpret_cast<const BYTE*>("unread"), 0, 6));
  // Gives the unread bytes time to reach the peer, so that its close meets unread data.
  Sleep(20);
  peer.reset();
  // Polls for at most 200 × 5 ms = 1 s until the channel notices the reset.
  for (int i = 0; i < 200 && channel.isOpened(); ++i) Sleep(5);
  EXPECT_EQ(0, channel.isOpened());
  ASSERT_EQ(0, channel.Open());
  ASSERT_NE(INVALID_SOCKET, peer.accept());
  EXPECT_EQ(2, channel.Write(reinterpret_cast<const BYTE*>("ok"), 0, 2));
}

// A write on an overlapped socket whose sends have completed, with and without the
// system-call seam making the n-th send short or interrupted.
TEST(SocketChannelTest, OverlappedWriteCounters) {
  // Fault 1 makes the first send fail with EINTR, and fault 2 makes the first send short; in every
  // case all 10 bytes must arrive and be counted once.
  struct Case {
    const char* name;
    int fault;  // 0 none, 1 EINTR, 2 short
  } cases[] = {{"plain", 0}, {"EINTR on the send", 1}, {"short send", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    UOverlappedIOSocket socket;
    USocketChannel channel(&socket);
    openToPeer(channel, peer);
    UAutoRefPtr<UStatsChannel> before = channel.getStats();
    {
      // The seam is active only in this block and ends before the counters are compared.
      vemto_platform::SysCallFaults faults;
      if (c.fault == 1) faults.FailNth(vemto_platform::SysCall::kSend, 1, EINTR);
      if (c.fault == 2) faults.ShortNth(vemto_platform::SysCall::kSend, 1, 3);
      EXPECT_EQ(10, channel.Write(reinterpret_cast<const BYTE*>("0123456789"), 0, 10));
      char buf[10];
      ASSERT_TRUE(vemto_test::ReadAll(peer.accepted, buf, 10));
      EXPECT_EQ("0123456789", std::string(buf, 10));
      // An injected fault needs at least one more send for the rest of the bytes.
      EXPECT_GE(faults.Calls(vemto_platform::SysCall::kSend), c.fault ? 2 : 1) << "the fault was met and the rest sent";
    }
    // Waits up to 500 × 2 ms = 1 s for the overlapped sends to drain, so that the outgoing buffer
    // counter reads 0.
    for (int i = 0; i < 500 && channel.getUnsentBytes() != 0; ++i) Sleep(2);
    UAutoRefPtr<UStatsChannel> after = channel.getStats();
    // The counters are cumulative since the channel was built, so only the difference from before
    // the write is compared.
    EXPECT_EQ(10u, after->stats.egress_in.m_value - before->stats.egress_in.m_value);
    EXPECT_EQ(10u, after->stats.egress_out.m_value - before->stats.egress_out.m_value);
    EXPECT_EQ(0u, after->stats.egress_out_buffer.m_value);
  }
}

// The zero-length read still counts as a read, giving 2 reads in and out but only 4 bytes; after
// the peer closes, Read must return -2.
TEST(SocketChannelTest, ReadCountsAndShutdown) {
  Peer peer;
  USocketEx socket;
  USocketChannel channel(&socket);
  openToPeer(channel, peer);
  ASSERT_EQ(4, send(peer.accepted, "data", 4, 0));
  BYTE buf[16];
  EXPECT_EQ(4, channel.Read(buf, 16));
  EXPECT_EQ(0, channel.Read(buf, 0)) << "a read of 0 bytes";
  EXPECT_EQ(2u, channel.statsFilter().ingress_in_count.m_value);
  EXPECT_EQ(2u, channel.statsFilter().ingress_out_count.m_value);
  EXPECT_EQ(4u, channel.statsFilter().ingress_in.m_value);
  closesocket(peer.accepted);
  peer.accepted = INVALID_SOCKET;
  EXPECT_EQ(-2, channel.Read(buf, 16));
}

// A proxy host with a nonzero port replaces the reported tunnel target; a port of 0, a missing
// port or an empty proxy host keeps gw:443.
TEST(SocketChannelTest, PropertiesAndNoSocket) {
  struct Case {
    const char* proxyHost;
    const char* proxyPort;
    const char* host;
    int port;
  } cases[] = {{"proxy", "3128", "proxy", 3128}, {"proxy", "0", "gw", 443}, {"proxy", nullptr, "gw", 443},
               {"", "3128", "gw", 443}};
  for (const Case& c : cases) {
    USocketEx socket;
    USocketChannel channel(&socket);
    UPropertyList list;
    list.setProperty(u"TunnelHost", u"gw");
    list.setProperty(u"TunnelPort", u"443");
    list.setProperty(u"ProxyHost", CString(c.proxyHost));
    if (c.proxyPort) list.setProperty(u"ProxyPort", CString(c.proxyPort));
    channel.setProperties(&list);
    UPropertyList out;
    EXPECT_EQ(0, channel.getProperties(&out));
    EXPECT_EQ(CString(c.host), out.getProperty(u"TunnelHost"));
    EXPECT_EQ(c.port, out.getProperty(u"TunnelPort", 0));
    EXPECT_EQ(CString(u"TCP"), out.getProperty(u"TunnelTransportProto"));
  }
  // Without a socket object, every call that needs one fails with -1 or reports closed, and
  // setTransport throws in any case.
  USocketChannel none(nullptr);
  UPropertyList list;
  EXPECT_EQ(-1, none.setProperties(&list));
  EXPECT_EQ(-1, none.getProperties(&list));
  EXPECT_EQ(-1, none.Open());
  EXPECT_EQ(0, none.isOpened());
  EXPECT_THROW(none.setTransport(nullptr), UException);
}

}  // namespace
