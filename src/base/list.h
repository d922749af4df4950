// UList: a locked list of object pointers. The list never deletes an item on its own:
// owners call deleteAll in their destructors.
#pragma once

#include "base/auto_memory.h"
#include "base/object.h"
#include "base/sync.h"
#include "platform/types.h"

class UList : public UCriticalSection {
 public:
  UList() : m_count(0) {}
  // Frees the pointer array; deletes no item.
  virtual ~UList() {}

  UList(const UList&) = delete;
  UList& operator=(const UList&) = delete;

  // Appends the object; returns the new count, or -1 for a null object.
  int addObject(UObject* object);
  // Takes the item at index out of the list without deleting it; returns the new count
  // (0 and no change for an index out of range).
  int removeObject(int index);
  // Deletes every item; returns 0.
  int deleteAll();
  // The item at index, or null out of range. Takes no lock.
  UObject* getObject(int index) const;

  int getCount() const { return m_count; }

  // The number of items; read directly by owners.
  int m_count;

 private:
  UObject** items() const { return reinterpret_cast<UObject**>(m_items.m_block); }

  UCriticalSection m_listLock;  // guards the list's own operations
  AutoMemory m_items;           // exactly m_count pointers
};
