/*
 * Checks the lithweave message classes against one table. For each class the table fixes its
 * default XER rendering, which element its createByTag produces for each tag, and, where it has a
 * factory tag, that ULithweaveMsg::createByTag builds a fresh object of the same class with the
 * same defaults. Further tests cover several other behaviours: the factory's warning for every
 * other tag, the value constructors, the message wrapper copying a message it accepts and nesting
 * it inside an error message, and the syntax checks of the text elements. URecordingLog captures
 * log lines up to a given level, so each test can assert what was or was not written.
 */
#include "lithweave/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/recording_log.h"
#include "lithweave/lithweave_test_util.h"

using lithweave_test::text;
using lithweave_test::xer;

namespace {

// The classes of a record's member map, tag by tag, as "tag:default-name" of the element
// createByTag makes (tags without a member are left out).
std::string memberMap(UDataBase* element) {
  // An element that is not a context has no members to probe, so it yields the empty map that such
  // table entries record.
  auto* context = dynamic_cast<IUDataContext*>(element);
  if (!context) return "";
  std::string out;
  // Tags 0 to 16 cover every member tag the table lists; the highest is 11, on the application
  // tunnel. A tag appears only when createByTag returns an element, so "4:null" names an existing
  // member whose name is null, not a gap.
  for (int tag = 0; tag <= 16; ++tag) {
    UAutoRefPtr<UDataBase> member = context->createByTag(static_cast<WORD>(tag));
    // The UAutoRefPtr releases each probe element at the end of its iteration.
    if (member) out += std::to_string(tag) + ":" + text(member->getName()) + " ";
  }
  return out;
}

// One row of the table: how to build the class, its factory tag, and the expected rendering and
// member map.
struct ClassCase {
  const char* label;
  // Returns a new object that the test adopts into a UAutoRefPtr.
  std::function<UDataBase*()> make;
  int factoryTag;          // -1: not made by the message factory
  const char* defaultXer;  // full form: name, tag, type, mandatory members and their defaults
  const char* map;         // member classes by tag; for a set, what any tag creates
};

// Rows whose map starts with "any:" belong to classes the test finds to be UDataSet; a row with a
// null defaultXer has no rendering compared.
const ClassCase kClasses[] = {
    {"UErrorMsg", [] { return new UErrorMsg(); }, 0x0001,
     "<ErrorMsg tag=\"1\" type=\"32800\">\n"
     "    <code tag=\"1\" type=\"32776\">ok</code>\n"
     "</ErrorMsg>\n",
     "1:Result 2:utf8string 3:ULithweaveMsg "},
    {"UClientHelloMsg", [] { return new UClientHelloMsg(); }, 0x0002,
     "<clientHelloMsg tag=\"2\" type=\"32800\">\n"
     "    <version tag=\"1\" type=\"32773\">0x2</version>\n"
     "    <ipv6NA tag=\"2\" type=\"32769\"/>\n"
     "</clientHelloMsg>\n",
     "1:UINT32 2:null "},
    {"UServerHelloMsg", [] { return new UServerHelloMsg(); }, 0x0003,
     "<serverHelloMsg tag=\"3\" type=\"32800\">\n"
     "    <version tag=\"1\" type=\"32773\">0x1</version>\n"
     "</serverHelloMsg>\n",
     "1:UINT32 "},
    {"UCloseMsg", [] { return new UCloseMsg(); }, 0x0004,
     "<CloseMsg tag=\"4\" type=\"32800\">\n"
     "    <code tag=\"1\" type=\"32776\">ok</code>\n"
     "</CloseMsg>\n",
     "1:Result 2:utf8string "},
    {"UPingMsg", [] { return new UPingMsg(); }, 0x0005, "<PingMsg tag=\"5\" type=\"32773\">0x0</PingMsg>\n", ""},
    {"UPingReplyMsg", [] { return new UPingReplyMsg(); }, 0x0006,
     "<PingMsgReply tag=\"6\" type=\"32773\">0x0</PingMsgReply>\n", ""},
    {"UConfBeginMsg", [] { return new UConfBeginMsg(); }, 0x0100, "<ConfBeginMsg tag=\"256\" type=\"32769\"/>\n", ""},
    {"UConfEndMsg", [] { return new UConfEndMsg(); }, 0x0101, "<ConfEndMsg tag=\"257\" type=\"32769\"/>\n", ""},
    {"UClientCodecsMsg", [] { return new UClientCodecsMsg(); }, 0x0102,
     "<ClientCodecsMsg tag=\"258\" type=\"32800\">\n</ClientCodecsMsg>\n", "1:null 2:null 3:null 4:null 5:null "},
    {"URouteInfoMsg", [] { return new URouteInfoMsg(); }, 0x0103,
     "<RouteInfoMsg tag=\"259\" type=\"32801\">\n</RouteInfoMsg>\n", "any:SplitTunnelScope"},
    {"UACLInfoMsg", [] { return new UACLInfoMsg(); }, 0x0104,
     "<ACLInfoMsg tag=\"260\" type=\"32800\">\n"
     "    <dns tag=\"1\" type=\"32775\"></dns>\n"
     "    <layer4 tag=\"2\" type=\"32775\"></layer4>\n"
     "</ACLInfoMsg>\n",
     "1:utf8string 2:utf8string "},
    {"UAllowLocalSubnetsInfoMsg", [] { return new UAllowLocalSubnetsInfoMsg(); }, 0x0105,
     "<AllowLocalSubnetsInfoMsg tag=\"261\" type=\"32769\"/>\n", ""},
    {"UApplicationAccessMsg", [] { return new UApplicationAccessMsg(); }, 0x0106,
     "<applicationAccessMsg tag=\"262\" type=\"32800\">\n"
     "    <id tag=\"1\" type=\"32775\"></id>\n"
     "    <tunnels tag=\"2\" type=\"32801\">\n"
     "    </tunnels>\n"
     "</applicationAccessMsg>\n",
     "1:utf8string 2:applicationAccessTunnelList 3:bool "},
    {"UNetworkAccessMsg", [] { return new UNetworkAccessMsg(); }, 0x0107,
     "<networkAccessMsg tag=\"263\" type=\"32800\">\n"
     "    <id tag=\"1\" type=\"32775\"></id>\n"
     "    <tunnels tag=\"2\" type=\"32801\">\n"
     "    </tunnels>\n"
     "</networkAccessMsg>\n",
     "1:utf8string 2:splitTunnelScopeList "},
    {"UFecTunnelMsg", [] { return new UFecTunnelMsg(); }, 0x0108,
     "<fecTunnelMsg tag=\"264\" type=\"32800\">\n"
     "    <sourcePackets tag=\"1\" type=\"32771\">0</sourcePackets>\n"
     "    <repairPackets tag=\"2\" type=\"32771\">0</repairPackets>\n"
     "    <decodeQueueSize tag=\"3\" type=\"32772\">0x0</decodeQueueSize>\n"
     "    <keepAliveInterval tag=\"5\" type=\"32772\">0x0</keepAliveInterval>\n"
     "    <encodeMaxDelay tag=\"6\" type=\"32772\">0x0</encodeMaxDelay>\n"
     "    <decodeIdleTimeout tag=\"9\" type=\"32773\">0x0</decodeIdleTimeout>\n"
     "    <decodeMaxPackets tag=\"10\" type=\"32772\">0x0</decodeMaxPackets>\n"
     "</fecTunnelMsg>\n",
     "1:byte 2:byte 3:UINT16 4:null 5:UINT16 6:UINT16 7:null 8:null 9:UINT32 10:UINT16 "},
    {"UDNSRequestMsg", [] { return new UDNSRequestMsg(); }, 0x0202,
     "<DNSRequestMsg tag=\"514\" type=\"32800\">\n"
     "    <type tag=\"1\" type=\"32776\">a</type>\n"
     "    <name tag=\"2\" type=\"32775\"></name>\n"
     "</DNSRequestMsg>\n",
     "1:DNSRecordType 2:utf8string "},
    {"UDNSReplyMsg", [] { return new UDNSReplyMsg(); }, 0x0204,
     "<DNSReplyMsg tag=\"516\" type=\"32800\">\n"
     "    <code tag=\"1\" type=\"32776\">genericError</code>\n"
     "    <name tag=\"2\" type=\"32775\"></name>\n"
     "    <type tag=\"3\" type=\"32776\">a</type>\n"
     "</DNSReplyMsg>\n",
     "1:Result 2:utf8string 3:DNSRecordType 4:UINT32 5:DNSAddressList "},
    {"UDataIPAddress", [] { return new UDataIPAddress(); }, 0xF101,
     "<UDataIPAddress tag=\"61697\" type=\"32775\"></UDataIPAddress>\n", ""},
    {"UDataDNSIncludeFilter", [] { return new UDataDNSIncludeFilter(); }, 0xF102,
     "<UDataDNSIncludeFilter tag=\"61698\" type=\"32775\"></UDataDNSIncludeFilter>\n", ""},
    {"UDataLayer4IncludeFilter", [] { return new UDataLayer4IncludeFilter(); }, 0xF103,
     "<UDataLayer4IncludeFilter tag=\"61699\" type=\"32775\"></UDataLayer4IncludeFilter>\n", ""},
    {"UDataPortRange", [] { return new UDataPortRange(); }, 0xF202,
     "<UDataPortRange tag=\"61954\" type=\"32775\"></UDataPortRange>\n", ""},
    {"UCodecsInfo", [] { return new UCodecsInfo(); }, -1, "<UCodecsInfo tag=\"32800\" type=\"32800\">\n</UCodecsInfo>\n",
     "1:null 2:null 3:null 4:null 5:null "},
    {"USplitTunnelScope", [] { return new USplitTunnelScope(); }, -1,
     "<SplitTunnelScope tag=\"32800\" type=\"32800\">\n"
     "    <dnsSplitIncludeFilter tag=\"1\" type=\"32775\"></dnsSplitIncludeFilter>\n"
     "    <tcpSplitIncludeFilter tag=\"2\" type=\"32775\"></tcpSplitIncludeFilter>\n"
     "    <codecs tag=\"3\" type=\"32800\">\n"
     "    </codecs>\n"
     "</SplitTunnelScope>\n",
     "1:UDataDNSIncludeFilter 2:UDataLayer4IncludeFilter 3:UCodecsInfo "},
    {"UApplicationAccessTunnel", [] { return new UApplicationAccessTunnel(); }, -1,
     "<applicationAccessTunnel tag=\"62208\" type=\"32800\">\n"
     "    <port tag=\"3\" type=\"32775\"></port>\n"
     "    <protocol tag=\"4\" type=\"32776\">undefined</protocol>\n"
     "    <codecs tag=\"5\" type=\"32800\">\n"
     "    </codecs>\n"
     "</applicationAccessTunnel>\n",
     "1:UDataIPAddress 2:utf8string 3:UDataPortRange 4:Protocol 5:UCodecsInfo 6:OS 7:utf8string 8:utf8string "
     "9:IPAddressList 10:UDataIPAddress 11:UDataPortRange "},
    {"UApplicationAccessTunnelList", [] { return new UApplicationAccessTunnelList(); }, -1,
     "<applicationAccessTunnelList tag=\"62209\" type=\"32801\">\n</applicationAccessTunnelList>\n",
     "any:applicationAccessTunnel"},
    {"USplitTunnelScopeList", [] { return new USplitTunnelScopeList(); }, -1,
     "<splitTunnelScopeList tag=\"62212\" type=\"32801\">\n</splitTunnelScopeList>\n", "any:SplitTunnelScope"},
    {"UDNSAddressList", [] { return new UDNSAddressList(); }, -1,
     "<DNSAddressList tag=\"61952\" type=\"32801\">\n</DNSAddressList>\n", "any:UDataIPAddress"},
    {"UIPAddressList", [] { return new UIPAddressList(); }, -1,
     "<IPAddressList tag=\"61953\" type=\"32801\">\n</IPAddressList>\n", "any:UDataIPAddress"},
    {"ULithweaveMsg", [] { return new ULithweaveMsg(); }, -1, nullptr, ""},
};

TEST(MessagesTest, EveryClassHasItsTagNameDefaultsAndMemberMap) {
  // Level 2 records warnings, so the empty check at the end shows that no construction or factory
  // call warned.
  URecordingLog log(2);
  // A plain ULithweaveMsg serves as the message factory for every row.
  ULithweaveMsg factory;
  for (const ClassCase& c : kClasses) {
    // Names the row in any failure message, since all rows share one test.
    SCOPED_TRACE(c.label);
    UAutoRefPtr<UDataBase> e(c.make());
    if (c.defaultXer) {
      // The false form includes the tag and type attributes, unlike the true form used in the
      // choice test.
      EXPECT_EQ(c.defaultXer, xer(e.get(), false));
    }
    // A set makes the same element kind for every tag, so one arbitrary tag is enough to learn it.
    if (dynamic_cast<UDataSet*>(e.get())) {
      UAutoRefPtr<UDataBase> any = dynamic_cast<IUDataContext*>(e.get())->createByTag(0x4321);
      ASSERT_TRUE(any);
      EXPECT_EQ(c.map, "any:" + text(any->getName()));
    } else if (!dynamic_cast<UDataChoice*>(e.get())) {
      EXPECT_EQ(c.map, memberMap(e.get()));
    }
    if (c.factoryTag >= 0) {
      UAutoRefPtr<UDataBase> made = factory.createByTag(static_cast<WORD>(c.factoryTag));
      ASSERT_TRUE(made);
      const UDataBase& expected = *e.get();
      const UDataBase& actual = *made.get();
      // typeid on references to polymorphic objects compares their dynamic classes, not UDataBase.
      EXPECT_EQ(typeid(expected), typeid(actual));
      // A count of 1 shows that the factory handed over a fresh object held only by this pointer.
      EXPECT_EQ(1, made->getRefCount());
      // The factory-made object must render exactly like one built directly.
      EXPECT_EQ(c.defaultXer, xer(made.get(), false));
    }
  }
  EXPECT_EQ("ULithweaveMsg", text(factory.getName()));
  // The wrapper's own name and tag, checked once after the loop.
  EXPECT_EQ(0x8022, factory.getTag());
  EXPECT_TRUE(log.lines.empty());
}

TEST(MessagesTest, FactoryRefusesEveryOtherTag) {
  URecordingLog log(2);
  ULithweaveMsg factory;
  // Tags just beside the accepted ones, such as 0x0007 after 0x0006, 0x0109 after 0x0108, and the
  // gaps between the DNS tags, plus the wrapper's own tag 0x8022.
  const WORD others[] = {0x0000, 0x0007, 0x00FF, 0x0109, 0x0201, 0x0203, 0x0205,
                         0x8020, 0x8022, 0xF100, 0xF300, 0xF301, 0xFFFF};
  for (WORD tag : others) {
    // Cleared per tag so that each refusal must produce exactly one line.
    log.lines.clear();
    EXPECT_FALSE(factory.createByTag(tag)) << tag;
    ASSERT_EQ(1u, log.lines.size());
    // The tag appears in decimal, because std::to_string receives the promoted WORD; 0x00FF, for
    // instance, must log "255".
    EXPECT_NE(std::string::npos, log.lines[0].find("ULithweaveMsg::createByTag(), unknown tag, " + std::to_string(tag)));
  }
  // Below the warning level nothing is written.
  URecordingLog quiet(1);
  // Tag 7 warned at level 2 above, so the empty log here comes from the level alone.
  EXPECT_FALSE(factory.createByTag(7));
  EXPECT_TRUE(quiet.lines.empty());
}

TEST(MessagesTest, ConstructorsWithValues) {
  URecordingLog log;
  // The value constructor stores its argument directly in m_value.
  UPingReplyMsg reply(0xDEADBEEF);
  EXPECT_EQ(0xDEADBEEFu, reply.m_value);
  UDNSRequestMsg request(u"vpn.example", UDNSRecordType::aaaa);
  EXPECT_EQ("vpn.example", text(request.name.m_value));
  EXPECT_EQ("aaaa", text(request.type.getValueName()));
  // An integer outside the enumeration makes the constructor throw, and the message names the enum
  // and the number.
  EXPECT_EQ("EXCEPTION - wrong value, DNSRecordType, 5", LITHWEAVE_THROWN(UDNSRequestMsg(u"x", 5)));
}

TEST(MessagesTest, ChoiceTakesAnyMessageThroughTheFactory) {
  ULithweaveMsg msg;
  UCloseMsg close;
  close.code.setValue(UDataEnumResultCode::accessDenied);
  // The description is an optional member, set by assigning a newly created element.
  close.description = new UDataUTF8String();
  close.description->m_value = u"bye";
  // acceptProperty stores a copy, as the address check below shows.
  msg.acceptProperty(&close);
  UAutoRefPtr<UDataBase> item = msg.getItem();
  auto* copy = dynamic_cast<UCloseMsg*>(item.get());
  ASSERT_TRUE(copy);
  // A distinct object, so msg does not refer back to the local close.
  EXPECT_NE(&close, copy);
  EXPECT_EQ(UDataEnumResultCode::accessDenied, copy->code.getValue());
  EXPECT_EQ("bye", text(copy->description->m_value));

  // An error message quoting it: the quoted message is visited as a choice holding it.
  UErrorMsg error;
  // The quoted message is itself a wrapper, which is then given msg's content.
  error.refMsg = new ULithweaveMsg();
  error.refMsg->accept(&msg);
  // The true form omits the tag and type attributes. The error code keeps its default "ok", and
  // the description appears because it was set.
  EXPECT_EQ(
      "<ErrorMsg>\n"
      "    <code>ok</code>\n"
      "    <refMsg>\n"
      "        <CloseMsg>\n"
      "            <code>accessDenied</code>\n"
      "            <description>bye</description>\n"
      "        </CloseMsg>\n"
      "    </refMsg>\n"
      "</ErrorMsg>\n",
      xer(&error, true));
}


TEST(MessagesTest, TextElementsCheckTheirSyntax) {
  struct Case {
    // The syntax rules are selected by the kind field when each case builds its element in the
    // loop below.
    int kind;  // 0 address, 1 port range, 2 DNS filter, 3 layer-4 filter
    const char16_t* value;
    bool valid;
  };
  // Cases mark the edges of each rule. Addresses need IPv4 or the full eight-group IPv6 form, so
  // "::1" and brackets fail. Ports must lie in 1..65535 with no reversed range. ",," passes while
  // ", ," fails. A DNS entry needs exactly one ":" with a non-empty port list. A layer-4 text with
  // any "[" is read entirely as IPv6 rules, so mixing it with an IPv4 rule fails.
  const Case cases[] = {
      {0, u"10.0.0.1", true},
      {0, u"1:2:3:4:5:6:7:8", true},
      {0, u"fd00:0000:0000:0000:0000:0000:0000:00ff", true},
      {0, u"::1", false},
      {0, u"[1:2:3:4:5:6:7:8]", false},
      {0, u"vpn.example", false},
      {0, u"", false},
      {1, u"", true},
      {1, u"80, 443", true},
      {1, u"1-65535", true},
      {1, u",,", true},
      {1, u"0", false},
      {1, u"65536", false},
      {1, u"100-90", false},
      {1, u", ,", false},
      {2, u"", true},
      {2, u";;", true},
      {2, u"*.corp.example:53", true},
      {2, u"*.corp.example:53,1000-2000", true},
      {2, u"intranet", false},
      {2, u"intranet:", false},
      {2, u"a:53:54", false},
      {2, u"intranet:0", false},
      {2, u"a:53; ;b:53", false},
      {3, u"", true},
      {3, u"10.0.0.0/8:443", true},
      {3, u"10.0.0.0/8:80,443; 192.168.0.0/255.255.0.0", true},
      {3, u"[2001:0db8:0000:0000:0000:0000:0000:0000/32]:443", true},
      {3, u"10.0.0.0/8:443;[2001:0db8:0000:0000:0000:0000:0000:0000/32]:443", false},
      {3, u"10.0.0.0/8:0", false},
      {3, u"intranet:80", false},
  };
  // Level 1 still records the error lines that refused patterns write.
  URecordingLog log(1);
  for (const Case& c : cases) {
    // One pointer to the common string base holds whichever of the four element classes a case
    // asks for.
    UAutoRefPtr<UDataUTF8String> e;
    switch (c.kind) {
      case 0: e = new UDataIPAddress(); break;
      case 1: e = new UDataPortRange(); break;
      case 2: e = new UDataDNSIncludeFilter(); break;
      default: e = new UDataLayer4IncludeFilter(); break;
    }
    e->m_value = c.value;
    EXPECT_EQ(c.valid, e->verify()) << text(e->getName()) << " \"" << text(c.value) << "\"";
  }
  // The port checks say which text they refused.
  log.lines.clear();
  UDataPortRange ports;
  // "80" passes but "0" is below the lower bound of 1, so the whole list is refused.
  ports.m_value = u"80,0";
  EXPECT_FALSE(ports.verify());
  bool logged = false;
  // Every recorded line is searched, since other lines may be written alongside the refusal.
  for (const std::string& line : log.lines)
    logged |= line.find("UDataPortRange::verify(), invalid pattern, 80,0") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
