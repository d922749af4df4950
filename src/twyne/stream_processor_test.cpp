/*
 * Drives a client and a server stream processor, joined back to back by Pair, through the
 * handshake and then data. Wire bytes reach each ingress whole, one byte at a time or in random
 * pieces. The tests check several things: plain blocks come through both ways under each codec
 * set, and the preamble goes out once per reset. Bad headers, oversized lengths, corrupt codec
 * frames and an empty codec ladder each throw and end in the error state. They also check how
 * egress splits blocks and picks a codec, the per-family statistics, and how updateMetrics moves
 * the current codec along the ladder.
 */
#include "twyne/stream_processor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/recording_log.h"
#include "twyne/codec_test_util.h"
#include "twyne/stream_processor_test_util.h"

namespace {

using namespace stream_test;

// Returns the UException message as UTF-8, or the empty string when call returns normally, so
// EXPECT_NE against "" asserts that a throw happened; other exception types are not caught here.
std::string thrownText(const std::function<void()>& call) {
  try {
    call();
  } catch (const UException& e) {
    return vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(e.getMessage()));
  }
  return std::string();
}

// The frames of a byte stream at one level: (id, payload).
std::vector<std::pair<DWORD, Bytes>> framesOf(const Bytes& wire) {
  std::vector<std::pair<DWORD, Bytes>> frames;
  size_t at = 0;
  // Each header is 8 bytes, a big-endian id then a big-endian payload length, the layout
  // frameBytes writes; for example 00 00 00 05 00 00 00 02 'h' 'i' gives one frame (5, "hi") and
  // moves at to 10.
  while (at + 8 <= wire.size()) {
    const DWORD id = (DWORD(wire[at]) << 24) | (DWORD(wire[at + 1]) << 16) | (DWORD(wire[at + 2]) << 8) | wire[at + 3];
    const DWORD n = (DWORD(wire[at + 4]) << 24) | (DWORD(wire[at + 5]) << 16) | (DWORD(wire[at + 6]) << 8) | wire[at + 7];
    frames.push_back({id, Bytes(wire.begin() + static_cast<long>(at + 8), wire.begin() + static_cast<long>(at + 8 + n))});
    at += 8 + n;
  }
  // A tail shorter than a header stops the loop, and this check then fails, so every byte must
  // belong to a whole frame.
  EXPECT_EQ(at, wire.size());
  return frames;
}

// The full set in several tests; Deflate is left out.
const DWORD kAllCodecs = TWYNE_CODEC_NULL | TWYNE_CODEC_LZO | TWYNE_CODEC_BZIP2;

TEST(StreamProcessorTest, BothDirectionsByteAtATimeAndAtRandomCuts) {
  struct Case {
    const char* name;
    DWORD codecs;
  } cases[] = {{"null", TWYNE_CODEC_NULL}, {"lzo", TWYNE_CODEC_NULL | TWYNE_CODEC_LZO}, {"bzip2", kAllCodecs}};
  // A fixed seed makes the random sizes, kinds and cut points the same on every run.
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Byte at a time, the handshake included: each side's first output is the preamble.
    Pair pair(c.codecs, c.codecs, byteCuts());
    ASSERT_EQ(static_cast<DWORD>(TWYNE_STATE_TUNNEL_OPEN), pair.client.getState());
    ASSERT_EQ(static_cast<DWORD>(TWYNE_STATE_TUNNEL_OPEN), pair.server.getState());
    ASSERT_GE(pair.toClient.size(), 8u);
    // The server answers the opening with its own preamble first, and only then the hand reply
    // frame.
    EXPECT_EQ(preamble(), Bytes(pair.toClient.begin(), pair.toClient.begin() + 8));
    EXPECT_EQ(TWYNE_HAND_REPLY, framesOf(Bytes(pair.toClient.begin() + 8, pair.toClient.end()))[0].first);
    // The client's preamble already went out in the opening, so its tunnel output starts directly
    // with the SYN frame.
    EXPECT_EQ(TWYNE_MSG_SYN, framesOf(pair.toServer).at(0).first) << "no second preamble";
    const Bytes text = codec_test::sample(codec_test::Kind::Text, 3000, 1);
    EXPECT_EQ(text, pair.clientToServer(text, byteCuts()));
    EXPECT_EQ(text, pair.serverToClient(text, byteCuts()));
    // Many blocks of random sizes and kinds, cut at random points.
    for (int run = 0; run < 1500; ++run) {
      // rng() % 3 picks one of the three sample kinds; sizes run from 1 to 3000 and the run number
      // seeds the sample, so a failing run can be told apart in the message.
      const auto kind = static_cast<codec_test::Kind>(rng() % 3);
      const Bytes plain = codec_test::sample(kind, 1 + rng() % 3000, static_cast<unsigned>(run));
      ASSERT_EQ(plain, pair.clientToServer(plain, randomCuts(rng))) << run;
      ASSERT_EQ(plain, pair.serverToClient(plain, randomCuts(rng))) << run;
    }
    // A block above 64 KB, split across reads.
    const Bytes big = codec_test::sample(codec_test::Kind::Random, 150000, 3);
    // 150000 bytes are more than one 65535-byte block, so egress writes several data frames, and
    // the server must join them again across random read boundaries.
    EXPECT_EQ(big, pair.clientToServer(big, randomCuts(rng)));
  }
}

