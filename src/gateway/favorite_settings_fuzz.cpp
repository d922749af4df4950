// Connection-parameter answers of any text through ParseFavoriteSettings and then
// NormalizeConnectionParams: a refused answer leaves the list as it was; the session parameters
// always hold IPv4 and IPv6, no value with "," or ";", no hdlc_framing and no GzipDeflate "yes".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/session_params.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks how the rest becomes wide text: byte by byte (as from a code page), or
  // in pairs as UTF-16 units (unpaired surrogates included).
  std::u16string wide;
  if (data[0] & 1) {
    for (size_t i = 1; i + 1 < size; i += 2) {
      const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      wide += unit ? unit : u' ';
    }
  } else {
    for (size_t i = 1; i < size; ++i) wide += static_cast<char16_t>(data[i] ? data[i] : u' ');
  }
  UPropertyList settings;
  settings.setProperty(u"keep", u"1");
  const int result = ParseFavoriteSettings(CString(wide.c_str()), settings);
  Check(result == 0 || result == 1);
  if (result == 1) Check(settings.getCount() == 1 && settings.getProperty(u"keep") == u"1");

  const UPropertyList session = NormalizeConnectionParams(settings);
  Check(session.findItem(u"IPv4") != nullptr);
  Check(session.findItem(u"IPv6") != nullptr);
  for (int i = 0; i < session.getCount(); ++i) {
    const UHashTableItem* item = session.getItem(i);
    Check(item->m_value.Find(u',') < 0 && item->m_value.Find(u';') < 0);
    Check(!(item->m_key == u"hdlc_framing"));
    Check(!(item->m_key == u"GzipDeflate" && item->m_value.CompareNoCase(u"yes") == 0));
  }
  return 0;
}
