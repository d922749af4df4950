// The rtnetlink decoders on hand-made datagrams (what they read, how they refuse bytes that do
// not hold together), and the exchange under socket faults.
#include "platform/net/netlink_linux.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/syscalls.h"

namespace {

using vemto_platform::NetlinkAddress;
using vemto_platform::RouteDecode;

// Builds one datagram of netlink messages.
class Datagram {
 public:
  // Each call starts a new message: it records where the message begins, writes a zeroed nlmsghdr
  // with the given type, flags and sequence number (7 unless given, the number every decode below
  // is asked for), then the body, and sets nlmsg_len. With a 16-byte header and a 12-byte rtmsg,
  // the message is 28 bytes until attributes follow.
  template <typename Body>
  Datagram& Message(unsigned short type, const Body& body, unsigned short flags = 0, unsigned seq = 7) {
    // Attribute calls made after this grow the same message, because Close measures from this
    // offset.
    m_start = m_bytes.size();
    struct nlmsghdr h;
    memset(&h, 0, sizeof h);
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq;
    Append(&h, sizeof h);
    Append(&body, sizeof body);
    return Close();
  }
  // rta_len holds the header and the value but not the padding (RTA_LENGTH(4) is 8, RTA_LENGTH(1)
  // is 5), while the bytes are padded to four. Close then stretches the enclosing message's
  // nlmsg_len, so the attribute always belongs to the message written last.
  Datagram& Attribute(unsigned short type, const void* value, size_t length) {
    struct rtattr a;
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    a.rta_type = type;
    Append(&a, sizeof a);
    Append(value, length);
    return Close();
  }
  std::vector<BYTE>& bytes() { return m_bytes; }

 private:
  // Padding after every piece keeps each message and attribute on a four-byte boundary, which the
  // decoders' NLMSG_NEXT and RTA_NEXT walks assume.
  void Append(const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    m_bytes.insert(m_bytes.end(), b, b + n);
    m_bytes.resize(NLMSG_ALIGN(m_bytes.size()));
  }
  // nlmsg_len is the header's first field, a host-order __u32, so its first four bytes are
  // rewritten with the bytes from m_start to the end, trailing padding included.
  Datagram& Close() {
    __u32 length = static_cast<__u32>(m_bytes.size() - m_start);
    memcpy(m_bytes.data() + m_start, &length, 4);
    return *this;
  }
  std::vector<BYTE> m_bytes;
  size_t m_start = 0;
};

// An IPv4 route of the main table with scope and flags zero; tests change the family, table or
// scope on the copy it returns.
struct rtmsg Route(unsigned char dstLen, unsigned char protocol, unsigned char type) {
  struct rtmsg r;
  memset(&r, 0, sizeof r);
  r.rtm_family = AF_INET;
  r.rtm_dst_len = dstLen;
  r.rtm_protocol = protocol;
  r.rtm_type = type;
  r.rtm_table = RT_TABLE_MAIN;
  return r;
}

}  // namespace

