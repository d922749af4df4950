/*
 * Tests for the statistics records: each record's type number, default tag and name, which tags
 * create members, the XER rendering in short and long form, the wrapping arithmetic of += and -=
 * on filter counters, and how protocol statistics references are shared, copied or created when
 * channels and summaries are combined, copied or assigned. The helpers render a record with
 * UDataXEREncoder and parse the short form back into "name=value" strings, so most checks compare
 * text. setCounter writes counters through acceptProperty, the member-map path a reader takes, and
 * not through the public fields.
 */
#include "channel/channel_stats.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "lithweave/xer_encoder.h"
#include "platform/utf.h"

namespace {

// Converts the UTF-16 strings of the data model to UTF-8 so that gtest can compare them with
// std::string literals.
std::string text(LPCWSTR s) { return vemto_platform::Utf16ToUtf8(s); }

// A fresh encoder visits the element on each call. The short form (the default) writes bare
// element names. The long form (false) adds tag and type attributes, e.g. <twyne tag="3"
// type="2">.
std::string xer(UDataBase& element, bool shortForm = true) {
  UDataXEREncoder encoder;
  encoder.setShortForm(shortForm);
  element.acceptVisitor(&encoder);
  return text(encoder.getText());
}

// Sets the counter with the tag through the member map, as a data-model reader would.
void setCounter(UStatsDataFilter& record, WORD tag, ULONGLONG value) {
  // Odd tags are built as 64-bit values and even tags as 32-bit ones, matching the widths
  // CountersWrapInBothWidths expects. For example, tag 1 (ingress_in) wraps at 2^64-1 and tag 2
  // (ingress_in_count) wraps at 2^32-1. For even tags the value is truncated to a DWORD.
  if (tag % 2) {
    UDataUINT64 counter;
    counter.setTag(tag);
    counter.m_value = value;
    record.acceptProperty(&counter);
  } else {
    UDataUINT32 counter;
    counter.setTag(tag);
    counter.m_value = static_cast<DWORD>(value);
    record.acceptProperty(&counter);
  }
}

// The 16 counters as "name=value", in tag order, read from the record's rendering.
std::vector<std::string> counters(UStatsDataFilter& record) {
  std::vector<std::string> out;
  std::istringstream lines(xer(record));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t open = line.find('<');
    const size_t close = line.find('>');
    const size_t end = line.find("</");
    // Skips lines without a closing tag after the first '>', such as "<UStatsDataFilter>". For a
    // line like "    <egress_in>3</egress_in>", the name is taken between the first '<' and '>'
    // and the value between '>' and "</", which yields "egress_in=3".
    if (end == std::string::npos || end <= close) continue;
    out.push_back(line.substr(open + 1, close - open - 1) + "=" + line.substr(close + 1, end - close - 1));
  }
  return out;
}

// The counter names in tag order: tag n is kCounterNames[n - 1], as
// EachCounterIsCombinedOnlyWithItsNamesake indexes them.
const char* const kCounterNames[] = {
    "ingress_in",  "ingress_in_count",  "ingress_in_buffer",  "ingress_in_packets",
    "ingress_out", "ingress_out_count", "ingress_out_buffer", "ingress_out_packets",
    "egress_in",   "egress_in_count",   "egress_in_buffer",   "egress_in_packets",
    "egress_out",  "egress_out_count",  "egress_out_buffer",  "egress_out_packets",
};

// The expected output of counters() when all 16 counters hold the same value.
std::vector<std::string> allCounters(const std::string& value) {
  std::vector<std::string> out;
  for (const char* name : kCounterNames) out.push_back(std::string(name) + "=" + value);
  return out;
}

// Sets only LZOCodec.egress_out, so one distinct number can be followed through copies, sums and
// renderings.
UAutoRefPtr<UStatsTWyne> protocolWithLZOBytes(ULONGLONG bytes) {
  UAutoRefPtr<UStatsTWyne> twyne(new UStatsTWyne());
  twyne->LZOCodec.egress_out.m_value = bytes;
  return twyne;
}

