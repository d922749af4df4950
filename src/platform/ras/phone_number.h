// The phone number a dial names its listener by: up to three decimal numbers joined by ':',
// "address:port:identifier". The address is an IPv4 address's 32-bit value in network byte
// order read as a little-endian number (127.0.0.1 is 16777343); the port is the 16-bit value
// with its two bytes swapped (44444 is 40109); the identifier is ignored. An empty address part
// names the loopback address. Layer-internal.
#pragma once

#include <cstdint>
#include <string>

namespace vemto_platform {

struct RasPhoneTarget {
  uint32_t address = 0;  // network byte order
  uint16_t port = 0;     // host byte order
};

// False for anything else: a part that is not a decimal number, a value too wide for its part,
// more than three parts, no port (0 included), or more than 128 characters.
bool DecodeRasPhoneNumber(const std::u16string& number, RasPhoneTarget* target);

}  // namespace vemto_platform
