// The framings: FCS-16, HDLC stuffing, and both deframers on good, damaged and oversized
// streams, cut anywhere.
#include "platform/ras/framing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/ras/ppp_test_peer.h"

namespace {

using namespace vemto_platform::ppp;
using ppp_test::Bytes;

// Copies every body handed to OnFrame into its own vector, so the test can compare the whole
// sequence of frames after the stream has been fed.
struct Collect : FrameSink {
  std::vector<Bytes> frames;
  void OnFrame(const uint8_t* body, size_t length) override { frames.emplace_back(body, body + length); }
};

// The body goes in as the head with no payload part. The buffer is sized to HdlcEncodedMax and
// then cut to the count HdlcEncode returns. The default ACCM escapes all 32 control characters.
Bytes Hdlc(const Bytes& body, uint32_t accm = 0xFFFFFFFF) {
  Bytes out(HdlcEncodedMax(body.size()));
  out.resize(HdlcEncode(body.data(), body.size(), nullptr, 0, accm, out.data()));
  return out;
}

// The fast header that FastHeader writes for the body's length comes first, then the body as it
// is, with no stuffing and no FCS.
Bytes Fast(const Bytes& body) {
  Bytes out(kFastHeader);
  FastHeader(body.size(), out.data());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PppFraming, FcsMatchesTheCheckValueAndTheBitwiseForm) {
  const std::string check = "123456789";
  const auto* p = reinterpret_cast<const uint8_t*>(check.data());
  // The final FCS is the complement of the running value, so the known check value is compared
  // against ~Fcs16.
  EXPECT_EQ(0x906E, static_cast<uint16_t>(~Fcs16(kFcsInit, p, check.size())));
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 299, so the empty input is covered too. Each length is checked against
    // the test peer's bit-at-a-time form.
    Bytes b(rng() % 300);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    ASSERT_EQ(ppp_test::BitwiseFcs(b.data(), b.size()), Fcs16(kFcsInit, b.data(), b.size()));
  }
}

TEST(PppFraming, HdlcEscapesWhatTheAccmNamesAndNothingElse) {
  Bytes body;
  for (int i = 0; i < 256; ++i) body.push_back(static_cast<uint8_t>(i));
  struct Case {
    uint32_t accm;
  } cases[] = {{0}, {0xFFFFFFFF}, {0x000A0000}};
  for (const Case& k : cases) {
    const Bytes wire = Hdlc(body, k.accm);
    ASSERT_EQ(0x7E, wire.front());
    ASSERT_EQ(0x7E, wire.back());
    // This checks only the bytes between the two flags. A raw 0x7E may never appear there. A byte
    // below 0x20 may appear raw only when its ACCM bit is clear.
    for (size_t i = 1; i + 1 < wire.size(); ++i) {
      const uint8_t b = wire[i];
      EXPECT_NE(0x7E, b) << i;
      if (b < 0x20) {
        EXPECT_FALSE((k.accm >> b) & 1) << "raw control character " << int(b);
      }
    }
    // The peer's own decoder reads it back.
    ppp_test::PeerCodec codec(Framing::kHdlc);
    std::vector<ppp_test::PeerFrame> frames;
    // FF 03 00 21 is prepended as address, control and protocol 0x0021. The peer codec then takes
    // the frame as IPv4 and hands back only the 256-byte information field.
    const Bytes framed = Concat({Hdlc(Concat({{0xFF, 0x03, 0x00, 0x21}, body}), k.accm)});
    codec.Feed(framed.data(), framed.size(), &frames);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(body, frames[0].info);
  }
}

