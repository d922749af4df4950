/*
 * Reads and writes the 8-byte Twyne frame header and names message ids for the log. parse gathers
 * header bytes across calls straight into the union that also holds the two fields. Once all 8
 * bytes are in, it turns both fields from wire order to host order and checks the announced length
 * against kMaxLength. Only then does it set the ready flag. serialize and toWire write the fields
 * back most significant byte first, and toString uses twyneMsgIdName for the log text.
 */
#include "twyne/frame_header.h"

#include "base/exception.h"
#include "base/message_format.h"

namespace {
// The fields travel most significant byte first.
DWORD fromWire(DWORD wire) {
  // Reads the stored bytes in memory order, so the result is the same on any host. Wire bytes 03
  // 01 00 23 give 0x03010023.
  const BYTE* b = reinterpret_cast<const BYTE*>(&wire);
  return (static_cast<DWORD>(b[0]) << 24) | (static_cast<DWORD>(b[1]) << 16) | (static_cast<DWORD>(b[2]) << 8) | b[3];
}
void toWire(DWORD value, BYTE* out) {
  out[0] = static_cast<BYTE>(value >> 24);
  out[1] = static_cast<BYTE>(value >> 16);
  out[2] = static_cast<BYTE>(value >> 8);
  out[3] = static_cast<BYTE>(value);
}
}  // namespace

// Returns null for any id not listed, and toString then falls back to the number.
LPCWSTR twyneMsgIdName(DWORD id) {
  switch (id) {
    case TWYNE_MSG_NONE: return u"TWYNE_MSG_NONE";
    case TWYNE_HAND_NONE: return u"TWYNE_HAND_NONE";
    case TWYNE_HAND_ERROR: return u"TWYNE_HAND_ERROR";
    case TWYNE_HAND_OFFER: return u"TWYNE_HAND_OFFER";
    case TWYNE_HAND_REPLY: return u"TWYNE_HAND_REPLY";
    case TWYNE_MSG_FIN: return u"TWYNE_MSG_FIN";
    case TWYNE_MSG_SYN: return u"TWYNE_MSG_SYN";
    case TWYNE_MSG_SYNACK: return u"TWYNE_MSG_SYNACK";
    case TWYNE_MSG_REUSE: return u"TWYNE_MSG_REUSE";
    case TWYNE_DATA_NONE: return u"TWYNE_DATA_NONE";
    case TWYNE_DATA: return u"TWYNE_DATA";
    case BYTESTREAM_NONE: return u"BYTESTREAM_NONE";
    case BYTESTREAM_DATA: return u"BYTESTREAM_DATA";
    case COMPRESSION_NONE: return u"COMPRESSION_NONE";
    case COMPRESSION_NULL_CODEC: return u"COMPRESSION_NULL_CODEC";
    case COMPRESSION_LZO_CODEC: return u"COMPRESSION_LZO_CODEC";
    case COMPRESSION_DEFLATE_CODEC: return u"COMPRESSION_DEFLATE_CODEC";
    case COMPRESSION_BZIP2_CODEC: return u"COMPRESSION_BZIP2_CODEC";
    case COMPRESSION_BZIP2_CODEC_NULL: return u"COMPRESSION_BZIP2_CODEC_NULL";
    case TEST_NONE: return u"TEST_NONE";
    case TEST_ECHO_FILTER: return u"TEST_ECHO_FILTER";
    case TEST_DECAPSULATE_FILTER: return u"TEST_DECAPSULATE_FILTER";
  }
  return nullptr;
}

bool UFrameHeader::parse(UAutoRefPtr<UXBuf>& buffer) {
  // A null buffer only logs a warning and reports the current state, without throwing.
  if (!buffer) {
    U_LOG(U_LOG_WARNING, u"UFrameHeader::parse()", u"buffer is NULL");
    return m_ready;
  }
  // A ready header takes no more bytes, so bytes after it stay in the buffer for the payload or
  // the next frame.
  if (m_ready) return true;

  // Takes only what the header still lacks. With 5 bytes already in and 10 available, it extracts
  // 3.
  const LONG need = kWireSize - m_count;
  const LONG n = need < buffer->m_total ? need : buffer->m_total;
  if (n > 0) {
    const LONG got = buffer->extractToBuf(m_wire + m_count, n);
    if (got < n) {
      U_THROW(u"UFrameHeader::parse()", u"EXCEPTION - %s, %d, %d", u"failed to read header", got, n);
    }
    m_count += n;
    // Converted once, when the last byte arrives.
    if (m_count >= kWireSize) {
      // Converted in place, since the union's fields hold the raw wire bytes until now.
      m_msgId = fromWire(m_msgId);
      m_length = fromWire(m_length);
    }
  }
  if (m_count < kWireSize) return false;
  // Ready stays false and the count stays at 8 when this throws. A later call therefore extracts
  // nothing and reaches this check again.
  if (m_length > kMaxLength) {
    U_THROW(u"UFrameHeader::parse()", u"EXCEPTION - %s, %u, %u", u"frame length above the limit", m_length,
            kMaxLength);
  }
  m_ready = true;
  // The text is built only when debug logging is enabled.
  if (ULogEnabled(U_LOG_DEBUG)) {
    CString text;
    toString(text);
    U_LOG(U_LOG_DEBUG, u"UFrameHeader::parse()", formatMessage(u"%1, %2", u"frame parsed", text));
  }
  return m_ready;
}

void UFrameHeader::toWire(BYTE out[kWireSize]) const {
  ::toWire(m_msgId, out);
  ::toWire(m_length, out + 4);
}

// Replaces out with a fresh buffer holding just the 8 header bytes.
void UFrameHeader::serialize(UAutoRefPtr<UXBuf>& out) const {
  BYTE wire[kWireSize];
  toWire(wire);
  out = UXBuf::create();
  out->copyBufToTail(wire, kWireSize);
}

void UFrameHeader::toString(CString& out) const {
  LPCWSTR name = twyneMsgIdName(m_msgId);
  if (name) {
    out = formatMessage(u"type=%1, length=%2", name, m_length).str();
  } else {
    // An unnamed id is shown as "Unknown - " followed by the id as a signed int.
    const CString unknown = formatMessage(u"Unknown - %1", static_cast<int>(m_msgId)).str();
    out = formatMessage(u"type=%1, length=%2", unknown, m_length).str();
  }
}
