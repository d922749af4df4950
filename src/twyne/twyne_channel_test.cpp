/*
 * Tests UTwyneChannel against UPeerWire, a scripted peer that records what the client writes,
 * echoes data back and can go silent, cut or hold back bytes, or corrupt them. Each test builds a
 * Session, which owns the wire and a channel and sets the session properties before any Open. The
 * tests then drive Open, Write, Read, shutdown and Close, and check the frames the wire saw, the
 * channel and peer states, and how often the transport was closed. readUpTo is the shared read
 * loop that rides over empty reads. The later tests cover property parsing, statistics, chain
 * construction, the adaptive codec, and a randomized lossy wire.
 */
#include "twyne/twyne_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "base/recording_log.h"
#include "channel/channel_chain.h"
#include "channel/channel_test_util.h"
#include "platform/clock.h"
#include "twyne/codec_test_util.h"
#include "twyne/twyne_channel_test_util.h"

namespace {

using channel_test::sessionProperties;
using channel_test::UPeerWire;
using stream_test::Bytes;
using stream_test::frameBytes;

// Reads until `count` bytes came or the channel has nothing more; the bytes read.
Bytes readUpTo(UTwyneChannel& channel, size_t count, int* last = nullptr) {
  Bytes out;
  int r = 0;
  // Stops after 20000 empty reads in a row, so a stalled channel ends the test instead of hanging
  // it; any data resets the idle count.
  for (int idle = 0; out.size() < count && idle < 20000;) {
    BYTE buffer[4096];
    // Asks for at most the bytes still missing, capped at 4096, so it never reads past `count`.
    r = channel.Read(buffer, static_cast<int>(std::min<size_t>(sizeof(buffer), count - out.size())));
    // A negative result (-2 for end of stream, -1 for failure in the tests below) ends the loop at
    // once.
    if (r < 0) break;
    if (r == 0) {
      ++idle;
      continue;
    }
    idle = 0;
    out.insert(out.end(), buffer, buffer + r);
  }
  // `last` is the final Read result: the last positive count when `count` was reached, 0 when the
  // loop gave up idle, or the negative code.
  if (last) *last = r;
  return out;
}

struct Session {
  // `wire` is declared before `channel`, so it is built first and the channel can take its
  // address.
  explicit Session(const CString& compression = u"", DWORD serverCodecs = 0x1A, int tunnelType = 3, unsigned seed = 1)
      : wire(serverCodecs, seed), channel(new UTwyneChannel(&wire)) {
    UPropertyList list = sessionProperties(compression, tunnelType);
    channel->setProperties(&list);
  }
  // Destroys the channel while the wire it points to still exists, so the channel's teardown can
  // still reach the transport.
  ~Session() { channel.reset(); }