// Byte for byte what the test peer's stuffing, one byte at a time, gives for bodies dense in flags,
// escapes and control characters cut anywhere between head and payload: no byte escaped that
// the ACCM does not name, none left raw that it does, and the FCS escaped like the rest.
TEST(PppFraming, HdlcEncodingMatchesTheBytewiseForm) {
  std::mt19937 rng(5);
  for (int i = 0; i < 400; ++i) {
    Bytes body(rng() % 70);
    // About a third of the bytes fall in 0x7C..0x7F, which takes in both the escape 0x7D and the
    // flag 0x7E. About two ninths are control characters. The rest are any byte.
    for (auto& x : body) x = static_cast<uint8_t>(rng() % 3 == 0 ? 0x7C + rng() % 4 : rng() % 3 == 0 ? rng() % 0x20 : rng());
    const uint32_t accms[] = {0, 0xFFFFFFFF, static_cast<uint32_t>(rng())};
    // The case index picks the ACCM in turn: none, all, or a random one.
    const uint32_t accm = accms[i % 3];
    // The split point between head and payload falls anywhere, from all payload to all head. This
    // checks that stuffing does not depend on where the two parts join.
    const size_t headLength = body.empty() ? 0 : rng() % (body.size() + 1);
    Bytes out(HdlcEncodedMax(body.size()));
    out.resize(HdlcEncode(body.data(), headLength, body.data() + headLength, body.size() - headLength, accm, out.data()));
    ASSERT_EQ(ppp_test::PeerCodec::HdlcFrame(body, accm), out) << "case " << i << " accm " << accm;
  }
}

