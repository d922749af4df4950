/*
 * Tests UTwyneHandshakeMsg: exact bytes written for an offer, a full round trip through parse,
 * parse results for a table of payloads, and refusal of entries that overrun the payload or are
 * too short for their type. They also cover the tunnel-type range check and the order of toString
 * output for a received reply. Clock-dependent tunnel-id bytes are copied from the output rather
 * than predicted.
 */
#include "twyne/handshake_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/recording_log.h"
#include "twyne/codec_set.h"
#include "twyne/twyne_msg_test_util.h"

namespace {

using twyne_msg_test::Bytes;
using twyne_msg_test::cat;
using twyne_msg_test::text;
using twyne_msg_test::written;

// The message text of the UException the call throws, or "" when it throws none.
template <class F>
std::string thrown(F call) {
  try {
    call();
  } catch (const UException& e) {
    return text(e.getMessage());
  }
  return std::string();
}

TEST(HandshakeMsgTest, DefaultOfferWithNullAndLZOGoldenBytes) {
  UTwyneHandshakeMsg message;
  message.setCodecFlags(TWYNE_CODEC_NULL | TWYNE_CODEC_LZO);
  const Bytes wire = written(message);
  // 53 bytes = version 3 + tunnel type 3 + id 14 + UUID 18 + reuse 3 + two codecs 6 + capabilities
  // 6.
  ASSERT_EQ(53u, wire.size());
  // The tunnel id's last four bytes come from the clock; take them from the output.
  const Bytes id(wire.begin() + 16, wire.begin() + 20);
  const Bytes expected = cat({{0x01, 0x01, 0x03},
                              {0x05, 0x01, 0x04},
                              {0x02, 0x0C},
                              Bytes(8, 0),
                              id,
                              {0x03, 0x10},
                              Bytes(16, 0),
                              {0x04, 0x01, 0x00},
                              {0x20, 0x01, 0x01},
                              {0x21, 0x01, 0x01},
                              {0x37, 0x04, 0x00, 0x00, 0x00, 0x03}});
  EXPECT_EQ(expected, wire);
  // Built once: a second write gives the same bytes, the same id included.
  EXPECT_EQ(expected, written(message));
}

TEST(HandshakeMsgTest, EveryCodecAndFieldRoundTrips) {
  UTwyneHandshakeMsg offer;
  offer.setCodecFlags(TWYNE_CODEC_NULL | TWYNE_CODEC_DEFLATE | TWYNE_CODEC_LZO | TWYNE_CODEC_BZIP2);
  offer.setTunnelType(1);
  offer.setConnectionReuse(true);
  offer.setVersion(2);
  offer.setSynCapabilities(0x80000002);
  BYTE uuid[16];
  for (int i = 0; i < 16; ++i) uuid[i] = static_cast<BYTE>(i + 1);
  offer.setPeerUUID(uuid);
  const Bytes wire = written(offer);
  // The codec entries go in the order NULL, Deflate, LZO, bzip2.
  EXPECT_EQ((Bytes{0x20, 1, 1, 0x22, 1, 1, 0x21, 1, 1, 0x23, 1, 1}), Bytes(wire.begin() + 41, wire.begin() + 53));

  UTwyneHandshakeMsg reply;
  EXPECT_EQ(wire.size(), reply.parse(wire.data(), static_cast<DWORD>(wire.size())));
  EXPECT_EQ(2, reply.getVersion());
  EXPECT_TRUE(reply.getConnectionReuse());
  // The codec flags are rebuilt from the four received codec entries, one bit per entry.
  EXPECT_EQ(0x1Eu, reply.getCodecFlags());
  EXPECT_EQ(0x80000002u, reply.getSynCapabilities());
  // The tunnel type and UUID are logged as received but not taken over.
  EXPECT_EQ(4, reply.getTunnelType());
  EXPECT_EQ(Bytes(16, 0), Bytes(reply.getPeerUUID(), reply.getPeerUUID() + 16));
  // A parsed message writes and logs the entries it received, not rebuilt ones.
  EXPECT_EQ(wire, written(reply));
  CString a, b;
  offer.toString(a);
  reply.toString(b);
  EXPECT_EQ(text(a), text(b));
}

TEST(HandshakeMsgTest, ParsesWhatTheEntriesSay) {
  URecordingLog log;
  struct Case {
    const char* name;
    Bytes payload;
    BYTE version;
    DWORD codecs;
    DWORD capabilities;
    bool reuse;
  };
  // Traced examples: in "unknown entry skipped", the 0x99 entry is stepped over by its length of
  // 2, and the version entry after it sets 2. In "longer values read their first bytes", the
  // version is 7 from the value 7, 8, 9, and the capabilities are 256 from the bytes 0, 0, 1, 0,
  // with 0xFF ignored.
  const Case cases[] = {
      {"empty payload keeps the defaults", {}, 3, 0, 3, false},
      {"capabilities", {0x37, 4, 0, 0, 0, 7}, 3, 0, 7, false},
      {"bzip2 offered whatever its value byte", {0x23, 1, 0}, 3, TWYNE_CODEC_BZIP2, 3, false},
      {"codec entry without value", {0x21, 0}, 3, TWYNE_CODEC_LZO, 3, false},
      {"unknown entry skipped", {0x99, 2, 0xAA, 0xBB, 1, 1, 2}, 2, 0, 3, false},
      {"silently skipped types", {0x30, 0, 0x34, 1, 9, 0x35, 2, 1, 2, 0x36, 0, 1, 1, 5}, 5, 0, 3, false},
      {"reuse only when the value is 1", {4, 1, 2}, 3, 0, 3, false},
      {"reuse", {4, 1, 1, 0x20, 1, 1}, 3, TWYNE_CODEC_NULL, 3, true},
      {"longer values read their first bytes", {1, 3, 7, 8, 9, 0x37, 5, 0, 0, 1, 0, 0xFF}, 7, 0, 256, false},
  };
  for (const Case& c : cases) {
    UTwyneHandshakeMsg message;
    message.setCodecFlags(TWYNE_CODEC_BZIP2);  // parsing starts from the defaults
    message.setVersion(9);
    const DWORD walked = message.parse(c.payload.data(), static_cast<DWORD>(c.payload.size()));
    EXPECT_EQ(c.payload.size(), walked) << c.name;
    EXPECT_EQ(c.version, message.getVersion()) << c.name;
    EXPECT_EQ(c.codecs, message.getCodecFlags()) << c.name;
    EXPECT_EQ(c.capabilities, message.getSynCapabilities()) << c.name;
    EXPECT_EQ(c.reuse, message.getConnectionReuse()) << c.name;
  }
  int unknown = 0;
  for (const auto& line : log.lines) {
    // 153 is 0x99 written in decimal. Only one case uses that type, and the four silently skipped
    // types write no log line.
    if (line.find("UTwyneHandshakeMsg::parse(), unknown handshake parameter, 153") != std::string::npos) ++unknown;
  }
  EXPECT_EQ(1, unknown);
}

TEST(HandshakeMsgTest, RefusesEntriesOutsideThePayloadOrTooShortForTheirType) {
  URecordingLog log;
  struct Case {
    Bytes payload;
    const char* message;
    int entriesKept;
  };
  // entriesKept counts entries appended before the throw. In the first case, the version entry is
  // already in the list when the tunnel type fails its check.
  const Case cases[] = {
      {{1, 1, 3, 5, 1, 2}, "EXCEPTION - unknown tunnel type, 2", 1},
      {{5, 2, 1, 1}, "EXCEPTION - wrong data length, 2", 0},
      {{5, 0}, "EXCEPTION - wrong data length, 0", 0},
      {cat({{2, 11}, Bytes(11, 0)}), "EXCEPTION - input buffer too small, 11", 0},
      {cat({{3, 15}, Bytes(15, 0)}), "EXCEPTION - input buffer too small, 15", 0},
      {{1, 0}, "EXCEPTION - input buffer too small, 0", 0},
      {{4, 0}, "EXCEPTION - input buffer too small, 0", 0},
      {{0x37, 3, 0, 0, 7}, "EXCEPTION - input buffer too small, 3", 0},
      // Type and length must both be there, then the whole value.
      {{1, 1, 3, 0x20}, "EXCEPTION - entry runs past the end of the message, 3, 4", 1},
      {{1, 2, 3}, "EXCEPTION - entry runs past the end of the message, 0, 3", 0},
      {{0x99, 255, 0}, "EXCEPTION - entry runs past the end of the message, 0, 3", 0},
      {cat({{2, 12}, Bytes(11, 0)}), "EXCEPTION - entry runs past the end of the message, 0, 13", 0},
      {{0x37, 4, 0, 0, 0}, "EXCEPTION - entry runs past the end of the message, 0, 5", 0},
  };
  for (const Case& c : cases) {
    // Exactly the payload's bytes, so a read past them shows under the address sanitizer.
    std::vector<BYTE> exact(c.payload);
    UTwyneHandshakeMsg message;
    EXPECT_EQ(c.message, thrown([&] { message.parse(exact.data(), static_cast<DWORD>(exact.size())); }));
    EXPECT_EQ(c.entriesKept, message.getEntryCount()) << c.message;
  }
}

TEST(HandshakeMsgTest, TunnelTypeAboveAByteIsRefusedBeforeWriting) {
  URecordingLog log;
  UTwyneHandshakeMsg message;
  message.setTunnelType(256);
  UByteBuffer out;
  // The throw comes before any entry or byte exists, so both the output and the entry list stay
  // empty.
  EXPECT_EQ("EXCEPTION - TUNNEL_TYPE value is greater than 255", thrown([&] { message.write(out); }));
  EXPECT_EQ(0u, out.getLength());
  EXPECT_EQ(0, message.getEntryCount());
  message.setTunnelType(255);
  message.write(out);
  // Index 5 is the tunnel type's value byte: after the 3-byte version entry comes the type byte
  // and then the length byte.
  EXPECT_EQ(0xFF, out.getData()[5]);
}

TEST(HandshakeMsgTest, ReceivedReplyLogsItsEntriesInTheirOrder) {
  // The entries are out of the build order, and one has an unknown type; toString prints the
  // received order and gives the 0x99 entry no line.
  const Bytes reply = cat({{0x37, 4, 0, 0, 0, 2},
                           {0x21, 1, 1},
                           {4, 1, 1},
                           {5, 1, 0},
                           {0x99, 0},
                           {2, 12},
                           {0, 0, 0, 0, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF},
                           {1, 1, 3}});
  UTwyneHandshakeMsg message;
  message.parse(reply.data(), static_cast<DWORD>(reply.size()));
  CString out(u"<<< ");
  message.toString(out);
  EXPECT_EQ(
      "<<< TWYNE HANDSHAKE\n"
      "SYN Message capabilities = 2\n"
      "LZO codec = TRUE\n"
      "Connection reuse = TRUE\n"
      "Tunnel type = 0\n"
      "Tunnel ID = <array>\n"
      "   00 00 00 00 00 00 00 00 de ad be ef \n"
      "Tunnel Version = 3\n",
      text(out));
}

}  // namespace
