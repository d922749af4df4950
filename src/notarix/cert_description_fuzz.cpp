// Fuzz target: a caller's certificate description and nonce as the check reads them, before any
// store is opened: the "&" and ":" entries, the serial number text, the issuer pattern applied
// to an issuer text, and the Base64 nonce. The bytes are UTF-16 units, as the caller sends them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/array.h"
#include "base/base64.h"
#include "base/hash_table.h"
#include "servicehost/cert_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<WCHAR> text(size / 2 + 1, 0);
  if (size >= 2) memcpy(text.data(), data, size / 2 * 2);
  UPropertyList entries;
  entries.ParsePairs(text.data(), u'&', u':');
  const CString serial = entries.getProperty(u"Matched_SerialNumber");
  CRYPT_INTEGER_BLOB blob{0, nullptr};
  if (CCertInfo::ConvertSerialNumber(serial, blob)) LocalFree(blob.pbData);
  entries.getProperty(u"MATCH_RULE", 1);
  CString extracted;
  const CString pattern = entries.getProperty(u"Matched_Issuer");
  if (pattern.GetLength() > 0) CCertInfo::RegexExtract(u"CN=Test CA, O=Org, OU=Unit", pattern, extracted);
  UByteArray nonce;
  DecodeBase64(text.data(), nonce);
  return 0;
}
