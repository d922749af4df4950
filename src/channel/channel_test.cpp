/*
 * Tests the shared behaviour of IUChannelImpl through PlainChannel, which only reports a type,
 * stacked on one or more UScriptedChannel transports that play the layer below. The tests cover
 * what a channel answers with no transport, the open flag with and without pass-through, and the
 * twelve traffic counters each Read and Write form moves. They also cover the error fallback to
 * the layer below, properties, companion and event handler passed down a stack, and the
 * independence of getStats snapshots. The last two tests check the scripted channel's own short,
 * pending and shutdown behaviour.
 */
#include "channel/channel.h"

#include <gtest/gtest.h>

#include <string>

#include "base/recording_log.h"
#include "channel/channel_test_util.h"

namespace {

// The base as a concrete channel: nothing overridden but the type.
class PlainChannel : public IUChannelImpl {
 public:
  // SSLChannel is the default type. The using declarations expose the protected open flag and
  // setError, so tests can force a state that the base would otherwise only reach through a
  // transport.
  explicit PlainChannel(IUChannel* transport, ChannelType::Type type = ChannelType::SSLChannel)
      : IUChannelImpl(transport), m_type(type) {}
  ChannelType::Type getType() override { return m_type; }
  using IUChannelImpl::m_bOpen;
  using IUChannelImpl::setError;

