#include "base/wformat.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/utf.h"

namespace vemto {

namespace {

enum class Size {
  kNone,
  kChar,      // hh
  kShort,     // h: also "narrow" for c and s
  kLong,      // l: 32-bit for integers, "wide" for c and s
  kLongLong,  // ll
  kInt64,     // I64, and I, z, t, j (pointer-sized or 64-bit on this target)
  kInt32,     // I32
  kWide,      // w: wide for c and s
  kLongDouble,
};

struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  int width = 0;
  bool hasPrecision = false;
  int precision = 0;
  Size size = Size::kNone;
  WCHAR conv = 0;
  const WCHAR* begin = nullptr;  // the "%"
  const WCHAR* end = nullptr;    // just after the conversion character
};

const WCHAR kNull[] = u"(null)";
const size_t kNullLen = 6;

int ReadNumber(const WCHAR*& p) {
  int n = 0;
  while (*p >= u'0' && *p <= u'9') {
    int digit = *p++ - u'0';
    n = n > (INT_MAX - digit) / 10 ? INT_MAX : n * 10 + digit;
  }
  return n;
}

// Parses the directive that starts at p (the "%"), taking "*" widths and precisions from
// the arguments. Returns false when the format ends inside the directive.
bool Parse(const WCHAR* p, va_list* ap, Directive& d) {
  d = Directive();
  d.begin = p++;
  for (;; ++p) {
    if (*p == u'-')
      d.left = true;
    else if (*p == u'+')
      d.plus = true;
    else if (*p == u' ')
      d.space = true;
    else if (*p == u'#')
      d.alt = true;
    else if (*p == u'0')
      d.zero = true;
    else
      break;
  }
  if (*p == u'*') {
    ++p;
    int w = va_arg(*ap, int);
    if (w < 0) {
      d.left = true;
      w = w == INT_MIN ? INT_MAX : -w;
    }
    d.width = w;
  } else {
    d.width = ReadNumber(p);
  }
  if (*p == u'.') {
    ++p;
    d.hasPrecision = true;
    if (*p == u'*') {
      ++p;
      int prec = va_arg(*ap, int);
      if (prec < 0)
        d.hasPrecision = false;  // a negative precision counts as none
      else
        d.precision = prec;
    } else {
      d.precision = ReadNumber(p);
    }
  }
  switch (*p) {
    case u'h':
      ++p;
      d.size = Size::kShort;
      if (*p == u'h') ++p, d.size = Size::kChar;
      break;
    case u'l':
      ++p;
      d.size = Size::kLong;
      if (*p == u'l') ++p, d.size = Size::kLongLong;
      break;
    case u'w':
      ++p, d.size = Size::kWide;
      break;
    case u'L':
      ++p, d.size = Size::kLongDouble;
      break;
    case u'j':
    case u'z':
    case u't':
      ++p, d.size = Size::kInt64;
      break;
    case u'I':
      ++p;
      if (p[0] == u'6' && p[1] == u'4')
        p += 2, d.size = Size::kInt64;
      else if (p[0] == u'3' && p[1] == u'2')
        p += 2, d.size = Size::kInt32;
      else
        d.size = Size::kInt64;
      break;
    case u'F':
    case u'N':
      ++p;  // old near/far pointer sizes: no effect
      break;
    default:
      break;
  }
  if (*p == 0) {
    d.end = p;
    return false;
  }
  d.conv = *p++;
  d.end = p;
  return true;
}

bool IsInteger(WCHAR c) {
  return c == u'd' || c == u'i' || c == u'u' || c == u'o' || c == u'x' || c == u'X';
}

bool IsFloat(WCHAR c) {
  return c == u'e' || c == u'E' || c == u'f' || c == u'F' || c == u'g' || c == u'G' || c == u'a' ||
         c == u'A';
}

bool Is64(Size s) { return s == Size::kLongLong || s == Size::kInt64; }

// Whether a "c" or "s" conversion takes narrow text.
bool IsNarrowText(const Directive& d) {
  if (d.size == Size::kShort) return true;
  if (d.size == Size::kLong || d.size == Size::kWide) return false;
  return d.conv == u'C' || d.conv == u'S';
}

size_t NarrowLength(const char* s, const Directive& d) {
  if (!d.hasPrecision) return std::strlen(s);
  return strnlen(s, static_cast<size_t>(d.precision));
}

size_t WideLength(const WCHAR* s, const Directive& d) {
  size_t n = 0;
  size_t limit = d.hasPrecision ? static_cast<size_t>(d.precision) : SIZE_MAX;
  while (n < limit && s[n]) ++n;
  return n;
}

// Bytes of narrow text taken for a conversion: a character cut by the precision is left out.
size_t WholeCharacters(const char* s, size_t n, bool cut) {
  if (!cut || n == 0) return n;
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  size_t start = n;
  while (start > 0 && (u[start - 1] & 0xC0) == 0x80 && n - start < 3) --start;
  if (start == 0) return n;
  unsigned char lead = u[start - 1];
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return (n - (start - 1)) < need ? start - 1 : n;
}

class Writer {
 public:
  explicit Writer(WFormatSink& out) : out_(out) {}

