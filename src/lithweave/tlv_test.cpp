/*
 * Checks the TLV header, encoder and decoder against fixed wire bytes and against each other. The
 * header test feeds its bytes singly and whole. The encoder tests compare exact bytes, then the
 * rollback of a failed message and the reuse of the grown buffer. The decoder tests encode
 * messages, cut the stream into reads of several sizes, and compare what comes back by type, long
 * XER form and re-encoded bytes. Bad frames are checked for their exact exception text and for the
 * decoder accepting the next stream, and the memory budget is probed at its exact edge.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/recording_log.h"
#include "lithweave/lithweave_test_util.h"
#include "lithweave/messages.h"
#include "lithweave/tlv_decoder.h"
#include "lithweave/tlv_encoder.h"
#include "lithweave/tlv_header.h"
#include "platform/memory.h"

using namespace lithweave_test;

namespace {

// True when any recorded line contains needle as a substring.
bool logged(const URecordingLog& log, const std::string& needle) {
  for (const std::string& line : log.lines)
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

template <class T>
UAutoRefPtr<T> textOf(const char16_t* value) {
  // Builds an element of text type T holding value, used both for optional members and for text
  // elements sent as frames of their own.
  UAutoRefPtr<T> e(new T());
  e->m_value = value;
  return e;
}

// A UDataNULL has no value; set into an optional member it only marks that member as present, as
// the codec lists use it.
UAutoRefPtr<UDataNULL> flag() { return UAutoRefPtr<UDataNULL>(new UDataNULL()); }

// A split-tunnel scope with both filters and two codec flags; an empty filter string still
// encodes, as a zero-length value.
UAutoRefPtr<USplitTunnelScope> scope(const char16_t* dns, const char16_t* tcp) {
  UAutoRefPtr<USplitTunnelScope> s(new USplitTunnelScope());
  s->dnsSplitIncludeFilter.m_value = dns;
  s->tcpSplitIncludeFilter.m_value = tcp;
  s->codecs.lzoCodec = flag();
  s->codecs.bzip2Codec = flag();
  return s;
}

// One message of every kind, every optional member present.
std::vector<UAutoRefPtr<UDataBase>> fullMessages() {
  std::vector<UAutoRefPtr<UDataBase>> out;

  UAutoRefPtr<UErrorMsg> error(new UErrorMsg());
  error->code.setValue(UDataEnumResultCode::accessDenied);
  error->description = textOf<UDataUTF8String>(u"\u00fcberpr\u00fcfung \u2713 \U0001F600");
  // The error quotes another message through a ULithweaveMsg choice, which adds a nesting level
  // that holds the quoted DNS request.
  error->refMsg = new ULithweaveMsg();
  UDNSRequestMsg quoted(u"quoted.example", UDNSRecordType::aaaa);
  error->refMsg->acceptProperty(&quoted);
  out.push_back(error);

  out.push_back(new UClientHelloMsg());
  UAutoRefPtr<UServerHelloMsg> server(new UServerHelloMsg());
  server->version.m_value = 0x01020304;
  out.push_back(server);

  UAutoRefPtr<UCloseMsg> close(new UCloseMsg());
  close->code.setValue(UDataEnumResultCode::unknownMsg);
  close->description = textOf<UDataUTF8String>(u"closing");
  out.push_back(close);

  UAutoRefPtr<UPingMsg> ping(new UPingMsg());
  ping->m_value = 0xA0B0C0D0;
  out.push_back(ping);
  out.push_back(new UPingReplyMsg(0xFFFFFFFF));
  out.push_back(new UConfBeginMsg());
  out.push_back(new UConfEndMsg());

  UAutoRefPtr<UClientCodecsMsg> codecs(new UClientCodecsMsg());
  codecs->adaptiveCompression = flag();
  codecs->nullCodec = flag();
  codecs->lzoCodec = flag();
  codecs->deflateCodec = flag();
  codecs->bzip2Codec = flag();
  out.push_back(codecs);

  UAutoRefPtr<URouteInfoMsg> routes(new URouteInfoMsg());
  routes->add(scope(u"*.corp.example:53", u"10.0.0.0/8:80,443"));
  // The empty DNS filter and the bracketed IPv6 range check that empty and punctuated texts
  // survive the round trip.
  routes->add(scope(u"", u"[2001:0db8:0000:0000:0000:0000:0000:0000/32]:443"));
  out.push_back(routes);

  UAutoRefPtr<UACLInfoMsg> acl(new UACLInfoMsg());
  acl->dns.m_value = u"dns rules";
  acl->layer4.m_value = u"layer4 rules";
  out.push_back(acl);
  out.push_back(new UAllowLocalSubnetsInfoMsg());

  UAutoRefPtr<UApplicationAccessTunnel> tunnel(new UApplicationAccessTunnel());
  tunnel->address = textOf<UDataIPAddress>(u"10.1.1.1");
  tunnel->host = textOf<UDataUTF8String>(u"intranet");
  tunnel->port.m_value = u"80, 443";
  tunnel->protocol.setValue(UDataEnumProtocol::https);
  tunnel->codecs.nullCodec = flag();
  tunnel->osType = new UDataEnumOSType();
  tunnel->osType->setValue(UDataEnumOSType::os_linux);
  tunnel->path = textOf<UDataUTF8String>(u"/p");
  tunnel->param = textOf<UDataUTF8String>(u"x=1");
  tunnel->addresses = new UIPAddressList();
  tunnel->addresses->add(textOf<UDataIPAddress>(u"10.0.0.1"));
  tunnel->addresses->add(textOf<UDataIPAddress>(u"1:2:3:4:5:6:7:8"));
  tunnel->localHost = textOf<UDataIPAddress>(u"127.0.0.1");
  tunnel->localPort = textOf<UDataPortRange>(u"8080");
  UAutoRefPtr<UApplicationAccessMsg> app(new UApplicationAccessMsg());
  app->id.m_value = u"app1";
  app->tunnels.add(tunnel);
  app->showWarning = new UDataBOOL();
  app->showWarning->m_value = true;
  out.push_back(app);

  UAutoRefPtr<UNetworkAccessMsg> na(new UNetworkAccessMsg());
  na->id.m_value = u"na";
  na->tunnels.add(scope(u"host.example:80,1000-2000", u""));
  out.push_back(na);

  UAutoRefPtr<UFecTunnelMsg> fec(new UFecTunnelMsg());
  fec->sourcePackets.m_value = 10;
  fec->repairPackets.m_value = 3;
  fec->decodeQueueSize.m_value = 0xFFFF;
  fec->lzoCodec = flag();
  fec->keepAliveInterval.m_value = 1000;
  fec->encodeMaxDelay.m_value = 20;
  fec->sourceAdaptive = flag();
  fec->repairAdaptive = flag();
  // This value and 0xFFFF have their top bit set, so the round trip also covers numbers at the top
  // of their range.
  fec->decodeIdleTimeout.m_value = 0x80000000;
  fec->decodeMaxPackets.m_value = 512;
  out.push_back(fec);

  out.push_back(new UDNSRequestMsg(u"vpn.example", UDNSRecordType::aaaa));
  UAutoRefPtr<UDNSReplyMsg> reply(new UDNSReplyMsg());
  reply->code.setValue(UDataEnumResultCode::ok);
  reply->name.m_value = u"vpn.example";
  reply->type.setValue(UDNSRecordType::a);
  reply->ttl = new UDataUINT32();
  reply->ttl->m_value = 300;
  reply->addresses = new UDNSAddressList();
  reply->addresses->add(textOf<UDataIPAddress>(u"192.0.2.1"));
  reply->addresses->add(textOf<UDataIPAddress>(u"192.0.2.2"));
  out.push_back(reply);

  // Bare text elements sent as frames of their own, outside any message.
  out.push_back(textOf<UDataIPAddress>(u"192.168.0.1"));
  out.push_back(textOf<UDataDNSIncludeFilter>(u"*.example:53"));
  out.push_back(textOf<UDataLayer4IncludeFilter>(u"10.0.0.0/8:443"));
  out.push_back(textOf<UDataPortRange>(u"1-65535"));
  return out;
}

// Feeds the stream to a decoder in pieces of the given size and returns what it decoded.
std::vector<UAutoRefPtr<UDataBase>> decodeInPieces(const Bytes& stream, size_t piece, UDataTLVDecoder& decoder) {
  ULithweaveMsg context;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    UAutoRefPtr<UXBuf> input = bufferOf(Bytes(stream.begin() + static_cast<long>(at),
                                              stream.begin() + static_cast<long>(at + n)));
    decoder._processUXBuf(input, &context);
    // The decoder must drain every read, keeping an unfinished frame's bytes itself.
    EXPECT_EQ(0, input->m_total);
  }
  std::vector<UAutoRefPtr<UDataBase>> out;
  UAutoRefArray<UDataBase>& list = decoder.getElements();
  for (int i = 0; i < list.GetSize(); ++i) out.push_back(list[i]);
  // Emptying the decoder's list leaves the returned references as the only ones; the round-trip
  // test checks this through the reference count.
  list.RemoveAll();
  return out;
}

std::vector<UAutoRefPtr<UDataBase>> decodeInPieces(const Bytes& stream, size_t piece) {
  UDataTLVDecoder decoder;
  return decodeInPieces(stream, piece, decoder);
}

// ---- header

TEST(TLVHeaderTest, CollectsTheSixBytesAcrossReads) {
  URecordingLog log(80);
  const Bytes wire = {0x01, 0x04, 0x00, 0x01, 0x02, 0x03, 0xAA};
  UTLVHeader header;
  EXPECT_EQ(0x8000, header.getMsgId());
  // One byte per read: the header is ready on exactly the sixth byte, and every byte given is
  // taken.
  for (int i = 0; i < 6; ++i) {
    UAutoRefPtr<UXBuf> one = bufferOf({wire[static_cast<size_t>(i)]});
    EXPECT_EQ(i == 5, header.parse(one)) << i;
    EXPECT_EQ(0, one->m_total);
  }
  EXPECT_EQ(0x0104, header.getMsgId());
  EXPECT_EQ(0x00010203u, header.getLength());
  UAutoRefPtr<UXBuf> rest = bufferOf({0xAA});
  EXPECT_TRUE(header.parse(rest));  // a ready header takes nothing more
  EXPECT_EQ(1, rest->m_total);
  // 0x0104 is 260 and 0x00010203 is 66051 in the debug line.
  EXPECT_TRUE(logged(log, "UTLVHeader::parse(), frame parsed, type=260, length=66051"));

  UTLVHeader whole;
  UAutoRefPtr<UXBuf> all = bufferOf(wire);
  EXPECT_TRUE(whole.parse(all));
  EXPECT_EQ(header.getMsgId(), whole.getMsgId());
  EXPECT_EQ(header.getLength(), whole.getLength());

  UAutoRefPtr<UXBuf> out;
  whole.serialize(out);
  Bytes bytes(6);
  // serialize gives back the six header bytes, without the trailing 0xAA.
  ASSERT_EQ(6, out->extractToBuf(bytes.data(), 6));
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), bytes);

  UAutoRefPtr<UXBuf> none;
  // A null buffer is logged and answered with the ready flag, which is true here.
  EXPECT_TRUE(whole.parse(none));
  EXPECT_TRUE(logged(log, "UTLVHeader::parse(), buffer is NULL"));
}

// ---- encoder

TEST(TLVEncoderTest, WritesTheWireForm) {
  // Eight bytes written most significant first show the whole width of a UINT64.
  UAutoRefPtr<UDataUINT64> big(new UDataUINT64());
  big->m_value = 0x0102030405060708ull;
  big->setTag(9);
  UAutoRefPtr<UDataBOOL> yes(new UDataBOOL());
  yes->m_value = true;
  yes->setTag(3);

  UAutoRefPtr<UErrorMsg> error(new UErrorMsg());
  error->code.setValue(UDataEnumResultCode::invalidArgument);
  error->description = textOf<UDataUTF8String>(u"\u00e4\u20ac\U0001F600");
  error->refMsg = new ULithweaveMsg();
  UPingReplyMsg quotedPing(7);
  error->refMsg->acceptProperty(&quotedPing);

  UAutoRefPtr<URouteInfoMsg> routes(new URouteInfoMsg());
  routes->add(scope(u"a:53", u""));
  routes->add(UAutoRefPtr<USplitTunnelScope>(new USplitTunnelScope()));

  UAutoRefPtr<UDNSReplyMsg> reply(new UDNSReplyMsg());
  reply->ttl = new UDataUINT32();
  reply->ttl->m_value = 60;

  struct Case {
    UAutoRefPtr<UDataBase> element;
    Bytes wire;
  };
  // The client hello is a 0x10-byte sequence: version 2 as four bytes under tag 1 and an empty tag
  // 2. The error's member tag 3 wraps the quoted ping's own TLV, and its text is C3 A4, E2 82 AC,
  // F0 9F 98 80 for ä, € and 😀. Route scopes are tagged by position, and the empty second scope
  // still writes tags 1 to 3 with no values.
  const Case cases[] = {
      // The client hello and the keep-alive reply as the gateway expects them.
      {new UClientHelloMsg(), {0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00,
                               0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}},
      {new UPingReplyMsg(0x11223344), {0x00, 0x06, 0x00, 0x00, 0x00, 0x04, 0x11, 0x22, 0x33, 0x44}},
      {big, tlv(9, {1, 2, 3, 4, 5, 6, 7, 8})},
      {yes, tlv(3, {1})},
      {new UConfEndMsg(), tlv(0x0101, {})},
      {error, tlv(0x0001, cat({tlv(1, u32(2)), tlv(2, {0xC3, 0xA4, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}),
                               tlv(3, tlv(0x0006, u32(7)))}))},
      {routes, tlv(0x0103, cat({tlv(1, cat({tlv(1, str("a:53")), tlv(2, {}), tlv(3, cat({tlv(3, {}), tlv(5, {})}))})),
                                tlv(2, cat({tlv(1, {}), tlv(2, {}), tlv(3, {})}))}))},
      {reply, tlv(0x0204, cat({tlv(1, u32(1)), tlv(2, {}), tlv(3, u32(1)), tlv(4, u32(60))}))},
  };
  // The element's name labels any mismatch.
  for (const Case& c : cases) EXPECT_EQ(c.wire, encode(c.element.get())) << text(c.element->getName());
}

TEST(TLVEncoderTest, KeepsItsBufferAndDropsAFailedMessage) {
  URecordingLog log;
  UDataTLVEncoder encoder;
  EXPECT_EQ(128u, encoder.getCapacity());
  UPingReplyMsg ping(1);
  ping.acceptVisitor(&encoder);
  // A ping reply is 10 bytes: a 6-byte header and a 4-byte number.
  EXPECT_EQ(10u, encoder.getLength());

  UErrorMsg broken;
  broken.refMsg = new ULithweaveMsg();  // a choice without item cannot be written
  // The failure comes inside the error's members, after its header was written, so the outermost
  // Scope has bytes to drop.
  EXPECT_EQ("EXCEPTION - pointer is NULL", LITHWEAVE_THROWN(broken.acceptVisitor(&encoder)));
  EXPECT_EQ(10u, encoder.getLength());  // only the whole ping stays

  URouteInfoMsg many;
  // 200 scopes far exceed 128 bytes, so the buffer doubles several times.
  for (int i = 0; i < 200; ++i) many.add(scope(u"*.example:53", u"10.0.0.0/8:443"));
  encoder.reset();
  many.acceptVisitor(&encoder);
  const DWORD capacity = encoder.getCapacity();
  EXPECT_GE(capacity, encoder.getLength());
  encoder.reset();
  ping.acceptVisitor(&encoder);
  EXPECT_EQ(capacity, encoder.getCapacity());  // the room stays for the next message
  // After reset the ping is written from offset 0 in the grown buffer and matches a fresh
  // encoding.
  EXPECT_EQ(encode(&ping), Bytes(encoder.getData(), encoder.getData() + encoder.getLength()));
}

// ---- decoder

TEST(TLVDecoderTest, EveryMessageRoundTripsWithAllItsMembers) {
  URecordingLog log(2);
  std::vector<UAutoRefPtr<UDataBase>> messages = fullMessages();
  Bytes stream;
  // All messages are joined into one stream, back to back as frames arrive.
  for (auto& m : messages) {
    Bytes one = encode(m.get());
    stream.insert(stream.end(), one.begin(), one.end());
  }
  // Whole, one byte a read, and in pieces that cut headers and values anywhere.
  for (size_t piece : {stream.size(), size_t(1), size_t(5), size_t(7), size_t(4096)}) {
    SCOPED_TRACE(piece);
    std::vector<UAutoRefPtr<UDataBase>> decoded = decodeInPieces(stream, piece);
    ASSERT_EQ(messages.size(), decoded.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      const UDataBase& expected = *messages[i].get();
      const UDataBase& actual = *decoded[i].get();
      // The same dynamic type, long XER text and TLV bytes together show that every optional
      // member came back.
      EXPECT_EQ(typeid(expected), typeid(actual));
      EXPECT_EQ(xer(messages[i].get(), false), xer(decoded[i].get(), false));
      EXPECT_EQ(encode(messages[i].get()), encode(decoded[i].get()));
      // A count of one shows the decoder kept no reference of its own once its list was emptied.
      EXPECT_EQ(1, decoded[i]->getRefCount());
    }
  }
  // None of these frames has an unknown tag or a big length, so nothing was recorded.
  EXPECT_TRUE(log.lines.empty());
}

TEST(TLVDecoderTest, YieldsEachFrameAsSoonAsItIsComplete) {
  UPingReplyMsg a(1), b(2);
  Bytes first = encode(&a), second = encode(&b);
  Bytes both = cat({first, second});

  UDataTLVDecoder decoder;
  ULithweaveMsg context;
  // Two frames in one read: two elements from one call.
  UAutoRefPtr<UXBuf> input = bufferOf(both);
  EXPECT_EQ(2, decoder._processUXBuf(input, &context));
  decoder.getElements().RemoveAll();

  // A read that ends inside the second payload yields the first; the rest completes it.
  input = bufferOf(Bytes(both.begin(), both.end() - 2));
  EXPECT_EQ(1, decoder._processUXBuf(input, &context));
  // The second frame's header is in and its payload waits inside the decoder.
  EXPECT_TRUE(decoder.getCurrentFrame().getHeader()->isReady());
  input = bufferOf(Bytes(both.end() - 2, both.end()));
  EXPECT_EQ(1, decoder._processUXBuf(input, &context));
  ASSERT_EQ(2, decoder.getElements().GetSize());
  // The second element is the frame completed by the last two bytes.
  EXPECT_EQ(2u, static_cast<UPingReplyMsg*>(decoder.getElements()[1].get())->m_value);

  // The header completes exactly with its sixth byte.
  decoder.getElements().RemoveAll();
  for (size_t i = 0; i < first.size(); ++i) {
    input = bufferOf({first[i]});
    // A ping reply frame is 10 bytes, so only the tenth single-byte read yields an element.
    EXPECT_EQ(i == first.size() - 1 ? 1 : 0, decoder._processUXBuf(input, &context));
    // The header is ready from the sixth byte (i = 5) through i = 8; the tenth byte completes the
    // frame, after which no header is ready.
    EXPECT_EQ(i >= 5 && i != first.size() - 1, decoder.getCurrentFrame().getHeader()->isReady()) << i;
  }
}

TEST(TLVDecoderTest, ShortAndEmptyValues) {
  URecordingLog log;
  // A zero-length frame is complete with its header: a marker decodes, a record keeps its
  // defaults; a zero-length BOOL is false.
  const Bytes stream = cat({tlv(0x0100, {}), tlv(0x0002, {}),
                            tlv(0x0106, cat({tlv(1, str("id")), tlv(3, {})})), tlv(0x0108, {})});
  // The whole stream comes in one read.
  std::vector<UAutoRefPtr<UDataBase>> decoded = decodeInPieces(stream, stream.size());
  ASSERT_EQ(4u, decoded.size());
  EXPECT_TRUE(dynamic_cast<UConfBeginMsg*>(decoded[0].get()));
  auto* hello = dynamic_cast<UClientHelloMsg*>(decoded[1].get());
  ASSERT_TRUE(hello);
  // A zero-length hello keeps its default version 2.
  EXPECT_EQ(2u, hello->version.m_value);
  auto* app = dynamic_cast<UApplicationAccessMsg*>(decoded[2].get());
  // The zero-length member tag 3 still creates showWarning, holding false.
  ASSERT_TRUE(app && app->showWarning);
  EXPECT_FALSE(app->showWarning->m_value);
  EXPECT_EQ("fecTunnelMsg", text(decoded[3]->getName()));
  // A value on a marker is ignored.
  decoded = decodeInPieces(tlv(0x0101, {1, 2, 3}), 64);
  ASSERT_EQ(1u, decoded.size());
  EXPECT_TRUE(dynamic_cast<UConfEndMsg*>(decoded[0].get()));
}

TEST(TLVDecoderTest, UnknownTagsAreSkippedWholeAndDecodingGoesOn) {
  URecordingLog log(2);
  // Tag 7 at top level and member tag 9 inside the close message are unknown. Each is passed over
  // by its length, so the members and frames behind them still decode.
  const Bytes stream = cat({tlv(0x0007, {1, 2, 3, 4, 5}),
                            tlv(0x0004, cat({tlv(1, u32(3)), tlv(9, tlv(1, {0})), tlv(2, str("x"))})),
                            tlv(0x0006, u32(5))});
  // Reads of 3 bytes cut the headers of the skipped parts as well.
  std::vector<UAutoRefPtr<UDataBase>> decoded = decodeInPieces(stream, 3);
  ASSERT_EQ(2u, decoded.size());
  auto* close = dynamic_cast<UCloseMsg*>(decoded[0].get());
  ASSERT_TRUE(close);
  // The close message's code 3 decodes as accessDenied, and its description comes after the
  // skipped member.
  EXPECT_EQ(UDataEnumResultCode::accessDenied, close->code.getValue());
  ASSERT_TRUE(close->description);
  EXPECT_EQ("x", text(close->description->m_value));
  EXPECT_TRUE(logged(log, "unknown tag(7) in the current context"));
  EXPECT_TRUE(logged(log, "unknown tag(9) in the current context"));
  EXPECT_TRUE(logged(log, "property is NULL"));
}

TEST(TLVDecoderTest, BigFramesAreLoggedAndStillDecoded) {
  URecordingLog log(2);
  const DWORD length = UTLVHeader::kBigFrameLength + 1;
  // 12 bytes are the two member headers, so the ACL payload is exactly 0x90001 bytes: the dns text
  // fills the rest and layer4 is empty.
  const Bytes stream = tlv(0x0104, cat({tlv(1, Bytes(length - 12, 'd')), tlv(2, {})}));
  ASSERT_EQ(length + 6, stream.size());
  // 64 KiB reads deliver the frame over ten calls.
  std::vector<UAutoRefPtr<UDataBase>> decoded = decodeInPieces(stream, 65536);
  ASSERT_EQ(1u, decoded.size());
  EXPECT_EQ(length - 12, static_cast<DWORD>(static_cast<UACLInfoMsg*>(decoded[0].get())->dns.m_value.GetLength()));
  // 0x90001 is 589825, one past the big-frame threshold.
  EXPECT_TRUE(logged(log, "frame is big (tag, length), 260, 589825"));
}

TEST(TLVDecoderTest, BadFramesFailWithTheirReasonAndLeaveTheDecoderUsable) {
  struct Case {
    const char* label;
    Bytes frame;
    const char* error;
  };
  Bytes deep = tlv(0x0006, u32(1));
  // Each wrap puts the frame inside an error message's quoted-message choice, two complex elements
  // per wrap, so 17 wraps nest 34 of them, beyond kMaxNestingDepth of 32.
  for (int i = 0; i < 17; ++i) deep = tlv(0x0001, cat({tlv(1, u32(0)), tlv(3, deep)}));
  // Entries padded with a skipped member, so that the set's size and not the frame's memory
  // budget is what the frame runs into.
  Bytes fullSet;
  // kMaxElements + 1 entries, tagged upward from 1 by position. Each is 36 bytes (its header, an
  // unknown member's header and 24 padding bytes) and earns 36 × 24 = 864 bytes of budget.
  for (int i = 0; i <= UDataSet::kMaxElements; ++i) {
    const Bytes padded = tlv(static_cast<WORD>(i + 1), tlv(0x7F, Bytes(24, 0)));
    fullSet.insert(fullSet.end(), padded.begin(), padded.end());
  }
  // The cases cover wrong fixed lengths, an enum value outside its table, children cut by or
  // running past their parent (one with length 0xFFFFFFFF), empty or unknown quoted messages, the
  // depth and set bounds, and failed text checks. The last case is a header announcing
  // kMaxFrameLength + 1 bytes, refused although only two payload bytes follow it.
  const Case cases[] = {
      {"UINT32 of 3 bytes", tlv(0x0003, tlv(1, {0, 0, 1})), "EXCEPTION - UINT32, length is other than expected, 3"},
      {"BOOL of 2 bytes", tlv(0x0106, tlv(3, {0, 1})), "EXCEPTION - BOOL, length is other than expected, 2"},
      {"BYTE of 2 bytes", tlv(0x0108, tlv(1, {0, 1})), "EXCEPTION - BYTE, length is other than expected, 2"},
      {"UINT16 of 4 bytes", tlv(0x0108, tlv(3, u32(1))), "EXCEPTION - UINT16, length is other than expected, 4"},
      {"ENUM of 2 bytes", tlv(0x0004, tlv(1, {0, 1})), "EXCEPTION - ENUM, length is other than expected, 2"},
      {"ENUM outside its table", tlv(0x0004, tlv(1, u32(9))), "EXCEPTION - wrong value, Result, 9"},
      {"child header cut by the parent", tlv(0x0002, cat({tlv(1, u32(2)), Bytes{0, 2, 0}})),
       "EXCEPTION - DATA_TYPE_COMPLEX, not enough data"},
      {"child longer than the parent", tlv(0x0002, Bytes{0, 1, 0, 0, 0, 9, 0, 0, 0, 2}),
       "EXCEPTION - DATA_TYPE_COMPLEX, not enough data"},
      {"child length near 4 GiB", tlv(0x0002, Bytes{0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2}),
       "EXCEPTION - DATA_TYPE_COMPLEX, not enough data"},
      {"quoted message missing", tlv(0x0001, cat({tlv(1, u32(0)), tlv(3, {})})),
       "EXCEPTION - DATA_TYPE_COMPLEX, item is not set"},
      {"quoted message of an unknown kind", tlv(0x0001, cat({tlv(1, u32(0)), tlv(3, tlv(0x0200, {}))})),
       "EXCEPTION - DATA_TYPE_COMPLEX, item is not set"},
      {"nesting beyond the bound", deep, "EXCEPTION - DATA_TYPE_COMPLEX, nesting is too deep, 32"},
      {"set beyond 65535 elements", tlv(0x0103, fullSet), "EXCEPTION - set is full, RouteInfoMsg"},
      {"text that fails its check", tlv(0xF202, str("0")), "EXCEPTION - data verification failed"},
      {"scope whose filter fails its check", tlv(0x0103, tlv(1, tlv(1, str("intranet")))),
       "EXCEPTION - data verification failed"},
      {"frame beyond the cap", Bytes{0x00, 0x01, 0x00, 0x40, 0x00, 0x01, 0x00, 0x01},
       "EXCEPTION - frame is too big, 1, 4194305"},
  };
  URecordingLog log(U_LOG_ERROR);  // not the padding's unknown-tag warnings
  UDataTLVDecoder decoder;
  ULithweaveMsg context;
  UPingReplyMsg ping(0x55);
  const Bytes next = encode(&ping);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UAutoRefPtr<UXBuf> input = bufferOf(c.frame);
    // Each failure must name its reason in the exception text.
    EXPECT_EQ(c.error, LITHWEAVE_THROWN(decoder._processUXBuf(input, &context)));
    // The failed frame is dropped: no ready header and no payload remain.
    EXPECT_FALSE(decoder.getCurrentFrame().getHeader()->isReady());
    EXPECT_FALSE(decoder.getCurrentFrame().getPayload());
    // The next connection's stream decodes normally.
    input = bufferOf(next);
    // A following stream, here one ping, decodes as it would with a new decoder.
    EXPECT_EQ(1, decoder._processUXBuf(input, &context));
    ASSERT_EQ(1, decoder.getElements().GetSize());
    EXPECT_EQ(0x55u, static_cast<UPingReplyMsg*>(decoder.getElements()[0].get())->m_value);
    decoder.getElements().RemoveAll();
  }
  UAutoRefPtr<UXBuf> none;
  // A null buffer is refused with an exception, where the header only logs one.
  EXPECT_EQ("EXCEPTION - parameter is NULL", LITHWEAVE_THROWN(decoder._processUXBuf(none, &context)));
}

TEST(TLVDecoderTest, NestingWithinTheBoundDecodes) {
  URecordingLog log;
  Bytes nested = tlv(0x0006, u32(9));
  // 15 wraps, two fewer than the failing case, stay within the bound.
  for (int i = 0; i < 15; ++i) nested = tlv(0x0001, cat({tlv(1, u32(0)), tlv(3, nested)}));
  // Reads of 100 bytes cut the nested headers at various points.
  std::vector<UAutoRefPtr<UDataBase>> decoded = decodeInPieces(nested, 100);
  ASSERT_EQ(1u, decoded.size());
  // Re-encoding gives back the exact input bytes.
  EXPECT_EQ(nested, encode(decoded[0].get()));
}

// Each element's object and each text take from the frame's budget. Empty records are the
// costliest bytes a peer can send (6 bytes each, a whole record made of them): the most of
// them the budget pays for decode, one more fails the frame, and the decoder goes on.
TEST(TLVDecoderTest, AFrameDecodesWithinItsMemoryBudget) {
  URecordingLog log;
  const std::string id = "id";
  // The bytes the heap holds for the most-derived object, which is how the decoder charges an
  // element; the probe object is then freed.
  auto heapSize = [](UDataBase* element) {
    const size_t size = _msize(dynamic_cast<void*>(element));
    delete element;
    return size;
  };
  // The cost apart from the tunnels: the message, its id string object, the id's two characters at
  // sizeof(WCHAR) each, and the tunnel list.
  const size_t fixed = heapSize(new UApplicationAccessMsg()) + heapSize(new UDataUTF8String()) +
                       id.size() * sizeof(WCHAR) + heapSize(new UApplicationAccessTunnelList());
  const size_t perTunnel = heapSize(new UApplicationAccessTunnel());
  // Tunnels are empty TLVs tagged by position, 6 bytes of frame each.
  auto frameOf = [&](size_t tunnels) {
    Bytes list;
    for (size_t i = 0; i < tunnels; ++i) {
      const Bytes empty = tlv(static_cast<WORD>(i + 1), {});
      list.insert(list.end(), empty.begin(), empty.end());
    }
    return tlv(LITHWEAVE_APPLICATION_ACCESS_MSG, cat({tlv(1, str(id)), tlv(2, list)}));
  };
  auto budgetOf = [](const Bytes& frame) {
    // Only the payload earns budget: kBudgetBase plus 24 per byte after the 6-byte header.
    return UDataTLVDecoder::kBudgetBase + UDataTLVDecoder::kBudgetPerByte * (frame.size() - UTLVHeader::kWireSize);
  };
  // The largest count the budget pays for (records cost more than their bytes earn).
  size_t most = 0;
  while (fixed + (most + 1) * perTunnel <= budgetOf(frameOf(most + 1))) ++most;
  // Each tunnel earns 6 × 24 = 144 bytes but costs perTunnel. The 64 KiB base covers the fixed
  // part and the difference until the bound, which is expected between 100 entries and the set's
  // own limit.
  ASSERT_GT(most, 100u);
  ASSERT_LT(most, static_cast<size_t>(UDataSet::kMaxElements)) << "the budget, not the set's size, is the limit here";

  UDataTLVDecoder decoder;
  ULithweaveMsg context;
  UAutoRefPtr<UXBuf> input = bufferOf(frameOf(most));
  // Exactly most tunnels fit, so the frame decodes to one message.
  ASSERT_EQ(1, decoder._processUXBuf(input, &context));
  auto* message = dynamic_cast<UApplicationAccessMsg*>(decoder.getElements()[0].get());
  ASSERT_TRUE(message);
  EXPECT_EQ(static_cast<int>(most), message->tunnels.getCount());
  decoder.getElements().RemoveAll();

  const Bytes over = frameOf(most + 1);
  input = bufferOf(over);
  // One more tunnel passes the budget; the exception carries the payload length.
  EXPECT_EQ("EXCEPTION - frame takes too much memory, " + std::to_string(over.size() - UTLVHeader::kWireSize),
            LITHWEAVE_THROWN(decoder._processUXBuf(input, &context)));
  // The refused frame is dropped, and the next frame decodes.
  EXPECT_FALSE(decoder.getCurrentFrame().getHeader()->isReady());
  UPingReplyMsg ping(7);
  input = bufferOf(encode(&ping));
  EXPECT_EQ(1, decoder._processUXBuf(input, &context));
}

}  // namespace
