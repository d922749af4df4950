// The packetizer in both framings against its model: the first byte picks the framing and the
// cut points; the rest is the stream. Written in one piece it must give exactly the model's
// writes; cut into pieces too, wherever the model's result does not hang on a cut (HDLC
// streams within the cache, fast streams that drop no single stray byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "channel/channel_test_util.h"
#include "channel/frame_packetizer_channel.h"
#include "channel/frame_packetizer_model.h"

namespace {

std::vector<std::string> run(int framing, const std::string& stream, uint8_t seed, bool cut) {
  UScriptedChannel below;
  below.RecordWrites();
  UFramePacketizerChannel packetizer(&below);
  UPropertyList list;
  list.setProperty(u"FastPPPMode", framing == 2 ? 1 : 0);
  packetizer.setProperties(&list);
  if (packetizer.Open() != 0) abort();
  size_t pos = 0;
  uint32_t state = seed * 2654435761u + 1;
  while (pos < stream.size()) {
    size_t n = stream.size() - pos;
    if (cut) {
      state = state * 1103515245u + 12345u;
      n = std::min(n, static_cast<size_t>(state >> 16) % 23 + 1);
    }
    if (packetizer.Write(reinterpret_cast<const BYTE*>(stream.data()), static_cast<int>(pos), static_cast<int>(n)) !=
        static_cast<int>(n))
      abort();
    pos += n;
  }
  return below.writes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int framing = (data[0] & 1) ? 2 : 1;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const packetizer_model::Result model =
      framing == 1 ? packetizer_model::Hdlc(stream) : packetizer_model::Fast(stream);
  if (!packetizer_model::Matches(run(framing, stream, data[0], false), model.tokens, nullptr)) abort();
  const bool cutInvariant = framing == 1 ? stream.size() <= UFramePacketizerChannel::kCacheSize : model.dropped == 0;
  if (cutInvariant && !packetizer_model::Matches(run(framing, stream, data[0], true), model.tokens, nullptr)) abort();
  return 0;
}
