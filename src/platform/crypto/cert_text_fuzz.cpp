// Fuzz target: outside bytes given to the name and alternative-name text functions, to the
// X.500 text reader, and to the private-key loader (the first byte picks which).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/crypt_keys.h"
#include "platform/wincrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemto_platform;
  if (size < 1) return 0;
  // The first byte picks the target and the rest becomes the input, copied so the functions get a
  // buffer with exact bounds.
  const uint8_t pick = data[0] % 4;
  std::vector<uint8_t> in(data + 1, data + size);
  const DWORD n = static_cast<DWORD>(in.size());
  switch (pick) {
    case 0: {
      CERT_NAME_BLOB blob{n, in.data()};
      for (DWORD type : {CERT_SIMPLE_NAME_STR, CERT_OID_NAME_STR, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG}) {
        // The first call asks for the length in characters and the second fills a buffer of that
        // length.
        DWORD chars = CertNameToStrW(X509_ASN_ENCODING, &blob, type, nullptr, 0);
        std::u16string text(chars, u'\0');
        CertNameToStrW(X509_ASN_ENCODING, &blob, type, &text[0], chars);
      }
      break;
    }
    case 1: {
      DWORD bytes = 0;
      // The size query runs first, and the formatting call runs only if that query succeeds.
      if (CryptFormatObject(X509_ASN_ENCODING, 0, 0, nullptr, szOID_SUBJECT_ALT_NAME2, in.data(), n, nullptr, &bytes)) {
        std::vector<uint8_t> text(bytes);
        CryptFormatObject(X509_ASN_ENCODING, 0, 0, nullptr, szOID_SUBJECT_ALT_NAME2, in.data(), n, text.data(),
                          &bytes);
      }
      break;
    }
    case 2: {
      std::u16string text;
      // Byte pairs become little-endian UTF-16 units, and an odd trailing byte is dropped.
      for (size_t i = 0; i + 1 < in.size(); i += 2) text.push_back(static_cast<char16_t>(in[i] | in[i + 1] << 8));
      DWORD encoded = 0;
      LPCWSTR error = nullptr;
      if (CertStrToNameW(X509_ASN_ENCODING, text.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &encoded, &error)) {
        std::vector<uint8_t> der(encoded);
        CertStrToNameW(X509_ASN_ENCODING, text.c_str(), CERT_X500_NAME_STR, nullptr, der.data(), &encoded, &error);
        // What was encoded must read back as a name.
        CERT_NAME_BLOB blob{encoded, der.data()};
        // Round trip: a name that was encoded must convert back to text.
        if (CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0) == 0) __builtin_trap();
      } else if (error && (error < text.c_str() || error > text.c_str() + text.size())) {
        __builtin_trap();
      }
      break;
    }
    case 3:
      DecodePrivateKey(in.data(), in.size());
      break;
  }
  return 0;
}