 private:
  ChannelType::Type m_type;
};

const BYTE* bytes(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// Holds twelve of the filter's sixteen counters; the *_buffer counters are not checked here.
struct Counters {
  ULONGLONG ingress_in, ingress_in_count, ingress_in_packets, ingress_out, ingress_out_count, ingress_out_packets;
  ULONGLONG egress_in, egress_in_count, egress_in_packets, egress_out, egress_out_count, egress_out_packets;
};

Counters counters(IUChannel& channel) {
  // getStats answers a new object each time (see StatsCopiesAreIndependentAndNamed), so this is a
  // snapshot taken at the moment of the call.
  UAutoRefPtr<UStatsChannel> s = channel.getStats();
  const UStatsDataFilter& f = s->stats;
  return {f.ingress_in.m_value,  f.ingress_in_count.m_value,  f.ingress_in_packets.m_value,
          f.ingress_out.m_value, f.ingress_out_count.m_value, f.ingress_out_packets.m_value,
          f.egress_in.m_value,   f.egress_in_count.m_value,   f.egress_in_packets.m_value,
          f.egress_out.m_value,  f.egress_out_count.m_value,  f.egress_out_packets.m_value};
}

TEST(ChannelTypeTest, NamesByCode) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {{0, "SocketChannel"},  {2, "SSLChannel"},         {8, "TWyneChannel"},  {13, "FramePacketizerChannel"},
               {26, "UGenericType"}, {27, "unknown"},            {-1, "unknown"}};
  // 26 is the highest named code; 27 and negative codes answer "unknown".
  for (const Case& c : cases) EXPECT_EQ(CString(c.name), ChannelType::toString(c.code)) << c.code;
}

TEST(ChannelTest, WithoutTransport) {
  // With a null transport, Open, Close and both Read forms answer -1. ioControl(1, 2, 3, 4)
  // answers 3, the sockets answer -1 cast to SOCKET, and the other getters answer null or 0.
  PlainChannel channel(nullptr);
  BYTE buf[4];
  EXPECT_EQ(-1, channel.Open());
  EXPECT_EQ(0, channel.isOpened());
  EXPECT_EQ(-1, channel.Close());
  EXPECT_EQ(-1, channel.Read(buf, 4));
  UAutoRefPtr<UXBuf> xbuf;
  EXPECT_EQ(-1, channel.Read(xbuf, 0));
  // The flag is forced open only to show that a failed write with no transport clears it again.
  channel.m_bOpen = 1;
  EXPECT_EQ(-1, channel.Write(buf, 0, 4));
  EXPECT_EQ(0, channel.isOpened()) << "a write without transport closes the channel";
  EXPECT_EQ(3, channel.ioControl(1, 2, 3, 4));
  EXPECT_EQ(static_cast<SOCKET>(-1), channel.getReadSocket());
  EXPECT_EQ(static_cast<SOCKET>(-1), channel.getWriteSocket());
  EXPECT_EQ(nullptr, channel.getReadEvent());
  EXPECT_EQ(0, channel.getLastError());
  EXPECT_EQ(CString(), channel.getLastErrorText());
  EXPECT_EQ(0, channel.getProperties(nullptr));
  EXPECT_EQ(0, channel.shutdown(1));
}

TEST(ChannelTest, OpenDoesNotReopenAnOpenTransport) {
  UScriptedChannel below;
  // The transport is already open, so Open must not call its Open again: openCalls stays 1. The
  // channel still becomes open and drops its own error 5.
  below.Open();
  PlainChannel channel(&below);
  channel.setError(5, u"old");
  EXPECT_EQ(0, channel.Open());
  EXPECT_EQ(1, below.openCalls);
  EXPECT_EQ(1, channel.isOpened());
  EXPECT_EQ(0, channel.getLastError()) << "Open clears the own error";
}

TEST(ChannelTest, PassThroughLeavesOpenFlagAlone) {
  UScriptedChannel below;
  PlainChannel channel(&below);
  // In pass-through mode the channel's own flag is left alone: Open keeps it 0, and Close keeps a
  // forced 1.
  channel.setPassThrough(true);
  EXPECT_EQ(0, channel.Open());
  EXPECT_EQ(0, channel.isOpened());
  channel.m_bOpen = 1;
  channel.Close();
  EXPECT_EQ(1, channel.isOpened());
}

// Both forms of Read and Write, with the counters each moves.
TEST(ChannelTest, CountersOfReadAndWriteForms) {
  struct Case {
    const char* name;
    bool passThrough;
    bool bufferForm;
  } cases[] = {{"byte form", false, false}, {"buffer form", false, true}, {"buffer form pass-through", true, true}};
  // Every form reads "hello" (5 bytes) and writes "abc" (3 bytes), so each direction counts its
  // bytes once on both the in and out side. getTraffic reports the same 5 and 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UScriptedChannel below;
    below.Read("hello");
    below.ExpectWrite("abc");
    PlainChannel channel(&below);
    channel.setPassThrough(c.passThrough);
    int r, w;
    if (c.bufferForm) {
      UAutoRefPtr<UXBuf> in;
      r = channel.Read(in, 0);
      ASSERT_TRUE(in);
      EXPECT_EQ(5, in->getSize());
      UAutoRefPtr<UXBuf> out(UXBuf::create());
      out->copyBufToTail("abc", 3);
      w = channel.Write(out);
      if (!c.passThrough) {
        // Without pass-through, the buffer form of Write takes the caller's reference, which
        // leaves `out` empty.
        EXPECT_FALSE(out) << "the caller's buffer is released";
      }
    } else {
      BYTE buf[16];
      r = channel.Read(buf, 16);
      w = channel.Write(bytes("abc"), 0, 3);
    }
    EXPECT_EQ(5, r);
    EXPECT_EQ(3, w);
    EXPECT_TRUE(below.Done());
    Counters k = counters(channel);
    EXPECT_EQ(5u, k.ingress_in);
    EXPECT_EQ(1u, k.ingress_in_count);
    EXPECT_EQ(1u, k.ingress_in_packets);
    EXPECT_EQ(5u, k.ingress_out);
    EXPECT_EQ(1u, k.ingress_out_count);
    EXPECT_EQ(3u, k.egress_in);
    EXPECT_EQ(1u, k.egress_in_count);
    EXPECT_EQ(3u, k.egress_out);
    EXPECT_EQ(1u, k.egress_out_packets);
    ULONGLONG received = 0, sent = 0;
    channel.getTraffic(&received, &sent);
    EXPECT_EQ(5u, received);
    EXPECT_EQ(3u, sent);
  }
}

TEST(ChannelTest, ZeroReadCountsNothingZeroWriteCountsOnePacket) {
  UScriptedChannel below;
  // The pending step makes the first Read answer 0, which counts neither bytes nor calls. A
  // zero-length write still counts one egress packet on both the in and out side.
  below.Read("x").Pending();
  below.RecordWrites();
  PlainChannel channel(&below);
  BYTE buf[4];
  EXPECT_EQ(0, channel.Read(buf, 4));
  EXPECT_EQ(0, channel.Write(buf, 0, 0));
  Counters k = counters(channel);
  EXPECT_EQ(0u, k.ingress_in_count);
  EXPECT_EQ(0u, k.ingress_out_count);
  EXPECT_EQ(1u, k.egress_in_packets);
  EXPECT_EQ(1u, k.egress_out_packets);
}

