/*
 * Reads and writes the handshake payload as a sequence of {type, length, value} entries. For
 * sending, buildEntries turns the fields into a list of entry objects once, and both write and
 * toString walk that list through a visitor. parse starts from reset, then checks each entry
 * against the payload bounds and its type's minimum length before reading it. It updates only some
 * fields, but appends an entry object for every known type except the four skipped ones, so a
 * parsed message writes and prints what it received. Failures throw UException with the offending
 * number in the message text.
 */
#include "twyne/handshake_msg.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/message_format.h"
#include "platform/sync.h"
#include "twyne/codec_set.h"

namespace {

// Formats the number as unsigned decimal and passes it as a string argument. For example, a length
// of 11 gives "EXCEPTION - input buffer too small, 11". Marked noreturn so callers need no path
// after it.
[[noreturn]] void throwWithNumber(LPCWSTR function, LPCWSTR text, DWORD number) {
  CString value;
  value.Format(u"%u", number);
  U_THROW(function, u"EXCEPTION - %s, %s", text, static_cast<LPCWSTR>(value));
}

// Refuses an entry whose value is shorter than its type needs.
void requireLength(LPCWSTR function, DWORD length, DWORD needed) {
  // Longer values pass this check; callers then read only the first needed bytes of the value.
  if (length < needed) throwWithNumber(function, u"input buffer too small", length);
}

BYTE TunnelTypeToBYTE(int type) {
  // Only values above 255 are refused. 256 throws, while 255 is written as the byte 0xFF.
  if (type > 255) U_THROW(u"Twyne::TunnelTypeToBYTE()", u"EXCEPTION - %s", u"TUNNEL_TYPE value is greater than 255");
  return static_cast<BYTE>(type);
}

// Codec entries and the codec-set bit each stands for, in the order they are written.
struct CodecEntry {
  DWORD bit;
  UTwyneHandshakeMsg::ENTRY_TYPE type;
};
// This order sets the order of codec entries on the wire (NULL, Deflate, LZO, BZIP2). parse uses
// the same table to map a received codec type back to its bit.
const CodecEntry kCodecEntries[] = {
    {TWYNE_CODEC_NULL, UTwyneHandshakeMsg::CODEC_NULL},
    {TWYNE_CODEC_DEFLATE, UTwyneHandshakeMsg::CODEC_DEFLATE},
    {TWYNE_CODEC_LZO, UTwyneHandshakeMsg::CODEC_LZO},
    {TWYNE_CODEC_BZIP2, UTwyneHandshakeMsg::CODEC_BZIP2},
};

// The default branch builds a BZIP2 entry. Both callers pass only the four codec types:
// buildEntries takes them from kCodecEntries, and parse from its four codec case labels.
UTwyneHandshakeMsg::Entry* newCodecEntry(UTwyneHandshakeMsg::ENTRY_TYPE type) {
  switch (type) {
    case UTwyneHandshakeMsg::CODEC_NULL: return new UTwyneHandshakeMsg::UCompressCodecNull();
    case UTwyneHandshakeMsg::CODEC_LZO: return new UTwyneHandshakeMsg::UCompressCodecLZO();
    case UTwyneHandshakeMsg::CODEC_DEFLATE: return new UTwyneHandshakeMsg::UCompressCodecDeflate();
    default: return new UTwyneHandshakeMsg::UCompressCodecBZIP2();
  }
}

// Owned before the list grows, so a failing growth frees the entry.
void add(std::vector<std::unique_ptr<UTwyneHandshakeMsg::Entry>>& entries, UTwyneHandshakeMsg::Entry* entry) {
  std::unique_ptr<UTwyneHandshakeMsg::Entry> owned(entry);
  entries.push_back(std::move(owned));
}

}  // namespace

