// The resolver configuration parsers on arbitrary text: every domain kept is a checked name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/net/resolver_config.h"

namespace {

// Aborts unless the name has CheckedDomain's shape: 1 to 253 characters, no dot at either end, and
// only letters, digits, '-', '_' and '.'.
void CheckName(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') abort();
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  vemto_platform::ResolverConfig config = vemto_platform::ParseResolvConf(text);
  // ParseResolvConf keeps at most kMaxNameservers (three) addresses.
  if (config.nameservers.size() > 3) abort();
  for (const auto& s : config.search) CheckName(s);
  // The same text is fed to both parsers.
  for (const auto& d : vemto_platform::ParseResolvedLinkDomains(text)) CheckName(d);
  return 0;
}
