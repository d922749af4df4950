#include "base/list.h"

#include <cstring>

#include "base/exception.h"

namespace {
const LONG kPointerSize = static_cast<LONG>(sizeof(UObject*));
}

int UList::addObject(UObject* object) {
  if (!object) return -1;
  UException saved;
  UAutoSync lock(&m_listLock, INFINITE, u"");
  try {
    // The array always has exactly m_count slots: build the next one aside, so that a
    // failed allocation leaves the list as it was.
    if (m_count >= INT32_MAX / kPointerSize)
      U_THROW(u"UList::addObject", u"EXCEPTION - %s, %d", u"m_Objects.realloc error (m_count+1)", m_count + 1);
    AutoMemory grown((m_count + 1) * kPointerSize);
    if (m_count > 0) std::memcpy(grown.m_block, m_items.m_block, static_cast<size_t>(m_count) * sizeof(UObject*));
    reinterpret_cast<UObject**>(grown.m_block)[m_count] = object;
    m_items.swap(grown);
    ++m_count;
  }
  U_CATCH_BOUNDARY(u"UList::addObject", u"UList::addObject - EXCEPTION", saved)
  return m_count;
}

int UList::removeObject(int index) {
  UException saved;
  UAutoSync lock(&m_listLock, INFINITE, u"");
  if (index < 0 || index >= m_count) return 0;
  try {
    if (m_count == 1) {
      // The last item goes: the block stays as it is.
      m_count = 0;
    } else {
      AutoMemory shrunk((m_count - 1) * kPointerSize);
      UObject** from = items();
      UObject** to = reinterpret_cast<UObject**>(shrunk.m_block);
      std::memcpy(to, from, static_cast<size_t>(index) * sizeof(UObject*));
      std::memcpy(to + index, from + index + 1, static_cast<size_t>(m_count - index - 1) * sizeof(UObject*));
      m_items.swap(shrunk);
      --m_count;
    }
  }
  U_CATCH_BOUNDARY(u"UList::removeObject", u"UList::removeObject - EXCEPTION", saved)
  return m_count;
}

int UList::deleteAll() {
  UAutoSync lock(&m_listLock, INFINITE, u"");
  // The count is read again after each deletion: an item's destructor may shorten the list.
  for (int i = 0; i < m_count; ++i) {
    UObject* item = items()[i];
    if (item) {
      items()[i] = nullptr;
      delete item;
    }
  }
  m_count = 0;
  return 0;
}

UObject* UList::getObject(int index) const {
  if (index < 0 || index >= m_count) return nullptr;
  return items()[index];
}
