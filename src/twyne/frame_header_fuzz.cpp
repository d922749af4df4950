// Fuzzes the frame reader: a byte stream arrives in pieces of sizes chosen by the input and is
// cut into frames (an 8-byte header, big-endian id and length, then the payload). Each frame
// read must carry the id and length of its header bytes, and serialising it must give back
// exactly the bytes it was read from.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "twyne/frame_header.h"

namespace {

DWORD BigEndian(const uint8_t* p) {
  return static_cast<DWORD>(p[0]) << 24 | static_cast<DWORD>(p[1]) << 16 | static_cast<DWORD>(p[2]) << 8 | p[3];
}

std::vector<uint8_t> Drain(UXBuf& buf) {
  std::vector<uint8_t> out(static_cast<size_t>(buf.m_total));
  if (!out.empty() && buf.extractToBuf(out.data(), static_cast<LONG>(out.size())) != static_cast<LONG>(out.size()))
    std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> pieces;
  for (int i = in.ConsumeIntegralInRange(1, 16); i > 0; --i) pieces.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));
  std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();
  // Keep announced lengths small enough that frames complete within the stream now and then.
  for (size_t at = 0; at + 8 <= stream.size();) {
    stream[at + 4] = 0;
    stream[at + 5] = 0;
    at += 8 + BigEndian(&stream[at + 4]);
  }

  UAutoRefPtr<UXBuf> input(UXBuf::create());
  UFrame frame;
  size_t fed = 0, consumed = 0, piece = 0;
  while (fed < stream.size()) {
    const size_t n = std::min(pieces[piece++ % pieces.size()], stream.size() - fed);
    input->copyBufToTail(stream.data() + fed, static_cast<LONG>(n));
    fed += n;
    for (;;) {
      frame.accept(input);
      if (!frame.isReady()) break;
      const UAutoRefPtr<UFrameHeader>& header = frame.getHeader();
      if (header->getMsgId() != BigEndian(&stream[consumed]) || header->getLength() != BigEndian(&stream[consumed + 4]))
        std::abort();
      const size_t frameBytes = 8 + header->getLength();
      UAutoRefPtr<UXBuf> out;
      frame.serialize(out);
      const std::vector<uint8_t> bytes = Drain(*out);
      if (bytes.size() != frameBytes || std::memcmp(bytes.data(), &stream[consumed], frameBytes) != 0) std::abort();
      consumed += frameBytes;
    }
    // Whatever is not in a finished frame is in the frame being read or still in the input.
    const LONG header = frame.getHeader()->getParsedCount();
    const LONG payload = frame.getPayload() ? frame.getPayload()->m_total : 0;
    if (consumed + static_cast<size_t>(header + payload + input->m_total) != fed) std::abort();
  }
  return 0;
}
