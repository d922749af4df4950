// Registry names: names with their folded forms, paths of names.
#include "platform/registry.h"

#include <ctime>

#include "platform/registry/registry_internal.h"
#include "platform/utf.h"

namespace vemto_platform {
namespace reg {

Name MakeName(std::u16string text) {
  Name n;
  // The fold is taken before text is moved, since a moved-from string has no usable value.
  n.fold = FoldCase(text);
  n.text = std::move(text);
  return n;
}

// "A\\B\" gives [A, B], and an empty string gives an empty path, meaning the key itself.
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
  // count is clamped to the path's size. A count of 0 gives the empty string, the root.
  for (size_t i = 0; i < count && i < path.size(); ++i) {
    if (i) s += u'\\';
    s += path[i].fold;
  }
  return s;
}

int64_t NowFileTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Converts to FILETIME units: 100-ns intervals since 1601, so the constant is the 1601 to 1970
  // offset.
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + 116444736000000000LL;
}

}  // namespace reg
}  // namespace vemto_platform