  UPeerWire wire;
  std::unique_ptr<UTwyneChannel> channel;
};

// Each compression list selects the last codec it names, and a list naming no known codec ("none")
// falls back to the null codec.
TEST(TwyneChannelTest, OpenSendsPreambleAndOfferTogetherAndEachOpenOneSyn) {
  struct Case {
    const char16_t* compression;
    DWORD codec;
  } cases[] = {{u"NegotiateNULLCompression", COMPRESSION_NULL_CODEC},
               {u"NegotiateNULLCompression,NegotiateLZOCompression", COMPRESSION_LZO_CODEC},
               {u"NegotiateNULLCompression,NegotiateLZOCompression,NegotiateBZIP2Compression", COMPRESSION_BZIP2_CODEC},
               {u"none", COMPRESSION_NULL_CODEC}};
  for (const Case& c : cases) {
    SCOPED_TRACE(vemto_platform::Utf16ToUtf8(c.compression));
    Session s(c.compression);
    UTwyneChannel& ch = *s.channel;
    ASSERT_EQ(0, ch.Open());
    EXPECT_EQ(1, ch.isOpened());
    // At least two transport writes are expected: the preamble with the offer, then the SYN.
    ASSERT_GE(s.wire.writeSizes.size(), 2u);
    // The first write: the preamble and the offer frame, nothing else.
    const Bytes first(s.wire.fromClient.begin(), s.wire.fromClient.begin() + static_cast<long>(s.wire.writeSizes[0]));
    EXPECT_EQ(stream_test::preamble(), Bytes(first.begin(), first.begin() + 8));
    // The offer and the SYN are the only frames the client has sent up to this point.
    EXPECT_EQ((std::vector<DWORD>{TWYNE_HAND_OFFER, TWYNE_MSG_SYN}), s.wire.clientFrameIds());
    EXPECT_EQ(c.codec, ch.getProcessor().getCurrentCodec());
    // Two rounds of echo, Close and reopen show that the negotiated session outlives Close.
    for (int round = 0; round < 2; ++round) {
      for (auto kind : {codec_test::Kind::Text, codec_test::Kind::Random}) {
        const Bytes data = codec_test::sample(kind, 40000, static_cast<unsigned>(round));
        ASSERT_EQ(static_cast<int>(data.size()), ch.Write(data.data(), 0, static_cast<int>(data.size())));
        EXPECT_EQ(data, readUpTo(ch, data.size())) << "echoed intact";
      }
      // Close: one FIN, the peer's FIN, the session kept with the transport open.
      const size_t fins = s.wire.countFrames(TWYNE_MSG_FIN);
      EXPECT_EQ(0, ch.Close());
      EXPECT_EQ(fins + 1, s.wire.countFrames(TWYNE_MSG_FIN));
      EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_CONNECTED), ch.getState());
      EXPECT_EQ(0, ch.isOpened());
      EXPECT_EQ(0, s.wire.closes);
      // The next Open sends exactly one SYN: no preamble, no offer.
      const size_t before = s.wire.fromClient.size();
      ASSERT_EQ(0, ch.Open());
      const Bytes next(s.wire.fromClient.begin() + static_cast<long>(before), s.wire.fromClient.end());
      ASSERT_GE(next.size(), 8u);
      // The frame id is the first four bytes in big-endian order, and bytes 6 and 7 carry the
      // payload length. The whole write must equal an 8-byte header plus that length, so it holds
      // exactly one frame.
      EXPECT_EQ(TWYNE_MSG_SYN, (DWORD(next[0]) << 24 | DWORD(next[1]) << 16 | DWORD(next[2]) << 8 | next[3]));
      EXPECT_EQ(next.size(), 8 + (size_t(next[6]) << 8 | next[7]));
    }
    // Over three Opens, only the first one sends an offer.
    EXPECT_EQ(1u, s.wire.countFrames(TWYNE_HAND_OFFER));
    // After the loop the channel is still open from the last round's Open, so this call returns 0
    // and writes nothing.
    EXPECT_EQ(0, ch.Open()) << "open already: nothing sent";
  }
}

TEST(TwyneChannelTest, HalfCloseFromEitherSide) {
  {  // This side first: FIN out, writes refused, reads go on; Close sends no second FIN.
    Session s;
    UTwyneChannel& ch = *s.channel;
    ASSERT_EQ(0, ch.Open());
    // With the peer not answering the FIN, the channel stays half-closed in SHUTDOWN_SEND.
    s.wire.answerFin = false;
    EXPECT_EQ(0, ch.shutdown(1));
    EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_SHUTDOWN_SEND), ch.getState());
    EXPECT_EQ(-2, ch.Write(reinterpret_cast<const BYTE*>("x"), 0, 1));
    UAutoRefPtr<UXBuf> data;
    // The peer encodes a data frame directly, and inject feeds those bytes into the channel's
    // incoming stream.
    s.wire.peer.processEgressData(data, stream_test::bufferOf({'p', 'q'}));
    s.wire.inject(stream_test::bytesOf(data));
    EXPECT_EQ(Bytes({'p', 'q'}), readUpTo(ch, 2));
    // The peer's FIN arrives here, so Close finds both directions finished and sends no second
    // FIN.
    s.wire.inject(stream_test::bytesOf(s.wire.peer.closeTunnel()));
    EXPECT_EQ(0, ch.Close());
    EXPECT_EQ(1u, s.wire.countFrames(TWYNE_MSG_FIN));
    EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_CONNECTED), ch.getState());
  }
  {  // The peer first: reads end with -2, writes still go, shutdown completes the close.
    Session s;
    UTwyneChannel& ch = *s.channel;
    ASSERT_EQ(0, ch.Open());
    // With echo off, written bytes only collect in `received`, so the assertion below sees exactly
    // what Write sent.
    s.wire.echo = false;
    s.wire.peerShutdown();
    int last = 0;
    EXPECT_EQ(Bytes(), readUpTo(ch, 1, &last));
    EXPECT_EQ(-2, last);
    EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_SHUTDOWN_RECEIVE), ch.getState());
    // While the receive side is shut, isAvailable still reports 1.
    EXPECT_EQ(1, ch.isAvailable(0));
    EXPECT_EQ(3, ch.Write(reinterpret_cast<const BYTE*>("abc"), 0, 3));
    EXPECT_EQ(Bytes({'a', 'b', 'c'}), s.wire.received);
    EXPECT_EQ(0, ch.shutdown(1));
    EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_CONNECTED), ch.getState());
    EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_CONNECTED), s.wire.peer.getState());
    // Once the close is complete, reads keep returning -2.
    EXPECT_EQ(-2, ch.Read(reinterpret_cast<BYTE*>(&last), 1));
  }
}