// Streams of frames with their faults: what comes out, and what is counted.
TEST(PppFraming, DeframersKeepGoodFramesAndCountTheRest) {
  // This LCP frame holds a zero byte and the control byte 0x01, so the default ACCM must escape
  // them.
  const Bytes a{0xFF, 0x03, 0xC0, 0x21, 1, 2, 0, 4};
  // This body holds a flag byte and an escape byte, so HDLC must stuff both of them.
  const Bytes b{0x21, 0x45, 0x7E, 0x7D, 0x00, 0x11};
  Bytes badFcs = Hdlc(a);
  // Flipping one bit inside the frame leaves the framing intact but breaks the check sequence. It
  // must be counted as badFcs and the frame dropped.
  badFcs[5] ^= 0x01;
  Bytes aborted = Hdlc(a);
  aborted.insert(aborted.end() - 1, 0x7D);  // 7D 7E aborts
  // One flag followed by kMaxHdlcFrame + 1 bytes with no flag overruns the limit before any
  // closing flag appears.
  const Bytes tooLong = Concat({{0x7E}, Bytes(kMaxHdlcFrame + 1, 0x41)});
  // The body is two bytes short of kMaxHdlcFrame, leaving room for the two FCS bytes. 0x42 needs
  // no escape, so the frame sits exactly at the limit.
  const Bytes longestBody(kMaxHdlcFrame - 2, 0x42);
  const Bytes bFramed = Hdlc(b);
  // Without its opening flag, b starts right after a's closing flag, so that one flag has to serve
  // both frames.
  const Bytes bWithoutOpeningFlag(bFramed.begin() + 1, bFramed.end());
  // The length field is 0x07D1, which is 2001. That is one more than kMaxFastPayload, so this
  // header must be refused.
  Bytes oversizeFast{0xB7, 0x00, 0x07, 0xD1};  // 2001
  struct Case {
    const char* name;
    Framing framing;
    Bytes stream;
    std::vector<Bytes> frames;
    // The five counters are given in member order. The fast cases show that the bytes of a refused
    // header are also counted as junk.
    DeframerStats counted;  // frames, badFcs, oversize, aborted, junk
  } cases[] = {
      {"two frames", Framing::kHdlc, Concat({Hdlc(a), Hdlc(b)}), {a, b}, {2, 0, 0, 0, 0}},
      {"shared flag", Framing::kHdlc, Concat({Hdlc(a), bWithoutOpeningFlag}), {a, b}, {2, 0, 0, 0, 0}},
      {"garbage before the first flag", Framing::kHdlc, Concat({{1, 2, 3}, Hdlc(a)}), {a}, {1, 0, 0, 0, 0}},
      {"flags in a row", Framing::kHdlc, Concat({{0x7E, 0x7E, 0x7E}, Hdlc(a)}), {a}, {1, 0, 0, 0, 0}},
      {"bad FCS", Framing::kHdlc, Concat({badFcs, Hdlc(b)}), {b}, {1, 1, 0, 0, 0}},
      {"too short for an FCS", Framing::kHdlc, Concat({{0x7E, 0x21, 0x7E}, Hdlc(b)}), {b}, {1, 1, 0, 0, 0}},
      {"aborted", Framing::kHdlc, Concat({aborted, Hdlc(b)}), {b}, {1, 0, 0, 1, 0}},
      {"no closing flag within the limit", Framing::kHdlc, Concat({tooLong, Hdlc(a)}), {a}, {1, 0, 1, 0, 0}},
      {"the longest frame", Framing::kHdlc, Hdlc(longestBody), {longestBody}, {1, 0, 0, 0, 0}},
      {"fast: two packets", Framing::kFast, Concat({Fast(a), Fast(b)}), {a, b}, {2, 0, 0, 0, 0}},
      {"fast: junk before the marker", Framing::kFast, Concat({{1, 2}, Fast(a)}), {a}, {1, 0, 0, 0, 2}},
      {"fast: length over 2000", Framing::kFast, Concat({oversizeFast, Fast(a)}), {a}, {1, 0, 1, 0, 4}},
      {"fast: marker inside a refused header", Framing::kFast, Concat({{0xB7, 0xB7, 0x07, 0xD1}, Fast(a)}), {a},
       {1, 0, 2, 0, 4}},
      {"fast: empty packet", Framing::kFast, Concat({Fast({}), Fast(b)}), {b}, {1, 0, 0, 1, 0}},
      {"fast: the largest packet", Framing::kFast, Fast(Bytes(kMaxFastPayload, 0x7E)), {Bytes(kMaxFastPayload, 0x7E)},
       {1, 0, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    // Whole, then byte by byte, then at random cuts: the same result.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(k.name) + " cut " + std::to_string(cut));
      Collect sink;
      Deframer d(k.framing, &sink);
      // Seeding with the cut makes each cut pattern the same on every run.
      std::mt19937 rng(static_cast<uint32_t>(cut));
      size_t i = 0;
      while (i < k.stream.size()) {
        size_t n = cut == 0 ? k.stream.size() : 1 + rng() % cut;
        // The last chunk is clamped so it never reads past the end of the stream.
        if (n > k.stream.size() - i) n = k.stream.size() - i;
        d.Feed(k.stream.data() + i, n);
        i += n;
      }
      EXPECT_EQ(k.frames, sink.frames);
      EXPECT_EQ(k.counted.frames, d.stats().frames);
      EXPECT_EQ(k.counted.badFcs, d.stats().badFcs);
      EXPECT_EQ(k.counted.oversize, d.stats().oversize);
      EXPECT_EQ(k.counted.aborted, d.stats().aborted);
      EXPECT_EQ(k.counted.junk, d.stats().junk);
    }
  }
}

// Thousands of random cuts of a long stream of varied frames give the frames that went in.
TEST(PppFraming, RandomCutsGiveTheSameFrames) {
  for (Framing framing : {Framing::kHdlc, Framing::kFast}) {
    // Each framing gets its own fixed seed, so a failing round can be reproduced.
    std::mt19937 rng(framing == Framing::kHdlc ? 11 : 12);
    std::vector<Bytes> bodies;
    Bytes stream;
    for (int i = 0; i < 120; ++i) {
      // Bodies are 1 to 1600 bytes, within kMaxFastPayload, and about a quarter of the bytes are
      // 0x7D or 0x7E. In HDLC, every frame also draws its own random ACCM.
      Bytes body(1 + rng() % 1600);
      for (auto& x : body) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0x7D + rng() % 2 : rng());
      bodies.push_back(body);
      const Bytes w = framing == Framing::kHdlc ? Hdlc(body, rng()) : Fast(body);
      stream.insert(stream.end(), w.begin(), w.end());
    }
    for (int round = 0; round < 500; ++round) {
      Collect sink;
      Deframer d(framing, &sink);
      size_t i = 0;
      // The largest chunk size changes every round. Small values split headers and escape pairs,
      // while large ones feed several frames in one call.
      const size_t maxCut = 1 + rng() % 3000;
      while (i < stream.size()) {
        size_t n = 1 + rng() % maxCut;
        if (n > stream.size() - i) n = stream.size() - i;
        d.Feed(stream.data() + i, n);
        i += n;
      }
      ASSERT_EQ(bodies, sink.frames) << "round " << round;
    }
  }
}

}  // namespace
