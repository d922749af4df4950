// The PPP engine against the scripted peer on the in-memory wire, in both framings, on the
// test clock: negotiation, its failures with their codes and times, the data path's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/ras.h"
#include "platform/ras/ppp.h"
#include "platform/ras/ppp_test_peer.h"

namespace {

using namespace vemto_platform::ppp;
using ppp_test::Bytes;
using ppp_test::Harness;
using ppp_test::PeerPolicy;
using ppp_test::WireFaults;

// An address in network byte order, as the projection holds it.
uint32_t Net(uint32_t host) {
  // Puts the most significant byte first in memory, so the result is in network order on any host:
  // 0x0A090032 becomes the bytes 0A 09 00 32.
  const uint8_t b[4] = {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8), uint8_t(host)};
  uint32_t n;
  memcpy(&n, b, 4);
  return n;
}

// A fixed seed gives the same bytes on every run, so a failure can be repeated and two packets
// made with different seeds differ.
Bytes IpPacket(int version, size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes p(length);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  // The first byte makes a valid version nibble: 0x45 is IPv4 with a five-word header, 0x60 is
  // IPv6. The engine checks that nibble against the frame's protocol before it hands a packet to
  // the TUN.
  p[0] = static_cast<uint8_t>(version == 4 ? 0x45 : 0x60);
  // Bytes the HDLC framing has to escape, in every packet.
  if (length > 30) p[21] = 0x7E, p[22] = 0x7D, p[23] = 0x01;
  return p;
}

// Each test runs once per framing, HDLC and Fast, under the names given at the instantiation
// below.
class PppEngine : public ::testing::TestWithParam<Framing> {
 protected:
  // The fixed seed keeps the magic numbers and identifiers the same run to run. With IPv6 and DNS
  // on, both network protocols and the DNS options take part.
  Config MakeConfig() const {
    Config c;
    c.framing = GetParam();
    c.randomSeed = 7;
    c.ipv6 = true;
    c.requestDns = true;
    return c;
  }
  // Sends a packet from the TUN side with room in front, as the link reads it.
  static bool SendIp(Harness& h, const Bytes& packet, size_t headroom = kTxHeadroom) {
    // The packet sits after `headroom` bytes. The result is the engine's verdict, false when it
    // drops the packet.
    std::vector<uint8_t> buffer(headroom + packet.size());
    std::copy(packet.begin(), packet.end(), buffer.begin() + headroom);
    return h.engine.SendIpPacket(buffer.data(), headroom, packet.size());
  }
};

