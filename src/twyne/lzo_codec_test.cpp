#include "twyne/lzo_codec.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <vector>

#include "twyne/codec_test_util.h"

using namespace codec_test;

namespace {

const size_t kSizes[] = {0, 1, 15, 16, 65535, 65536, 131071, 131072, 140000, 200000};
const Kind kKinds[] = {Kind::Random, Kind::Text, Kind::Zero};

// LZO1X made by the library directly, apart from the cores: the slow, thorough level, so its
// bytes differ from ours while the format is the same.
std::vector<BYTE> referenceCompress(const std::vector<BYTE>& data) {
  std::vector<BYTE> out(data.size() + data.size() / 16 + 64 + 3);
  std::vector<BYTE> work(LZO1X_999_MEM_COMPRESS);
  lzo_uint written = out.size();
  EXPECT_EQ(LZO_E_OK, lzo1x_999_compress(data.data(), data.size(), out.data(), &written, work.data()));
  out.resize(written);
  return out;
}

std::vector<BYTE> referenceDecompress(const BYTE* data, size_t length) {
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

std::vector<BYTE> payloadOf(const std::vector<Chunk>& chunks) {
  std::vector<BYTE> out;
  for (const Chunk& c : chunks) {
    putWord(out, c.word);
    out.insert(out.end(), c.data.begin(), c.data.end());
  }
  return out;
}

std::vector<BYTE> encodePayload(ULZOCodec& codec, const std::vector<BYTE>& data, size_t piece = 0) {
  UAutoRefPtr<UXBuf> in = bufferOf(data, piece);
  UAutoRefPtr<UFrame> frame = codec.encode(in);
  EXPECT_EQ(0, in->m_total);
  EXPECT_EQ(COMPRESSION_LZO_CODEC, frame->getHeader()->getMsgId());
  EXPECT_EQ(static_cast<DWORD>(frame->getPayload()->m_total), frame->getHeader()->getLength());
  return bytesOf(*frame->getPayload());
}

const char kDecodeFailed[] = "EXCEPTION - decode_buffer failed";

TEST(LZOCodecTest, RoundTripsEverySizeAndKindOfData) {
  ULZOCodec codec;
  for (Kind kind : kKinds) {
    for (size_t size : kSizes) {
      const std::vector<BYTE> data = sample(kind, size);
      // In one piece, and spread over socket-sized chunks that no block lines up with.
      for (size_t piece : {size_t{0}, size_t{1460}}) {
        const std::vector<BYTE> payload = encodePayload(codec, data, piece);
        std::string error;
        EXPECT_EQ(data, decodeFrame(codec, COMPRESSION_LZO_CODEC, payload, error)) << kindName(kind) << " " << size << " " << piece;
        EXPECT_EQ("", error);
        // Every chunk is one the library itself reads, blocks of at most 131,071 bytes in order.
        std::vector<BYTE> rebuilt;
        for (const Chunk& c : chunksOf(payload)) {
          EXPECT_EQ(0u, c.word & 0xFFF80000);
          if (c.word & 0x40000) {
            const std::vector<BYTE> block = referenceDecompress(c.data.data(), c.data.size());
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
      EXPECT_EQ(68929u, referenceDecompress(chunks[1].data.data(), chunks[1].data.size()).size());
    }
  }
}

TEST(LZOCodecTest, DecodesChunksOfAnotherEncoder) {
  ULZOCodec codec;
  const std::vector<BYTE> a = sample(Kind::Text, 131071, 5), b = sample(Kind::Random, 3000, 6), c = sample(Kind::Text, 9000, 7);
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
  const std::vector<BYTE> zeros(139330, 0);
  const std::vector<BYTE> tooBig = referenceCompress(zeros);
  const std::vector<BYTE> justFits = referenceCompress(std::vector<BYTE>(139329, 0));
  const Chunk goodChunk{static_cast<DWORD>(good.size()) | 0x40000, good};
  const Chunk badChunk{static_cast<DWORD>(bad.size()) | 0x40000, bad};

  struct Case {
    const char* name;
    std::vector<BYTE> payload;
    bool ok;
  } cases[] = {
      {"damaged chunk before a good one", payloadOf({badChunk, goodChunk}), false},
      {"damaged chunk last", payloadOf({goodChunk, badChunk}), false},
      {"header cut to 2 bytes", [&] { auto p = payloadOf({goodChunk}); p.push_back(0); p.push_back(0x04); return p; }(), false},
      {"chunk shorter than its word", [&] { auto p = payloadOf({goodChunk}); p.pop_back(); return p; }(), false},
      {"decodes past the output limit", payloadOf({{static_cast<DWORD>(tooBig.size()) | 0x40000, tooBig}}), false},
      {"decodes exactly to the output limit", payloadOf({{static_cast<DWORD>(justFits.size()) | 0x40000, justFits}}), true},
      {"empty compressed chunk", payloadOf({{0x40000, {}}}), false},
      {"empty stored chunk", payloadOf({goodChunk, {0x20000, {}}}), true},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::vector<BYTE> out = decodeFrame(codec, COMPRESSION_LZO_CODEC, c.payload, error);
    EXPECT_EQ(c.ok ? "" : kDecodeFailed, error) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }

  // At the core, a failure appends nothing to the caller's buffer.
  ULZOCodecCore core;
  UAutoRefPtr<UXBuf> in = bufferOf(payloadOf({goodChunk, badChunk}));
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
    EXPECT_EQ(8929, in->m_total);  // beyond the first block stays with the caller
    const std::vector<BYTE> block = bytesOf(*frame->getPayload());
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
  {
    UFECLZOCodecCore core;
    struct Case {
      const char* name;
      bool compress;
      std::vector<BYTE> input;
      int result;
    } cases[] = {
        // Random data grows under LZO1X: more than 131,071 bytes out.
        {"incompressible full block", true, sample(Kind::Random, 131071), -2},
        {"small incompressible block", true, sample(Kind::Random, 100), 0},
        {"decodes past the output limit", false, referenceCompress(std::vector<BYTE>(139330, 0)), -2},
        {"decodes exactly to the output limit", false, referenceCompress(std::vector<BYTE>(139329, 0)), 0},
        {"longer than any block", false, std::vector<BYTE>(139330, 0x11), -2},
        {"not LZO1X", false, sample(Kind::Random, 500), -2},
    };
    for (const Case& c : cases) {
      UAutoRefPtr<UXBuf> in = bufferOf(c.input);
      UAutoRefPtr<UXBuf> out(UXBuf::create());
      EXPECT_EQ(c.result, c.compress ? core.compress_buffer(*in, *out) : core.decompress_buffer(*in, *out)) << c.name;
      if (c.result != 0) {
        EXPECT_EQ(0, out->m_total) << c.name;
      }
    }
  }
}

}  // namespace
