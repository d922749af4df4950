/*
 * Reads values out of wide text according to a scanf-style format. WScanV walks the format and the
 * text together: whitespace in the format skips any whitespace in the text, and literal characters
 * must match exactly. Each "%" directive reads an optional "*", a decimal width and a size prefix
 * before its conversion letter. Integers are stored through StoreInteger at the chosen size, while
 * strings and scan sets copy characters into the caller's buffer. ReadDecimal parses a plain
 * signed decimal and reports overflow, and WToI clamps that result to 32 bits.
 */
#include "base/wscan.h"

#include <cstdint>

#include "base/cstring.h"

namespace vemto {

namespace {

// Gives -1 for a character that is not a digit or is too large for the base; for example u'9' in
// base 8 yields 9, which is not below 8, so the result is -1.
int DigitValue(WCHAR c, int base) {
  int v = -1;
  if (c >= u'0' && c <= u'9') v = c - u'0';
  else if (c >= u'a' && c <= u'f') v = c - u'a' + 10;
  else if (c >= u'A' && c <= u'F') v = c - u'A' + 10;
  return v < base ? v : -1;
}

// A scan set "[...]" or "[^...]": the characters between the brackets, kept as a span of the format.
struct ScanSet {
  const WCHAR* begin = nullptr;
  const WCHAR* end = nullptr;
  bool negated = false;

  // For the set "c-a" with c = 'b', the range is swapped to a..c and matches. The result is
  // inverted for a "^" set by comparing found with negated.
  bool Contains(WCHAR c) const {
    bool found = false;
    for (const WCHAR* p = begin; p < end && !found; ++p) {
      // "a-z" is a range unless "-" stands first or last.
      if (p + 2 < end && p[1] == u'-') {
        WCHAR lo = p[0], hi = p[2];
        if (lo > hi) {
          WCHAR t = lo;
          lo = hi;
          hi = t;
        }
        found = c >= lo && c <= hi;
        p += 2;
      } else {
        found = *p == c;
      }
    }
    return found != negated;
  }
};

// Parses the set that starts after "["; returns the position after its "]", or null when unclosed.
const WCHAR* ParseSet(const WCHAR* f, ScanSet* set) {
  if (*f == u'^') {
    set->negated = true;
    ++f;
  }
  set->begin = f;
  // In "[]a]" the members are "]" and "a". This is also checked after "^", so "[^]]" excludes "]".
  if (*f == u']') ++f;  // a "]" first is a member
  while (*f && *f != u']') ++f;
  if (!*f) return nullptr;
  set->end = f;
  return f + 1;
}

// Int also serves "l", "w" and "I32", which are all 32-bit here.
enum class Size { Byte, Short, Int, Long64 };

// Keeps only the low bits that fit the size; dest must point to an object of that width.
void StoreInteger(void* dest, Size size, uint64_t value) {
  switch (size) {
    case Size::Byte: *static_cast<uint8_t*>(dest) = static_cast<uint8_t>(value); break;
    case Size::Short: *static_cast<uint16_t*>(dest) = static_cast<uint16_t>(value); break;
    case Size::Int: *static_cast<uint32_t*>(dest) = static_cast<uint32_t>(value); break;
    case Size::Long64: *static_cast<uint64_t*>(dest) = value; break;
  }
}

}  // namespace

int WScanV(const WCHAR* text, const WCHAR* format, va_list args) {
  if (!text || !format) return -1;
  const WCHAR* s = text;
  const WCHAR* f = format;
  int stored = 0;
  bool converted = false;  // a conversion has consumed input or stored something

  // Text ending before the first conversion gives -1; a later end gives the count.
  auto inputEnded = [&]() { return converted || stored > 0 ? stored : -1; };

  while (*f) {
    if (IsWideSpace(*f)) {
      while (IsWideSpace(*f)) ++f;
      while (IsWideSpace(*s)) ++s;
      continue;
    }
    // "%%" skips whitespace in the text before matching the "%". A mismatch returns the count so
    // far.
    if (*f != u'%' || f[1] == u'%') {
      WCHAR want = *f == u'%' ? u'%' : *f;
      f += *f == u'%' ? 2 : 1;
      if (want == u'%')
        while (IsWideSpace(*s)) ++s;
      if (!*s) return inputEnded();
      if (*s != want) return stored;
      ++s;
      continue;
    }
    ++f;  // past "%"
    bool suppress = false;
    if (*f == u'*') {
      suppress = true;
      ++f;
    }
    size_t width = 0;
    while (*f >= u'0' && *f <= u'9') width = width * 10 + static_cast<size_t>(*f++ - u'0');
    Size size = Size::Int;
    // "hh" and "ll" are tested before "h" and "l" so that the doubled prefixes are not read as
    // single ones.
    if (f[0] == u'h' && f[1] == u'h') size = Size::Byte, f += 2;
    else if (*f == u'h') size = Size::Short, ++f;
    else if (f[0] == u'l' && f[1] == u'l') size = Size::Long64, f += 2;
    else if (*f == u'l' || *f == u'w') ++f;
    else if (f[0] == u'I' && f[1] == u'6' && f[2] == u'4') size = Size::Long64, f += 3;
    else if (f[0] == u'I' && f[1] == u'3' && f[2] == u'2') f += 3;
    WCHAR conv = *f;
    if (!conv) return stored;
    ++f;

    switch (conv) {
      case u'n': {
        // Stores the number of characters consumed so far. It neither counts in the result nor
        // sets converted.
        if (!suppress) StoreInteger(va_arg(args, void*), size, static_cast<uint64_t>(s - text));
        break;
      }
      case u'c': {
        // "%c" copies up to width characters, stopping early at the end of the text, and writes no
        // terminating zero.
        if (!width) width = 1;
        if (!*s) return inputEnded();
        WCHAR* out = suppress ? nullptr : va_arg(args, WCHAR*);
        size_t n = 0;
        while (n < width && s[n]) {
          if (out) out[n] = s[n];
          ++n;
        }
        s += n;
        converted = true;
        if (out) ++stored;
        break;
      }
      case u's':
      case u'[': {
        ScanSet set;
        if (conv == u'[') {
          f = ParseSet(f, &set);
          if (!f) return stored;  // unclosed set: the format is broken
        } else {
          while (IsWideSpace(*s)) ++s;
        }
        if (!*s) return inputEnded();
        WCHAR* out = suppress ? nullptr : va_arg(args, WCHAR*);
        size_t n = 0;
        // Stops at the end of the text, at the width, at whitespace for "%s", or at the first
        // non-member for a set. A zero-length match is a failure.
        while (s[n] && (!width || n < width) && (conv == u's' ? !IsWideSpace(s[n]) : set.Contains(s[n]))) {
          if (out) out[n] = s[n];
          ++n;
        }
        if (n == 0) return stored;
        s += n;
        converted = true;
        if (out) {
          // The zero goes at out[n], so the buffer needs width + 1 characters.
          out[n] = 0;
          ++stored;
        }
        break;
      }
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        while (IsWideSpace(*s)) ++s;
        if (!*s) return inputEnded();
        size_t limit = width ? width : SIZE_MAX;
        size_t n = 0;
        bool negative = false;
        // The sign counts toward the width.
        if (n < limit && (s[n] == u'-' || s[n] == u'+')) negative = s[n++] == u'-';
        int base = conv == u'x' || conv == u'X' ? 16 : conv == u'o' ? 8 : 10;
        bool anyDigit = false;
        // "%x" on "0x1f" skips the prefix and reads 1, f to give 31. "%i" on "017" switches to
        // base 8 and reads 0, 1, 7 to give 15.
        if ((base == 16 || conv == u'i') && n < limit && s[n] == u'0') {
          // "0x" prefix for hexadecimal; for "%i" a leading 0 means octal
          if (n + 1 < limit && (s[n + 1] == u'x' || s[n + 1] == u'X')) {
            base = 16;
            n += 2;
            anyDigit = true;  // "0x" alone reads as 0
          } else if (conv == u'i') {
            base = 8;
          }
        }
        uint64_t value = 0;  // wraps like the runtime's accumulator
        for (int d; n < limit && (d = DigitValue(s[n], base)) >= 0; ++n) {
          value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
          anyDigit = true;
        }
        if (!anyDigit) return stored;
        s += n;
        converted = true;
        // Negation wraps in unsigned arithmetic, so "-5" stored at Int size holds the bit pattern
        // of -5.
        if (negative) value = 0 - value;
        if (!suppress) {
          StoreInteger(va_arg(args, void*), size, value);
          ++stored;
        }
        break;
      }
      default:
        return stored;  // a conversion this scanner does not know ends the scan
    }
  }
  return stored;
}

