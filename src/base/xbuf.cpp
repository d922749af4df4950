#include "base/xbuf.h"

#include <cstdlib>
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

// The block of a chunk made by new; not cleared, the caller writes the bytes.
BYTE* allocateBlock(LONG size) {
  void* block = ::malloc(static_cast<size_t>(size));
  if (!block) U_THROW(u"AutoMemory::malloc", u"EXCEPTION - %s, %d", u"malloc error (size)", size);
  return static_cast<BYTE*>(block);
}

// Checks of the copying constructors, in one place for both kinds of chunk.
void checkCopyArguments(const void* data, LONG length) {
  if (!data) U_THROW(u"UXBufChunk::UXBufChunk()", u"EXCEPTION - %s", u"buffer is NULL");
  if (length <= 0) U_THROW(u"UXBufChunk::UXBufChunk()", u"EXCEPTION - %s, %d", u"invalid buffer size", length);
}
}  // namespace

UXBufChunk::UXBufChunk(LONG size, LONG capacity)
    : m_block(nullptr), m_ownsBlock(true), m_offset(0), m_end(0), m_capacity(0) {
  if (size < 0 || (size == 0 && capacity <= 0))
    U_THROW(u"UXBufChunk::UXBufChunk()", u"EXCEPTION - %s, %d, %d", u"invalid buffer size", size, capacity);
  m_capacity = (capacity > 0 && capacity > size) ? capacity : size;
  m_block = allocateBlock(m_capacity);
  m_end = size;
}

UXBufChunk::UXBufChunk(const void* data, LONG length, LONG capacity)
    : m_block(nullptr), m_ownsBlock(true), m_offset(0), m_end(0), m_capacity(0) {
  checkCopyArguments(data, length);
  m_capacity = length > capacity ? length : capacity;
  m_block = allocateBlock(m_capacity);
  std::memcpy(m_block, data, static_cast<size_t>(length));
  m_end = length;
}

UXBufChunk::UXBufChunk(InlineTag, const void* data, LONG length, LONG capacity)
    : m_block(reinterpret_cast<BYTE*>(this + 1)), m_ownsBlock(false), m_offset(0), m_end(length), m_capacity(capacity) {
  std::memcpy(m_block, data, static_cast<size_t>(length));
}

UXBufChunk::UXBufChunk(ViewTag, BYTE* block, LONG offset, LONG end, UXBufChunk* source)
    : m_block(block),
      m_ownsBlock(false),
      m_borrowed(false),
      m_source(source),
      m_views(0),
      m_offset(offset),
      m_end(end),
      m_capacity(end) {
  if (m_source) {
    ++m_source->m_views;
    m_source->addRef();
  }
}

UXBufChunk::~UXBufChunk() {
  if (m_ownsBlock) ::free(m_block);
  if (m_source) {
    // The view count first: an owner looked at meanwhile counts as shared, never as alone.
    --m_source->m_views;
    m_source->release();
  }
}

UXBufChunk* UXBufChunk::borrow(const void* data, LONG length) {
  checkCopyArguments(data, length);
  UXBufChunk* chunk = new UXBufChunk(ViewTag(), static_cast<BYTE*>(const_cast<void*>(data)), 0, length, nullptr);
  chunk->m_borrowed = true;
  return chunk;
}

void UXBufChunk::detach() {
  if (!m_borrowed) return;
  const LONG length = getLength();
  BYTE* block = allocateBlock(length > 0 ? length : 1);
  if (length > 0) std::memcpy(block, getData(), static_cast<size_t>(length));
  m_block = block;
  m_ownsBlock = true;
  m_borrowed = false;
  m_offset = 0;
  m_end = length;
  m_capacity = length;
}

UXBufChunk* UXBufChunk::view(UXBufChunk* source, LONG offset, LONG length) {
  UXBufChunk* owner = source->m_source ? source->m_source : source;
  // A borrowed block goes when its lender's call ends; what outlives that must be a copy.
  if (owner->m_borrowed) return create(source->m_block + offset, length, length);
  return new UXBufChunk(ViewTag(), source->m_block, offset, offset + length, owner);
}

