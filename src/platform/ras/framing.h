// The two framings of the dialer's PPP byte stream: encoders and stream deframers.
//
// HDLC-like framing (RFC 1662): 0x7E flag, 0x7D escape of the flag, the escape and the control
// characters the peer's ACCM names, and a 16-bit FCS over the unstuffed frame. Fast framing:
// 0xB7, a zero byte, the payload's length (16-bit big-endian, at most kMaxFastPayload), then the
// payload, which is the frame body HDLC would carry between its flags, unstuffed and without FCS.
//
// A frame body is what both framings carry: [FF 03] protocol (1 or 2 bytes) information.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ras/ppp.h"

namespace vemto_platform {
namespace ppp {

constexpr uint8_t kHdlcFlag = 0x7E;
constexpr uint8_t kHdlcEscape = 0x7D;
constexpr uint8_t kFastMarker = 0xB7;
constexpr size_t kFastHeader = 4;
constexpr uint16_t kFcsInit = 0xFFFF;
constexpr uint16_t kFcsGood = 0xF0B8;

// FCS-16 of RFC 1662 carried on from `fcs` over the bytes.
uint16_t Fcs16(uint16_t fcs, const uint8_t* data, size_t length);

// Bytes an HDLC frame of a body of `length` bytes may take at most (every byte and the FCS
// escaped, two flags).
constexpr size_t HdlcEncodedMax(size_t length) { return 2 * (length + 2) + 2; }

// Writes one HDLC frame whose body is head followed by payload (either may be empty), escaping
// the control characters of `accm`. `out` must hold HdlcEncodedMax(headLength + payloadLength)
// bytes. Returns the bytes written.
size_t HdlcEncode(const uint8_t* head, size_t headLength, const uint8_t* payload, size_t payloadLength,
                  uint32_t accm, uint8_t* out);

// Writes the 4-byte fast-framing header of a payload of `length` bytes (<= kMaxFastPayload).
void FastHeader(size_t length, uint8_t* out);

// Receives frame bodies from a deframer. The bytes stay valid only during the call.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void OnFrame(const uint8_t* body, size_t length) = 0;
};

struct DeframerStats {
  uint64_t frames = 0;    // bodies handed on
  uint64_t badFcs = 0;    // HDLC frames whose FCS did not check, or too short to hold one
  uint64_t oversize = 0;  // HDLC frames over kMaxHdlcFrame; fast lengths over kMaxFastPayload
  uint64_t aborted = 0;   // HDLC frames ended by 7D 7E, or empty fast packets
  uint64_t junk = 0;      // bytes outside any frame (fast framing's bytes before a marker)
};

// Cuts a byte stream, arriving in pieces cut anywhere, into frame bodies. Nothing is buffered
// beyond one frame's limit; a body that arrives whole inside one fast-framing piece is handed
// on in place.
class Deframer {
 public:
  // `sink` must outlive the deframer.
  Deframer(Framing framing, FrameSink* sink) : framing_(framing), sink_(sink) {}
  Deframer(const Deframer&) = delete;
  Deframer& operator=(const Deframer&) = delete;

  void Feed(const uint8_t* data, size_t length);
  // Forgets a partial frame.
  void Reset();

  Framing framing() const { return framing_; }
  const DeframerStats& stats() const { return stats_; }

 private:
  void FeedHdlc(const uint8_t* data, size_t length);
  void FeedFast(const uint8_t* data, size_t length);
  void EndHdlcFrame();

  enum class HdlcState { kHunt, kFrame, kEscaped, kOverflow };

  Framing framing_;
  FrameSink* sink_;
  DeframerStats stats_;
  HdlcState hdlc_ = HdlcState::kHunt;
  uint8_t header_[kFastHeader] = {};
  size_t headerHave_ = 0;  // fast: header bytes held
  size_t payloadWant_ = 0;  // fast: payload length of the packet being read
  size_t have_ = 0;         // bytes in buffer_
  uint8_t buffer_[kMaxHdlcFrame];
};

}  // namespace ppp
}  // namespace vemto_platform
