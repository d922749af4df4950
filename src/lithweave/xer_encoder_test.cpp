/*
 * Checks the encoder's exact text through the xer helper, which takes the element and the
 * short-form flag. The cases cover a real message, each scalar kind in both forms, indentation by
 * nesting, and a sequence and set defined here. They also cover recovery after a member's visit
 * throws, and growth across thousands of records. UCounters and UCounterList give the set and
 * optional-member cases known tags and types.
 */
#include "lithweave/xer_encoder.h"

#include <gtest/gtest.h>

#include <string>

#include "base/recording_log.h"
#include "lithweave/lithweave_test_util.h"
#include "lithweave/messages.h"

using lithweave_test::text;
using lithweave_test::xer;

namespace {

// A record shaped like the tunnel manager's statistics: its own record number as type and
// tag, 64- and 32-bit counters, a text, a nested record and a set of records.
class UCounters : public UDataSequence {
 public:
  // The full-form check in StatisticsRecordsInShortForm expects type 3 for this record.
  UCounters() : UDataSequence(3, 3, u"UCounters") {}
  UDataUTF8String id;
  UDataUINT64 bytes;
  UDataUINT32 count;
  // Optional and held by pointer: a record whose port stays null writes no port line, as the first
  // record in StatisticsRecordsInShortForm shows.
  UAutoRefPtr<UDataUINT16> port;

