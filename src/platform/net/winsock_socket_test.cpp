// Sockets through the layer: real loopback connections, errors as the platform numbers them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking.h"
#include "platform/clock.h"
#include "platform/syscall_faults.h"
#include "platform/testing/test_sockets.h"
#include "platform/windows.h"

using vemto_test::ConnectedPair;
using vemto_test::Listen;
using vemto_test::LoopbackAddress;

namespace {

class StreamSockets : public ::testing::TestWithParam<int> {};

TEST_P(StreamSockets, PairCarriesDataBothWaysUntilShutdown) {
  const int family = GetParam();
  USHORT port = 0;
  SOCKET listener = Listen(family, &port);
  ASSERT_NE(0, port);
  SOCKET client = socket(family, SOCK_STREAM, 0);
  sockaddr_in6 address;
  int length = LoopbackAddress(family, port, &address);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&address), length));
  EXPECT_EQ(SOCKET_ERROR, connect(client, reinterpret_cast<sockaddr*>(&address), length));
  EXPECT_EQ(WSAEISCONN, WSAGetLastError());

  sockaddr_in6 peer;
  int peerLength = 8;  // too small for any address
  EXPECT_EQ(INVALID_SOCKET, accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  peerLength = sizeof peer;
  SOCKET server = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  ASSERT_NE(INVALID_SOCKET, server);
  EXPECT_EQ(family, peer.sin6_family);
  EXPECT_EQ(family == AF_INET ? 16 : 28, peerLength);

  EXPECT_EQ(5, send(client, "hello", 5, 0));
  char buffer[16] = {};
  ASSERT_TRUE(vemto_test::ReadAll(server, buffer, 5));
  EXPECT_STREQ("hello", buffer);
  EXPECT_EQ(3, send(server, "abc", 3, 0));
  ASSERT_TRUE(vemto_test::ReadAll(client, buffer, 3));
  EXPECT_EQ(0, memcmp(buffer, "abc", 3));

  EXPECT_EQ(0, shutdown(client, SD_SEND));
  EXPECT_EQ(0, recv(server, buffer, sizeof buffer, 0));  // the end of the stream
  EXPECT_EQ(SOCKET_ERROR, send(client, "x", 1, 0));
  EXPECT_EQ(WSAESHUTDOWN, WSAGetLastError());

  for (SOCKET s : {client, server, listener}) EXPECT_EQ(0, closesocket(s));
  // A closed socket's value names nothing, for good.
  EXPECT_EQ(SOCKET_ERROR, closesocket(client));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, send(server, "x", 1, 0));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, recv(INVALID_SOCKET, buffer, 1, 0));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

INSTANTIATE_TEST_SUITE_P(Families, StreamSockets, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == AF_INET ? "IPv4" : "IPv6");
                         });

TEST(Sockets, CreationRefusesWhatItCannotMake) {
  struct Case {
    int af, type, protocol;
    int error;
  } cases[] = {
      {10, SOCK_STREAM, 0, WSAEAFNOSUPPORT},  // the Linux number for IPv6 is no family here
      {AF_INET, 7, 0, WSAESOCKTNOSUPPORT},
      {AF_INET, SOCK_STREAM, IPPROTO_UDP, WSAEPROTONOSUPPORT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(INVALID_SOCKET, socket(c.af, c.type, c.protocol));
    EXPECT_EQ(c.error, WSAGetLastError()) << c.af << " " << c.type;
  }
  EXPECT_EQ(INVALID_SOCKET, WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 1, WSA_FLAG_OVERLAPPED));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
}

