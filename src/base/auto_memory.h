// AutoMemory: an owned block from the C run-time heap whose size is known only at run time.
#pragma once

#include "base/object.h"
#include "platform/types.h"

class AutoMemory : public UObject {
 public:
  AutoMemory() : m_block(nullptr), m_size(0) {}
  explicit AutoMemory(LONG size);  // zero-filled
  ~AutoMemory() override;

  AutoMemory(const AutoMemory&) = delete;
  AutoMemory& operator=(const AutoMemory&) = delete;

  // Frees the current block, then allocates size bytes (zero-filled when bit 0 of flags is set).
  // A size of 0 or less leaves no block and returns null.
  void* malloc(LONG size, DWORD flags = 1);
  // Grows the block by n bytes, keeping its contents; the new bytes are not cleared
  // (without a block: a zero-filled block of n bytes).
  void* expand(LONG n);
  // Frees the block: no block, size 0.
  void free();
  // Exchanges the blocks of two objects.
  void swap(AutoMemory& other) {
    BYTE* block = m_block;
    LONG size = m_size;
    m_block = other.m_block;
    m_size = other.m_size;
    other.m_block = block;
    other.m_size = size;
  }

  BYTE* getBlock() const { return m_block; }
  LONG getSize() const { return m_size; }

  BYTE* m_block;  // null when there is no block
  LONG m_size;    // bytes in the block, 0 without one
};
