// Opening a side of the tunnel on the test clock: the reconnect schedule, definitive refusals,
// the companion channel, the fixed series without reconnecting, and the reconnect settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/tunnel_test_util.h"

using tunnel_test::ClockDriver;
using tunnel_test::FakeTie;
using tunnel_test::ScriptedHandler;

namespace {

size_t countLines(URecordingLog& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : log.snapshot())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// A gateway that refuses every attempt, recording when each came.
struct RefusingGateway {
  explicit RefusingGateway(int code = -1, int error = 10061) {
    channel.reported.setProperty(u"TunnelHost", u"gw.example");
    channel.onOpen = [this, code, error] {
      at.push_back(GetTickCount());
      channel.SetError(error, u"refused");
      return code;
    };
  }
  UScriptedChannel channel;
  std::vector<DWORD> at;
};

struct ScheduleCase {
  const char* name;
  int delay;  // -1: the default
  // The gap expected after an attempt made `elapsed` ms into the loop.
  int (*gap)(DWORD elapsed);
};

class TunnelReconnectSchedule : public ::testing::TestWithParam<ScheduleCase> {};

// A gateway that stays away: attempts spaced by the delay, raised to 3 s after 2 minutes and to
// 10 s after 10 minutes (never lowered), and one give-up line at 15 minutes, reported to the tie.
TEST_P(TunnelReconnectSchedule, SpacesAttemptsAndGivesUpAtTheTimeout) {
  const ScheduleCase& c = GetParam();
  URecordingLog log(0);
  vemto_platform::ManualClock clock;
  ClockDriver driver(clock, 500, 3);  // 1800 steps: a short settle keeps the test quick
  RefusingGateway gateway;
  FakeTie tie;
  UTunnel tunnel;
  ASSERT_EQ(0, tunnel.setParentTie(&tie));
  tunnel.setTryToReconnect(1);
  if (c.delay >= 0) tunnel.setReconnectDelay(c.delay);
  const DWORD start = GetTickCount();
  EXPECT_EQ(nullptr, tunnel.OpenChannel(&gateway.channel, nullptr, UTunnel::kTunnelSide));

  // The delay chosen after each failed attempt follows from the time the attempt was made; the
  // next attempt comes once it has been slept. (Only a lower bound on the gap: on a loaded machine
  // the clock driver may move a sleep on by more than it waits.)
  const std::vector<DWORD>& at = gateway.at;
  std::vector<int> delays;
  for (const std::string& line : log.snapshot()) {
    const auto from = line.find("Waiting for ");
    if (from != std::string::npos) delays.push_back(std::stoi(line.substr(from + 12)));
  }
  ASSERT_GE(at.size(), 3u);
  ASSERT_EQ(at.size() - 1, delays.size());
  EXPECT_EQ(start, at[0]);  // the first attempt at once
  for (size_t i = 0; i + 1 < at.size(); ++i) {
    ASSERT_EQ(c.gap(at[i] - start), delays[i]) << "after attempt " << i;
    ASSERT_GE(at[i + 1] - at[i], static_cast<DWORD>(delays[i])) << "after attempt " << i;
  }
  EXPECT_LT(at[at.size() - 2] - start, 900000u);
  EXPECT_GE(at.back() - start, 900000u);
  EXPECT_EQ(1u, countLines(log, "Maximum Reconnection Timeout reached (900000 ms) - Giving up retry..."));
  EXPECT_EQ(1, tie.connectAborted.load());
}

INSTANTIATE_TEST_SUITE_P(
    Delays, TunnelReconnectSchedule,
    ::testing::Values(ScheduleCase{"default", -1,
                                   [](DWORD e) { return e > 600000 ? 10000 : e > 120000 ? 3000 : 500; }},
                      ScheduleCase{"twenty_seconds", 20000, [](DWORD) { return 20000; }}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  int code;
  int error;
  bool definitive;
  int aborted;  // OnConnectAborted calls
  const char* line;
};

class TunnelReconnectRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Refusals no attempt can change end the loop at once; others are retried (here: a reconnect
// timeout of 0 allows one attempt, then the give-up line filled with 0).
TEST_P(TunnelReconnectRefusals, StopAtOnceOnlyOnDefinitiveRefusals) {
  const RefusalCase& c = GetParam();
  URecordingLog log(48);
  vemto_platform::ManualClock clock;
  RefusingGateway gateway(c.code, c.error);
  FakeTie tie;
  UTunnel tunnel;
  ASSERT_EQ(0, tunnel.setParentTie(&tie));
  tunnel.setTryToReconnect(1);
  tunnel.setReconnectTimeout(0);
  EXPECT_EQ(nullptr, tunnel.OpenChannel(&gateway.channel, nullptr, UTunnel::kTunnelSide));
  EXPECT_EQ(1u, gateway.at.size());
  EXPECT_TRUE(log.contains(c.line)) << c.line;
  EXPECT_EQ(c.definitive, log.contains("Session Invalid - Abort"));
  EXPECT_EQ(!c.definitive, log.contains("Maximum Reconnection Timeout reached (0 ms) - Giving up retry..."));
  EXPECT_EQ(c.aborted, tie.connectAborted.load());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, TunnelReconnectRefusals,
    ::testing::Values(
        RefusalCase{"http_403", -1, 403, true, 1, "Received HTTP 403 response - Session Invalid - Abort"},
        RefusalCase{"http_300", -1, 300, true, 1, "Received HTTP 300 response - Session Invalid - Abort"},
        RefusalCase{"http_510", -1, 510, true, 1, "Received HTTP 510 response - Session Invalid - Abort"},
        // The session refused: -1 whatever the code, so the tie hears of it.
        RefusalCase{"session_refused", -7, static_cast<int>(0xC0000520), true, 1,
                    "Received HTTP -1073740512 response - Session Invalid - Abort"},
        // A code of its own ends the loop too, but only a result of -1 is reported.
        RefusalCase{"own_code", -7, 0, true, 0, "Received HTTP 0 response - Session Invalid - Abort"},
        RefusalCase{"http_299", -1, 299, false, 1, "ENDS (FAILED - Code: -1. Error: 299. Desc: refused)"},
        RefusalCase{"http_511", -1, 511, false, 1, "ENDS (FAILED - Code: -1. Error: 511. Desc: refused)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A DTLS side that cannot open hands over to its TLS companion in the same attempt.
TEST(TunnelReconnect, CompanionOpensWhenTheChannelCannot) {
  URecordingLog log(0);
  vemto_platform::ManualClock clock;
  RefusingGateway dtls(-1, 10060);
  UScriptedChannel tls;
  dtls.channel.setCompanionChannel(&tls);
  UTunnel tunnel;
  tunnel.setTryToReconnect(1);
  EXPECT_EQ(&tls, tunnel.OpenChannel(&dtls.channel, nullptr, UTunnel::kTunnelSide));
  EXPECT_EQ(1u, dtls.at.size());
  EXPECT_EQ(1, tls.openCalls);
  EXPECT_TRUE(log.contains("try alternative channel"));
  EXPECT_TRUE(log.contains("[Tunnel CONNECT (Server: gw.example, Attempt #0)] - ENDS (SUCCESS)"));
}

// The local side closed while the loop runs: no further attempt.
TEST(TunnelReconnect, LoopbackSideClosedStopsTheLoop) {
  URecordingLog log(48);
  vemto_platform::ManualClock clock;
  RefusingGateway gateway;
  UScriptedChannel local;  // never opened: isOpened answers 0
  UTunnel tunnel;
  tunnel.setTryToReconnect(1);
  EXPECT_EQ(nullptr, tunnel.OpenChannel(&gateway.channel, &local, UTunnel::kTunnelSide));
  EXPECT_TRUE(gateway.at.empty());
  EXPECT_TRUE(log.contains("PPP disconnected...abort reconnect"));
}

// Without reconnecting: seven attempts 3 s apart, then the host decides; "retry" (4) starts
// seven more after 3 s, "give up" ends it; "give up and report" (5) tells the tie.
TEST(TunnelReconnect, FixedSeriesThenTheHostDecides) {
  for (int finalAnswer : {3, 5}) {
    URecordingLog log(48);
    vemto_platform::ManualClock clock;
    ClockDriver driver(clock, 3000);
    RefusingGateway gateway;
    ScriptedHandler handler;
    handler.Answer(EVENT_TYPE_CONNECT_FAILED, {4, finalAnswer});
    FakeTie tie;
    UTunnel tunnel;
    tunnel.setEventHandler(&handler);
    ASSERT_EQ(0, tunnel.setParentTie(&tie));
    const DWORD start = GetTickCount();
    EXPECT_EQ(nullptr, tunnel.OpenChannel(&gateway.channel, nullptr, UTunnel::kTunnelSide));
    // 3 s between attempts, before the host's answer too (a lower bound: on a loaded machine the
    // clock driver may move a sleep on by more than it waits).
    const std::vector<DWORD>& at = gateway.at;
    ASSERT_EQ(14u, at.size());
    EXPECT_EQ(start, at[0]);
    for (size_t i = 1; i < 14; ++i) EXPECT_GE(at[i] - at[i - 1], 3000u) << i;
    const std::vector<DWORD> asked = handler.Times(EVENT_TYPE_CONNECT_FAILED);
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ(at[6], asked[0]);  // right after the seventh attempt
    EXPECT_EQ(at[13], asked[1]);
    EXPECT_EQ(finalAnswer == 5 ? 1 : 0, tie.connectAborted.load());
    EXPECT_TRUE(log.contains("Retry"));
  }
}

// A definitive refusal ends a series at once: the host is asked after one attempt.
TEST(TunnelReconnect, DefinitiveRefusalEndsTheSeries) {
  URecordingLog log(48);
  vemto_platform::ManualClock clock;
  RefusingGateway gateway(-1, 403);
  ScriptedHandler handler;
  UTunnel tunnel;
  tunnel.setEventHandler(&handler);
  EXPECT_EQ(nullptr, tunnel.OpenChannel(&gateway.channel, nullptr, UTunnel::kServerSide));
  EXPECT_EQ(1u, gateway.at.size());
  EXPECT_EQ(1u, handler.Times(EVENT_TYPE_CONNECT_FAILED).size());
}

TEST(TunnelReconnect, OtherSideClosedIsNotRetried) {
  URecordingLog log(48);
  RefusingGateway gateway;
  UScriptedChannel local;
  UTunnel tunnel;
  EXPECT_EQ(nullptr, tunnel.OpenChannel(&gateway.channel, &local, UTunnel::kTunnelSide));
  EXPECT_TRUE(gateway.at.empty());
  EXPECT_TRUE(log.contains("other side channel closed. Dont retry"));
}

TEST(TunnelReconnect, SettingsKeepZeroAndReplaceNegativesByTheDefaults) {
  UTunnel tunnel;
  EXPECT_EQ(500, tunnel.getReconnectDelay());
  EXPECT_EQ(900000, tunnel.getReconnectTimeout());
  tunnel.setReconnectDelay(0);
  tunnel.setReconnectTimeout(0);
  EXPECT_EQ(0, tunnel.getReconnectDelay());
  EXPECT_EQ(0, tunnel.getReconnectTimeout());
  tunnel.setReconnectDelay(-1);
  tunnel.setReconnectTimeout(-5);
  EXPECT_EQ(500, tunnel.getReconnectDelay());
  EXPECT_EQ(900000, tunnel.getReconnectTimeout());
  tunnel.setReconnectDelay(1234);
  EXPECT_EQ(1234, tunnel.getReconnectDelay());
}

}  // namespace
