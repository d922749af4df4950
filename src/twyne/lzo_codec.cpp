#include "twyne/lzo_codec.h"

#include <lzo/lzo1x.h>

#include <cstring>

#include "base/message_format.h"

namespace {

DWORD readWord(const BYTE* b) {
  return (static_cast<DWORD>(b[0]) << 24) | (static_cast<DWORD>(b[1]) << 16) | (static_cast<DWORD>(b[2]) << 8) | b[3];
}

void writeWord(BYTE* b, DWORD value) {
  b[0] = static_cast<BYTE>(value >> 24);
  b[1] = static_cast<BYTE>(value >> 16);
  b[2] = static_cast<BYTE>(value >> 8);
  b[3] = static_cast<BYTE>(value);
}

// Appends one chunk holding an optional 4-byte word and then length bytes of data.
void appendChunk(UXBuf& out, const BYTE* word, const BYTE* data, LONG length) {
  const LONG head = word ? 4 : 0;
  if (head + length == 0) return;
  UAutoRefPtr<UXBufChunk> chunk(new UXBufChunk(head + length));
  if (word) std::memcpy(chunk->getData(), word, 4);
  if (length > 0) std::memcpy(chunk->getData() + head, data, static_cast<size_t>(length));
  out.addChunk(chunk.get());
}

}  // namespace

int ULZOCodecEngine::InitLibrary() {
  static const int result = lzo_init();
  return result;
}

ULZOCodecEngine::ULZOCodecEngine() {
  const int status = InitLibrary();
  if (status != LZO_E_OK)
    throw UException(-1, UCutSourcePath(__FILE__), u"ULZOCodecEngine::ULZOCodecEngine()", __LINE__,
                     u"EXCEPTION - %s (%d)", u"lzo_init() failure", status);
  m_input.malloc(kWorkSize, 0);
  m_output.malloc(kWorkSize, 0);
  m_workMemory.malloc(LZO1X_1_MEM_COMPRESS, 0);
}

ULZOCodecEngine::~ULZOCodecEngine() {}

int ULZOCodecEngine::compress_buffer(const BYTE* source, LONG length, LONG capacity, LONG& compressedLength) {
  // The output buffer holds the worst case of the largest block, so the library never writes
  // past it; the capacity is the limit the caller puts on a usable result.
  lzo_uint written = 0;
  const int status = lzo1x_1_compress(source, static_cast<lzo_uint>(length), m_output.getBlock(), &written,
                                      m_workMemory.getBlock());
  if (status != LZO_E_OK) {
    U_LOG(U_LOG_ERROR, u"ULZOCodecEngine::compress_buffer()", formatMessage(u"lzo1x_1_compress() failure (%1)", status));
    return -2;
  }
  if (written > static_cast<lzo_uint>(capacity)) {
    U_LOG(U_LOG_ERROR, u"ULZOCodecEngine::compress_buffer()",
          formatMessage(u"compressed block too large (%1, %2)", static_cast<unsigned long long>(written), capacity));
    return -2;
  }
  compressedLength = static_cast<LONG>(written);
  return 0;
}

int ULZOCodecEngine::decompress_buffer(const BYTE* source, LONG length, LONG& decodedLength) {
  lzo_uint written = kWorkSize;
  const int status =
      lzo1x_decompress_safe(source, static_cast<lzo_uint>(length), m_output.getBlock(), &written, nullptr);
  if (status != LZO_E_OK) {
    U_LOG(U_LOG_ERROR, u"ULZOCodecEngine::decompress_buffer()",
          formatMessage(u"lzo1x_decompress_safe() failure (%1)", status));
    return -2;
  }
  decodedLength = static_cast<LONG>(written);
  return 0;
}

namespace {
// A direct decode gets room for this many times its input (plus a little): typical data fits,
// and a chunk is never far larger than what it holds.
constexpr LONG kDirectExpansion = 4;
constexpr LONG kDirectSlack = 256;
}  // namespace

bool ULZOCodecEngine::decodeDirect(const BYTE* source, LONG length, LONG limit, UXBuf& out, LONG& decodedLength) {
  if (limit <= 0) return false;
  const LONG room = length < (limit - kDirectSlack) / kDirectExpansion ? length * kDirectExpansion + kDirectSlack : limit;
  UAutoRefPtr<UXBufChunk> chunk(new UXBufChunk(0, room));
  lzo_uint written = static_cast<lzo_uint>(room);
  if (lzo1x_decompress_safe(source, static_cast<lzo_uint>(length), chunk->getBuffer(), &written, nullptr) != LZO_E_OK)
    return false;
  decodedLength = static_cast<LONG>(written);
  if (decodedLength == 0) return true;
  chunk->trimTo(decodedLength);
  out.addChunk(chunk.get());
  return true;
}

const BYTE* ULZOCodecEngine::takeBlock(UXBuf& in, LONG length, bool& inPlace) {
  if (const BYTE* head = codec_detail::contiguousHead(in, length)) {
    inPlace = true;
    return head;
  }
  inPlace = false;
  in.extractToBuf(m_input.getBlock(), length);
  return m_input.getBlock();
}

