/*
 * Drives the packetizer over a scripted transport that records each write. Coverage includes fixed
 * examples in both framings, an over-long fast length, failing and zero-taking transports,
 * pass-through, framing chosen from properties, an HDLC frame larger than the cache, and random
 * streams checked against the packetizer model. Stack wires a packetizer over the recording
 * channel, selects the framing through FastPPPMode and opens it, so each case starts with an empty
 * cache.
 */
#include "channel/frame_packetizer_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "channel/channel_test_util.h"
#include "channel/frame_packetizer_model.h"

namespace {

// Steps three characters at a time and reads the two hex digits at each step: "7E 41 " gives 0x7E
// then 0x41.
std::string hex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 3) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Marker, the carried byte 0x01, a big-endian length, then length fill bytes. fastPacket(3) is 7
// bytes long.
std::string fastPacket(size_t length, char fill = 'p') {
  std::string p;
  p += static_cast<char>(0xB7);
  p += '\x01';
  p += static_cast<char>(length >> 8);
  p += static_cast<char>(length & 0xFF);
  p += std::string(length, fill);
  return p;
}

// below is declared first, so it is built before the packetizer that points at it and destroyed
// after it.
struct Stack {
  UScriptedChannel below;
  UFramePacketizerChannel packetizer{&below};

  explicit Stack(int framing) {
    below.RecordWrites();
    UPropertyList list;
    list.setProperty(u"FastPPPMode", framing == UFramePacketizerChannel::kFast ? 1 : 0);
    packetizer.setProperties(&list);
    EXPECT_EQ(0, packetizer.Open());
  }
  int write(const std::string& bytes) {
    return packetizer.Write(reinterpret_cast<const BYTE*>(bytes.data()), 0, static_cast<int>(bytes.size()));
  }
};

// The examples, each as the writes given and the transport writes expected.
TEST(FramePacketizerTest, Examples) {
  struct Case {
    const char* name;
    int framing;
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {"two HDLC frames in one write", 1, {hex("7E 41 7E 7E 42 7E ")}, {hex("7E 41 7E "), hex("7E 42 7E ")}},
      {"HDLC frame over two writes", 1, {hex("7E 41 42 "), hex("43 7E ")}, {hex("7E 41 42 43 7E ")}},
      {"one doubled flag dropped", 1, {hex("7E 7E 41 7E ")}, {hex("7E 41 7E ")}},
      {"two extra flags go on", 1, {hex("7E 7E 7E 41 7E ")}, {hex("7E 7E "), hex("7E 41 7E ")}},
      {"doubled flag split from its frame", 1, {hex("7E "), hex("7E 41 7E ")}, {hex("7E 41 7E ")}},
      {"fast L=2000 whole", 2, {fastPacket(2000)}, {fastPacket(2000)}},
      {"fast two packets and three bytes of a third",
       2,
       {fastPacket(5) + fastPacket(6) + fastPacket(7).substr(0, 3), fastPacket(7).substr(3)},
       {fastPacket(5), fastPacket(6), fastPacket(7)}},
      {"fast stray bytes before a marker", 2, {"ab" + fastPacket(3)}, {"ab", fastPacket(3)}},
      {"fast single stray byte dropped", 2, {"a" + fastPacket(3)}, {fastPacket(3)}},
      {"fast no marker", 2, {"hello world"}, {"hello world"}},
  };
  // Each case gets a fresh stack. Every write must report its full size, and the transport writes
  // must equal out, cut exactly where out is cut.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s(c.framing);
    for (const std::string& w : c.in) EXPECT_EQ(static_cast<int>(w.size()), s.write(w));
    EXPECT_EQ(c.out, s.below.writes);
  }
}

// The length 2001 exceeds the limit, so the marker starts nothing. Its four header bytes, none of
// them a marker, form a stray run sent in one write before fastPacket(4). The write reports 4 + 8
// = 12.
TEST(FramePacketizerTest, OverLongFastLengthIsSkipped) {
  URecordingLog log(2);
  Stack s(UFramePacketizerChannel::kFast);
  std::string bad = fastPacket(0);
  bad[2] = static_cast<char>(2001 >> 8);
  bad[3] = static_cast<char>(2001 & 0xFF);
  EXPECT_EQ(static_cast<int>(bad.size() + 8), s.write(bad + fastPacket(4)));
  EXPECT_TRUE(log.contains("Invalid packet length"));
  EXPECT_EQ((std::vector<std::string>{bad, fastPacket(4)}), s.below.writes);
}