TEST_P(PppEngine, NegotiatesBothNetworkProtocolsAndCarriesPacketsBothWays) {
  PeerPolicy policy;
  Harness h(MakeConfig(), policy);
  h.engine.Start();
  // Run drives the wire and the clock until the predicate holds, here the first projection.
  ASSERT_TRUE(h.Run([&] { return h.projected == 1; }));
  EXPECT_EQ(1, h.linkUp);
  // Sorted because the two network protocols may open in either order.
  std::sort(h.networkUp.begin(), h.networkUp.end());
  EXPECT_EQ((std::vector<int>{4, 6}), h.networkUp);
  EXPECT_EQ(Phase::kNetwork, h.engine.phase());
  const Projection& p = h.engine.projection();
  // The policy holds host-order values and the projection holds network order, so each expected
  // value goes through Net.
  EXPECT_EQ(Net(policy.assign), p.ipv4.local);
  EXPECT_EQ(Net(policy.address), p.ipv4.peer);
  EXPECT_EQ(Net(policy.dns1), p.ipv4.dns1);
  EXPECT_EQ(Net(policy.dns2), p.ipv4.dns2);
  EXPECT_TRUE(p.ipv4.open);
  EXPECT_EQ(0u, p.ipv4.error);
  EXPECT_TRUE(p.ipv6.open);
  EXPECT_EQ(policy.interfaceId, p.ipv6.peerInterfaceId);
  EXPECT_NE(0u, p.ipv6.localInterfaceId);
  EXPECT_NE(p.ipv6.peerInterfaceId, p.ipv6.localInterfaceId);
  EXPECT_EQ(policy.magic, p.peerMagic);
  EXPECT_EQ(h.peer.engineMagic, p.localMagic);
  EXPECT_TRUE(p.pfc);
  EXPECT_TRUE(p.acfc);
  EXPECT_EQ(policy.assign, h.peer.ackedEngineAddress);
  EXPECT_EQ(0u, h.peer.codec().badFcs);
  EXPECT_EQ(0u, h.peer.codec().rawControl) << "LCP goes out with every control character escaped";
  // Every LCP frame, not just the first, must carry address/control and a two-byte protocol,
  // whatever compression was agreed.
  for (const auto& f : h.peer.allFrames) {
    if (f.protocol == 0xC021) {
      EXPECT_TRUE(f.addressControl && !f.shortProtocol) << "LCP is never compressed";
    }
  }

  // Engine to peer: compressed as the peer allowed, with and without room to frame in place.
  for (size_t headroom : {kTxHeadroom, size_t{0}}) {
    for (int version : {4, 6}) {
      // The seed version + headroom differs in each of the four passes, so each packet is
      // distinct.
      const Bytes packet = IpPacket(version, 1400, static_cast<uint32_t>(version + headroom));
      ASSERT_TRUE(SendIp(h, packet, headroom));
      ASSERT_TRUE(h.Run(nullptr));
      ASSERT_FALSE(h.peer.dataFrames.empty());
      const ppp_test::PeerFrame& f = h.peer.dataFrames.back();
      // 0x21 and 0x57 are the IPv4 and IPv6 protocol numbers; shortProtocol shows they went out in
      // one byte under protocol-field compression.
      EXPECT_EQ(version == 4 ? 0x21 : 0x57, f.protocol);
      EXPECT_TRUE(f.shortProtocol);
      EXPECT_FALSE(f.addressControl);
      EXPECT_EQ(packet, f.info);
    }
  }
  // Peer to engine.
  const Bytes v4 = IpPacket(4, 600, 1), v6 = IpPacket(6, 80, 2);
  h.peer.SendFrame(0x21, v4);
  h.peer.SendFrame(0x57, v6);
  ASSERT_TRUE(h.Run(nullptr));
  ASSERT_EQ(2u, h.ipIn.size());
  EXPECT_EQ(4, h.ipIn[0].version);
  EXPECT_EQ(v4, h.ipIn[0].bytes);
  EXPECT_EQ(6, h.ipIn[1].version);
  EXPECT_EQ(v6, h.ipIn[1].bytes);
  // Four out: two versions times two headroom cases. Two in: one packet from the peer per version.
  EXPECT_EQ(4u, h.engine.stats().ipOut);
  EXPECT_EQ(2u, h.engine.stats().ipIn);
}

// The engine asks for 1200. The peer Naks with 1400. The engine's next request carries 1400 (LCP
// option 1, MRU), and that value reaches the projection.
TEST_P(PppEngine, TakesTheMruThePeerNaks) {
  Config c = MakeConfig();
  c.mru = 1200;
  PeerPolicy policy;
  policy.nakMru = 1400;
  Harness h(c, policy);
  h.engine.Start();
  ASSERT_TRUE(h.Run([&] { return h.projected == 1; }));
  const ppp_test::Packet* first = &h.peer.received.front();
  ASSERT_EQ(1, first->code);
  const auto firstOptions = ppp_test::Options(first->data);
  ASSERT_NE(nullptr, ppp_test::Find(firstOptions, 1));
  EXPECT_EQ(ppp_test::U16(1200), ppp_test::Find(firstOptions, 1)->value);
  const auto last = ppp_test::Options(h.peer.Last(0xC021, 1)->data);
  ASSERT_NE(nullptr, ppp_test::Find(last, 1));
  EXPECT_EQ(ppp_test::U16(1400), ppp_test::Find(last, 1)->value);
  EXPECT_EQ(1400, h.engine.projection().localMru);
}