  void Text(const WCHAR* s, size_t n) {
    if (n) out_.Write(s, n);
  }
  void Pad(WCHAR c, size_t n) {
    if (n) out_.Fill(c, n);
  }

  // Field of `count` characters (after a prefix) padded to the width: blanks before,
  // or zeros after the prefix, or blanks after when left-justified.
  template <class Body>
  void Field(const Directive& d, const WCHAR* prefix, size_t prefixLen, size_t count, Body body) {
    size_t total = prefixLen + count;
    size_t pad = static_cast<size_t>(d.width) > total ? static_cast<size_t>(d.width) - total : 0;
    if (!d.left && !d.zero) Pad(u' ', pad);
    Text(prefix, prefixLen);
    if (!d.left && d.zero) Pad(u'0', pad);
    body();
    if (d.left) Pad(u' ', pad);
  }

  void Integer(Directive d, va_list* ap) {
    uint64_t magnitude = 0;
    bool negative = false;
    bool isSigned = d.conv == u'd' || d.conv == u'i';
    if (Is64(d.size)) {
      long long v = va_arg(*ap, long long);
      if (isSigned && v < 0) {
        negative = true;
        magnitude = 0 - static_cast<uint64_t>(v);
      } else {
        magnitude = static_cast<uint64_t>(v);
      }
    } else {
      int v = va_arg(*ap, int);
      if (d.size == Size::kShort) v = isSigned ? static_cast<short>(v) : static_cast<unsigned short>(v);
      if (d.size == Size::kChar) v = isSigned ? static_cast<signed char>(v) : static_cast<unsigned char>(v);
      if (isSigned && v < 0) {
        negative = true;
        magnitude = 0 - static_cast<uint64_t>(static_cast<int64_t>(v));
      } else {
        magnitude = static_cast<uint32_t>(v);
      }
    }
    Number(d, magnitude, negative, isSigned);
  }

  void Number(Directive d, uint64_t magnitude, bool negative, bool isSigned) {
    unsigned base = 10;
    const char* digitsOf = "0123456789abcdef";
    if (d.conv == u'o') base = 8;
    if (d.conv == u'x' || d.conv == u'p') base = 16;
    if (d.conv == u'X') base = 16, digitsOf = "0123456789ABCDEF";
    if (d.conv == u'p') digitsOf = "0123456789ABCDEF";

    WCHAR digits[24];
    size_t n = 0;
    for (uint64_t v = magnitude; v; v /= base) digits[sizeof(digits) / sizeof(digits[0]) - ++n] = digitsOf[v % base];
    const WCHAR* first = digits + sizeof(digits) / sizeof(digits[0]) - n;

    size_t minDigits = d.hasPrecision ? static_cast<size_t>(d.precision) : 1;
    if (d.hasPrecision) d.zero = false;  // a precision replaces zero padding
    WCHAR prefix[2];
    size_t prefixLen = 0;
    if (isSigned) {
      if (negative)
        prefix[prefixLen++] = u'-';
      else if (d.plus)
        prefix[prefixLen++] = u'+';
      else if (d.space)
        prefix[prefixLen++] = u' ';
    }
    if (d.alt && base == 16 && d.conv != u'p' && magnitude != 0) {
      prefix[prefixLen++] = u'0';
      prefix[prefixLen++] = d.conv == u'X' ? u'X' : u'x';
    }
    size_t zeros = minDigits > n ? minDigits - n : 0;
    if (d.alt && base == 8 && zeros == 0 && (n == 0 || first[0] != u'0')) zeros = 1;
    Field(d, prefix, prefixLen, zeros + n, [&] {
      Pad(u'0', zeros);
      Text(first, n);
    });
  }

