#include "twyne/codec_set.h"

#include "base/string_list.h"

namespace {

struct Keyword {
  LPCWSTR text;
  DWORD bit;
};

const Keyword kKeywords[] = {
    {TWYNE_KEYWORD_ADAPTIVE, TWYNE_CODEC_ADAPTIVE},
    {TWYNE_KEYWORD_NULL, TWYNE_CODEC_NULL},
    {TWYNE_KEYWORD_LZO, TWYNE_CODEC_LZO},
    {TWYNE_KEYWORD_BZIP2, TWYNE_CODEC_BZIP2},
};

// True when item equals the keyword's first characters over the item's own length.
bool isPrefixOf(LPCWSTR item, LPCWSTR keyword) {
  for (; *item; ++item, ++keyword) {
    if (*item != *keyword) return false;  // also ends an item longer than the keyword
  }
  return true;
}

}  // namespace

DWORD parseCompressionString(const CString& text) {
  const UStrings items(text, u',', UStrings::TRIM_BLANKS);
  DWORD set = 0;
  for (const Keyword& keyword : kKeywords) {
    for (int i = 0; i < items.getCount(); ++i) {
      if (isPrefixOf(items.getItem(i), keyword.text)) {
        set |= keyword.bit;
        break;
      }
    }
  }
  return set;
}