// checkedValue runs before the base is constructed, so a bad value throws out of the
// new-expression and the object is never created or appended.
UTwyneHandshakeMsg::UTunnelType::UTunnelType(const BYTE* value, DWORD length)
    : UTunnelType(checkedValue(value, length)) {}

// Example: a length of 2 throws "wrong data length, 2", and a value byte of 2 throws "unknown
// tunnel type, 2".
BYTE UTwyneHandshakeMsg::UTunnelType::checkedValue(const BYTE* value, DWORD length) {
  if (length != 1) throwWithNumber(u"UTunnelType::UTunnelType", u"wrong data length", length);
  const BYTE type = value[0];
  if (type != 0 && type != 1 && type != 3 && type != 4)
    throwWithNumber(u"UTunnelType::UTunnelType", u"unknown tunnel type", type);
  return type;
}

// USyncCap has only a value constructor, so it must be initialized here; reset then sets every
// other field.
UTwyneHandshakeMsg::UTwyneHandshakeMsg() : m_synCapabilities(kDefaultSynCapabilities) { reset(); }

UTwyneHandshakeMsg::~UTwyneHandshakeMsg() {}

// Clearing the entries is what lets buildEntries build again. Because parse calls this first,
// values set before a parse never mix with received ones.
void UTwyneHandshakeMsg::reset() {
  m_entries.clear();
  m_tunnelType = kDefaultTunnelType;
  std::memset(m_peerUUID, 0, sizeof m_peerUUID);
  m_codecFlags = 0;
  m_connectionReuse = 0;
  m_version = kDefaultVersion;
  m_synCapabilities.setValue(kDefaultSynCapabilities);
}

void UTwyneHandshakeMsg::setPeerUUID(const BYTE uuid[kPeerUUIDLength]) {
  std::memcpy(m_peerUUID, uuid, kPeerUUIDLength);
}

void UTwyneHandshakeMsg::buildEntries() {
  // Once entries exist, setter changes no longer reach write or toString, and a second write
  // repeats the same tunnel id.
  if (!m_entries.empty()) return;
  // Converted before any entry is made, so a throw here leaves m_entries empty.
  const BYTE tunnelType = TunnelTypeToBYTE(m_tunnelType);
  // A fresh id per build: 8 zero bytes, then the tick count plus this object's address, so two
  // sessions started in the same tick still differ.
  BYTE tunnelId[kTunnelIdLength] = {};
  const DWORD idValue = GetTickCount() + static_cast<DWORD>(reinterpret_cast<uintptr_t>(this));
  // The 32-bit value is stored big-endian in bytes 8 to 11 of the id.
  tunnelId[8] = static_cast<BYTE>(idValue >> 24);
  tunnelId[9] = static_cast<BYTE>(idValue >> 16);
  tunnelId[10] = static_cast<BYTE>(idValue >> 8);
  tunnelId[11] = static_cast<BYTE>(idValue);

  // Entries are built in a local vector and swapped in at the end, so a throw partway through
  // leaves m_entries as it was.
  std::vector<std::unique_ptr<Entry>> entries;
  add(entries, new UTunnelVersion(m_version));
  add(entries, new UTunnelType(tunnelType));
  add(entries, new UTunnelId(tunnelId));
  add(entries, new UPeerUUID(m_peerUUID));
  add(entries, new UConnectionReuse(m_connectionReuse != 0));
  for (const CodecEntry& codec : kCodecEntries) {
    if (m_codecFlags & codec.bit) add(entries, newCodecEntry(codec.type));
  }
  add(entries, new USyncCap(m_synCapabilities.getValue()));
  m_entries.swap(entries);
}

void UTwyneHandshakeMsg::write(UByteBuffer& out) {
  buildEntries();
  UTypeVisitorToBuffer<unsigned char, ENTRY_TYPE> visitor(out);
  for (const auto& entry : m_entries) entry->accept(visitor);
}