TEST(ChannelTest, FailedWriteClosesTheChannel) {
  URecordingLog log(112);
  UScriptedChannel below;
  // The -7 from the transport is returned as it is, and the channel is closed and logged. The
  // in-side counters (4 bytes, 1 call, 1 packet) are already counted, while the out-side counters
  // stay 0.
  below.WriteFails(-7);
  PlainChannel channel(&below);
  channel.m_bOpen = 1;
  EXPECT_EQ(-7, channel.Write(bytes("abcd"), 0, 4));
  EXPECT_EQ(0, channel.isOpened());
  EXPECT_TRUE(log.contains("write to transport failed, mark the channel as closed"));
  Counters k = counters(channel);
  EXPECT_EQ(4u, k.egress_in);
  EXPECT_EQ(1u, k.egress_in_count);
  EXPECT_EQ(1u, k.egress_in_packets);
  EXPECT_EQ(0u, k.egress_out);
  EXPECT_EQ(0u, k.egress_out_count);
  EXPECT_EQ(0u, k.egress_out_packets);
}

TEST(ChannelTest, LastErrorOwnOrFromBelow) {
  struct Case {
    LONG own;
    const char* ownText;
    int expected;
    const char* expectedText;
  } cases[] = {{0, "", 42, "below"}, {-1, "ignored", 42, "below"}, {7, "mine", 7, "mine"}};
  for (const Case& c : cases) {
    UScriptedChannel below;
    below.SetError(42, u"below");
    PlainChannel channel(&below);
    channel.setError(c.own, CString(c.ownText));
    EXPECT_EQ(c.expected, channel.getLastError()) << c.own;
    EXPECT_EQ(CString(c.expectedText), channel.getLastErrorText()) << c.own;
  }
  // An own code without text is explained by the system's message.
  PlainChannel channel(nullptr);
  // Code 1232 with an empty text gets the system's message, which must contain the number.
  channel.setError(1232, u"");
  EXPECT_NE(-1, channel.getLastErrorText().Find(u"1232"));
}

TEST(ChannelTest, PropertiesByMode) {
  UScriptedChannel below;
  PlainChannel middle(&below);
  PlainChannel top(&middle);
  UPropertyList list;
  list.setProperty(u"TunnelHost", u"gw");
  // With mode 0, the two-argument form reaches the bottom through the middle layer with the mode
  // unchanged.
  EXPECT_EQ(0, top.setProperties(&list, 0));
  EXPECT_EQ(0, below.lastMode) << "mode 0 reaches the bottom unchanged";
  EXPECT_EQ(CString(u"gw"), below.properties.getProperty(u"TunnelHost"));
  // Resetting lastMode to -1 lets the next check see that mode 1 arrives by the one-argument form,
  // which does not touch lastMode.
  below.lastMode = -1;
  EXPECT_EQ(0, top.setProperties(&list, 1));
  EXPECT_EQ(-1, below.lastMode) << "mode 1 is the one-argument form";
  EXPECT_EQ(CString(u"gw"), below.properties.getProperty(u"TunnelHost"));
}

TEST(ChannelTest, CompanionOnAThreeChannelStack) {
  UScriptedChannel bottom;
  PlainChannel old(nullptr);
  bottom.setCompanionChannel(&old);
  PlainChannel middle(&bottom);
  PlainChannel top(&middle);
  PlainChannel companion(nullptr);
  // Setting the companion on the top reaches every layer and answers the previous companion of the
  // bottom layer.
  EXPECT_EQ(&old, top.setCompanionChannel(&companion)) << "the bottom's previous companion";
  EXPECT_EQ(&companion, top.getCompanionChannel());
  EXPECT_EQ(&companion, middle.getCompanionChannel());
  EXPECT_EQ(&companion, bottom.getCompanionChannel());
}