// Options 7 and 8 are protocol-field and address/control-field compression. The first request
// carries 7. After the peer's Reject, the last request carries neither.
TEST_P(PppEngine, HonoursARejectOfCompressionAndSendsFullHeadersUnlessAllowed) {
  PeerPolicy policy;
  policy.rejectCompression = true;   // of the engine's request: the peer sends full headers
  policy.requestCompression = false;  // in its own: the engine must send full headers too
  Harness h(MakeConfig(), policy);
  h.engine.Start();
  ASSERT_TRUE(h.Run([&] { return h.projected == 1; }));
  const auto first = ppp_test::Options(h.peer.received.front().data);
  EXPECT_NE(nullptr, ppp_test::Find(first, 7));
  const auto last = ppp_test::Options(h.peer.Last(0xC021, 1)->data);
  EXPECT_EQ(nullptr, ppp_test::Find(last, 7));
  EXPECT_EQ(nullptr, ppp_test::Find(last, 8));
  EXPECT_FALSE(h.engine.projection().pfc);
  EXPECT_FALSE(h.engine.projection().acfc);
  ASSERT_TRUE(SendIp(h, IpPacket(4, 100, 3)));
  ASSERT_TRUE(h.Run(nullptr));
  ASSERT_EQ(1u, h.peer.dataFrames.size());
  EXPECT_TRUE(h.peer.dataFrames[0].addressControl);
  EXPECT_FALSE(h.peer.dataFrames[0].shortProtocol);
  // Every frame, control or data, keeps address/control, because the peer never allowed it to be
  // dropped.
  for (const auto& f : h.peer.allFrames) EXPECT_TRUE(f.addressControl);
}

TEST_P(PppEngine, AnIpcpNakGivesTheOfferedAddress) {
  struct Case {
    uint32_t asked;  // host order; 0: ask the peer
  } cases[] = {{0}, {0x0A090032}};
  for (const Case& k : cases) {
    Config c = MakeConfig();
    c.ipv4Address = Net(k.asked);
    PeerPolicy policy;
    policy.assignAlways = true;
    Harness h(c, policy);
    h.engine.Start();
    ASSERT_TRUE(h.Run([&] { return h.projected == 1; })) << k.asked;
    EXPECT_EQ(Net(policy.assign), h.engine.projection().ipv4.local) << k.asked;
    // The first IPCP request asked what the entry said.
    for (const auto& pk : h.peer.received) {
      if (pk.protocol != 0x8021 || pk.code != 1) continue;
      // IPCP option 3 (IP-Address) in the first Configure-Request is checked against what was
      // asked, zero in the first case. The break stops after that request.
      EXPECT_EQ(ppp_test::U32(k.asked), ppp_test::Find(ppp_test::Options(pk.data), 3)->value);
      break;
    }
  }
}

// Each way a dial ends before or after projection: the code the link reports and when.
TEST_P(PppEngine, EndsWithTheCodeOfEachFailure) {
  // One failure per case: the policy or config change that causes it, the expected end code and
  // time, and whether a projection came before the end.
  struct Case {
    const char* name;
    std::function<void(Config&, PeerPolicy&)> set;
    DWORD error;
    int64_t endedAtMs;   // -1: not checked
    bool projectedFirst;
  } cases[] = {
      {"peer insists on authentication", [](Config&, PeerPolicy& p) { p.demandAuth = true; },
       ERROR_NO_AUTH_PROTOCOL_AVAILABLE, -1, false},
      {"no LCP answer", [](Config&, PeerPolicy& p) { p.silentLcp = true; }, ERROR_PPP_TIMEOUT, 30000, false},
      {"no IPCP answer", [](Config& c, PeerPolicy& p) { c.ipv6 = false; p.silentIpcp = true; },
       ERROR_PPP_NO_PROTOCOLS_CONFIGURED, 30000, false},
      {"neither network protocol answers",
       [](Config&, PeerPolicy& p) { p.silentIpcp = true; p.silentIpv6cp = true; },
       ERROR_PPP_NO_PROTOCOLS_CONFIGURED, 30000, false},
      {"the entry's address rejected",
       [](Config& c, PeerPolicy& p) { c.ipv6 = false; c.ipv4Address = Net(0x0A090032); p.rejectAddress = true; },
       ERROR_PPP_REQUIRED_ADDRESS_REJECTED, -1, false},
      {"no address given", [](Config& c, PeerPolicy& p) { c.ipv6 = false; p.rejectAddress = true; },
       ERROR_PPP_NO_ADDRESS_ASSIGNED, -1, false},
      {"endless Naks", [](Config&, PeerPolicy& p) { p.nakMruForever = true; }, ERROR_PPP_NOT_CONVERGING, -1, false},
      {"echoes lost", [](Config&, PeerPolicy& p) { p.answerEcho = false; }, ERROR_PPP_NO_RESPONSE, 40000, true},
  };
  // Each case gets a fresh config, policy and harness, so no state carries over between cases.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = MakeConfig();
    PeerPolicy policy;
    k.set(c, policy);
    Harness h(c, policy);
    h.engine.Start();
    ASSERT_TRUE(h.RunToEnd());
    EXPECT_EQ(k.error, h.endError);
    EXPECT_EQ(1, h.endedCount);
    EXPECT_EQ(k.projectedFirst ? 1 : 0, h.projected);
    if (k.endedAtMs >= 0) {
      EXPECT_EQ(k.endedAtMs, h.endedAtMs);
    }
    EXPECT_EQ(Phase::kDead, h.engine.phase());
    // INT64_MAX from NextTimerNs means no timer is left pending once the link is dead.
    EXPECT_EQ(INT64_MAX, h.engine.NextTimerNs());
    // Nothing goes out after the end.
    const size_t writes = h.writes;
    // A peer Terminate after the end must draw no write, and the data path must refuse packets.
    h.peer.SendTerminate();
    ASSERT_TRUE(h.Run(nullptr));
    EXPECT_EQ(writes, h.writes);
    EXPECT_FALSE(SendIp(h, IpPacket(4, 100, 1)));
  }
}

