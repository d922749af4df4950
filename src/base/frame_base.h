// The frame of the protocol layers: a header (UFrameHeaderBase, implemented by each protocol)
// paired with a payload UXBuf. The header interface lives here, below the protocols that
// implement it, so the frame operations can work on any of them.
#pragma once

#include "base/auto_ref.h"
#include "base/xbuf.h"
#include "platform/types.h"

// The header of a frame keyed by message ids of type IdT.
template <class IdT>
class UFrameHeaderBase : public IAutoRef<UFrameHeaderBase<IdT>> {
 public:
  ~UFrameHeaderBase() override {}
  virtual DWORD getLength() const = 0;
  virtual void setLength(DWORD length) = 0;
  virtual IdT getMsgId() const = 0;
  virtual void setMsgId(IdT id) = 0;
  // Takes header bytes from the head of buffer; true once the header is complete.
  virtual bool parse(UAutoRefPtr<UXBuf>& buffer) = 0;
  // Writes the wire form of the header into a new buffer held by out.
  virtual void serialize(UAutoRefPtr<UXBuf>& out) const = 0;
  virtual bool isReady() const = 0;
  virtual void setReady(bool ready) = 0;
  // Puts the header back as a new one is, so that a frame can be filled again without a new
  // header; false when the header cannot, and the frame takes a new one.
  virtual bool clear() { return false; }
};

namespace frame_detail {
[[noreturn]] void throwBufferNull();
[[noreturn]] void throwNotReady();
}  // namespace frame_detail

template <class H, class IdT>
class UFrameBase : public IAutoRef<UXBuf> {
 public:
  // An empty frame: a fresh header that is not ready, and no payload.
  UFrameBase() : m_header(new H()) {}
  // An outgoing frame: a ready header with the id and the payload's length; the payload is
  // shared, not copied.
  UFrameBase(IdT id, const UAutoRefPtr<UXBuf>& payload) : m_header(new H()), m_payload(payload) {
    m_header->setMsgId(id);
    m_header->setLength(payload ? static_cast<DWORD>(payload->m_total) : 0);
    m_header->setReady(true);
  }
  ~UFrameBase() override {}

  UFrameBase(const UFrameBase&) = delete;
  UFrameBase& operator=(const UFrameBase&) = delete;

  // Ready when the header is complete and the payload holds at least the announced length.
  bool isReady() const {
    return m_header->isReady() && m_payload &&
           static_cast<int64_t>(m_payload->m_total) >= static_cast<int64_t>(m_header->getLength());
  }

  // Feeds bytes from the head of input into the frame, never past the frame's end, so bytes
  // of the next frame stay in input.
  void accept(UAutoRefPtr<UXBuf>& input) {
    if (!input) frame_detail::throwBufferNull();
    if (!m_header->isReady()) {
      m_header->parse(input);
      if (!m_header->isReady()) return;
    }
    if (!m_payload) m_payload = UXBuf::create();
    const int64_t missing = static_cast<int64_t>(m_header->getLength()) - m_payload->m_total;
    if (missing <= 0) return;
    const LONG available = input->m_total;
    if (available == 0) return;
    m_payload->addToTail(input, missing < available ? static_cast<LONG>(missing) : available);
  }

  // The header's wire form followed by every payload chunk (moved, not copied) in out; then
  // the frame is reset for the next one. Returns out.
  UAutoRefPtr<UXBuf>& serialize(UAutoRefPtr<UXBuf>& out) {
    if (!isReady()) frame_detail::throwNotReady();
    m_header->serialize(out);
    out->addToTail(m_payload, -1);
    reset();
    return out;
  }

  // A fresh empty header and no payload. The header is cleared in place when the frame alone
  // holds it: a frame refilled for every message would otherwise allocate a header each time.
  void reset() {
    if (m_header->getRefCount() != 1 || !m_header->clear()) m_header = new H();
    m_payload.reset();
  }

  const UAutoRefPtr<H>& getHeader() const { return m_header; }
  const UAutoRefPtr<UXBuf>& getPayload() const { return m_payload; }
  void setPayload(const UAutoRefPtr<UXBuf>& payload) { m_payload = payload; }

 private:
  UAutoRefPtr<H> m_header;
  UAutoRefPtr<UXBuf> m_payload;
};
