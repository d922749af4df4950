// Overlapped socket calls completed by the layer's reactor: results, events, order, cancel and
// close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/syscall_faults.h"
#include "platform/testing/test_sockets.h"
#include "platform/windows.h"

using vemto_test::ConnectedPair;

namespace {

// One overlapped operation's record, event and buffer.
struct Slot {
  explicit Slot(size_t size = 64) : data(size) {
    overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    buffer.len = static_cast<ULONG>(size);
    buffer.buf = data.data();
  }
  ~Slot() { CloseHandle(overlapped.hEvent); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  bool Signalled(DWORD ms = 0) const { return WaitForSingleObject(overlapped.hEvent, ms) == WAIT_OBJECT_0; }
  bool Done() const { return overlapped.Internal != 0x103; }  // the platform's STATUS_PENDING

  OVERLAPPED overlapped;
  WSABUF buffer;
  std::vector<char> data;
};

int PostReceive(SOCKET s, Slot& slot) {
  DWORD received = 0, flags = 0;
  if (WSARecv(s, &slot.buffer, 1, &received, &flags, &slot.overlapped, nullptr) == 0) return 0;
  return WSAGetLastError();
}

int PostSend(SOCKET s, Slot& slot) {
  DWORD sent = 0;
  if (WSASend(s, &slot.buffer, 1, &sent, 0, &slot.overlapped, nullptr) == 0) return 0;
  return WSAGetLastError();
}

// The result of a slot's operation: the byte count, or minus its error.
long Result(SOCKET s, Slot& slot, BOOL wait = FALSE) {
  DWORD bytes = 0, flags = 0;
  if (WSAGetOverlappedResult(s, &slot.overlapped, &bytes, wait, &flags)) return static_cast<long>(bytes);
  return -static_cast<long>(WSAGetLastError());
}

// Bytes that tell each send apart.
void Pattern(Slot* slot, size_t index) {
  for (size_t j = 0; j < slot->data.size(); ++j) slot->data[j] = static_cast<char>((index * 131 + j) % 251);
}

// Posts sends of `size` bytes until one has to wait: the peer is not reading and the kernel's
// buffers are full. Answers the bytes posted.
size_t FillUntilPending(SOCKET s, std::vector<std::unique_ptr<Slot>>* slots, size_t size) {
  size_t posted = 0;
  for (int i = 0; i < 1000; ++i) {
    slots->emplace_back(new Slot(size));
    Pattern(slots->back().get(), slots->size() - 1);
    const int rc = PostSend(s, *slots->back());
    EXPECT_TRUE(rc == 0 || rc == WSA_IO_PENDING) << rc;
    posted += size;
    if (rc == WSA_IO_PENDING) return posted;
  }
  ADD_FAILURE() << "sends never had to wait";
  return posted;
}

class OverlappedPair : public ::testing::Test {
 protected:
  void SetUp() override { ConnectedPair(AF_INET, &client, &server); }
  void TearDown() override {
    closesocket(client);
    closesocket(server);
  }
  SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
};

TEST_F(OverlappedPair, ReceiveCompletesAtOnceWhenDataIsThere) {
  ASSERT_EQ(3, send(client, "abc", 3, 0));
  ULONG ready = 0;
  for (int i = 0; i < 500 && ready < 3; ++i) {
    ioctlsocket(server, FIONREAD, &ready);
    if (ready < 3) Sleep(2);
  }
  ASSERT_EQ(3u, ready);
  Slot slot;
  EXPECT_EQ(0, PostReceive(server, slot));
  EXPECT_TRUE(slot.Signalled());  // signalled all the same
  EXPECT_EQ(3, Result(server, slot));
}

TEST_F(OverlappedPair, ReceiveCompletesLaterAndSignalsItsEvent) {
  Slot slot;
  SetEvent(slot.overlapped.hEvent);  // a queued post starts from a clear event
  ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, slot));
  EXPECT_FALSE(slot.Signalled());
  EXPECT_EQ(-WSA_IO_INCOMPLETE, Result(server, slot));
  ASSERT_EQ(5, send(client, "hello", 5, 0));
  ASSERT_TRUE(slot.Signalled(5000));
  EXPECT_EQ(5, Result(server, slot));
  EXPECT_EQ(0, memcmp(slot.data.data(), "hello", 5));