// Appends to out and does not clear it, so a prefix already in out stays in front.
void UTwyneHandshakeMsg::toString(CString& out) {
  buildEntries();
  out += u"TWYNE HANDSHAKE\n";
  UTypeVisitorToString<ENTRY_TYPE> visitor(out);
  for (const auto& entry : m_entries) entry->accept(visitor);
}

DWORD UTwyneHandshakeMsg::parse(const BYTE* bytes, DWORD size) {
  // reset runs first, so codec flags or a version set before the call are dropped and parsing
  // starts from the defaults.
  reset();
  // A null pointer with size 0 is accepted: the loop does not run and 0 is returned.
  if (size > 0 && !bytes) U_THROW(u"UTwyneHandshakeMsg::parse()", u"EXCEPTION - %s", u"input buffer is NULL");
  DWORD p = 0;
  while (p < size) {
    // The entry's type and length, and then its whole value, must lie within the payload.
    if (size - p < 2 || bytes[p + 1] > size - p - 2) {
      U_THROW(u"UTwyneHandshakeMsg::parse()", u"EXCEPTION - %s, %u, %u", u"entry runs past the end of the message", p,
              size);
    }
    const BYTE type = bytes[p];
    const DWORD length = bytes[p + 1];
    const BYTE* value = bytes + p + 2;
    switch (type) {
      case TUNNEL_VERSION:
        requireLength(u"UTunnelVersion::UTunnelVersion()", length, 1);
        m_version = value[0];
        add(m_entries, new UTunnelVersion(m_version));
        break;
      case TUNNEL_ID:
        requireLength(u"UTunnelId::UTunnelId()", length, kTunnelIdLength);
        add(m_entries, new UTunnelId(value));
        break;
      case PEER_UUID:
        requireLength(u"UPeerUUID::UPeerUUID()", length, kPeerUUIDLength);
        add(m_entries, new UPeerUUID(value));
        break;
      case CONNECTION_REUSE:
        requireLength(u"UConnectionReuse::UConnectionReuse()", length, 1);
        // Any value byte other than 1 means no reuse.
        m_connectionReuse = value[0] == 1 ? 1 : 0;
        add(m_entries, new UConnectionReuse(m_connectionReuse != 0));
        break;
      // Tunnel type, tunnel id and peer UUID are appended as entries only; the fields keep their
      // reset values.
      case TUNNEL_TYPE: add(m_entries, new UTunnelType(value, length)); break;
      case CODEC_NULL:
      case CODEC_LZO:
      case CODEC_DEFLATE:
      case CODEC_BZIP2:
        // Presence is the offer; the value is not read.
        for (const CodecEntry& codec : kCodecEntries) {
          // One entry of a codec type sets its bit, whatever the entry's length.
          if (codec.type == type) m_codecFlags |= codec.bit;
        }
        add(m_entries, newCodecEntry(static_cast<ENTRY_TYPE>(type)));
        break;
      case 0x30:
      case 0x34:
      case 0x35:
      // These four types are skipped with no entry and no log line.
      case 0x36: break;
      case SYNC_CAP:
        requireLength(u"USyncCap::USyncCap()", length, 4);
        // Big-endian: the bytes 0, 0, 1, 0 give 256; any bytes after the fourth are ignored.
        m_synCapabilities.setValue(static_cast<DWORD>(value[0]) << 24 | static_cast<DWORD>(value[1]) << 16 |
                                   static_cast<DWORD>(value[2]) << 8 | value[3]);
        add(m_entries, new USyncCap(m_synCapabilities.getValue()));
        break;
      default:
        // Unknown types add no entry; the loop steps past them by their declared length.
        U_LOG(U_LOG_WARNING, u"UTwyneHandshakeMsg::parse()",
              formatMessage(u"%1, %2", u"unknown handshake parameter", static_cast<unsigned int>(type)));
        break;
    }
    // The bound check above keeps p within size, so a complete walk returns exactly size.
    p += 2 + length;
  }
  return p;
}
