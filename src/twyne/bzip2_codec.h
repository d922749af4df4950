// The bzip2 compression core: each payload of 16 to 65,535 bytes becomes one complete bzip2
// stream (block size 9) when that is shorter; anything else is sent stored, exactly as long
// as it was, which is how the receiver tells the two apart.
#pragma once

#include "base/auto_memory.h"
#include "base/xbuf.h"
#include "twyne/codec.h"

class UBZIP2CodecCore {
 public:
  static constexpr twyne_msgid kDecodeMsgId = COMPRESSION_BZIP2_CODEC;
  // A stored payload keeps its length, a compressed one is always shorter.
  static twyne_msgid encodeMsgId(LONG inputLength, LONG outputLength) {
    return outputLength == inputLength ? COMPRESSION_BZIP2_CODEC_NULL : COMPRESSION_BZIP2_CODEC;
  }

  static constexpr LONG kMinInput = 16;
  static constexpr LONG kMaxInput = 65535;
  static constexpr int kBlockSize100k = 9;
  // The most bytes one stream may decode to.
  static constexpr LONG kDecodeCapacity = kMaxInput / 8 + 2 * kMaxInput + 1024;

  // Prepares the work memory; throws UException "initialization failure" when it cannot.
  UBZIP2CodecCore();
  ~UBZIP2CodecCore();
  UBZIP2CodecCore(const UBZIP2CodecCore&) = delete;
  UBZIP2CodecCore& operator=(const UBZIP2CodecCore&) = delete;

  // Consumes all of in and appends a bzip2 stream or the input unchanged; returns 0.
  int compress_buffer(UXBuf& in, UXBuf& out);
  // Consumes all of in and appends the decoded bytes; 0, or -1 (nothing appended) when the
  // input is not exactly one complete, intact stream decoding to at most kDecodeCapacity bytes.
  int decompress_buffer(UXBuf& in, UXBuf& out);

  // The library's version text.
  static const char* LibraryVersion();

  // The library's work areas come from this core's own arena (about 7.5 MB, touched only as
  // used), so a call allocates nothing large and no two cores ever share work memory.
  struct Arena {
    BYTE* base = nullptr;
    size_t capacity = 0;
    size_t used = 0;
  };

 private:
  AutoMemory m_arenaMemory;
  Arena m_arena;
  AutoMemory m_output;  // kDecodeCapacity bytes, the output of either direction
};

typedef UCodecBaseImpl<UBZIP2CodecCore> UBZIP2Codec;
