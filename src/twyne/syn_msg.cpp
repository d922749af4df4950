/*
 * Keeps the fields of a SYN in the twyne_syn structure each derived message owns and turns them
 * into bytes and text. setDefaults fills a new SYN. writeBody lays out the 45 fixed bytes, with
 * ports in the byte order chosen at construction, and the version 2 write adds the entries length
 * and the entries. parse reads back only the first kParsedSize bytes, and toString prints one
 * labelled line per field and flag bit.
 */
#include "twyne/syn_msg.h"

#include <cstring>

#include "base/exception.h"
#include "base/m_type_conversion.h"
#include "net/m_inet.h"

namespace {

// ::ffff:127.0.0.1 and ::ffff:0.0.0.0
const BYTE kDefaultDestination[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
const BYTE kDefaultSource[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};

// Copies the 16 bytes into an IN6_ADDR and formats it; the tests show an IPv4-mapped address
// printed as a dotted IPv4 address.
CString addressText(const BYTE* address) {
  IN6_ADDR in6;
  std::memcpy(&in6, address, 16);
  return IP6AddrToString(in6);
}

void appendLine(CString& out, LPCWSTR label, unsigned int value) {
  CString text;
  text.Format(u"%u", value);
  out += label;
  out += text;
  out += u"\n";
}

void appendLine(CString& out, LPCWSTR label, const CString& value) {
  out += label;
  out += value;
  out += u"\n";
}

}  // namespace

void UTwyneSYNMsg::setDefaults(BYTE version) {
  m_syn.version = version;
  m_syn.ipTos = 0;
  m_syn.flags = FLAG_USE_DEST;
  m_syn.options = 0;
  m_syn.protocol = PROTOCOL_TCP;
  std::memcpy(m_syn.dstAddr, kDefaultDestination, 16);
  m_syn.dstPort = kDefaultDestinationPort;
  std::memcpy(m_syn.srcAddr, kDefaultSource, 16);
  m_syn.srcPort = 0;
}

void UTwyneSYNMsg::setDestination(const BYTE address[16], WORD port) {
  std::memcpy(m_syn.dstAddr, address, 16);
  m_syn.dstPort = port;
}

void UTwyneSYNMsg::appendPort(UByteBuffer& out, WORD port) const {
  // Version 2 writes big-endian, so port 443 is 01 BB; version 1 writes the low byte first, BB 01.
  if (m_bigEndianPorts) {
    out.appendUINT16(port);
  } else {
    out.appendByte(static_cast<BYTE>(port));
    out.appendByte(static_cast<BYTE>(port >> 8));
  }
}

void UTwyneSYNMsg::writeBody(UByteBuffer& out) const {
  const BYTE head[5] = {m_syn.version, m_syn.ipTos, m_syn.flags, m_syn.options, m_syn.protocol};
  out.append(head, sizeof head);
  out.append(m_syn.dstAddr, 16);
  appendPort(out, m_syn.dstPort);
  // Two zero bytes follow each port on the wire; they are not held in the structure.
  out.appendUINT16(0);
  out.append(m_syn.srcAddr, 16);
  appendPort(out, m_syn.srcPort);
  out.appendUINT16(0);
}

DWORD UTwyneSYNMsg::parse(const BYTE* bytes, DWORD size) {
  // The check comes before any field is touched, so a short buffer leaves the message exactly as
  // it was.
  if (size < kParsedSize || !bytes) {
    CString needed;
    needed.Format(u"%u", kParsedSize);
    U_THROW(u"UTwyneSYNMsg::parse()", u"EXCEPTION - %s, %s", u"not enough data", static_cast<LPCWSTR>(needed));
  }
  m_syn.version = bytes[0];
  m_syn.ipTos = bytes[1];
  m_syn.flags = bytes[2];
  m_syn.options = bytes[3];
  m_syn.protocol = bytes[4];
  std::memcpy(m_syn.dstAddr, bytes + 5, 16);
  // Bytes 21 and 22, read in the same order as appendPort wrote them.
  m_syn.dstPort =
      m_bigEndianPorts ? static_cast<WORD>(bytes[21] << 8 | bytes[22]) : static_cast<WORD>(bytes[22] << 8 | bytes[21]);
  // Bytes 23 and 24 are reserved; 25 to 35 are the first eleven bytes of the source address.
  std::memcpy(m_syn.srcAddr, bytes + 25, kParsedSize - 25);
  // Always kParsedSize, even when a version 2 payload is 47 bytes plus entries.
  return kParsedSize;
}

void UTwyneSYNMsg::toString(CString& out) {
  out += u"TWYNE SYN \n";
  appendLine(out, u"version = ", m_syn.version);
  appendLine(out, u"IP ToS = ", m_syn.ipTos);
  appendLine(out, u"Link QoS = ", m_syn.flags & FLAG_LINK_QOS_MASK);
  appendLine(out, u"Connection reuse = ", (m_syn.flags & FLAG_CONNECTION_REUSE) ? 1u : 0u);
  appendLine(out, u"Use dest = ", (m_syn.flags & FLAG_USE_DEST) ? 1u : 0u);
  appendLine(out, u"Use IP ToS = ", (m_syn.flags & FLAG_USE_IP_TOS) ? 1u : 0u);
  appendLine(out, u"Use Link QoS = ", (m_syn.flags & FLAG_USE_LINK_QOS) ? 1u : 0u);
  appendLine(out, u"Verified Accept = ", (m_syn.flags & FLAG_VERIFIED_ACCEPT) ? 1u : 0u);
  appendLine(out, u"Use src IP = ", (m_syn.options & OPTION_USE_SRC_IP) ? 1u : 0u);
  appendLine(out, u"Client protocol = ", m_syn.protocol);
  appendLine(out, u"destination IP = ", addressText(m_syn.dstAddr));
  appendLine(out, u"destination port = ", m_syn.dstPort);
  appendLine(out, u"source IP = ", addressText(m_syn.srcAddr));
  appendLine(out, u"source port = ", m_syn.srcPort);
}

void UTwyneSYNMsgV2::write(UByteBuffer& out) {
  UByteBuffer entries;
  // An empty resource id writes no entry, so entriesLength is 0 and nothing follows the fixed
  // part.
  if (m_resourceId.getValue().GetLength() > 0) {
    UTypeVisitorToBuffer<unsigned short, ENTRY_TYPE> visitor(entries);
    m_resourceId.accept(visitor);
  }
  // The entries are built before out is touched so their length is known up front; if building or
  // narrowing them to 16 bits throws, out stays empty.
  m_body.entriesLength = UINT32ToUINT16(entries.getLength());
  UTwyneSYNMsgImpl<twyne_syn_v2>::write(out);
  out.append(entries.getData(), entries.getLength());
}

void UTwyneSYNMsgV2::toString(CString& out) {
  UTwyneSYNMsg::toString(out);
  CString length;
  // The length printed is the one set by the last write; before any write it is 0.
  length.Format(u"%d", static_cast<int>(m_body.entriesLength));
  out += u"TLV fields Length = ";
  out += length;
  out += u"\n";
  if (m_resourceId.getValue().GetLength() > 0) {
    UTypeVisitorToString<ENTRY_TYPE> visitor(out);
    m_resourceId.accept(visitor);
  }
}
