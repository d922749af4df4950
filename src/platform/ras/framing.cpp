// The PPP framings: FCS-16, HDLC stuffing and the fast-framing header, and the deframers.
#include "platform/ras/framing.h"

#include <cstring>

namespace vemto_platform {
namespace ppp {

namespace {

// The FCS-16 tables of the polynomial x^16 + x^12 + x^5 + 1, bit-reversed (0x8408): v[0] is the
// byte-at-a-time table, v[k] the effect of a byte followed by k zero bytes, so that eight bytes
// take eight independent look-ups instead of a chain of eight.
struct FcsTables {
  uint16_t v[8][256];
  constexpr FcsTables() : v() {
    for (unsigned b = 0; b < 256; ++b) {
      unsigned x = b;
      for (int i = 0; i < 8; ++i) x = (x & 1) ? (x >> 1) ^ 0x8408 : x >> 1;
      v[0][b] = static_cast<uint16_t>(x);
    }
    for (int k = 1; k < 8; ++k)
      for (unsigned b = 0; b < 256; ++b)
        v[k][b] = static_cast<uint16_t>((v[k - 1][b] >> 8) ^ v[0][v[k - 1][b] & 0xFF]);
  }
};
constexpr FcsTables kFcs;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t x;
  memcpy(&x, p, sizeof x);
  return x;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of x is zero.
inline bool HasZeroByte(uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; }

// The bytes at the start of data[0, length) that are neither flag nor escape.
size_t PlainRun(const uint8_t* data, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint64_t x = Load64(data + i);
    if (HasZeroByte(x ^ (kOnes * kHdlcFlag)) || HasZeroByte(x ^ (kOnes * kHdlcEscape))) break;
  }
  while (i < length && data[i] != kHdlcFlag && data[i] != kHdlcEscape) ++i;
  return i;
}

// The characters the ACCM names, and the flag and the escape, as a 256-bit map.
struct EscapeMap {
  uint64_t bits[4];
  explicit EscapeMap(uint32_t accm) : bits{accm, uint64_t{1} << (kHdlcFlag - 64) | uint64_t{1} << (kHdlcEscape - 64), 0, 0} {}
  bool operator()(uint8_t b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
};

inline uint8_t* PutStuffed(uint8_t* out, uint8_t b, const EscapeMap& escape) {
  if (escape(b)) {
    *out++ = kHdlcEscape;
    *out++ = static_cast<uint8_t>(b ^ 0x20);
  } else {
    *out++ = b;
  }
  return out;
}

// Copies the bytes up to the next one to escape at once, then escapes that one.
uint8_t* PutRun(uint8_t* out, const uint8_t* data, size_t length, uint32_t accm, const EscapeMap& escape) {
  size_t i = 0;
  while (i < length) {
    size_t run;
    if (accm == 0) {
      run = PlainRun(data + i, length - i);
    } else {
      run = 0;
      while (i + run < length && !escape(data[i + run])) ++run;
    }
    if (run != 0) memcpy(out, data + i, run);
    out += run;
    i += run;
    if (i == length) break;
    *out++ = kHdlcEscape;
    *out++ = static_cast<uint8_t>(data[i++] ^ 0x20);
  }
  return out;
}

}  // namespace

uint16_t Fcs16(uint16_t fcs, const uint8_t* data, size_t length) {
  const auto& t = kFcs.v;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint8_t* p = data + i;
    const unsigned low = (fcs ^ p[0]) & 0xFF, high = ((fcs >> 8) ^ p[1]) & 0xFF;
    fcs = static_cast<uint16_t>(t[7][low] ^ t[6][high] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                t[1][p[6]] ^ t[0][p[7]]);
  }
  for (; i < length; ++i) fcs = static_cast<uint16_t>((fcs >> 8) ^ t[0][(fcs ^ data[i]) & 0xFF]);
  return fcs;
}

size_t HdlcEncode(const uint8_t* head, size_t headLength, const uint8_t* payload, size_t payloadLength,
                  uint32_t accm, uint8_t* out) {
  const EscapeMap escape(accm);
  uint8_t* p = out;
  *p++ = kHdlcFlag;
  uint16_t fcs = Fcs16(Fcs16(kFcsInit, head, headLength), payload, payloadLength);
  p = PutRun(p, head, headLength, accm, escape);
  p = PutRun(p, payload, payloadLength, accm, escape);
  fcs = static_cast<uint16_t>(~fcs);
  p = PutStuffed(p, static_cast<uint8_t>(fcs & 0xFF), escape);
  p = PutStuffed(p, static_cast<uint8_t>(fcs >> 8), escape);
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
    if (hdlc_ == HdlcState::kHunt || hdlc_ == HdlcState::kOverflow) {
      // Nothing counts until the next flag.
      const void* flag = memchr(data + i, kHdlcFlag, length - i);
      if (flag == nullptr) return;
      i = static_cast<size_t>(static_cast<const uint8_t*>(flag) - data);
    } else if (hdlc_ == HdlcState::kFrame) {
      // The bytes up to the next flag or escape go in at once.
      const size_t run = PlainRun(data + i, length - i);
      if (run > sizeof buffer_ - have_) {
        // No closing flag within the limit: drop what came and skip to the next flag.
        ++stats_.oversize;
        have_ = 0;
        hdlc_ = HdlcState::kOverflow;
        i += run - 1;
        continue;
      }
      memcpy(buffer_ + have_, data + i, run);
      have_ += run;
      i += run;
      if (i == length) return;
    }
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