 protected:
  // Built once and shared by every instance. The expected outputs list members in this table's
  // order, and the numbers become the tag attributes of the full form.
  const UDataMemberMap& getMemberMap() const override {
    static const UDataMember members[] = {
        UDataMandatory<&UCounters::id>(u"id", 1),
        UDataMandatory<&UCounters::bytes>(u"bytes", 2),
        UDataMandatory<&UCounters::count>(u"count", 3),
        UDataOptional<&UCounters::port>(u"port", 4),
    };
    static const UDataMemberMap map(members);
    return map;
  }
};

class UCounterList : public UDataSetImpl<UCounters> {
 public:
  // The full form shows this set with tag 4 and type 4.
  UCounterList() : UDataSetImpl<UCounters>(4, u"UCounterList") { setType(4); }
};

TEST(XEREncoderTest, ClientHelloInFullForm) {
  UClientHelloMsg hello;
  // The NULL member ipv6NA closes itself. The version is hexadecimal only in the full form.
  EXPECT_EQ(
      "<clientHelloMsg tag=\"2\" type=\"32800\">\n"
      "    <version tag=\"1\" type=\"32773\">0x2</version>\n"
      "    <ipv6NA tag=\"2\" type=\"32769\"/>\n"
      "</clientHelloMsg>\n",
      xer(&hello, false));
  EXPECT_EQ(
      "<clientHelloMsg>\n"
      "    <version>2</version>\n"
      "    <ipv6NA/>\n"
      "</clientHelloMsg>\n",
      xer(&hello, true));
}

TEST(XEREncoderTest, ValuesInBothForms) {
  struct Case {
    UAutoRefPtr<UDataBase> element;
    const char* full;
    const char* shortForm;
  };
  auto u64 = [](ULONGLONG v) {
    UAutoRefPtr<UDataUINT64> e(new UDataUINT64());
    e->m_value = v;
    return UAutoRefPtr<UDataBase>(e);
  };
  UAutoRefPtr<UDataUINT16> u16(new UDataUINT16());
  u16->m_value = 65535;
  UAutoRefPtr<UDataUINT32> u32(new UDataUINT32());
  u32->m_value = 0xABCDEF01;
  UAutoRefPtr<UDataBYTE> byte(new UDataBYTE());
  byte->m_value = 255;
  UAutoRefPtr<UDataBOOL> yes(new UDataBOOL());
  yes->m_value = true;
  UAutoRefPtr<UDataUTF8String> markup(new UDataUTF8String());
  markup->m_value = u"a<b & \"c\">";
  UAutoRefPtr<UDataEnumProtocol> protocol(new UDataEnumProtocol());
  protocol->setValue(UDataEnumProtocol::msrpc);
  // Each row pairs an element with its full and short text. Notable rows: 5 as UINT64 keeps a
  // one-digit zero high half ("0x000000005"), and the byte is decimal in both forms. The markup is
  // written unescaped, the protocol's tag 61441 differs from its type, and an empty sequence gives
  // only opening and closing lines.
  const Case cases[] = {
      {u64(5), "<UINT64 tag=\"32774\" type=\"32774\">0x000000005</UINT64>\n", "<UINT64>5</UINT64>\n"},
      {u64(0x100000005ull), "<UINT64 tag=\"32774\" type=\"32774\">0x100000005</UINT64>\n",
       "<UINT64>4294967301</UINT64>\n"},
      {u64(~0ull), "<UINT64 tag=\"32774\" type=\"32774\">0xffffffffffffffff</UINT64>\n",
       "<UINT64>18446744073709551615</UINT64>\n"},
      {u16, "<UINT16 tag=\"32772\" type=\"32772\">0xffff</UINT16>\n", "<UINT16>65535</UINT16>\n"},
      {u32, "<UINT32 tag=\"32773\" type=\"32773\">0xabcdef01</UINT32>\n", "<UINT32>2882400001</UINT32>\n"},
      {byte, "<byte tag=\"32771\" type=\"32771\">255</byte>\n", "<byte>255</byte>\n"},
      {yes, "<bool tag=\"32770\" type=\"32770\">true</bool>\n", "<bool>true</bool>\n"},
      {new UDataBOOL(), "<bool tag=\"32770\" type=\"32770\">false</bool>\n", "<bool>false</bool>\n"},
      {markup, "<utf8string tag=\"32775\" type=\"32775\">a<b & \"c\"></utf8string>\n",
       "<utf8string>a<b & \"c\"></utf8string>\n"},
      {protocol, "<Protocol tag=\"61441\" type=\"32776\">msrpc</Protocol>\n", "<Protocol>msrpc</Protocol>\n"},
      {new UConfBeginMsg(), "<ConfBeginMsg tag=\"256\" type=\"32769\"/>\n", "<ConfBeginMsg/>\n"},
      {new UCodecsInfo(), "<UCodecsInfo tag=\"32800\" type=\"32800\">\n</UCodecsInfo>\n",
       "<UCodecsInfo>\n</UCodecsInfo>\n"},
  };
  for (const Case& c : cases) {
    // Each element is encoded twice, once per form.
    EXPECT_EQ(c.full, xer(c.element.get(), false));
    EXPECT_EQ(c.shortForm, xer(c.element.get(), true));
  }
}

TEST(XEREncoderTest, NestedElementsIndentByLevel) {
  UApplicationAccessMsg app;
  app.id.m_value = u"app";
  UAutoRefPtr<UApplicationAccessTunnel> tunnel(new UApplicationAccessTunnel());
  tunnel->port.m_value = u"443";
  tunnel->protocol.setValue(UDataEnumProtocol::https);
  // A NULL member inside a nested sequence closes itself one level deeper.
  tunnel->codecs.lzoCodec = new UDataNULL();
  tunnel->addresses = new UIPAddressList();
  UAutoRefPtr<UDataIPAddress> address(new UDataIPAddress());
  address->m_value = u"10.0.0.1";
  tunnel->addresses->add(address);
  app.tunnels.add(tunnel);
  // Each nesting level adds four spaces, down to the address inside the set of the tunnel inside
  // the set of tunnels.
  EXPECT_EQ(
      "<applicationAccessMsg tag=\"262\" type=\"32800\">\n"
      "    <id tag=\"1\" type=\"32775\">app</id>\n"
      "    <tunnels tag=\"2\" type=\"32801\">\n"
      "        <applicationAccessTunnel tag=\"1\" type=\"32800\">\n"
      "            <port tag=\"3\" type=\"32775\">443</port>\n"
      "            <protocol tag=\"4\" type=\"32776\">https</protocol>\n"
      "            <codecs tag=\"5\" type=\"32800\">\n"
      "                <lzoCodec tag=\"3\" type=\"32769\"/>\n"
      "            </codecs>\n"
      "            <addresses tag=\"9\" type=\"32801\">\n"
      "                <UDataIPAddress tag=\"1\" type=\"32775\">10.0.0.1</UDataIPAddress>\n"
      "            </addresses>\n"
      "        </applicationAccessTunnel>\n"
      "    </tunnels>\n"
      "</applicationAccessMsg>\n",
      xer(&app, false));
}

TEST(XEREncoderTest, StatisticsRecordsInShortForm) {
  UCounterList list;
  for (int i = 0; i < 2; ++i) {
    UAutoRefPtr<UCounters> r(new UCounters());
    r->id.m_value = i ? u"second" : u"first";
    // 10000000000 exceeds 32 bits, so this checks the 64-bit decimal path.
    r->bytes.m_value = 10000000000ull + static_cast<ULONGLONG>(i);
    r->count.m_value = static_cast<DWORD>(i);
    if (i) {
      r->port = new UDataUINT16();
      r->port->m_value = 8080;
    }
    list.add(r);
  }
  // Only the second record, which was given a port, lists one.
  EXPECT_EQ(
      "<UCounterList>\n"
      "    <UCounters>\n"
      "        <id>first</id>\n"
      "        <bytes>10000000000</bytes>\n"
      "        <count>0</count>\n"
      "    </UCounters>\n"
      "    <UCounters>\n"
      "        <id>second</id>\n"
      "        <bytes>10000000001</bytes>\n"
      "        <count>1</count>\n"
      "        <port>8080</port>\n"
      "    </UCounters>\n"
      "</UCounterList>\n",
      xer(&list, true));
  // Record numbers show as type and tag in the full form; set elements take their positions.
  EXPECT_EQ(0u, xer(&list, false).find("<UCounterList tag=\"4\" type=\"4\">\n    <UCounters tag=\"1\" type=\"3\">\n"));
}

TEST(XEREncoderTest, AFailureKeepsTheTextSoFarAndTheEncoderUsable) {
  URecordingLog log;
  UErrorMsg error;
  // Visiting this member throws, so the expected text stops right after its opening line.
  error.refMsg = new ULithweaveMsg();  // no item
  UDataXEREncoder encoder;
  // LITHWEAVE_THROWN yields the thrown message.
  EXPECT_EQ("EXCEPTION - pointer is NULL", LITHWEAVE_THROWN(error.acceptVisitor(&encoder)));
  EXPECT_EQ(
      "<ErrorMsg tag=\"1\" type=\"32800\">\n"
      "    <code tag=\"1\" type=\"32776\">ok</code>\n"
      "    <refMsg tag=\"3\" type=\"32802\">\n",
      text(encoder.getText()));
  // The level returns to zero although complex never reached its closing lines.
  EXPECT_EQ(0, encoder.getLevel());
  UPingMsg ping;
  ping.acceptVisitor(&encoder);
  // The ping goes into the same text, unindented, right after the partial output.
  EXPECT_NE(std::string::npos, text(encoder.getText()).find("\n<PingMsg tag=\"5\" type=\"32773\">0x0</PingMsg>\n"));
}

TEST(XEREncoderTest, LongTextsGrowInOneString) {
  // Well past the reservation steps: every record appears once, in order.
  UCounterList list;
  // 3000 records take the text through several reservation steps.
  for (int i = 0; i < 3000; ++i) {
    UAutoRefPtr<UCounters> r(new UCounters());
    r->count.m_value = static_cast<DWORD>(i);
    list.add(r);
  }
  const std::string out = xer(&list, true);
  size_t at = 0;
  for (int i = 0; i < 3000; ++i) {
    // Each search starts at the previous match, so the counts must appear in order.
    at = out.find("<count>" + std::to_string(i) + "</count>", at);
    ASSERT_NE(std::string::npos, at) << i;
  }
  // The closing tag is found at the very end, so nothing follows it.
  EXPECT_EQ(out.size() - std::string("</UCounterList>\n").size(), out.rfind("</UCounterList>\n"));
}

}  // namespace