TEST(NetlinkDecode, RouteAnswer) {
  // The values are copied into attributes unchanged, and the decoder copies them back unswapped,
  // so each EXPECT compares the same DWORD.
  DWORD dst = 0x000200C0, gw = 0xFE0210AC, oif = 4, prio = 50;
  Datagram d;
  // A lone message without NLM_F_MULTI is a whole answer, so the decoder answers 1 after it.
  d.Message(RTM_NEWROUTE, Route(24, RTPROT_STATIC, RTN_UNICAST))
      .Attribute(RTA_DST, &dst, 4)
      .Attribute(RTA_GATEWAY, &gw, 4)
      .Attribute(RTA_OIF, &oif, 4)
      .Attribute(RTA_PRIORITY, &prio, 4);
  RouteDecode out;
  DWORD error = 0;
  ASSERT_EQ(1, vemto_platform::DecodeRouteAnswer(d.bytes().data(), d.bytes().size(), 7, &out, &error));
  EXPECT_TRUE(out.haveRoute);
  EXPECT_EQ(dst, out.route.destination);
  EXPECT_EQ(24u, out.route.prefixLength);
  EXPECT_EQ(gw, out.route.nextHop);
  EXPECT_EQ(4u, out.route.ifIndex);
  EXPECT_EQ(50u, out.route.metric);
  // The forward type follows from the RTA_GATEWAY attribute being there.
  EXPECT_EQ(4u, out.route.forwardType);   // through a gateway
  EXPECT_EQ(3u, out.route.forwardProto);  // set by an administrator

  RouteDecode other;
  // The only message answers sequence 7, so a decode for 8 finds nothing of its own and answers 0,
  // waiting for more datagrams.
  EXPECT_EQ(0, vemto_platform::DecodeRouteAnswer(d.bytes().data(), d.bytes().size(), 8, &other, &error));
  EXPECT_FALSE(other.haveRoute);  // an answer to another request is passed over
}

TEST(NetlinkDecode, ErrorsAndDamage) {
  struct nlmsgerr unreachable;
  memset(&unreachable, 0, sizeof unreachable);
  // The kernel reports a refusal as a negative errno in an NLMSG_ERROR message.
  unreachable.error = -ENETUNREACH;
  struct nlmsgerr ack;
  memset(&ack, 0, sizeof ack);
  DWORD error = 0;
  RouteDecode out;
  Datagram refused;
  refused.Message(NLMSG_ERROR, unreachable);
  EXPECT_EQ(-1, vemto_platform::DecodeRouteAnswer(refused.bytes().data(), refused.bytes().size(), 7, &out, &error));
  // ENETUNREACH becomes 1231, the network-unreachable code the header promises.
  EXPECT_EQ(1231u, error);
  struct nlmsgerr hostile = unreachable;
  // The smallest int has no positive counterpart, so the decoder cannot negate it and must report
  // the bytes as undecodable.
  hostile.error = -2147483647 - 1;  // no errno, and no number that negates
  Datagram odd;
  odd.Message(NLMSG_ERROR, hostile);
  EXPECT_EQ(-1, vemto_platform::DecodeRouteAnswer(odd.bytes().data(), odd.bytes().size(), 7, &out, &error));
  EXPECT_EQ(13u, error);
  Datagram acked;
  acked.Message(NLMSG_ERROR, ack);
  // An error field of zero is the kernel's acknowledgment, which ends the answer with 1 rather
  // than -1.
  EXPECT_EQ(1, vemto_platform::DecodeRouteAnswer(acked.bytes().data(), acked.bytes().size(), 7, &out, &error));

  Datagram interrupted;
  struct ifaddrmsg a;
  memset(&a, 0, sizeof a);
  a.ifa_family = AF_INET;
  // NLM_F_DUMP_INTR marks a dump that changed while it was read; the decoder refuses it with its
  // own code instead of handing back a partial list.
  interrupted.Message(RTM_NEWADDR, a, NLM_F_MULTI | NLM_F_DUMP_INTR);
  std::vector<NetlinkAddress> addresses;
  EXPECT_EQ(-1, vemto_platform::DecodeAddresses(interrupted.bytes().data(), interrupted.bytes().size(), 7, &addresses,
                                                &error));
  EXPECT_EQ(1237u, error);  // asked again by the caller

  Datagram good;
  DWORD dst = 0x0A;
  good.Message(RTM_NEWROUTE, Route(8, RTPROT_KERNEL, RTN_UNICAST)).Attribute(RTA_DST, &dst, 4);
  // nlmsg_len still counts the four bytes removed, so the message claims more than the datagram
  // holds.
  std::vector<BYTE> cut(good.bytes().begin(), good.bytes().end() - 4);  // the length says more than there is
  EXPECT_EQ(-1, vemto_platform::DecodeRouteAnswer(cut.data(), cut.size(), 7, &out, &error));
  EXPECT_EQ(13u, error);
  std::vector<BYTE> badAttribute = good.bytes();
  // This offset is the first byte of the first attribute's rta_len; 200 makes the attribute claim
  // far more than the 8 bytes left in its message.
  badAttribute[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(struct rtmsg))] = 200;  // an attribute longer than its message
  EXPECT_EQ(-1, vemto_platform::DecodeRouteAnswer(badAttribute.data(), badAttribute.size(), 7, &out, &error));
  EXPECT_EQ(13u, error);
  Datagram wide;
  // The decoder checks rtm_dst_len against the family's width, 32 bits for IPv4.
  struct rtmsg r = Route(40, RTPROT_KERNEL, RTN_UNICAST);  // no IPv4 prefix is that long
  wide.Message(RTM_NEWROUTE, r);
  EXPECT_EQ(-1, vemto_platform::DecodeRouteAnswer(wide.bytes().data(), wide.bytes().size(), 7, &out, &error));
}

