#include "twyne/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "twyne/codec_test_util.h"

using namespace codec_test;

namespace {

// The header carries the raw id, so ids of other codecs can be fed to a decoder; the payload is
// one chunk.
UAutoRefPtr<UFrame> frameOf(DWORD id, const std::vector<BYTE>& payload) {
  return new UFrame(static_cast<twyne_msgid>(id), bufferOf(payload));
}

// A core whose decode fails on demand and reports what it was given.
struct FlakyCore {
  // The wrong-id test relies on frames of any other id being refused before the core runs.
  static constexpr twyne_msgid kDecodeMsgId = COMPRESSION_LZO_CODEC;
  static twyne_msgid encodeMsgId(LONG, LONG) { return COMPRESSION_LZO_CODEC; }
  // Both directions move the input chunks to the output unchanged. They return -2 while fail is
  // set, which the wrapper turns into an exception.
  int compress_buffer(UXBuf& in, UXBuf& out) {
    if (fail) return -2;
    out.addToTail(&in, -1);
    return 0;
  }
  int decompress_buffer(UXBuf& in, UXBuf& out) {
    // Recorded before the failure check, so a failing call still shows the core was reached and
    // with how many bytes.
    seen = in.m_total;
    if (fail) return -2;
    out.addToTail(&in, -1);
    return 0;
  }
  bool fail = false;
  // -1 means the core was never called.
  LONG seen = -1;
};

// An empty buffer is framed with length 0, is ready at once, and keeps the very buffer object.
// Decoding returns that same object, nulls the reply and leaves the frame cleared. Each direction
// counts one call and zero bytes.
TEST(NullCodecTest, EmptyPayloadFramesAndUnframesWithoutCopy) {
  UCodecNull codec;
  UAutoRefPtr<UXBuf> payload(UXBuf::create());
  UAutoRefPtr<UFrame> frame = codec.encode(payload);
  EXPECT_EQ(COMPRESSION_NULL_CODEC, frame->getHeader()->getMsgId());
  EXPECT_EQ(0u, frame->getHeader()->getLength());
  EXPECT_TRUE(frame->getHeader()->isReady());
  EXPECT_EQ(payload.get(), frame->getPayload().get());

  UAutoRefPtr<UFrame> reply(new UFrame());
  UAutoRefPtr<UXBuf> out = codec.decode(frame, reply);
  EXPECT_EQ(payload.get(), out.get());
  EXPECT_TRUE(reply.isNull());
  EXPECT_FALSE(frame->getHeader()->isReady());
  EXPECT_TRUE(frame->getPayload().isNull());

  UDataFilterCounters c;
  codec.getStats(c);
  EXPECT_EQ(0u, c.egress_in);
  EXPECT_EQ(1u, c.egress_in_count);
  EXPECT_EQ(1u, c.egress_out_count);
  EXPECT_EQ(0u, c.ingress_out);
  EXPECT_EQ(1u, c.ingress_in_count);
  EXPECT_EQ(1u, c.ingress_out_count);
  EXPECT_EQ(0u, c.ingress_in_packets + c.egress_out_packets);
}

// The two null codecs differ only in their id: each refuses the other's id and the LZO id. The
// refusal has error code -1, and its text ends with the id in decimal.
TEST(NullCodecTest, EachNullCodecTakesOnlyItsOwnId) {
  struct Case {
    DWORD id;
    bool nullAccepts;
    bool bzip2NullAccepts;
  } cases[] = {
      {COMPRESSION_NULL_CODEC, true, false},
      {COMPRESSION_BZIP2_CODEC_NULL, false, true},
      {COMPRESSION_LZO_CODEC, false, false},
  };
  UCodecNull nullCodec;
  UBZIP2NullCodec bzip2Null;
  EXPECT_EQ(COMPRESSION_BZIP2_CODEC_NULL, bzip2Null.encode(bufferOf({1, 2}))->getHeader()->getMsgId());
  for (const Case& c : cases) {
    // UBZIP2NullCodec is used through a UCodecNull pointer, so it derives from it.
    for (UCodecNull* codec : {&nullCodec, static_cast<UCodecNull*>(&bzip2Null)}) {
      const bool accepts = codec == &nullCodec ? c.nullAccepts : c.bzip2NullAccepts;
      UAutoRefPtr<UFrame> frame = frameOf(c.id, {7, 8, 9});
      UAutoRefPtr<UFrame> reply;
      if (accepts) {
        EXPECT_EQ((std::vector<BYTE>{7, 8, 9}), bytesOf(*codec->decode(frame, reply))) << c.id;
      } else {
        try {
          codec->decode(frame, reply);
          ADD_FAILURE() << "accepted " << c.id;
        } catch (const UException& e) {
          EXPECT_EQ("EXCEPTION - wrong framing (payload type), " + std::to_string(c.id), messageOf(e));
          EXPECT_EQ(-1, e.getErrorCode());
        }
      }
    }
  }
}

// A null input is refused with a message that names which argument was missing.
TEST(NullCodecTest, RefusesMissingArguments) {
  UCodecNull codec;
  UAutoRefPtr<UFrame> reply;
  try {
    codec.encode(UAutoRefPtr<UXBuf>());
    ADD_FAILURE();
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - pointer is NULL", messageOf(e));
  }
  try {
    codec.decode(UAutoRefPtr<UFrame>(), reply);
    ADD_FAILURE();
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - invalid argument - input frame is NULL", messageOf(e));
  }
}

// The 3000 text bytes sit in three 1000-byte chunks. compress moves all of them, empties the input
// and returns 3000. decompress also returns 3000, although the output already held 3 bytes before
// it.
TEST(NullCodecTest, CompressMovesChunksAndCounts) {
  UCodecNull codec;
  UAutoRefPtr<UXBuf> in = bufferOf(sample(Kind::Text, 3000), 1000);
  UXBufChunk* first = in->getHeadChunk();
  UAutoRefPtr<UXBuf> mid(UXBuf::create());
  EXPECT_EQ(3000, codec.compress(*in, *mid));
  EXPECT_EQ(0, in->m_total);
  EXPECT_EQ(first, mid->getHeadChunk());  // moved, not copied
  UAutoRefPtr<UXBuf> out = bufferOf({1, 2, 3});
  EXPECT_EQ(3000, codec.decompress(*mid, *out));
  UDataFilterCounters c;
  codec.getStats(c);
  EXPECT_EQ(3000u, c.egress_in);
  EXPECT_EQ(3000u, c.egress_out);
  EXPECT_EQ(3003u, c.ingress_in);  // the output's whole length after the move
  EXPECT_EQ(1u, c.ingress_out_count);
}

// With 8 threads × 2000 rounds × 5 bytes, the counters must read exactly 80,000 bytes and 16,000
// calls each way, so no concurrent update may be lost.
TEST(NullCodecTest, SharedByManyThreadsWithoutLosingCounts) {
  UCodecNull codec;
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        UAutoRefPtr<UFrame> frame = codec.encode(bufferOf({1, 2, 3, 4, 5}));
        UAutoRefPtr<UFrame> reply;
        codec.decode(frame, reply);
      }
    });
  for (auto& t : threads) t.join();
  UDataFilterCounters c;
  codec.getStats(c);
  EXPECT_EQ(5u * kThreads * kRounds, c.egress_in);
  EXPECT_EQ(static_cast<DWORD>(kThreads * kRounds), c.egress_out_count);
  EXPECT_EQ(5u * kThreads * kRounds, c.ingress_out);
  EXPECT_EQ(static_cast<DWORD>(kThreads * kRounds), c.ingress_in_count);
}

