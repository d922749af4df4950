#include "platform/ras/phone_number.h"

#include <cstring>

namespace vemto_platform {
namespace {

constexpr size_t kMaxPhoneNumber = 128;  // the longest a dial's parameters carry

// One decimal part: digits only, at most `limit`. An empty part is 0 with *present false.
bool DecimalPart(const std::u16string& text, uint64_t limit, uint64_t* value, bool* present) {
  *value = 0;
  *present = !text.empty();
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    *value = *value * 10 + static_cast<uint64_t>(c - u'0');
    if (*value > limit) return false;
  }
  return true;
}

}  // namespace

bool DecodeRasPhoneNumber(const std::u16string& number, RasPhoneTarget* target) {
  if (number.size() > kMaxPhoneNumber) return false;
  std::u16string parts[3];
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t colon = number.find(u':', start);
    if (count == 3) return false;
    parts[count++] = number.substr(start, colon == std::u16string::npos ? std::u16string::npos : colon - start);
    if (colon == std::u16string::npos) break;
    start = colon + 1;
  }
  uint64_t address = 0, port = 0, identifier = 0;
  bool haveAddress = false, havePort = false, haveIdentifier = false;
  if (!DecimalPart(parts[0], 0xFFFFFFFFull, &address, &haveAddress)) return false;
  if (count < 2 || !DecimalPart(parts[1], 0xFFFFull, &port, &havePort) || port == 0) return false;
  if (count == 3 && !DecimalPart(parts[2], 0xFFFFFFFFull, &identifier, &haveIdentifier)) return false;
  // The address's bytes are those of the number as it lies in memory on a little-endian
  // machine; the port's are swapped.
  const uint32_t value = static_cast<uint32_t>(address);
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  target->address = 0;
  if (haveAddress) {
    memcpy(&target->address, bytes, 4);
  } else {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    memcpy(&target->address, loopback, 4);
  }
  target->port = static_cast<uint16_t>(((port & 0xFF) << 8) | (port >> 8));
  return true;
}

}  // namespace vemto_platform
