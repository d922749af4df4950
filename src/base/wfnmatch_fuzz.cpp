// Fuzzes the pattern matcher with patterns and names of pattern characters, letters, dots and
// slashes under every flag set: no crash, no time-out (the fuzzer's), and for patterns of stars,
// "?" and characters the C library's answer, except for the leading-period rule after "/" that
// these rules clear inside a "*" search. Slow inputs are caught by the fuzzer's time-out.
#include <fnmatch.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/wfnmatch.h"
#include "base/wfnmatch_test_util.h"

namespace {

const char kAlphabet[] = "ab.*?[]!^-\\/A";
const char kPlain[] = "ab.*?/A";

std::string Take(FuzzedDataProvider& in, size_t max, bool plain) {
  const char* alphabet = plain ? kPlain : kAlphabet;
  const size_t letters = plain ? sizeof(kPlain) - 1 : sizeof(kAlphabet) - 1;
  std::string s;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, max);
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    const uint8_t b = in.ConsumeIntegral<uint8_t>();
    s += b < 0xF0 ? alphabet[b % letters] : static_cast<char>('c' + (b & 0x0F));
  }
  return s;
}

}  // namespace

using wfnmatch_test::CFlags;
using wfnmatch_test::Wide;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int flags = in.ConsumeIntegralInRange(0, 31);
  const bool plain = in.ConsumeBool();
  const std::string pattern = Take(in, 48, plain);
  const std::string name = Take(in, 300, false);
  const int got = wfnmatch(Wide(pattern).c_str(), Wide(name).c_str(), flags);
  if (got != 0 && got != 1) std::abort();
  if ((flags & WFNM_PATHNAME) && (flags & WFNM_PERIOD) && name.find("/.") != std::string::npos) return 0;
  // Sets and escapes follow rules of their own in corners where the C library differs (a "/" in
  // a set with path names, an unclosed "[", a trailing or "/"-escaping backslash, the C
  // library's classes): compared only without them.
  if (pattern.find_first_of("[\\") != std::string::npos) return 0;
  const int expected = fnmatch(pattern.c_str(), name.c_str(), CFlags(flags)) == 0 ? 0 : 1;
  if (got != expected) {
    std::fprintf(stderr, "pattern '%s' name '%s' flags %d: %d, the C library %d\n", pattern.c_str(), name.c_str(), flags,
                 got, expected);
    std::abort();
  }
  return 0;
}
