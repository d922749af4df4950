// The deframers on any bytes: cutting the stream anywhere changes nothing, no body passes the
// limits, and any body framed by our encoder comes back whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ras/framing.h"

namespace {

using namespace vemto_platform::ppp;

struct Collect : FrameSink {
  std::vector<std::vector<uint8_t>> frames;
  void OnFrame(const uint8_t* body, size_t length) override {
    if (length == 0 || length > kMaxHdlcFrame - 2) abort();
    frames.emplace_back(body, body + length);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Framing framing = (data[0] & 1) ? Framing::kFast : Framing::kHdlc;
  const size_t cut = 1 + data[1] % 13;
  data += 2;
  size -= 2;

  Collect whole, pieces;
  Deframer a(framing, &whole), b(framing, &pieces);
  a.Feed(data, size);
  for (size_t i = 0; i < size; i += cut) b.Feed(data + i, size - i < cut ? size - i : cut);
  if (whole.frames != pieces.frames) abort();
  if (memcmp(&a.stats(), &b.stats(), sizeof(DeframerStats)) != 0) abort();
  for (const auto& f : whole.frames) {
    if (framing == Framing::kFast && f.size() > kMaxFastPayload) abort();
  }

  // The input as a body: framed, then deframed, it is the same.
  const size_t limit = framing == Framing::kFast ? kMaxFastPayload : kMaxHdlcFrame - 2;
  if (size == 0 || size > limit) return 0;
  std::vector<uint8_t> wire;
  if (framing == Framing::kHdlc) {
    wire.resize(HdlcEncodedMax(size));
    uint32_t accm = 0;
    memcpy(&accm, data, size < 4 ? size : 4);
    wire.resize(HdlcEncode(data, size / 2, data + size / 2, size - size / 2, accm, wire.data()));
  } else {
    wire.resize(kFastHeader);
    FastHeader(size, wire.data());
    wire.insert(wire.end(), data, data + size);
  }
  Collect back;
  Deframer c(framing, &back);
  c.Feed(wire.data(), wire.size());
  if (back.frames.size() != 1 || back.frames[0] != std::vector<uint8_t>(data, data + size)) abort();
  return 0;
}
