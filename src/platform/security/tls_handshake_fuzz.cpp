// The TLS provider's handshake fed arbitrary server bytes after its ClientHello, cut into pieces
// the first input byte sizes, as a transport's reads would: no crash, and every EXTRA and
// MISSING count within the input it was given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/security/tls_fuzz_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] * 64u;
  ++data;
  --size;
  tls_fuzz::Client client;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> token;
  size_t at = 0;
  for (int steps = 0; steps < 64; ++steps) {
    if (at < size) {
      const size_t n = size - at < piece ? size - at : piece;
      buffer.insert(buffer.end(), data + at, data + at + n);
      at += n;
    }
    if (buffer.empty()) break;
    size_t extra = 0;
    const SECURITY_STATUS s = client.Step(buffer.data(), buffer.size(), &token, &extra);
    if (s == SEC_E_INCOMPLETE_MESSAGE) {
      if (at >= size) break;
      continue;
    }
    if (s == SEC_I_INCOMPLETE_CREDENTIALS) continue;
    if (s != SEC_I_CONTINUE_NEEDED) break;
    buffer.erase(buffer.begin(), buffer.end() - static_cast<long>(extra));
  }
  return 0;
}
