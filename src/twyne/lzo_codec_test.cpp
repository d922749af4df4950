/*
 * Tests the LZO codecs both through the codec wrapper and at the core. Payloads are taken apart
 * and rebuilt chunk by chunk, so tests can check the words the encoder writes and forge payloads
 * of their own. The library's slow compressor makes chunks the cores did not write, which the
 * decoder must still read. The failure cases check that a frame which is damaged, truncated or
 * decodes past one block (kWorkSize, 139,329 bytes) fails whole, with its cause logged and nothing
 * delivered.
 */
#include "twyne/lzo_codec.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <vector>

#include "twyne/codec_test_util.h"

using namespace codec_test;

namespace {

// 131,071 is kMaxBlock and 131,072 the first size that needs a second chunk. 140,000 and 200,000
// pass kWorkSize, so they encode but must not decode.
const size_t kSizes[] = {0, 1, 15, 16, 65535, 65536, 131071, 131072, 140000, 200000};
const Kind kKinds[] = {Kind::Random, Kind::Text, Kind::Zero};

// LZO1X made by the library directly, apart from the cores: the slow, thorough level, so its
// bytes differ from ours while the format is the same.
std::vector<BYTE> referenceCompress(const std::vector<BYTE>& data) {
  // The output is sized by the same worst-case formula as kWorkSize, so lzo1x_999_compress has
  // room for any input; written enters as that capacity and leaves as the compressed length.
  std::vector<BYTE> out(data.size() + data.size() / 16 + 64 + 3);
  std::vector<BYTE> work(LZO1X_999_MEM_COMPRESS);
  lzo_uint written = out.size();
  EXPECT_EQ(LZO_E_OK, lzo1x_999_compress(data.data(), data.size(), out.data(), &written, work.data()));
  out.resize(written);
  return out;
}

std::vector<BYTE> referenceDecompress(const BYTE* data, size_t length) {
  // 200,000 bytes is more than any block decoded in these tests; written is the capacity going in
  // and the decoded length coming out.
  std::vector<BYTE> out(200000);
  lzo_uint written = out.size();
  EXPECT_EQ(LZO_E_OK, lzo1x_decompress_safe(data, length, out.data(), &written, nullptr));
  out.resize(written);
  return out;
}

struct Chunk {
  DWORD word;
  std::vector<BYTE> data;
};

// Reads 4-byte words until fewer than 4 bytes remain, taking the length from the low 17 bits. A
// chunk cut short fails its expectation and ends the walk, and the last check catches a tail too
// short to be a header.
std::vector<Chunk> chunksOf(const std::vector<BYTE>& payload) {
  std::vector<Chunk> chunks;
  size_t at = 0;
  while (at + 4 <= payload.size()) {
    const DWORD word = wordAt(payload, at);
    const size_t length = word & 0x1FFFF;
    at += 4;
    EXPECT_LE(at + length, payload.size());
    if (at + length > payload.size()) break;
    chunks.push_back({word, std::vector<BYTE>(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + length))});
    at += length;
  }
  EXPECT_EQ(at, payload.size());
  return chunks;
}

// Writes each word as given, so a test can set any flag bits or a length that does not match the
// data it carries.
std::vector<BYTE> payloadOf(const std::vector<Chunk>& chunks) {
  std::vector<BYTE> out;
  for (const Chunk& c : chunks) {
    putWord(out, c.word);
    out.insert(out.end(), c.data.begin(), c.data.end());
  }
  return out;
}

// The error text decodeFrame is expected to give whenever the codec rejects a frame.
const char kDecodeFailed[] = "EXCEPTION - decode_buffer failed";

// Checks that the encoder takes all of its input and that the frame header's length equals the
// payload size.
std::vector<BYTE> encodePayload(ULZOCodec& codec, const std::vector<BYTE>& data, size_t piece = 0) {
  UAutoRefPtr<UXBuf> in = bufferOf(data, piece);
  UAutoRefPtr<UFrame> frame = codec.encode(in);
  EXPECT_EQ(0, in->m_total);
  EXPECT_EQ(COMPRESSION_LZO_CODEC, frame->getHeader()->getMsgId());
  EXPECT_EQ(static_cast<DWORD>(frame->getPayload()->m_total), frame->getHeader()->getLength());
  return bytesOf(*frame->getPayload());
}

