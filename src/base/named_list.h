// UNamedList: a locked list of items found by their name, which owns its items. The typed
// lists of names with a byte block, a certificate context or proxy credentials derive from it,
// so that finding, removing and emptying work the same for all of them.
#pragma once

#include "base/cstring.h"
#include "base/list.h"
#include "base/object.h"

class UNamedListItem : public UObject {
 public:
  explicit UNamedListItem(const CString& name) : m_name(name) {}
  ~UNamedListItem() override {}
  UNamedListItem(const UNamedListItem&) = delete;
  UNamedListItem& operator=(const UNamedListItem&) = delete;

  CString m_name;
};

class UNamedList : public UObject {
 public:
  UNamedList() {}
  // Deletes every item.
  ~UNamedList() override;
  UNamedList(const UNamedList&) = delete;
  UNamedList& operator=(const UNamedList&) = delete;

  // The index of the first item whose name equals the given one exactly (character by
  // character; null counts as empty), or -1.
  int findItem(LPCWSTR name) const;
  // Takes the item at the index out and deletes it; the new count, or -1 for an index out of
  // range (nothing changes then).
  int removeItem(int index);
  // Deletes every item.
  void deleteAll();
  int getCount() const { return m_list.getCount(); }

 protected:
  // Takes the item (deleted here when it cannot be added); the new count, or -1.
  int addNamedItem(UNamedListItem* item);
  // The item at the index, or null out of range. Takes no lock: callers that may race with
  // removers hold their own lock around it.
  UNamedListItem* getNamedItem(int index) const { return static_cast<UNamedListItem*>(m_list.getObject(index)); }

  // Its critical section guards finding and removing together.
  mutable UList m_list;
};
