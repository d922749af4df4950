/*
 * Copies each item's block into its own vector and compares a given block against it byte for
 * byte, checking the size first.
 */
#include "base/blob_list.h"

#include <cstring>

UBlobListItem::UBlobListItem(const CString& name, const BYTE* block, DWORD size)
    : UNamedListItem(name), m_blob(block ? block : nullptr, block ? block + size : nullptr) {}

bool UBlobListItem::blobEquals(const BYTE* block, DWORD size) const {
  if (size != m_blob.size()) return false;
  return size == 0 || (block && std::memcmp(block, m_blob.data(), size) == 0);
}
