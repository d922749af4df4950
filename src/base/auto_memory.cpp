/*
 * Handles AutoMemory's block. malloc frees whatever block is held before allocating a new one, and
 * expand copies the contents into a larger block. free clears both the pointer and the size, so a
 * later expand starts over with a fresh zero-filled block.
 */
#include "base/auto_memory.h"

#include <cstdlib>
#include <cstring>

#include "base/exception.h"

AutoMemory::AutoMemory(LONG size) : m_block(nullptr), m_size(0) { malloc(size, 1); }

AutoMemory::~AutoMemory() { free(); }

void AutoMemory::free() {
  ::free(m_block);
  m_block = nullptr;
  m_size = 0;
}

void* AutoMemory::malloc(LONG size, DWORD flags) {
  free();
  if (size <= 0) return nullptr;
  // Bit 0 of flags chooses calloc, which zero-fills; without it the bytes are left as malloc gives
  // them.
  void* block = (flags & 1) ? ::calloc(1, static_cast<size_t>(size)) : ::malloc(static_cast<size_t>(size));
  if (!block) U_THROW(u"AutoMemory::malloc", u"EXCEPTION - %s, %d", u"malloc error (size)", size);
  m_block = static_cast<BYTE*>(block);
  m_size = size;
  return m_block;
}

void* AutoMemory::expand(LONG n) {
  if (!m_block) return malloc(n, 1);
  // Growing by zero returns the same block unchanged.
  if (n == 0) return m_block;
  // A shrinking or overflowing request would copy past the new block's end.
  if (n < 0 || n > INT32_MAX - m_size)
    U_THROW(u"AutoMemory::malloc", u"EXCEPTION - %s, %d", u"malloc error (size)", n);
  // For example, a 4-byte block grown by 10 allocates 14 bytes, copies the first 4 and leaves the
  // other 10 uncleared.
  void* block = ::malloc(static_cast<size_t>(m_size) + static_cast<size_t>(n));
  if (!block) U_THROW(u"AutoMemory::malloc", u"EXCEPTION - %s, %d", u"malloc error (size)", n);
  std::memcpy(block, m_block, static_cast<size_t>(m_size));
  ::free(m_block);
  m_block = static_cast<BYTE*>(block);
  m_size += n;
  return m_block;
}
