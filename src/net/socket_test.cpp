// The stream socket objects against real loopback peers made with the platform's calls.
#include "net/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/clock.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"

namespace {

// gtest prints narrow text, so the object's UTF-16 error text is converted for failure messages.
std::string Narrow(const CString& text) { return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(text)); }

// A listener on the loopback of a family, accepting on demand.
class Peer {
 public:
  // Listen binds the loopback of the family and writes the port it got into port_; StalledConnect
  // passes a backlog of 0.
  explicit Peer(int family = AF_INET, int backlog = SOMAXCONN) { listener_ = vemto_test::Listen(family, &port_, backlog); }
  // The accepted socket is closed only when one is held, so a Peer that never accepted closes just
  // its listener.
  ~Peer() {
    if (accepted_ != INVALID_SOCKET) closesocket(accepted_);
    closesocket(listener_);
  }
  USHORT port() const { return port_; }
  // Blocks until a queued client is taken; the socket is kept for Send, Read and Close.
  SOCKET Accept() {
    accepted_ = accept(listener_, nullptr, nullptr);
    return accepted_;
  }
  // A failed ASSERT here returns only from Send; the test goes on with the failure recorded.
  void Send(const std::string& bytes) { ASSERT_EQ(static_cast<int>(bytes.size()), send(accepted_, bytes.data(), static_cast<int>(bytes.size()), 0)); }
  bool Read(char* buffer, size_t size) { return vemto_test::ReadAll(accepted_, buffer, size); }
  // Resetting to INVALID_SOCKET keeps the destructor from closing the same handle a second time.
  void Close() {
    closesocket(accepted_);
    accepted_ = INVALID_SOCKET;
  }

 private:
  SOCKET listener_;
  SOCKET accepted_ = INVALID_SOCKET;
  USHORT port_ = 0;
};

// A new USocketEx has no handle and shows the all-ones address text; shutdown and close on it
// answer 0, and zero-length calls queue and count nothing.
TEST(USocketBlocking, FreshObject) {
  USocketEx s;
  EXPECT_EQ(0, s.isOpened());
  EXPECT_EQ(INVALID_SOCKET, s.getHandle());
  EXPECT_STREQ("255.255.255.255", s.getIP());
  EXPECT_EQ(nullptr, s.getReadEvent());
  EXPECT_EQ(nullptr, s.getWriteEvent());
  EXPECT_EQ(0, s.shutdown(SD_BOTH));
  EXPECT_EQ(0, s.close(TRUE));
  const SocketStats* stats = s.getStats();
  EXPECT_EQ(0u, stats->bytesQueued + stats->bytesSent + stats->bytesReceived + stats->bytesDelivered);
  char c;
  EXPECT_EQ(0, s.receive(&c, 0));  // a size of 0 touches nothing
  EXPECT_EQ(0, s.send("x", 0));
  EXPECT_EQ(0u, s.getStats()->bytesQueued);
}

// A timeout of -1 picks USocketBlocking, whose connect is then given 0; other values make a
// USocketEx and pass the timeout. ip is what getIP should report; IPv6 peers report the all-ones
// text.
struct ConnectCase {
  const char16_t* host;
  int family;
  int timeout;  // for USocketEx::connect; -1: the blocking object
  const char* ip;
};