TEST(StreamProcessorTest, PreambleOncePerResetAndRefusedWhenItsLastBitIsClear) {
  UTwyneStreamProcessor p;
  p.reset();
  // getPreamble yields the eight bytes only on its first call after reset; the next call gives an
  // empty buffer.
  EXPECT_EQ(preamble(), bytesOf(p.getPreamble()));
  EXPECT_EQ(Bytes(), bytesOf(p.getPreamble()));
  p.reset();
  // The ingress answer leads with it when nothing went out yet, and only once.
  Bytes echo = preamble();
  const Bytes frame = frameBytes(TEST_ECHO_FILTER, {'h', 'i'});
  echo.insert(echo.end(), frame.begin(), frame.end());
  // The incoming bytes are a preamble then an echo frame; because nothing went out yet, the answer
  // is this processor's own preamble followed by the echoed frame, and the echo payload is also
  // queued as decoded data.
  Bytes answer = feed(p, echo, wholeCuts());
  Bytes expected = preamble();
  expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(expected, answer);
  EXPECT_EQ(Bytes({'h', 'i'}), takeDecoded(p));
  // A second echo frame is answered with the frame alone, and getPreamble stays empty, so the
  // preamble is spent by the ingress answer too.
  EXPECT_EQ(frame, feed(p, frame, wholeCuts()));
  EXPECT_EQ(Bytes(), bytesOf(p.getPreamble()));

  UTwyneStreamProcessor bad;
  bad.reset();
  URecordingLog log(1);
  const Bytes wrong = {0, 0, 0, 0, 0, 0, 0, 0};
  // Even fed one byte at a time, an all-zero header in the preamble position makes ingress throw,
  // log the encoding error and enter the error state.
  EXPECT_NE("", thrownText([&] { feed(bad, wrong, byteCuts()); }));
  EXPECT_TRUE(log.contains("unsupported frame header encoding"));
  EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_ERROR), bad.getState());
}

TEST(StreamProcessorTest, TestFiltersUnsupportedIdsAndNesting) {
  UCodecManager::Init();
  URecordingLog log(1);
  // The decapsulate filter hands out its payload; an id without a filter is dropped and the
  // next frame still counts, at the outer level and inside a data frame.
  Pair pair(TWYNE_CODEC_NULL, TWYNE_CODEC_NULL);
  UTwyneStreamProcessor& p = pair.server;
  Bytes wire;
  // Four frames in a row: decapsulate 'd', a Deflate codec frame at the outer level, a data frame
  // holding a Deflate frame, and a null codec frame 'n'; only 'd' and 'n' arrive, so both Deflate
  // frames are skipped without stopping the parse.
  for (const Bytes& f : {frameBytes(TEST_DECAPSULATE_FILTER, {'d'}), frameBytes(COMPRESSION_DEFLATE_CODEC, {'z'}),
                         frameBytes(TWYNE_DATA, frameBytes(COMPRESSION_DEFLATE_CODEC, {'y'})),
                         frameBytes(COMPRESSION_NULL_CODEC, {'n'})})
    wire.insert(wire.end(), f.begin(), f.end());
  feed(p, wire, byteCuts());
  EXPECT_EQ(Bytes({'d', 'n'}), takeDecoded(p));
  EXPECT_TRUE(log.contains("unsupported filter, 50397218"));

  // Ten frame levels are the most: the eleventh level has no slot.
  for (int depth : {9, 10}) {
    UStreamProcessor base;
    Bytes nested = {'x'};
    for (int i = 0; i < depth; ++i) nested = frameBytes(0x01000001, nested);
    UAutoRefPtr<UXBuf> in = bufferOf(nested), out;
    const std::string thrown = thrownText([&] { base.processIngressData(out, in, 0); });
    EXPECT_EQ(depth == 10, thrown.find("out-of-bound access") != std::string::npos) << depth << " " << thrown;
  }

  UStreamProcessor small;
  const Bytes ten = frameBytes(TEST_DECAPSULATE_FILTER, Bytes(10, 'a'));
  // The raw-pointer overload reports the whole 18-byte frame (8 header plus 10 payload) as
  // consumed; getIngressData then takes 3 of the 10 decoded bytes and leaves 7.
  EXPECT_EQ(static_cast<int>(ten.size()), small.processIngressData(ten.data(), static_cast<DWORD>(ten.size())));
  BYTE three[3];
  EXPECT_EQ(3, small.getIngressData(three, 3));
  EXPECT_EQ(7, small.getIngressDataSize());
  // A null buffer with a count of zero consumes nothing, returns 0 and logs the invalid
  // parameters.
  EXPECT_EQ(0, small.processIngressData(nullptr, 0));
  EXPECT_TRUE(log.contains("invalid parameters (buf, count)"));
}

