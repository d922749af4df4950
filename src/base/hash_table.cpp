/*
 * Implements the case-insensitive named-value table and its property list on a UList of owned
 * items. Every lookup walks the list in order and compares keys with an A-to-Z-only case fold, so
 * the first match wins and a key keeps the spelling it was first added with. setValue replaces or
 * appends, while addItem and operator+= append without looking, so duplicates can exist and later
 * ones stay hidden from lookups. splitString and ParsePairs rebuild the table from text, copying
 * or splitting the input before clearing, because the text may belong to an item that is about to
 * be deleted.
 */
#include "base/hash_table.h"

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/wscan.h"

namespace {

// Names compare with the runtime's case mapping, which folds A to Z only.
WCHAR foldCase(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c; }

// Walks both strings together and stops at the first mismatch; equal terminators mean both ended
// at once, so "ab" against "abc" fails on the third step, 0 against 'c'.
bool EqualsNoCase(LPCWSTR a, LPCWSTR b) {
  for (;; ++a, ++b) {
    if (foldCase(*a) != foldCase(*b)) return false;
    if (*a == 0) return true;
  }
}

// Null texts count as empty throughout, so a null key finds or creates the item whose key is
// empty.
LPCWSTR orEmpty(LPCWSTR text) { return text ? text : u""; }

}  // namespace

UHashTable::UHashTable(const UHashTable& other) : UObject(other) { copyItemsFrom(other); }

// The table owns its items and UList deletes none on its own, so they are deleted here.
UHashTable::~UHashTable() { m_list.deleteAll(); }

// Appends through addItem, so duplicate keys in other stay duplicates, in the same order.
void UHashTable::copyItemsFrom(const UHashTable& other) {
  for (int i = 0; i < other.getCount(); ++i) {
    const UHashTableItem* item = other.getItem(i);
    if (item) addItem(item->m_key, item->m_value);
  }
}

UHashTableItem* UHashTable::findItem(LPCWSTR key) const {
  key = orEmpty(key);
  for (int i = 0; i < m_list.m_count; ++i) {
    UHashTableItem* item = getItem(i);
    if (item && EqualsNoCase(item->m_key, key)) return item;
  }
  return nullptr;
}

void UHashTable::setValue(LPCWSTR key, LPCWSTR value) {
  UHashTableItem* item = findItem(key);
  // A found item keeps its original key spelling; only its value changes.
  if (item)
    item->m_value = orEmpty(value);
  else
    addItem(CString(orEmpty(key)), CString(orEmpty(value)));
}

bool UHashTable::deleteItem(LPCWSTR key) {
  key = orEmpty(key);
  for (int i = 0; i < m_list.m_count; ++i) {
    UHashTableItem* item = getItem(i);
    if (item && EqualsNoCase(item->m_key, key)) {
      // Taken out of the list first and then deleted, because removeObject hands the item back
      // without deleting it.
      m_list.removeObject(i);
      delete item;
      return true;
    }
  }
  return false;
}

void UHashTable::addItem(const CString& key, const CString& value) {
  m_list.addObject(check_new(new UHashTableItem(key, value)));
}

int UHashTable::splitString(LPCWSTR text, WCHAR separator, LPCWSTR prefix) {
  // Copied before the items go: text may be one of them.
  CString rest(orEmpty(text));
  m_list.deleteAll();
  int counter = 0;
  CString head, key;
  // When no separator is left, SplitString puts the whole rest into head and empties rest, which
  // ends the loop. Example " a ; ;b; " with prefix dns: "a", then an empty piece, then "b", giving
  // dns0=a and dns1=b.
  while (rest.GetLength() > 0) {
    // Both parts come back trimmed.
    SplitString(rest, head, rest, separator, false, false);
    // Empty pieces are skipped without advancing counter, so the names stay consecutive.
    if (head.GetLength() == 0) continue;
    key.Format(u"%s%d", orEmpty(prefix), counter);
    setValue(key, head);
    ++counter;
  }
  return counter;
}

int UHashTable::ParsePairs(LPCWSTR text, WCHAR itemSeparator, WCHAR pairSeparator) {
  UHashTable pieces;
  // Split before the items go: text may be one of them.
  const int count = pieces.splitString(text, itemSeparator, u"");
  m_list.deleteAll();
  CString key, value;
  for (int i = 0; i < count; ++i) {
    // The first pairSeparator splits each piece, and any later separators stay in the value: "c =
    // 2 = 3" gives key c with value "2 = 3". A piece without a separator becomes a key with an
    // empty value.
    SplitString(pieces.getItem(i)->m_value, key, value, pairSeparator, false, false);
    setValue(key, value);
  }
  // This is the count after equal keys were merged, so it can be less than count: "x=1&X=2"
  // answers 1.
  return getCount();
}

UPropertyList& UPropertyList::operator=(const UPropertyList& other) {
  // Without this guard, deleteAll would empty other before its items were copied.
  if (this == &other) return *this;
  // Copies the UObject part too, which carries the error code and text.
  UObject::operator=(other);
  m_list.deleteAll();
  copyItemsFrom(other);
  return *this;
}

UPropertyList& UPropertyList::operator+=(const UPropertyList& other) {
  // Counted first, so that adding a list to itself doubles it once.
  const int count = other.getCount();
  for (int i = 0; i < count; ++i) {
    const UHashTableItem* item = other.getItem(i);
    if (item) addItem(item->m_key, item->m_value);
  }
  return *this;
}

CString UPropertyList::getProperty(LPCWSTR name, LPCWSTR defaultValue) const {
  const UHashTableItem* item = name ? findItem(name) : nullptr;
  // A null name skips the search and answers the default; a present item answers its value even
  // when that value is empty.
  return item ? item->m_value : CString(orEmpty(defaultValue));
}

DWORD UPropertyList::getProperty(LPCWSTR name, DWORD defaultValue) const {
  const UHashTableItem* item = name ? findItem(name) : nullptr;
  DWORD value = defaultValue;
  // When the scan stores nothing, value keeps the default. The scan stops at the first non-digit,
  // so "8080x" reads as 8080, and "-12" read with %u comes back as 4294967284.
  if (item) vemto::WScan(item->m_value, u"%u", &value);
  return value;
}

int UPropertyList::getProperty(LPCWSTR name, int defaultValue) const {
  const UHashTableItem* item = name ? findItem(name) : nullptr;
  int value = defaultValue;
  if (item) vemto::WScan(item->m_value, u"%d", &value);
  return value;
}

void UPropertyList::setProperty(LPCWSTR name, LPCWSTR value) { setValue(name, value); }

void UPropertyList::setProperty(LPCWSTR name, DWORD value) {
  CString text;
  text.Format(u"%u", value);
  setValue(name, text);
}

void UPropertyList::setProperty(LPCWSTR name, int value) {
  CString text;
  text.Format(u"%d", value);
  setValue(name, text);
}

CString UPropertyList::toString(WCHAR itemSeparator, WCHAR pairSeparator) const {
  CString out;
  for (int i = 0; i < getCount(); ++i) {
    const UHashTableItem* item = getItem(i);
    if (!item) continue;
    // The separator goes before every item but the first, so none trails.
    if (i > 0) out += itemSeparator;
    out += item->m_key;
    out += pairSeparator;
    out += item->m_value;
  }
  return out;
}