// The type and the default tag of each record both equal its number, 1 to 9. The listener record
// UStatsVServer reports its name as "UStatsVServerTie".
TEST(ChannelStatsTest, RecordsCarryTheirNumberAsTypeAndTagAndTheirName) {
  UStatsDataFilter filter;
  UStatsTWyne twyne;
  UStatsChannel channel;
  UStatsChannelChain chain;
  UStatsTieSummary summary;
  UStatsTie tie;
  UStatsVServer server;
  UStatsTiePoolManager pools;
  UStatsTiePool pool;
  struct Case {
    UDataBase* record;
    WORD number;
    const char* name;
  };
  const Case cases[] = {
      {&filter, 1, "UStatsDataFilter"},  {&twyne, 2, "UStatsTWyne"},          {&channel, 3, "UStatsChannel"},
      {&chain, 4, "UStatsChannelChain"}, {&summary, 5, "UStatsTieSummary"},   {&tie, 6, "UStatsTie"},
      {&server, 7, "UStatsVServerTie"},  {&pools, 8, "UStatsTiePoolManager"}, {&pool, 9, "UStatsTiePool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.number, c.record->getType()) << c.name;
    EXPECT_EQ(c.number, c.record->getTag()) << c.name;
    EXPECT_EQ(c.name, text(c.record->getName()));
  }
}

TEST(ChannelStatsTest, MembersAreCreatedByTheirOwnTags) {
  UStatsTWyne twyne;
  // Only tags 8 to 11 of UStatsTWyne create members, each a data filter. These are the four codec
  // filters that the long form shows with tags 8 to 11. Tags 0 to 7 and tag 12 create nothing.
  for (WORD tag = 0; tag <= 12; ++tag) {
    UAutoRefPtr<UDataBase> member = twyne.createByTag(tag);
    if (tag >= 8 && tag <= 11) {
      ASSERT_TRUE(member) << tag;
      EXPECT_EQ(UStatsDataFilter::kRecord, member->getType());
    } else {
      EXPECT_FALSE(member) << tag;
    }
  }
  UStatsVServer server;
  // Tag 8 of a listener record creates an empty set of ties.
  UAutoRefPtr<UDataBase> ties = server.createByTag(8);
  ASSERT_TRUE(ties);
  ASSERT_NE(nullptr, dynamic_cast<UDataSetImpl<UStatsTie>*>(ties.get()));
  EXPECT_EQ(0, dynamic_cast<UDataSetImpl<UStatsTie>*>(ties.get())->getCount());
  UStatsChannel channel;
  // Tag 3 of a channel creates its protocol record, the member rendered as <twyne tag="3"> below.
  UAutoRefPtr<UDataBase> protocol = channel.createByTag(3);
  ASSERT_TRUE(protocol);
  EXPECT_EQ(UStatsTWyne::kRecord, protocol->getType());
}

TEST(ChannelStatsTest, NewFilterRendersSixteenZeroCounters) {
  UStatsDataFilter filter;
  std::string expected = "<UStatsDataFilter>\n";
  // In the short form each counter is indented by four spaces, and a new filter renders all 16
  // counters as 0.
  for (const char* name : kCounterNames) expected += std::string("    <") + name + ">0</" + name + ">\n";
  expected += "</UStatsDataFilter>\n";
  EXPECT_EQ(expected, xer(filter));
}

TEST(ChannelStatsTest, ChannelRendersItsProtocolStatisticsOnlyWhenSet) {
  UStatsChannel channel;
  channel.id.m_value = u"UTwyneChannel";
  const std::string plain = xer(channel);
  EXPECT_EQ(
      0u, plain.find("<UStatsChannel>\n    <id>UTwyneChannel</id>\n    <stats>\n        <ingress_in>0</ingress_in>\n"));
  // While `twyne` is unset, the rendering holds no protocol record at all, not even an empty one.
  EXPECT_EQ(std::string::npos, plain.find("twyne"));

  channel.twyne = protocolWithLZOBytes(77);
  const std::string full = xer(channel, false);
  const size_t at = full.find("    <twyne tag=\"3\" type=\"2\">\n        <NULLCodec tag=\"8\" type=\"1\">\n");
  ASSERT_NE(std::string::npos, at) << full;
  // Each search starts at the previous hit, so the loop checks order as well as presence: the
  // codecs must follow in tags 8, 9, 10, 11.
  size_t previous = at;
  for (const char* codec : {"<DeflateCodec tag=\"9\"", "<LZOCodec tag=\"10\"", "<BZIP2Codec tag=\"11\""}) {
    const size_t next = full.find(codec, previous);
    ASSERT_NE(std::string::npos, next) << codec;
    previous = next;
  }
  // The long form writes the 77 set by protocolWithLZOBytes as 0x00000004d.
  EXPECT_NE(std::string::npos, full.find("<egress_out tag=\"13\" type=\"32774\">0x00000004d</egress_out>"));
}

TEST(ChannelStatsTest, SetTagsItsElementsByPosition) {
  UStatsChannelChain chain;
  for (int i = 0; i < 3; ++i) {
    UAutoRefPtr<UStatsChannel> channel(new UStatsChannel());
    // The tag 7 set here does not survive: adding to the set retags each element by its 1-based
    // position, so the elements render with tags 1, 2 and 3.
    channel->setTag(7);
    chain.add(channel);
  }
  const std::string full = xer(chain, false);
  EXPECT_EQ(0u, full.find("<UStatsChannelChain tag=\"4\" type=\"4\">\n"));
  size_t previous = 0;
  for (const char* element :
       {"\n    <UStatsChannel tag=\"1\" type=\"3\">", "\n    <UStatsChannel tag=\"2\" type=\"3\">",
        "\n    <UStatsChannel tag=\"3\" type=\"3\">"}) {
    const size_t next = full.find(element, previous);
    ASSERT_NE(std::string::npos, next) << element;
    previous = next;
  }
  EXPECT_EQ(std::string::npos, full.find("<UStatsChannel tag=\"7\""));
}

TEST(ChannelStatsTest, ListenerRecordRendersItsMembersInTagOrder) {
  UStatsVServer server;
  server.address.m_value = u"127.0.0.5:8000";
  server.target.m_value = u"10.1.2.3:443";
  server.type.m_value = 1;
  server.tunnelCountActive.m_value = 1;
  server.tunnelCountMax.m_value = 3;
  server.tunnelCountTotal.m_value = 2;
  // Only server_twyne of the cumulative summary is set, so tunnel_twyne must not appear in the
  // rendering (checked at the end).
  server.cumulative.server_twyne = new UStatsTWyne();
  for (const char16_t* name : {u"tie-a", u"tie-b"}) {
    UAutoRefPtr<UStatsTie> tie(new UStatsTie());
    tie->id.m_value = name;
    tie->tunnelChain.add(UAutoRefPtr<UStatsChannel>(new UStatsChannel()));
    server.activeTunnels.add(tie);
  }
  const std::string plain = xer(server);
  EXPECT_EQ(0u, plain.find("<UStatsVServerTie>\n"
                           "    <address>127.0.0.5:8000</address>\n"
                           "    <target>10.1.2.3:443</target>\n"
                           "    <type>1</type>\n"
                           "    <tunnelCountActive>1</tunnelCountActive>\n"
                           "    <tunnelCountMax>3</tunnelCountMax>\n"
                           "    <tunnelCountTotal>2</tunnelCountTotal>\n"
                           "    <cumulative>\n"
                           "        <server>\n"));
  size_t previous = 0;
  // The lines must appear in this order, each found after the previous one. An empty serverChain
  // still renders its open and close tags.
  for (const char* line : {"\n        <tunnel>\n", "\n        <server_twyne>\n", "\n    </cumulative>\n",
                           "\n    <activeTunnels>\n", "\n        <UStatsTie>\n            <id>tie-a</id>\n",
                           "\n            <summary>\n", "\n            <serverChain>\n            </serverChain>\n",
                           "\n            <tunnelChain>\n                <UStatsChannel>\n",
                           "\n        <UStatsTie>\n            <id>tie-b</id>\n", "\n</UStatsVServerTie>\n"}) {
    const size_t next = plain.find(line, previous);
    ASSERT_NE(std::string::npos, next) << line;
    previous = next;
  }
  EXPECT_EQ(std::string::npos, plain.find("tunnel_twyne"));
}

TEST(ChannelStatsTest, CountersWrapInBothWidths) {
  UStatsDataFilter zero, one;
  for (WORD tag = 1; tag <= 16; ++tag) setCounter(one, tag, 1);
  // 0 - 1 wraps each counter to the maximum of its width. Adding 1 back returns every counter to
  // 0.
  UStatsDataFilter below = zero;
  below -= one;
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i)
    expected.push_back(std::string(kCounterNames[i]) + "=" + (i % 2 ? "4294967295" : "18446744073709551615"));
  EXPECT_EQ(expected, counters(below));
  below += one;
  EXPECT_EQ(allCounters("0"), counters(below));
  // Carries cross the 32-bit halves of a 64-bit counter.
  UStatsDataFilter carry;
  // 0xFFFFFFFF + 1 = 4294967296 in the 64-bit ingress_in, so the carry crosses into the upper 32
  // bits. Subtracting 1 borrows back to 4294967295.
  setCounter(carry, 1, 0xFFFFFFFFull);
  carry += one;
  EXPECT_EQ("ingress_in=4294967296", counters(carry)[0]);
  carry -= one;
  EXPECT_EQ("ingress_in=4294967295", counters(carry)[0]);
}

