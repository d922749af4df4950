// The tunnel's pump over scripted channels: socket modes, both half closes, read and write
// failures, short writes, the adaptive send size, the reconnect decision, the idle and heartbeat
// checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/test_sockets.h"
#include "tunnel/tunnel_test_util.h"

using tunnel_test::ClockDriver;
using tunnel_test::Eventually;
using tunnel_test::FakeTie;
using tunnel_test::ScriptedHandler;
using tunnel_test::Serve;

namespace {

enum class Mode { kBlocking, kOverlapped, kServerOverlappedOnly };

// One tunnel with two scripted sides. In blocking mode each side reports a socket of an idle
// loopback connection, so that select waits its time out; in overlapped mode each side reports
// events that are never set.
class PumpRig {
 public:
  // startTick: where the test clock's tick count starts (0: where the real one stands).
  PumpRig(Mode mode, ULONGLONG clockStepMs, int logLevel = 80, ULONGLONG startTick = 0)
      : log(logLevel), clock(startTick ? startTick : GetTickCount64()), driver(clock, clockStepMs) {
    for (auto* side : {&server, &tunnel}) {
      SOCKET peer = INVALID_SOCKET;
      vemto_test::ConnectedPair(AF_INET, &side->socket, &peer);
      peers.push_back(peer);
    }
    if (mode == Mode::kOverlapped || mode == Mode::kServerOverlappedOnly) {
      server.readEvent = serverRead.getHandle();
      server.writeEvent = serverWrite.getHandle();
    }
    if (mode == Mode::kOverlapped) {
      tunnel.readEvent = tunnelRead.getHandle();
      tunnel.writeEvent = tunnelWrite.getHandle();
    }
    t.setEventHandler(&handler);
  }
  ~PumpRig() {
    t.Close();
    driver.Stop();
    closesocket(server.socket);
    closesocket(tunnel.socket);
    for (SOCKET s : peers) closesocket(s);
  }

  void Start(bool reconnect, IUTie* tie = nullptr) {
    t.setTryToReconnect(reconnect ? 1 : 0);
    if (tie) {
      ASSERT_EQ(0, t.setParentTie(tie));
    }
    ASSERT_EQ(0, t.Open());
    Serve(t, &server, &tunnel);
  }
  // The pass ended and the worker sleeps again.
  bool Idle() {
    return Eventually([&] { return !t.isActive(); });
  }
  bool Logged(const std::string& text) { return log.contains(text); }

  URecordingLog log;
  vemto_platform::ManualClock clock;
  ClockDriver driver;
  UEvent serverRead{true, false}, serverWrite{true, false}, tunnelRead{true, false}, tunnelWrite{true, false};
  UScriptedChannel server;
  UScriptedChannel tunnel;
  ScriptedHandler handler;
  std::vector<SOCKET> peers;
  UTunnel t;
};

// --- socket modes -------------------------------------------------------------------------

struct ModeCase {
  const char* name;
  Mode mode;
  const char* modeLine;
  int serverReadSize;  // the first read from the local side
  int tunnelReadSize;
  bool oneOverlappedLine;
};

class TunnelPumpModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TunnelPumpModes, MovesBothWaysAndEndsWhenBothSidesClosed) {
  const ModeCase& c = GetParam();
  PumpRig rig(c.mode, 100);
  rig.server.Read("hello");
  rig.server.ExpectWrite("world");
  rig.server.Shutdown();
  rig.tunnel.ExpectWrite("hello");
  rig.tunnel.Read("world");
  rig.tunnel.Shutdown();
  rig.Start(false);
  ASSERT_TRUE(rig.Idle());

