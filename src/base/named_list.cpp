/*
 * Keeps a named list's items under the lock of m_list for each lookup, removal, addition and
 * emptying. An item is deleted once the list lets go of it: on removal, or at once when adding
 * does not grow the count.
 */
#include "base/named_list.h"

#include "base/sync.h"

UNamedList::~UNamedList() { deleteAll(); }

int UNamedList::findItem(LPCWSTR name) const {
  const CString wanted(name ? name : u"");
  UAutoSync lock(&m_list, INFINITE, u"");
  for (int i = 0; i < m_list.getCount(); ++i) {
    const UNamedListItem* item = getNamedItem(i);
    if (item && item->m_name == wanted) return i;
  }
  return -1;
}

int UNamedList::removeItem(int index) {
  UAutoSync lock(&m_list, INFINITE, u"");
  UNamedListItem* item = getNamedItem(index);
  if (!item) return -1;
  const int count = m_list.removeObject(index);
  delete item;
  return count;
}

void UNamedList::deleteAll() {
  UAutoSync lock(&m_list, INFINITE, u"");
  m_list.deleteAll();
}

int UNamedList::addNamedItem(UNamedListItem* item) {
  if (!item) return -1;
  UAutoSync lock(&m_list, INFINITE, u"");
  const int before = m_list.getCount();
  const int count = m_list.addObject(item);
  // A count that did not grow is how a refused add is detected.
  if (count <= before) {
    delete item;
    return -1;
  }
  return count;
}