class Connects : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(Connects, MoveDataAndCountIt) {
  const ConnectCase& c = GetParam();
  Peer peer(c.family);
  // Both kinds are driven through the USocketBlocking pointer, so the same calls test each of
  // them.
  std::unique_ptr<USocketBlocking> s(c.timeout < 0 ? new USocketBlocking : new USocketEx);
  s->setHost(c.host);
  s->setPort(peer.port());
  ASSERT_EQ(0, s->connect(c.timeout < 0 ? 0 : c.timeout)) << Narrow(s->getErrorText());
  EXPECT_STREQ(c.ip, s->getIP());
  const SOCKET handle = s->getHandle();
  // Open already: nothing changes, no socket is lost.
  EXPECT_EQ(0, s->connect(c.timeout < 0 ? 0 : c.timeout));
  EXPECT_EQ(handle, s->getHandle());
  // The listener queued the connection during connect, so accepting only now still works.
  ASSERT_NE(INVALID_SOCKET, peer.Accept());
  int nodelay = 0, length = sizeof nodelay;
  // connect is expected to have turned Nagle's delay off (TCP_NODELAY 1) on the handle.
  ASSERT_EQ(0, getsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &length));
  EXPECT_EQ(1, nodelay);

  EXPECT_EQ(6, s->send("abcdef", 6));
  EXPECT_EQ(0u, s->getUnsentBytes());
  char sent[6];
  ASSERT_TRUE(peer.Read(sent, 6));  // unread, the peer's close would be a reset
  EXPECT_EQ(0, memcmp(sent, "abcdef", 6));
  peer.Send("0123456789");
  char buffer[16];
  int got = 0;
  // One receive may return only part of what the peer sent, so bytes are gathered until all 10 are
  // in.
  while (got < 10) {
    const int n = s->receive(buffer + got, sizeof buffer - got);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(0, memcmp(buffer, "0123456789", 10));
  const SocketStats* stats = s->getStats();
  // Queued and sent count the send side, received and delivered the receive side; here each pair
  // is equal because nothing is held back.
  EXPECT_EQ(6u, stats->bytesQueued);
  EXPECT_EQ(6u, stats->bytesSent);
  EXPECT_EQ(10u, stats->bytesReceived);
  EXPECT_EQ(10u, stats->bytesDelivered);

  peer.Close();
  // Once the peer has closed, receive answers -2 and records WSAESHUTDOWN rather than 0.
  EXPECT_EQ(-2, s->receive(buffer, sizeof buffer));
  EXPECT_EQ(WSAESHUTDOWN, s->getErrorCode());
  EXPECT_EQ(0, s->close(FALSE));
  EXPECT_EQ(0, s->isOpened());
  EXPECT_EQ(6u, s->getStats()->bytesQueued);  // counters outlive the connection
}

// Five cases: the blocking object over IPv4 and IPv6, and USocketEx with timeouts 0, 5 and 3600,
// the last being the largest one accepted.
INSTANTIATE_TEST_SUITE_P(
    HostsAndKinds, Connects,
    ::testing::Values(ConnectCase{u"127.0.0.1", AF_INET, -1, "127.0.0.1"}, ConnectCase{u"::1", AF_INET6, -1, "255.255.255.255"},
                      ConnectCase{u"127.0.0.1", AF_INET, 0, "127.0.0.1"}, ConnectCase{u"127.0.0.1", AF_INET, 5, "127.0.0.1"},
                      ConnectCase{u"::1", AF_INET6, 3600, "255.255.255.255"}));

// Each failure must answer -1, leave the object closed with the all-ones address, and log a line
// that tells the blocking path ("::connect failed") from the timed one ("Failed to connect").
TEST(USocketBlocking, ConnectFailuresSayWhy) {
  URecordingLog log(1);
  USHORT closedPort;
  // The listener is made and closed at once, so its port is free and a connect to it is refused.
  closesocket(vemto_test::Listen(AF_INET, &closedPort));
  struct Case {
    const char16_t* host;
    int timeout;
    LONG error;
    const char* record;
  } cases[] = {
      {u"host.invalid", -1, WSAHOST_NOT_FOUND, "Unable to resolve"},
      {u"host.invalid", 5, WSAHOST_NOT_FOUND, "Unable to resolve"},
      {u"127.0.0.1", -1, WSAECONNREFUSED, "::connect failed"},
      {u"127.0.0.1", 5, WSAECONNREFUSED, "Failed to connect"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<USocketBlocking> s(c.timeout < 0 ? new USocketBlocking : new USocketEx);
    s->setHost(c.host);
    s->setPort(closedPort);
    EXPECT_EQ(-1, s->connect(c.timeout));
    EXPECT_EQ(c.error, s->getErrorCode()) << Narrow(c.host);
    EXPECT_EQ(0, s->isOpened());
    EXPECT_STREQ("255.255.255.255", s->getIP());
    EXPECT_TRUE(log.contains(c.record)) << c.record;
  }
}

// 3601 seconds is one second over the hour, so connect raises instead of answering a code.
TEST(USocketEx, TimeOutsAboveAnHourAreRefused) {
  USocketEx s;
  s.setHost(u"127.0.0.1");
  EXPECT_THROW(s.connect(3601), UException);
}

// A listener whose accept queue is full drops the next connection's SYN: that connect waits
// until its time runs out or it is cancelled.
class StalledConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    // A backlog of 0 holds one connection.
    peer.reset(new Peer(AF_INET, 0));
    // The filler fills the one queue slot and is never accepted, so every later connect to this
    // port stalls.
    filler.setHost(u"127.0.0.1");
    filler.setPort(peer->port());
    ASSERT_EQ(0, filler.connect(0));
  }
  std::unique_ptr<Peer> peer;
  USocketBlocking filler;
};