TEST(TwyneChannelTest, VerifiedAcceptTakesThreeMessages) {
  Session s;
  UPropertyList list = sessionProperties(u"NegotiateNULLCompression");
  list.setProperty(u"TunnelVerifiedAccept", u"1");
  // Verified accept must be set on both ends: through the property here and on the peer's filter
  // on the next line. Only then does the client send the extra SYNACK.
  s.channel->setProperties(&list);
  s.wire.peer.getSessionFilter().setVerifiedAccept(1);
  ASSERT_EQ(0, s.channel->Open());
  EXPECT_EQ((std::vector<DWORD>{TWYNE_HAND_OFFER, TWYNE_MSG_SYN, TWYNE_MSG_SYNACK}), s.wire.clientFrameIds());
  EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_TUNNEL_OPEN), s.wire.peer.getState());
}

TEST(TwyneChannelTest, SilentPeerTimesOutAfterTwentySecondsOnTheClock) {
  vemto_platform::ManualClock clock;
  URecordingLog log(1);
  Session s;
  s.wire.silent = true;
  // Starts at 1, so a -1 can only come from Open itself.
  std::atomic<int> result{1};
  std::atomic<bool> done{false};
  // Open blocks while it waits for the handshake, so it runs on its own thread while this thread
  // moves the clock.
  std::thread opener([&] {
    result = s.channel->Open();
    done = true;
  });
  // Each poll of the transport waits its 20 ms on the clock; time moves one poll at a time.
  ULONGLONG advanced = 0;
  while (!done) {
    // Waits for the opener to park on the clock before time moves; if none is parked yet, it tries
    // again.
    if (!clock.WaitForTimedWaiters(1, 50)) continue;
    // Records the poll count, then yields until the wire logs one more sleep, so each 20 ms step
    // covers exactly one poll.
    const int polls = s.wire.sleeps.load();
    clock.AdvanceMs(20);
    advanced += 20;
    while (!done && s.wire.sleeps.load() == polls) std::this_thread::yield();
  }
  opener.join();
  EXPECT_EQ(-1, result.load());
  EXPECT_TRUE(log.contains("timeout"));
  EXPECT_TRUE(log.contains("failed (state), TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK"));
  // Twenty seconds is 1000 polls of 20 ms; the upper bound allows for five extra polls.
  EXPECT_GE(advanced, 20000u);
  EXPECT_LE(advanced, 20100u);
  // A failed open closes the transport exactly once.
  EXPECT_EQ(1, s.wire.closes) << "the failed open closes the transport";
}

TEST(TwyneChannelTest, DestructorSendsNoFinAndClosesTheTransport) {
  URecordingLog log(1);
  UPeerWire wire;
  {
    UTwyneChannel channel(&wire);
    UPropertyList list = sessionProperties(u"");
    channel.setProperties(&list);
    ASSERT_EQ(0, channel.Open());
  }
  EXPECT_EQ(0u, wire.countFrames(TWYNE_MSG_FIN));
  EXPECT_EQ(1, wire.closes);
  EXPECT_TRUE(log.contains("closed in transition state (state), TWYNE_STATE_TUNNEL_OPEN"));
}

