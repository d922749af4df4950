// UTunnel::Close cuts every point where the worker blocks, over real sockets: the test clock
// stands still throughout, so a Close that returns did not wait out any time-out of its own or
// of the worker. A worker blocked where Close cannot reach (a host decision) is left running
// with what it uses and ends on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "channel/socket_channel.h"
#include "net/socket.h"
#include "platform/testing/test_sockets.h"
#include "tunnel/tunnel_test_util.h"

using tunnel_test::Eventually;
using tunnel_test::FakeTie;
using tunnel_test::ScriptedHandler;
using tunnel_test::Serve;

namespace {

// A socket channel over an accepted connection, as a tie makes for the local side.
struct AcceptedSide {
  explicit AcceptedSide(SOCKET s) : channel(&socket) { socket.setSocket(s, FALSE); }
  USocketBlocking socket;
  USocketChannel channel;
};

// Claims data all the time, so the pump reads and blocks in the socket's receive.
class ClaimsDataChannel : public USocketChannel {
 public:
  using USocketChannel::USocketChannel;
  int isAvailable(DWORD) override { return 1; }
};

// Waits in its Open for the peer's first byte without taking it.
class PeekingChannel : public USocketChannel {
 public:
  using USocketChannel::USocketChannel;
  int Open() override {
    const int opened = USocketChannel::Open();
    if (opened != 0) return opened;
    char first;
    return recv(getReadSocket(), &first, 1, MSG_PEEK) == 1 ? 0 : -1;
  }
};

enum class Blocker { kIdleSelect, kRead, kConnect, kPeek, kReconnectSleep };

struct CloseCase {
  const char* name;
  Blocker blocker;
  const char* reached;  // a log text that shows the worker reached its blocking point
};

class TunnelClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(TunnelClose, ReturnsWithoutWaitingOutAnyTimeOut) {
  const CloseCase& c = GetParam();
  URecordingLog log(80);
  vemto_platform::ManualClock clock;  // never moved
  const DWORD frozen = GetTickCount();

  SOCKET localClient = INVALID_SOCKET, localServer = INVALID_SOCKET;
  vemto_test::ConnectedPair(AF_INET, &localClient, &localServer);
  AcceptedSide local(localServer);

  // The gateway side.
  USHORT port = 0;
  SOCKET gatewayListener = vemto_test::Listen(AF_INET, &port, c.blocker == Blocker::kConnect ? 0 : SOMAXCONN);
  SOCKET filler = INVALID_SOCKET;
  if (c.blocker == Blocker::kConnect) {
    // A listener whose queue is full drops the next connection's handshake: connect blocks.
    filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in6 address;
    const int length = vemto_test::LoopbackAddress(AF_INET, port, &address);
    ASSERT_EQ(0, connect(filler, reinterpret_cast<sockaddr*>(&address), length));
  }
  USocketEx gatewaySocket;
  std::unique_ptr<IUChannel> gateway;
  UScriptedChannel refusing;
  switch (c.blocker) {
    case Blocker::kRead:
      gateway.reset(new ClaimsDataChannel(&gatewaySocket));
      break;
    case Blocker::kPeek:
      gateway.reset(new PeekingChannel(&gatewaySocket));
      break;
    default:
      gateway.reset(new USocketChannel(&gatewaySocket));
  }
  UPropertyList properties;
  properties.setProperty(u"TunnelHost", u"127.0.0.1");
  properties.setProperty(u"TunnelPort", static_cast<int>(port));
  gateway->setProperties(&properties);
  IUChannel* tunnelSide = gateway.get();
  if (c.blocker == Blocker::kReconnectSleep) {
    refusing.openResult = -1;
    refusing.SetError(10061, u"refused");
    tunnelSide = &refusing;
  }

