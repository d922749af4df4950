// UBlobList: named byte blocks (a host name and a hash, for instance); each item owns a copy
// of its block.
#pragma once

#include <vector>

#include "base/named_list.h"
#include "platform/types.h"

class UBlobListItem : public UNamedListItem {
 public:
  // Copies the block (size bytes; a null block with size 0 is an empty block).
  UBlobListItem(const CString& name, const BYTE* block, DWORD size);
  ~UBlobListItem() override {}

  const BYTE* getBlob() const { return m_blob.data(); }
  DWORD getBlobSize() const { return static_cast<DWORD>(m_blob.size()); }
  // True when the item's block has exactly these bytes.
  bool blobEquals(const BYTE* block, DWORD size) const;

 private:
  std::vector<BYTE> m_blob;
};

class UBlobList : public UNamedList {
 public:
  // Appends an item with the name and a copy of the block; the new count, or -1.
  int addItem(const CString& name, const BYTE* block, DWORD size) {
    return addNamedItem(new UBlobListItem(name, block, size));
  }
  UBlobListItem* getItem(int index) const { return static_cast<UBlobListItem*>(getNamedItem(index)); }
};
