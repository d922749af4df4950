// Fuzzes the parsers of the session's control messages with a peer's payloads: the handshake
// and both SYN versions. A payload is either refused with a UException or read within its
// bytes; what was read is logged and written again, and the written form reads back to the
// same fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/exception.h"
#include "twyne/handshake_msg.h"
#include "twyne/syn_msg.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void fuzzHandshake(const BYTE* data, DWORD size) {
  UTwyneHandshakeMsg received;
  DWORD walked;
  try {
    walked = received.parse(data, size);
  } catch (const UException&) {
    return;
  }
  check(walked == size);
  CString text;
  received.toString(text);
  UByteBuffer out;
  received.write(out);

  UTwyneHandshakeMsg again;
  check(again.parse(out.getData(), out.getLength()) == out.getLength());
  check(again.getVersion() == received.getVersion());
  check(again.getCodecFlags() == received.getCodecFlags());
  check(again.getSynCapabilities() == received.getSynCapabilities());
  check(again.getConnectionReuse() == received.getConnectionReuse());
  check(again.getEntryCount() == received.getEntryCount());
}

template <class Syn>
void fuzzSyn(const BYTE* data, DWORD size) {
  Syn received;
  try {
    check(received.parse(data, size) == UTwyneSYNMsg::kParsedSize);
  } catch (const UException&) {
    check(size < UTwyneSYNMsg::kParsedSize);
    return;
  }
  CString text;
  received.toString(text);
  UByteBuffer out;
  received.write(out);
  Syn again;
  check(again.parse(out.getData(), out.getLength()) == UTwyneSYNMsg::kParsedSize);
  check(again.getFlags() == received.getFlags());
  check(again.getDestinationPort() == received.getDestinationPort());
  check(std::memcmp(again.getDestinationAddress(), received.getDestinationAddress(), 16) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  // The first byte picks the message; the rest is the payload, copied to a block of exactly
  // its size so that a read past it is caught.
  const BYTE kind = data[0];
  std::vector<BYTE> payload(data + 1, data + size);
  const BYTE* bytes = payload.empty() ? nullptr : payload.data();
  const DWORD length = static_cast<DWORD>(payload.size());
  switch (kind % 3) {
    case 0: fuzzHandshake(bytes, length); break;
    case 1: fuzzSyn<UTwyneSYNMsgImpl<twyne_syn>>(bytes, length); break;
    default: fuzzSyn<UTwyneSYNMsgV2>(bytes, length); break;
  }
  return 0;
}
