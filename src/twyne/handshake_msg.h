// UTwyneHandshakeMsg: the first message of a session, the client's offer and the server's
// reply alike. A list of typed entries, each {type: 1 byte, length: 1 byte, value}: protocol
// version, tunnel type, tunnel id, peer UUID, connection reuse, one entry per offered codec,
// and the SYN capabilities.
#pragma once

#include <memory>
#include <vector>

#include "twyne/twyne_msg.h"
#include "twyne/twyne_params.h"

class UTwyneHandshakeMsg : public UTwyneMsgBase {
 public:
  enum ENTRY_TYPE : BYTE {
    TUNNEL_VERSION = 0x01,
    TUNNEL_ID = 0x02,
    PEER_UUID = 0x03,
    CONNECTION_REUSE = 0x04,
    TUNNEL_TYPE = 0x05,
    CODEC_NULL = 0x20,
    CODEC_LZO = 0x21,
    CODEC_DEFLATE = 0x22,
    CODEC_BZIP2 = 0x23,
    SYNC_CAP = 0x37,
  };

  static constexpr int kDefaultTunnelType = 4;
  static constexpr BYTE kDefaultVersion = 3;
  static constexpr DWORD kDefaultSynCapabilities = 3;
  // SYN capability: a SYN version 2 may carry the resource id.
  static constexpr DWORD kSynCapResourceId = 0x2;
  static constexpr DWORD kTunnelIdLength = 12;
  static constexpr DWORD kPeerUUIDLength = 16;

  typedef UParamBase<ENTRY_TYPE> Entry;

  class UTunnelVersion : public UByteParam<ENTRY_TYPE> {
   public:
    explicit UTunnelVersion(BYTE value) : UByteParam(TUNNEL_VERSION, u"Tunnel Version", value) {}
  };
  class UTunnelId : public UByteArrayParam<ENTRY_TYPE, kTunnelIdLength> {
   public:
    explicit UTunnelId(const BYTE* value) : UByteArrayParam(TUNNEL_ID, u"Tunnel ID", value) {}
  };
  class UPeerUUID : public UByteArrayParam<ENTRY_TYPE, kPeerUUIDLength> {
   public:
    explicit UPeerUUID(const BYTE* value) : UByteArrayParam(PEER_UUID, u"Peer UUID", value) {}
  };
  class UConnectionReuse : public UBooleanParam<ENTRY_TYPE> {
   public:
    explicit UConnectionReuse(bool value) : UBooleanParam(CONNECTION_REUSE, u"Connection reuse", value) {}
  };
  class UTunnelType : public UByteParam<ENTRY_TYPE> {
   public:
    explicit UTunnelType(BYTE value) : UByteParam(TUNNEL_TYPE, u"Tunnel type", value) {}
    // As received: exactly one byte, one of the types 0, 1, 3 and 4; anything else throws.
    UTunnelType(const BYTE* value, DWORD length);

   private:
    static BYTE checkedValue(const BYTE* value, DWORD length);
  };
  class UCompressCodecNull : public UBooleanParam<ENTRY_TYPE> {
   public:
    UCompressCodecNull() : UBooleanParam(CODEC_NULL, u"NULL codec", true) {}
  };
  class UCompressCodecLZO : public UBooleanParam<ENTRY_TYPE> {
   public:
    UCompressCodecLZO() : UBooleanParam(CODEC_LZO, u"LZO codec", true) {}
  };
  class UCompressCodecDeflate : public UBooleanParam<ENTRY_TYPE> {
   public:
    UCompressCodecDeflate() : UBooleanParam(CODEC_DEFLATE, u"Deflate codec", true) {}
  };
  class UCompressCodecBZIP2 : public UBooleanParam<ENTRY_TYPE> {
   public:
    UCompressCodecBZIP2() : UBooleanParam(CODEC_BZIP2, u"BZIP2 codec", true) {}
  };
  class USyncCap : public UUINT32Param<ENTRY_TYPE> {
   public:
    explicit USyncCap(DWORD value) : UUINT32Param(SYNC_CAP, u"SYN Message capabilities", value) {}
  };

  UTwyneHandshakeMsg();
  ~UTwyneHandshakeMsg() override;
  UTwyneHandshakeMsg(const UTwyneHandshakeMsg&) = delete;
  UTwyneHandshakeMsg& operator=(const UTwyneHandshakeMsg&) = delete;

  // The offer's id; the sender frames a reply as TWYNE_HAND_REPLY itself.
  twyne_msgid getMsgId() const override { return TWYNE_HAND_OFFER; }
  // Resets the fields to their defaults and reads the entries, keeping them in the received
  // order. Returns the bytes walked (size, for a well-formed payload). An entry that runs past
  // size, or whose length is too short for its type, throws UException before its value is
  // read; the entries read before it stay. Unknown entry types are logged and skipped.
  DWORD parse(const BYTE* bytes, DWORD size) override;
  // Builds the entries from the fields when there are none yet, then writes them.
  void write(UByteBuffer& out) override;
  // "TWYNE HANDSHAKE\n" and one line per entry (built from the fields when there are none).
  void toString(CString& out) override;

  // Replaces nothing once entries exist: a parsed message keeps what it received. Throws when
  // the tunnel type does not fit one byte, before anything is appended.
  void buildEntries();

  int getTunnelType() const { return m_tunnelType; }
  void setTunnelType(int type) { m_tunnelType = type; }
  const BYTE* getPeerUUID() const { return m_peerUUID; }
  void setPeerUUID(const BYTE uuid[kPeerUUIDLength]);
  // Codec-set bits: TWYNE_CODEC_NULL, _DEFLATE, _LZO, _BZIP2 (twyne/codec_set.h).
  DWORD getCodecFlags() const { return m_codecFlags; }
  void setCodecFlags(DWORD flags) { m_codecFlags = flags; }
  bool getConnectionReuse() const { return m_connectionReuse != 0; }
  void setConnectionReuse(bool reuse) { m_connectionReuse = reuse ? 1 : 0; }
  BYTE getVersion() const { return m_version; }
  void setVersion(BYTE version) { m_version = version; }
  DWORD getSynCapabilities() const { return m_synCapabilities.getValue(); }
  void setSynCapabilities(DWORD capabilities) { m_synCapabilities.setValue(capabilities); }

  int getEntryCount() const { return static_cast<int>(m_entries.size()); }
  const Entry& getEntry(int index) const { return *m_entries[static_cast<size_t>(index)]; }

 private:
  void reset();

  std::vector<std::unique_ptr<Entry>> m_entries;
  int m_tunnelType;
  BYTE m_peerUUID[kPeerUUIDLength];
  DWORD m_codecFlags;
  BYTE m_connectionReuse;
  BYTE m_version;
  USyncCap m_synCapabilities;
};
