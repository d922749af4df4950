/*
 * Wraps libbz2 so that a payload of kMinInput to kMaxInput bytes becomes one bzip2 stream when
 * that is shorter, and a payload decodes only when it is exactly one intact stream. Both
 * directions point the library's allocator at the core's arena, and prepareStream rewinds the
 * arena before each call, so the work areas are reused rather than freed. Input is fed chunk by
 * chunk from the UXBuf where it lies. Output goes into m_output and is then appended to out as one
 * chunk.
 */
#include "twyne/bzip2_codec.h"

#include <bzlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/message_format.h"

namespace {

// Compression at block size 9 takes about 7.52 MB (state, two block arrays and the frequency
// table), decompression about 3.7 MB; requests beyond the arena go to the heap.
constexpr size_t kArenaSize = 7680 * 1024;
// Each arena grant is rounded up to a multiple of this, so every grant's offset from the base
// stays a multiple of 64.
constexpr size_t kArenaAlign = 64;

void* arenaAlloc(void* opaque, int items, int size) {
  auto* arena = static_cast<UBZIP2CodecCore::Arena*>(opaque);
  if (items < 0 || size < 0) return nullptr;
  // Rounds the request up to a multiple of 64: 1 item of 100 bytes takes 128.
  const size_t n = (static_cast<size_t>(items) * static_cast<size_t>(size) + kArenaAlign - 1) & ~(kArenaAlign - 1);
  // Bump allocation: grants are never handed back one by one, and a request that does not fit in
  // what is left goes to malloc.
  if (n <= arena->capacity - arena->used) {
    void* p = arena->base + arena->used;
    arena->used += n;
    return p;
  }
  return std::malloc(n);
}

// Only heap grants are freed; arena grants are recognized by their address range.
void arenaFree(void* opaque, void* p) {
  auto* arena = static_cast<UBZIP2CodecCore::Arena*>(opaque);
  BYTE* b = static_cast<BYTE*>(p);
  if (b >= arena->base && b < arena->base + arena->capacity) return;  // the arena is reset per call
  std::free(p);
}

void prepareStream(bz_stream& stream, UBZIP2CodecCore::Arena& arena) {
  std::memset(&stream, 0, sizeof(stream));
  // Rewinding here reclaims the previous call's arena grants, so it must come before Init
  // allocates the new work areas.
  arena.used = 0;
  stream.bzalloc = arenaAlloc;
  stream.bzfree = arenaFree;
  stream.opaque = &arena;
}

void appendCopy(UXBuf& out, const BYTE* data, LONG length) {
  // An empty result adds no chunk.
  if (length <= 0) return;
  UAutoRefPtr<UXBufChunk> chunk(new UXBufChunk(data, length, length));
  out.addChunk(chunk.get());
}

}  // namespace

UBZIP2CodecCore::UBZIP2CodecCore() {
  try {
    // Both blocks are taken once here and reused by every call; a failure is logged and then
    // surfaces as the constructor's exception.
    m_arenaMemory.malloc(static_cast<LONG>(kArenaSize), 0);
    // kDecodeCapacity is 140,285 bytes, more than the at most kMaxInput - 1 bytes that compression
    // may write.
    m_output.malloc(kDecodeCapacity, 0);
  } catch (const UException&) {
    U_LOG(U_LOG_ERROR, u"UBZIP2CodecCore::UBZIP2CodecCore()", u"bz2_compress_init_alloc error");
    U_THROW(u"UBZIP2CodecCore::UBZIP2CodecCore()", u"EXCEPTION - %s", u"initialization failure");
  }
  m_arena.base = m_arenaMemory.getBlock();
  m_arena.capacity = kArenaSize;
}

UBZIP2CodecCore::~UBZIP2CodecCore() {}

const char* UBZIP2CodecCore::LibraryVersion() { return BZ2_bzlibVersion(); }