  void Pointer(Directive d, va_list* ap) {
    void* p = va_arg(*ap, void*);
    d.hasPrecision = true;
    d.precision = 2 * sizeof(void*);
    d.alt = false;
    Number(d, reinterpret_cast<uintptr_t>(p), false, false);
  }

  void Character(Directive d, va_list* ap) {
    int v = va_arg(*ap, int);
    WCHAR c;
    if (IsNarrowText(d)) {
      unsigned char b = static_cast<unsigned char>(v);
      c = b < 0x80 ? b : 0xFFFD;  // a lone byte above 0x7F is no character in UTF-8
    } else {
      c = static_cast<WCHAR>(v);
    }
    Field(d, nullptr, 0, 1, [&] { Text(&c, 1); });
  }

  void String(const Directive& d, va_list* ap) {
    if (IsNarrowText(d)) {
      const char* s = va_arg(*ap, const char*);
      if (!s) return NullText(d);
      size_t bytes = NarrowLength(s, d);
      bytes = WholeCharacters(s, bytes, d.hasPrecision && s[bytes] != 0);
      size_t units = vemto_platform::Utf8ToUtf16(s, bytes, nullptr, 0, nullptr);
      WCHAR local[256];
      std::u16string heap;
      WCHAR* buf = local;
      if (units > sizeof(local) / sizeof(local[0])) {
        heap.resize(units);
        buf = &heap[0];
      }
      vemto_platform::Utf8ToUtf16(s, bytes, buf, units, nullptr);
      Field(d, nullptr, 0, units, [&] { Text(buf, units); });
    } else {
      const WCHAR* s = va_arg(*ap, const WCHAR*);
      if (!s) return NullText(d);
      size_t n = WideLength(s, d);
      Field(d, nullptr, 0, n, [&] { Text(s, n); });
    }
  }

  void NullText(const Directive& d) {
    size_t n = d.hasPrecision && static_cast<size_t>(d.precision) < kNullLen ? d.precision : kNullLen;
    Field(d, nullptr, 0, n, [&] { Text(kNull, n); });
  }

  void Float(const Directive& d, va_list* ap) {
    double v = va_arg(*ap, double);
    char spec[16];
    size_t k = 0;
    spec[k++] = '%';
    if (d.left) spec[k++] = '-';
    if (d.plus) spec[k++] = '+';
    if (d.space) spec[k++] = ' ';
    if (d.alt) spec[k++] = '#';
    if (d.zero) spec[k++] = '0';
    spec[k++] = '*';
    if (d.hasPrecision) spec[k++] = '.', spec[k++] = '*';
    spec[k++] = static_cast<char>(d.conv);
    spec[k] = 0;
    char local[160];
    std::string heap;
    char* buf = local;
    int n = d.hasPrecision ? std::snprintf(local, sizeof(local), spec, d.width, d.precision, v)
                           : std::snprintf(local, sizeof(local), spec, d.width, v);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= sizeof(local)) {
      heap.resize(static_cast<size_t>(n) + 1);
      buf = &heap[0];
      if (d.hasPrecision)
        std::snprintf(buf, heap.size(), spec, d.width, d.precision, v);
      else
        std::snprintf(buf, heap.size(), spec, d.width, v);
    }
    // The digits are ASCII; widen them in runs through a small buffer.
    WCHAR wide[64];
    for (int i = 0; i < n;) {
      int run = 0;
      while (run < 64 && i + run < n) {
        wide[run] = static_cast<unsigned char>(buf[i + run]);
        ++run;
      }
      Text(wide, static_cast<size_t>(run));
      i += run;
    }
  }

