// Fuzzes the text-to-number conversions with text of digits, signs, blanks and dots mixed with
// other characters. A conversion that reports success gives back a number whose decimal text
// reads the same again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/m_strings.h"
#include "base/wscan.h"

namespace {

std::u16string Decimal(unsigned long long v) {
  std::u16string s;
  for (char c : std::to_string(v)) s += static_cast<WCHAR>(c);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char16_t kAlphabet[] = u"0123456789 +-.\tx";
  std::u16string text;
  while (in.remaining_bytes() > 0 && text.size() < 64) {
    const uint8_t b = in.ConsumeIntegral<uint8_t>();
    if (b < 0xC0)
      text += kAlphabet[b % (sizeof(kAlphabet) / 2 - 1)];
    else if (b != 0xFF)
      text += static_cast<WCHAR>(b == 0xFE ? 0xFF10 : b);  // a full-width digit, or Latin-1
  }
  const LPCWSTR t = text.c_str();
  int ok = 0;
  const int i = toInt(t, -1, &ok);
  if (ok) {
    std::u16string back = i < 0 ? u"-" + Decimal(0ull - static_cast<unsigned long long>(static_cast<long long>(i)))
                                : Decimal(static_cast<unsigned long long>(i));
    int again = 0;
    if (toInt(back.c_str(), -1, &again) != i || !again) std::abort();
  }
  const DWORD d = toDWORD(t, 7, &ok);
  if (ok) {
    int again = 0;
    if (toDWORD(Decimal(d).c_str(), 7, &again) != d || !again) std::abort();
  }
  const ULONGLONG q = toUINT64(t, 7, &ok);
  if (ok) {
    int again = 0;
    if (toUINT64(Decimal(q).c_str(), 7, &again) != q || !again) std::abort();
  }
  const WORD w = toUINT16(t, 7, &ok);
  if (ok) {
    int again = 0;
    if (toUINT16(Decimal(w).c_str(), 7, &again) != w || !again) std::abort();
  }
  (void)strIPtoDWORD(t, 0, &ok);
  (void)isNumber(t);
  const vemto::DecimalText dec = vemto::ReadDecimal(t);
  if (dec.overflow && dec.magnitude != UINT64_MAX) std::abort();
  (void)vemto::WToI(t);
  return 0;
}
