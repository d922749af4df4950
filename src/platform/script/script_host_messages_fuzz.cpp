// The service's decoder of what the script host sends: any bytes, never past the frame. Texts
// that cross must come back unit for unit, lone surrogates too.
#include <cstdlib>

#include "platform/script/script_wire.h"

namespace wire = vemto_platform::script_wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 4) {
    uint32_t length;
    if (wire::FrameLength(data, &length) && (length == 0 || length > wire::kMaxFrame)) abort();
  }
  wire::Message m;
  wire::DecodeFromHost(data, size, &m);

  std::u16string units(size / 2, u'\0');
  for (size_t k = 0; k + 1 < size; k += 2) units[k / 2] = static_cast<char16_t>(data[k] | (data[k + 1] << 8));
  std::string bytes;
  wire::AppendUtf8Units(units, &bytes);
  if (wire::Utf16Units(bytes) != units) abort();
  return 0;
}
