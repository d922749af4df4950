// The Twyne frame header (message id and payload length, 32 bits each, big-endian on the
// wire), its incremental parser, and the message ids.
#pragma once

#include "base/cstring.h"
#include "base/frame_base.h"
#include "base/xbuf.h"
#include "platform/types.h"

// The top byte names the id's class: 0x01 session, 0x02 byte stream, 0x03 compression,
// 0x0F test filters.
enum twyne_msgid : DWORD {
  TWYNE_MSG_NONE = 0x00000000,
  TWYNE_HAND_NONE = 0x01010000,
  TWYNE_HAND_ERROR = 0x01010001,
  TWYNE_HAND_OFFER = 0x01010002,
  TWYNE_HAND_REPLY = 0x01010003,
  TWYNE_MSG_FIN = 0x01020001,
  TWYNE_MSG_SYN = 0x01020002,
  TWYNE_MSG_SYNACK = 0x01020003,
  TWYNE_MSG_REUSE = 0x01020004,
  TWYNE_DATA_NONE = 0x01030000,
  TWYNE_DATA = 0x010300F0,
  BYTESTREAM_NONE = 0x02000000,
  BYTESTREAM_DATA = 0x02000001,
  COMPRESSION_NONE = 0x03000000,
  COMPRESSION_NULL_CODEC = 0x03010020,
  COMPRESSION_LZO_CODEC = 0x03010021,
  COMPRESSION_DEFLATE_CODEC = 0x03010022,
  COMPRESSION_BZIP2_CODEC = 0x03010023,
  COMPRESSION_BZIP2_CODEC_NULL = 0x03010024,
  TEST_NONE = 0x0F000000,
  TEST_ECHO_FILTER = 0x0F000001,
  TEST_DECAPSULATE_FILTER = 0x0F000002,
};

// The id's name, or null for an id without one.
LPCWSTR twyneMsgIdName(DWORD id);

class UFrameHeader : public UFrameHeaderBase<twyne_msgid> {
 public:
  static constexpr int kWireSize = 8;
  // The longest payload a received header may announce. Frames are assembled in memory before
  // they are decoded, so an unbounded length would let a peer make a session buffer up to
  // 4 GB. The largest frame this system sends is a data frame around one codec frame of at
  // most 65,535 application bytes (65,555 bytes with its headers); a block-coded LZO frame
  // from the peer holds at most 131,071 bytes. 1 MB leaves a wide margin over both.
  static constexpr DWORD kMaxLength = 0x100000;

  UFrameHeader() : m_msgId(TWYNE_MSG_NONE), m_length(0), m_ready(false), m_count(0) {}
  ~UFrameHeader() override {}

  DWORD getLength() const override { return m_length; }
  void setLength(DWORD length) override { m_length = length; }
  twyne_msgid getMsgId() const override { return static_cast<twyne_msgid>(m_msgId); }
  void setMsgId(twyne_msgid id) override { m_msgId = id; }
  // Collects the 8 header bytes across calls; returns the ready flag. A complete header that
  // announces more than kMaxLength bytes throws, and keeps throwing on every later call: the
  // stream cannot be read past it.
  bool parse(UAutoRefPtr<UXBuf>& buffer) override;
  void serialize(UAutoRefPtr<UXBuf>& out) const override;
  // The 8 bytes of the wire form.
  void toWire(BYTE out[kWireSize]) const;
  bool clear() override {
    m_msgId = TWYNE_MSG_NONE;
    m_length = 0;
    m_ready = false;
    m_count = 0;
    return true;
  }
  bool isReady() const override { return m_ready; }
  void setReady(bool ready) override { m_ready = ready; }

  // "type=<name>, length=<n>" for the log.
  void toString(CString& out) const;

  LONG getParsedCount() const { return m_count; }

 private:
  // While parsing, the two fields are the receive area: bytes land here in wire order and
  // are turned to host order once all 8 are in.
  union {
    struct {
      DWORD m_msgId;
      DWORD m_length;
    };
    BYTE m_wire[kWireSize];
  };
  bool m_ready;
  LONG m_count;
};

typedef UFrameBase<UFrameHeader, twyne_msgid> UFrame;
