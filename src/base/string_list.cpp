#include "base/string_list.h"

#include <cstring>
#include <string>

#include "base/exception.h"
#include "platform/utf.h"

UStringsItem::UStringsItem(LPCWSTR text, int length) : m_text(nullptr) {
  if (!text || length <= 0) return;
  m_text = new WCHAR[static_cast<size_t>(length) + 1];
  std::memcpy(m_text, text, static_cast<size_t>(length) * sizeof(WCHAR));
  m_text[length] = 0;
}

UStringsItem::~UStringsItem() { delete[] m_text; }

UStrings::UStrings(LPCWSTR text, WCHAR separator, int flags) : m_separator(separator) {
  fromString(text, separator, flags);
}

UStrings::~UStrings() { m_list.deleteAll(); }

int UStrings::addItem(LPCWSTR text) {
  const int length = text ? static_cast<int>(vemto_platform::WStrLen(text)) : 0;
  return addItem(text, length);
}

int UStrings::addItem(LPCWSTR text, int n) {
  m_list.addObject(check_new(new UStringsItem(text, n)));
  return 0;
}

LPCWSTR UStrings::getItem(int index) const {
  const UStringsItem* item = static_cast<const UStringsItem*>(m_list.getObject(index));
  return item && item->m_text ? item->m_text : u"";
}

void UStrings::fromString(LPCWSTR text, WCHAR separator, int flags) {
  // Copied before the items go: text may be one of them.
  const std::u16string input(text ? text : u"");
  m_list.deleteAll();
  if (!text) return;
  text = input.c_str();
  const WCHAR sep[1] = {separator};
  // Adds text[begin, end) as an item unless it is empty, trimmed of blanks with TRIM_BLANKS.
  auto addPiece = [&](const WCHAR* begin, const WCHAR* end) {
    if (begin == end) return;
    if (flags & TRIM_BLANKS) {
      while (begin < end && *begin == u' ') ++begin;
      while (end > begin && end[-1] == u' ') --end;
      // A piece of blanks only stays, as an item without text.
    }
    addItem(begin, static_cast<int>(end - begin));
  };
  const WCHAR* p = text;
  for (;;) {
    const WCHAR* at = p;
    while (*at && *at != separator) ++at;
    if (!*at) {
      addPiece(p, at);
      break;
    }
    addPiece(p, at);
    if (flags & SEPARATORS_AS_ITEMS) addItem(sep, 1);
    p = at + 1;
  }
}