TEST(StreamProcessorTest, EveryLevelRefusesALengthAboveTheLimit) {
  UCodecManager::Init();
  const Bytes huge = {0x01, 0x03, 0x00, 0xF0, 0x00, 0x10, 0x00, 0x01};  // TWYNE_DATA of 1 MiB + 1
  Bytes inner = {0x03, 0x01, 0x00, 0x20, 0x00, 0x10, 0x00, 0x01};       // a codec frame of 1 MiB + 1
  // Run once as an outer frame and once nested in a data frame so that the limit holds at each
  // level; no payload follows either header, so the length alone must trigger the error.
  for (bool nested : {false, true}) {
    Pair pair(TWYNE_CODEC_NULL, TWYNE_CODEC_NULL);
    const Bytes wire = nested ? frameBytes(TWYNE_DATA, inner) : huge;
    EXPECT_NE("", thrownText([&] { feed(pair.server, wire, byteCuts()); }));
    EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_ERROR), pair.server.getState()) << nested;
  }
}

TEST(StreamProcessorTest, BlocksSplitAt65535AndSmallBZIP2BlocksLeaveStored) {
  Pair pair(TWYNE_CODEC_NULL, TWYNE_CODEC_NULL);
  UAutoRefPtr<UXBuf> wire;
  // 150000 = 65535 + 65535 + 18930, so egress writes three data frames, each wrapping exactly one
  // null-codec frame.
  pair.client.processEgressData(wire, bufferOf(Bytes(150000, 'q')));
  const auto frames = framesOf(bytesOf(wire));
  ASSERT_EQ(3u, frames.size());
  const size_t expected[] = {65535, 65535, 18930};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(TWYNE_DATA, frames[i].first);
    const auto codec = framesOf(frames[i].second);
    ASSERT_EQ(1u, codec.size());
    EXPECT_EQ(COMPRESSION_NULL_CODEC, codec[0].first);
    EXPECT_EQ(expected[i], codec[0].second.size());
  }

  Pair bz(TWYNE_CODEC_BZIP2, TWYNE_CODEC_BZIP2);
  UDataFilterCounters before, after;
  // The global BZIP2 null codec's counters are read before and after each write, so the check
  // tells which codec got the block whatever other tests ran before.
  UCodecManager::Get()->getBZIP2NullCodec().getStats(before);
  UAutoRefPtr<UXBuf> out16, out17;
  bz.client.processEgressData(out16, bufferOf(Bytes(16, 'a')));
  // 16 bytes go out stored, framed with the bzip2 family's null codec id, and that codec's egress
  // count rises by one.
  EXPECT_EQ(COMPRESSION_BZIP2_CODEC_NULL, framesOf(framesOf(bytesOf(out16))[0].second)[0].first);
  UCodecManager::Get()->getBZIP2NullCodec().getStats(after);
  EXPECT_EQ(before.egress_in_count + 1, after.egress_in_count);
  bz.client.processEgressData(out17, bufferOf(Bytes(17, 'a')));
  // before is reused as a fresh snapshot taken after the 17-byte write; equal counts mean that
  // block did not pass through the null codec.
  UCodecManager::Get()->getBZIP2NullCodec().getStats(before);
  EXPECT_EQ(after.egress_in_count, before.egress_in_count) << "17 bytes go to the bzip2 codec";
  const auto stats = bz.client.getStats();
  // The processor's own bzip2 family statistics count both writes: 2 blocks and 16 + 17 = 33 input
  // bytes.
  EXPECT_EQ(2u, stats->BZIP2Codec.egress_in_count.m_value);
  EXPECT_EQ(33u, stats->BZIP2Codec.egress_in.m_value);
}