TEST(NetlinkDecode, PointToPointAddressIsTheLocalOne) {
  struct ifaddrmsg a;
  memset(&a, 0, sizeof a);
  a.ifa_family = AF_INET;
  a.ifa_prefixlen = 32;
  a.ifa_index = 9;
  a.ifa_flags = IFA_F_PERMANENT;
  DWORD peer = 0x0100000A, local = 0x0200000A;
  Datagram d;
  // IFA_ADDRESS comes first and holds the peer; the decoder must take IFA_LOCAL rather than the
  // first address it meets.
  d.Message(RTM_NEWADDR, a, NLM_F_MULTI).Attribute(IFA_ADDRESS, &peer, 4).Attribute(IFA_LOCAL, &local, 4);
  int zero = 0;
  // NLMSG_DONE closes a multi-part dump, which is what lets DecodeAddresses answer 1.
  d.Message(NLMSG_DONE, zero, NLM_F_MULTI);
  std::vector<NetlinkAddress> out;
  DWORD error = 0;
  ASSERT_EQ(1, vemto_platform::DecodeAddresses(d.bytes().data(), d.bytes().size(), 7, &out, &error));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(0, memcmp(&local, out[0].address, 4));
  EXPECT_EQ(9u, out[0].index);
  // 2 is the platform's AF_INET.
  EXPECT_EQ(2, out[0].family);
  EXPECT_TRUE(out[0].permanent);
  EXPECT_FALSE(out[0].secondary);
}

// The exchange over the layer's seam: an interrupted call is made again, a failed one is
// reported with its error, a datagram cut short is refused rather than half read.
TEST(NetlinkExchange, SocketFaults) {
  using vemto_platform::SysCall;
  using vemto_platform::SysCallFaults;
  // These blocks talk to the kernel of the namespace the test runs in, through the layer's syscall
  // seam.
  std::vector<vemto_platform::NetlinkLink> links;
  {
    SysCallFaults faults;
    // The first sendto and the first recvmsg each fail with EINTR; the exchange makes both calls
    // again, so sendto is counted twice and the dump still succeeds.
    faults.FailNth(SysCall::kSendTo, 1, EINTR).FailNth(SysCall::kRecvMsg, 1, EINTR);
    ASSERT_EQ(0u, vemto_platform::NetlinkLinks(&links));
    EXPECT_EQ(2, faults.Calls(SysCall::kSendTo));
    bool loopback = false;
    // 24 is the loopback interface type; the namespace needs an lo link for this to hold.
    for (const auto& l : links) loopback = loopback || (l.name == "lo" && l.ifType == 24);
    EXPECT_TRUE(loopback);
  }
  {
    SysCallFaults faults;
    // ENOBUFS on a receive is reported, not retried.
    faults.FailNth(SysCall::kRecvMsg, 1, ENOBUFS);
    EXPECT_EQ(8u, vemto_platform::NetlinkLinks(&links));  // ERROR_NOT_ENOUGH_MEMORY
  }
  {
    SysCallFaults faults;
    faults.FailNth(SysCall::kSendTo, 1, EPERM);
    std::vector<NetlinkAddress> addresses;
    EXPECT_EQ(5u, vemto_platform::NetlinkAddresses(2, &addresses));  // ERROR_ACCESS_DENIED
  }
  {
    SysCallFaults faults;
    // The first receive yields only 20 bytes, enough for a 16-byte header but not for the message
    // it announces, so the datagram is refused.
    faults.ShortNth(SysCall::kRecvMsg, 1, 20);
    EXPECT_EQ(13u, vemto_platform::NetlinkLinks(&links));  // ERROR_INVALID_DATA
  }
  {
    SysCallFaults faults;
    // EAGAIN on the second receive is not retried; the call fails with 31.
    faults.FailNth(SysCall::kRecvMsg, 2, EAGAIN);
    vemto_platform::NetlinkRoute4 route;
    DWORD loopback = 0x0100007F;
    EXPECT_EQ(31u, vemto_platform::NetlinkBestRoute4(loopback, 0, &route));  // the second lookup's answer lost
  }
}

