// The LZO1X compression cores: ULZOCodecCore carries data of any size as a sequence of
// chunks, each compressed or stored; UFECLZOCodecCore compresses one block per frame.
//
// Chunk format (the payload of an LZO frame): zero or more chunks, each a 32-bit big-endian
// header word and the chunk's data. Word bits 0-16: data length (0..131,071); bit 17: last
// chunk; bit 18: the data is LZO1X-compressed (clear: stored as it was); bits 19-31: zero.
#pragma once

#include "base/auto_memory.h"
#include "base/xbuf.h"
#include "twyne/codec.h"

// The work buffers and encoder memory of one core; used by one thread at a time.
class ULZOCodecEngine {
 public:
  // The largest block compressed in one call.
  static constexpr LONG kMaxBlock = 0x1FFFF;
  // The largest LZO1X output for a block of kMaxBlock bytes, and the decode capacity.
  static constexpr LONG kWorkSize = kMaxBlock + kMaxBlock / 16 + 64 + 3;

  static constexpr DWORD kLengthMask = 0x0001FFFF;
  static constexpr DWORD kLastChunk = 0x00020000;
  static constexpr DWORD kCompressed = 0x00040000;

  // Throws UException when the library cannot start or the work memory cannot be had.
  ULZOCodecEngine();
  ~ULZOCodecEngine();
  ULZOCodecEngine(const ULZOCodecEngine&) = delete;
  ULZOCodecEngine& operator=(const ULZOCodecEngine&) = delete;

  // Compresses length (<= kMaxBlock) bytes at source into the output work buffer, allowing at
  // most capacity output bytes; 0 with the written length, or -2 (logged).
  int compress_buffer(const BYTE* source, LONG length, LONG capacity, LONG& compressedLength);
  // Decodes length bytes at source into the output work buffer, never past kWorkSize bytes;
  // 0 with the decoded length, or -2 (logged) for input that is not a complete LZO1X block
  // of at most kWorkSize decoded bytes.
  int decompress_buffer(const BYTE* source, LONG length, LONG& decodedLength);

  // The chunk format. Compression always returns 0 (a block that does not shrink is stored);
  // it takes all of in, so a sender whose peer is to decode the frame gives at most kWorkSize.
  // Decompression returns 0, or -2 for a truncated header or chunk, a chunk that does not
  // decode, or a payload that decodes to more than kWorkSize bytes in all (no peer block is
  // larger); on -2 nothing is appended to out, so a damaged payload is never half-delivered.
  int compress_buffer(UXBuf& in, UXBuf& out);
  int decompress_buffer(UXBuf& in, UXBuf& out);

  const BYTE* getOutput() const { return m_output.getBlock(); }

  // Starts the library once per process; the library's own result code (0 for success).
  static int InitLibrary();

 protected:
  // The bytes [0, length) of in, in place when its head chunk holds them all, else copied into
  // the input work buffer (and consumed); `inPlace` says which.
  const BYTE* takeBlock(UXBuf& in, LONG length, bool& inPlace);
  // Decodes length bytes at source straight into a new chunk appended to out, when the result
  // fits a chunk sized from the input and limit: true with the decoded length. False (out
  // unchanged, nothing logged) for anything else; the caller then decodes into the work buffer,
  // which gives a larger result its room and a failure its status.
  bool decodeDirect(const BYTE* source, LONG length, LONG limit, UXBuf& out, LONG& decodedLength);

 private:
  AutoMemory m_input;
  AutoMemory m_output;
  AutoMemory m_workMemory;
};

class ULZOCodecCore : public ULZOCodecEngine {
 public:
  static constexpr twyne_msgid kDecodeMsgId = COMPRESSION_LZO_CODEC;
  static twyne_msgid encodeMsgId(LONG, LONG) { return COMPRESSION_LZO_CODEC; }
};

// One block per frame, no chunk words: the frame holds exactly the LZO1X output of the first
// at most kMaxBlock bytes of the input; the rest stays in the input.
class UFECLZOCodecCore : public ULZOCodecEngine {
 public:
  static constexpr twyne_msgid kDecodeMsgId = COMPRESSION_FECLZO_CODEC;
  static twyne_msgid encodeMsgId(LONG, LONG) { return COMPRESSION_FECLZO_CODEC; }

  // 0, or -2 when the block does not compress within kMaxBlock bytes (nothing appended).
  int compress_buffer(UXBuf& in, UXBuf& out);
  // 0, or -2 when the payload is not one block that decodes within kWorkSize bytes.
  int decompress_buffer(UXBuf& in, UXBuf& out);
};

typedef UCodecBaseImpl<ULZOCodecCore> ULZOCodec;
typedef UCodecBaseImpl<UFECLZOCodecCore> UFECLZOCodec;