  UTunnel tunnel;
  tunnel.setTryToReconnect(c.blocker == Blocker::kReconnectSleep ? 1 : 0);
  ASSERT_EQ(0, tunnel.Open());
  Serve(tunnel, &local.channel, tunnelSide);
  ASSERT_TRUE(log.WaitForLine(c.reached));
  // Let the worker get into its call: the waits with a time-out show on the clock, the others
  // are given a moment.
  if (c.blocker == Blocker::kIdleSelect || c.blocker == Blocker::kReconnectSleep) {
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (c.blocker == Blocker::kConnect || c.blocker == Blocker::kPeek) {
    // Only the local side's Open has finished: the gateway's is still blocked.
    size_t opens = 0;
    for (const std::string& line : log.snapshot())
      if (line.find("Open() finished with code") != std::string::npos) ++opens;
    EXPECT_EQ(1u, opens);
  }

  auto closing = std::async(std::launch::async, [&] { return tunnel.Close(); });
  ASSERT_EQ(std::future_status::ready, closing.wait_for(std::chrono::seconds(20))) << "Close did not return";
  EXPECT_EQ(0, closing.get());
  EXPECT_FALSE(tunnel.isRunning());
  EXPECT_EQ(frozen, GetTickCount());
  EXPECT_FALSE(log.contains("The thread is not responding"));
  EXPECT_TRUE(log.contains("m_bRequestToStop is set"));

  if (filler != INVALID_SOCKET) closesocket(filler);
  closesocket(gatewayListener);
  closesocket(localClient);
}

INSTANTIATE_TEST_SUITE_P(
    Blockers, TunnelClose,
    ::testing::Values(CloseCase{"idle_select", Blocker::kIdleSelect, "let's pump data"},
                      CloseCase{"blocking_read", Blocker::kRead, "let's read data from tunnel"},
                      CloseCase{"connect", Blocker::kConnect, "sConnectType=5"},
                      CloseCase{"peek", Blocker::kPeek, "sConnectType=5"},
                      CloseCase{"reconnect_sleep", Blocker::kReconnectSleep, "Waiting for 500 ms before next reconnect attempt"}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// The host keeps the worker in a decision past Close's 25 s: Close logs it and returns, and the
// worker keeps what it uses (the tunnel's own block and what the tie lent) until it ends on its
// own, without a further call to the tie. The tunnel object may go meanwhile.
TEST(TunnelCloseLeftRunning, WorkerKeepsWhatItUsesAndEndsOnItsOwn) {
  URecordingLog log(48);
  vemto_platform::ManualClock clock;

  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  std::atomic<bool> inDecision{false};
  class BlockingHost : public ScriptedHandler {
   public:
    std::function<void()> block;
    int HandleEvent(UEventType type, DWORD n, void* a, void* b, LPCWSTR d) override {
      if (type == EVENT_TYPE_CONNECT_FAILED) {
        block();
        return 5;  // give up and tell the tie, which must be spared by now
      }
      return ScriptedHandler::HandleEvent(type, n, a, b, d);
    }
  } host;
  host.block = [&] {
    inDecision = true;
    std::unique_lock<std::mutex> guard(lock);
    released.wait(guard, [&] { return release; });
  };

  auto server = std::make_shared<UScriptedChannel>();
  auto gateway = std::make_shared<UScriptedChannel>();
  gateway->openResult = -1;
  gateway->SetError(403, u"Forbidden");
  FakeTie tie;
  // What the tie lends: the channels. Its end shows when the worker let go of it.
  struct Lent {
    std::shared_ptr<UScriptedChannel> server, gateway;
  };
  std::weak_ptr<Lent> lentWatch;
  DWORD tid = 0;
  {
    UTunnel tunnel;
    tunnel.setEventHandler(&host);
    ASSERT_EQ(0, tunnel.setParentTie(&tie));
    auto lent = std::make_shared<Lent>(Lent{server, gateway});
    lentWatch = lent;
    tunnel.setWorkerKeepAlive(lent);
    lent.reset();
    ASSERT_EQ(0, tunnel.Open());
    tid = tunnel.getThreadId();
    Serve(tunnel, server.get(), gateway.get());
    ASSERT_TRUE(Eventually([&] { return inDecision.load(); }));

    auto closing = std::async(std::launch::async, [&] { return tunnel.Close(); });
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));  // Close waits for the worker
    clock.AdvanceMs(UTunnel::kWorkerExitTimeoutMs);
    ASSERT_EQ(std::future_status::ready, closing.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(0, closing.get());
    EXPECT_TRUE(log.contains("The thread is not responding (TID, timeout in msec), " + std::to_string(tid) + ", 25000"));
    EXPECT_TRUE(log.contains("Failed to terminate thread (TID), " + std::to_string(tid)));
    // The tunnel goes on with a fresh worker state: not running, and open-able again, with its
    // settings, while the old worker is still out.
    EXPECT_FALSE(tunnel.isRunning());
    EXPECT_EQ(&host, tunnel.getEventHandler());
    EXPECT_EQ(0, tunnel.Open());
    EXPECT_NE(tid, tunnel.getThreadId());
    EXPECT_EQ(0, tunnel.Close());
    EXPECT_FALSE(lentWatch.expired());
  }
  // The tunnel is gone; the worker still holds what it uses.
  EXPECT_FALSE(lentWatch.expired());
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(Eventually([&] { return lentWatch.expired(); })) << "the worker did not end";
  EXPECT_EQ(0, tie.connectAborted.load());
}

// Close of a tunnel that never ran, and a second Open of a running one.
TEST(TunnelControl, OpenAndCloseStates) {
  URecordingLog log(48);
  UTunnel never;
  EXPECT_EQ(0, never.Close());

  UTunnel tunnel;
  ASSERT_EQ(0, tunnel.Open());
  EXPECT_TRUE(tunnel.isRunning());
  EXPECT_FALSE(tunnel.isActive());
  EXPECT_EQ(-1, tunnel.Open());  // an idle worker still runs
  EXPECT_TRUE(log.contains("Create thread failed (last error)"));
  FakeTie tie;
  EXPECT_EQ(-1, tunnel.setParentTie(&tie));
  EXPECT_TRUE(log.contains("attempt to set parent tie while tunnel is open"));
  EXPECT_EQ(0, tunnel.Close());
  EXPECT_FALSE(tunnel.isRunning());
  EXPECT_EQ(0, tunnel.Open());  // and again after a Close
  EXPECT_EQ(0, tunnel.Close());
}

// While the tunnel serves, the channel setters refuse; a setter that cannot have the access lock
// within 20 s refuses too, rather than hand the worker a channel in the middle of a pass.
TEST(TunnelControl, SettersRefuseWhileActiveOrWithoutTheLock) {
  URecordingLog log(48);
  vemto_platform::ManualClock clock;
  UScriptedChannel server, gateway, other;
  // Overlapped sides whose events never fire: the pump idles in its 3 s waits.
  UEvent never{true, false};
  for (UScriptedChannel* side : {&server, &gateway}) {
    side->readEvent = never.getHandle();
    side->writeEvent = never.getHandle();
  }
  UTunnel tunnel;
  ASSERT_EQ(0, tunnel.Open());
  Serve(tunnel, &server, &gateway);
  ASSERT_TRUE(log.WaitForLine("let's pump data"));
  EXPECT_TRUE(tunnel.isActive());
  EXPECT_EQ(-1, tunnel.setServerSideChannel(&other));
  EXPECT_EQ(-1, tunnel.setTunnelSideChannel(&other));
  EXPECT_TRUE(log.contains("attempt to set server side channel while tunnel is open"));
  EXPECT_TRUE(log.contains("attempt to set tunnel side channel while tunnel is open"));

  // Another thread holds the access lock.
  std::promise<void> held, done;
  std::thread holder([&] {
    ASSERT_EQ(0, tunnel.getAccess());
    held.set_value();
    done.get_future().wait();
    tunnel.releaseAccess();
  });
  held.get_future().wait();
  auto setting = std::async(std::launch::async, [&] { return tunnel.setServerSideChannel(&other); });
  ASSERT_TRUE(clock.WaitForTimedWaiters(2));  // the setter, and the pump's idle wait
  clock.AdvanceMs(UTunnel::kAccessTimeoutMs);
  EXPECT_EQ(-1, setting.get());
  EXPECT_TRUE(log.contains("WaitForSingleObject() - timed out"));
  done.set_value();
  holder.join();
  EXPECT_EQ(0, tunnel.Close());
}

}  // namespace
