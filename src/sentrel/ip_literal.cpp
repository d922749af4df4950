#include "sentrel/ip_literal.h"

#include "platform/windows.h"

namespace Sentrels {

bool isIpAddressLiteral(const std::string& text) {
  // An IPv6 address may name its scope ("fe80::1%eth0", "fe80::1%3"); only the address before
  // the suffix is checked.
  const std::string address = text.substr(0, text.find('%'));
  IN6_ADDR v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return true;
  IN_ADDR v4;
  return text.find('%') == std::string::npos && inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

}  // namespace Sentrels