  // Waiting for the result: blocks on the event until the data comes.
  Slot waited;
  ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, waited));
  std::thread later([&] {
    Sleep(20);
    send(client, "xy", 2, 0);
  });
  EXPECT_EQ(2, Result(server, waited, TRUE));
  later.join();
}

TEST_F(OverlappedPair, ReceivesCompleteInTheOrderPosted) {
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < 5; ++i) {
    slots.emplace_back(new Slot(8));
    ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, *slots.back()));
  }
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 bytes
  ASSERT_EQ(40, send(client, text.data(), 40, 0));
  std::string joined;
  for (auto& slot : slots) {
    ASSERT_TRUE(slot->Signalled(5000));
    const long n = Result(server, *slot);
    ASSERT_GT(n, 0);
    joined.append(slot->data.data(), static_cast<size_t>(n));
  }
  // A receive takes what is there up to its room: 5 x 8 bytes carry the 40, in order.
  EXPECT_EQ(text, joined);
}

// Nobody waits on the event: the thread that asks for the result completes the receive, and
// the event is signalled as for any completion.
TEST_F(OverlappedPair, ReceiveCompletesForTheThreadThatAsks) {
  Slot slot;
  ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, slot));
  EXPECT_EQ(-WSA_IO_INCOMPLETE, Result(server, slot));
  ASSERT_EQ(4, send(client, "asks", 4, 0));
  long n = -WSA_IO_INCOMPLETE;
  for (int i = 0; i < 5000 && n == -WSA_IO_INCOMPLETE; ++i) {
    n = Result(server, slot);
    if (n == -WSA_IO_INCOMPLETE) Sleep(1);
  }
  ASSERT_EQ(4, n);
  EXPECT_EQ(0, memcmp(slot.data.data(), "asks", 4));
  EXPECT_TRUE(slot.Signalled());
}

// A wait on a later receive's event carries the queue on from its head: the earlier receives
// complete first, with the earlier bytes.
TEST_F(OverlappedPair, WaitOnALaterReceiveCompletesTheEarlierOnesFirst) {
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < 3; ++i) {
    slots.emplace_back(new Slot(4));
    ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, *slots.back()));
  }
  std::thread writer([&] {
    for (const char* part : {"one.", "two.", "six."}) {
      send(client, part, 4, 0);
      Sleep(5);
    }
  });
  ASSERT_TRUE(slots[2]->Signalled(5000));
  writer.join();
  std::string joined;
  for (auto& slot : slots) {
    ASSERT_TRUE(slot->Done());
    const long n = Result(server, *slot);
    ASSERT_EQ(4, n);
    joined.append(slot->data.data(), 4);
  }
  EXPECT_EQ("one.two.six.", joined);
}

// A thread already blocked on the event when the receive is posted with it takes the receive
// on as well: nothing else would complete it.
TEST_F(OverlappedPair, AWaitThatBeganBeforeThePostCompletesIt) {
  Slot slot;
  vemto_platform::ManualClock clock;
  std::atomic<DWORD> waited{0};
  std::thread waiter([&] { waited = WaitForSingleObject(slot.overlapped.hEvent, 60000); });
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, slot));
  ASSERT_EQ(5, send(client, "early", 5, 0));
  waiter.join();
  EXPECT_EQ(WAIT_OBJECT_0, waited.load());
  EXPECT_EQ(5, Result(server, slot));
}