TEST(LZOCodecTest, RoundTripsEverySizeAndKindOfData) {
  ULZOCodec codec;
  for (Kind kind : kKinds) {
    for (size_t size : kSizes) {
      const std::vector<BYTE> data = sample(kind, size);
      // In one piece, and spread over socket-sized chunks that no block lines up with.
      for (size_t piece : {size_t{0}, size_t{1460}}) {
        const std::vector<BYTE> payload = encodePayload(codec, data, piece);
        std::string error;
        // A frame is decoded only up to what one block of the peer's can be.
        const bool fits = size <= static_cast<size_t>(ULZOCodecEngine::kWorkSize);
        EXPECT_EQ(fits ? data : std::vector<BYTE>(), decodeFrame(codec, COMPRESSION_LZO_CODEC, payload, error))
            << kindName(kind) << " " << size << " " << piece;
        EXPECT_EQ(fits ? "" : kDecodeFailed, error);
        // Every chunk is one the library itself reads, blocks of at most 131,071 bytes in order.
        std::vector<BYTE> rebuilt;
        for (const Chunk& c : chunksOf(payload)) {
          // Bits 19-31 of every chunk word must be zero.
          EXPECT_EQ(0u, c.word & 0xFFF80000);
          if (c.word & 0x40000) {
            const std::vector<BYTE> block = referenceDecompress(c.data.data(), c.data.size());
            // The encoder marks a chunk compressed only when the result is smaller than the block,
            // so compressed data is always shorter than what it decodes to.
            EXPECT_LT(c.data.size(), block.size());
            rebuilt.insert(rebuilt.end(), block.begin(), block.end());
          } else {
            rebuilt.insert(rebuilt.end(), c.data.begin(), c.data.end());
          }
        }
        EXPECT_EQ(data, rebuilt);
      }
    }
  }
}

TEST(LZOCodecTest, ChunkWordsFollowTheInput) {
  ULZOCodec codec;
  struct Case {
    Kind kind;
    size_t size;
    std::vector<DWORD> flags;    // compressed and last bits of each chunk
    std::vector<DWORD> lengths;  // for stored chunks, the exact length; 0 for compressed
  } cases[] = {
      {Kind::Text, 200000, {0x40000, 0x60000}, {0, 0}},
      {Kind::Random, 10, {0x20000}, {10}},
      {Kind::Random, 131071, {0x20000}, {131071}},
      {Kind::Random, 131072, {0, 0x20000}, {131071, 1}},
      {Kind::Zero, 131072, {0x40000, 0x20000}, {0, 1}},
      {Kind::Zero, 0, {}, {}},
  };
  // Worked cases: 200,000 text bytes give blocks of 131,071 and 68,929, both compressed, with the
  // last bit (0x20000) on the second. 131,072 random bytes do not shrink, so both blocks are
  // stored. With 131,072 zeros, the full block compresses but the 1-byte tail cannot shrink and is
  // stored. An empty input never enters the loop and gives no chunks.
  for (const Case& c : cases) {
    const std::vector<BYTE> data = sample(c.kind, c.size);
    const std::vector<BYTE> payload = encodePayload(codec, data);
    const std::vector<Chunk> chunks = chunksOf(payload);
    ASSERT_EQ(c.flags.size(), chunks.size()) << c.size;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(c.flags[i], chunks[i].word & 0x60000) << c.size << " chunk " << i;
      if (c.lengths[i]) {
        EXPECT_EQ(c.lengths[i], chunks[i].word & 0x1FFFF) << c.size << " chunk " << i;
      }
    }
    if (c.size == 10) {
      EXPECT_EQ(data, chunks[0].data);
    }
    if (c.size == 200000) {
      EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + 131071), referenceDecompress(chunks[0].data.data(), chunks[0].data.size()));
      // 68,929 is 200,000 - 131,071, the second block's size.
      EXPECT_EQ(68929u, referenceDecompress(chunks[1].data.data(), chunks[1].data.size()).size());
    }
  }
}