// A write before Open returns -1. After opening, the transport takes the first frame and fails the
// second with -5: the write returns -1, and nothing stays cached or counted as buffered.
TEST(FramePacketizerTest, FailuresReturnMinusOneAndEmptyTheCache) {
  {
    UScriptedChannel below;
    UFramePacketizerChannel p(&below);
    const BYTE b[] = {0x7E, 0x41, 0x7E};
    EXPECT_EQ(-1, p.Write(b, 0, 3)) << "not opened";
  }
  UScriptedChannel below;
  below.ExpectWrite(hex("7E 41 7E "));
  below.WriteFails(-5);
  UFramePacketizerChannel p(&below);
  ASSERT_EQ(0, p.Open());
  // Without the failure, the partial "7E 43" would stay in the cache.
  const std::string in = hex("7E 41 7E 7E 42 7E 7E 43 ");
  EXPECT_EQ(-1, p.Write(reinterpret_cast<const BYTE*>(in.data()), 0, static_cast<int>(in.size())));
  EXPECT_EQ(0u, p.getCachedLength());
  EXPECT_EQ(0u, p.statsFilter().egress_in_buffer.m_value);
  EXPECT_TRUE(below.Done());
}

// Zero from the transport would otherwise keep send looping; here it fails the write.
TEST(FramePacketizerTest, TransportTakingNothingFailsTheWrite) {
  UScriptedChannel below;
  below.RecordWrites([](int) { return 0; });
  UFramePacketizerChannel p(&below);
  ASSERT_EQ(0, p.Open());
  const std::string in = hex("7E 41 7E ");
  EXPECT_EQ(-1, p.Write(reinterpret_cast<const BYTE*>(in.data()), 0, 3));
}

// The input holds a frame and a partial frame, yet it reaches the transport as one unchanged
// write.
TEST(FramePacketizerTest, PassThroughWritesUnchanged) {
  Stack s(UFramePacketizerChannel::kHDLC);
  s.packetizer.setPacketizeWriteStream(true);
  const std::string in = hex("7E 41 7E 7E 42 ");
  EXPECT_EQ(5, s.write(in));
  EXPECT_EQ(std::vector<std::string>{in}, s.below.writes);
}

// before is set first through the one-argument form. With mode 1, an absent property, "0" and "x"
// give HDLC while "1" gives fast. With mode 0, absence keeps the earlier framing. The lower-case
// key still takes effect in the "0" and "5" rows.
TEST(FramePacketizerTest, FramingFromProperties) {
  struct Case {
    const char* value;  // null: absent
    int mode;
    int before;
    int expected;
  } cases[] = {{"1", 1, 1, 2}, {"0", 1, 2, 1}, {nullptr, 1, 2, 1}, {"x", 1, 2, 1},
               {nullptr, 0, 2, 2}, {"0", 0, 2, 1}, {"5", 0, 1, 2}};
  for (const Case& c : cases) {
    UScriptedChannel below;
    UFramePacketizerChannel p(&below);
    UPropertyList set;
    set.setProperty(u"FastPPPMode", c.before == 2 ? 1 : 0);
    p.setProperties(&set);
    UPropertyList list;
    if (c.value) list.setProperty(u"fastpppmode", CString(c.value));
    p.setProperties(&list, c.mode);
    EXPECT_EQ(c.expected, p.getFraming()) << (c.value ? c.value : "absent") << " mode " << c.mode;
  }
}

// The 5002-byte frame arrives as 2000 then 3002 bytes. The second write would push the cache past
// 4000, so the cached 2000 go on and the rest is searched afresh. Only the joined bytes are
// compared, showing nothing is lost.
TEST(FramePacketizerTest, CacheFullHandsOnWithoutLoss) {
  Stack s(UFramePacketizerChannel::kHDLC);
  std::string frame = "\x7E" + std::string(5000, 'a') + "\x7E";
  EXPECT_EQ(2000, s.write(frame.substr(0, 2000)));
  EXPECT_EQ(static_cast<int>(frame.size() - 2000), s.write(frame.substr(2000)));
  EXPECT_EQ(frame, s.below.written);
}