namespace {

// The payload of RTA_MULTIPATH: next-hop records of (interface, gateway bytes or none).
std::vector<BYTE> NextHops(const std::vector<std::pair<int, std::vector<BYTE>>>& hops) {
  // Each record is an 8-byte rtnexthop head, followed for a gateway by one RTA_GATEWAY attribute:
  // 8 + RTA_SPACE(16) = 28 bytes for an IPv6 gateway, 8 for none. The resize zero-fills, so the
  // padding and the head's flags and hops stay zero.
  std::vector<BYTE> out;
  for (const auto& hop : hops) {
    struct rtnexthop nh;
    memset(&nh, 0, sizeof nh);
    nh.rtnh_ifindex = hop.first;
    nh.rtnh_len = static_cast<unsigned short>(RTNH_LENGTH(hop.second.empty() ? 0 : RTA_SPACE(hop.second.size())));
    const size_t at = out.size();
    out.resize(at + RTNH_ALIGN(nh.rtnh_len));
    memcpy(out.data() + at, &nh, sizeof nh);
    if (!hop.second.empty()) {
      struct rtattr a;
      a.rta_len = static_cast<unsigned short>(RTA_LENGTH(hop.second.size()));
      a.rta_type = RTA_GATEWAY;
      // The gateway attribute starts right after the head, at RTNH_LENGTH(0).
      memcpy(out.data() + at + RTNH_LENGTH(0), &a, sizeof a);
      memcpy(out.data() + at + RTNH_LENGTH(0) + RTA_LENGTH(0), hop.second.data(), hop.second.size());
    }
  }
  return out;
}

// The same static unicast main-table route, for IPv6.
struct rtmsg Route6(unsigned char dstLen) {
  struct rtmsg r = Route(dstLen, RTPROT_STATIC, RTN_UNICAST);
  r.rtm_family = AF_INET6;
  return r;
}

}  // namespace