TEST(LZOCodecTest, DecodesChunksOfAnotherEncoder) {
  ULZOCodec codec;
  const std::vector<BYTE> a = sample(Kind::Text, 131071, 5), b = sample(Kind::Random, 3000, 6), c = sample(Kind::Text, 5000, 7);
  const std::vector<BYTE> ca = referenceCompress(a), cc = referenceCompress(c);
  // The last-chunk bit is not needed: the payload's end ends the chunks.
  const std::vector<BYTE> payload = payloadOf({{static_cast<DWORD>(ca.size()) | 0x40000, ca},
                                               {static_cast<DWORD>(b.size()), b},
                                               {static_cast<DWORD>(cc.size()) | 0x40000, cc}});
  std::vector<BYTE> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  std::string error;
  EXPECT_EQ(expected, decodeFrame(codec, COMPRESSION_LZO_CODEC, payload, error));
  EXPECT_EQ("", error);
}

TEST(LZOCodecTest, AnyDamagedChunkFailsTheWholePayload) {
  ULZOCodec codec;
  const std::vector<BYTE> text = sample(Kind::Text, 5000);
  const std::vector<BYTE> good = referenceCompress(text);
  std::vector<BYTE> bad = good;
  bad[bad.size() / 2] ^= 0xFF;
  bad.resize(bad.size() - 4);  // no end marker any more
  // Zeros compress to a few hundred bytes, so decodeDirect's room (length * 4 + 256) is too small
  // and the work buffer of kWorkSize decodes them. 139,329 zeros fit exactly; 139,330 overrun it
  // and fail with the library's status.
  const std::vector<BYTE> zeros(139330, 0);
  const std::vector<BYTE> tooBig = referenceCompress(zeros);
  const std::vector<BYTE> justFits = referenceCompress(std::vector<BYTE>(139329, 0));
  const Chunk goodChunk{static_cast<DWORD>(good.size()) | 0x40000, good};
  const Chunk badChunk{static_cast<DWORD>(bad.size()) | 0x40000, bad};
  // Chunks that each fit but together decode past one block: stored, and compressed (the
  // small payload that once made one frame of 231 MB).
  const std::vector<BYTE> fullBlock = referenceCompress(std::vector<BYTE>(131071, 0));
  const Chunk compressedBlock{static_cast<DWORD>(fullBlock.size()) | 0x40000, fullBlock};
  auto stored = [](size_t n) { return Chunk{static_cast<DWORD>(n), std::vector<BYTE>(n, 0x33)}; };
  const char kUndecodable[] = "lzo1x_decompress_safe() failure";
  const char kIncomplete[] = "Incomplete buffer";
  // 131,071 + 8,259 = 139,330 is one byte past kWorkSize, and 131,071 + 8,258 fits exactly. Two
  // full compressed blocks come to 262,142.
  const char kPastLimit[] = "frame decodes past its limit (bytes), 139330";

  struct Case {
    const char* name;
    std::vector<BYTE> payload;
    const char* reason;  // the logged cause of the failure; null: decodes
  } cases[] = {
      {"damaged chunk before a good one", payloadOf({badChunk, goodChunk}), kUndecodable},
      {"damaged chunk last", payloadOf({goodChunk, badChunk}), kUndecodable},
      {"header cut to 2 bytes", [&] { auto p = payloadOf({goodChunk}); p.push_back(0); p.push_back(0x04); return p; }(), kIncomplete},
      {"chunk shorter than its word", [&] { auto p = payloadOf({goodChunk}); p.pop_back(); return p; }(), kIncomplete},
      {"decodes past the output limit", payloadOf({{static_cast<DWORD>(tooBig.size()) | 0x40000, tooBig}}), kUndecodable},
      {"decodes exactly to the output limit", payloadOf({{static_cast<DWORD>(justFits.size()) | 0x40000, justFits}}), nullptr},
      {"empty compressed chunk", payloadOf({{0x40000, {}}}), kUndecodable},
      {"empty stored chunk", payloadOf({goodChunk, {0x20000, {}}}), nullptr},
      {"stored chunks exactly to the frame limit", payloadOf({stored(131071), stored(8258)}), nullptr},
      {"stored chunks past the frame limit", payloadOf({stored(131071), stored(8259)}), kPastLimit},
      {"compressed chunks past the frame limit", payloadOf({compressedBlock, {static_cast<DWORD>(fullBlock.size()) | 0x40000, fullBlock}}),
       "frame decodes past its limit (bytes), 262142"},
      {"compressed then stored past the frame limit", payloadOf({compressedBlock, stored(8259)}), kPastLimit},
  };
  for (const Case& c : cases) {
    URecordingLog log;
    std::string error;
    const std::vector<BYTE> out = decodeFrame(codec, COMPRESSION_LZO_CODEC, c.payload, error, 4096);
    EXPECT_EQ(c.reason ? kDecodeFailed : "", error) << c.name;
    if (c.reason) {
      // On any failure the frame yields no bytes and the log names the cause.
      EXPECT_TRUE(out.empty()) << c.name;
      EXPECT_TRUE(log.contains(c.reason)) << c.name;
    }
  }

  // At the core, a failure appends nothing to the caller's buffer.
  ULZOCodecCore core;
  UAutoRefPtr<UXBuf> in = bufferOf(payloadOf({goodChunk, badChunk}));
  // The out buffer starts with one byte, so a partial append would show. The core decodes into a
  // buffer of its own and appends to out only once every chunk has decoded.
  UAutoRefPtr<UXBuf> out = bufferOf({9});
  EXPECT_EQ(-2, core.decompress_buffer(*in, *out));
  EXPECT_EQ(1, out->m_total);
}