TEST_F(StalledConnect, RunsOutOfTimeInSlicesOfTheClock) {
  vemto_platform::ManualClock clock;
  USocketEx s;
  s.setHost(u"127.0.0.1");
  s.setPort(peer->port());
  // 1 means "no answer yet"; the value is atomic because the connecting thread writes it while
  // this loop reads it.
  std::atomic<int> result{1};
  std::thread connecting([&] { result = s.connect(1); });
  // Each slice waits on the clock; time moves on whenever one waits (a move may fall between
  // two slices and be lost: the loop ends on the connect's answer, within a real-time bound).
  int advanced = 0;
  // The real-time bound makes a connect that never answers fail the test instead of hanging it.
  const auto realLimit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (result == 1 && std::chrono::steady_clock::now() < realLimit) {
    if (!clock.WaitForTimedWaiters(1, 100)) continue;
    // connect(1) allows one second, so at least two 500 ms moves (1000 ms) are needed before it
    // may time out.
    clock.AdvanceMs(500);
    advanced += 500;
  }
  connecting.join();
  EXPECT_GE(advanced, 1000);
  EXPECT_EQ(-1, result);
  EXPECT_EQ(WSAETIMEDOUT, s.getErrorCode());
  EXPECT_EQ(0, s.isOpened());  // closed after the time-out
}

TEST_F(StalledConnect, CloseFromAnotherThreadCancelsIt) {
  USocketEx s;
  s.setHost(u"127.0.0.1");
  s.setPort(peer->port());
  int result = 1;
  std::thread connecting([&] { result = s.connect(30); });
  // After 100 ms the stalled connect must still be pending (result 1) before close is called on
  // it.
  Sleep(100);
  EXPECT_EQ(1, result);
  s.close(FALSE);
  connecting.join();
  EXPECT_EQ(-1, result);
  EXPECT_NE(0, s.getErrorCode());
  EXPECT_EQ(0, s.isOpened());
}

// A connected pair: the object under test on one end, the platform socket on the other.
template <class T>
struct Pair {
  // ConnectedPair makes a connected pair; the object takes mine, and the destructor closes only
  // theirs, leaving mine to the object.
  Pair() {
    vemto_test::ConnectedPair(AF_INET, &mine, &theirs);
    object.setSocket(mine, FALSE);
  }
  ~Pair() { closesocket(theirs); }
  void Send(const std::string& bytes) {
    ASSERT_EQ(static_cast<int>(bytes.size()), send(theirs, bytes.data(), static_cast<int>(bytes.size()), 0));
  }
  T object;
  SOCKET mine = INVALID_SOCKET, theirs = INVALID_SOCKET;
};

// readln returns each line with its terminator, widens bytes one to one (0x80 becomes U+0080) and
// reads a 20000-byte line whole; the following "next\n" must come back on the next call.
TEST(USocketBlockingReadln, LinesAsTheyCome) {
  struct Case {
    std::string sent;
    std::u16string line;
  } cases[] = {
      {"abc\r\n", u"abc\r\n"},
      {"\x80\xFF\x41\n", u"\u0080\u00FF\u0041\n"},  // bytes, not UTF-8
      {std::string(20000, 'z') + "\n", std::u16string(20000, u'z') + u"\n"},
  };
  for (const auto& c : cases) {
    Pair<USocketBlocking> p;
    p.Send(c.sent + "next\n");
    EXPECT_EQ(c.line, std::u16string(static_cast<LPCWSTR>(p.object.readln(-1))));
    EXPECT_EQ(std::u16string(u"next\n"), std::u16string(static_cast<LPCWSTR>(p.object.readln(5000))));
  }
}