// A close while another thread waits for a queued receive (and would carry it on itself): the
// wait ends with the cancel, and the buffer is never touched after.
TEST_F(OverlappedPair, CloseEndsAWaitThatCarriesTheQueue) {
  auto slot = std::make_unique<Slot>(64);
  ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, *slot));
  vemto_platform::ManualClock clock;  // the waiter's deadline tells when it blocks
  std::atomic<DWORD> waited{0};
  std::thread waiter([&] { waited = WaitForSingleObject(slot->overlapped.hEvent, 60000); });
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  const SOCKET closing = server;
  server = INVALID_SOCKET;
  ASSERT_EQ(0, closesocket(closing));
  waiter.join();
  EXPECT_EQ(WAIT_OBJECT_0, waited.load());
  EXPECT_EQ(static_cast<ULONG_PTR>(WSA_OPERATION_ABORTED), slot->overlapped.Internal);
  slot.reset();
  send(client, "late", 4, 0);
}

TEST_F(OverlappedPair, SendsQueueInOrderAndGoOutWhenThePeerReads) {
  std::vector<std::unique_ptr<Slot>> slots;
  size_t posted = FillUntilPending(client, &slots, 256 * 1024);
  // More behind the waiting one, each with its own pattern; some cut short by the kernel.
  vemto_platform::SysCallFaults faults;
  faults.ShortNth(vemto_platform::SysCall::kSend, 2, 1000).ShortNth(vemto_platform::SysCall::kSend, 5, 7);
  for (int i = 0; i < 6; ++i) {
    slots.emplace_back(new Slot(100000 + i));
    Pattern(slots.back().get(), slots.size() - 1);
    ASSERT_EQ(WSA_IO_PENDING, PostSend(client, *slots.back()));
    posted += slots.back()->data.size();
  }
  std::vector<char> received(posted);
  ASSERT_TRUE(vemto_test::ReadAll(server, received.data(), received.size()));
  size_t at = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    ASSERT_TRUE(slots[i]->Signalled(5000)) << i;
    EXPECT_EQ(static_cast<long>(slots[i]->data.size()), Result(client, *slots[i])) << i;
    EXPECT_EQ(0, memcmp(received.data() + at, slots[i]->data.data(), slots[i]->data.size())) << i;
    at += slots[i]->data.size();
  }
}

TEST_F(OverlappedPair, CancelCompletesWithAbortedAndOnlyWhatItNames) {
  Slot a, b, c;
  ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, a));
  ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, b));
  ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, c));
  const HANDLE h = reinterpret_cast<HANDLE>(server);
  ASSERT_TRUE(CancelIoEx(h, &b.overlapped));
  EXPECT_TRUE(b.Signalled());
  EXPECT_EQ(-WSA_OPERATION_ABORTED, Result(server, b));
  EXPECT_FALSE(CancelIoEx(h, &b.overlapped));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());
  // CancelIo cancels the calling thread's operations only.
  BOOL other = FALSE;
  std::thread([&] { other = CancelIo(h); }).join();
  EXPECT_TRUE(other);
  EXPECT_FALSE(a.Signalled());
  EXPECT_TRUE(CancelIo(h));
  EXPECT_EQ(-WSA_OPERATION_ABORTED, Result(server, a));
  EXPECT_EQ(-WSA_OPERATION_ABORTED, Result(server, c));
  EXPECT_FALSE(CancelIoEx(h, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());
  // The socket still works: the next receive gets the next bytes.
  Slot d;
  ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, d));
  ASSERT_EQ(2, send(client, "ok", 2, 0));
  EXPECT_EQ(2, Result(server, d, TRUE));
}

TEST_F(OverlappedPair, CloseCompletesPendingOperationsBeforeItReturns) {
  std::vector<std::unique_ptr<Slot>> receives;
  for (int i = 0; i < 4; ++i) {
    receives.emplace_back(new Slot(32768));
    ASSERT_EQ(WSA_IO_PENDING, PostReceive(client, *receives.back()));
  }
  std::vector<std::unique_ptr<Slot>> sends;
  FillUntilPending(client, &sends, 256 * 1024);
  ASSERT_EQ(0, closesocket(client));
  for (auto& slot : receives) {
    EXPECT_TRUE(slot->Signalled());
    EXPECT_TRUE(slot->Done());
    EXPECT_EQ(static_cast<ULONG_PTR>(WSA_OPERATION_ABORTED), slot->overlapped.Internal);
  }
  EXPECT_TRUE(sends.back()->Signalled());
  EXPECT_EQ(static_cast<ULONG_PTR>(WSA_OPERATION_ABORTED), sends.back()->overlapped.Internal);
  // Nothing may touch the buffers now: the sanitizer sees any write into freed memory.
  receives.clear();
  sends.clear();
  std::vector<char> block(65536, 'r');
  send(server, block.data(), static_cast<int>(block.size()), 0);
  Sleep(30);
  client = INVALID_SOCKET;
}

