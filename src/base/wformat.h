// The printf-style formatter for wide text. It follows the wide-format rules the programs
// were written against: in a wide format "%s" takes a wide string and "%S" a narrow
// (UTF-8) one, "%c" a WCHAR and "%C" a narrow char, "%hs"/"%ls"/"%ws" name the width
// explicitly, "%ld" and "%lu" are 32-bit, "%I64d", "%lld", "%Iu" and "%zu" are 64-bit,
// and "%p" prints 16 upper-case hexadecimal digits. Floating conversions take their
// digits from the C runtime's narrow snprintf; the C runtime's wide printf is never used.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/types.h"

namespace vemto {

// Receives the formatted text in runs; the owner decides where it goes and grows its
// storage as needed.
class WFormatSink {
 public:
  virtual void Write(const WCHAR* text, size_t count) = 0;
  virtual void Fill(WCHAR ch, size_t count) = 0;

 protected:
  ~WFormatSink() = default;
};

// Formats into the sink. A null format counts as an empty one. "%n" is accepted and its
// pointer consumed, but nothing is ever stored through it.
void WFormatV(WFormatSink& out, LPCWSTR format, va_list args);

// The room, in characters, to reserve for formatting these arguments with this format:
// enough for every conversion except floating values that print more than 128
// characters, for which the sink must grow. Reads the arguments the way WFormatV does.
size_t WFormatEstimateV(LPCWSTR format, va_list args);

}  // namespace vemto
