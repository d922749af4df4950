// UOverlappedIOSocket against real loopback peers.
#include "net/overlapped_io_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "platform/syscall_faults.h"
#include "platform/testing/test_sockets.h"

namespace {

// The object on one end of a loopback connection, the platform socket on the other.
struct Pair {
  Pair() {
    SOCKET mine;
    vemto_test::ConnectedPair(AF_INET, &mine, &theirs);
    EXPECT_EQ(0, object.setSocket(mine, TRUE));
  }
  ~Pair() { closesocket(theirs); }
  void Send(const std::string& bytes) {
    ASSERT_EQ(static_cast<int>(bytes.size()), send(theirs, bytes.data(), static_cast<int>(bytes.size()), 0));
  }
  UOverlappedIOSocket object;
  SOCKET theirs = INVALID_SOCKET;
};

TEST(UOverlappedIOSocket, FreshObjectHasNothingPosted) {
  UOverlappedIOSocket s;
  EXPECT_EQ(-1, s.isAvailable(0));  // no data: nothing posted
  EXPECT_EQ(1, s.isWriteable());
  char c;
  EXPECT_EQ(-1, s.receive(&c, 1));
  EXPECT_NE(nullptr, s.getReadEvent());
  EXPECT_NE(nullptr, s.getWriteEvent());
  EXPECT_EQ(0u, s.getUnsentBytes());
  EXPECT_EQ(0, s.close(TRUE));
}

TEST(UOverlappedIOSocket, ReceiveCopiesOutOfTheBuffersInPieces) {
  Pair p;
  p.Send(std::string(100, 'q'));
  ASSERT_EQ(100, p.object.isAvailable(5000));
  char buffer[40];
  EXPECT_EQ(40, p.object.receive(buffer, 40));
  EXPECT_EQ(60, p.object.isAvailable(0));  // what is left of the head
  EXPECT_EQ(40, p.object.receive(buffer, 40));
  EXPECT_EQ(20, p.object.receive(buffer, 40));  // and the emptied buffer goes back to the network
  EXPECT_EQ(0, p.object.receive(buffer, 40));
  const SocketStats* stats = p.object.getStats();
  EXPECT_EQ(100u, stats->bytesReceived);
  EXPECT_EQ(100u, stats->bytesDelivered);
  // The four buffers stay posted: more data comes through the re-posted one.
  p.Send("more");
  ASSERT_EQ(4, p.object.isAvailable(5000));
  EXPECT_EQ(4, p.object.receive(buffer, 40));
  EXPECT_EQ(0, memcmp(buffer, "more", 4));
}

TEST(UOverlappedIOSocket, TheReadEventTellsOfArrivingData) {
  Pair p;
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(p.object.getReadEvent(), 0));
  std::thread later([&] {
    Sleep(20);
    send(p.theirs, "xyz", 3, 0);
  });
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(p.object.getReadEvent(), 5000));
  later.join();
  char buffer[8];
  EXPECT_EQ(3, p.object.receive(buffer, sizeof buffer));
}

TEST(UOverlappedIOSocket, PeerCloseEndsReceiving) {
  Pair p;
  p.Send("tail");
  shutdown(p.theirs, SD_SEND);
  char buffer[16];
  ASSERT_EQ(4, p.object.isAvailable(5000));
  EXPECT_EQ(4, p.object.receive(buffer, sizeof buffer));
  ASSERT_EQ(-2, p.object.isAvailable(5000));
  EXPECT_EQ(-2, p.object.receive(buffer, sizeof buffer));
  EXPECT_EQ(WSAESHUTDOWN, p.object.getErrorCode());
  // Its event is cleared: a caller that waits on it does not spin.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(p.object.getReadEvent(), 0));
}

TEST(UOverlappedIOSocket, ThirdSendWhileTwoAreInFlightIsRefused) {
  Pair p;
  // The peer does not read: sends of this size cannot complete at once.
  const std::string big(16 << 20, 'b');
  ASSERT_EQ(static_cast<int>(big.size()), p.object.send(big.data(), static_cast<DWORD>(big.size())));
  ASSERT_EQ(static_cast<int>(big.size()), p.object.send(big.data(), static_cast<DWORD>(big.size())));
  EXPECT_EQ(0, p.object.isWriteable());
  EXPECT_EQ(-1, p.object.send("third", 5));
  const SocketStats* stats = p.object.getStats();
  EXPECT_EQ(2 * big.size(), stats->bytesQueued);  // the third counts nothing
  EXPECT_GT(p.object.getUnsentBytes(), 0u);

  std::vector<char> received(2 * big.size());
  ASSERT_TRUE(vemto_test::ReadAll(p.theirs, received.data(), received.size()));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(p.object.getWriteEvent(), 5000));
  // Completed sends are seen by getStats: nothing is left unsent.
  for (int i = 0; i < 500 && p.object.getUnsentBytes() != 0; ++i) Sleep(2);
  EXPECT_EQ(0u, p.object.getUnsentBytes());
  EXPECT_EQ(2 * big.size(), p.object.getStats()->bytesSent);
  EXPECT_EQ(1, p.object.isWriteable());
}

