// Fuzzes the address-text parser on texts as the gateway's settings deliver them: the counted
// form reads only its own characters (the block holds nothing past them), a success gives an
// IPv4 or IPv6 address with a prefix within its family, and the terminated form of the same text
// agrees with the counted one.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/winsock.h"
#include "routing/route_prefix.h"

namespace {
struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
} g_winsock;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string raw = in.ConsumeRandomLengthString(2 * (kMaxAddressTextLength + 8));
  std::u16string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(raw[i]);
    // Mostly the characters of address texts, sometimes any unit.
    text += (c & 0x80) && i + 1 < raw.size() ? static_cast<WCHAR>(c << 8 | static_cast<uint8_t>(raw[++i]))
                                             : static_cast<WCHAR>(c & 0x7F);
  }
  // The exact characters in a block of their own: nothing to read past them.
  std::unique_ptr<WCHAR[]> exact(new WCHAR[text.size() ? text.size() : 1]);
  if (!text.empty()) memcpy(exact.get(), text.data(), text.size() * sizeof(WCHAR));

  SOCKADDR_STORAGE address{};
  UINT8 length = 0;
  const DWORD rc = AddressToSock(exact.get(), text.size(), &address, &length);
  if (rc != 0 && rc != ERROR_BAD_ARGUMENTS) std::abort();
  if (rc == 0) {
    if (address.ss_family == AF_INET) {
      if (length > 32) std::abort();
    } else if (address.ss_family == AF_INET6) {
      if (length > 128) std::abort();
    } else {
      std::abort();
    }
  }
  // The terminated form of a text without a zero unit says the same.
  if (text.find(u'\0') == std::u16string::npos) {
    SOCKADDR_STORAGE again{};
    UINT8 againLength = 0;
    const DWORD rc2 = AddressToSock(text.c_str(), &again, &againLength);
    if (rc2 != rc || (rc == 0 && (againLength != length || memcmp(&again, &address, sizeof again) != 0)))
      std::abort();
  }
  return 0;
}