UXBufChunk* UXBufChunk::create(const void* data, LONG length, LONG capacity) {
  checkCopyArguments(data, length);
  if (capacity < length) capacity = length;
  // One allocation for the object and its bytes; freed whole by the class's operator delete.
  void* memory = ::operator new(sizeof(UXBufChunk) + static_cast<size_t>(capacity));
  return ::new (memory) UXBufChunk(InlineTag(), data, length, capacity);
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
  POSITION pos = m_chunks.GetHeadPosition();
  while (pos) getNextChunk(pos)->releaseHeld();
  m_chunks.RemoveAll();
  m_total = 0;
}

void UXBuf::copyToNewChunk(const void* data, LONG length) {
  if (length < 0) U_THROW(u"UXBuf::copyBufToTail()", u"EXCEPTION - %s, %d", u"invalid size", length);
  if (!data) {
    if (length != 0)
      U_THROW(u"UXBuf::copyBufToTail()", u"EXCEPTION - %s, %s, %d", u"invalid parameters", static_cast<LPCWSTR>(ptrText(data)), length);
    return;
  }
  if (length == 0) return;

  // A tail chunk that another buffer also holds is never written: its bytes belong to both.
  UXBufChunk* chunk = nullptr;
  try {
    chunk = UXBufChunk::create(data, length, kMinChunkCapacity);
  } catch (const std::bad_alloc&) {
    U_THROW(u"UXBuf::copyBufToTail()", u"EXCEPTION - %s, %s, %d", u"new UXBufChunk() failed", static_cast<LPCWSTR>(ptrText(data)), length);
  }
  appendNewChunk(chunk);
  m_total += length;
}

bool UXBuf::copyBufToHead(const void* data, LONG length) {
  UXBufChunk* head = getHeadChunk();
  // A view's room belongs to the bytes of other views of the block, a borrowed chunk's to its
  // lender: only a chunk with a block of its own is written.
  if (!data || length <= 0 || !head || head->getOffset() < length || head->getRefCount() != 1 || head->m_borrowed ||
      head->m_source)
    return false;
  head->m_offset -= length;
  std::memcpy(head->getData(), data, static_cast<size_t>(length));
  m_total += length;
  return true;
}

void UXBuf::addChunk(UXBufChunk* chunk) {
  if (!chunk) U_THROW(u"UXBuf::addChunk()", u"EXCEPTION - %s, %s", u"invalid input parameter", static_cast<LPCWSTR>(ptrText(chunk)));
  chunk->addRef();
  m_chunks.AddTail(chunk);
  m_total += chunk->getLength();
}

UXBufChunk* UXBuf::ownHeadChunk() {
  UXBufChunk* head = getHeadChunk();
  if (!head || head->heldAlone()) return head;
  UXBufChunk* copy = UXBufChunk::create(head->getData(), head->getLength(), head->getLength());
  copy->takeFirstReference();
  m_chunks.SetAt(m_chunks.GetHeadPosition(), copy);
  head->release();
  return copy;
}

void UXBuf::appendNewChunk(UXBufChunk* chunk) {
  try {
    m_chunks.AddTail(chunk);
  } catch (...) {
    delete chunk;  // no holder yet
    throw;
  }
  chunk->takeFirstReference();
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
      appendNewChunk(n >= kMinViewLength ? UXBufChunk::view(head, head->getOffset(), n)
                                         : UXBufChunk::create(head->getData(), n, n));
      // The rest stays behind; a chunk another buffer also holds keeps its offset.
      head = other->ownHeadChunk();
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
      head->releaseHeld();
    } else {
      // A chunk another buffer also holds keeps its offset: this buffer moves on in a copy.
      head = ownHeadChunk();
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
