// The resolver's pattern texts from fuzz input: each line is an action chosen by its first
// character ('t' address entry, 'd' host-name entry, '4' or '6' a resolved "name address",
// 'q' a query "address port"), the rest of the line its text. Failures must be UExceptions
// that leave the arrays as they were; a query answers "none" or one entry's codec list.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/exception.h"
#include "base/m_strings.h"
#include "net/fuzz_text.h"
#include "tunnelmgr/tunnel_settings_resolver.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

size_t total(const UTunnelSettingsResolver& r) {
  return r.tcpEntries().size() + r.tcp6Entries().size() + r.dnsEntries().size();
}

bool isSomeCompression(const UTunnelSettingsResolver& r, const CString& text) {
  if (text == u"none") return true;
  for (const auto& e : r.tcpEntries())
    if (e->m_compression == text) return true;
  for (const auto& e : r.tcp6Entries())
    if (e->m_compression == text) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text = FuzzText(data, size);
  UTunnelSettingsResolver resolver;
  int serial = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const char16_t action = line[0];
    const CString rest(line.c_str() + 1);
    CString compression;
    compression.Format(u"codec%d", serial++);
    CString head, tail;
    SplitString(rest, head, tail, u' ', false, true);
    const size_t before = total(resolver);
    try {
      switch (action) {
        case u't':
          resolver.addEntryTCP(rest, compression);
          Check(total(resolver) == before + 1);
          break;
        case u'd':
          resolver.addEntryDNS(rest, compression);
          Check(resolver.dnsEntries().size() >= 1);
          break;
        case u'4':
          resolver.addResolvedHost4(head, tail);
          break;
        case u'6':
          resolver.addResolvedHost6(head, tail);
          break;
        case u'q': {
          CString answer = resolver.getCompressionSettingsForHost(head, toDWORD(tail, 0, nullptr));
          Check(isSomeCompression(resolver, answer));
          Check(total(resolver) == before);
          break;
        }
        default:
          break;
      }
    } catch (const UException&) {
      Check(total(resolver) == before);
    }
  }
  return 0;
}
