// The phonebook's field reader on arbitrary keys and values: whatever record it makes, the keys
// written for that record read back to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ras/ras_phonebook.h"

namespace {

const char16_t* const kNames[] = {u"dwfOptions", u"ipaddrDns", u"ipv6addr", u"guidId", u"szDeviceName",
                                  u"szDnsSuffix", u"IpInterfaceMetric", u"dwIPv6PrefixLength", u"szAreaCode",
                                  u"unknown"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each line "<name index byte><value bytes>" gives one key; values are taken as UTF-16 units
  // from byte pairs so that every character can occur.
  vemto_platform::PhonebookKeys keys;
  size_t at = 0;
  while (at < size) {
    const size_t end = std::find(data + at, data + size, '\n') - data;
    if (end > at) {
      const char16_t* name = kNames[data[at] % (sizeof kNames / sizeof kNames[0])];
      std::u16string value;
      for (size_t i = at + 1; i + 1 < end; i += 2) value += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      keys.emplace_back(name, value);
    }
    at = end + 1;
  }
  auto first = std::make_unique<RASENTRYW>();
  vemto_platform::EntryFromKeys(keys, first.get());
  if (first->dwSize != sizeof(RASENTRYW)) abort();
  vemto_platform::PhonebookKeys written;
  if (!vemto_platform::KeysFromEntry(*first, &written)) return 0;  // a text the file cannot hold
  auto second = std::make_unique<RASENTRYW>();
  vemto_platform::EntryFromKeys(written, second.get());
  if (memcmp(first.get(), second.get(), sizeof(RASENTRYW)) != 0) abort();
  return 0;
}