int UBZIP2CodecCore::compress_buffer(UXBuf& in, UXBuf& out) {
  static const WCHAR kFunction[] = u"UBZIP2CodecCore::compress_buffer()";
  const LONG length = in.m_total;
  if (length == 0) {
    U_LOG(U_LOG_ERROR, kFunction, u"0 - size data");
    return 0;
  }
  if (length > kMaxInput) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"input size > BZIP2_BLOCK_SIZE (input size bytes)", length));
    // Too long for one stream, the payload moves to out untouched, so encodeMsgId sees equal
    // lengths and names it stored.
    out.addToTail(&in, -1);
    return 0;
  }
  if (length < kMinInput) {
    // Below kMinInput the payload is stored without a log record.
    out.addToTail(&in, -1);
    return 0;
  }

  // The input is read where it lies, chunk by chunk; only a stream shorter than the input is
  // of use, so the output room stops one byte short of it.
  bz_stream stream;
  prepareStream(stream, m_arena);
  int result = BZ2_bzCompressInit(&stream, kBlockSize100k, 0, 0);
  bool compressed = false;
  if (result == BZ_OK) {
    stream.next_out = reinterpret_cast<char*>(m_output.getBlock());
    // For example, with a length of 1000 the stream gets 999 bytes of room, because a 1000-byte
    // stream would not be shorter.
    stream.avail_out = static_cast<unsigned int>(length - 1);
    UXBuf::POSITION pos = in.getHeadPosition();
    // Ends on a negative library error, or once a chunk cannot be taken in whole.
    while (pos && result >= 0) {
      UXBufChunk* chunk = in.getNextChunk(pos);
      stream.next_in = reinterpret_cast<char*>(chunk->getData());
      stream.avail_in = static_cast<unsigned int>(chunk->getLength());
      while (stream.avail_in > 0 && stream.avail_out > 0) {
        result = BZ2_bzCompress(&stream, BZ_RUN);
        if (result != BZ_RUN_OK) break;
      }
      if (stream.avail_in > 0 && result >= 0) result = BZ_FINISH_OK;  // out of room: not shorter
      if (result != BZ_RUN_OK) break;
    }
    // The stream is finished only if all input went in. BZ_FINISH repeats until BZ_STREAM_END, or
    // until the room is used up, which leaves BZ_FINISH_OK and so a stored payload.
    if (result == BZ_RUN_OK) {
      do {
        result = BZ2_bzCompress(&stream, BZ_FINISH);
      } while (result == BZ_FINISH_OK && stream.avail_out > 0);
    }
    compressed = result == BZ_STREAM_END;
    // End runs whenever Init succeeded, releasing the heap grants before the next call.
    BZ2_bzCompressEnd(&stream);
  }
  // Only library errors are logged; running out of room is a silent outcome.
  if (result < 0)
    U_LOG(U_LOG_ERROR, kFunction,
          formatMessage(u"%1, %2, %3", u"bz2_encode fail (error code, buffer size in bytes)", result, length));

  if (compressed) {
    // The bytes written are the room given minus the room left: with 999 given and 600 left, 399
    // bytes. The consumed input is then cleared, while on the other path its chunks move to out.
    appendCopy(out, m_output.getBlock(), static_cast<LONG>(length - 1 - static_cast<LONG>(stream.avail_out)));
    in.clear();
  } else {
    out.addToTail(&in, -1);
  }
  return 0;
}

int UBZIP2CodecCore::decompress_buffer(UXBuf& in, UXBuf& out) {
  static const WCHAR kFunction[] = u"UBZIP2CodecCore::decompress_buffer()";
  const LONG length = in.m_total;
  if (length == 0) {
    U_LOG(U_LOG_ERROR, kFunction, u"0 - size data");
    return 0;
  }

  bz_stream stream;
  prepareStream(stream, m_arena);
  int result = BZ2_bzDecompressInit(&stream, 0, 0);
  bool trailing = false;
  if (result == BZ_OK) {
    stream.next_out = reinterpret_cast<char*>(m_output.getBlock());
    // The decoded bytes may fill all of m_output; needing more gets the stream refused.
    stream.avail_out = static_cast<unsigned int>(kDecodeCapacity);
    UXBuf::POSITION pos = in.getHeadPosition();
    while (pos && result == BZ_OK) {
      UXBufChunk* chunk = in.getNextChunk(pos);
      stream.next_in = reinterpret_cast<char*>(chunk->getData());
      stream.avail_in = static_cast<unsigned int>(chunk->getLength());
      while (stream.avail_in > 0 && result == BZ_OK) {
        // Snapshots for the stall check: BZ2_bzDecompress returns BZ_OK without taking input when
        // it has no output room.
        const unsigned int inBefore = stream.avail_in;
        const unsigned int outBefore = stream.avail_out;
        result = BZ2_bzDecompress(&stream);
        // No progress with input left means the output room is used up.
        if (result == BZ_OK && stream.avail_in == inBefore && stream.avail_out == outBefore) result = BZ_OUTBUFF_FULL;
      }
    }
    if (result == BZ_STREAM_END) {
      // Bytes after the stream's end would be dropped unseen: the payload is refused whole.
      trailing = stream.avail_in > 0;
      while (pos && !trailing) trailing = in.getNextChunk(pos)->getLength() > 0;
    } else if (result == BZ_OK) {
      // The input ran out before the stream's end. A full output means the stream decodes to more
      // than kDecodeCapacity; otherwise it is truncated. Both codes are negative.
      result = stream.avail_out == 0 ? BZ_OUTBUFF_FULL : BZ_UNEXPECTED_EOF;
    }
    BZ2_bzDecompressEnd(&stream);
  }
  // The input is consumed on every path, even when Init failed.
  in.clear();
  if (result != BZ_STREAM_END || trailing) {
    if (trailing)
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"data after the end of the bzip2 stream", length));
    else
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2, %3", u"bz2_decode fail  (error code, input bytes)", result, length));
    // Nothing has been appended to out at this point.
    return -1;
  }
  // The decoded length is the capacity minus the room left.
  appendCopy(out, m_output.getBlock(), static_cast<LONG>(kDecodeCapacity - static_cast<LONG>(stream.avail_out)));
  return 0;
}