DecimalText ReadDecimal(const WCHAR* text) {
  DecimalText d{0, false, false};
  if (!text) return d;
  const WCHAR* s = text;
  while (IsWideSpace(*s)) ++s;
  if (*s == u'-' || *s == u'+') d.negative = *s++ == u'-';
  for (; *s >= u'0' && *s <= u'9'; ++s) {
    ULONGLONG digit = static_cast<ULONGLONG>(*s - u'0');
    // magnitude * 10 + digit exceeds UINT64_MAX exactly when magnitude > (UINT64_MAX - digit) /
    // 10. After that the value is pinned and the remaining digits are still skipped.
    if (d.magnitude > (UINT64_MAX - digit) / 10) {
      d.overflow = true;
      d.magnitude = UINT64_MAX;
    } else if (!d.overflow) {
      d.magnitude = d.magnitude * 10 + digit;
    }
  }
  return d;
}

int WToI(const WCHAR* text) {
  DecimalText d = ReadDecimal(text);
  // Exactly 2147483648 with a minus sign becomes INT32_MIN through the 64-bit negation. Larger
  // magnitudes saturate at INT32_MIN or INT32_MAX, and text with no digits gives 0.
  if (d.negative) return d.magnitude > 2147483648ull ? INT32_MIN : static_cast<int>(-static_cast<LONGLONG>(d.magnitude));
  return d.magnitude > 2147483647ull ? INT32_MAX : static_cast<int>(d.magnitude);
}

int WScan(const WCHAR* text, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  int r = WScanV(text, format, args);
  va_end(args);
  return r;
}

}  // namespace vemto
