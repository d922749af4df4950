#include "base/xbuf.h"

#include <cstring>
#include <new>
#include <utility>

#include "base/exception.h"
#include "base/message_format.h"

namespace {
// A pointer as the exception texts show it: "0x" and its digits, "0x00000000" for null.
CString ptrText(const void* p) {
  CString text(u"0x00000000");
  if (p) {
    text.Empty();
    addToString(text, p);
  }
  return text;
}

// A failed allocation as a null pointer, for the callers that report it in their own words.
template <class T, class... Args>
T* newOrNull(Args&&... args) {
  try {
    return new T(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
}  // namespace

UXBufChunk::UXBufChunk(LONG size, LONG capacity) : m_offset(0), m_end(0), m_capacity(0) {
  if (size < 0 || (size == 0 && capacity <= 0))
    U_THROW(u"UXBufChunk::UXBufChunk()", u"EXCEPTION - %s, %d, %d", u"invalid buffer size", size, capacity);
  m_capacity = (capacity > 0 && capacity > size) ? capacity : size;
  m_memory.malloc(m_capacity, 0);  // the caller writes the bytes; no need to clear them
  m_end = size;
}

UXBufChunk::UXBufChunk(const void* data, LONG length, LONG capacity) : m_offset(0), m_end(0), m_capacity(0) {
  if (!data) U_THROW(u"UXBufChunk::UXBufChunk()", u"EXCEPTION - %s", u"buffer is NULL");
  if (length <= 0) U_THROW(u"UXBufChunk::UXBufChunk()", u"EXCEPTION - %s, %d", u"invalid buffer size", length);
  m_capacity = length > capacity ? length : capacity;
  m_memory.malloc(m_capacity, 0);
  std::memcpy(m_memory.m_block, data, static_cast<size_t>(length));
  m_end = length;
}

void UXBufChunk::trimTo(LONG n) {
  // Compared in 64 bits so that a huge n cannot wrap past the capacity test.
  if (n < 0 || static_cast<int64_t>(m_offset) + n > m_capacity)
    U_THROW(u"UXBufChunk::trimTo()", u"EXCEPTION - %s, %d, %d", u"invalid parameter", n, m_end);
  m_end = m_offset + n;
}

void UXBufChunk::setOffset(LONG position) {
  if (position < 0 || position > m_end)
    U_THROW(u"UXBufChunk::setOffset()", u"EXCEPTION - %s, %d, %d", u"invalid parameter", position, m_end);
  m_offset = position;
}

UXBuf::UXBuf(const void* data, LONG length) : m_total(0) { copyBufToTail(data, length); }

UXBuf::~UXBuf() { clear(); }

UXBuf* UXBuf::create() { return check_new(newOrNull<UXBuf>()); }

void UXBuf::clear() {
  while (!m_chunks.IsEmpty()) static_cast<UXBufChunk*>(m_chunks.RemoveHead())->release();
  m_chunks.RemoveAll();
  m_total = 0;
}

void UXBuf::copyBufToTail(const void* data, LONG length) {
  if (length < 0) U_THROW(u"UXBuf::copyBufToTail()", u"EXCEPTION - %s, %d", u"invalid size", length);
  if (!data) {
    if (length != 0)
      U_THROW(u"UXBuf::copyBufToTail()", u"EXCEPTION - %s, %s, %d", u"invalid parameters", static_cast<LPCWSTR>(ptrText(data)), length);
    return;
  }
  if (length == 0) return;

  UXBufChunk* tail = getTailChunk();
  if (tail && tail->getFreeSpace() >= length) {
    // The tail chunk is written in place whatever its reference count.
    std::memcpy(tail->getFree(), data, static_cast<size_t>(length));
    tail->trimTo(tail->getEnd() - tail->getOffset() + length);
  } else {
    UXBufChunk* chunk = newOrNull<UXBufChunk>(data, length, kMinChunkCapacity);
    if (!chunk)
      U_THROW(u"UXBuf::copyBufToTail()", u"EXCEPTION - %s, %s, %d", u"new UXBufChunk() failed", static_cast<LPCWSTR>(ptrText(data)), length);
    appendNewChunk(chunk);
  }
  m_total += length;
}

void UXBuf::addChunk(UXBufChunk* chunk) {
  if (!chunk) U_THROW(u"UXBuf::addChunk()", u"EXCEPTION - %s, %s", u"invalid input parameter", static_cast<LPCWSTR>(ptrText(chunk)));
  chunk->addRef();
  m_chunks.AddTail(chunk);
  m_total += chunk->getLength();
}

void UXBuf::appendNewChunk(UXBufChunk* chunk) {
  try {
    m_chunks.AddTail(chunk);
  } catch (...) {
    delete chunk;  // no holder yet
    throw;
  }
  chunk->addRef();
}

LONG UXBuf::addToTail(UXBuf* other, LONG n) {
  if (!other) U_THROW(u"UXBuf::addToTail()", u"EXCEPTION - %s, %s, %d", u"invalid input parameter", static_cast<LPCWSTR>(ptrText(other)), n);
  if (n < -1) U_THROW(u"UXBuf::addToTail()", u"EXCEPTION - %s, %d", u"invalid input parameter", n);
  const LONG before = m_total;
  if (other->m_total == 0) return 0;

  if (n == -1 || n >= other->m_total) {
    // Moving a whole buffer onto itself leaves it as it is.
    if (other == this) return 0;
    while (!other->m_chunks.IsEmpty()) {
      // Appended before it is removed, so that a failed append loses no chunk.
      UXBufChunk* chunk = other->getHeadChunk();
      m_chunks.AddTail(chunk);  // the reference moves with the chunk
      other->m_chunks.RemoveHead();
      const LONG len = chunk->getLength();
      m_total += len;
      other->m_total -= len;
    }
    other->m_total = 0;
    return m_total - before;
  }

  LONG moved = 0;
  while (n >= 1) {
    UXBufChunk* head = other->getHeadChunk();
    if (!head) U_THROW(u"UXBuf::addToTail()", u"EXCEPTION - %s", u"current buf chink is NULL");
    const LONG len = head->getLength();
    if (len <= n) {
      // Append before removing, so that a buffer rotating its own bytes never drops the chunk.
      m_chunks.AddTail(head);
      other->m_chunks.RemoveHead();
      m_total += len;
      other->m_total -= len;
      n -= len;
      moved += len;
    } else {
      appendNewChunk(new UXBufChunk(head->getData(), n, n));
      head->setOffset(head->getOffset() + n);
      m_total += n;
      other->m_total -= n;
      moved += n;
      n = 0;
    }
  }
  // A buffer rotating its own bytes keeps its total; report what went round.
  return other == this ? moved : m_total - before;
}

LONG UXBuf::extractToXBuf(UXBuf* target, LONG n) {
  if (!target) U_THROW(u"UXBuf::extractToXBuf()", u"EXCEPTION - %s, %s", u"invalid input parameter", static_cast<LPCWSTR>(ptrText(target)));
  return target->addToTail(this, n);
}

LONG UXBuf::extractToBuf(void* destination, LONG length) {
  if (!destination || length < 0)
    U_THROW(u"UXBuf::extractToBuf()", u"EXCEPTION - %s, %s, %d", u"invalid input parameter", static_cast<LPCWSTR>(ptrText(destination)), length);
  if (m_total == 0) return 0;
  BYTE* out = static_cast<BYTE*>(destination);
  LONG wanted = length < m_total ? length : m_total;
  LONG copied = 0;
  while (wanted > 0) {
    UXBufChunk* head = getHeadChunk();
    if (!head) U_THROW(u"UXBuf::extractToBuf()", u"EXCEPTION - %s", u"current buf chink is NULL");
    const LONG len = head->getLength();
    const LONG take = len < wanted ? len : wanted;
    std::memcpy(out + copied, head->getData(), static_cast<size_t>(take));
    copied += take;
    wanted -= take;
    m_total -= take;
    if (take == len) {
      m_chunks.RemoveHead();
      head->release();
    } else {
      head->setOffset(head->getOffset() + take);
    }
  }
  return copied;
}

UAutoRefPtr<UXBuf> UXBuf::clone() const {
  UAutoRefPtr<UXBuf> copy(UXBuf::create());
  POSITION pos = getHeadPosition();
  while (pos) {
    UXBufChunk* chunk = getNextChunk(pos);
    const LONG len = chunk->getLength();
    if (len > 0) copy->copyBufToTail(chunk->getData(), len);
  }
  return copy;
}