TEST(Sockets, NonBlockingConnectShowsInSelect) {
  // Up: writable. Refused: in the exception set, with the reason in SO_ERROR.
  for (bool listening : {true, false}) {
    USHORT port = 0;
    SOCKET listener = Listen(AF_INET, &port);
    if (!listening) closesocket(listener);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    ULONG on = 1;
    ASSERT_EQ(0, ioctlsocket(s, FIONBIO, &on));
    sockaddr_in6 address;
    const int length = LoopbackAddress(AF_INET, port, &address);
    const int rc = connect(s, reinterpret_cast<sockaddr*>(&address), length);
    const int error = WSAGetLastError();
    if (rc == SOCKET_ERROR && error == WSAECONNREFUSED) {
      EXPECT_FALSE(listening);  // loopback may refuse at once
    } else {
      ASSERT_EQ(SOCKET_ERROR, rc);
      ASSERT_EQ(WSAEWOULDBLOCK, error);
      fd_set writeSet, exceptSet;
      FD_ZERO(&writeSet);
      FD_ZERO(&exceptSet);
      FD_SET(s, &writeSet);
      FD_SET(s, &exceptSet);
      timeval time = {5, 0};
      ASSERT_EQ(1, select(0, nullptr, &writeSet, &exceptSet, &time));
      EXPECT_EQ(listening, FD_ISSET(s, &writeSet) != 0);
      EXPECT_EQ(!listening, FD_ISSET(s, &exceptSet) != 0);
      int value = -1, valueLength = sizeof value;
      ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &valueLength));
      EXPECT_EQ(listening ? 0 : WSAECONNREFUSED, value);
    }
    if (listening) {
      // Non-blocking reads and accepts answer "would block" instead of waiting.
      char c;
      EXPECT_EQ(SOCKET_ERROR, recv(s, &c, 1, 0));
      EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
      ASSERT_EQ(0, ioctlsocket(listener, FIONBIO, &on));
      SOCKET accepted = accept(listener, nullptr, nullptr);
      ASSERT_NE(INVALID_SOCKET, accepted);
      EXPECT_EQ(INVALID_SOCKET, accept(listener, nullptr, nullptr));
      EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());
      ASSERT_EQ(7, send(accepted, "1234567", 7, 0));
      ULONG ready = 0;
      for (int i = 0; i < 500 && ready < 7; ++i) {
        ASSERT_EQ(0, ioctlsocket(s, FIONREAD, &ready));
        if (ready < 7) Sleep(2);
      }
      EXPECT_EQ(7u, ready);
      closesocket(accepted);
      closesocket(listener);
    }
    closesocket(s);
  }
}

// UDP sockets bound to the loopback, for select.
SOCKET BoundDatagramSocket(USHORT* port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in6 address;
  int length = LoopbackAddress(AF_INET, 0, &address);
  EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&address), length));
  length = sizeof address;
  EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&address), &length));
  *port = ntohs(address.sin6_port);
  return s;
}

TEST(Select, ReportsExactlyTheReadySocketsOfManySets) {
  // 128 sockets in one select: more than one poll of the stack takes, and the sets keep only
  // what is ready.
  std::vector<SOCKET> readers(64), writers(64);
  std::vector<USHORT> ports(64);
  for (int i = 0; i < 64; ++i) {
    readers[i] = BoundDatagramSocket(&ports[i]);
    USHORT unused;
    writers[i] = BoundDatagramSocket(&unused);
  }
  const int chosen[] = {3, 40, 63};
  for (int i : chosen) {
    sockaddr_in6 to;
    const int length = LoopbackAddress(AF_INET, ports[i], &to);
    ASSERT_EQ(1, sendto(writers[0], "x", 1, 0, reinterpret_cast<sockaddr*>(&to), length));
  }
  fd_set readSet, writeSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  for (int i = 0; i < 64; ++i) {
    FD_SET(readers[i], &readSet);
    FD_SET(writers[i], &writeSet);
  }
  timeval time = {5, 0};
  // A datagram may still be on its way: select until the three have arrived.
  int n = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fd_set r = readSet, w = writeSet;
    n = select(0, &r, &w, nullptr, &time);
    if (n == 64 + 3) {
      readSet = r;
      writeSet = w;
      break;
    }
    Sleep(5);
  }
  ASSERT_EQ(64 + 3, n);
  ASSERT_EQ(3u, readSet.fd_count);
  for (int i : chosen) EXPECT_TRUE(FD_ISSET(readers[i], &readSet));
  EXPECT_EQ(64u, writeSet.fd_count);

  // Nothing ready within a zero time: 0, and the set comes back empty.
  fd_set quiet;
  FD_ZERO(&quiet);
  FD_SET(readers[0], &quiet);
  timeval zero = {0, 0};
  EXPECT_EQ(0, select(0, &quiet, nullptr, nullptr, &zero));
  EXPECT_EQ(0u, quiet.fd_count);

  for (SOCKET s : readers) closesocket(s);
  for (SOCKET s : writers) closesocket(s);
}

