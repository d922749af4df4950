// Fuzzes the wide scanner: input text read with a format of up to four directives (sizes,
// widths, suppression, scan sets, literal text) chosen by the input. Every string conversion
// gets a width below its buffer, as callers must give; each stored field must stay inside its
// buffer and the stored count must not exceed the directives given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/wscan.h"

namespace {

const size_t kBufferUnits = 64;

void AppendText(FuzzedDataProvider& in, std::u16string& out, size_t max) {
  for (unsigned char b : in.ConsumeRandomLengthString(max)) {
    if (b == 0) continue;
    out += b < 0x80 ? static_cast<WCHAR>(b) : static_cast<WCHAR>(0x300 + b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char16_t* const kSizes[] = {u"", u"hh", u"h", u"l", u"ll", u"w", u"I64", u"I32"};
  static const char16_t kConversions[] = u"diuxXocsn[q";
  std::u16string format;
  int directives = 0;
  while (directives < 4 && in.remaining_bytes() > 0 && in.ConsumeIntegralInRange(0, 5) != 0) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0: {  // literal text, "%" doubled
        std::u16string literal;
        AppendText(in, literal, 4);
        for (WCHAR c : literal) {
          format += c;
          if (c == u'%') format += u'%';
        }
        break;
      }
      case 1:
        format += in.ConsumeBool() ? u" " : u"\t\n";
        break;
      default: {
        format += u'%';
        if (in.ConsumeBool()) format += u'*';
        const WCHAR conv = kConversions[in.ConsumeIntegralInRange<size_t>(0, sizeof(kConversions) / 2 - 2)];
        const bool text = conv == u's' || conv == u'c' || conv == u'[';
        const int width = text ? in.ConsumeIntegralInRange<int>(1, kBufferUnits - 2) : in.ConsumeIntegralInRange(0, 30);
        if (width > 0) {
          for (char c : std::to_string(width)) format += static_cast<WCHAR>(c);
        }
        if (!text) format += kSizes[in.ConsumeIntegralInRange<size_t>(0, sizeof(kSizes) / sizeof(kSizes[0]) - 1)];
        format += conv;
        if (conv == u'[') {
          if (in.ConsumeBool()) format += u'^';
          if (in.ConsumeBool()) format += u']';  // first, it is a member
          std::u16string members;
          AppendText(in, members, 6);
          for (WCHAR c : members)
            if (c != u']') format += c;  // a "]" inside would end the set and start other directives
          if (in.ConsumeIntegralInRange(0, 7) != 0) format += u']';  // sometimes unclosed
        }
        ++directives;
        break;
      }
    }
  }
  std::u16string text;
  AppendText(in, text, 256);

  // Four buffers, aligned for any integer, with a guard unit after each: a field written past
  // its buffer changes a guard.
  struct Buffer {
    alignas(8) WCHAR units[kBufferUnits + 4];
  } buffers[4];
  for (auto& b : buffers) {
    for (auto& unit : b.units) unit = 0xBEEF;
  }
  const int stored = vemto::WScan(text.c_str(), format.c_str(), buffers[0].units, buffers[1].units, buffers[2].units,
                                  buffers[3].units);
  for (auto& b : buffers) {
    if (b.units[kBufferUnits] != 0xBEEF) std::abort();
  }
  if (stored > directives || stored < -1) {
    for (WCHAR c : format) std::fprintf(stderr, c < 0x80 ? "%c" : "\\u%04x", c);
    std::fprintf(stderr, " on ");
    for (WCHAR c : text) std::fprintf(stderr, c < 0x80 ? "%c" : "\\u%04x", c);
    std::fprintf(stderr, ": %d stored for %d directives\n", stored, directives);
    std::abort();
  }
  (void)vemto::WToI(text.c_str());
  return 0;
}
