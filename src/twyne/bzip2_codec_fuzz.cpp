// Fuzzes the bzip2 stream decoder against libbz2's one-shot decoder with the same output
// limit, and the encoder against the decoder.
#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "twyne/bzip2_codec.h"
#include "twyne/codec_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One core serves every run, so the arena rewind between calls is exercised across inputs.
  static UBZIP2CodecCore* core = new UBZIP2CodecCore();
  if (size == 0) return 0;
  // The first byte sets the piece size handed to bufferOf: 0 stays 0, and any other k gives 3k, so
  // 5 gives 15. The remaining bytes are the payload.
  const size_t piece = data[0] == 0 ? 0 : size_t{data[0]} * 3;
  std::vector<BYTE> input(data + 1, data + size);

  UAutoRefPtr<UXBuf> in = codec_test::bufferOf(input, piece);
  // out starts with the one byte 0x5A, so an accepted stream must land after it and a refused one
  // must leave it alone.
  UAutoRefPtr<UXBuf> out = codec_test::bufferOf({0x5A});
  const int result = core->decompress_buffer(*in, *out);
  if (input.empty()) {
    if (result != 0 || out->m_total != 1) abort();
  } else if (result == 0) {
    // What we accept, the library reads the same.
    std::vector<char> expected(UBZIP2CodecCore::kDecodeCapacity);
    unsigned int written = static_cast<unsigned int>(expected.size());
    if (BZ2_bzBuffToBuffDecompress(expected.data(), &written, reinterpret_cast<char*>(input.data()),
                                   static_cast<unsigned int>(input.size()), 0, 0) != BZ_OK)
      abort();
    std::vector<BYTE> got = codec_test::bytesOf(*out);
    // The marker byte is skipped when comparing with the library's result.
    if (got.size() != written + 1 || (written > 0 && std::memcmp(expected.data(), got.data() + 1, written) != 0)) abort();
  } else if (out->m_total != 1) {
    abort();
  }

  UAutoRefPtr<UXBuf> plain = codec_test::bufferOf(input, piece);
  UAutoRefPtr<UXBuf> packed(UXBuf::create());
  if (core->compress_buffer(*plain, *packed) != 0 || plain->m_total != 0) abort();
  // A changed length means the core compressed, and the result must decode back; an equal length
  // means the input was stored as it was.
  if (packed->m_total != static_cast<LONG>(input.size())) {
    UAutoRefPtr<UXBuf> back(UXBuf::create());
    if (core->decompress_buffer(*packed, *back) != 0 || codec_test::bytesOf(*back) != input) abort();
  } else if (codec_test::bytesOf(*packed) != input) {
    abort();
  }
  return 0;
}
