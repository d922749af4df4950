// Address texts: the host-text classes, the IPv4 and IPv6 readers (checked against the C
// library's inet_pton), the printed form read back, and the layer's socket-address text forms.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/exception.h"
#include "net/fuzz_text.h"
#include "net/ip_address.h"
#include "net/m_inet.h"
#include "platform/windows.h"
#include "platform/net/winsock_linux.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

bool Ascii(const std::u16string& text) {
  for (char16_t c : text)
    if (c > 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text = FuzzText(data, size);
  CString host(text.c_str());

  int type = HostAddressType::Parse(host);
  Check(type >= 0 && type <= 3);
  try {
    CString printable = HostAddressType::toString(host);
    Check(type != 0);
  } catch (const UException&) {
    Check(type == 0);
  }

  try {
    UIPv4Address v4;
    v4.parse(host);
  } catch (const UException&) {
  }

  try {
    UIPv6AddressExpanded v6;
    v6.parse(UIPv6Address::Expand(host));
    // Whatever is read here, the C library reads to the same bytes.
    Check(Ascii(text));
    std::string narrow(text.begin(), text.end());
    BYTE reference[16];
    Check(vemto_platform::LinuxInetPton(AF_INET6, narrow.c_str(), reference) == 1);
    Check(memcmp(reference, v6.m_address, 16) == 0);
    IN6_ADDR in6;
    memcpy(in6.s6_addr, v6.m_address, 16);
    CString printed = IP6AddrToString(in6);
    if (printed.Find(u'.') < 0) {
      UIPv6AddressExpanded again;
      again.parse(printed);
      Check(memcmp(again.m_address, v6.m_address, 16) == 0);
    }
  } catch (const UException&) {
  }

  for (INT family : {AF_INET, AF_INET6}) {
    SOCKADDR_STORAGE s;
    INT length = sizeof s;
    std::u16string copy = text;
    if (WSAStringToAddressW(&copy[0], family, nullptr, reinterpret_cast<LPSOCKADDR>(&s), &length) != 0) continue;
    WCHAR out[INET6_ADDRSTRLEN + 16];
    DWORD outLength = INET6_ADDRSTRLEN + 16;
    Check(WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&s), static_cast<DWORD>(length), nullptr, out,
                              &outLength) == 0);
    SOCKADDR_STORAGE back;
    INT backLength = sizeof back;
    Check(WSAStringToAddressW(out, family, nullptr, reinterpret_cast<LPSOCKADDR>(&back), &backLength) == 0);
    Check(backLength == length && memcmp(&s, &back, static_cast<size_t>(length)) == 0);
  }
  return 0;
}
