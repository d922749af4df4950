// The codec interfaces (IUCodec, UCodec), the two pass-through codecs, and UCodecBaseImpl, the
// codec around one compression core.
#pragma once

#include "base/exception.h"
#include "base/xbuf.h"
#include "twyne/frame_header.h"
#include "twyne/stream_filter.h"

// The FEC-LZO codec's frames carry an id of their own, which has no name among the message ids.
constexpr twyne_msgid COMPRESSION_FECLZO_CODEC = static_cast<twyne_msgid>(0x030100F0);

// Buffer-to-buffer codec work: consumes from the head of `in`, appends to the tail of `out`.
class IUCodec {
 public:
  virtual ~IUCodec() {}
  virtual int compress(UXBuf& in, UXBuf& out) = 0;
  virtual int decompress(UXBuf& in, UXBuf& out) = 0;
};

class UCodec : public UStreamFilter, public IUCodec {};

// Passes payloads through unchanged, framed with its message id. One instance serves every
// session and thread at once: it keeps no per-call state, and its counters are atomic.
class UCodecNull : public UCodec {
 public:
  UAutoRefPtr<UFrame> encode(const UAutoRefPtr<UXBuf>& payload) override;
  UAutoRefPtr<UXBuf> decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) override;
  // Move every chunk of `in` to `out`; the number of bytes moved.
  int compress(UXBuf& in, UXBuf& out) override;
  int decompress(UXBuf& in, UXBuf& out) override;
  virtual DWORD getMsgId() const { return COMPRESSION_NULL_CODEC; }
};

// The frames the bzip2 codec sends stored, because compressing did not make them shorter.
class UBZIP2NullCodec : public UCodecNull {
 public:
  DWORD getMsgId() const override { return COMPRESSION_BZIP2_CODEC_NULL; }
};

namespace codec_detail {
[[noreturn]] void throwFailure(LPCWSTR function, LPCWSTR text);
[[noreturn]] void throwWrongFrame(LPCWSTR function, LPCWSTR text, DWORD id);
// Checks a frame handed to decode: not null, with a header.
void checkFrame(LPCWSTR function, const UAutoRefPtr<UFrame>& frame);
// The first n bytes of buf when its head chunk holds them all, else null: the cores work on
// them in place instead of copying them out.
const BYTE* contiguousHead(const UXBuf& buf, LONG n);
// Drops n bytes from the head of buf without copying them.
void dropHead(UXBuf& buf, LONG n);
}  // namespace codec_detail

// A codec owning one compression core by value. The core provides:
//   a constructor that prepares its work areas (throws UException when it cannot),
//   int compress_buffer(UXBuf& in, UXBuf& out) and int decompress_buffer(UXBuf& in, UXBuf& out)
//     (0 for success; consume from in, append to out),
//   static constexpr twyne_msgid kDecodeMsgId, the id its decode accepts, and
//   static twyne_msgid encodeMsgId(LONG inputLength, LONG outputLength), the id of a frame.
// Used by one thread at a time (its pool lends it to one caller at a time).
template <class Core>
class UCodecBaseImpl : public UCodec {
 public:
  UCodecBaseImpl() {}

  UAutoRefPtr<UFrame> encode(const UAutoRefPtr<UXBuf>& payload) override {
    if (!payload) codec_detail::throwFailure(u"UCodecBaseImpl::encode()", u"input parameter is NULL");
    const LONG length = payload->m_total;
    UAutoRefPtr<UXBuf> output(UXBuf::create());
    if (m_core.compress_buffer(*payload, *output) != 0)
      codec_detail::throwFailure(u"UCodecBaseImpl::encode()", u"encode_buffer failed");
    countEgressIn(static_cast<ULONGLONG>(length - payload->m_total));
    countEgressOut(static_cast<ULONGLONG>(output->m_total));
    return new UFrame(Core::encodeMsgId(length, output->m_total), output);
  }

  // Counts the input before any check, so rejected frames show on the input side; the frame is
  // reset once the core has seen it, whatever the result.
  UAutoRefPtr<UXBuf> decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) override {
    reply.reset();
    codec_detail::checkFrame(u"UCodecBaseImpl::decode()", frame);
    UAutoRefPtr<UXBuf> payload = frame->getPayload();
    if (!payload) payload = UXBuf::create();
    countIngressIn(static_cast<ULONGLONG>(payload->m_total));
    const DWORD id = frame->getHeader()->getMsgId();
    if (id != Core::kDecodeMsgId) codec_detail::throwWrongFrame(u"UCodecBaseImpl::decode()", u"wrong frame", id);
    UAutoRefPtr<UXBuf> output(UXBuf::create());
    int result;
    try {
      result = m_core.decompress_buffer(*payload, *output);
    } catch (...) {
      frame->reset();
      throw;
    }
    frame->reset();
    if (result != 0) codec_detail::throwFailure(u"UCodecBaseImpl::decode()", u"decode_buffer failed");
    countIngressOut(static_cast<ULONGLONG>(output->m_total));
    return output;
  }

  int compress(UXBuf& in, UXBuf& out) override {
    const LONG before = in.m_total;
    if (m_core.compress_buffer(in, out) != 0)
      codec_detail::throwFailure(u"UCodecBaseImpl::compress()", u"compress_buffer failed");
    countEgressIn(static_cast<ULONGLONG>(before - in.m_total));
    countEgressOut(static_cast<ULONGLONG>(out.m_total));
    return 0;
  }

  int decompress(UXBuf& in, UXBuf& out) override {
    const LONG before = in.m_total;
    if (m_core.decompress_buffer(in, out) != 0)
      codec_detail::throwFailure(u"UCodecBaseImpl::decompress()", u"decompress_buffer failed");
    countIngressIn(static_cast<ULONGLONG>(before - in.m_total));
    countIngressOut(static_cast<ULONGLONG>(out.m_total));
    return 0;
  }

  Core& getCore() { return m_core; }

 private:
  Core m_core;
};