TEST(ChannelTest, StatsCopiesAreIndependentAndNamed) {
  UScriptedChannel below;
  below.RecordWrites();
  PlainChannel channel(&below, ChannelType::SSLChannel);
  channel.Write(bytes("abc"), 0, 3);
  UAutoRefPtr<UStatsChannel> a = channel.getStats();
  UAutoRefPtr<UStatsChannel> b = channel.getStats();
  // Each getStats call builds a new record named after the channel type. Writing 99 into one copy
  // leaves the live filter at 3, and resetStats zeroes both the traffic totals and the filter.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(CString(u"SSLChannel"), a->id.m_value);
  EXPECT_EQ(3u, b->stats.egress_in.m_value);
  a->stats.egress_in.m_value = 99;
  EXPECT_EQ(3u, channel.statsFilter().egress_in.m_value);
  channel.resetStats();
  ULONGLONG received = 1, sent = 1;
  channel.getTraffic(&received, &sent);
  EXPECT_EQ(0u, received);
  EXPECT_EQ(0u, sent);
  EXPECT_EQ(0u, channel.statsFilter().egress_in.m_value);
}

TEST(ChannelTest, AvailabilityNeedsAnOpenChannel) {
  URecordingLog log(48);
  UScriptedChannel below;
  below.Available(9);
  PlainChannel channel(&below);
  // isAvailable and isWriteable answer -1 while the channel's own flag is closed, although the
  // layer below has 9 bytes ready. Once the flag is forced open, the 9 passes through.
  EXPECT_EQ(-1, channel.isAvailable(0));
  EXPECT_TRUE(log.contains("is not open"));
  EXPECT_EQ(-1, channel.isWriteable());
  channel.m_bOpen = 1;
  EXPECT_EQ(9, channel.isAvailable(0));
}

TEST(ChannelTest, EventHandlerReachesTheWholeStack) {
  UScriptedChannel bottom;
  PlainChannel top(&bottom);
  // The test only compares the pointer it gets back, so a made-up address serves as the handler.
  IUEventHandler* handler = reinterpret_cast<IUEventHandler*>(0x1000);
  EXPECT_EQ(0, top.setEventHandler(handler));
  EXPECT_EQ(handler, bottom.EventHandler());
}

// The scripted channel itself: short writes continue the same expected bytes, pending reads
// answer 0 first, a shutdown answers -2 for good.
TEST(ScriptedChannelTest, ShortPendingAndShutdown) {
  UScriptedChannel s;
  // Trace: Short(4) takes 4 of the 6 bytes, and the next call takes the remaining 2. On the read
  // step, Pending makes the first isAvailable answer 0 and the next answer 2 (the short limit).
  // Reads then hand out "xy", then "z", and after that the Shutdown step answers -2 each time. A
  // write after the script hits the shutdown step, which is a mismatch that answers -1 and makes
  // Done false.
  s.ExpectWrite("abcdef").Short(4);
  s.Read("xyz").Pending().Short(2);
  s.Shutdown();
  EXPECT_EQ(4, s.Write(bytes("abcdef"), 0, 6));
  EXPECT_EQ(2, s.Write(bytes("abcdef"), 4, 2));
  EXPECT_EQ(0, s.isAvailable(0));
  EXPECT_EQ(2, s.isAvailable(0));
  BYTE buf[8];
  EXPECT_EQ(2, s.Read(buf, 8));
  EXPECT_EQ(1, s.Read(buf, 8));
  EXPECT_EQ(-2, s.Read(buf, 8));
  EXPECT_EQ(-2, s.Read(buf, 8));
  EXPECT_TRUE(s.Done());
  EXPECT_EQ(-1, s.Write(bytes("q"), 0, 1));
  EXPECT_FALSE(s.Done());
}

TEST(ScriptedChannelTest, WrongBytesAreAMismatch) {
  UScriptedChannel s;
  s.ExpectWrite("abc");
  // The taken bytes are compared with the expected bytes, so "abd" against "abc" is answered with
  // -1 and recorded as one mismatch.
  EXPECT_EQ(-1, s.Write(bytes("abd"), 0, 3));
  EXPECT_EQ(1u, s.Mismatches().size());
}

}  // namespace
