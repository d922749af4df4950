// UXBuf: the chained, reference-counted byte buffer of the tunnel stack. Bytes go in at the
// tail and leave at the head; whole chunks move between buffers by pointer. A chunk that is
// split gives its first part as a copy when the part is small, and otherwise as a view: a
// chunk that reads the same block and holds the chunk that owns it.
#pragma once

#include <atomic>
#include <cstring>

#include "base/auto_ref.h"
#include "base/ptr_list.h"
#include "platform/types.h"

class UXBufChunk : public IAutoRef<UXBufChunk> {
 public:
  // size bytes count as written (the caller fills them); capacity = max(size, capacity).
  // With size 0 a chunk is empty room of capacity bytes for a reader to fill and trimTo.
  explicit UXBufChunk(LONG size, LONG capacity = 0);
  // A copy of length bytes, with room for capacity bytes in all.
  UXBufChunk(const void* data, LONG length, LONG capacity);
  ~UXBufChunk() override;

  // The same chunk as UXBufChunk(data, length, capacity), made with its bytes in the one
  // allocation of the object: what the buffer makes for itself. Count 0, freed by release.
  static UXBufChunk* create(const void* data, LONG length, LONG capacity);
  // Chunks of both kinds come from the global heap and go back whole: create's carry their
  // bytes, so the size of the object alone is not the size to free.
  static void* operator new(size_t size) { return ::operator new(size); }
  static void operator delete(void* p) { ::operator delete(p); }

  UXBufChunk(const UXBufChunk&) = delete;
  UXBufChunk& operator=(const UXBufChunk&) = delete;

  // A chunk over length bytes that the caller keeps unchanged and valid while a holder may
  // read them: no copy and no free room. Before the bytes go, the caller calls detach when
  // the chunk still has another holder. Count 0, as create.
  static UXBufChunk* borrow(const void* data, LONG length);
  // A borrowed chunk takes a copy of its unread bytes into a block of its own. Only from the
  // thread that lent the bytes, while no other thread reads the chunk.
  void detach();
  bool isBorrowed() const { return m_borrowed; }

  // Marks n bytes from the offset as written: end = offset + n.
  void trimTo(LONG n);
  // Moves the first unread byte to position (0..end).
  void setOffset(LONG position);

  LONG getOffset() const { return m_offset; }
  LONG getEnd() const { return m_end; }
  LONG getCapacity() const { return m_capacity; }
  LONG getLength() const { return m_end > m_offset ? m_end - m_offset : 0; }
  LONG getFreeSpace() const { return m_capacity - m_end; }
  // The block itself, its first unread byte, and the first free byte.
  BYTE* getBuffer() const { return m_block; }
  BYTE* getData() const { return m_block + m_offset; }
  BYTE* getFree() const { return m_block + m_end; }

 private:
  friend class UXBuf;
  struct InlineTag {};
  // A chunk whose block lies right behind the object (see create).
  UXBufChunk(InlineTag, const void* data, LONG length, LONG capacity);
  struct ViewTag {};
  // A chunk over block[offset, end) without free room; source, when given, owns the block and
  // is held by the view until it goes.
  UXBufChunk(ViewTag, BYTE* block, LONG offset, LONG end, UXBufChunk* source);
  // The unread bytes [offset, offset + length) of source as a view of the block's owner (a
  // borrowed block is copied instead). Count 0.
  static UXBufChunk* view(UXBufChunk* source, LONG offset, LONG length);
  // Held by this buffer alone, views of its block aside: its offset may move.
  bool heldAlone() const { return getRefCount() - m_views.load() == 1; }
  // The first reference of a chunk that no other thread can see yet: no interlocked step.
  void takeFirstReference() { m_count = 1; }
  // release for a holder that may be the only one: the last reference goes without an
  // interlocked step, as no other holder is left to change the count.
  void releaseHeld() {
    if (getRefCount() == 1) {
      m_count = 0;
      delete this;
    } else {
      release();
    }
  }

  BYTE* m_block;  // from malloc for a chunk made by new; behind the object for one made by create
  bool m_ownsBlock;
  bool m_borrowed = false;  // the caller's bytes (borrow)
  UXBufChunk* m_source = nullptr;  // a view's owner of the block, held; null for other chunks
  std::atomic<LONG> m_views{0};  // the views reading this chunk's block
  LONG m_offset;
  LONG m_end;
  LONG m_capacity;
};

