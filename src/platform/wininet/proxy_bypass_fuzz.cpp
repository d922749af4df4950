// The proxy settings from the connection's registry values (any text) against any host: the
// choice is a plain proxy address or none, and a bypassed host never goes through a proxy.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/wininet/internet_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Three fields separated by NUL: server, bypass list, host.
  const size_t a = text.find('\0');
  const size_t b = a == std::string::npos ? std::string::npos : text.find('\0', a + 1);
  if (b == std::string::npos) return 0;
  vemto_platform::wininet::ProxySettings settings{text.substr(0, a), text.substr(a + 1, b - a - 1)};
  const std::string host = text.substr(b + 1);
  for (const char* scheme : {"http", "https"}) {
    const std::string proxy = settings.ProxyFor(scheme, host);
    if (!proxy.empty() && proxy.compare(0, 7, "http://") != 0) abort();
    if (!proxy.empty() && vemto_platform::wininet::ProxyBypassed(settings.bypass, host)) abort();
    if (proxy.find_first_of(" \t\r\n;,") != std::string::npos) abort();
  }
  return 0;
}