// Four requests one second apart: IPCP gives up after its fourth unanswered Configure-Request, at
// 4 × 1000 = 4000 ms.
TEST_P(PppEngine, CountersBoundTheRequestsOfEachProtocol) {
  Config c = MakeConfig();
  c.ipv6 = false;
  c.settings.maxConfigure = 4;
  c.settings.restartMs = 1000;
  PeerPolicy policy;
  policy.silentIpcp = true;
  Harness h(c, policy);
  h.engine.Start();
  ASSERT_TRUE(h.RunToEnd());
  EXPECT_EQ(ERROR_PPP_NO_PROTOCOLS_CONFIGURED, h.endError);
  EXPECT_EQ(4u, h.peer.Count(0x8021, 1));
  EXPECT_EQ(4000, h.endedAtMs);
  EXPECT_EQ(ERROR_PPP_NO_PROTOCOLS_CONFIGURED, h.engine.projection().ipv4.error);
  // With IPv6 off, IPCP failing leaves no network protocol, so the engine closes LCP itself.
  EXPECT_EQ(1u, h.peer.Count(0xC021, 5)) << "the link is closed with a Terminate-Request";
}

// IPv6CP opens quickly. The projection still waits for IPCP to run out of requests, then reports
// IPv4 closed with its error.
TEST_P(PppEngine, OneNetworkProtocolFailingLeavesTheOther) {
  PeerPolicy policy;
  policy.silentIpcp = true;
  Harness h(MakeConfig(), policy);
  h.engine.Start();
  ASSERT_TRUE(h.Run([&] { return h.projected == 1; }));
  EXPECT_EQ(30000, h.projectedAtMs) << "projection waits for IPCP's counters";
  EXPECT_FALSE(h.engine.projection().ipv4.open);
  EXPECT_EQ(ERROR_PPP_NO_PROTOCOLS_CONFIGURED, h.engine.projection().ipv4.error);
  EXPECT_TRUE(h.engine.projection().ipv6.open);
  // The data path follows the projection: IPv4 is refused and IPv6 is accepted.
  EXPECT_FALSE(SendIp(h, IpPacket(4, 100, 1)));
  EXPECT_TRUE(SendIp(h, IpPacket(6, 100, 1)));
}

// The engine Acks the peer's Terminate-Request, then waits one restart period before it ends, so
// the end comes 3000 ms after the request.
TEST_P(PppEngine, PeerTerminateEndsTheLinkAfterTheRestartTimer) {
  Harness h(MakeConfig(), PeerPolicy{});
  h.engine.Start();
  ASSERT_TRUE(h.Run([&] { return h.projected == 1; }));
  const int64_t at = h.elapsedMs();
  h.peer.SendTerminate();
  ASSERT_TRUE(h.RunToEnd());
  EXPECT_EQ(ERROR_PPP_REMOTE_TERMINATED, h.endError);
  EXPECT_EQ(1u, h.peer.Count(0xC021, 6)) << "Terminate-Ack";
  EXPECT_EQ(at + 3000, h.endedAtMs);
}