TEST(Select, RefusesEmptySetsAndValuesThatAreNoSockets) {
  fd_set empty;
  FD_ZERO(&empty);
  timeval zero = {0, 0};
  EXPECT_EQ(SOCKET_ERROR, select(0, &empty, &empty, &empty, &zero));
  EXPECT_EQ(WSAEINVAL, WSAGetLastError());
  USHORT port;
  SOCKET s = BoundDatagramSocket(&port);
  closesocket(s);
  fd_set gone;
  FD_ZERO(&gone);
  FD_SET(s, &gone);
  EXPECT_EQ(SOCKET_ERROR, select(0, &gone, nullptr, nullptr, &zero));
  EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

TEST(Select, TimeOutRunsOnTheProcessClock) {
  USHORT port;
  SOCKET s = BoundDatagramSocket(&port);
  vemto_platform::ManualClock clock;
  std::atomic<int> answer{-2};
  std::thread waiter([&] {
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(s, &readSet);
    timeval time = {2, 500000};
    answer = select(0, &readSet, nullptr, nullptr, &time);
  });
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  clock.AdvanceMs(2499);
  EXPECT_EQ(-2, answer.load());
  clock.AdvanceMs(1);
  waiter.join();
  EXPECT_EQ(0, answer.load());
  closesocket(s);
}

// SO_RCVTIMEO and SO_SNDTIMEO (milliseconds) bound the blocking calls on the process clock: a
// receive that gets nothing fails with WSAETIMEDOUT; a send reports what went out before its
// time ran out, or WSAETIMEDOUT when nothing did.
TEST(Sockets, BlockingCallsTimeOutAsTheOptionsSay) {
  SOCKET client, server;
  ConnectedPair(AF_INET, &client, &server);
  const DWORD timeout = 5000;
  ASSERT_EQ(0, setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout));
  ASSERT_EQ(0, setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout));
  const int small = 16384;
  setsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
  setsockopt(server, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  vemto_platform::ManualClock clock;

  // A blocking call on its own thread, ended by the clock moving `advanceMs` (and by `then`,
  // run after the move); answers the call's result, and its error in *error.
  auto runOut = [&](std::function<int()> call, ULONGLONG advanceMs, std::function<void()> then, int* error) {
    std::atomic<int> result{-2};
    std::thread caller([&] {
      result = call();
      *error = WSAGetLastError();
    });
    if (!clock.WaitForTimedWaiters(1)) {
      ADD_FAILURE() << "the call waits without a time limit";
      shutdown(client, SD_BOTH);  // ends it all the same
      shutdown(server, SD_BOTH);
    }
    clock.AdvanceMs(advanceMs);
    if (then) then();
    caller.join();
    return result.load();
  };
  char buffer[8];
  auto receive = [&] { return recv(server, buffer, sizeof buffer, 0); };
  std::vector<char> big(8 << 20, 'b');
  auto sendBig = [&] { return send(client, big.data(), static_cast<int>(big.size()), 0); };
  int error = 0;

  // Just short of the time-out the receive still waits, and data then ends it.
  EXPECT_EQ(1, runOut(receive, timeout - 1, [&] { send(client, "x", 1, 0); }, &error));
  // Nothing comes: the time-out ends it.
  EXPECT_EQ(SOCKET_ERROR, runOut(receive, timeout, nullptr, &error));
  EXPECT_EQ(WSAETIMEDOUT, error);
  // A send larger than the buffers: part goes out, then the time runs out.
  const int sent = runOut(sendBig, timeout, nullptr, &error);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(big.size()));
  // The buffers are full: nothing goes out.
  EXPECT_EQ(SOCKET_ERROR, runOut(sendBig, timeout, nullptr, &error));
  EXPECT_EQ(WSAETIMEDOUT, error);

  closesocket(client);
  closesocket(server);
}

// Blocking calls give way when their socket is closed by another thread, or their thread is
// asked to stop.
TEST(Sockets, BlockedCallsReturnWhenClosedOrStopped) {
  enum What { kRecv, kAccept, kSelect };
  for (What what : {kRecv, kAccept, kSelect}) {
    for (bool stop : {false, true}) {
      SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET, listener = INVALID_SOCKET;
      USHORT port;
      if (what == kAccept)
        listener = Listen(AF_INET, &port);
      else
        ConnectedPair(AF_INET, &client, &server);
      SOCKET target = what == kAccept ? listener : server;
      struct Args {
        What what;
        SOCKET target;
        int result;
        int error;
      } args = {what, target, 0, 0};
      auto body = [](LPVOID p) -> DWORD {
        Args* a = static_cast<Args*>(p);
        char c;
        if (a->what == kRecv) {
          a->result = recv(a->target, &c, 1, 0);
        } else if (a->what == kAccept) {
          a->result = accept(a->target, nullptr, nullptr) == INVALID_SOCKET ? SOCKET_ERROR : 0;
        } else {
          fd_set readSet;
          FD_ZERO(&readSet);
          FD_SET(a->target, &readSet);
          a->result = select(0, &readSet, nullptr, nullptr, nullptr);
        }
        a->error = WSAGetLastError();
        return 0;
      };
      HANDLE thread = CreateThread(nullptr, 0, body, &args, 0, nullptr);
      ASSERT_NE(nullptr, thread);
      EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 100));  // blocked
      if (stop)
        ASSERT_TRUE(vemto_platform::RaiseThreadStop(thread));
      else
        closesocket(target);
      ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 5000)) << what << stop;
      EXPECT_EQ(SOCKET_ERROR, args.result) << what << stop;
      EXPECT_EQ(WSAEINTR, args.error) << what << stop;
      CloseHandle(thread);
      if (stop) closesocket(target);
      if (client != INVALID_SOCKET) closesocket(client);
    }
  }
}

