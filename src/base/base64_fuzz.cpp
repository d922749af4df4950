// Fuzzes Base64: any text decodes within its bound, and the bytes encoded then decoded come back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/base64.h"

// Reads the first string as little-endian byte pairs forming UTF-16 units. Units with the top bit
// clear are masked to 7 bits, so most of them fall around ASCII.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string raw = in.ConsumeRandomLengthString(4096);
  std::u16string text;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    const WCHAR c = static_cast<WCHAR>(static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1]) << 8);
    // Mostly the alphabet and its neighbours, sometimes any unit.
    text += (c & 0x8000) ? c : static_cast<WCHAR>(c & 0x7F);
  }
  // One 0xA5 sentinel byte past the bound must survive, which shows the decoder never writes
  // beyond Base64DecodedBound.
  std::vector<BYTE> out(Base64DecodedBound(text.size()) + 1, 0xA5);
  const size_t n = DecodeBase64Bytes(text.c_str(), text.size(), out.data());
  if (n > Base64DecodedBound(text.size()) || out.back() != 0xA5) std::abort();
  UByteArray array;
  const int decoded = DecodeBase64(text.c_str(), array);  // up to the first zero unit
  // DecodeBase64 stops at the first zero unit, while DecodeBase64Bytes reads the full length, so
  // their results are compared only when the text has no zero unit.
  if (text.find(u'\0') == std::u16string::npos &&
      (decoded != static_cast<int>(n) || (n && std::memcmp(array.GetData(), out.data(), n) != 0)))
    std::abort();
  (void)DecodeBase64(text.c_str());

  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  CString encoded;
  const int chars = EncodeBase64(bytes.data(), static_cast<int>(bytes.size()), encoded);
  // The rest of the input must round-trip: the encoded length is (size+2)/3*4, and decoding gives
  // back the same bytes.
  if (chars != encoded.GetLength() || chars != static_cast<int>((bytes.size() + 2) / 3 * 4)) std::abort();
  std::vector<BYTE> back(Base64DecodedBound(static_cast<size_t>(chars)));
  const size_t m = DecodeBase64Bytes(encoded, static_cast<size_t>(chars), back.data());
  if (m != bytes.size() || (m && std::memcmp(back.data(), bytes.data(), m) != 0)) std::abort();
  return 0;
}
