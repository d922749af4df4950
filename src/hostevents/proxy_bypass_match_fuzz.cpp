// The bypass list (any text) against any host: the list matches exactly when one of its entries
// matches alone, an entry without pattern characters matches its own text in any letter case,
// and "<local>" matches exactly the hosts without a dot.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hostevents/proxy_settings.h"

namespace {

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IsBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two fields separated by a zero unit: bypass list, host.
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  const size_t zero = units.find(u'\0');
  if (zero == std::u16string::npos) return 0;
  const std::u16string bypass = units.substr(0, zero);
  std::u16string host = units.substr(zero + 1);
  host = host.substr(0, host.find(u'\0'));

  const bool whole = ProxyBypassMatches(bypass.c_str(), host.c_str());
  bool any = false;
  size_t start = 0;
  while (start <= bypass.size()) {
    size_t stop = bypass.find_first_of(u" ;\r\n", start);
    if (stop == std::u16string::npos) stop = bypass.size();
    std::u16string entry = bypass.substr(start, stop - start);
    start = stop + 1;
    while (!entry.empty() && IsBlank(entry.back())) entry.pop_back();
    while (!entry.empty() && IsBlank(entry.front())) entry.erase(0, 1);
    if (entry.empty()) continue;
    const bool one = ProxyBypassMatches(entry.c_str(), host.c_str());
    any = any || one;
    if (entry == u"<local>") {
      if (one != (host.find(u'.') == std::u16string::npos)) abort();
    } else if (entry.find_first_of(u"*?[\\") == std::u16string::npos) {
      if (one != EqualNoCase(entry, host)) abort();
    }
  }
  if (whole != any) abort();
  return 0;
}
