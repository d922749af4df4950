/*
 * Tests UBZIP2Codec and its core through whole frames. Round trips cover sizes on both sides of
 * kMinInput and kMaxInput, for random, text and zero data. Stored payloads must keep their exact
 * bytes, and compressed ones must be shorter and open with a block-size-9 header. Malformed,
 * truncated, oversized and concatenated streams must be refused with the codec's failure text, and
 * at the core they must leave the output untouched. Streams are also exchanged in both directions
 * with the bzip2 tool and Python's bz2 module.
 */
#include "twyne/bzip2_codec.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/spawn.h"
#include "twyne/codec_test_util.h"

using namespace codec_test;

namespace {

// Sizes sit on each side of kMinInput (16) and kMaxInput (65535), with 0 and several sizes past
// the maximum.
const size_t kSizes[] = {0, 1, 15, 16, 65535, 65536, 131071, 131072, 140000, 200000};
const Kind kKinds[] = {Kind::Random, Kind::Text, Kind::Zero};

// A bzip2 stream made by the library's one-shot call, apart from the core.
std::vector<BYTE> referenceCompress(const std::vector<BYTE>& data, int blockSize) {
  // Room for the input plus 1% plus 600 bytes, enough for the one-shot call; length then holds
  // what was written.
  std::vector<BYTE> out(data.size() + data.size() / 100 + 600);
  unsigned int length = static_cast<unsigned int>(out.size());
  EXPECT_EQ(BZ_OK, BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                            const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                            static_cast<unsigned int>(data.size()), blockSize, 0, 0));
  out.resize(length);
  return out;
}

// Encodes and then decodes through the codec the frame's id names, as a receiver does.
struct Trip {
  DWORD id;
  std::vector<BYTE> payload;
  std::vector<BYTE> decoded;
};

Trip roundTrip(UBZIP2Codec& codec, const std::vector<BYTE>& data, size_t piece = 0) {
  UAutoRefPtr<UXBuf> in = bufferOf(data, piece);
  UAutoRefPtr<UFrame> frame = codec.encode(in);
  // The id and payload are read before decoding, since decode resets the frame.
  Trip trip{static_cast<DWORD>(frame->getHeader()->getMsgId()), bytesOf(*frame->getPayload()), {}};
  // Encoding must consume the whole input buffer.
  EXPECT_EQ(0, in->m_total);
  EXPECT_EQ(trip.payload.size(), frame->getHeader()->getLength());
  UBZIP2NullCodec stored;
  UAutoRefPtr<UFrame> reply;
  // Stored frames go to UBZIP2NullCodec, as they would at a receiver; UCodecBaseImpl::decode
  // throws on any id but kDecodeMsgId.
  UAutoRefPtr<UXBuf> out = trip.id == COMPRESSION_BZIP2_CODEC ? codec.decode(frame, reply) : stored.decode(frame, reply);
  trip.decoded = bytesOf(*out);
  return trip;
}

// Decodes a bzip2 frame whose payload reaches the core in pieces.
std::vector<BYTE> decodeStream(UBZIP2Codec& codec, const std::vector<BYTE>& payload, std::string& error) {
  return decodeFrame(codec, COMPRESSION_BZIP2_CODEC, payload, error, 777);
}

TEST(BZIP2CodecTest, RoundTripsEverySizeAndKindOfData) {
  UBZIP2Codec codec;
  for (Kind kind : kKinds) {
    for (size_t size : kSizes) {
      const std::vector<BYTE> data = sample(kind, size);
      // Each sample goes through with piece 0 and with piece 1460, and both must round-trip alike.
      for (size_t piece : {size_t{0}, size_t{1460}}) {
        const Trip trip = roundTrip(codec, data, piece);
        EXPECT_EQ(data, trip.decoded) << kindName(kind) << " " << size;
        // Compressed only where it pays, in one block-size-9 stream; otherwise sent as it was
        // (16 bytes of anything make a longer stream).
        const bool compressible = kind != Kind::Random && size > 16 && size <= 65535;
        EXPECT_EQ(compressible ? COMPRESSION_BZIP2_CODEC : COMPRESSION_BZIP2_CODEC_NULL, trip.id) << kindName(kind) << " " << size;
        if (trip.id == COMPRESSION_BZIP2_CODEC) {
          EXPECT_LT(trip.payload.size(), size);
          // BZh9 is the stream's magic followed by block size 9, the core's kBlockSize100k.
          EXPECT_EQ((std::vector<BYTE>{'B', 'Z', 'h', '9'}), std::vector<BYTE>(trip.payload.begin(), trip.payload.begin() + 4));
        } else {
          // A stored payload is byte for byte the input.
          EXPECT_EQ(data, trip.payload);
        }
      }
    }
  }
}

TEST(BZIP2CodecTest, PassThroughCasesAreLogged) {
  UBZIP2Codec codec;
  struct Case {
    size_t size;
    const char* log;  // null: no record
  } cases[] = {
      {0, "0 - size data"},
      {15, nullptr},
      {65536, "input size > BZIP2_BLOCK_SIZE (input size bytes), 65536"},
  };
  for (const Case& c : cases) {
    URecordingLog log(63);
    // Zero bytes compress well, so a stored id here comes from the size rules alone.
    const Trip trip = roundTrip(codec, sample(Kind::Zero, c.size));
    EXPECT_EQ(COMPRESSION_BZIP2_CODEC_NULL, trip.id);
    EXPECT_EQ(c.size, trip.payload.size());
    bool found = false;
    // A case with no expected text never counts as found.
    for (const std::string& line : log.lines) found |= c.log && line.find(c.log) != std::string::npos;
    EXPECT_EQ(c.log != nullptr, found) << c.size;
    if (!c.log) {
      // Below kMinInput the core stores the payload without any record.
      EXPECT_TRUE(log.lines.empty());
    }
  }
}