TEST(StreamProcessorTest, CodecStatisticsPerFamilyAndReset) {
  Pair pair(kAllCodecs, kAllCodecs);
  const Bytes text = codec_test::sample(codec_test::Kind::Text, 20000, 2);
  ASSERT_EQ(text, pair.clientToServer(text, wholeCuts()));
  const auto sent = pair.client.getStats();
  const auto got = pair.server.getStats();
  EXPECT_EQ(20000u, sent->BZIP2Codec.egress_in.m_value);
  EXPECT_EQ(1u, sent->BZIP2Codec.egress_in_count.m_value);
  // What the client's bzip2 family sent is what the server's took in; text compresses, so that is
  // below the 20000 plain bytes, and the server decodes all 20000 back.
  EXPECT_EQ(sent->BZIP2Codec.egress_out.m_value, got->BZIP2Codec.ingress_in.m_value);
  EXPECT_LT(got->BZIP2Codec.ingress_in.m_value, 20000u);
  EXPECT_EQ(20000u, got->BZIP2Codec.ingress_out.m_value);
  // No other family saw ingress bytes, so per-family counters stay apart.
  EXPECT_EQ(0u, got->NULLCodec.ingress_in.m_value + got->LZOCodec.ingress_in.m_value + got->DeflateCodec.ingress_in.m_value);
  pair.server.resetStats();
  EXPECT_EQ(0u, pair.server.getStats()->BZIP2Codec.ingress_out.m_value);
}

TEST(StreamProcessorTest, CorruptCodecFrameEndsTheSessionWithoutBytes) {
  Pair pair(TWYNE_CODEC_NULL | TWYNE_CODEC_LZO, TWYNE_CODEC_NULL | TWYNE_CODEC_LZO);
  UAutoRefPtr<UXBuf> wire;
  pair.client.processEgressData(wire, bufferOf(codec_test::sample(codec_test::Kind::Text, 5000, 4)));
  Bytes bytes = bytesOf(wire);
  ASSERT_EQ(COMPRESSION_LZO_CODEC, framesOf(framesOf(bytes)[0].second)[0].first);
  // Every seventh byte from offset 20 is flipped; both 8-byte headers end at 16, so the frames
  // still parse but the LZO payload is damaged.
  for (size_t i = 20; i < bytes.size(); i += 7) bytes[i] ^= 0x5A;
  URecordingLog log(1);
  EXPECT_NE("", thrownText([&] { feed(pair.server, bytes, wholeCuts()); }));
  EXPECT_EQ(static_cast<DWORD>(TWYNE_STATE_ERROR), pair.server.getState());
  // The failed frame leaves nothing queued for reading.
  EXPECT_EQ(0, pair.server.getIngressDataSize()) << "no wrong bytes are delivered";
}

TEST(StreamProcessorTest, EmptyLadderFailsTheWrite) {
  // The server keeps only Deflate, which no codec serves: the client's ladder is empty.
  Pair pair(TWYNE_CODEC_DEFLATE, TWYNE_CODEC_DEFLATE);
  // The codec set holds only Deflate, and the ladder built from it is empty.
  EXPECT_TRUE(pair.client.getCodecLadder().empty());
  URecordingLog log(1);
  UAutoRefPtr<UXBuf> wire;
  // Writing through an empty ladder throws and logs that no codecs are available.
  EXPECT_NE("", thrownText([&] { pair.client.doTDRIprocessing(wire, bufferOf({'a'})); }));
  EXPECT_TRUE(log.contains("no codecs available"));
}

// --- adaptive compression -------------------------------------------------------------------------