// The route table's rows: one per next hop of a multipath route, the shared attributes on each;
// attributes the rows do not know are passed over; only the main table's unicast routes and the
// local table's local entries are rows.
TEST(NetlinkDecode, RouteTableRows) {
  std::vector<BYTE> destination(16, 0), gateway1(16, 0), gateway2(16, 0);
  destination[0] = 0x20, destination[1] = 0x01, destination[5] = 9;
  gateway1[0] = 0xFE, gateway1[1] = 0x80, gateway1[15] = 1;  // link-local
  gateway2[0] = 0x20, gateway2[1] = 0x01, gateway2[15] = 2;
  // Type 200 is an attribute the decoder does not know, placed between known ones to show it is
  // stepped over.
  const DWORD priority = 30, unknown = 0xDEADBEEF, one = 1, local = 0x0100000A, broadcast = 0xFF01000A, table100 = 100;
  const BYTE preference = 1;
  // Two next hops on interfaces 4 and 5 become rows 0 and 1, each carrying the shared destination,
  // priority and preference.
  const std::vector<BYTE> hops = NextHops({{4, gateway1}, {5, gateway2}});
  Datagram d;
  d.Message(RTM_NEWROUTE, Route6(48), NLM_F_MULTI)
      .Attribute(RTA_DST, destination.data(), 16)
      .Attribute(RTA_PRIORITY, &priority, 4)
      .Attribute(RTA_PREF, &preference, 1)
      .Attribute(200, &unknown, 4)
      .Attribute(RTA_MULTIPATH, hops.data(), hops.size());
  struct rtmsg own = Route(32, RTPROT_KERNEL, RTN_LOCAL);
  own.rtm_table = RT_TABLE_LOCAL;
  own.rtm_scope = RT_SCOPE_HOST;
  d.Message(RTM_NEWROUTE, own, NLM_F_MULTI).Attribute(RTA_DST, &local, 4).Attribute(RTA_OIF, &one, 4);
  // A broadcast entry of the local table: only RTN_LOCAL entries of that table become rows.
  struct rtmsg cast = Route(32, RTPROT_KERNEL, RTN_BROADCAST);
  cast.rtm_table = RT_TABLE_LOCAL;
  d.Message(RTM_NEWROUTE, cast, NLM_F_MULTI).Attribute(RTA_DST, &broadcast, 4).Attribute(RTA_OIF, &one, 4);
  struct rtmsg other = Route(32, RTPROT_STATIC, RTN_UNICAST);
  other.rtm_table = RT_TABLE_UNSPEC;
  // rtm_table is unspecified and RTA_TABLE names table 100, so the decoder must read the attribute
  // to see that the route is outside the main table.
  d.Message(RTM_NEWROUTE, other, NLM_F_MULTI).Attribute(RTA_TABLE, &table100, 4).Attribute(RTA_OIF, &one, 4);
  // An RTA_VIA payload is a two-byte family followed by the address; this IPv4 route with an IPv6
  // gateway yields no row.
  const BYTE via[6] = {AF_INET6 & 0xFF, 0, 1, 2, 3, 4};
  d.Message(RTM_NEWROUTE, Route(8, RTPROT_STATIC, RTN_UNICAST), NLM_F_MULTI)
      .Attribute(RTA_VIA, via, sizeof via)
      .Attribute(RTA_OIF, &one, 4);
  int zero = 0;
  d.Message(NLMSG_DONE, zero, NLM_F_MULTI);

  std::vector<vemto_platform::NetlinkRouteRow> rows;
  DWORD error = 0;
  ASSERT_EQ(1, vemto_platform::DecodeRouteTable(d.bytes().data(), d.bytes().size(), 7, &rows, &error));
  // Two rows from the multipath route plus the local entry; the broadcast, table-100 and RTA_VIA
  // routes are dropped.
  ASSERT_EQ(3u, rows.size());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(23, rows[i].family);
    EXPECT_EQ(0, memcmp(destination.data(), rows[i].destination, 16));
    EXPECT_EQ(48u, rows[i].prefixLength);
    EXPECT_EQ(30u, rows[i].priority);
    EXPECT_TRUE(rows[i].havePreference);
    EXPECT_FALSE(rows[i].local());
  }
  EXPECT_EQ(4u, rows[0].ifIndex);
  EXPECT_EQ(0, memcmp(gateway1.data(), rows[0].nextHop, 16));
  EXPECT_EQ(5u, rows[1].ifIndex);
  EXPECT_EQ(0, memcmp(gateway2.data(), rows[1].nextHop, 16));
  EXPECT_TRUE(rows[2].local());
  EXPECT_EQ(2, rows[2].family);
  EXPECT_EQ(1u, rows[2].ifIndex);
  EXPECT_EQ(2u, rows[2].forwardProto);  // the kernel's own: MIB_IPPROTO_LOCAL
}

