// The messages that open and close one tunnelled connection: SYN (versions 1 and 2), SYN-ACK
// and FIN.
//
// SYN body, 45 bytes: version, IP ToS, flags, options (bit 0: use source IP), protocol,
// destination address (16 bytes, IPv4 carried IPv4-mapped), destination port, 2 zero bytes,
// source address, source port, 2 zero bytes. Version 1 sends the ports least significant byte
// first, version 2 most significant first and adds a 2-byte big-endian length of the entries
// that follow ({type: 1 byte, length: 2 bytes big-endian, value}; only the resource id).
#pragma once

#include <memory>

#include "twyne/twyne_msg.h"
#include "twyne/twyne_params.h"

// The fields of a SYN body, ports in host order.
struct twyne_syn {
  static constexpr BYTE kVersion = 1;
  static constexpr DWORD kWireSize = 45;
  static constexpr bool kBigEndianPorts = false;

  BYTE version;
  BYTE ipTos;
  BYTE flags;
  BYTE options;
  BYTE protocol;
  BYTE dstAddr[16];
  WORD dstPort;
  BYTE srcAddr[16];
  WORD srcPort;
};

struct twyne_syn_v2 : twyne_syn {
  static constexpr BYTE kVersion = 2;
  static constexpr DWORD kWireSize = 47;
  static constexpr bool kBigEndianPorts = true;

  WORD entriesLength;
};

// What the SYNs of both versions share: the fields, their defaults, the parser and the text.
class UTwyneSYNMsg : public UTwyneMsgBase {
 public:
  // Flag bits; bits 0 to 2 hold the link QoS value.
  static constexpr BYTE FLAG_LINK_QOS_MASK = 0x07;
  static constexpr BYTE FLAG_CONNECTION_REUSE = 0x08;
  static constexpr BYTE FLAG_USE_DEST = 0x10;
  static constexpr BYTE FLAG_USE_IP_TOS = 0x20;
  static constexpr BYTE FLAG_USE_LINK_QOS = 0x40;
  static constexpr BYTE FLAG_VERIFIED_ACCEPT = 0x80;
  static constexpr BYTE OPTION_USE_SRC_IP = 0x01;
  static constexpr BYTE PROTOCOL_TCP = 6;
  static constexpr WORD kDefaultDestinationPort = 3701;
  // The bytes a received SYN must hold and the parser reads: through the eleventh byte of the
  // source address. The receiver only logs a SYN, so the rest is not read back.
  static constexpr DWORD kParsedSize = 36;

  UTwyneSYNMsg(const UTwyneSYNMsg&) = delete;
  UTwyneSYNMsg& operator=(const UTwyneSYNMsg&) = delete;

  twyne_msgid getMsgId() const override { return TWYNE_MSG_SYN; }
  // Needs at least kParsedSize bytes (else throws "not enough data"); reads the first
  // kParsedSize of them, whatever the payload's length, and returns kParsedSize.
  DWORD parse(const BYTE* bytes, DWORD size) override;
  // "TWYNE SYN \n" and one line per field.
  void toString(CString& out) override;

  BYTE getVersion() const { return m_syn.version; }
  BYTE getFlags() const { return m_syn.flags; }
  void setFlags(BYTE flags) { m_syn.flags = flags; }
  void setConnectionReuse(bool on) { setFlag(FLAG_CONNECTION_REUSE, on); }
  void setVerifiedAccept(bool on) { setFlag(FLAG_VERIFIED_ACCEPT, on); }
  BYTE getIpTos() const { return m_syn.ipTos; }
  BYTE getProtocol() const { return m_syn.protocol; }
  // address: 16 bytes, an IPv6 address or an IPv4-mapped one.
  void setDestination(const BYTE address[16], WORD port);
  const BYTE* getDestinationAddress() const { return m_syn.dstAddr; }
  WORD getDestinationPort() const { return m_syn.dstPort; }
  const BYTE* getSourceAddress() const { return m_syn.srcAddr; }
  WORD getSourcePort() const { return m_syn.srcPort; }

 protected:
  // syn: the derived message's structure, not yet built; it is only held here.
  UTwyneSYNMsg(twyne_syn& syn, bool bigEndianPorts) : m_syn(syn), m_bigEndianPorts(bigEndianPorts) {}
  // Fills the structure with the defaults of a new SYN.
  void setDefaults(BYTE version);
  // The 45 bytes of the version 1 layout, ports in the version's byte order.
  void writeBody(UByteBuffer& out) const;

 private:
  void setFlag(BYTE flag, bool on) { m_syn.flags = static_cast<BYTE>(on ? m_syn.flags | flag : m_syn.flags & ~flag); }
  void appendPort(UByteBuffer& out, WORD port) const;

  twyne_syn& m_syn;  // the derived message's own structure
  bool m_bigEndianPorts;
};

// A SYN of one layout: twyne_syn (version 1, 45 bytes) or twyne_syn_v2 (47 bytes: the body
// and the entries length as held).
template <class T>
class UTwyneSYNMsgImpl : public UTwyneSYNMsg {
 public:
  UTwyneSYNMsgImpl() : UTwyneSYNMsg(m_body, T::kBigEndianPorts) { setDefaults(T::kVersion); }
  UTwyneSYNMsgImpl(const UTwyneSYNMsgImpl&) = delete;
  UTwyneSYNMsgImpl& operator=(const UTwyneSYNMsgImpl&) = delete;

  void write(UByteBuffer& out) override;

 protected:
  T m_body{};
};

template <>
inline void UTwyneSYNMsgImpl<twyne_syn>::write(UByteBuffer& out) {
  writeBody(out);
}

template <>
inline void UTwyneSYNMsgImpl<twyne_syn_v2>::write(UByteBuffer& out) {
  writeBody(out);
  out.appendUINT16(m_body.entriesLength);
}

// SYN version 2: the fixed part, then the resource id entry when the id is not empty.
class UTwyneSYNMsgV2 : public UTwyneSYNMsgImpl<twyne_syn_v2> {
 public:
  enum ENTRY_TYPE : BYTE { RESOURCE_ID = 0x02 };

  class UResourceID : public UStringParam<ENTRY_TYPE> {
   public:
    UResourceID() : UStringParam(RESOURCE_ID, u"ResourceId") {}
  };

  UTwyneSYNMsgV2() {}

  // The fixed part with the entries' length, then the entries. Throws when the resource id is
  // not valid text or its UTF-8 form is longer than a 16-bit length allows; nothing is
  // appended then.
  void write(UByteBuffer& out) override;
  // The SYN lines, "TLV fields Length = " with the entries length of the last write, and the
  // entries.
  void toString(CString& out) override;

  void setResourceId(const CString& id) { m_resourceId.setValue(id); }
  const CString& getResourceId() const { return m_resourceId.getValue(); }

 private:
  UResourceID m_resourceId;
};

class UTwyneSYNACKMsg : public UTwyneMsgBase {
 public:
  twyne_msgid getMsgId() const override { return TWYNE_MSG_SYNACK; }
  // No body: reads nothing.
  DWORD parse(const BYTE*, DWORD) override { return 0; }
  void write(UByteBuffer&) override {}
  void toString(CString& out) override { out += u"TWYNE SYN ACK\n"; }
};

class UTwyneFINMsg : public UTwyneMsgBase {
 public:
  twyne_msgid getMsgId() const override { return TWYNE_MSG_FIN; }
  DWORD parse(const BYTE*, DWORD) override { return 0; }
  void write(UByteBuffer&) override {}
  void toString(CString& out) override { out += u"TWYNE FIN\n"; }
};
