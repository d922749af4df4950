// The phone-number decoder on any text: a number it takes names a port, and the decoding is
// the same when the text is decoded again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ras/phone_number.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  vemto_platform::RasPhoneTarget first, second;
  if (!vemto_platform::DecodeRasPhoneNumber(text, &first)) return 0;
  if (first.port == 0 || text.size() > 128) abort();
  if (!vemto_platform::DecodeRasPhoneNumber(text, &second) || second.address != first.address || second.port != first.port)
    abort();
  return 0;
}