// The BZIP2 id 0x03010023 appears in decimal, 50397219. The frame's 4 bytes and one call are
// counted on the way in before the refusal. No output call is counted, the reply is nulled and the
// header keeps its parsed state.
TEST(CodecBaseImplTest, WrongIdIsCountedThenRefusedWithoutReachingTheCore) {
  UCodecBaseImpl<FlakyCore> codec;
  UAutoRefPtr<UFrame> frame = frameOf(COMPRESSION_BZIP2_CODEC, {1, 2, 3, 4});
  UAutoRefPtr<UFrame> reply(new UFrame());
  try {
    codec.decode(frame, reply);
    ADD_FAILURE();
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - wrong frame, 50397219", messageOf(e));
  }
  EXPECT_TRUE(reply.isNull());
  EXPECT_EQ(-1, codec.getCore().seen);
  EXPECT_TRUE(frame->getHeader()->isReady());  // the core never saw it
  UDataFilterCounters c;
  codec.getStats(c);
  EXPECT_EQ(4u, c.ingress_in);
  EXPECT_EQ(1u, c.ingress_in_count);
  EXPECT_EQ(0u, c.ingress_out_count);
}

// A failing core makes each entry point throw its own text. After the failed decode, the core
// still saw all 3 bytes and the frame was reset.
TEST(CodecBaseImplTest, FailedCoreFailsTheCallAndResetsTheFrame) {
  UCodecBaseImpl<FlakyCore> codec;
  codec.getCore().fail = true;
  UAutoRefPtr<UFrame> frame = frameOf(COMPRESSION_LZO_CODEC, {1, 2, 3});
  UAutoRefPtr<UFrame> reply;
  try {
    codec.decode(frame, reply);
    ADD_FAILURE();
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - decode_buffer failed", messageOf(e));
  }
  EXPECT_EQ(3, codec.getCore().seen);
  EXPECT_FALSE(frame->getHeader()->isReady());
  EXPECT_TRUE(frame->getPayload().isNull());

  struct Call {
    const char* text;
    std::function<void()> run;
  } calls[] = {
      {"EXCEPTION - encode_buffer failed", [&] { codec.encode(bufferOf({1})); }},
      {"EXCEPTION - compress_buffer failed", [&] { codec.compress(*bufferOf({1}), *bufferOf({})); }},
      {"EXCEPTION - decompress_buffer failed", [&] { codec.decompress(*bufferOf({1}), *bufferOf({})); }},
      {"EXCEPTION - input parameter is NULL", [&] { codec.getCore().fail = false, codec.encode(UAutoRefPtr<UXBuf>()); }},
  };
  for (const Call& call : calls) {
    try {
      call.run();
      ADD_FAILURE() << call.text;
    } catch (const UException& e) {
      EXPECT_EQ(call.text, messageOf(e));
    }
  }
}

}  // namespace
