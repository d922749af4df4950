// Fuzzes URL splitting and percent-coding: any text splits or is refused without harm, and
// decoding the encoded form of a text of 8-bit characters gives the text back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool allowOther = in.ConsumeBool();
  const bool wide = in.ConsumeBool();
  std::u16string text;
  while (in.remaining_bytes() > 0 && text.size() < 512) {
    const uint8_t b = in.ConsumeIntegral<uint8_t>();
    if (b == 0) continue;
    text += wide && b >= 0xF0 ? static_cast<WCHAR>(0x100 * (b & 0x0F) + in.ConsumeIntegral<uint8_t>() + 0x100) : b;
  }
  const CString url(text.c_str());

  int scheme = 99, port = -99;
  CString host(u"unset"), path(u"unset");
  if (ParseURL(url, scheme, host, path, port, allowOther)) {
    if (scheme != URL_SCHEME_OTHER && (scheme < URL_SCHEME_HTTP || scheme > URL_SCHEME_FILE)) std::abort();
  } else if (scheme != 99 || port != -99 || host != u"unset" || path != u"unset") {
    std::abort();  // a refused URL leaves the outputs alone
  }

  const CString decoded = URLDecode(URLEncode(url));
  bool eightBit = true;
  for (WCHAR c : text) eightBit = eightBit && c < 0x100;
  if (eightBit && decoded != url) std::abort();
  (void)URLDecode(url);
  return 0;
}