// Short and empty transport writes must lose no bytes, and a transport that never takes anything
// must fail the write.
TEST(TwyneChannelTest, ShortAndEmptyTransportWritesLoseNoByte) {
  Session s(u"NegotiateNULLCompression,NegotiateLZOCompression");
  int call = 0;
  s.wire.writeLimit = [&call](int length) {
    const int pattern[] = {0, 1, 0, 7, 300, 0, 0, 5000};
    // Cycles through the eight limits. For example, call 3 allows 7 bytes, or fewer if the request
    // is shorter, and a 0 means the transport took nothing on that call.
    const int n = pattern[call++ % 8];
    return std::min(n, length);
  };
  ASSERT_EQ(0, s.channel->Open());
  const Bytes data = codec_test::sample(codec_test::Kind::Text, 30000, 9);
  // Write still reports all 30000 bytes, so the channel must retry the remainder after short and
  // empty writes.
  EXPECT_EQ(30000, s.channel->Write(data.data(), 0, 30000));
  EXPECT_EQ(data, readUpTo(*s.channel, data.size()));

  // A transport that keeps taking nothing fails the write: never a success.
  s.wire.writeLimit = [](int) { return 0; };
  EXPECT_LT(s.channel->Write(data.data(), 0, 100), 0);
}

TEST(TwyneChannelTest, CorruptLZOFrameGivesAFailureAndAClosedTransport) {
  Session s(u"NegotiateLZOCompression");
  ASSERT_EQ(0, s.channel->Open());
  const Bytes good = codec_test::sample(codec_test::Kind::Text, 3000, 3);
  UAutoRefPtr<UXBuf> wire;
  s.wire.peer.processEgressData(wire, stream_test::bufferOf(good));
  Bytes bytes = stream_test::bytesOf(wire);
  // Leaves the first 24 bytes alone and changes every fifth byte after them. b*7+1 mod 256 never
  // equals b, because 6b+1 is odd and can never be a multiple of 256.
  for (size_t i = 24; i < bytes.size(); i += 5) bytes[i] = static_cast<BYTE>(bytes[i] * 7 + 1);
  s.wire.inject(bytes);
  URecordingLog log(1);
  int last = 0;
  const Bytes delivered = readUpTo(*s.channel, good.size(), &last);
  // A failed decode ends reads with -1, not with the end-of-stream -2.
  EXPECT_EQ(-1, last);
  // Whatever is delivered before the failure must be a prefix of the original data.
  EXPECT_EQ(Bytes(good.begin(), good.begin() + static_cast<long>(delivered.size())), delivered) << "never wrong bytes";
  EXPECT_EQ(static_cast<int>(UTwyneChannel::kProtocolError), s.channel->getLastError());
  EXPECT_EQ(1, s.wire.closes);
  // After the protocol error, writes fail with -1 as well.
  EXPECT_EQ(-1, s.channel->Write(good.data(), 0, 10));
}

