/*
 * Builds the 6-byte frame header from however few bytes each read brings, keeping the partial
 * bytes and their count between calls, and writes a header back in the same big-endian layout.
 */
#include "lithweave/tlv_header.h"

#include "base/exception.h"
#include "base/message_format.h"

bool UTLVHeader::parse(UAutoRefPtr<UXBuf>& buffer) {
  if (!buffer) {
    U_LOG(U_LOG_WARNING, u"UTLVHeader::parse()", u"buffer is NULL");
    return m_ready;
  }
  // A ready header takes no more bytes, so the caller's buffer keeps the start of the payload.
  if (m_ready) return true;

  // Takes only the bytes still missing: with 4 collected and 10 available, n is 2.
  const LONG need = kWireSize - m_collected;
  const LONG n = need < buffer->m_total ? need : buffer->m_total;
  if (n > 0) {
    const LONG got = buffer->extractToBuf(m_wire + m_collected, n);
    if (got < n) U_THROW(u"UTLVHeader::parse()", u"EXCEPTION - %s, %d, %d", u"failed to read header", got, n);
    m_collected += n;
  }
  m_ready = m_collected >= kWireSize;
  if (m_ready) {
    // Example: 01 04 00 01 02 03 gives tag 0x0104 (260) and length 0x00010203 (66051).
    m_tag = static_cast<WORD>((m_wire[0] << 8) | m_wire[1]);
    m_length = (static_cast<DWORD>(m_wire[2]) << 24) | (static_cast<DWORD>(m_wire[3]) << 16) |
               (static_cast<DWORD>(m_wire[4]) << 8) | m_wire[5];
    U_LOG(U_LOG_DEBUG, u"UTLVHeader::parse()",
          formatMessage(u"%1, %2", u"frame parsed", formatMessage(u"type=%1, length=%2", m_tag, m_length)));
    if (m_length > kBigFrameLength)
      U_LOG(U_LOG_WARNING, u"UTLVHeader::parse()",
            formatMessage(u"%1, %2, %3", u"frame is big (tag, length)", m_tag, m_length));
  }
  return m_ready;
}

void UTLVHeader::serialize(UAutoRefPtr<UXBuf>& out) const {
  const BYTE wire[kWireSize] = {static_cast<BYTE>(m_tag >> 8),     static_cast<BYTE>(m_tag),
                                static_cast<BYTE>(m_length >> 24), static_cast<BYTE>(m_length >> 16),
                                static_cast<BYTE>(m_length >> 8),  static_cast<BYTE>(m_length)};
  // out is replaced by a fresh buffer holding only these six bytes.
  out = UXBuf::create();
  out->copyBufToTail(wire, kWireSize);
}
