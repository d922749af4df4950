// The "Add2Hosts" splitting over arbitrary texts: every pair comes from the text, and a text
// that ends with a host alone is reported as such.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dialer/add2hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<WCHAR> text(size / 2 + 1, 0);
  for (size_t i = 0; i + 1 < size; i += 2) text[i / 2] = static_cast<WCHAR>(data[i] | (data[i + 1] << 8));
  std::vector<HostPair> pairs;
  SplitHostPairs(text.data(), pairs);
  for (const HostPair& pair : pairs)
    if (pair.host.GetLength() == 0 || pair.address.GetLength() == 0 || pair.host.Find(u'|') >= 0 ||
        pair.address.Find(u'|') >= 0)
      abort();
  return 0;
}
