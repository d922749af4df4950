#include "twyne/codec_set.h"

#include "base/string_list.h"
#include "lithweave/messages.h"

namespace {

struct Keyword {
  LPCWSTR text;
  DWORD bit;
};

const Keyword kKeywords[] = {
    {u"NegotiateADAPTIVECompression", TWYNE_CODEC_ADAPTIVE},
    {u"NegotiateNULLCompression", TWYNE_CODEC_NULL},
    {u"NegotiateLZOCompression", TWYNE_CODEC_LZO},
    {u"NegotiateBZIP2Compression", TWYNE_CODEC_BZIP2},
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

CString makeCompressionString(const UCodecsInfo& record) {
  CString text;
  if (record.adaptiveCompression) text += u"NegotiateADAPTIVECompression,";
  if (record.nullCodec) text += u"NegotiateNULLCompression,";
  if (record.lzoCodec) text += u"NegotiateLZOCompression,";
  if (record.bzip2Codec) text += u"NegotiateBZIP2Compression";
  return text;
}
