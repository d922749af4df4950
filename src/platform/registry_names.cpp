// Registry names: case folding, paths of names.
#include "platform/registry.h"

#include <ctime>

#include "platform/registry_internal.h"

namespace vemto_platform {
namespace reg {

// Upper-cases ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic code units: 0x61 gives 0x41,
// 0xF7 stays, 0xFF gives 0x178.
char16_t FoldChar(char16_t c) {
  if (c < u'a') return c;
  if (c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0xE0) return c;
  if (c <= 0xFE) return c == 0xF7 ? c : static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c <= 0x17F) {
    // In these ranges upper case is the even code, so 0x101 folds to 0x100; 0x131 is left as is.
    if ((c <= 0x137 && c != 0x131) || (c >= 0x14A && c <= 0x177))
      return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    // Here the pairing is reversed, odd being upper, so 0x13A folds to 0x139.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : static_cast<char16_t>(c - 1);
    return c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  // 0x450 to 0x45F fold down by 0x50, onto 0x400 to 0x40F.
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

std::u16string Fold(const std::u16string& s) {
  std::u16string out(s);
  for (auto& c : out) c = FoldChar(c);
  return out;
}

Name MakeName(std::u16string text) {
  Name n;
  n.fold = Fold(text);
  n.text = std::move(text);
  return n;
}

LONG SplitPath(LPCWSTR sub, std::vector<Name>* out) {
  out->clear();
  if (!sub) return ERROR_SUCCESS;
  if (sub[0] == u'\\') return ERROR_BAD_PATHNAME;
  std::u16string part;
  for (const WCHAR* p = sub;; ++p) {
    if (*p == u'\\' || *p == 0) {
      if (!part.empty()) {
        if (part.size() > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
        out->push_back(MakeName(part));
        part.clear();
      }
      if (*p == 0) break;
    } else {
      part += *p;
    }
  }
  return ERROR_SUCCESS;
}

std::u16string JoinFolded(const std::vector<Name>& path, size_t count) {
  std::u16string s;
  // count is clamped to the path's size, so a larger count joins the whole path.
  for (size_t i = 0; i < count && i < path.size(); ++i) {
    if (i) s += u'\\';
    s += path[i].fold;
  }
  return s;
}

int64_t NowFileTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Gives 100-nanosecond ticks since 1601: seconds times 10^7 plus nanoseconds / 100, offset by
  // the 1601-to-1970 interval.
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + 116444736000000000LL;
}

}  // namespace reg
}  // namespace vemto_platform