TEST(BZIP2CodecTest, RefusesAnythingButOneIntactStream) {
  UBZIP2Codec codec;
  const std::vector<BYTE> text = sample(Kind::Text, 20000);
  const std::vector<BYTE> good = referenceCompress(text, 9);
  // cap is kDecodeCapacity (140,285) bytes, the largest decode accepted; overCap is one byte more
  // and must be refused.
  const std::vector<BYTE> cap(UBZIP2CodecCore::kDecodeCapacity, 'a');
  std::vector<BYTE> overCap = cap;
  overCap.push_back('a');
  struct Case {
    const char* name;
    std::vector<BYTE> payload;
    std::vector<BYTE> expected;  // empty: refused
  } cases[] = {
      {"intact", good, text},
      {"block size 1", referenceCompress(text, 1), text},
      {"decodes exactly to the limit", referenceCompress(cap, 9), cap},
      {"decodes past the limit", referenceCompress(overCap, 9), {}},
      {"not bzip2", std::vector<BYTE>(text.begin(), text.begin() + 100), {}},
      {"block size digit 0", [&] { auto p = good; p[3] = '0'; return p; }(), {}},
      {"damaged block", [&] { auto p = good; p[p.size() / 2] ^= 0x55; return p; }(), {}},
      {"damaged stream checksum", [&] { auto p = good; p[p.size() - 2] ^= 0x01; return p; }(), {}},
      {"truncated", std::vector<BYTE>(good.begin(), good.end() - 10), {}},
      {"bytes after the stream", [&] { auto p = good; p.push_back(0); return p; }(), {}},
      {"two streams", [&] { auto p = good; p.insert(p.end(), good.begin(), good.end()); return p; }(), {}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(c.expected, decodeStream(codec, c.payload, error)) << c.name;
    // Each refusal surfaces as the UCodecBaseImpl failure text, and an accepted stream raises
    // nothing.
    EXPECT_EQ(c.expected.empty() ? "EXCEPTION - decode_buffer failed" : "", error) << c.name;
  }

  // At the core, a refused stream appends nothing to the caller's buffer.
  UBZIP2CodecCore core;
  UAutoRefPtr<UXBuf> in = bufferOf(std::vector<BYTE>(good.begin(), good.end() - 10));
  // The one byte 9 is already in out, and it must still be the only byte after the refusal.
  UAutoRefPtr<UXBuf> out = bufferOf({9});
  EXPECT_EQ(-1, core.decompress_buffer(*in, *out));
  EXPECT_EQ(1, out->m_total);
}

// Each script reads argv[1] and writes argv[2]; the compress script also takes the level in
// argv[3].
const char kPythonDecompress[] =
    "import bz2, sys\nopen(sys.argv[2], 'wb').write(bz2.decompress(open(sys.argv[1], 'rb').read()))\n";
const char kPythonCompress[] =
    "import bz2, sys\nopen(sys.argv[2], 'wb').write(bz2.compress(open(sys.argv[1], 'rb').read(), int(sys.argv[3])))\n";

TEST(BZIP2CodecTest, StreamsInteroperateWithTheBzip2ToolAndPython) {
  UBZIP2Codec codec;
  ToolFiles files;
  for (Kind kind : {Kind::Text, Kind::Zero}) {
    for (size_t size : {size_t{16 * 1024}, size_t{65535}}) {
      const std::vector<BYTE> data = sample(kind, size, 11);
      const std::string tag = std::string(kindName(kind)) + std::to_string(size);

      // Ours, read by them.
      const Trip trip = roundTrip(codec, data);
      ASSERT_EQ(COMPRESSION_BZIP2_CODEC, trip.id) << tag;
      const std::string ours = files.path(tag + ".bz2");
      ToolFiles::write(ours, trip.payload);
      // With -d -k -f, bzip2 writes the decoded file beside ours without the .bz2 suffix, keeping
      // the input and overwriting any old output.
      ASSERT_EQ(0, vemto_platform::RunProgram({"/usr/bin/bzip2", "-d", "-k", "-f", ours})) << tag;
      EXPECT_EQ(data, ToolFiles::read(files.path(tag))) << tag;
      const std::string byPython = files.path(tag + ".py.out");
      ASSERT_EQ(0, vemto_platform::RunProgram({"/usr/bin/python3", "-c", kPythonDecompress, ours, byPython})) << tag;
      EXPECT_EQ(data, ToolFiles::read(byPython)) << tag;

      // Theirs, read by us: the tool at its smallest and largest block size, and Python.
      const std::string plain = files.path(tag + ".in");
      ToolFiles::write(plain, data);
      for (const char* level : {"-1", "-9"}) {
        const std::string made = files.path(tag + ".in.bz2");
        // With -k -f, bzip2 writes plain plus .bz2, the path in made, once for -1 and once for -9.
        ASSERT_EQ(0, vemto_platform::RunProgram({"/usr/bin/bzip2", "-k", "-f", level, plain})) << tag;
        std::string error;
        EXPECT_EQ(data, decodeStream(codec, ToolFiles::read(made), error)) << tag << " " << level << " " << error;
      }
      const std::string madeByPython = files.path(tag + ".py.bz2");
      // Level 3 gives Python's stream a block size between the tool's two.
      ASSERT_EQ(0, vemto_platform::RunProgram({"/usr/bin/python3", "-c", kPythonCompress, plain, madeByPython, "3"})) << tag;
      std::string error;
      EXPECT_EQ(data, decodeStream(codec, ToolFiles::read(madeByPython), error)) << tag << " " << error;
    }
  }
}

}  // namespace
