/*
 * Checks the SYN, SYN-ACK and FIN messages byte for byte and as text, with the shared helpers
 * written, cat and text. Golden buffers for both SYN versions show the two port byte orders and
 * the resource id entry. Other tests cover the flag setters, the 16-bit limit on the entries, the
 * 36-byte parse and the messages without a body.
 */
#include "twyne/syn_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/recording_log.h"
#include "twyne/twyne_msg_test_util.h"

namespace {

using twyne_msg_test::Bytes;
using twyne_msg_test::cat;
using twyne_msg_test::text;
using twyne_msg_test::written;

const BYTE kMapped10_1_2_3[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};

// The body both versions share up to the destination address.
Bytes headTo10_1_2_3(BYTE version) {
  // Version, ToS 0, flags 0x10 (use dest, the default), options 0, protocol 6, then the
  // IPv4-mapped form of 10.1.2.3.
  return cat({{version, 0x00, 0x10, 0x00, 0x06}, Bytes(10, 0), {0xFF, 0xFF, 0x0A, 0x01, 0x02, 0x03}});
}
const Bytes kSourceAny = cat({Bytes(10, 0), {0xFF, 0xFF, 0, 0, 0, 0}});

TEST(SynMsgTest, Version1To10_1_2_3Port443GoldenBytes) {
  UTwyneSYNMsgImpl<twyne_syn> syn;
  EXPECT_EQ(TWYNE_MSG_SYN, syn.getMsgId());
  syn.setDestination(kMapped10_1_2_3, 443);
  // Port 443 is 0x01BB, low byte first in version 1; after the destination port come two zero
  // bytes, the source address, source port 0 and two more zero bytes.
  EXPECT_EQ(cat({headTo10_1_2_3(1), {0xBB, 0x01}, {0, 0}, kSourceAny, {0, 0}, {0, 0}}), written(syn));
}

TEST(SynMsgTest, Version2GoldenBytesWithAndWithoutResourceId) {
  UTwyneSYNMsgV2 syn;
  syn.setDestination(kMapped10_1_2_3, 443);
  const Bytes fixed = cat({headTo10_1_2_3(2), {0x01, 0xBB}, {0, 0}, kSourceAny, {0, 0}, {0, 0}});
  // No resource id: the entries length is 00 00 and the message ends there.
  EXPECT_EQ(cat({fixed, {0x00, 0x00}}), written(syn));

  syn.setResourceId(u"abc");
  // One entry: type 02, length 00 03, then "abc", six bytes, which the length 00 06 counts.
  EXPECT_EQ(cat({fixed, {0x00, 0x06}, {0x02, 0x00, 0x03, 0x61, 0x62, 0x63}}), written(syn));

  // Non-ASCII ids travel as UTF-8 with their byte length.
  syn.setResourceId(u"\u00e9");
  // The single character becomes two UTF-8 bytes, so the entry is 3 + 2 = 5 bytes.
  EXPECT_EQ(cat({fixed, {0x00, 0x05}, {0x02, 0x00, 0x02, 0xC3, 0xA9}}), written(syn));
}

TEST(SynMsgTest, ReuseAndVerifiedAcceptFlagsKeepTheOtherBits) {
  UTwyneSYNMsgImpl<twyne_syn> syn;
  syn.setConnectionReuse(true);
  syn.setVerifiedAccept(true);
  // The default 0x10 plus 0x08 and 0x80 gives 0x98.
  EXPECT_EQ(0x98, syn.getFlags());
  EXPECT_EQ(0x98, written(syn)[2]);
  syn.setFlags(0xFF);
  syn.setConnectionReuse(false);
  syn.setVerifiedAccept(false);
  // From 0xFF, clearing 0x08 and 0x80 leaves 0x77.
  EXPECT_EQ(0x77, syn.getFlags());
}

TEST(SynMsgTest, ResourceIdTooLongForItsLengthFieldIsRefused) {
  URecordingLog log;
  UTwyneSYNMsgV2 syn;
  // The entry's own length fits 16 bits, but with its 3 header bytes the entries do not.
  const std::u16string longest(65532, u'x');
  syn.setResourceId(CString(longest.data(), static_cast<int>(longest.size())));
  UByteBuffer fits;
  syn.write(fits);
  EXPECT_EQ(47u + 65535u, fits.getLength());
  // Each of these makes the entries longer than 65535 bytes; 65536 also overflows the entry's own
  // length.
  for (size_t length : {size_t{65533}, size_t{65535}, size_t{65536}}) {
    const std::u16string id(length, u'x');
    syn.setResourceId(CString(id.data(), static_cast<int>(id.size())));
    UByteBuffer out;
    EXPECT_THROW(syn.write(out), UException) << length;
    EXPECT_EQ(0u, out.getLength());
  }
}

TEST(SynMsgTest, ParseNeedsAndReadsTheFirst36Bytes) {
  URecordingLog log;
  UTwyneSYNMsgImpl<twyne_syn> v1;
  v1.setDestination(kMapped10_1_2_3, 443);
  v1.setConnectionReuse(true);
  const Bytes v1Wire = written(v1);
  UTwyneSYNMsgV2 v2;
  v2.setDestination(kMapped10_1_2_3, 8443);
  v2.setResourceId(u"abc");
  const Bytes v2Wire = written(v2);
  // 47 fixed bytes plus the 6-byte "abc" entry.
  ASSERT_EQ(53u, v2Wire.size());

  UTwyneSYNMsgImpl<twyne_syn> readV1;
  EXPECT_EQ(36u, readV1.parse(v1Wire.data(), static_cast<DWORD>(v1Wire.size())));
  // 0x10 default with 0x08 reuse set is 0x18.
  EXPECT_EQ(0x18, readV1.getFlags());
  EXPECT_EQ(443, readV1.getDestinationPort());
  EXPECT_EQ(Bytes(kMapped10_1_2_3, kMapped10_1_2_3 + 16),
            Bytes(readV1.getDestinationAddress(), readV1.getDestinationAddress() + 16));

  UTwyneSYNMsgV2 readV2;
  // Parsed in version 2's byte order, the port comes back as 8443.
  EXPECT_EQ(36u, readV2.parse(v2Wire.data(), static_cast<DWORD>(v2Wire.size())));
  EXPECT_EQ(2, readV2.getVersion());
  EXPECT_EQ(8443, readV2.getDestinationPort());

  // Exactly 36 bytes are enough; 35 are not.
  Bytes exact(v1Wire.begin(), v1Wire.begin() + 36);
  UTwyneSYNMsgImpl<twyne_syn> atMinimum;
  EXPECT_EQ(36u, atMinimum.parse(exact.data(), 36));
  Bytes tooShort(v1Wire.begin(), v1Wire.begin() + 35);
  UTwyneSYNMsgImpl<twyne_syn> refused;
  try {
    refused.parse(tooShort.data(), 35);
    FAIL();
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - not enough data, 36", text(e.getMessage()));
    EXPECT_EQ("UTwyneSYNMsg::parse()", text(e.getFunction()));
  }
  // 3701 is the default port set by the constructor.
  EXPECT_EQ(3701, refused.getDestinationPort());  // untouched
}

TEST(SynMsgTest, TextForms) {
  UTwyneSYNMsgV2 syn;
  syn.setDestination(kMapped10_1_2_3, 443);
  syn.setVerifiedAccept(true);
  syn.setResourceId(u"abc");
  // Writing first sets the entries length, so the text below shows 6.
  written(syn);
  CString out;
  syn.toString(out);
  EXPECT_EQ(
      "TWYNE SYN \n"
      "version = 2\n"
      "IP ToS = 0\n"
      "Link QoS = 0\n"
      "Connection reuse = 0\n"
      "Use dest = 1\n"
      "Use IP ToS = 0\n"
      "Use Link QoS = 0\n"
      "Verified Accept = 1\n"
      "Use src IP = 0\n"
      "Client protocol = 6\n"
      "destination IP = 10.1.2.3\n"
      "destination port = 443\n"
      "source IP = 0.0.0.0\n"
      "source port = 0\n"
      "TLV fields Length = 6\n"
      "ResourceId = abc\n",
      text(out));

  UTwyneSYNMsgImpl<twyne_syn> v6;
  const BYTE linkLocal[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  v6.setDestination(linkLocal, 22);
  CString v6Text;
  v6.toString(v6Text);
  EXPECT_NE(std::string::npos,
            text(v6Text).find("destination IP = fe80:000:000:000:000:000:000:001\ndestination port = 22\n"));
}

TEST(SynMsgTest, SynAckAndFinHaveNoBody) {
  UTwyneSYNACKMsg ack;
  UTwyneFINMsg fin;
  const BYTE junk[4] = {1, 2, 3, 4};
  struct Case {
    UTwyneMsgBase* message;
    twyne_msgid id;
    const char* text;
  };
  for (const Case& c : {Case{&ack, TWYNE_MSG_SYNACK, "TWYNE SYN ACK\n"}, Case{&fin, TWYNE_MSG_FIN, "TWYNE FIN\n"}}) {
    EXPECT_EQ(c.id, c.message->getMsgId());
    EXPECT_TRUE(written(*c.message).empty());
    // The bytes given are ignored and 0 are reported as read.
    EXPECT_EQ(0u, c.message->parse(junk, sizeof junk));
    CString out;
    c.message->toString(out);
    EXPECT_EQ(c.text, text(out));
  }
}

}  // namespace