int ULZOCodecEngine::compress_buffer(UXBuf& in, UXBuf& out) {
  while (in.m_total > 0) {
    const LONG block = in.m_total < kMaxBlock ? in.m_total : kMaxBlock;
    bool inPlace = false;
    const BYTE* data = takeBlock(in, block, inPlace);
    const DWORD last = in.m_total == (inPlace ? block : 0) ? kLastChunk : 0;
    BYTE word[4];
    LONG compressed = 0;
    if (compress_buffer(data, block, kMaxBlock, compressed) == 0 && compressed < block) {
      writeWord(word, static_cast<DWORD>(compressed) | kCompressed | last);
      appendChunk(out, word, m_output.getBlock(), compressed);
      if (inPlace) codec_detail::dropHead(in, block);
    } else if (inPlace) {
      // Stored data leaves by chunk, not by copy.
      writeWord(word, static_cast<DWORD>(block) | last);
      out.copyBufToTail(word, 4);
      out.addToTail(&in, block);
    } else {
      writeWord(word, static_cast<DWORD>(block) | last);
      appendChunk(out, word, data, block);
    }
  }
  return 0;
}

namespace {

// One frame carries what one block of the peer's can be; more is refused before it is held.
bool withinFrameCap(LONG decoded, LONG more) {
  if (more <= ULZOCodecEngine::kWorkSize - decoded) return true;
  U_LOG(U_LOG_ERROR, u"ULZOCodecEngine::decompress_buffer()",
        formatMessage(u"%1, %2", u"frame decodes past its limit (bytes)", decoded + more));
  return false;
}

}  // namespace

int ULZOCodecEngine::decompress_buffer(UXBuf& in, UXBuf& out) {
  UXBuf decoded;
  while (in.m_total > 0) {
    BYTE word[4];
    if (in.m_total < 4) {
      U_LOG(U_LOG_ERROR, u"ULZOCodecEngine::decompress_buffer()", u"Incomplete buffer");
      return -2;
    }
    in.extractToBuf(word, 4);
    const DWORD header = readWord(word);
    const LONG length = static_cast<LONG>(header & kLengthMask);
    if (in.m_total < length) {
      U_LOG(U_LOG_ERROR, u"ULZOCodecEngine::decompress_buffer()", u"Incomplete buffer");
      return -2;
    }
    if (header & kCompressed) {
      bool inPlace = false;
      const BYTE* data = takeBlock(in, length, inPlace);
      LONG decodedLength = 0;
      // Straight into a chunk of its own when it fits what the frame may still hold; otherwise
      // the work buffer tells how large it is, or why it does not decode.
      const bool direct = decodeDirect(data, length, kWorkSize - decoded.m_total, decoded, decodedLength);
      if (!direct && decompress_buffer(data, length, decodedLength) != 0) return -2;
      if (inPlace) codec_detail::dropHead(in, length);
      if (!direct) {
        if (!withinFrameCap(decoded.m_total, decodedLength)) return -2;
        appendChunk(decoded, nullptr, m_output.getBlock(), decodedLength);
      }
    } else {
      if (!withinFrameCap(decoded.m_total, length)) return -2;
      decoded.addToTail(&in, length);
    }
  }
  out.addToTail(&decoded, -1);
  return 0;
}

int UFECLZOCodecCore::compress_buffer(UXBuf& in, UXBuf& out) {
  const LONG block = in.m_total < kMaxBlock ? in.m_total : kMaxBlock;
  if (block == 0) {
    U_LOG(U_LOG_ERROR, u"UFECLZOCodecCore::compress_buffer()", formatMessage(u"%1, %2", u"failed to extract data", block));
    return 0;
  }
  bool inPlace = false;
  const BYTE* data = takeBlock(in, block, inPlace);
  LONG compressed = 0;
  const int result = ULZOCodecEngine::compress_buffer(data, block, kMaxBlock, compressed);
  if (inPlace) codec_detail::dropHead(in, block);
  if (result != 0) return -2;
  appendChunk(out, nullptr, getOutput(), compressed);
  return 0;
}

int UFECLZOCodecCore::decompress_buffer(UXBuf& in, UXBuf& out) {
  const LONG length = in.m_total;
  if (length == 0) {
    U_LOG(U_LOG_ERROR, u"UFECLZOCodecCore::decompress_buffer()", formatMessage(u"%1, %2", u"failed to extract data", length));
    return 0;
  }
  // No encoder sends more than one block's worst case; bytes beyond it would be dropped
  // unseen, so such a payload is refused whole.
  if (length > kWorkSize) {
    U_LOG(U_LOG_ERROR, u"UFECLZOCodecCore::decompress_buffer()", formatMessage(u"%1, %2", u"block too large", length));
    return -2;
  }
  bool inPlace = false;
  const BYTE* data = takeBlock(in, length, inPlace);
  LONG decodedLength = 0;
  int result = 0;
  if (!decodeDirect(data, length, kWorkSize, out, decodedLength)) {
    result = ULZOCodecEngine::decompress_buffer(data, length, decodedLength);
    if (result == 0) appendChunk(out, nullptr, getOutput(), decodedLength);
  }
  if (inPlace) codec_detail::dropHead(in, length);
  return result != 0 ? -2 : 0;
}
