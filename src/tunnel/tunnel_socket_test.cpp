// The pump over real loopback sockets in both socket modes, with short sends and EAGAIN from the
// system-call seam: every byte arrives, in order, both ways, and both half closes pass through.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "channel/socket_channel.h"
#include "net/overlapped_io_socket.h"
#include "net/socket.h"
#include "platform/syscall_faults.h"
#include "platform/testing/test_sockets.h"
#include "tunnel/tunnel_test_util.h"

using tunnel_test::Eventually;
using tunnel_test::Serve;
using vemto_platform::SysCall;
using vemto_platform::SysCallFaults;

namespace {

// Builds reproducible pseudo-random bytes. Each step multiplies and adds to a 32-bit state and
// keeps bits 16 to 23 as the byte. Seeds 1 and 2 give the two directions different contents, so a
// dropped, repeated or swapped chunk shows up as a mismatch.
std::string pattern(size_t size, unsigned seed) {
  std::string data(size, '\0');
  unsigned x = seed;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return data;
}

// Sends everything (the seam may cut the test's own sends short too), then ends its direction.
void sendAllThenShut(SOCKET s, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // Each send offers at most 64 KiB from the current offset. WSAEWOULDBLOCK and WSAEINTR retry
    // the same offset, and any other failure returns without shutting the direction down.
    const int n = send(s, data.data() + sent, static_cast<int>(std::min<size_t>(data.size() - sent, 65536)), 0);
    if (n <= 0) {
      if (WSAGetLastError() == WSAEWOULDBLOCK || WSAGetLastError() == WSAEINTR) continue;
      return;
    }
    sent += static_cast<size_t>(n);
  }
  shutdown(s, SD_SEND);
}

// Reads until recv returns 0 at the peer's half close, or less than 0 on an error; either way the
// bytes gathered so far are the result.
std::string readToEnd(SOCKET s) {
  std::string got;
  char buffer[65536];
  for (;;) {
    const int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<size_t>(n));
  }
}

// One instantiation: the name that becomes the test's suffix, whether both tunnel sockets are
// overlapped, and the function that arms the fault seam.
struct FaultCase {
  const char* name;
  bool overlapped;
  void (*arm)(SysCallFaults& faults);
};

class TunnelOverSockets : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TunnelOverSockets, EveryByteArrivesBothWays) {
  const FaultCase& c = GetParam();
  URecordingLog log(48);
  SOCKET localClient, localAccepted, gatewayPeer, gatewayEnd;
  // Two connected loopback pairs. The tunnel takes localAccepted and gatewayEnd; the test plays
  // the client on localClient and the gateway on gatewayPeer.
  vemto_test::ConnectedPair(AF_INET, &localClient, &localAccepted);
  vemto_test::ConnectedPair(AF_INET, &gatewayEnd, &gatewayPeer);

  std::unique_ptr<USocketBlocking> localSocket, gatewaySocket;
  if (c.overlapped) {
    localSocket.reset(new UOverlappedIOSocket);
    gatewaySocket.reset(new UOverlappedIOSocket);
  } else {
    localSocket.reset(new USocketBlocking);
    gatewaySocket.reset(new USocketBlocking);
  }
  ASSERT_EQ(0, localSocket->setSocket(localAccepted, FALSE));
  ASSERT_EQ(0, gatewaySocket->setSocket(gatewayEnd, FALSE));
  USocketChannel local(localSocket.get());
  USocketChannel gateway(gatewaySocket.get());

  // A few megabytes plus an odd remainder, so the last chunk each way is a partial one.
  const std::string up = pattern(3 * 1024 * 1024 + 17, 1);
  const std::string down = pattern(5 * 1024 * 1024 + 3, 2);
  SysCallFaults faults;
  // Faults are armed before the tunnel opens, so the pump's first sends already meet them.
  c.arm(faults);

  UTunnel tunnel;
  ASSERT_EQ(0, tunnel.Open());
  Serve(tunnel, &local, &gateway);
  std::string gotUp, gotDown;
  // Four threads, so that neither direction waits on the other. Each reader ends only once the
  // matching sender's shutdown has passed through the tunnel.
  std::thread upSender([&] { sendAllThenShut(localClient, up); });
  std::thread downSender([&] { sendAllThenShut(gatewayPeer, down); });
  std::thread upReader([&] { gotUp = readToEnd(gatewayPeer); });
  std::thread downReader([&] { gotDown = readToEnd(localClient); });
  upSender.join();
  downSender.join();
  upReader.join();
  downReader.join();

  EXPECT_EQ(up.size(), gotUp.size());
  EXPECT_TRUE(up == gotUp);
  EXPECT_EQ(down.size(), gotDown.size());
  EXPECT_TRUE(down == gotDown);
  // After both half closes have passed, the tunnel ends its loop by itself; Close comes only after
  // that.
  ASSERT_TRUE(Eventually([&] { return !tunnel.isActive(); }));
  EXPECT_TRUE(log.contains(c.overlapped ? "use Overlapped IO sockets" : "use blocking sockets"));
  EXPECT_TRUE(log.contains("Tunnels closed. Break the main loop"));
  // Shows that the seam saw sends, so the armed faults had calls to act on.
  EXPECT_GT(faults.Calls(SysCall::kSend), 0);
  EXPECT_EQ(0, tunnel.Close());
  closesocket(localClient);
  closesocket(gatewayPeer);
}

void shortSends(SysCallFaults& f) {
  // From the 3rd send, every 7th send below 400 is cut to 1 + nth % 1000 bytes; for example, the
  // 10th send passes 11 bytes.
  for (int nth = 3; nth < 400; nth += 7) f.ShortNth(SysCall::kSend, nth, 1 + nth % 1000);
}
void wouldBlock(SysCallFaults& f) {
  // From the 2nd send, every 5th send below 400 fails with EAGAIN: the 2nd, the 7th, the 12th and
  // so on.
  for (int nth = 2; nth < 400; nth += 5) f.FailNth(SysCall::kSend, nth, EAGAIN);
}
void both(SysCallFaults& f) {
  shortSends(f);
  wouldBlock(f);
}
void none(SysCallFaults&) {}

// Blocking sockets run with no faults, with short sends or with EAGAIN; overlapped sockets run
// with no faults, with short sends, or with both.
INSTANTIATE_TEST_SUITE_P(Faults, TunnelOverSockets,
                         ::testing::Values(FaultCase{"blocking", false, none},
                                           FaultCase{"blocking_short_sends", false, shortSends},
                                           FaultCase{"blocking_eagain", false, wouldBlock},
                                           FaultCase{"overlapped", true, none},
                                           FaultCase{"overlapped_short_sends", true, shortSends},
                                           FaultCase{"overlapped_short_and_eagain", true, both}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
