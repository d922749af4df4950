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
  template <typename Body>
  Datagram& Message(unsigned short type, const Body& body, unsigned short flags = 0, unsigned seq = 7) {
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
  void Append(const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    m_bytes.insert(m_bytes.end(), b, b + n);
    m_bytes.resize(NLMSG_ALIGN(m_bytes.size()));
  }
  Datagram& Close() {
    __u32 length = static_cast<__u32>(m_bytes.size() - m_start);
    memcpy(m_bytes.data() + m_start, &length, 4);
    return *this;
  }
  std::vector<BYTE> m_bytes;
  size_t m_start = 0;
};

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
  DWORD dst = 0x000200C0, gw = 0xFE0210AC, oif = 4, prio = 50;
  Datagram d;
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
  EXPECT_EQ(4u, out.route.forwardType);   // through a gateway
  EXPECT_EQ(3u, out.route.forwardProto);  // set by an administrator

  RouteDecode other;
  EXPECT_EQ(0, vemto_platform::DecodeRouteAnswer(d.bytes().data(), d.bytes().size(), 8, &other, &error));
  EXPECT_FALSE(other.haveRoute);  // an answer to another request is passed over
}

TEST(NetlinkDecode, ErrorsAndDamage) {
  struct nlmsgerr unreachable;
  memset(&unreachable, 0, sizeof unreachable);
  unreachable.error = -ENETUNREACH;
  struct nlmsgerr ack;
  memset(&ack, 0, sizeof ack);
  DWORD error = 0;
  RouteDecode out;
  Datagram refused;
  refused.Message(NLMSG_ERROR, unreachable);
  EXPECT_EQ(-1, vemto_platform::DecodeRouteAnswer(refused.bytes().data(), refused.bytes().size(), 7, &out, &error));
  EXPECT_EQ(1231u, error);
  struct nlmsgerr hostile = unreachable;
  hostile.error = -2147483647 - 1;  // no errno, and no number that negates
  Datagram odd;
  odd.Message(NLMSG_ERROR, hostile);
  EXPECT_EQ(-1, vemto_platform::DecodeRouteAnswer(odd.bytes().data(), odd.bytes().size(), 7, &out, &error));
  EXPECT_EQ(13u, error);
  Datagram acked;
  acked.Message(NLMSG_ERROR, ack);
  EXPECT_EQ(1, vemto_platform::DecodeRouteAnswer(acked.bytes().data(), acked.bytes().size(), 7, &out, &error));

  Datagram interrupted;
  struct ifaddrmsg a;
  memset(&a, 0, sizeof a);
  a.ifa_family = AF_INET;
  interrupted.Message(RTM_NEWADDR, a, NLM_F_MULTI | NLM_F_DUMP_INTR);
  std::vector<NetlinkAddress> addresses;
  EXPECT_EQ(-1, vemto_platform::DecodeAddresses(interrupted.bytes().data(), interrupted.bytes().size(), 7, &addresses,
                                                &error));
  EXPECT_EQ(1237u, error);  // asked again by the caller

  Datagram good;
  DWORD dst = 0x0A;
  good.Message(RTM_NEWROUTE, Route(8, RTPROT_KERNEL, RTN_UNICAST)).Attribute(RTA_DST, &dst, 4);
  std::vector<BYTE> cut(good.bytes().begin(), good.bytes().end() - 4);  // the length says more than there is
  EXPECT_EQ(-1, vemto_platform::DecodeRouteAnswer(cut.data(), cut.size(), 7, &out, &error));
  EXPECT_EQ(13u, error);
  std::vector<BYTE> badAttribute = good.bytes();
  badAttribute[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(struct rtmsg))] = 200;  // an attribute longer than its message
  EXPECT_EQ(-1, vemto_platform::DecodeRouteAnswer(badAttribute.data(), badAttribute.size(), 7, &out, &error));
  EXPECT_EQ(13u, error);
  Datagram wide;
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
  d.Message(RTM_NEWADDR, a, NLM_F_MULTI).Attribute(IFA_ADDRESS, &peer, 4).Attribute(IFA_LOCAL, &local, 4);
  int zero = 0;
  d.Message(NLMSG_DONE, zero, NLM_F_MULTI);
  std::vector<NetlinkAddress> out;
  DWORD error = 0;
  ASSERT_EQ(1, vemto_platform::DecodeAddresses(d.bytes().data(), d.bytes().size(), 7, &out, &error));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(0, memcmp(&local, out[0].address, 4));
  EXPECT_EQ(9u, out[0].index);
  EXPECT_EQ(2, out[0].family);
  EXPECT_TRUE(out[0].permanent);
  EXPECT_FALSE(out[0].secondary);
}

// The exchange over the layer's seam: an interrupted call is made again, a failed one is
// reported with its error, a datagram cut short is refused rather than half read.
TEST(NetlinkExchange, SocketFaults) {
  using vemto_platform::SysCall;
  using vemto_platform::SysCallFaults;
  std::vector<vemto_platform::NetlinkLink> links;
  {
    SysCallFaults faults;
    faults.FailNth(SysCall::kSendTo, 1, EINTR).FailNth(SysCall::kRecvMsg, 1, EINTR);
    ASSERT_EQ(0u, vemto_platform::NetlinkLinks(&links));
    EXPECT_EQ(2, faults.Calls(SysCall::kSendTo));
    bool loopback = false;
    for (const auto& l : links) loopback = loopback || (l.name == "lo" && l.ifType == 24);
    EXPECT_TRUE(loopback);
  }
  {
    SysCallFaults faults;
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
    faults.ShortNth(SysCall::kRecvMsg, 1, 20);
    EXPECT_EQ(13u, vemto_platform::NetlinkLinks(&links));  // ERROR_INVALID_DATA
  }
  {
    SysCallFaults faults;
    faults.FailNth(SysCall::kRecvMsg, 2, EAGAIN);
    vemto_platform::NetlinkRoute4 route;
    DWORD loopback = 0x0100007F;
    EXPECT_EQ(31u, vemto_platform::NetlinkBestRoute4(loopback, 0, &route));  // the second lookup's answer lost
  }
}