TEST(TwyneChannelTest, PropertiesFillTheChannelAndTheFilter) {
  UScriptedChannel transport;
  UTwyneChannel channel(&transport);
  UTwyneFilter& filter = channel.getProcessor().getSessionFilter();
  // With -1, the list yields tunnel type 3 with isTunnelTypeGiven false, as the checks below show.
  UPropertyList list = sessionProperties(u"NegotiateLZOCompression", -1);
  // Each colon group is a 16-bit hex value split into two bytes; "102" gives bytes 1 and 2, so the
  // eight groups give bytes 1 through 16.
  list.setProperty(u"TwyneUUID", u"102:304:506:708:90a:b0c:d0e:f10");
  EXPECT_EQ(0, channel.setProperties(&list));
  EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), Bytes(filter.getPeerUUID(), filter.getPeerUUID() + 16));
  EXPECT_EQ(3, channel.getTunnelType());
  EXPECT_FALSE(channel.isTunnelTypeGiven());
  EXPECT_EQ(8080, channel.getRemotePort());
  EXPECT_EQ(TWYNE_CODEC_LZO, channel.getProcessor().getLocalCodecSet());
  // setProperties also passes the list on to the transport.
  EXPECT_EQ(1, transport.properties.getCount() > 0);

  struct Case {
    const char16_t* type;
    const char16_t* verified;
    const char* failure;
    int expectedType;
    DWORD expectedVerified, expectedReuse;
  } cases[] = {
      {u"2", nullptr, "unknown type, 2", 3, 0, 0},     {u"300", nullptr, "input value is greater then BYTE_MAX", 3, 0, 0},
      {u"abc", nullptr, "", 3, 0, 0},                  {u"3", nullptr, "", 3, 0, 1},
      {u"3", u"1", "", 3, 1, 1},                       {u"4", u"1", "", 4, 0, 0},
  };
  for (const Case& c : cases) {
    UScriptedChannel t;
    UTwyneChannel ch(&t);
    UPropertyList l = sessionProperties(u"", -1);
    l.setProperty(u"TwyneTunnelType", c.type);
    if (c.verified) l.setProperty(u"TunnelVerifiedAccept", c.verified);
    URecordingLog log(1);
    std::string thrown;
    try {
      ch.setProperties(&l);
    } catch (const UException& e) {
      thrown = vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(e.getMessage()));
    }
    // An empty failure text means no exception is expected.
    if (*c.failure) {
      EXPECT_NE(std::string::npos, thrown.find(c.failure)) << thrown;
    } else {
      EXPECT_EQ("", thrown);
    }
    EXPECT_EQ(c.expectedType, ch.getTunnelType());
    EXPECT_EQ(c.expectedVerified, ch.getProcessor().getSessionFilter().getVerifiedAccept());
    EXPECT_EQ(c.expectedReuse, ch.getProcessor().getSessionFilter().getConnectionReuse());
  }

  // The transport's form: only what is present changes; the port keeps 16 bits.
  UPropertyList lower;
  lower.setProperty(u"RemotePort", u"70000");
  // In the transport form, only properties present in the list are applied.
  channel.setProperties(&lower, 0);
  // 70000 keeps only its low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(4464, channel.getRemotePort());
  UPropertyList none;
  channel.setProperties(&none, 0);
  // An empty list leaves the port as it was.
  EXPECT_EQ(4464, channel.getRemotePort());
  UPropertyList reported;
  channel.getProperties(&reported);
  EXPECT_EQ(CString(u"resource-7"), reported.getProperty(u"TwyneResourceID"));
}

TEST(TwyneChannelTest, OpenRefusesMissingDestinationAndFailedTransport) {
  URecordingLog log(1);
  UPeerWire wire;
  UTwyneChannel channel(&wire);
  // Without session properties there is no destination, so Open fails before writing anything to
  // the transport.
  EXPECT_EQ(-1, channel.Open());
  EXPECT_TRUE(log.contains("destination host is not defined"));
  EXPECT_TRUE(log.contains("failed (state), TWYNE_STATE_CLOSED"));
  EXPECT_TRUE(wire.fromClient.empty());
  try {
    // A null transport makes the constructor throw.
    UTwyneChannel none(nullptr);
    ADD_FAILURE() << "a channel without transport";
  } catch (const UException& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("transport is NULL"));
  }
}

