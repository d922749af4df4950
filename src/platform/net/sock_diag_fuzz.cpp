// The socket-diagnostics decoder on arbitrary datagrams: no read past the bytes, one of the three
// answers, and a uid only for an answer that names the socket asked for.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/net/sock_diag_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemto_platform;
  if (size < 1) return 0;
  const DWORD seq = data[0] & 0x0f;  // small numbers, so the messages' own sequence numbers hit it
  InetDiagKey key;
  key.family = (data[0] & 0x10) ? 6 : 4;
  const BYTE loopback4[4] = {127, 0, 0, 1};
  if (key.family == 4) {
    memcpy(key.source, loopback4, 4);
    memcpy(key.destination, loopback4, 4);
  } else {
    key.source[15] = key.destination[15] = 1;
  }
  key.sourcePort = 0x0102;
  key.destinationPort = 0x0304;
  uint32_t uid = 0xfeedface;
  DWORD error = 0;
  const int r = DecodeInetDiagAnswer(data + 1, size - 1, seq, key, &uid, &error);
  if (r < -1 || r > 1) abort();
  if (r != 1 && uid != 0xfeedface) abort();  // a uid only from a found, owned socket
  if (r == -1 && error == 0) abort();
  return 0;
}