// Random streams of frames, doubled flags, stray bytes, over-long length fields and a partial
// frame at the end, cut at random points and written through the packetizer: the transport
// sees exactly the model's writes, and with short transport writes it still gets every byte.
std::string randomStream(std::mt19937& rng, int framing) {
  // HDLC items are frames with no inner flag, one in ten up to 3990 bytes, or 1 to 3 bare flags.
  // Fast items are packets, some at the 2000 limit, stray runs of 2 to 20 non-marker bytes, or an
  // over-limit marker with four more non-marker bytes. No fast stray run is ever a single byte.
  std::string s;
  std::uniform_int_distribution<int> item(0, 9), len(0, 60), bytev(0, 255);
  auto randomByte = [&](unsigned char avoid) {
    unsigned char b;
    do b = static_cast<unsigned char>(bytev(rng));
    while (b == avoid);
    return static_cast<char>(b);
  };
  const int items = std::uniform_int_distribution<int>(0, 12)(rng);
  for (int k = 0; k < items; ++k) {
    const int what = item(rng);
    if (framing == 1) {
      if (what < 7) {
        s += '\x7E';
        const int n = what == 0 ? std::uniform_int_distribution<int>(0, 3990)(rng) : len(rng);
        for (int i = 0; i < n; ++i) s += randomByte(0x7E);
        s += '\x7E';
      } else {
        s += std::string(static_cast<size_t>(std::uniform_int_distribution<int>(1, 3)(rng)), '\x7E');
      }
    } else {
      if (what < 6) {
        const size_t n = what == 0 ? 2000 : static_cast<size_t>(len(rng));
        std::string p = fastPacket(n);
        for (size_t i = 4; i < p.size(); ++i) p[i] = static_cast<char>(bytev(rng));
        s += p;
      } else if (what < 8) {  // a stray run of two or more bytes
        const int n = std::uniform_int_distribution<int>(2, 20)(rng);
        for (int i = 0; i < n; ++i) s += randomByte(0xB7);
      } else {  // a marker whose length field is over the limit
        s += '\xB7';
        s += randomByte(0xB7);
        // A high length byte of 8 already gives at least 8*256 = 2048, above 2000. The cap at 0xB6
        // keeps it from being a marker.
        s += static_cast<char>(std::uniform_int_distribution<int>(8, 0xB6)(rng));
        s += randomByte(0xB7);
        s += randomByte(0xB7);  // keeps the run longer than one byte
      }
    }
  }
  // len % 44 takes at most 43 of the 44 bytes, so the trailing packet is never whole.
  if (framing == 2 && item(rng) < 3) s += fastPacket(40).substr(0, static_cast<size_t>(len(rng) % 44));
  return s;
}

// Cuts may repeat, and 0 and size are always present, so some pieces are empty and must be
// accepted as writes of 0 bytes.
std::vector<size_t> randomCuts(std::mt19937& rng, size_t size) {
  std::vector<size_t> cuts;
  const int n = std::uniform_int_distribution<int>(0, 8)(rng);
  for (int i = 0; i < n && size; ++i) cuts.push_back(std::uniform_int_distribution<size_t>(0, size)(rng));
  cuts.push_back(0);
  cuts.push_back(size);
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

// The joined transport bytes must always equal the model's tokens. Write boundaries are compared
// only when the transport takes whole writes: odd rounds take a random 1 to n bytes per call, so
// one piece may arrive in several writes. The bytes left waiting must match the model's pending
// count.
TEST(FramePacketizerModelTest, RandomStreamsCutAnywhereMatchTheModel) {
  std::mt19937 rng(29);
  for (int framing : {1, 2}) {
    for (int round = 0; round < 6000; ++round) {
      const std::string stream = randomStream(rng, framing);
      const packetizer_model::Result model =
          framing == 1 ? packetizer_model::Hdlc(stream) : packetizer_model::Fast(stream);
      const std::vector<size_t> cuts = randomCuts(rng, stream.size());
      const bool shortWrites = round % 2 == 1;

      Stack s(framing);
      if (shortWrites) {
        s.below.RecordWrites([&](int n) { return std::uniform_int_distribution<int>(1, std::max(1, n))(rng); });
      }
      for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        const std::string piece = stream.substr(cuts[c], cuts[c + 1] - cuts[c]);
        ASSERT_EQ(static_cast<int>(piece.size()), s.write(piece));
      }
      std::string expected, why;
      for (const auto& t : model.tokens) expected += t.bytes;
      ASSERT_EQ(expected, s.below.written) << "framing " << framing << " round " << round;
      if (!shortWrites) {
        ASSERT_TRUE(packetizer_model::Matches(s.below.writes, model.tokens, &why)) << why << " round " << round;
      }
      ASSERT_EQ(model.pending, s.packetizer.statsFilter().egress_in_buffer.m_value) << "round " << round;
    }
  }
}

}  // namespace