TEST(AdaptiveCompressionTest, UpToBZIP2AndBackNeverToNull) {
  Pair pair(kAllCodecs | TWYNE_CODEC_ADAPTIVE, kAllCodecs);
  UTwyneStreamProcessor& p = pair.client;
  // With adaptive on, the ladder runs weakest to strongest, and the first codec is LZO here, not
  // the strongest.
  ASSERT_EQ((std::vector<DWORD>{COMPRESSION_NULL_CODEC, COMPRESSION_LZO_CODEC, COMPRESSION_BZIP2_CODEC}), p.getCodecLadder());
  EXPECT_EQ(COMPRESSION_LZO_CODEC, p.getCurrentCodec());
  URecordingLog log(48);
  // Three good samples leave LZO in place; the fourth in a row triggers the upgrade.
  for (int i = 0; i < 3; ++i) p.updateMetrics(10, 500);
  EXPECT_EQ(COMPRESSION_LZO_CODEC, p.getCurrentCodec());
  p.updateMetrics(10, 500);
  EXPECT_EQ(COMPRESSION_BZIP2_CODEC, p.getCurrentCodec());
  EXPECT_TRUE(log.contains("codec upgraded (old, new), COMPRESSION_LZO_CODEC, COMPRESSION_BZIP2_CODEC"));
  EXPECT_EQ(1u, p.getLastThroughput()) << "a first change remembers the marker";
  // The data now goes through bzip2.
  const Bytes text = codec_test::sample(codec_test::Kind::Text, 4000, 5);
  EXPECT_EQ(text, pair.clientToServer(text, wholeCuts()));
  EXPECT_EQ(4000u, p.getStats()->BZIP2Codec.egress_in.m_value);
  // Four poor samples step back down to LZO, and this decrease is not held back.
  for (int i = 0; i < 4; ++i) p.updateMetrics(1, 500);
  EXPECT_EQ(COMPRESSION_LZO_CODEC, p.getCurrentCodec());
  EXPECT_FALSE(log.contains("skip the decrease"));
  // More poor samples never go below LZO here; only one change request is counted over the whole
  // sequence.
  for (int i = 0; i < 12; ++i) p.updateMetrics(1, 500);
  EXPECT_EQ(COMPRESSION_LZO_CODEC, p.getCurrentCodec()) << "never down to the null codec";
  EXPECT_EQ(1u, p.getCodecChangeRequestCount());
}

TEST(AdaptiveCompressionTest, SkippedIncreaseReturnsOnceTheRememberedThroughputHasAged) {
  Pair pair(kAllCodecs | TWYNE_CODEC_ADAPTIVE, kAllCodecs);
  UTwyneStreamProcessor& p = pair.client;
  for (int i = 0; i < 4; ++i) p.updateMetrics(10, 400);  // up to bzip2, marker 1
  for (int i = 0; i < 4; ++i) p.updateMetrics(1, 500);   // down to LZO, remembers 500
  ASSERT_EQ(COMPRESSION_LZO_CODEC, p.getCurrentCodec());
  // On the downgrade the remembered throughput becomes 500 plus 500 / 64, which is 500 + 7 = 507
  // in integer division.
  ASSERT_EQ(500u + 500u / 64, p.getLastThroughput());
  URecordingLog log(48);
  int skipped = 0;
  // While the remembered value is below 600, samples of 600 count as better than on bzip2 and the
  // increase is skipped; the loop ends once the value has aged up to 600 or after 100 rounds.
  while (p.getLastThroughput() < 600 && skipped < 100) {
    p.updateMetrics(10, 600);  // better than on bzip2: held back
    ++skipped;
    // A skipped increase adds no change request.
    EXPECT_EQ(4u, p.getCodecChangeRequestCount());
  }
  EXPECT_GT(skipped, 5);
  EXPECT_TRUE(log.contains("skip the increase"));
  // Once the remembered value reaches 600, four good samples upgrade again.
  for (int i = 0; i < 4; ++i) p.updateMetrics(10, 600);
  EXPECT_EQ(COMPRESSION_BZIP2_CODEC, p.getCurrentCodec()) << "counted again once aged past 600";
}

TEST(AdaptiveCompressionTest, StartingCodecAndFixedChoice) {
  {
    Pair pair(kAllCodecs, kAllCodecs);
    EXPECT_EQ(COMPRESSION_BZIP2_CODEC, pair.client.getCurrentCodec()) << "strongest without adaptive";
    // Without the adaptive bit, poor samples never move the codec off bzip2.
    for (int i = 0; i < 20; ++i) pair.client.updateMetrics(1, 100);
    EXPECT_EQ(COMPRESSION_BZIP2_CODEC, pair.client.getCurrentCodec());
  }
  {
    Pair pair(TWYNE_CODEC_NULL | TWYNE_CODEC_BZIP2 | TWYNE_CODEC_ADAPTIVE, kAllCodecs);
    // With the ladder null then bzip2, an adaptive start is the null codec.
    EXPECT_EQ(COMPRESSION_NULL_CODEC, pair.client.getCurrentCodec());
  }
  UTwyneStreamProcessor fresh;
  fresh.reset();
  // A processor given no codec set has a ladder of the null codec only.
  EXPECT_EQ(std::vector<DWORD>{COMPRESSION_NULL_CODEC}, fresh.getCodecLadder());
  // An id that is not a known codec gives "Unknown codec" and the number.
  EXPECT_EQ("Unknown codec 1", vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(UTwyneStreamProcessor::codecName(1))));
}

}  // namespace
