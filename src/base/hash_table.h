// UHashTable and UPropertyList: named text values kept in insertion order and found by a
// linear search that ignores case. Property lists carry settings between the components and
// are written out as name=value pairs joined by a separator.
#pragma once

#include "base/cstring.h"
#include "base/list.h"
#include "base/object.h"
#include "platform/types.h"

class UHashTableItem : public UObject {
 public:
  UHashTableItem(const CString& key, const CString& value) : m_key(key), m_value(value) {}
  CString m_key;
  CString m_value;
};

class UHashTable : public UObject {
 public:
  UHashTable() {}
  // Copies the error fields and a copy of every item, in order.
  UHashTable(const UHashTable& other);
  UHashTable& operator=(const UHashTable&) = delete;
  ~UHashTable() override;

  // Stores the non-empty, trimmed pieces of text between separators under prefix0, prefix1 ...
  // Returns the number of pieces stored.
  int splitString(LPCWSTR text, WCHAR separator, LPCWSTR prefix);
  // Reads "key<pairSeparator>value" items separated by itemSeparator; keys and values are
  // trimmed, a repeated key (ignoring case) takes the later value. Returns the item count.
  int ParsePairs(LPCWSTR text, WCHAR itemSeparator, WCHAR pairSeparator);

  int getCount() const { return m_list.m_count; }
  UHashTableItem* getItem(int index) const { return static_cast<UHashTableItem*>(m_list.getObject(index)); }
  // The first item whose key equals key ignoring case (a null key counts as empty), or null.
  UHashTableItem* findItem(LPCWSTR key) const;
  // Replaces the value of the first item with key (ignoring case), or appends a new item.
  void setValue(LPCWSTR key, LPCWSTR value);
  // Appends an item without looking for an equal key.
  void addItem(const CString& key, const CString& value);
  // Deletes the first item with key (ignoring case); false when there is none.
  bool deleteItem(LPCWSTR key);
  void deleteAll() { m_list.deleteAll(); }

 protected:
  void copyItemsFrom(const UHashTable& other);

  UList m_list;  // UHashTableItem objects, owned
};

class UPropertyList : public UHashTable {
 public:
  UPropertyList() {}
  UPropertyList(const UPropertyList& other) : UHashTable(other) {}
  UPropertyList& operator=(const UPropertyList& other);
  // Appends a copy of every item of other, without looking for equal keys.
  UPropertyList& operator+=(const UPropertyList& other);

  // The value of the first item named name (ignoring case), else the default (empty for null).
  CString getProperty(LPCWSTR name, LPCWSTR defaultValue = nullptr) const;
  // The value read as a number ("%u", "%d"); the default when absent or not a number.
  DWORD getProperty(LPCWSTR name, DWORD defaultValue) const;
  int getProperty(LPCWSTR name, int defaultValue) const;

  void setProperty(LPCWSTR name, LPCWSTR value);
  void setProperty(LPCWSTR name, const CString& value) { setProperty(name, static_cast<LPCWSTR>(value)); }
  void setProperty(LPCWSTR name, DWORD value);
  void setProperty(LPCWSTR name, int value);

  // key<pairSeparator>value for every item, itemSeparator between items and none at the end.
  CString toString(WCHAR itemSeparator, WCHAR pairSeparator) const;
};
