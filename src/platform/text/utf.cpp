/*
 * Converts between UTF-16 and UTF-8, and folds letters to upper case. Each conversion walks its
 * input once and feeds code units to a Sink, which counts all of them but stores only while there
 * is room. A null buffer therefore just measures, and the string wrappers call twice: once to size
 * the string and once to fill it. Ill-formed input becomes U+FFFD and sets *invalid when that
 * pointer is given.
 */
#include "platform/utf.h"

#include <cstring>

namespace vemto_platform {

namespace {

// Counts every unit and stores those that fit; the same pass serves measuring and converting.
template <class Unit>
struct Sink {
  Unit* out;
  size_t cap;
  // n keeps counting past cap, so a result above cap tells the caller the buffer was too small; a
  // null out only measures.
  size_t n = 0;
  void put(uint32_t u) {
    if (out && n < cap) out[n] = static_cast<Unit>(u);
    ++n;
  }
};

}  // namespace

size_t WStrLen(const WCHAR* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

size_t Utf16ToUtf8(const WCHAR* s, size_t count, char* out, size_t cap, bool* invalid) {
  Sink<char> sink{out, cap};
  bool bad = false;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = s[i];
    // A high surrogate is joined only when a low one follows within count. For example D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; ++i then skips the low unit.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
      bad = true;
    }
    // The output length follows the code point: below 0x80 one byte, below 0x800 two, below
    // 0x10000 three, else four.
    if (c < 0x80) {
      sink.put(c);
    } else if (c < 0x800) {
      sink.put(0xC0 | (c >> 6));
      sink.put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      sink.put(0xE0 | (c >> 12));
      sink.put(0x80 | ((c >> 6) & 0x3F));
      sink.put(0x80 | (c & 0x3F));
    } else {
      sink.put(0xF0 | (c >> 18));
      sink.put(0x80 | ((c >> 12) & 0x3F));
      sink.put(0x80 | ((c >> 6) & 0x3F));
      sink.put(0x80 | (c & 0x3F));
    }
  }
  if (invalid) *invalid = bad;
  return sink.n;
}

size_t Utf8ToUtf16(const char* s, size_t count, WCHAR* out, size_t cap, bool* invalid) {
  Sink<WCHAR> sink{out, cap};
  bool bad = false;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < count) {
    uint32_t c = p[i];
    size_t extra = 0;
    uint32_t min = 0;
    // extra is the count of continuation bytes the lead byte announces; min is the smallest code
    // point that length may carry, so overlong forms fail the later check.
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, c &= 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, c &= 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, c &= 0x07, min = 0x10000;
    } else {
      sink.put(0xFFFD);
      bad = true;
      ++i;
      continue;
    }
    // Fewer than extra bytes remain: one U+FFFD stands for the lead byte and every continuation
    // byte after it.
    if (i + extra >= count) {  // sequence cut by the end: one replacement for the rest
      sink.put(0xFFFD);
      bad = true;
      for (++i; i < count && (p[i] & 0xC0) == 0x80;) ++i;
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    // Only one byte is consumed, so the bytes after it are judged again. For example C0 AF: C0
    // decodes to 0x2F, which is below 0x80, so it becomes U+FFFD; AF then matches no lead pattern
    // and gives a second U+FFFD.
    if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      sink.put(0xFFFD);
      bad = true;
      ++i;
      continue;
    }
    i += extra + 1;
    // Split into a pair: 0x1F600 - 0x10000 = 0xF600 gives D800 + 0x3D = D83D and DC00 + 0x200 =
    // DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      sink.put(0xD800 + (c >> 10));
      sink.put(0xDC00 + (c & 0x3FF));
    } else {
      sink.put(c);
    }
  }
  if (invalid) *invalid = bad;
  return sink.n;
}

std::string Utf16ToUtf8(const WCHAR* s, size_t count) {
  // The first call only measures, so the string is sized exactly before the second call fills it.
  std::string out(Utf16ToUtf8(s, count, nullptr, 0, nullptr), '\0');
  Utf16ToUtf8(s, count, &out[0], out.size(), nullptr);
  return out;
}

std::string Utf16ToUtf8(const WCHAR* s) { return s ? Utf16ToUtf8(s, WStrLen(s)) : std::string(); }

std::u16string Utf8ToUtf16(const char* s, size_t count) {
  std::u16string out(Utf8ToUtf16(s, count, nullptr, 0, nullptr), u'\0');
  Utf8ToUtf16(s, count, &out[0], out.size(), nullptr);
  return out;
}

std::u16string Utf8ToUtf16(const char* s) { return s ? Utf8ToUtf16(s, std::strlen(s)) : std::u16string(); }

// Upper-cases ASCII, Latin-1 (0xF7 excepted, 0xFF to 0x178), the paired letters of 0x100 to 0x17F,
// and the Greek and Cyrillic ranges below; every other unit is returned unchanged.
char16_t FoldCase(char16_t c) {
  if (c < u'a') return c;
  if (c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0xE0) return c;
  if (c <= 0xFE) return c == 0xF7 ? c : static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c <= 0x17F) {
    // In these ranges the odd member of each pair is the lower case, e.g. 0x101 becomes 0x100;
    // 0x131 is left as it is.
    if ((c <= 0x137 && c != 0x131) || (c >= 0x14A && c <= 0x177))
      return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    // Here the even member is the lower case, e.g. 0x13A becomes 0x139.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : static_cast<char16_t>(c - 1);
    return c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  // The 0x450 to 0x45F block maps 0x50 down, onto 0x400 to 0x40F.
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

std::u16string FoldCase(const std::u16string& s) {
  std::u16string out(s);
  for (auto& c : out) c = FoldCase(c);
  return out;
}

}  // namespace vemto_platform