// The peer is made silent only after projection, so only the close is affected. A silent peer gets
// two Terminate-Requests and the end comes 6000 ms later. An answering peer gets one, and the end
// comes in the same millisecond.
TEST_P(PppEngine, CloseSendsTerminateAndEndsWithoutError) {
  for (bool peerAnswers : {true, false}) {
    SCOPED_TRACE(peerAnswers);
    Harness h(MakeConfig(), PeerPolicy{});
    h.engine.Start();
    ASSERT_TRUE(h.Run([&] { return h.projected == 1; }));
    h.peer.policy().silentLcp = !peerAnswers;
    const int64_t at = h.elapsedMs();
    h.engine.Close();
    ASSERT_TRUE(h.RunToEnd());
    EXPECT_EQ(0u, h.endError);
    EXPECT_EQ(peerAnswers ? 1u : 2u, h.peer.Count(0xC021, 5));
    EXPECT_EQ(peerAnswers ? at : at + 6000, h.endedAtMs);
  }
  // Before the start there is nothing to close.
  Harness idle(MakeConfig(), PeerPolicy{});
  // Close before Start ends the link at once, with no error and nothing written.
  idle.engine.Close();
  EXPECT_TRUE(idle.ended);
  EXPECT_EQ(0u, idle.endError);
  EXPECT_EQ(0u, idle.writes);
}

// LowerDown writes nothing: no Terminate goes out on a lower layer that is already gone. It ends
// synchronously, and a later Close does not end the link a second time.
TEST_P(PppEngine, LowerDownEndsAtOnceWithItsError) {
  Harness h(MakeConfig(), PeerPolicy{});
  h.engine.Start();
  ASSERT_TRUE(h.Run([&] { return h.projected == 1; }));
  const size_t writes = h.writes;
  h.engine.LowerDown(ERROR_PPP_NO_RESPONSE);
  EXPECT_TRUE(h.ended);
  EXPECT_EQ(ERROR_PPP_NO_RESPONSE, h.endError);
  EXPECT_EQ(writes, h.writes);
  h.engine.Close();
  EXPECT_EQ(1, h.endedCount);
}

TEST_P(PppEngine, DetectsALoopedLink) {
  Config c = MakeConfig();
  // A looped link answers each request with itself: the engine sees its own magic number.
  Harness h(c, PeerPolicy{}, WireFaults{}, /*looped=*/true);
  h.engine.Start();
  ASSERT_TRUE(h.RunToEnd());
  EXPECT_EQ(ERROR_PPP_LOOPBACK_DETECTED, h.endError);
  // The loop is found before LCP opens, so the link never comes up.
  EXPECT_EQ(0, h.linkUp);
}

TEST_P(PppEngine, PacketsReachTheTunOnlyForAnOpenProtocolOfTheirVersion) {
  Config c = MakeConfig();
  c.ipv6 = false;
  PeerPolicy policy;
  Harness h(c, policy);
  h.engine.Start();
  // Before IPCP is open nothing is sent.
  EXPECT_FALSE(SendIp(h, IpPacket(4, 100, 1)));
  ASSERT_TRUE(h.Run([&] { return h.projected == 1; }));
  const Stats before = h.engine.stats();
  struct Case {
    const char* name;
    uint16_t protocol;
    Bytes info;
    bool delivered;
  } cases[] = {
      {"IPv4", 0x21, IpPacket(4, 100, 5), true},
      {"IPv6 without IPv6CP", 0x57, IpPacket(6, 100, 6), false},
      {"IPv6 packet in IPv4's protocol", 0x21, IpPacket(6, 100, 7), false},
      {"IPv4 shorter than its header", 0x21, Bytes{0x45, 0, 0, 10, 0, 0, 0, 0, 64, 1}, false},
  };
  // The running count of packets that should have reached the TUN so far. After each case the TUN
  // must hold exactly that many.
  size_t delivered = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    h.peer.SendFrame(k.protocol, k.info);
    ASSERT_TRUE(h.Run(nullptr));
    delivered += k.delivered;
    ASSERT_EQ(delivered, h.ipIn.size());
    if (k.delivered) {
      EXPECT_EQ(k.info, h.ipIn.back().bytes);
    }
  }
  // Three of the four cases are dropped, and each drop is counted.
  EXPECT_EQ(before.ipInDropped + 3, h.engine.stats().ipInDropped);
  // The engine's side: no IPv6 out, nothing bigger than the peer's MRU.
  EXPECT_FALSE(SendIp(h, IpPacket(6, 100, 1)));
  // 1500 bytes passes and 1501 fails, so the limit sits exactly at 1500.
  EXPECT_FALSE(SendIp(h, IpPacket(4, 1501, 1)));
  EXPECT_TRUE(SendIp(h, IpPacket(4, 1500, 1)));
  EXPECT_EQ(before.ipOutDropped + 2, h.engine.stats().ipOutDropped);
  // A protocol nobody runs gets a Protocol-Reject naming it.
  h.peer.SendFrame(0x0049, Bytes{1, 2, 3});
  ASSERT_TRUE(h.Run(nullptr));
  const ppp_test::Packet* reject = h.peer.Last(0xC021, 8);
  ASSERT_NE(nullptr, reject);
  // A Protocol-Reject (LCP code 8) carries the rejected protocol number in two bytes, then the
  // rejected frame's information.
  EXPECT_EQ((Bytes{0x00, 0x49, 1, 2, 3}), reject->data);
  // A network protocol the engine does not run, also.
  h.peer.SendControl(0x8057, 1, 9, ppp_test::OptionBytes(1, Bytes(8, 1)));
  ASSERT_TRUE(h.Run(nullptr));
  EXPECT_EQ(0x80, h.peer.Last(0xC021, 8)->data[0]);
  EXPECT_EQ(0x57, h.peer.Last(0xC021, 8)->data[1]);
}