class UXBuf : public IAutoRef<UXBuf> {
 public:
  typedef UXPtrList::POSITION POSITION;

  // New chunks are at least this big, so many small writes share few blocks.
  static constexpr LONG kMinChunkCapacity = 1024;
  // The split-off part of a chunk from this length on is a view rather than a copy; below it
  // a copy costs no more than the view and pins no large block.
  static constexpr LONG kMinViewLength = 256;

  UXBuf() : m_total(0) {}
  UXBuf(const void* data, LONG length);
  ~UXBuf() override;

  UXBuf(const UXBuf&) = delete;
  UXBuf& operator=(const UXBuf&) = delete;

  // A new empty buffer with count 0, for the caller to wrap in a UAutoRefPtr.
  static UXBuf* create();

  // Appends a copy of the bytes, filling the tail chunk before making a new one. A chunk that
  // something else also holds is never written: the bytes go into a new chunk.
  void copyBufToTail(const void* data, LONG length) {
    // The common case inline: room in a tail chunk that this buffer alone holds.
    UXBufChunk* tail = getTailChunk();
    if (data && length > 0 && tail && tail->getFreeSpace() >= length && tail->getRefCount() == 1) {
      std::memcpy(tail->getFree(), data, static_cast<size_t>(length));
      tail->m_end += length;
      m_total += length;
      return;
    }
    copyToNewChunk(data, length);
  }
  // Writes the bytes into the room in front of the head chunk's unread bytes (its offset) when
  // it has that much room and this buffer alone holds it; false, and nothing written, otherwise.
  // For a header put in front of bytes that were made first.
  bool copyBufToHead(const void* data, LONG length);
  // Appends a filled chunk without copying; the buffer takes its own reference.
  void addChunk(UXBufChunk* chunk);
  // Moves n bytes (-1: all) from the head of other to this tail; returns the bytes added.
  LONG addToTail(UXBuf* other, LONG n = -1);
  LONG addToTail(const UAutoRefPtr<UXBuf>& other, LONG n = -1) { return addToTail(other.get(), n); }
  // Moves n bytes (-1: all) from this head to the target's tail; returns the bytes moved.
  LONG extractToXBuf(UXBuf* target, LONG n = -1);
  LONG extractToXBuf(const UAutoRefPtr<UXBuf>& target, LONG n = -1) { return extractToXBuf(target.get(), n); }
  // Copies up to length bytes from the head into destination and removes them.
  LONG extractToBuf(void* destination, LONG length);
  // A new buffer holding a copy of the unread bytes.
  UAutoRefPtr<UXBuf> clone() const;
  // Releases every chunk; the buffer is empty afterwards.
  void clear();

  LONG getSize() const { return m_total; }
  int getChunkCount() const { return m_chunks.GetCount(); }
  UXBufChunk* getHeadChunk() const { return static_cast<UXBufChunk*>(m_chunks.GetHead()); }
  UXBufChunk* getTailChunk() const { return static_cast<UXBufChunk*>(m_chunks.GetTail()); }
  // Walks the chunks head first: pos = getHeadPosition(); while (pos) chunk = getNextChunk(pos);
  POSITION getHeadPosition() const { return m_chunks.GetHeadPosition(); }
  UXBufChunk* getNextChunk(POSITION& pos) const { return static_cast<UXBufChunk*>(m_chunks.GetNext(pos)); }

  // Sum of the unread lengths of all chunks.
  LONG m_total;

 private:
  // copyBufToTail when the bytes do not go into the tail chunk: checks, then a new chunk.
  void copyToNewChunk(const void* data, LONG length);
  // Appends a chunk that nothing holds yet and takes its reference; deletes it when the
  // append fails.
  void appendNewChunk(UXBufChunk* chunk);
  // Makes the head chunk this buffer's own before its offset moves: a chunk that something
  // else also holds (views of its block aside) is replaced by a copy of its unread bytes.
  // Returns the head chunk.
  UXBufChunk* ownHeadChunk();

  UXPtrList m_chunks;  // head first; one reference held on each chunk
};
