// Fuzzes the code-page conversions both ways: the size asked for is the size written, a
// buffer too small is refused without a write past it, strict mode refuses exactly the input
// that needs replacing, and text converted to UTF-16 and back is the text again when it was
// well formed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"

namespace {

template <typename T>
std::vector<T> Guarded(size_t n) {
  return std::vector<T>(n + 1, static_cast<T>(0x5A));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const UINT codePage = in.ConsumeBool() ? CP_UTF8 : CP_ACP;
  const bool terminated = in.ConsumeBool();
  const std::string bytes = in.ConsumeRandomLengthString(1024);
  const std::vector<uint8_t> unitBytes = in.ConsumeRemainingBytes<uint8_t>();

  // UTF-8 to UTF-16.
  if (!bytes.empty()) {
    const LPCSTR src = bytes.c_str();
    const int srcLen = terminated ? -1 : static_cast<int>(bytes.size());
    const int need = MultiByteToWideChar(codePage, 0, src, srcLen, nullptr, 0);
    if (need <= 0) std::abort();
    std::vector<WCHAR> out = Guarded<WCHAR>(static_cast<size_t>(need));
    if (MultiByteToWideChar(codePage, 0, src, srcLen, out.data(), need) != need || out[need] != 0x5A) std::abort();
    if (need > 1) {
      std::vector<WCHAR> small = Guarded<WCHAR>(static_cast<size_t>(need - 1));
      if (MultiByteToWideChar(codePage, 0, src, srcLen, small.data(), need - 1) != 0 ||
          GetLastError() != ERROR_INSUFFICIENT_BUFFER || small[need - 1] != 0x5A)
        std::abort();
    }
    const int strict = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, src, srcLen, nullptr, 0);
    if (strict != 0) {
      // Well formed: back to the same bytes.
      if (strict != need) std::abort();
      const int back = WideCharToMultiByte(codePage, 0, out.data(), need, nullptr, 0, nullptr, nullptr);
      std::vector<char> again = Guarded<char>(static_cast<size_t>(back));
      if (back <= 0 || WideCharToMultiByte(codePage, 0, out.data(), need, again.data(), back, nullptr, nullptr) != back)
        std::abort();
      const size_t expected = terminated ? std::strlen(src) + 1 : bytes.size();
      if (static_cast<size_t>(back) != expected || std::memcmp(again.data(), src, expected) != 0) std::abort();
    } else if (GetLastError() != ERROR_NO_UNICODE_TRANSLATION) {
      std::abort();
    }
  }

  // UTF-16 (any units, lone surrogates included) to UTF-8.
  std::u16string units(unitBytes.size() / 2, u'\0');
  if (!units.empty()) std::memcpy(&units[0], unitBytes.data(), units.size() * 2);
  if (!units.empty()) {
    const int srcLen = terminated ? -1 : static_cast<int>(units.size());
    BOOL usedDefault = FALSE;
    const int need = WideCharToMultiByte(CP_ACP, 0, units.c_str(), srcLen, nullptr, 0, nullptr, &usedDefault);
    if (need <= 0) std::abort();
    std::vector<char> out = Guarded<char>(static_cast<size_t>(need));
    if (WideCharToMultiByte(CP_ACP, 0, units.c_str(), srcLen, out.data(), need, nullptr, nullptr) != need ||
        out[need] != 0x5A)
      std::abort();
    const int strict = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units.c_str(), srcLen, nullptr, 0, nullptr, nullptr);
    if ((strict == 0) != (usedDefault != FALSE)) std::abort();  // strict refuses what needed replacing
    // Always well formed UTF-8 out: it converts back strictly.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, out.data(), need, nullptr, 0) <= 0) std::abort();
  }
  return 0;
}
