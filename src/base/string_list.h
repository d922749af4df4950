// UStrings: a list of texts split from one text at a separator character.
#pragma once

#include "base/list.h"
#include "base/object.h"
#include "platform/types.h"

class UStringsItem : public UObject {
 public:
  // A heap copy of the first length characters of text; no text for a null text or length 0.
  UStringsItem(LPCWSTR text, int length);
  ~UStringsItem() override;
  UStringsItem(const UStringsItem&) = delete;
  UStringsItem& operator=(const UStringsItem&) = delete;

  WCHAR* m_text;  // null for an item made from nothing
};

class UStrings : public UObject {
 public:
  // Flags of fromString.
  enum { SEPARATORS_AS_ITEMS = 1, TRIM_BLANKS = 2 };

  UStrings() : m_separator(u';') {}
  UStrings(LPCWSTR text, WCHAR separator, int flags);
  ~UStrings() override;
  UStrings(const UStrings&) = delete;
  UStrings& operator=(const UStrings&) = delete;

  // Replaces the items by the non-empty pieces of text between separators (flag 2: each piece
  // trimmed of blanks; flag 1: every separator becomes an item too).
  void fromString(LPCWSTR text, WCHAR separator, int flags);
  // Appends a copy of text, or of its first n characters; returns 0.
  int addItem(LPCWSTR text);
  int addItem(LPCWSTR text, int n);

  int getCount() const { return m_list.m_count; }
  // The item's text, or "" out of range or for an item without text.
  LPCWSTR getItem(int index) const;

  WCHAR m_separator;

 private:
  UList m_list;  // UStringsItem objects, owned
};