// A timed-out readln answers empty text with WSAETIMEDOUT, but keeps "par" and joins it with the
// later "tial\n".
TEST(USocketBlockingReadln, TimeOutKeepsTheUnfinishedLine) {
  Pair<USocketBlocking> p;
  p.Send("par");
  EXPECT_EQ(0, p.object.readln(150).GetLength());
  EXPECT_EQ(WSAETIMEDOUT, p.object.getErrorCode());
  p.Send("tial\n");
  EXPECT_EQ(std::u16string(u"partial\n"), std::u16string(static_cast<LPCWSTR>(p.object.readln(150))));
  EXPECT_EQ(0, p.object.getErrorCode());  // the time-out's error is cleared by the next call
  // An error of another kind stays.
  p.object.setError(WSAECONNRESET, u"earlier");
  p.Send("x\n");
  EXPECT_EQ(std::u16string(u"x\n"), std::u16string(static_cast<LPCWSTR>(p.object.readln(150))));
  EXPECT_EQ(WSAECONNRESET, p.object.getErrorCode());
}

// When the peer ends its sending mid-line, readln answers empty with WSAESHUTDOWN, and the log
// keeps the partial "half".
TEST(USocketBlockingReadln, PeerCloseDropsTheUnfinishedLine) {
  URecordingLog log(80);
  Pair<USocketBlocking> p;
  p.Send("half");
  shutdown(p.theirs, SD_SEND);
  EXPECT_EQ(0, p.object.readln(-1).GetLength());
  EXPECT_EQ(WSAESHUTDOWN, p.object.getErrorCode());
  EXPECT_TRUE(log.contains("failed unexpectedly"));
  EXPECT_TRUE(log.contains("result=(\"half\")"));
}

// write and writeln answer 0 whether they fail or not; a failure shows only in the error code and
// the log. Unsent bytes: "abc" (3) plus "abc\n" (4) gives 7.
TEST(USocketBlocking, WritesAnswerZeroEvenWhenTheyFail) {
  USocketBlocking closed;
  URecordingLog log(1);
  EXPECT_EQ(0, closed.write("abc"));
  EXPECT_EQ(0, closed.writeln("abc"));
  EXPECT_EQ(WSAENOTSOCK, closed.getErrorCode());
  EXPECT_EQ(6u + 1u, closed.getUnsentBytes());  // queued, never sent
  EXPECT_TRUE(log.contains("Failed to send data"));

  Pair<USocketBlocking> p;
  EXPECT_EQ(0, p.object.writeln("cmd=x"));
  char buffer[8] = {};
  // writeln adds only "\n", so 6 bytes arrive; the zeroed 8-byte buffer supplies the terminator
  // for STREQ.
  ASSERT_TRUE(vemto_test::ReadAll(p.theirs, buffer, 6));
  EXPECT_STREQ("cmd=x\n", buffer);
}

// A socket taken with setSocket(mine, TRUE) stays open through close(FALSE) and the destructor;
// only close(TRUE) closes it, after which the platform rejects the handle with WSAENOTSOCK.
TEST(USocketBlocking, AdoptedSocketsStayTheirGiversUntilCloseTrue) {
  SOCKET mine, theirs;
  vemto_test::ConnectedPair(AF_INET, &mine, &theirs);
  {
    USocketBlocking s;
    ASSERT_EQ(0, s.setSocket(mine, TRUE));
    // setSocket on an open object answers -1 and keeps the first handle.
    EXPECT_EQ(-1, s.setSocket(theirs, FALSE));  // open: refused, the old socket kept
    EXPECT_EQ(mine, s.getHandle());
    EXPECT_EQ(0, s.close(FALSE));
    EXPECT_EQ(mine, s.getHandle());  // both handles stay
  }
  EXPECT_EQ(1, send(mine, "a", 1, 0));  // the destructor left it open too
  {
    USocketBlocking s;
    ASSERT_EQ(0, s.setSocket(mine, TRUE));
    EXPECT_EQ(0, s.close(TRUE));
    EXPECT_EQ(0, s.isOpened());
  }
  EXPECT_EQ(SOCKET_ERROR, send(mine, "a", 1, 0));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  closesocket(theirs);
}

}  // namespace
