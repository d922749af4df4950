// The PPP framings: FCS-16, HDLC stuffing and the fast-framing header, and the deframers.
#include "platform/ras/framing.h"

#include <cstring>

namespace vemto_platform {
namespace ppp {

namespace {

// The FCS-16 table of the polynomial x^16 + x^12 + x^5 + 1, bit-reversed (0x8408).
struct FcsTable {
  uint16_t v[256];
  constexpr FcsTable() : v() {
    for (unsigned b = 0; b < 256; ++b) {
      unsigned x = b;
      for (int i = 0; i < 8; ++i) x = (x & 1) ? (x >> 1) ^ 0x8408 : x >> 1;
      v[b] = static_cast<uint16_t>(x);
    }
  }
};
constexpr FcsTable kFcsTable;

inline bool NeedsEscape(uint8_t b, uint32_t accm) {
  return b == kHdlcFlag || b == kHdlcEscape || (b < 0x20 && ((accm >> b) & 1));
}

inline uint8_t* PutStuffed(uint8_t* out, uint8_t b, uint32_t accm) {
  if (NeedsEscape(b, accm)) {
    *out++ = kHdlcEscape;
    *out++ = static_cast<uint8_t>(b ^ 0x20);
  } else {
    *out++ = b;
  }
  return out;
}

uint8_t* PutRun(uint8_t* out, const uint8_t* data, size_t length, uint32_t accm, uint16_t* fcs) {
  uint16_t f = *fcs;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    f = static_cast<uint16_t>((f >> 8) ^ kFcsTable.v[(f ^ b) & 0xFF]);
    out = PutStuffed(out, b, accm);
  }
  *fcs = f;
  return out;
}

}  // namespace

uint16_t Fcs16(uint16_t fcs, const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) fcs = static_cast<uint16_t>((fcs >> 8) ^ kFcsTable.v[(fcs ^ data[i]) & 0xFF]);
  return fcs;
}

size_t HdlcEncode(const uint8_t* head, size_t headLength, const uint8_t* payload, size_t payloadLength,
                  uint32_t accm, uint8_t* out) {
  uint8_t* p = out;
  *p++ = kHdlcFlag;
  uint16_t fcs = kFcsInit;
  p = PutRun(p, head, headLength, accm, &fcs);
  p = PutRun(p, payload, payloadLength, accm, &fcs);
  fcs = static_cast<uint16_t>(~fcs);
  p = PutStuffed(p, static_cast<uint8_t>(fcs & 0xFF), accm);
  p = PutStuffed(p, static_cast<uint8_t>(fcs >> 8), accm);
  *p++ = kHdlcFlag;
  return static_cast<size_t>(p - out);
}

void FastHeader(size_t length, uint8_t* out) {
  out[0] = kFastMarker;
  out[1] = 0;
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
}

void Deframer::Feed(const uint8_t* data, size_t length) {
  if (framing_ == Framing::kHdlc)
    FeedHdlc(data, length);
  else
    FeedFast(data, length);
}

void Deframer::Reset() {
  hdlc_ = HdlcState::kHunt;
  headerHave_ = 0;
  payloadWant_ = 0;
  have_ = 0;
}

void Deframer::EndHdlcFrame() {
  // A flag after nothing (7E 7E, or the flag shared by two frames) ends no frame.
  if (have_ == 0) return;
  // The shortest body is a one-byte protocol; with the FCS three bytes.
  if (have_ < 3 || Fcs16(kFcsInit, buffer_, have_) != kFcsGood) {
    ++stats_.badFcs;
  } else {
    ++stats_.frames;
    sink_->OnFrame(buffer_, have_ - 2);
  }
  have_ = 0;
}

void Deframer::FeedHdlc(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    if (b == kHdlcFlag) {
      if (hdlc_ == HdlcState::kEscaped) {
        // 7D 7E aborts the frame.
        ++stats_.aborted;
        have_ = 0;
      } else if (hdlc_ == HdlcState::kFrame) {
        EndHdlcFrame();
      }
      have_ = 0;
      hdlc_ = HdlcState::kFrame;
      continue;
    }
    switch (hdlc_) {
      case HdlcState::kHunt:
      case HdlcState::kOverflow:
        break;  // outside a frame until the next flag
      case HdlcState::kEscaped:
      case HdlcState::kFrame: {
        uint8_t v = b;
        if (hdlc_ == HdlcState::kFrame && b == kHdlcEscape) {
          hdlc_ = HdlcState::kEscaped;
          break;
        }
        if (hdlc_ == HdlcState::kEscaped) {
          v = static_cast<uint8_t>(b ^ 0x20);
          hdlc_ = HdlcState::kFrame;
        }
        if (have_ == sizeof buffer_) {
          // No closing flag within the limit: drop what came and skip to the next flag.
          ++stats_.oversize;
          have_ = 0;
          hdlc_ = HdlcState::kOverflow;
          break;
        }
        buffer_[have_++] = v;
        break;
      }
    }
  }
}

void Deframer::FeedFast(const uint8_t* data, size_t length) {
  size_t i = 0;
  while (i < length) {
    if (headerHave_ < kFastHeader) {
      if (headerHave_ == 0) {
        // Look for the marker; what comes before it belongs to no packet.
        const void* m = memchr(data + i, kFastMarker, length - i);
        if (m == nullptr) {
          stats_.junk += length - i;
          return;
        }
        const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(m) - data);
        stats_.junk += at - i;
        i = at;
      }
      header_[headerHave_++] = data[i++];
      if (headerHave_ < kFastHeader) continue;
      payloadWant_ = (static_cast<size_t>(header_[2]) << 8) | header_[3];
      if (payloadWant_ > kMaxFastPayload) {
        // Not a packet: search again from the byte after this marker.
        ++stats_.oversize;
        ++stats_.junk;
        headerHave_ = 0;
        uint8_t rest[kFastHeader - 1];
        memcpy(rest, header_ + 1, sizeof rest);
        FeedFast(rest, sizeof rest);
        continue;
      }
      if (payloadWant_ == 0) {
        ++stats_.aborted;
        headerHave_ = 0;
        continue;
      }
      have_ = 0;
    }
    const size_t left = length - i;
    if (have_ == 0 && left >= payloadWant_) {
      // The whole payload is here: hand it on where it lies.
      ++stats_.frames;
      headerHave_ = 0;
      const size_t n = payloadWant_;
      payloadWant_ = 0;
      sink_->OnFrame(data + i, n);
      i += n;
      continue;
    }
    const size_t take = left < payloadWant_ - have_ ? left : payloadWant_ - have_;
    memcpy(buffer_ + have_, data + i, take);
    have_ += take;
    i += take;
    if (have_ == payloadWant_) {
      ++stats_.frames;
      headerHave_ = 0;
      payloadWant_ = 0;
      const size_t n = have_;
      have_ = 0;
      sink_->OnFrame(buffer_, n);
    }
  }
}

}  // namespace ppp
}  // namespace vemto_platform
