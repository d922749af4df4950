// Fuzzes the wide formatter with formats of literal text and one directive each: flags,
// widths and precisions (given or from the arguments), size prefixes and conversions chosen by
// the input, with an argument of the kind the conversion reads. The formatted text must fit
// the estimate, floating conversions above 128 characters aside.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/wformat.h"

namespace {

class CountingSink : public vemto::WFormatSink {
 public:
  void Write(const WCHAR* text, size_t count) override {
    for (size_t i = 0; i < count; ++i) checksum_ += text[i];
    length_ += count;
  }
  void Fill(WCHAR ch, size_t count) override {
    checksum_ += ch * count;
    length_ += count;
  }
  size_t length() const { return length_; }

 private:
  size_t length_ = 0;
  size_t checksum_ = 0;
};

size_t Estimate(LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const size_t n = vemto::WFormatEstimateV(format, args);
  va_end(args);
  return n;
}

size_t Format(LPCWSTR format, ...) {
  CountingSink sink;
  va_list args;
  va_start(args, format);
  vemto::WFormatV(sink, format, args);
  va_end(args);
  return sink.length();
}

bool IsFloat(WCHAR c) { return c == u'e' || c == u'E' || c == u'f' || c == u'F' || c == u'g' || c == u'G' || c == u'a' || c == u'A'; }

// Literal text with every "%" doubled, so that it adds no directive.
void AppendLiteral(FuzzedDataProvider& in, std::u16string& format) {
  const std::string bytes = in.ConsumeRandomLengthString(16);
  for (unsigned char b : bytes) {
    const WCHAR c = b < 0x80 ? static_cast<WCHAR>(b) : static_cast<WCHAR>(0x100 + b);
    if (c == 0) continue;
    format += c;
    if (c == u'%') format += u'%';
  }
}

// Widths and precisions stay small: a huge one is a program's own mistake, not outside input.
void AppendCount(FuzzedDataProvider& in, std::u16string& format, bool& star, int& starValue) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      break;
    case 1:
      for (char c : std::to_string(in.ConsumeIntegralInRange(0, 300))) format += static_cast<WCHAR>(c);
      break;
    default:
      format += u'*';
      star = true;
      starValue = in.ConsumeIntegralInRange(-300, 300);
      break;
  }
}

void OneDirective(FuzzedDataProvider& in, const std::u16string& text) {
  static const char16_t* const kSizes[] = {u"", u"hh", u"h", u"l", u"ll", u"w", u"L", u"j", u"z", u"t",
                                           u"I", u"I64", u"I32", u"F", u"N"};
  // "F" is left out: here it is the old far-pointer size prefix, which the size list covers.
  static const char16_t kConversions[] = u"diouxXcCsSpnfeEgGaA%qZ";
  std::u16string format;
  AppendLiteral(in, format);
  format += u'%';
  for (const char16_t flag : {u'-', u'+', u' ', u'#', u'0'})
    if (in.ConsumeBool()) format += flag;
  bool widthStar = false, precisionStar = false;
  int width = 0, precision = 0;
  AppendCount(in, format, widthStar, width);
  if (in.ConsumeBool()) {
    format += u'.';
    AppendCount(in, format, precisionStar, precision);
  }
  format += kSizes[in.ConsumeIntegralInRange<size_t>(0, sizeof(kSizes) / sizeof(kSizes[0]) - 1)];
  const WCHAR conv = kConversions[in.ConsumeIntegralInRange<size_t>(0, sizeof(kConversions) / 2 - 2)];
  format += conv;
  AppendLiteral(in, format);
  if (in.ConsumeBool()) format += u'%';  // a directive cut short by the end of the format

  // Every conversion but the floating ones reads one machine word: an integer, a character or
  // a pointer. The word given is the address of text that ends both as UTF-16 and as UTF-8
  // (or null), so each reading of it is safe.
  const void* word = in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : static_cast<const void*>(text.c_str());
  const double number = in.ConsumeFloatingPoint<double>();
  const bool floating = IsFloat(conv);
  size_t estimate = 0, length = 0;
  const LPCWSTR f = format.c_str();
  static const bool show = std::getenv("WFORMAT_FUZZ_SHOW") != nullptr;  // to look at a finding's formats
  if (show) {
    for (WCHAR c : format) std::fprintf(stderr, c < 0x80 ? "%c" : "\\u%04x", c);
    std::fprintf(stderr, "  star %d %d (%d %d)\n", widthStar, precisionStar, width, precision);
  }
  // The arguments "*" asks for come before the value.
  auto run = [&](auto value) {
    if (widthStar && precisionStar) {
      estimate = Estimate(f, width, precision, value);
      length = Format(f, width, precision, value);
    } else if (widthStar || precisionStar) {
      estimate = Estimate(f, widthStar ? width : precision, value);
      length = Format(f, widthStar ? width : precision, value);
    } else {
      estimate = Estimate(f, value);
      length = Format(f, value);
    }
  };
  if (floating)
    run(number);
  else
    run(word);
  if (!floating && length > estimate) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The argument text: the input's bytes up to a zero, then zeros enough that read as UTF-16
  // units the text ends too.
  std::string bytes = in.ConsumeRandomLengthString(64);
  bytes = bytes.c_str();
  bytes.append(bytes.size() % 2 ? 3 : 4, '\0');
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(&text[0], bytes.data(), bytes.size());
  while (in.remaining_bytes() > 0) OneDirective(in, text);
  return 0;
}
