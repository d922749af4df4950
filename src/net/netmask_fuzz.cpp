// Netmask, prefix and subnet texts: every accepted mask must give its prefix length back, and
// the prefix length must give the same mask; raw mask bytes through mask2plen and plen2mask.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/exception.h"
#include "net/fuzz_text.h"
#include "net/ip_address.h"
#include "net/m_inet.h"
#include "platform/windows.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text = FuzzText(data, size);
  CString input(text.c_str());

  try {
    UIPv4Netmask m;
    m.parse(input);
    int prefix = m.asCiscoValue();
    Check(prefix >= 0 && prefix <= 32);
    UIPv4Netmask again;
    again.fromCiscoValue(static_cast<UINT>(prefix));
    Check(again.m_mask == m.m_mask);
  } catch (const UException&) {
  }

  try {
    UIPv6NetmaskExpanded m;
    m.parse(input);
    int prefix = m.asCiscoValue();
    Check(prefix >= 0 && prefix <= 128);
    UIPv6NetmaskExpanded again;
    again.fromCiscoValue(static_cast<UINT>(prefix));
    Check(memcmp(again.m_mask, m.m_mask, 16) == 0);
  } catch (const UException&) {
  }

  try {
    UIPv4Subnet s;
    s.parse(input);
  } catch (const UException&) {
  }
  try {
    UIPv6Subnet s;
    s.parse(input);
  } catch (const UException&) {
  }
  try {
    CString same = ParseIPv6SubnetList(input);
    Check(same == input);
  } catch (const UException&) {
  }

  // The raw bytes as a mask of up to 17 bytes, and a prefix length into both families.
  if (size > 0) {
    BYTE length = 0xEE;
    int count = static_cast<int>(size > 17 ? 17 : size);
    int rc = mask2plen(data, count, &length);
    Check(rc == 0 || length == 0xEE);
    Check(rc != 0 || length <= 128);
    SOCKADDR_IN6 in6{};
    in6.sin6_family = data[0] & 1 ? AF_INET6 : AF_INET;
    SOCKADDR_IN6 guard;
    memcpy(&guard, &in6, sizeof guard);
    UINT prefix = data[size - 1];
    if (plen2mask(prefix, reinterpret_cast<SOCKADDR*>(&in6)) == 0) {
      BYTE back = 0;
      const BYTE* bytes = in6.sin6_family == AF_INET6 ? in6.sin6_addr.s6_addr
                                                      : reinterpret_cast<const BYTE*>(&in6) + 4;
      Check(mask2plen(bytes, in6.sin6_family == AF_INET6 ? 16 : 4, &back) == 0 && back == prefix);
    } else {
      Check(prefix > (in6.sin6_family == AF_INET6 ? 128u : 32u));
      Check(memcmp(&guard, &in6, sizeof guard) == 0);
    }
  }
  return 0;
}