TEST(TwyneChannelTest, StatisticsPerCodecAndBuffers) {
  struct Case {
    const char16_t* compression;
    // A pointer to member selects which codec's record in UStatsTWyne the case checks.
    UStatsDataFilter UStatsTWyne::*record;
  } cases[] = {{u"NegotiateNULLCompression", &UStatsTWyne::NULLCodec},
               {u"NegotiateLZOCompression", &UStatsTWyne::LZOCodec},
               {u"NegotiateBZIP2Compression", &UStatsTWyne::BZIP2Codec}};
  for (const Case& c : cases) {
    Session s(c.compression);
    UTwyneChannel& ch = *s.channel;
    ASSERT_EQ(0, ch.Open());
    // Resetting after Open keeps handshake traffic out of the figures.
    ch.resetStats();
    const Bytes data = codec_test::sample(codec_test::Kind::Text, 70000, 4);
    ASSERT_EQ(70000, ch.Write(data.data(), 0, 70000));
    // Leave part of the echo unread, so the buffer figure shows it.
    const Bytes got = readUpTo(ch, 60000);
    // A zero-length Read pulls pending input into the processor without handing any bytes out,
    // until the unread 10000 bytes are buffered.
    while (ch.isAvailable(0) && ch.getProcessor().getIngressDataSize() < 10000) {
      BYTE none[1];
      ch.Read(none, 0);
    }
    UAutoRefPtr<UStatsChannel> stats = ch.getStats();
    ASSERT_TRUE(stats->twyne);
    const UStatsDataFilter& mine = (*stats->twyne).*c.record;
    const UAutoRefPtr<UStatsTWyne> peerStats = s.wire.peer.getStats();
    const UStatsDataFilter& peers = (*peerStats).*c.record;
    EXPECT_EQ(70000u, mine.egress_in.m_value);
    EXPECT_EQ(2u, mine.egress_in_count.m_value) << "two codec frames";
    // The compressed bytes one side sends equal the bytes the other side takes in, in both
    // directions.
    EXPECT_EQ(mine.egress_out.m_value, peers.ingress_in.m_value);
    EXPECT_EQ(peers.egress_out.m_value, mine.ingress_in.m_value);
    EXPECT_EQ(70000u, mine.ingress_out.m_value);
    // 70000 echoed minus the 60000 read leaves 10000 waiting in the output buffer.
    EXPECT_EQ(10000u, stats->stats.ingress_out_buffer.m_value);
    EXPECT_EQ(0u, stats->stats.ingress_in_buffer.m_value);
    // The channel counts 60000 bytes handed to the reader, while the codec record counts all 70000
    // it decoded.
    EXPECT_EQ(60000u, stats->stats.ingress_out.m_value);
    EXPECT_EQ(70000u, stats->stats.egress_in.m_value);
    EXPECT_EQ(CString(u"TWyneChannel"), CString(stats->id.m_value));
    ch.resetStats();
    UAutoRefPtr<UStatsChannel> zero = ch.getStats();
    EXPECT_EQ(0u, ((*zero->twyne).*c.record).egress_in.m_value);
    EXPECT_EQ(0u, zero->stats.egress_in.m_value);
  }
}

TEST(TwyneChannelTest, ChainBuildsTheChannelThroughItsFactory) {
  // The codec manager is initialized before the chain builds its channels.
  UCodecManager::Init();
  UChannelChain chain;
  UPropertyList list = sessionProperties(u"NegotiateNULLCompression");
  list.setProperty(u"TunnelHost", u"127.0.0.1");
  list.setProperty(u"TunnelPort", u"9");
  // Both flags give a two-channel chain with the Twyne channel on top. Its port comes from the
  // session properties, not from TunnelPort.
  chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_TWYNE_CHANNEL, list);
  ASSERT_EQ(2, chain.getChannelCount());
  EXPECT_EQ(ChannelType::TWyneChannel, chain.top()->getType());
  EXPECT_EQ(8080, static_cast<UTwyneChannel*>(chain.top())->getRemotePort());
}

// The write waits the tunnel's timing record reports move the codec: waits above twice the
// smallest seen ask for more compression, short ones for less; never down to the null codec.
TEST(TwyneChannelTest, TimingRecordDrivesTheAdaptiveCodec) {
  Session s(u"NegotiateNULLCompression,NegotiateLZOCompression,NegotiateBZIP2Compression,NegotiateADAPTIVECompression");
  UTwyneChannel& ch = *s.channel;
  ASSERT_EQ(0, ch.Open());
  UReadTimingRecord timing;
  // The channel reads and stamps this shared record on each write until it is detached below.
  ch.setSharedCounters(&timing);
  const Bytes data = codec_test::sample(codec_test::Kind::Text, 2000, 8);
  auto write = [&](ULONGLONG wait, ULONGLONG cycle) {
    // The wait the channel measures is readStart minus writeEnd, with waitInterval as the read
    // cycle.
    timing.readStart = timing.writeEnd + wait;
    timing.waitInterval = cycle;
    ASSERT_EQ(2000, ch.Write(data.data(), 0, 2000));
    ASSERT_EQ(data, readUpTo(ch, data.size()));
  };
  // With the adaptive option listed, the session still starts on LZO.
  EXPECT_EQ(COMPRESSION_LZO_CODEC, ch.getProcessor().getCurrentCodec());
  write(500, 0);  // before the first write's stamps: no metrics
  write(500, 0);  // a read cycle of 0: no metrics, no division
  EXPECT_EQ(4u, ch.getProcessor().getCodecChangeRequestCount());
  write(6, 100);  // the smallest wait so far: adjusted to 1, a request for less
  EXPECT_EQ(3u, ch.getProcessor().getCodecChangeRequestCount());
  write(12, 100);  // within twice the smallest: less again
  EXPECT_EQ(2u, ch.getProcessor().getCodecChangeRequestCount());
  for (int i = 0; i < 6; ++i) write(13, 100);  // above twice the smallest: more
  EXPECT_EQ(COMPRESSION_BZIP2_CODEC, ch.getProcessor().getCurrentCodec());
  // Twelve short waits bring the codec back down only as far as LZO.
  for (int i = 0; i < 12; ++i) write(1, 100);
  EXPECT_EQ(COMPRESSION_LZO_CODEC, ch.getProcessor().getCurrentCodec());
  // Each write stamps the compression and write times into the shared record.
  EXPECT_NE(0u, timing.compressionStart);
  EXPECT_GE(timing.writeEnd, timing.compressionEnd);
  ch.resetStats();
  // resetStats clears those stamps.
  EXPECT_EQ(0u, timing.compressionStart + timing.compressionEnd + timing.writeEnd);
  // Detaches the record before it goes out of scope.
  ch.setSharedCounters(nullptr);
}