TEST(ChannelStatsTest, EachCounterIsCombinedOnlyWithItsNamesake) {
  // For each tag, adding 5 to a filter whose counters are all 10 changes only that tag's counter,
  // to 15. Subtracting 5 twice then leaves 15 - 5 - 5 = 5, while all others stay 10.
  for (WORD tag = 1; tag <= 16; ++tag) {
    UStatsDataFilter sum, addend;
    for (WORD t = 1; t <= 16; ++t) setCounter(sum, t, 10);
    setCounter(addend, tag, 5);
    sum += addend;
    std::vector<std::string> expected = allCounters("10");
    expected[tag - 1u] = std::string(kCounterNames[tag - 1]) + "=15";
    EXPECT_EQ(expected, counters(sum)) << tag;
    sum -= addend;
    sum -= addend;
    expected[tag - 1u] = std::string(kCounterNames[tag - 1]) + "=5";
    EXPECT_EQ(expected, counters(sum)) << tag;
  }
}

TEST(ChannelStatsTest, ChannelCombinesProtocolStatisticsOnlyWhenTheOtherHasThem) {
  UStatsChannel withProtocol;
  withProtocol.twyne = protocolWithLZOBytes(100);
  withProtocol.stats.ingress_in.m_value = 7;

  UStatsChannel sum;
  // The sum starts without a protocol record, so += gives it its own copy: a different pointer
  // with the same rendering.
  sum += withProtocol;
  ASSERT_TRUE(sum.twyne);
  EXPECT_NE(withProtocol.twyne.get(), sum.twyne.get());
  EXPECT_EQ(xer(*withProtocol.twyne), xer(*sum.twyne));
  EXPECT_EQ(7u, sum.stats.ingress_in.m_value);

  UStatsChannel without;
  without.stats.ingress_in.m_value = 1;
  UStatsTWyne* before = sum.twyne.get();
  // Adding a channel without a protocol record keeps the sum's record, at the same address and
  // with the same value. The plain counters still add: 7 + 1 = 8.
  sum += without;
  EXPECT_EQ(before, sum.twyne.get());
  EXPECT_EQ(100u, sum.twyne->LZOCodec.egress_out.m_value);
  EXPECT_EQ(8u, sum.stats.ingress_in.m_value);

  // Both sides now have a protocol record, so the LZO bytes subtract: 100 - 100 = 0.
  sum -= withProtocol;
  EXPECT_EQ(0u, sum.twyne->LZOCodec.egress_out.m_value);
  UStatsChannel none;
  // Neither side has a protocol record, so none is created by -=.
  none -= without;
  EXPECT_FALSE(none.twyne);
}