// Every length the kernel's bytes state is checked against the bytes there are.
TEST(NetlinkDecode, RouteTableBoundsEachNextHop) {
  std::vector<BYTE> destination(16, 0), gateway(16, 0);
  gateway[0] = 0x20, gateway[15] = 7;
  const std::vector<BYTE> good = NextHops({{4, gateway}, {5, gateway}});
  struct Case {
    const char* name;
    std::vector<BYTE> multipath;
    int result;
    size_t rows;
  };
  std::vector<BYTE> longer = good;  // the second record claims more than the attribute holds
  // Both records are 28 bytes, so the second starts at the midpoint; its rtnh_len becomes 56 where
  // 28 remain.
  longer[good.size() / 2] = static_cast<BYTE>(good.size());
  std::vector<BYTE> shorter = good;  // a record shorter than its own head
  // 4 is below the 8-byte rtnexthop head.
  shorter[0] = 4;
  std::vector<BYTE> gatewayOut = good;  // the gateway attribute runs past its record
  // The first record's gateway rta_len becomes 40, past the 28 bytes of its record.
  gatewayOut[RTNH_LENGTH(0)] = 40;
  std::vector<BYTE> tail = good;  // bytes after the last record too few for another: ignored
  tail.insert(tail.end(), {0, 0, 0, 0});
  // A record without a gateway still gives one row, with an all-zero next hop.
  std::vector<BYTE> noGateway = NextHops({{6, {}}});
  const std::vector<Case> cases = {
      {"two records", good, 1, 2},     {"record longer than the attribute", longer, -1, 0},
      {"record shorter than its head", shorter, -1, 0}, {"gateway past its record", gatewayOut, -1, 0},
      {"short tail", tail, 1, 2},      {"on the link", noGateway, 1, 1},
      {"empty", {}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Datagram d;
    d.Message(RTM_NEWROUTE, Route6(64), NLM_F_MULTI)
        .Attribute(RTA_DST, destination.data(), 16)
        .Attribute(RTA_MULTIPATH, c.multipath.data(), c.multipath.size());
    int zero = 0;
    d.Message(NLMSG_DONE, zero, NLM_F_MULTI);
    std::vector<vemto_platform::NetlinkRouteRow> rows;
    DWORD error = 0;
    EXPECT_EQ(c.result, vemto_platform::DecodeRouteTable(d.bytes().data(), d.bytes().size(), 7, &rows, &error));
    if (c.result < 0) {
      EXPECT_EQ(13u, error);
    } else {
      EXPECT_EQ(c.rows, rows.size());
    }
  }

  // Metrics are kept as they came, however long; a prefix longer than the family's is refused.
  std::vector<BYTE> metrics(300, 0);
  const DWORD oif = 3;
  Datagram big;
  // Without NLM_F_MULTI and NLMSG_DONE the table decoder expects more datagrams; 300 bytes of
  // metrics still fit the 16-bit rta_len.
  big.Message(RTM_NEWROUTE, Route6(64), NLM_F_MULTI)
      .Attribute(RTA_OIF, &oif, 4)
      .Attribute(RTA_METRICS, metrics.data(), metrics.size());
  std::vector<vemto_platform::NetlinkRouteRow> rows;
  DWORD error = 0;
  // 0 means the answer has not ended, yet the row read is already appended.
  EXPECT_EQ(0, vemto_platform::DecodeRouteTable(big.bytes().data(), big.bytes().size(), 7, &rows, &error));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(metrics, rows[0].metrics);
  Datagram wide;
  // 129 is past the 128 bits of an IPv6 prefix.
  wide.Message(RTM_NEWROUTE, Route6(129), NLM_F_MULTI).Attribute(RTA_OIF, &oif, 4);
  EXPECT_EQ(-1, vemto_platform::DecodeRouteTable(wide.bytes().data(), wide.bytes().size(), 7, &rows, &error));
}