// A lossy wire: random cuts and hold-backs both ways on every run, and one flipped byte inside
// the bzip2 stream of the echo on some. Delivered bytes are always a prefix of what was sent;
// a corrupted block ends the session in the error state.
TEST(TwyneChannelTest, LossyWireNeverDeliversWrongBytes) {
  // The fixed seed makes every run's cuts, holds and sizes repeat.
  std::mt19937 rng(11);
  int intact = 0, failed = 0;
  for (int run = 0; run < 1500; ++run) {
    SCOPED_TRACE(run);
    // Even runs use bzip2, odd runs the null and LZO list; each run also seeds the wire.
    const bool bzip2 = run % 2 == 0;
    Session s(bzip2 ? u"NegotiateBZIP2Compression" : u"NegotiateNULLCompression,NegotiateLZOCompression", 0x1A, 3,
              static_cast<unsigned>(run));
    // Cuts of 1 to 64 bytes and holds of 0 to 3.
    s.wire.maxCut = 1 + rng() % 64;
    s.wire.maxHold = static_cast<int>(rng() % 4);
    ASSERT_EQ(0, s.channel->Open());
    // Runs 0, 4, 8 and so on are corrupted, which makes 375 of the 1500 runs.
    const bool corrupt = bzip2 && run % 4 == 0;
    // A corrupted block must be one bzip2 compresses (an incompressible one leaves stored).
    const auto kind = corrupt ? codec_test::Kind::Text : static_cast<codec_test::Kind>(rng() % 3);
    // Corrupted runs send 1000 to 4999 bytes, the others 20 to 4019.
    const Bytes data = codec_test::sample(kind, (corrupt ? 1000 : 20) + rng() % 4000, static_cast<unsigned>(run));
    if (corrupt) {
      // Inside the stream: behind the data frame's and the codec frame's headers.
      s.wire.corruptChance = 1;
      // Corruption starts 16 bytes past what the wire has already sent to the client, so it falls
      // into the echo's stream.
      s.wire.corruptFrom = s.wire.toClientLog.size() + 16;
    }
    ASSERT_EQ(static_cast<int>(data.size()), s.channel->Write(data.data(), 0, static_cast<int>(data.size())));
    int last = 0;
    const Bytes got = readUpTo(*s.channel, data.size(), &last);
    ASSERT_EQ(Bytes(data.begin(), data.begin() + static_cast<long>(got.size())), got);
    // A short delivery must leave the channel in the error state with a negative last read.
    if (got.size() == data.size()) {
      ++intact;
    } else {
      ASSERT_EQ(static_cast<DWORD>(TWYNE_STATE_ERROR), s.channel->getState())
          << got.size() << " of " << data.size() << " last " << last << " corrupt " << corrupt << " log "
          << s.wire.toClientLog.size() << " from " << s.wire.corruptFrom;
      ASSERT_LT(last, 0);
      ++failed;
    }
  }
  EXPECT_GT(intact, 1000);
  // With 375 corrupted runs, more than 300 failures means at least four in five corruptions are
  // caught.
  EXPECT_GT(failed, 300);
}

}  // namespace