 private:
  WFormatSink& out_;
};

}  // namespace

void WFormatV(WFormatSink& out, LPCWSTR format, va_list args) {
  if (!format) return;
  va_list ap;
  va_copy(ap, args);
  Writer w(out);
  const WCHAR* p = format;
  while (*p) {
    const WCHAR* run = p;
    while (*p && *p != u'%') ++p;
    w.Text(run, static_cast<size_t>(p - run));
    if (!*p) break;
    if (p[1] == u'%') {
      w.Text(p, 1);
      p += 2;
      continue;
    }
    Directive d;
    if (!Parse(p, &ap, d)) {  // the format ends inside a directive: keep it as text
      w.Text(d.begin, static_cast<size_t>(d.end - d.begin));
      break;
    }
    p = d.end;
    if (IsInteger(d.conv)) {
      w.Integer(d, &ap);
    } else if (d.conv == u'p') {
      w.Pointer(d, &ap);
    } else if (d.conv == u'c' || d.conv == u'C') {
      w.Character(d, &ap);
    } else if (d.conv == u's' || d.conv == u'S') {
      w.String(d, &ap);
    } else if (IsFloat(d.conv)) {
      w.Float(d, &ap);
    } else if (d.conv == u'n') {
      (void)va_arg(ap, void*);
    } else {
      w.Text(d.begin, static_cast<size_t>(d.end - d.begin));  // unknown conversion
    }
  }
  va_end(ap);
}

size_t WFormatEstimateV(LPCWSTR format, va_list args) {
  if (!format) return 0;
  va_list ap;
  va_copy(ap, args);
  size_t total = 0;
  const WCHAR* p = format;
  while (*p) {
    if (*p != u'%') {
      ++total, ++p;
      continue;
    }
    if (p[1] == u'%') {
      ++total, p += 2;
      continue;
    }
    Directive d;
    if (!Parse(p, &ap, d)) {
      total += static_cast<size_t>(d.end - d.begin);
      break;
    }
    p = d.end;
    size_t width = static_cast<size_t>(d.width);
    size_t precision = d.hasPrecision ? static_cast<size_t>(d.precision) : 0;
    if (d.alt) total += 2;
    size_t item = 0;
    if (IsInteger(d.conv) || d.conv == u'p') {
      if (IsInteger(d.conv) && Is64(d.size))
        (void)va_arg(ap, long long);
      else if (d.conv == u'p')
        (void)va_arg(ap, void*);
      else
        (void)va_arg(ap, int);
      // 64-bit octal is the longest number: 22 digits and a leading zero.
      item = width + precision >= 32 ? width + precision : 32;
      if (precision + 2 > item) item = precision + 2;
    } else if (IsFloat(d.conv)) {
      (void)va_arg(ap, double);
      item = width + precision >= 128 ? width + precision : 128;
    } else if (d.conv == u'c' || d.conv == u'C') {
      (void)va_arg(ap, int);
      item = width > 2 ? width : 2;
    } else if (d.conv == u's' || d.conv == u'S') {
      size_t len;
      if (IsNarrowText(d)) {
        // UTF-8 never takes fewer bytes than UTF-16 takes units.
        const char* s = va_arg(ap, const char*);
        len = s ? NarrowLength(s, d) : kNullLen;
      } else {
        const WCHAR* s = va_arg(ap, const WCHAR*);
        len = s ? WideLength(s, d) : kNullLen;
      }
      if (d.hasPrecision && precision < len) len = precision;
      item = len > width ? len : width;
    } else if (d.conv == u'n') {
      (void)va_arg(ap, void*);
    } else {
      item = static_cast<size_t>(d.end - d.begin);
    }
    total += item;
  }
  va_end(ap);
  return total;
}

}  // namespace vemto
