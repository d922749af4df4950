// Fuzzes the FEC-LZO block decoder against liblzo2 with the same output limit, and the block
// encoder against the decoder.
#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "twyne/codec_test_util.h"
#include "twyne/lzo_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One core serves every input for the whole run.
  static UFECLZOCodecCore* core = new UFECLZOCodecCore();
  if (size == 0) return 0;
  // The first byte sets the chunk size, and the remaining bytes are the input. A byte of 0 gives
  // one piece; a byte of 3 gives 15-byte chunks.
  const size_t piece = data[0] == 0 ? 0 : size_t{data[0]} * 5;
  const std::vector<BYTE> input(data + 1, data + size);

  UAutoRefPtr<UXBuf> in = codec_test::bufferOf(input, piece);
  UAutoRefPtr<UXBuf> out(UXBuf::create());
  const int result = core->decompress_buffer(*in, *out);
  static std::vector<BYTE> expected(ULZOCodecEngine::kWorkSize);
  lzo_uint written = expected.size();
  // liblzo2's safe decoder with a kWorkSize-byte output is the reference. A longer input counts as
  // a failure, and an empty input counts as success with 0 bytes.
  const bool ok = input.empty() ||
                  (input.size() <= static_cast<size_t>(ULZOCodecEngine::kWorkSize) &&
                   lzo1x_decompress_safe(input.data(), input.size(), expected.data(), &written, nullptr) == LZO_E_OK);
  if (input.empty()) written = 0;
  // The core must succeed exactly when the reference does, give the same bytes, and give nothing
  // when it fails.
  if ((result == 0) != ok) abort();
  const std::vector<BYTE> got = codec_test::bytesOf(*out);
  if (ok ? got.size() != written || !std::equal(got.begin(), got.end(), expected.begin()) : !got.empty()) abort();

  UAutoRefPtr<UXBuf> plain = codec_test::bufferOf(input, piece);
  UAutoRefPtr<UXBuf> packed(UXBuf::create());
  // Whatever the encoder accepts must decode back to the input byte for byte.
  if (core->compress_buffer(*plain, *packed) == 0) {
    UAutoRefPtr<UXBuf> back(UXBuf::create());
    if (core->decompress_buffer(*packed, *back) != 0 || codec_test::bytesOf(*back) != input) abort();
  }
  return 0;
}