TEST_F(OverlappedPair, TheEndOfTheStreamAndResetsEndReceives) {
  // The peer's end: 0 bytes, for the queued receive and each one after.
  Slot first;
  ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, first));
  ASSERT_EQ(0, shutdown(client, SD_SEND));
  EXPECT_EQ(0, Result(server, first, TRUE));
  Slot next;
  EXPECT_EQ(0, PostReceive(server, next));
  EXPECT_EQ(0, Result(server, next));

  // A reset: the queued receive fails with it, and so does every later one.
  SOCKET c2, s2;
  ConnectedPair(AF_INET, &c2, &s2);
  Slot pending;
  ASSERT_EQ(WSA_IO_PENDING, PostReceive(s2, pending));
  {
    vemto_platform::SysCallFaults faults;
    faults.FailNth(vemto_platform::SysCall::kRecv, 1, ECONNRESET);
    ASSERT_EQ(1, send(c2, "x", 1, 0));
    EXPECT_EQ(-WSAECONNRESET, Result(s2, pending, TRUE));
  }
  Slot after;
  EXPECT_EQ(WSAECONNRESET, PostReceive(s2, after));
  EXPECT_FALSE(after.Signalled());
  closesocket(c2);
  closesocket(s2);
}

TEST_F(OverlappedPair, ReceiveDisconnectEndsQueuedReceives) {
  Slot slot;
  ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, slot));
  ASSERT_EQ(0, WSARecvDisconnect(server, nullptr));
  ASSERT_TRUE(slot.Signalled());
  EXPECT_EQ(0, Result(server, slot));
}

TEST_F(OverlappedPair, ShutdownSendsTheEndAfterWhatIsQueued) {
  std::vector<std::unique_ptr<Slot>> slots;
  const size_t posted = FillUntilPending(client, &slots, 256 * 1024);
  ASSERT_EQ(0, shutdown(client, SD_SEND));  // does not wait, and does not cut the queue
  Slot late(10);
  EXPECT_EQ(WSAESHUTDOWN, PostSend(client, late));
  std::vector<char> received(posted + 1);
  ASSERT_TRUE(vemto_test::ReadAll(server, received.data(), posted));
  EXPECT_EQ(0, recv(server, received.data(), 1, 0));
  for (auto& slot : slots) EXPECT_EQ(static_cast<long>(slot->data.size()), Result(client, *slot, TRUE));
}

TEST(Overlapped, RefusesWhatItDoesNotSupport) {
  SOCKET client, server;
  ConnectedPair(AF_INET, &client, &server);
  Slot slot;
  DWORD n = 0, flags = 0;
  auto routine = [](DWORD, DWORD, LPWSAOVERLAPPED, DWORD) {};
  EXPECT_EQ(SOCKET_ERROR, WSARecv(server, &slot.buffer, 1, &n, &flags, &slot.overlapped, routine));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  flags = MSG_PEEK;
  EXPECT_EQ(SOCKET_ERROR, WSARecv(server, &slot.buffer, 1, &n, &flags, &slot.overlapped, nullptr));
  EXPECT_EQ(WSAEOPNOTSUPP, WSAGetLastError());
  slot.overlapped.hEvent = nullptr;
  flags = 0;
  ASSERT_EQ(SOCKET_ERROR, WSARecv(server, &slot.buffer, 1, &n, &flags, &slot.overlapped, nullptr));
  EXPECT_EQ(-WSAEINVAL, Result(server, slot, TRUE));  // no event to wait on
  EXPECT_FALSE(CancelIo(reinterpret_cast<HANDLE>(uintptr_t{0x7FFFFFF0})));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  closesocket(client);
  closesocket(server);
}