TEST(FECLZOCodecTest, OneBlockPerFrame) {
  UFECLZOCodec codec;
  for (Kind kind : {Kind::Text, Kind::Zero}) {
    const std::vector<BYTE> data = sample(kind, 140000);
    UAutoRefPtr<UXBuf> in = bufferOf(data, 4096);
    UAutoRefPtr<UFrame> frame = codec.encode(in);
    EXPECT_EQ(COMPRESSION_FECLZO_CODEC, frame->getHeader()->getMsgId());
    // 140,000 - 131,071 = 8,929 bytes beyond the first block are left in the input.
    EXPECT_EQ(8929, in->m_total);  // beyond the first block stays with the caller
    const std::vector<BYTE> block = bytesOf(*frame->getPayload());
    // The FEC payload carries no chunk words, so the library decodes it as it stands.
    EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + 131071), referenceDecompress(block.data(), block.size()));
    UAutoRefPtr<UFrame> reply;
    EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + 131071), bytesOf(*codec.decode(frame, reply)));
  }

  // Nothing in, a frame of length 0 out; and such a frame decodes to nothing.
  UAutoRefPtr<UFrame> empty = codec.encode(bufferOf({}));
  EXPECT_EQ(COMPRESSION_FECLZO_CODEC, empty->getHeader()->getMsgId());
  EXPECT_EQ(0u, empty->getHeader()->getLength());
  UAutoRefPtr<UFrame> reply;
  EXPECT_EQ(0, codec.decode(empty, reply)->m_total);
}

TEST(FECLZOCodecTest, BlocksOutsideTheLimitsFail) {
  UFECLZOCodecCore core;
  const char kUndecodable[] = "lzo1x_decompress_safe() failure";
  struct Case {
    const char* name;
    bool compress;
    std::vector<BYTE> input;
    const char* reason;  // the logged cause of the failure; null: succeeds
  } cases[] = {
      // Random data grows under LZO1X: more than 131,071 bytes out.
      {"incompressible full block", true, sample(Kind::Random, 131071), "compressed block too large"},
      {"small incompressible block", true, sample(Kind::Random, 100), nullptr},
      {"decodes past the output limit", false, referenceCompress(std::vector<BYTE>(139330, 0)), kUndecodable},
      {"decodes exactly to the output limit", false, referenceCompress(std::vector<BYTE>(139329, 0)), nullptr},
      {"longer than any block", false, std::vector<BYTE>(139330, 0x11), "block too large, 139330"},
      {"not LZO1X", false, sample(Kind::Random, 500), kUndecodable},
  };
  // In one piece, and in the socket-sized pieces that make the core gather the block itself.
  for (size_t piece : {size_t{0}, size_t{4096}}) {
    for (const Case& c : cases) {
      URecordingLog log;
      // Pieces of 4,096 bytes leave the block split over chunks, so takeBlock copies it into the
      // input work buffer instead of reading it in place.
      UAutoRefPtr<UXBuf> in = bufferOf(c.input, piece);
      UAutoRefPtr<UXBuf> out(UXBuf::create());
      EXPECT_EQ(c.reason ? -2 : 0, c.compress ? core.compress_buffer(*in, *out) : core.decompress_buffer(*in, *out))
          << c.name << " " << piece;
      if (c.reason) {
        // A failing call appends nothing to out.
        EXPECT_EQ(0, out->m_total) << c.name << " " << piece;
        EXPECT_TRUE(log.contains(c.reason)) << c.name << " " << piece;
      }
    }
  }
}

}  // namespace