TEST(Sockets, ShutdownOfAListenerLeavesItsAcceptToTheClose) {
  // As on the platform: a listening socket has no connection to shut down; the stop's close
  // then ends the blocked accept with WSAEINTR, never with another error first.
  USHORT port;
  SOCKET listener = Listen(AF_INET, &port);
  std::atomic<int> error{0};
  std::atomic<bool> returned{false};
  std::thread acceptor([&] {
    if (accept(listener, nullptr, nullptr) == INVALID_SOCKET) error = WSAGetLastError();
    returned = true;
  });
  Sleep(50);
  EXPECT_EQ(SOCKET_ERROR, shutdown(listener, SD_BOTH));
  EXPECT_EQ(WSAENOTCONN, WSAGetLastError());
  Sleep(100);
  EXPECT_FALSE(returned.load());
  // Still listening: a client is taken as before.
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in6 to;
  const int toLength = LoopbackAddress(AF_INET, port, &to);
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&to), toLength));
  acceptor.join();
  EXPECT_EQ(0, error.load());
  closesocket(client);

  returned = false;
  std::thread second([&] {
    if (accept(listener, nullptr, nullptr) == INVALID_SOCKET) error = WSAGetLastError();
    returned = true;
  });
  Sleep(50);
  shutdown(listener, SD_BOTH);
  closesocket(listener);
  second.join();
  EXPECT_EQ(WSAEINTR, error.load());
}

TEST(Datagrams, KeepTheirEdgesAndSource) {
  USHORT port, senderPort;
  SOCKET receiver = BoundDatagramSocket(&port);
  SOCKET sender = BoundDatagramSocket(&senderPort);
  sockaddr_in6 to;
  const int toLength = LoopbackAddress(AF_INET, port, &to);
  ASSERT_EQ(10, sendto(sender, "0123456789", 10, 0, reinterpret_cast<sockaddr*>(&to), toLength));
  ASSERT_EQ(0, sendto(sender, "", 0, 0, reinterpret_cast<sockaddr*>(&to), toLength));
  ASSERT_EQ(3, sendto(sender, "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), toLength));

  char buffer[16] = {};
  sockaddr_in6 from;
  int fromLength = 8;
  EXPECT_EQ(SOCKET_ERROR, recvfrom(receiver, buffer, 4, 0, reinterpret_cast<sockaddr*>(&from), &fromLength));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  fromLength = sizeof from;
  // Longer than the buffer: the head fills it, the rest is gone.
  EXPECT_EQ(SOCKET_ERROR, recvfrom(receiver, buffer, 4, 0, reinterpret_cast<sockaddr*>(&from), &fromLength));
  EXPECT_EQ(WSAEMSGSIZE, WSAGetLastError());
  EXPECT_EQ(0, memcmp(buffer, "0123", 4));
  EXPECT_EQ(16, fromLength);
  EXPECT_EQ(AF_INET, from.sin6_family);
  EXPECT_EQ(senderPort, ntohs(from.sin6_port));
  EXPECT_EQ(0, recv(receiver, buffer, sizeof buffer, 0));  // the empty datagram
  EXPECT_EQ(3, recv(receiver, buffer, sizeof buffer, 0));
  EXPECT_EQ(0, memcmp(buffer, "abc", 3));
  closesocket(receiver);
  closesocket(sender);
}

TEST(Sockets, WritingToAClosedConnectionFailsWithoutASignal) {
  SOCKET client, server;
  ConnectedPair(AF_INET, &client, &server);
  closesocket(server);
  // The first writes may still be taken; once the peer's reset is back, writing fails, and the
  // process goes on (a SIGPIPE would have ended it).
  std::vector<char> block(65536, 'x');
  int rc = 0;
  for (int i = 0; i < 200 && rc != SOCKET_ERROR; ++i) {
    rc = send(client, block.data(), static_cast<int>(block.size()), 0);
    if (rc != SOCKET_ERROR) Sleep(1);
  }
  ASSERT_EQ(SOCKET_ERROR, rc);
  EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
  closesocket(client);
}

TEST(Sockets, OptionsReadBackAsSet) {
  SOCKET client, server;
  ConnectedPair(AF_INET, &client, &server);
  struct Case {
    int level, name, value;
  } cases[] = {
      {IPPROTO_TCP, TCP_NODELAY, 1}, {IPPROTO_TCP, TCP_NODELAY, 0}, {SOL_SOCKET, SO_RCVBUF, 524288},
      {SOL_SOCKET, SO_SNDBUF, 65536}, {SOL_SOCKET, SO_SNDBUF, 0},     {SOL_SOCKET, SO_REUSEADDR, 1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, setsockopt(client, c.level, c.name, reinterpret_cast<const char*>(&c.value), sizeof c.value))
        << c.name << " " << WSAGetLastError();
    int value = -1, length = sizeof value;
    ASSERT_EQ(0, getsockopt(client, c.level, c.name, reinterpret_cast<char*>(&value), &length));
    EXPECT_EQ(c.value, value) << c.name;
    EXPECT_EQ(4, length);
  }
  // A send buffer of 0 still carries a large write.
  std::vector<char> block(1 << 20, 'q'), back(1 << 20);
  std::thread reader([&] { EXPECT_TRUE(vemto_test::ReadAll(server, back.data(), back.size())); });
  EXPECT_EQ(static_cast<int>(block.size()), send(client, block.data(), static_cast<int>(block.size()), 0));
  reader.join();
  EXPECT_EQ(block, back);

  int value = 1, length = 2;
  EXPECT_EQ(SOCKET_ERROR, setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), 2));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, getsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&value), &length));
  EXPECT_EQ(WSAEFAULT, WSAGetLastError());
  const int kSoBroadcast = 0x0020;  // not served
  EXPECT_EQ(SOCKET_ERROR, setsockopt(client, SOL_SOCKET, kSoBroadcast, reinterpret_cast<char*>(&value), sizeof value));
  EXPECT_EQ(WSAENOPROTOOPT, WSAGetLastError());
  closesocket(client);
  closesocket(server);
}