// Control packets that break their own lengths are discarded unanswered; the link stays up.
TEST_P(PppEngine, DiscardsMalformedControlPackets) {
  Harness h(MakeConfig(), PeerPolicy{});
  h.engine.Start();
  ASSERT_TRUE(h.Run([&] { return h.projected == 1; }));
  struct Case {
    const char* name;
    uint16_t protocol;
    Bytes info;
  } cases[] = {
      {"header cut", 0xC021, {1, 1, 0}},
      {"length under 4", 0xC021, {1, 1, 0, 3}},
      {"length past the frame", 0xC021, {1, 1, 0, 40, 1, 4, 5, 0}},
      {"option length 0", 0xC021, {1, 1, 0, 8, 1, 0, 5, 220}},
      {"option length 1", 0xC021, {1, 1, 0, 8, 5, 1, 0, 0}},
      {"option past the packet", 0xC021, {1, 1, 0, 8, 5, 6, 0, 0}},
      {"MRU of three bytes", 0xC021, {1, 1, 0, 7, 1, 3, 5}},
      {"IPCP address of two bytes", 0x8021, {1, 1, 0, 8, 3, 4, 10, 9}},
      {"IPv6CP identifier of four bytes", 0x8057, {1, 1, 0, 10, 1, 6, 1, 2, 3, 4}},
      {"echo without magic", 0xC021, {9, 1, 0, 6, 1, 2}},
      {"Protocol-Reject without a protocol", 0xC021, {8, 1, 0, 5, 0x80}},
  };
  // Each case must leave the write count unchanged: no Nak, Reject or Code-Reject answers it.
  // Afterwards the link must still be open and projected once.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t writes = h.writes;
    h.peer.SendFrame(k.protocol, k.info);
    ASSERT_TRUE(h.Run(nullptr));
    EXPECT_EQ(writes, h.writes) << "answered";
  }
  EXPECT_FALSE(h.ended);
  EXPECT_EQ(1, h.projected);
  EXPECT_TRUE(h.engine.projection().ipv4.open);
}

// Lost and damaged frames: the counters and the restart timer carry the negotiation through,
// and whatever the wire did, the outcome is the one a clean wire gives.
TEST_P(PppEngine, NegotiatesOverALossyWire) {
  uint64_t badFcs = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    Config c = MakeConfig();
    // Thirty requests give each negotiation room to get through a quarter of frames lost.
    c.settings.maxConfigure = 30;
    c.settings.echoIntervalMs = 0;
    WireFaults faults;
    faults.seed = seed;
    faults.drop = 0.25;
    faults.maxCut = 9;
    // Fast framing has no check sequence: it runs over a reliable stream, so only HDLC is
    // given damaged bytes.
    if (c.framing == Framing::kHdlc) faults.corrupt = 0.2;
    PeerPolicy policy;
    Harness h(c, policy, faults);
    h.engine.Start();
    ASSERT_TRUE(h.Run([&] { return h.projected == 1; }))
        << "at " << h.elapsedMs() << " ms: ended " << h.ended << ", phase " << int(h.engine.phase()) << ", IPv4 "
        << h.engine.projection().ipv4.open << "/" << h.engine.projection().ipv4.error << ", IPv6 "
        << h.engine.projection().ipv6.open << "/" << h.engine.projection().ipv6.error << ", timer "
        << h.engine.NextTimerNs();
    ASSERT_FALSE(h.ended) << h.endError << " at " << h.endedAtMs << " ms";
    EXPECT_EQ(Net(policy.assign), h.engine.projection().ipv4.local);
    EXPECT_EQ(Net(policy.address), h.engine.projection().ipv4.peer);
    EXPECT_EQ(policy.interfaceId, h.engine.projection().ipv6.peerInterfaceId);
    // Summed over all seeds, so that the check below does not depend on any one seed hitting the
    // check sequence.
    badFcs += h.engine.stats().badFcs;
  }
  // The damage did reach the check sequence.
  EXPECT_EQ(GetParam() == Framing::kHdlc, badFcs > 0);
}