// Receives completed by whichever thread comes first: the poster asking for results (with and
// without waiting) or another thread blocked on all of their events at once. The bytes arrive
// whole and in order. Run under the thread sanitizer too.
TEST(Overlapped, ReceivesCompletedByAnyThreadKeepTheirOrder) {
  SOCKET client, server;
  ConnectedPair(AF_INET, &client, &server);
  const size_t kTotal = 1 << 20;
  auto byteAt = [](size_t i) { return static_cast<char>(i % 251); };
  const int kSlots = 4;
  std::vector<std::unique_ptr<Slot>> slots;
  HANDLE events[kSlots];
  for (int i = 0; i < kSlots; ++i) {
    slots.emplace_back(new Slot(1000));
    events[i] = slots.back()->overlapped.hEvent;
    ASSERT_EQ(WSA_IO_PENDING, PostReceive(server, *slots.back()));
  }
  std::thread writer([&] {
    std::vector<char> chunk(7000);
    for (size_t at = 0; at < kTotal;) {
      const size_t n = std::min(chunk.size() - (at % 13) * 400, kTotal - at);
      for (size_t j = 0; j < n; ++j) chunk[j] = byteAt(at + j);
      if (send(client, chunk.data(), static_cast<int>(n), 0) != static_cast<int>(n)) break;
      at += n;
    }
    shutdown(client, SD_SEND);
  });
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) WaitForMultipleObjects(kSlots, events, FALSE, 20);
  });
  size_t received = 0;
  bool inOrder = true;
  for (int round = 0;; ++round) {
    Slot& slot = *slots[round % kSlots];
    long n = Result(server, slot, round % 3 == 0);
    while (n == -WSA_IO_INCOMPLETE) n = Result(server, slot, round % 2 == 0);
    if (n <= 0) break;
    for (long j = 0; j < n; ++j) inOrder = inOrder && slot.data[j] == byteAt(received + j);
    received += static_cast<size_t>(n);
    const int rc = PostReceive(server, slot);
    if (rc != 0 && rc != WSA_IO_PENDING) break;
  }
  stop = true;
  waiter.join();
  writer.join();
  EXPECT_EQ(kTotal, received);
  EXPECT_TRUE(inOrder);
  closesocket(client);
  closesocket(server);
}

// Several connections at once, each with a writer and a reader thread posting overlapped
// operations and a closer that ends some of them half-way: every operation ends, with its
// event, and nothing is touched after its socket closed. Run under the thread sanitizer too.
TEST(Overlapped, ConcurrentConnectionsAndClosesStayConsistent) {
  const int kPairs = 4;
  std::vector<std::thread> threads;
  std::vector<SOCKET> clients(kPairs), servers(kPairs);
  for (int p = 0; p < kPairs; ++p) ConnectedPair(AF_INET, &clients[p], &servers[p]);
  for (int p = 0; p < kPairs; ++p) {
    threads.emplace_back([&, p] {
      Slot slot(4096);
      for (int i = 0; i < 200; ++i) {
        const int rc = PostSend(clients[p], slot);
        if (rc != 0 && rc != WSA_IO_PENDING) break;
        if (Result(clients[p], slot, TRUE) < 0) break;
      }
      if (p % 2 == 0) closesocket(clients[p]);
      else shutdown(clients[p], SD_SEND);
    });
    threads.emplace_back([&, p] {
      Slot slots[2];
      size_t total = 0;
      for (;;) {
        Slot& slot = slots[total % 2];
        const int rc = PostReceive(servers[p], slot);
        if (rc != 0 && rc != WSA_IO_PENDING) break;
        const long n = Result(servers[p], slot, TRUE);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
      }
      EXPECT_LE(total, 200u * 4096);
    });
  }
  for (auto& t : threads) t.join();
  for (int p = 0; p < kPairs; ++p) {
    if (p % 2 == 1) closesocket(clients[p]);
    closesocket(servers[p]);
  }
}

}  // namespace