  EXPECT_TRUE(rig.server.Done()) << ::testing::PrintToString(rig.server.Mismatches());
  EXPECT_TRUE(rig.tunnel.Done()) << ::testing::PrintToString(rig.tunnel.Mismatches());
  EXPECT_TRUE(rig.Logged(c.modeLine));
  EXPECT_EQ(c.oneOverlappedLine, rig.Logged("one channel uses overlapped IO (server, tunnel) "));
  ASSERT_FALSE(rig.server.readLengths.empty());
  ASSERT_FALSE(rig.tunnel.readLengths.empty());
  EXPECT_EQ(c.serverReadSize, rig.server.readLengths.front());
  EXPECT_EQ(c.tunnelReadSize, rig.tunnel.readLengths.front());
  EXPECT_TRUE(rig.Logged("Tunnels closed. Break the main loop"));
  EXPECT_TRUE(rig.Logged("processing complete"));
  // Both half closes passed on to the other side's sending direction.
  EXPECT_EQ(1, rig.tunnel.shutdownCalls);
  EXPECT_EQ(1, rig.server.shutdownCalls);
  // The tunnel side had the timing record while the pump ran, and lost it after.
  EXPECT_EQ(2, rig.tunnel.sharedCountersCalls);
  EXPECT_EQ(nullptr, rig.tunnel.timingRecord);
  // Ending the pass closes both sides.
  EXPECT_GE(rig.server.closeCalls, 1);
  EXPECT_GE(rig.tunnel.closeCalls, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TunnelPumpModes,
    ::testing::Values(ModeCase{"blocking", Mode::kBlocking, "use blocking sockets", 8192, 8192, false},
                      ModeCase{"overlapped", Mode::kOverlapped, "use Overlapped IO sockets", 2048, 32768, false},
                      ModeCase{"one_overlapped", Mode::kServerOverlappedOnly, "use blocking sockets", 8192, 8192, true}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// --- endings of one side --------------------------------------------------------------------

struct EndingCase {
  const char* name;
  void (*script)(UScriptedChannel& server, UScriptedChannel& tunnel);
  bool reconnect;
  std::string serverGot;  // what reached the local side
  std::string tunnelGot;  // what reached the tunnel side
  int serverShutdowns;
  int tunnelShutdowns;
  std::vector<std::string> lines;
};

class TunnelPumpEndings : public ::testing::TestWithParam<EndingCase> {};

TEST_P(TunnelPumpEndings, EndsAsTheSidesDictate) {
  const EndingCase& c = GetParam();
  PumpRig rig(Mode::kBlocking, 100);
  rig.server.RecordWrites();
  rig.tunnel.RecordWrites();
  c.script(rig.server, rig.tunnel);
  rig.Start(c.reconnect);
  ASSERT_TRUE(rig.Idle());
  EXPECT_EQ(c.serverGot, rig.server.written);
  EXPECT_EQ(c.tunnelGot, rig.tunnel.written);
  EXPECT_EQ(c.serverShutdowns, rig.server.shutdownCalls);
  EXPECT_EQ(c.tunnelShutdowns, rig.tunnel.shutdownCalls);
  for (const std::string& line : c.lines) EXPECT_TRUE(rig.Logged(line)) << line;
  EXPECT_TRUE(rig.server.Mismatches().empty()) << ::testing::PrintToString(rig.server.Mismatches());
  EXPECT_TRUE(rig.tunnel.Mismatches().empty()) << ::testing::PrintToString(rig.tunnel.Mismatches());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TunnelPumpEndings,
    ::testing::Values(
        // The local side closes first: the tunnel's sending direction is shut, and what the
        // gateway sends afterwards still reaches the local side.
        EndingCase{"local_half_close",
                   [](UScriptedChannel& s, UScriptedChannel& t) {
                     s.Read("up");
                     s.Shutdown();
                     t.Available(0);
                     t.Available(0);
                     t.Read("down after the local close");
                     t.Shutdown();
                   },
                   false, "down after the local close", "up", 1, 1,
                   {">> Local peer shutdown", "<< Remote peer shutdown", "Tunnels closed. Break the main loop"}},
        // The gateway closes first: the local side's sending direction is shut, the local side
        // can still send until it closes.
        EndingCase{"remote_half_close",
                   [](UScriptedChannel& s, UScriptedChannel& t) {
                     t.Shutdown();
                     s.Available(0);
                     s.Read("up after the remote close");
                     s.Shutdown();
                   },
                   false, "", "up after the remote close", 1, 1,
                   {"<< Remote peer shutdown", ">> Local peer shutdown", "Tunnels closed. Break the main loop"}},
        EndingCase{"local_read_0",
                   [](UScriptedChannel& s, UScriptedChannel&) { s.ReadFails(0); }, false, "", "", 0, 0,
                   {">> ServerChannel->Read() return error", "processing complete"}},
        EndingCase{"local_read_error_with_reconnect",
                   [](UScriptedChannel& s, UScriptedChannel&) { s.ReadFails(-1); }, true, "", "", 0, 0,
                   {">> ServerChannel->Read() return error", "server channel is DOWN - we are done"}},
        EndingCase{"tunnel_read_error",
                   [](UScriptedChannel&, UScriptedChannel& t) { t.ReadFails(-1); }, false, "", "", 0, 0,
                   {"<< TunnelChannel->Read error", "processing complete"}},
        EndingCase{"tunnel_write_fails",
                   [](UScriptedChannel& s, UScriptedChannel& t) {
                     s.Read("lost");
                     t.RecordWrites([](int) { return -1; });
                   },
                   false, "", "", 0, 0, {">> ERROR!!! TunnelChannel->Write() return error", "processing complete"}},
        EndingCase{"server_write_fails",
                   [](UScriptedChannel& s, UScriptedChannel& t) {
                     t.Read("lost");
                     s.RecordWrites([](int) { return -3; });
                   },
                   false, "", "", 0, 0, {"<< ERROR!!! ServerChannel->Write return error", "processing complete"}}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// A side that takes fewer bytes than offered gets the rest before the pump reads again: no byte
// is lost, whichever side is short and whatever the socket mode.
TEST(TunnelPump, ShortWritesLoseNoByte) {
  for (Mode mode : {Mode::kBlocking, Mode::kOverlapped}) {
    PumpRig rig(mode, 100);
    std::string up, down;
    for (int i = 0; i < 5000; ++i) up += static_cast<char>('a' + i % 26);
    for (int i = 0; i < 7000; ++i) down += static_cast<char>('A' + i % 26);
    int calls = 0;
    // Every other call takes nothing, the others at most 333 bytes.
    auto stingy = [&calls](int length) { return ++calls % 2 ? std::min(length, 333) : 0; };
    rig.server.Read(up).Short(1500);
    rig.server.Shutdown();
    rig.tunnel.Read(down).Short(4000);
    rig.tunnel.Shutdown();
    rig.server.RecordWrites(stingy);
    rig.tunnel.RecordWrites(stingy);
    rig.Start(false);
    ASSERT_TRUE(rig.Idle());
    EXPECT_EQ(up, rig.tunnel.written);
    EXPECT_EQ(down, rig.server.written);
    EXPECT_TRUE(rig.Logged("Tunnels closed. Break the main loop"));
  }
}

// Overlapped sockets adapt the send size: while the tunnel side takes nothing it falls by a
// sixteenth per cycle, never below 1024; while the local side delivers data fast and the backlog
// does not grow it rises by half per read up to 1 MiB, and the proxy buffer follows at twice it.
TEST(TunnelPump, AdaptiveSendSize) {
  PumpRig rig(Mode::kOverlapped, 3000);
  std::string data(6 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  rig.server.Read(data);
  rig.server.ReadFails(-1);
  rig.tunnel.RecordWrites();
  // The first cycle asks once; each later one asks before and after its wait.
  for (int i = 0; i < 23; ++i) rig.tunnel.writeable.push_back(0);
  rig.Start(false);
  ASSERT_TRUE(rig.Idle());

  // The shrinking phase, from the pending-data lines.
  std::vector<int> shrinking;
  for (const std::string& line : rig.log.snapshot()) {
    const auto at = line.find("send proxy buffer, pending data, ");
    if (at != std::string::npos) shrinking.push_back(std::stoi(line.substr(at + 33)));
  }
  std::vector<int> expectedShrink;
  for (int size = 2048, i = 0; i < 12; ++i) expectedShrink.push_back(size = std::max(1024, size - size / 16));
  EXPECT_EQ(expectedShrink, shrinking);
  EXPECT_EQ(1024, shrinking.back());

  // The growing phase, from the sizes the local side was asked for.
  const std::vector<int>& asked = rig.server.readLengths;
  ASSERT_GE(asked.size(), 20u);
  // The first read after the long stall does not grow it; each later one does.
  EXPECT_EQ(1024, asked[0]);
  EXPECT_EQ(1024, asked[1]);
  for (size_t i = 2; i < asked.size(); ++i)
    EXPECT_EQ(std::min(asked[i - 1] + asked[i - 1] / 2, 1048576), asked[i]) << i;
  EXPECT_EQ(1048576, asked[asked.size() - 2]);
  // The buffer grew at twice the send size, up to the limit.
  std::vector<std::string> grown;
  for (const std::string& line : rig.log.snapshot())
    if (line.find("proxy buffer grown (send, size)") != std::string::npos) grown.push_back(line);
  ASSERT_FALSE(grown.empty());
  EXPECT_NE(std::string::npos, grown.back().find(", 1048576"));
  EXPECT_EQ(data, rig.tunnel.written);
}

// A pass without both channels, and a local side that cannot open, end the pass; the worker
// sleeps until the next wake-up and serves it.
TEST(TunnelPump, PassesThatCannotStartLeaveTheWorkerReady) {
  PumpRig rig(Mode::kBlocking, 100);
  ASSERT_EQ(0, rig.t.Open());
  Serve(rig.t, &rig.server, nullptr);
  ASSERT_TRUE(rig.Idle());
  EXPECT_TRUE(rig.Logged("Invalid parameters"));

  rig.server.openResult = -1;
  rig.server.SetError(403, u"Forbidden");
  Serve(rig.t, &rig.server, &rig.tunnel);
  ASSERT_TRUE(rig.Idle());
  EXPECT_TRUE(rig.Logged("local side OpenChannel error. Number of attempts 1"));
  EXPECT_TRUE(rig.Logged("loop terminated by exception"));
  EXPECT_EQ(0, rig.tunnel.openCalls);

  rig.server.openResult = 0;
  rig.server.Read("again");
  rig.server.Shutdown();
  rig.tunnel.RecordWrites();
  rig.tunnel.Shutdown();
  Serve(rig.t, &rig.server, &rig.tunnel);
  ASSERT_TRUE(rig.Idle());
  EXPECT_EQ("again", rig.tunnel.written);
  EXPECT_TRUE(rig.t.isRunning());
}

// --- decisions of the host --------------------------------------------------------------------

// A gateway read error with reconnecting on: after the local side's quiet 3 seconds the host is
// asked to reconnect; "ask later" (4) three times, 5 seconds apart, then yes; the next pass
// reopens the tunnel side as a reconnect and tells the tie both ends of it.
TEST(TunnelPump, ReconnectDecisionAsksAgainUntilAnswered) {
  PumpRig rig(Mode::kBlocking, 100);
  FakeTie tie;
  rig.handler.Answer(EVENT_NEED_TO_RECONNECT, {4, 4, 4, 3});
  rig.tunnel.ReadFails(-1);
  rig.tunnel.Available(0);  // after the reconnect: quiet, until Close
  rig.Start(true, &tie);
  ASSERT_TRUE(Eventually([&] { return tie.reconnectingEnds.load() == 1; }));
  const std::vector<DWORD> asked = rig.handler.Times(EVENT_NEED_TO_RECONNECT);
  ASSERT_EQ(4u, asked.size());
  // 50 sleeps of 100 ms between the asks (a lower bound: on a loaded machine the clock driver may
  // move a sleep on by more than it waits).
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i] - asked[i - 1], 5000u);
  EXPECT_EQ(1, tie.reconnectingStarts.load());
  EXPECT_TRUE(rig.Logged("Tunnel Channel Disconnected"));
  EXPECT_TRUE(rig.Logged("[Tunnel RECONNECT (Server: "));
  EXPECT_EQ(2, rig.tunnel.openCalls);
  EXPECT_GE(rig.tunnel.closeCalls, 1);  // closed before the host was asked
  // The idle wait that noticed the broken tunnel side asked whether the Internet is up.
  EXPECT_FALSE(rig.handler.Times(EVENT_TYPE_IS_OPEN_CONNECTION).empty());
}

// The host answers "do not reconnect" (5): the pass ends for good.
TEST(TunnelPump, ReconnectRefusedByTheHost) {
  PumpRig rig(Mode::kBlocking, 100);
  rig.handler.Answer(EVENT_NEED_TO_RECONNECT, {5});
  rig.tunnel.ReadFails(-1);
  rig.Start(true);
  ASSERT_TRUE(rig.Idle());
  EXPECT_TRUE(rig.Logged("reconnection aborted"));
  EXPECT_FALSE(rig.Logged("Tunnel Channel Disconnected"));
  EXPECT_EQ(1, rig.tunnel.openCalls);
}

// A quiet pump whose host reports the Internet connection down ends by exception, and does not
// reconnect even though reconnecting is on.
TEST(TunnelPump, IdleWaitWithTheInternetDownEndsThePass) {
  PumpRig rig(Mode::kOverlapped, 3000);
  rig.handler.Answer(EVENT_TYPE_IS_OPEN_CONNECTION, {0});
  rig.Start(true);
  ASSERT_TRUE(rig.Idle());
  EXPECT_TRUE(rig.Logged("Internet connection lost"));
  EXPECT_TRUE(rig.Logged("loop terminated by exception"));
  EXPECT_TRUE(rig.handler.Times(EVENT_NEED_TO_RECONNECT).empty());
  const std::vector<DWORD> asked = rig.handler.Times(EVENT_TYPE_IS_OPEN_CONNECTION);
  ASSERT_EQ(1u, asked.size());
}

// A UDP tunnel side that stays silent longer than the heartbeat time-out is taken as down, also
// when the 32-bit tick count wraps meanwhile (the time passed then counts one less).
TEST(TunnelPump, HeartbeatLossTakesTheTunnelSideDown) {
  struct Case {
    bool udp;
    ULONGLONG startTick;
    int wrapCorrection;
  };
  for (const Case& k : {Case{true, 0, 0}, Case{true, 0x100000000ull - 30000, 1}, Case{false, 0, 0}}) {
    PumpRig rig(Mode::kBlocking, 3000, 48, k.startTick);
    rig.tunnel.reported.setProperty(u"TunnelTransportProto", k.udp ? u"UDP" : u"TCP");
    rig.t.setServerHeartbeatTimeout(65000);
    const ULONGLONG start = GetTickCount64();
    rig.Start(false);
    if (k.udp) {
      ASSERT_TRUE(rig.Idle());
      const ULONGLONG passed = GetTickCount64() - start;
      EXPECT_GT(passed, 65000u);
      const std::string line = "Heartbeat from server was not received. (timeout in msec, time passed in msec), 65000, " +
                               std::to_string(passed - k.wrapCorrection);
      EXPECT_TRUE(rig.Logged(line)) << line;
    } else {
      // No heartbeat check on other transports: still pumping after twice the time-out.
      ASSERT_TRUE(Eventually([&] { return GetTickCount64() - start > 130000; }));
      EXPECT_TRUE(rig.t.isActive());
      EXPECT_FALSE(rig.Logged("Heartbeat from server was not received"));
    }
  }
}

}  // namespace