// A copy shares the protocol statistics of its source; changing the copy must not change the
// source (a tie's delta is a copy minus the previous summary).
TEST(ChannelStatsTest, CombiningIntoACopyLeavesTheSourceAlone) {
  UStatsChannel source;
  source.twyne = protocolWithLZOBytes(100);
  UStatsChannel copy(source);
  // The copy constructor shares the protocol record. The -= on the copy must therefore leave the
  // source at 100, so the shared record cannot simply be changed in place.
  EXPECT_EQ(source.twyne.get(), copy.twyne.get());
  copy -= source;
  EXPECT_EQ(0u, copy.twyne->LZOCodec.egress_out.m_value);
  EXPECT_EQ(100u, source.twyne->LZOCodec.egress_out.m_value);

  UStatsChannel self;
  self.twyne = protocolWithLZOBytes(21);
  // Combining a channel with itself doubles the value, 21 to 42.
  self += self;
  EXPECT_EQ(42u, self.twyne->LZOCodec.egress_out.m_value);

  UStatsTieSummary last;
  last.tunnel_twyne = protocolWithLZOBytes(5);
  // The summary's tunnel_twyne follows the same rule: the delta drops to 0 while `last` keeps 5.
  UStatsTieSummary delta(last);
  delta -= last;
  EXPECT_EQ(0u, delta.tunnel_twyne->LZOCodec.egress_out.m_value);
  EXPECT_EQ(5u, last.tunnel_twyne->LZOCodec.egress_out.m_value);
}

