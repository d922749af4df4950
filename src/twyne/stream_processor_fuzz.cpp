// Fuzzes the ingress of the client-role and the server-role stream processors with whole byte
// streams (preamble, nested frames, codec frames). The first byte picks the role and whether
// the session is new (the stream starts with the preamble and the handshake) or already open;
// the rest is cut at points the same byte seeds. Whatever data comes out must cross the other
// direction of an open session unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "twyne/stream_processor_test_util.h"

using namespace stream_test;

namespace {

constexpr DWORD kCodecs = TWYNE_CODEC_NULL | TWYNE_CODEC_LZO | TWYNE_CODEC_BZIP2;

// The data the processor decoded before it stopped; failures end the stream, as the session
// channel ends its connection.
Bytes run(UTwyneStreamProcessor& p, const Bytes& stream, std::mt19937& rng) {
  try {
    feed(p, stream, randomCuts(rng));
  } catch (const UException&) {
    if (p.getState() != TWYNE_STATE_ERROR) abort();  // a failure on the way in always ends the session
  }
  return takeDecoded(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const BYTE mode = data[0];
  const bool server = mode & 1;
  const bool established = mode & 2;
  std::mt19937 rng(mode);
  const Bytes stream(data + 1, data + size);

  Bytes decoded;
  if (established) {
    Pair pair(kCodecs, kCodecs);
    decoded = run(server ? pair.server : pair.client, stream, rng);
  } else {
    UCodecManager::Init();
    UTwyneStreamProcessor fresh(server ? UTwyneFilter::ROLE_SERVER : UTwyneFilter::ROLE_CLIENT);
    fresh.reset();
    fresh.setLocalCodecSet(kCodecs);
    fresh.getSessionFilter().setLocalCodecSet(kCodecs);
    if (server) {
      fresh.getSessionFilter().listen();
    } else {
      fresh.getPreamble();
      fresh.getSessionFilter().connect(3);
    }
    decoded = run(fresh, stream, rng);
  }
  if (decoded.empty()) return 0;
  // The round trip through the other role of a fresh session.
  Pair check(kCodecs, kCodecs);
  const Bytes back = server ? check.serverToClient(decoded, randomCuts(rng)) : check.clientToServer(decoded, randomCuts(rng));
  if (back != decoded) abort();
  return 0;
}
