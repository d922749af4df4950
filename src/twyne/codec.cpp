/*
 * Holds the shared helpers the codecs use to reject bad frames and to read or drop the head of a
 * UXBuf without copying. It also holds the pass-through codec UCodecNull. Its encode and decode
 * keep the payload as it is and count its length on both the input and output side of that
 * direction. Its compress and decompress move every chunk of in to out.
 */
#include "twyne/codec.h"

#include "base/message_format.h"

namespace codec_detail {

void throwFailure(LPCWSTR function, LPCWSTR text) { U_THROW(function, u"EXCEPTION - %s", text); }

void throwWrongFrame(LPCWSTR function, LPCWSTR text, DWORD id) { U_THROW(function, u"EXCEPTION - %s, %u", text, id); }

void checkFrame(LPCWSTR function, const UAutoRefPtr<UFrame>& frame) {
  if (!frame) throwFailure(function, u"invalid argument - input frame is NULL");
  if (!frame->getHeader()) throwFailure(function, u"invalid argument - input frame header is NULL");
}

const BYTE* contiguousHead(const UXBuf& buf, LONG n) {
  const UXBufChunk* head = buf.getHeadChunk();
  // Null for an empty buffer as well as for a head chunk shorter than n.
  return head && head->getLength() >= n ? head->getData() : nullptr;
}

void dropHead(UXBuf& buf, LONG n) {
  // If buf runs out before n bytes, the loop stops with the rest undropped.
  while (n > 0) {
    UXBufChunk* head = buf.getHeadChunk();
    if (!head) break;
    const LONG length = head->getLength();
    if (length <= n) {
      // A whole chunk leaves by pointer into a scratch buffer that releases it.
      UXBuf scratch;
      scratch.addToTail(&buf, length);
      n -= length;
    } else {
      // A partial drop advances the chunk's offset and the total directly: dropping 10 bytes from
      // a 25-byte head leaves 15.
      head->setOffset(head->getOffset() + n);
      buf.m_total -= n;
      n = 0;
    }
  }
}

}  // namespace codec_detail

UAutoRefPtr<UFrame> UCodecNull::encode(const UAutoRefPtr<UXBuf>& payload) {
  const LONG length = payload.getObject()->m_total;
  UAutoRefPtr<UFrame> frame(new UFrame(static_cast<twyne_msgid>(getMsgId()), payload));
  countEgressIn(static_cast<ULONGLONG>(length));
  countEgressOut(static_cast<ULONGLONG>(length));
  return frame;
}

UAutoRefPtr<UXBuf> UCodecNull::decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) {
  reply.reset();
  codec_detail::checkFrame(u"UCodecNull::decode()", frame);
  const DWORD id = frame->getHeader()->getMsgId();
  // Only the codec's own id passes; a derived class sets it through getMsgId.
  if (id != getMsgId()) codec_detail::throwWrongFrame(u"UCodecNull::decode()", u"wrong framing (payload type)", id);
  UAutoRefPtr<UXBuf> payload = frame->getPayload();
  if (!payload) payload = UXBuf::create();
  // The frame gives up its payload once it has been taken.
  frame->reset();
  const LONG length = payload->m_total;
  countIngressIn(static_cast<ULONGLONG>(length));
  countIngressOut(static_cast<ULONGLONG>(length));
  return payload;
}

int UCodecNull::compress(UXBuf& in, UXBuf& out) {
  const LONG length = in.m_total;
  const LONG moved = out.addToTail(&in, -1);
  countEgressIn(static_cast<ULONGLONG>(length));
  countEgressOut(static_cast<ULONGLONG>(length));
  return moved;
}

int UCodecNull::decompress(UXBuf& in, UXBuf& out) {
  const LONG moved = out.addToTail(&in, -1);
  const LONG total = out.m_total;
  // Counts out's whole total after the move, including any bytes it held before.
  countIngressIn(static_cast<ULONGLONG>(total));
  countIngressOut(static_cast<ULONGLONG>(total));
  return moved;
}