TEST(ChannelStatsTest, SummaryCombinesBothSidesAndCreatesMissingProtocolRecords) {
  UStatsTieSummary sum, delta;
  delta.server.egress_out.m_value = 3;
  delta.tunnel.ingress_in.m_value = 4;
  delta.tunnel_twyne = protocolWithLZOBytes(9);
  // Adding the delta twice gives 3*2 = 6, 4*2 = 8 and 9*2 = 18. server_twyne stays unset because
  // the delta has none. The delta's own record keeps 9, so the sum holds a copy of it.
  sum += delta;
  sum += delta;
  EXPECT_EQ(6u, sum.server.egress_out.m_value);
  EXPECT_EQ(8u, sum.tunnel.ingress_in.m_value);
  EXPECT_FALSE(sum.server_twyne);
  ASSERT_TRUE(sum.tunnel_twyne);
  EXPECT_EQ(18u, sum.tunnel_twyne->LZOCodec.egress_out.m_value);
  EXPECT_EQ(9u, delta.tunnel_twyne->LZOCodec.egress_out.m_value);

  // Assignment shares the references and releases the ones it replaces.
  UAutoRefPtr<UStatsTWyne> replaced = sum.tunnel_twyne;
  // One reference is held by sum.tunnel_twyne and one by `replaced`.
  EXPECT_EQ(2, replaced->getRefCount());
  // Assignment drops the sum's reference, so the count falls to 1, and the sum now shares the
  // delta's record pointer.
  sum = delta;
  EXPECT_EQ(1, replaced->getRefCount());
  EXPECT_EQ(delta.tunnel_twyne.get(), sum.tunnel_twyne.get());
  EXPECT_EQ(3u, sum.server.egress_out.m_value);
}