// A stream cut at random places gives the same packets, in order, in both directions.
TEST_P(PppEngine, RandomCutsGiveTheSamePackets) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    WireFaults faults;
    faults.seed = seed;
    // Cut sizes run from 1 to 17 bytes as the seed varies.
    faults.maxCut = 1 + seed % 17;
    Config c = MakeConfig();
    Harness h(c, PeerPolicy{}, faults);
    h.engine.Start();
    ASSERT_TRUE(h.Run([&] { return h.projected == 1; }));
    std::vector<Bytes> sent;
    std::mt19937 rng(seed);
    for (int i = 0; i < 60; ++i) {
      const int version = (rng() & 1) ? 4 : 6;
      // IPv4 lengths run from 20 to 1500 and IPv6 from 40 to 1500, each at least its fixed header.
      const Bytes p = IpPacket(version, version == 4 ? 20 + rng() % 1481 : 40 + rng() % 1461, rng());
      sent.push_back(p);
      h.peer.SendFrame(version == 4 ? 0x21 : 0x57, p);
      // Even and odd packets alternate between no headroom and full headroom, so both send paths
      // meet the same cuts.
      ASSERT_TRUE(SendIp(h, p, (i & 1) ? kTxHeadroom : 0));
    }
    ASSERT_TRUE(h.Run(nullptr));
    ASSERT_EQ(sent.size(), h.ipIn.size());
    ASSERT_EQ(sent.size(), h.peer.dataFrames.size());
    // Each direction is compared index by index, which checks order as well as content.
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i], h.ipIn[i].bytes) << i;
      EXPECT_EQ(sent[i], h.peer.dataFrames[i].info) << i;
    }
  }
}

TEST_P(PppEngine, AnswersEchoesWithItsMagicNumber) {
  Harness h(MakeConfig(), PeerPolicy{});
  h.engine.Start();
  ASSERT_TRUE(h.Run([&] { return h.projected == 1; }));
  // An Echo-Request (code 9) with id 0x31: four bytes of the peer's magic, then "hi".
  h.peer.SendControl(0xC021, 9, 0x31, Bytes{0x5A, 0x5A, 0x12, 0x34, 'h', 'i'});
  ASSERT_TRUE(h.Run(nullptr));
  const ppp_test::Packet* reply = h.peer.Last(0xC021, 10);
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(0x31, reply->id);
  // The Echo-Reply must keep the id and replace the leading four bytes with the engine's own
  // magic, followed by the original trailing data.
  Bytes expected = ppp_test::U32(h.engine.projection().localMagic);
  expected.push_back('h');
  expected.push_back('i');
  EXPECT_EQ(expected, reply->data);
  // Echoes answered keep the link up well past the keep-alive's limit.
  ASSERT_FALSE(h.Run([] { return false; }, 120000));
  EXPECT_FALSE(h.ended);
  // The peer must have received at least 11 Echo-Requests from the engine over that time.
  EXPECT_GE(h.peer.Count(0xC021, 9), 11u);
}

INSTANTIATE_TEST_SUITE_P(Framings, PppEngine, ::testing::Values(Framing::kHdlc, Framing::kFast),
                         [](const ::testing::TestParamInfo<Framing>& i) {
                           // The names become the test name suffixes.
                           return std::string(i.param == Framing::kHdlc ? "Hdlc" : "Fast");
                         });

}  // namespace
