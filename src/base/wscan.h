// The wide-text scanner: scanf-style reading of UTF-16 text with the platform runtime's
// wide rules. In a wide scan "%s", "%c" and "%[...]" fill WCHAR buffers (with a terminator,
// except "%c"); "%d", "%i", "%u", "%x" store 32-bit integers, with "hh" 8, "h" 16, "l" 32 and
// "ll"/"I64" 64 bits ("l" is 32 bits as on the platform, so LONG* and DWORD* fit); "%n"
// stores the count of characters read so far; "*" reads without storing.
// Give every string conversion a width below its buffer's size: the scanner cannot know it.
#pragma once

#include <cstdarg>

#include "platform/types.h"

namespace vemto {

// The number of fields stored, or -1 when the text ends before the first conversion.
int WScan(const WCHAR* text, const WCHAR* format, ...);
int WScanV(const WCHAR* text, const WCHAR* format, va_list args);

// The runtime's decimal text-to-integer reading: blanks, an optional sign, then digits up to the
// first other character (none: 0). The magnitude saturates at the 64-bit maximum.
struct DecimalText {
  ULONGLONG magnitude;
  bool negative;
  bool overflow;  // the digits did not fit 64 bits
};
DecimalText ReadDecimal(const WCHAR* text);
// _wtoi: the value, saturated to the 32-bit range.
int WToI(const WCHAR* text);

}  // namespace vemto
