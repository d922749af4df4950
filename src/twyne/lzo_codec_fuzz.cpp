// Fuzzes the LZO chunk decoder against a plain reading of the chunk format over liblzo2 (no
// frame decodes past one block's worst case), and the encoder against the decoder.
#include <lzo/lzo1x.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "twyne/codec_test_util.h"
#include "twyne/lzo_codec.h"

namespace {

// The model: every chunk's data stored or decoded within the core's limit, the whole frame
// within it too, or failure.
bool modelDecode(const BYTE* data, size_t size, std::vector<BYTE>& out) {
  const size_t start = out.size();
  const size_t cap = static_cast<size_t>(ULZOCodecEngine::kWorkSize);
  size_t at = 0;
  static std::vector<BYTE> block(ULZOCodecEngine::kWorkSize);
  while (at < size) {
    if (size - at < 4) return false;
    const DWORD word = (DWORD{data[at]} << 24) | (DWORD{data[at + 1]} << 16) | (DWORD{data[at + 2]} << 8) | data[at + 3];
    at += 4;
    const size_t length = word & 0x1FFFF;
    if (size - at < length) return false;
    if (word & 0x40000) {
      lzo_uint written = block.size();
      if (lzo1x_decompress_safe(data + at, length, block.data(), &written, nullptr) != LZO_E_OK) return false;
      out.insert(out.end(), block.begin(), block.begin() + static_cast<long>(written));
    } else {
      out.insert(out.end(), data + at, data + at + length);
    }
    if (out.size() - start > cap) return false;
    at += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ULZOCodecCore* core = new ULZOCodecCore();
  if (size == 0) return 0;
  // The first byte picks how the payload is cut into buffer chunks, as reads would cut it.
  const size_t piece = data[0] == 0 ? 0 : size_t{data[0]} * 7;
  const std::vector<BYTE> input(data + 1, data + size);

  UAutoRefPtr<UXBuf> in = codec_test::bufferOf(input, piece);
  UAutoRefPtr<UXBuf> out = codec_test::bufferOf({0x5A});
  const int result = core->decompress_buffer(*in, *out);
  std::vector<BYTE> expected{0x5A};
  const bool ok = modelDecode(input.data(), input.size(), expected);
  if ((result == 0) != ok) abort();
  if (ok ? codec_test::bytesOf(*out) != expected : out->m_total != 1) abort();
  if (out->m_total - 1 > ULZOCodecEngine::kWorkSize) abort();

  // A frame carries at most one block of the peer's; larger input is the sender's to split.
  if (input.size() > static_cast<size_t>(ULZOCodecEngine::kWorkSize)) return 0;

  // Whatever the bytes, they come back through the encoder and decoder unchanged.
  UAutoRefPtr<UXBuf> plain = codec_test::bufferOf(input, piece);
  UAutoRefPtr<UXBuf> packed(UXBuf::create());
  UAutoRefPtr<UXBuf> back(UXBuf::create());
  if (core->compress_buffer(*plain, *packed) != 0 || plain->m_total != 0) abort();
  if (core->decompress_buffer(*packed, *back) != 0 || codec_test::bytesOf(*back) != input) abort();
  return 0;
}
