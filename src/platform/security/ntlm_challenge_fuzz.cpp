// The NTLM CHALLENGE decoder over arbitrary server bytes; a decoded message then drives the
// response computation and the AUTHENTICATE encoder.
#include <cstddef>
#include <cstdint>

#include "platform/security/ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemto_platform::ntlm;
  Challenge ch;
  if (!DecodeChallenge(data, size, &ch)) return 0;
  const uint8_t key[16] = {1}, client[8] = {2};
  V2Response r = ComputeV2(key, ch.serverChallenge, client, ch.timestamp, ch.targetInfo, ch.hasTimestamp);
  Bytes m = AuthenticateMessage(ch.flags & kClientFlags, r.lm, r.nt, u"D", u"U", u"W");
  if (m.size() < 64) __builtin_trap();
  return 0;
}