TEST(Sockets, ReuseAddressSharesAPortOnlyAmongSocketsThatAsk) {
  const int on = 1;
  auto bound = [&](bool reuse, USHORT port, int* error) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (reuse) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in6 address;
    const int length = LoopbackAddress(AF_INET, port, &address);
    *error = bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0 ? 0 : WSAGetLastError();
    return s;
  };
  int error;
  SOCKET first = bound(true, 0, &error);
  ASSERT_EQ(0, error);
  sockaddr_in6 address;
  int length = sizeof address;
  ASSERT_EQ(0, getsockname(first, reinterpret_cast<sockaddr*>(&address), &length));
  const USHORT port = ntohs(address.sin6_port);
  SOCKET second = bound(true, port, &error);
  EXPECT_EQ(0, error);
  SOCKET third = bound(false, port, &error);
  EXPECT_EQ(WSAEADDRINUSE, error);
  // One that did not ask is never joined.
  SOCKET lone = bound(false, 0, &error);
  length = sizeof address;
  ASSERT_EQ(0, getsockname(lone, reinterpret_cast<sockaddr*>(&address), &length));
  SOCKET joiner = bound(true, ntohs(address.sin6_port), &error);
  EXPECT_EQ(WSAEADDRINUSE, error);
  for (SOCKET s : {first, second, third, lone, joiner}) closesocket(s);
}

TEST(Sockets, SystemCallFaultsComeBackAsWsaErrors) {
  SOCKET client, server;
  ConnectedPair(AF_INET, &client, &server);
  char buffer[64] = {};
  {
    vemto_platform::SysCallFaults faults;
    // Interrupted once: tried again; cut short: the blocking send goes on with the rest.
    faults.FailNth(vemto_platform::SysCall::kRecv, 1, EINTR).ShortNth(vemto_platform::SysCall::kSend, 1, 3);
    ASSERT_EQ(10, send(client, "abcdefghij", 10, 0));
    ASSERT_TRUE(vemto_test::ReadAll(server, buffer, 10));
    EXPECT_EQ(0, memcmp(buffer, "abcdefghij", 10));
    EXPECT_GE(faults.Calls(vemto_platform::SysCall::kSend), 2);
  }
  {
    vemto_platform::SysCallFaults faults;
    faults.FailNth(vemto_platform::SysCall::kRecv, 1, ECONNRESET);
    ASSERT_EQ(1, send(client, "z", 1, 0));
    EXPECT_EQ(SOCKET_ERROR, recv(server, buffer, sizeof buffer, 0));
    EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
  }
  closesocket(client);
  closesocket(server);
}

}  // namespace
