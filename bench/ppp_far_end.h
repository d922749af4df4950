// Benchmarks only: the far end of a dialled link's PPP, written from framing.h's encoders and
// deframer and nothing of the engine's automaton. It frames packets, sorts what arrives into IP
// packets (handed to OnIpPacket) and control packets, and negotiates: LCP with no options of its
// own but ACCM 0 in HDLC framing, every option of the link's acked; IPCP as `local`, naking an
// address of 0 with `peer` and rejecting every other option; LCP Echo-Requests answered. The
// caller moves the bytes (a socket, a TLS connection).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "platform/ras/framing.h"

namespace bench {

namespace ppp = vemto_platform::ppp;

using ppp::kProtoIpcp;
using ppp::kProtoLcp;

class PppFarEnd : public ppp::FrameSink {
 public:
  // Addresses as four bytes in network order.
  PppFarEnd(ppp::Framing framing, const uint8_t local[4], const uint8_t peer[4])
      : framing_(framing), deframer_(framing, this) {
    memcpy(local_, local, 4);
    memcpy(peer_, peer, 4);
  }

  ppp::Framing framing() const { return framing_; }
  bool negotiated() const { return lcpAcked_ && lcpAcking_ && ipcpAcked_ && ipcpAcking_; }

  void Feed(const uint8_t* data, size_t length) { deframer_.Feed(data, length); }

  // Bytes one frame of a packet of `length` bytes may take at most.
  size_t FrameMax(size_t length) const {
    return framing_ == ppp::Framing::kFast ? ppp::kFastHeader + 4 + length : ppp::HdlcEncodedMax(4 + length);
  }
  // Writes one frame of `protocol` (uncompressed fields, which every receiver takes), escaped
  // with the ACCM the link asked for, to `out`, which holds FrameMax(length); returns its bytes.
  size_t FrameInto(uint16_t protocol, const uint8_t* packet, size_t length, uint8_t* out) const {
    const uint8_t head[4] = {0xFF, 0x03, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)};
    if (framing_ == ppp::Framing::kHdlc) return ppp::HdlcEncode(head, 4, packet, length, linkAccm_, out);
    ppp::FastHeader(4 + length, out);
    memcpy(out + ppp::kFastHeader, head, 4);
    memcpy(out + ppp::kFastHeader + 4, packet, length);
    return ppp::kFastHeader + 4 + length;
  }
  // The same appended to `out`.
  void Frame(uint16_t protocol, const uint8_t* packet, size_t length, std::vector<uint8_t>* out) const {
    const size_t at = out->size();
    out->resize(at + FrameMax(length));
    out->resize(at + FrameInto(protocol, packet, length, out->data() + at));
  }

  // The first LCP Configure-Request.
  void Start(std::vector<uint8_t>* out) {
    const std::vector<uint8_t> accm = {2, 6, 0, 0, 0, 0};
    Control(kProtoLcp, 1, 1, framing_ == ppp::Framing::kHdlc ? accm : std::vector<uint8_t>(), out);
  }

  // Answers the control packets that came; true while any did.
  bool Answer(std::vector<uint8_t>* out) {
    const bool any = !control_.empty();
    while (!control_.empty()) {
      std::pair<uint16_t, std::vector<uint8_t>> c = std::move(control_.front());
      control_.pop_front();
      Handle(c.first, c.second, out);
    }
    return any;
  }

  void OnFrame(const uint8_t* body, size_t length) override {
    size_t at = 0;
    if (length >= 2 && body[0] == 0xFF && body[1] == 0x03) at = 2;
    if (at >= length) return;
    uint16_t protocol = body[at];
    if (protocol & 1) {
      at += 1;
    } else {
      if (at + 2 > length) return;
      protocol = static_cast<uint16_t>(protocol << 8 | body[at + 1]);
      at += 2;
    }
    if (protocol == ppp::kProtoIpv4 || protocol == ppp::kProtoIpv6) {
      OnIpPacket(body + at, length - at);
      return;
    }
    control_.emplace_back(protocol, std::vector<uint8_t>(body + at, body + length));
  }

 protected:
  virtual void OnIpPacket(const uint8_t* packet, size_t length) = 0;

 private:
  void Control(uint16_t protocol, uint8_t code, uint8_t id, const std::vector<uint8_t>& data,
               std::vector<uint8_t>* out) const {
    std::vector<uint8_t> packet = {code, id, static_cast<uint8_t>((data.size() + 4) >> 8),
                                   static_cast<uint8_t>(data.size() + 4)};
    packet.insert(packet.end(), data.begin(), data.end());
    Frame(protocol, packet.data(), packet.size(), out);
  }

  void Handle(uint16_t protocol, const std::vector<uint8_t>& p, std::vector<uint8_t>* out) {
    if (p.size() < 4) return;
    const uint8_t code = p[0], id = p[1];
    std::vector<uint8_t> data(p.begin() + 4, p.end());
    if (protocol == kProtoLcp && code == 1) {
      uint32_t accm = 0xFFFFFFFFu;  // RFC 1662's default until the link names one
      for (size_t i = 0; i + 2 <= data.size() && data[i + 1] >= 2 && i + data[i + 1] <= data.size(); i += data[i + 1])
        if (data[i] == 2 && data[i + 1] == 6)
          accm = static_cast<uint32_t>(data[i + 2]) << 24 | data[i + 3] << 16 | data[i + 4] << 8 | data[i + 5];
      Control(kProtoLcp, 2, id, data, out);
      linkAccm_ = accm;
      lcpAcking_ = true;
    } else if (protocol == kProtoLcp && code == 2) {
      lcpAcked_ = true;
    } else if (protocol == kProtoLcp && code == 9 && data.size() >= 4) {
      data[0] = data[1] = data[2] = data[3] = 0;  // no magic number of ours
      Control(kProtoLcp, 10, id, data, out);
    } else if (protocol == kProtoIpcp && code == 1) {
      std::vector<uint8_t> nak, reject;
      for (size_t i = 0; i + 2 <= data.size() && data[i + 1] >= 2 && i + data[i + 1] <= data.size(); i += data[i + 1]) {
        if (data[i] == 3 && data[i + 1] == 6) {
          if (data[i + 2] == 0 && data[i + 3] == 0 && data[i + 4] == 0 && data[i + 5] == 0)
            nak.insert(nak.end(), {3, 6, peer_[0], peer_[1], peer_[2], peer_[3]});
        } else {
          reject.insert(reject.end(), data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + data[i + 1]));
        }
      }
      if (!reject.empty()) {
        Control(kProtoIpcp, 4, id, reject, out);
      } else if (!nak.empty()) {
        Control(kProtoIpcp, 3, id, nak, out);
      } else {
        Control(kProtoIpcp, 2, id, data, out);
        ipcpAcking_ = true;
      }
    } else if (protocol == kProtoIpcp && code == 2) {
      ipcpAcked_ = true;
    }
    if (lcpAcked_ && lcpAcking_ && !ipcpStarted_) {
      Control(kProtoIpcp, 1, 1, {3, 6, local_[0], local_[1], local_[2], local_[3]}, out);
      ipcpStarted_ = true;
    }
  }

  ppp::Framing framing_;
  ppp::Deframer deframer_;
  uint8_t local_[4];
  uint8_t peer_[4];
  uint32_t linkAccm_ = 0xFFFFFFFFu;
  std::deque<std::pair<uint16_t, std::vector<uint8_t>>> control_;
  bool lcpAcked_ = false, lcpAcking_ = false, ipcpStarted_ = false, ipcpAcked_ = false, ipcpAcking_ = false;
};

}  // namespace bench
