// The TLV frame header (16-bit tag, 32-bit value length, big-endian on the wire) and the
// frame that pairs it with its payload.
#pragma once

#include "base/frame_base.h"
#include "base/xbuf.h"
#include "platform/types.h"

class UTLVHeader : public UFrameHeaderBase<unsigned short> {
 public:
  static constexpr int kWireSize = 6;
  static constexpr WORD kFreshTag = 0x8000;
  // Longer frames are unusual and logged as big.
  static constexpr DWORD kBigFrameLength = 0x90000;

  UTLVHeader() : m_tag(kFreshTag), m_length(0), m_ready(false), m_collected(0) {}
  ~UTLVHeader() override {}

  DWORD getLength() const override { return m_length; }
  void setLength(DWORD length) override { m_length = length; }
  unsigned short getMsgId() const override { return m_tag; }
  void setMsgId(unsigned short tag) override { m_tag = tag; }
  // Collects the 6 header bytes across calls; returns the ready flag.
  bool parse(UAutoRefPtr<UXBuf>& buffer) override;
  void serialize(UAutoRefPtr<UXBuf>& out) const override;
  bool isReady() const override { return m_ready; }
  void setReady(bool ready) override { m_ready = ready; }

  LONG getParsedCount() const { return m_collected; }

 private:
  WORD m_tag;
  DWORD m_length;
  bool m_ready;
  LONG m_collected;
  BYTE m_wire[kWireSize];  // header bytes in wire order until all have arrived
};

typedef UFrameBase<UTLVHeader, unsigned short> UTLVFrame;