TEST(UOverlappedIOSocket, AFailedSendLeavesItsSlotFreeAndCountsNothing) {
  Pair p;
  {
    vemto_platform::SysCallFaults faults;
    faults.FailNth(vemto_platform::SysCall::kSend, 1, ECONNRESET);
    EXPECT_EQ(-1, p.object.send("lost", 4));
  }
  EXPECT_EQ(1, p.object.isWriteable());
  EXPECT_EQ(0u, p.object.getStats()->bytesQueued);
  EXPECT_EQ(0u, p.object.getStats()->bytesSent);
  EXPECT_EQ(0u, p.object.getUnsentBytes());
  // The connection is broken now: later sends fail alike and count nothing either.
  EXPECT_EQ(-1, p.object.send("again", 5));
  EXPECT_EQ(0u, p.object.getStats()->bytesQueued);
  EXPECT_EQ(1, p.object.isWriteable());
}

TEST(UOverlappedIOSocket, CloseDropsUnreadDataAndSaysHowMuch) {
  URecordingLog log(80);
  Pair p;
  p.Send(std::string(1000, 'u'));
  ASSERT_EQ(1000, p.object.isAvailable(5000));
  char buffer[100];
  ASSERT_EQ(100, p.object.receive(buffer, sizeof buffer));
  EXPECT_EQ(0, p.object.close(FALSE));
  EXPECT_EQ(0, p.object.isOpened());
  EXPECT_TRUE(log.contains("dropped bytes, 900")) << "the unread rest";
  EXPECT_FALSE(log.contains("WaitForMultipleObjects() returned unexpected result"));
}

TEST(UOverlappedIOSocket, DestroyingWithOperationsPendingLeavesNothingBehind) {
  // Receives always pending, sends pending behind a peer that does not read: the object goes,
  // and with it the buffers, at once. Anything still writing into them would show under the
  // address sanitizer.
  SOCKET mine, theirs;
  vemto_test::ConnectedPair(AF_INET, &mine, &theirs);
  URecordingLog log(2);
  {
    UOverlappedIOSocket s;
    ASSERT_EQ(0, s.setSocket(mine, FALSE));
    const std::string big(16 << 20, 'd');
    ASSERT_EQ(static_cast<int>(big.size()), s.send(big.data(), static_cast<DWORD>(big.size())));
    ASSERT_EQ(static_cast<int>(big.size()), s.send(big.data(), static_cast<DWORD>(big.size())));
    ASSERT_EQ(0, s.isWriteable());
  }
  EXPECT_FALSE(log.contains("WaitForMultipleObjects() returned unexpected result"));
  EXPECT_EQ(SOCKET_ERROR, send(mine, "x", 1, 0));  // the object closed the socket it was given
  std::vector<char> block(65536, 'z');
  send(theirs, block.data(), static_cast<int>(block.size()), 0);
  Sleep(20);
  closesocket(theirs);
}

TEST(UOverlappedIOSocket, SetSocketOnAnOpenObjectIsRefused) {
  Pair p;
  SOCKET other = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(-1, p.object.setSocket(other, TRUE));
  EXPECT_NE(other, p.object.getHandle());
  closesocket(other);
}

TEST(UOverlappedIOSocket, ConnectsAndReadsCommandLines) {
  USHORT port;
  SOCKET listener = vemto_test::Listen(AF_INET, &port);
  for (int timeout : {0, 5}) {
    UOverlappedIOSocket s;
    s.setHost(u"127.0.0.1");
    s.setPort(port);
    ASSERT_EQ(0, s.connect(timeout));
    EXPECT_STREQ("127.0.0.1", s.getIP());
    const SOCKET handle = s.getHandle();
    EXPECT_EQ(0, s.connect(timeout));  // open already: the same socket
    EXPECT_EQ(handle, s.getHandle());
    SOCKET peer = accept(listener, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, peer);
    EXPECT_EQ(0, s.writeln("cmd=session"));
    char command[12] = {};
    ASSERT_TRUE(vemto_test::ReadAll(peer, command, 12));
    EXPECT_EQ(0, memcmp(command, "cmd=session\n", 12));
    send(peer, "ok\r\nsecond\n", 11, 0);
    EXPECT_EQ(std::u16string(u"ok\r\n"), std::u16string(static_cast<LPCWSTR>(s.readln(-1))));
    EXPECT_EQ(std::u16string(u"second\n"), std::u16string(static_cast<LPCWSTR>(s.readln(1000))));
    EXPECT_EQ(0, s.shutdown(SD_SEND));
    closesocket(peer);
  }
  closesocket(listener);
}

TEST(UOverlappedIOSocket, OverlongLineIsDroppedUpToItsEnd) {
  Pair p;
  const std::string line(USocketBlocking::kMaxLineLength + 10, 'l');
  std::thread writer([&] {
    send(p.theirs, line.data(), static_cast<int>(line.size()), 0);
    send(p.theirs, "\nafter\n", 7, 0);
  });
  EXPECT_EQ(0, p.object.readln(-1).GetLength());
  EXPECT_EQ(WSAEMSGSIZE, p.object.getErrorCode());
  EXPECT_EQ(std::u16string(u"after\n"), std::u16string(static_cast<LPCWSTR>(p.object.readln(-1))));
  writer.join();
}

}  // namespace
