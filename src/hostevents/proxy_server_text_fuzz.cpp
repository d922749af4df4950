// The system's proxy server text (any UTF-16 text): a port always fits 16 bits, a per-scheme list
// without an HTTPS entry leaves host and port alone, and the host is always a piece of the text
// (of its upper-case form for a list).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hostevents/proxy_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  const CString input(text.c_str());
  CString host = u"\x1untouched";
  int port = -7;
  const bool taken = ParseProxyServerText(input, host, port);

  CString upper = input;
  upper.MakeUpper();
  const bool list = input.Find(u'=') >= 0;
  if (list && upper.Find(u"HTTPS") < 0 && taken) abort();
  if (!taken) {
    if (!list) {
      // One proxy for all schemes is always read.
      abort();
    }
    if (!(host == u"\x1untouched") || port != -7) abort();
    return 0;
  }
  if (port < 0 || port > 65535) abort();
  const CString& source = list ? upper : input;
  if (host.GetLength() > 0 && source.Find(host) < 0) abort();
  return 0;
}