TEST(ChannelStatsTest, AssigningAProtocolMemberThroughTheMapCopiesIt) {
  UStatsChannel channel;
  channel.twyne = protocolWithLZOBytes(1);
  UStatsTWyne* kept = channel.twyne.get();
  // A null element leaves the existing protocol record in place.
  channel.walkElements(UDataSequence::op_acceptProperty, 3, nullptr, nullptr);
  EXPECT_EQ(kept, channel.twyne.get());

  UStatsTWyne element;
  element.LZOCodec.egress_out.m_value = 50;
  // A given element replaces the record with a new copy, distinct from both the old record and the
  // element. The later change to the element (51) therefore does not reach the copy, which keeps
  // 50.
  channel.walkElements(UDataSequence::op_acceptProperty, 3, &element, nullptr);
  ASSERT_TRUE(channel.twyne);
  EXPECT_NE(kept, channel.twyne.get());
  EXPECT_NE(&element, channel.twyne.get());
  element.LZOCodec.egress_out.m_value = 51;
  EXPECT_EQ(50u, channel.twyne->LZOCodec.egress_out.m_value);
}

TEST(ChannelStatsTest, EmbeddedMemberWithoutElementIsRefused) {
  URecordingLog log;
  UStatsTiePool pool;
  try {
    // Tag 1 is an embedded member of the pool; accepting it with a null element throws UException
    // with this message and function name.
    pool.walkElements(UDataSequence::op_acceptProperty, 1, nullptr, nullptr);
    FAIL();
  } catch (const UException& e) {
    EXPECT_EQ("EXCEPTION - MEMBER_MAP, op_acceptProperty, parameter is NULL, tag, 1", text(e.getMessage()));
    EXPECT_EQ("UDataSequence::walkElements()", text(e.getFunction()));
  }
  // A tag the record does not have is ignored.
  pool.walkElements(UDataSequence::op_acceptProperty, 4, nullptr, nullptr);
}

// The data model's copy is deep: the protocol records of the copy are its own.
TEST(ChannelStatsTest, DataModelCopyOfAListenerRecordIsDeep) {
  UStatsVServer source;
  source.address.m_value = u"[::1]:9000";
  source.cumulative.tunnel_twyne = protocolWithLZOBytes(12);
  UAutoRefPtr<UStatsTie> tie(new UStatsTie());
  tie->id.m_value = u"t";
  UAutoRefPtr<UStatsChannel> channel(new UStatsChannel());
  channel->twyne = protocolWithLZOBytes(3);
  tie->serverChain.add(channel);
  source.activeTunnels.add(tie);
  UStatsTiePoolManager managerSource;
  UAutoRefPtr<UStatsTiePool> pool(new UStatsTiePool());
  // 0x1A renders as 26 in the short form further down.
  pool->codecs_set.m_value = 0x1A;
  pool->total.m_value = 4;
  pool->available.m_value = 2;
  managerSource.pools.add(pool);

  UStatsVServer copy;
  // accept copies deeply. The renderings are equal, but the protocol record pointers differ. Later
  // changes to the source (13, and 4 in the tie's channel) leave the copy at 12 and 3.
  copy.accept(&source);
  EXPECT_EQ(xer(source, false), xer(copy, false));
  EXPECT_NE(source.cumulative.tunnel_twyne.get(), copy.cumulative.tunnel_twyne.get());
  source.cumulative.tunnel_twyne->LZOCodec.egress_out.m_value = 13;
  channel->twyne->LZOCodec.egress_out.m_value = 4;
  EXPECT_EQ(12u, copy.cumulative.tunnel_twyne->LZOCodec.egress_out.m_value);
  const UStatsTie& copiedTie = *copy.activeTunnels.getAt(0);
  EXPECT_EQ(3u, copiedTie.serverChain.getAt(0)->twyne->LZOCodec.egress_out.m_value);

  UStatsTiePoolManager manager;
  manager.accept(&managerSource);
  EXPECT_EQ(
      "<UStatsTiePoolManager>\n"
      "    <pools>\n"
      "        <UStatsTiePool>\n"
      "            <codecs_set>26</codecs_set>\n"
      "            <total>4</total>\n"
      "            <available>2</available>\n"
      "        </UStatsTiePool>\n"
      "    </pools>\n"
      "</UStatsTiePoolManager>\n",
      xer(manager));
}

}  // namespace
