// IP Helper's route writes against the kernel, in a network namespace each test makes: what `ip`
// shows after each write form, the answers for routes that exist or do not, routes beside each
// other, the interface metric in both directions, and deleted routes coming back exactly.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/route_netns_test_util.h"
#include "platform/syscall_faults.h"
#include "platform/windows.h"

namespace {

class RouteWriteNetns : public vemto_platform::RouteNetnsTest {
 protected:
  RouteWriteNetns() : RouteNetnsTest("rwrite") {}
  void SetUp() override {
    RouteNetnsTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(ns.AddQuietLink("v1", "p1"));
    ASSERT_TRUE(ns.AddQuietLink("v2", "p2"));
    const char* setup[] = {
        "addr add 10.1.0.1/24 dev v1",
        "addr add 10.2.0.1/24 dev v2",
        "-6 addr add 2001:db8::1/64 dev v1 nodad",
        "-6 addr add 2001:db8:2::1/64 dev v2 nodad",
        "tuntap add dev tun0 mode tun",
        "link set tun0 up",
        "addr add 10.5.0.1/32 peer 10.5.0.2 dev tun0",
        "-6 addr add 2001:db8:5::1/64 dev tun0 nodad",
    };
    for (const char* command : setup) ASSERT_TRUE(ns.ip(command)) << command;
    ReadIndexesAndEnter();
  }

  // `ip -o route show <args>` of the family, trailing blanks cut.
  std::string Show(int family, const std::string& args) {
    std::string out = ns.ipOutput(std::string(family == AF_INET ? "-4" : "-6") + " -o route show " + args);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  static MIB_IPFORWARD_ROW2 Row2(int family, const char* destination, UINT8 prefix, const char* nextHop,
                                 DWORD ifIndex, ULONG metric) {
    MIB_IPFORWARD_ROW2 row;
    InitializeIpForwardEntry(&row);
    row.DestinationPrefix.Prefix.si_family = static_cast<ADDRESS_FAMILY>(family);
    row.NextHop.si_family = static_cast<ADDRESS_FAMILY>(family);
    void* d = family == AF_INET ? static_cast<void*>(&row.DestinationPrefix.Prefix.Ipv4.sin_addr)
                                : static_cast<void*>(&row.DestinationPrefix.Prefix.Ipv6.sin6_addr);
    void* n = family == AF_INET ? static_cast<void*>(&row.NextHop.Ipv4.sin_addr)
                                : static_cast<void*>(&row.NextHop.Ipv6.sin6_addr);
    EXPECT_EQ(1, inet_pton(family, destination, d));
    if (nextHop) {
      EXPECT_EQ(1, inet_pton(family, nextHop, n));
    }
    row.DestinationPrefix.PrefixLength = prefix;
    row.InterfaceIndex = ifIndex;
    row.Metric = metric;
    return row;
  }

  static MIB_IPFORWARDROW OldRow(const char* destination, const char* mask, const char* nextHop, DWORD ifIndex,
                                 DWORD metric) {
    MIB_IPFORWARDROW row;
    memset(&row, 0, sizeof row);
    EXPECT_EQ(1, inet_pton(AF_INET, destination, &row.dwForwardDest));
    EXPECT_EQ(1, inet_pton(AF_INET, mask, &row.dwForwardMask));
    if (nextHop) {
      EXPECT_EQ(1, inet_pton(AF_INET, nextHop, &row.dwForwardNextHop));
    }
    row.dwForwardIfIndex = ifIndex;
    row.dwForwardType = nextHop ? MIB_IPROUTE_TYPE_INDIRECT : MIB_IPROUTE_TYPE_DIRECT;
    row.dwForwardProto = MIB_IPPROTO_NETMGMT;
    row.dwForwardMetric1 = metric;
    return row;
  }
};

// Each write form through create, create again, set, delete, and the answers for a route that
// is not there; `ip` shows what each did.
TEST_F(RouteWriteNetns, EveryFormCreatesSetsAndDeletes) {
  struct Form {
    const char* name;
    int family;
    std::function<DWORD(ULONG metric)> create, set, remove;
    std::string selector;  // `ip route show` arguments naming the route
    std::string shown;     // what `ip` shows of it after the create, without the metric
  };
  const DWORD v1 = index["v1"], v2 = index["v2"];
  MIB_IPFORWARDROW old = OldRow("10.30.0.0", "255.255.0.0", "10.1.0.7", v1, 0);
  MIB_IPFORWARD_ROW2 four = Row2(AF_INET, "10.31.0.0", 16, "10.2.0.7", v2, 0);
  MIB_IPFORWARD_ROW2 six = Row2(AF_INET6, "2001:db8:31::", 48, "2001:db8::7", v1, 0);
  MIB_IPFORWARD_ROW2 onLink = Row2(AF_INET6, "2001:db8:32::", 48, nullptr, v2, 0);
  std::vector<Form> forms = {
      {"old row", AF_INET,
       [&](ULONG m) { old.dwForwardMetric1 = m; return CreateIpForwardEntry(&old); },
       [&](ULONG m) { old.dwForwardMetric1 = m; return SetIpForwardEntry(&old); },
       [&](ULONG) { return DeleteIpForwardEntry(&old); }, "10.30.0.0/16",
       "10.30.0.0/16 via 10.1.0.7 dev v1 proto static"},
      {"IPv4 row", AF_INET,
       [&](ULONG m) { four.Metric = m; return CreateIpForwardEntry2(&four); },
       [&](ULONG m) { four.Metric = m; return SetIpForwardEntry2(&four); },
       [&](ULONG) { return DeleteIpForwardEntry2(&four); }, "10.31.0.0/16",
       "10.31.0.0/16 via 10.2.0.7 dev v2 proto static"},
      {"IPv6 row", AF_INET6,
       [&](ULONG m) { six.Metric = m; return CreateIpForwardEntry2(&six); },
       [&](ULONG m) { six.Metric = m; return SetIpForwardEntry2(&six); },
       [&](ULONG) { return DeleteIpForwardEntry2(&six); }, "2001:db8:31::/48",
       "2001:db8:31::/48 via 2001:db8::7 dev v1 proto static"},
      {"IPv6 row on the link", AF_INET6,
       [&](ULONG m) { onLink.Metric = m; return CreateIpForwardEntry2(&onLink); },
       [&](ULONG m) { onLink.Metric = m; return SetIpForwardEntry2(&onLink); },
       [&](ULONG) { return DeleteIpForwardEntry2(&onLink); }, "2001:db8:32::/48",
       "2001:db8:32::/48 dev v2 proto static"},
  };
  for (Form& f : forms) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), f.set(9));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), f.remove(0));
    ASSERT_EQ(NO_ERROR, f.create(12));
    EXPECT_EQ(f.shown + " metric 12" + (f.family == AF_INET6 ? " pref medium" : ""), Show(f.family, f.selector));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OBJECT_ALREADY_EXISTS), f.create(12));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OBJECT_ALREADY_EXISTS), f.create(40));  // the metric names no route
    ASSERT_EQ(NO_ERROR, f.set(40));
    EXPECT_EQ(f.shown + " metric 40" + (f.family == AF_INET6 ? " pref medium" : ""), Show(f.family, f.selector));
    ASSERT_EQ(NO_ERROR, f.remove(0));
    EXPECT_EQ("", Show(f.family, f.selector));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), f.remove(0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), f.set(40));
  }
}

TEST_F(RouteWriteNetns, RowsTheKernelCannotTakeAreRefused) {
  const DWORD v1 = index["v1"];
  MIB_IPFORWARDROW gappedMask = OldRow("10.40.0.0", "255.0.255.0", "10.1.0.7", v1, 1);
  MIB_IPFORWARDROW hostBits = OldRow("10.40.0.1", "255.255.0.0", "10.1.0.7", v1, 1);
  MIB_IPFORWARDROW noInterface = OldRow("10.40.0.0", "255.255.0.0", "10.1.0.7", 9999, 1);
  MIB_IPFORWARDROW unreachable = OldRow("10.40.0.0", "255.255.0.0", "10.99.0.1", v1, 1);
  for (MIB_IPFORWARDROW* row : {&gappedMask, &hostBits, &noInterface, &unreachable})
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), CreateIpForwardEntry(row));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), CreateIpForwardEntry(nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), CreateIpForwardEntry2(nullptr));
  MIB_IPFORWARD_ROW2 mixed = Row2(AF_INET6, "2001:db8:40::", 48, nullptr, v1, 1);
  mixed.NextHop.si_family = AF_INET;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), CreateIpForwardEntry2(&mixed));
  MIB_IPFORWARD_ROW2 longPrefix = Row2(AF_INET, "10.40.0.0", 33, nullptr, v1, 1);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), CreateIpForwardEntry2(&longPrefix));
  EXPECT_EQ("", Show(AF_INET, "10.40.0.0/16"));
  EXPECT_EQ("", Show(AF_INET6, "2001:db8:40::/48"));

  // The local table is not written: its own-address entries are listed, but never removed.
  MIB_IPFORWARDROW own = OldRow("10.1.0.1", "255.255.255.255", nullptr, v1, 0);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), DeleteIpForwardEntry(&own));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), SetIpForwardEntry(&own));
  EXPECT_NE("", ns.ipOutput("route show table local 10.1.0.1"));
}

// A second next hop to a prefix goes beside the first; setting or deleting one leaves the other.
TEST_F(RouteWriteNetns, NextHopsBesideEachOther) {
  const DWORD v1 = index["v1"], v2 = index["v2"];
  MIB_IPFORWARDROW a = OldRow("10.50.0.0", "255.255.0.0", "10.1.0.7", v1, 5);
  MIB_IPFORWARDROW b = OldRow("10.50.0.0", "255.255.0.0", "10.2.0.7", v2, 5);
  ASSERT_EQ(NO_ERROR, CreateIpForwardEntry(&a));
  ASSERT_EQ(NO_ERROR, CreateIpForwardEntry(&b));
  EXPECT_EQ(
      "10.50.0.0/16 via 10.1.0.7 dev v1 proto static metric 5 \n10.50.0.0/16 via 10.2.0.7 dev v2 proto static metric 5",
      Show(AF_INET, "10.50.0.0/16"));
  b.dwForwardMetric1 = 8;
  ASSERT_EQ(NO_ERROR, SetIpForwardEntry(&b));
  EXPECT_EQ(
      "10.50.0.0/16 via 10.1.0.7 dev v1 proto static metric 5 \n10.50.0.0/16 via 10.2.0.7 dev v2 proto static metric 8",
      Show(AF_INET, "10.50.0.0/16"));
  ASSERT_EQ(NO_ERROR, DeleteIpForwardEntry(&a));
  EXPECT_EQ("10.50.0.0/16 via 10.2.0.7 dev v2 proto static metric 8", Show(AF_INET, "10.50.0.0/16"));

  // IPv6: the kernel makes the two one multipath route; the table still has a row for each.
  MIB_IPFORWARD_ROW2 c = Row2(AF_INET6, "2001:db8:50::", 48, "2001:db8::7", v1, 5);
  MIB_IPFORWARD_ROW2 d = Row2(AF_INET6, "2001:db8:50::", 48, "2001:db8:2::7", v2, 5);
  ASSERT_EQ(NO_ERROR, CreateIpForwardEntry2(&c));
  ASSERT_EQ(NO_ERROR, CreateIpForwardEntry2(&d));
  EXPECT_EQ("2001:db8:50::/48 proto static metric 5 pref medium\\\tnexthop via 2001:db8::7 dev v1 weight 1 "
            "\\\tnexthop via 2001:db8:2::7 dev v2 weight 1",
            Show(AF_INET6, "2001:db8:50::/48"));
  MIB_IPFORWARD_ROW2 read = c;
  ASSERT_EQ(NO_ERROR, GetIpForwardEntry2(&read));
  read = d;
  ASSERT_EQ(NO_ERROR, GetIpForwardEntry2(&read));
  EXPECT_EQ(5u, read.Metric);
  d.Metric = 9;
  ASSERT_EQ(NO_ERROR, SetIpForwardEntry2(&d));
  EXPECT_EQ(
      "2001:db8:50::/48 via 2001:db8::7 dev v1 proto static metric 5 pref medium\n"
      "2001:db8:50::/48 via 2001:db8:2::7 dev v2 proto static metric 9 pref medium",
      Show(AF_INET6, "2001:db8:50::/48"));
  d.Metric = 5;
  ASSERT_EQ(NO_ERROR, SetIpForwardEntry2(&d));  // back beside the first
  ASSERT_EQ(NO_ERROR, DeleteIpForwardEntry2(&c));
  EXPECT_EQ("2001:db8:50::/48 via 2001:db8:2::7 dev v2 proto static metric 5 pref medium",
            Show(AF_INET6, "2001:db8:50::/48"));
}

// The kernel priority is the row metric plus the interface metric of the route's family.
TEST_F(RouteWriteNetns, InterfaceMetricRoundTrips) {
  const DWORD v1 = index["v1"];
  SetInterfaceMetric(AF_INET, v1, 20);
  SetInterfaceMetric(AF_INET6, v1, 7);
  MIB_IPFORWARDROW old = OldRow("10.60.0.0", "255.255.0.0", "10.1.0.7", v1, 5);
  ASSERT_EQ(NO_ERROR, CreateIpForwardEntry(&old));
  EXPECT_EQ("10.60.0.0/16 via 10.1.0.7 dev v1 proto static metric 25", Show(AF_INET, "10.60.0.0/16"));
  MIB_IPFORWARD_ROW2 six = Row2(AF_INET6, "2001:db8:60::", 48, "2001:db8::7", v1, 5);
  ASSERT_EQ(NO_ERROR, CreateIpForwardEntry2(&six));
  EXPECT_EQ("2001:db8:60::/48 via 2001:db8::7 dev v1 proto static metric 12 pref medium",
            Show(AF_INET6, "2001:db8:60::/48"));
  MIB_IPFORWARD_ROW2 read = six;
  read.Metric = 0;
  ASSERT_EQ(NO_ERROR, GetIpForwardEntry2(&read));
  EXPECT_EQ(5u, read.Metric);
  // A route the kernel has below the interface metric reads 0, and its set writes it above.
  ASSERT_TRUE(ns.ip("route add 10.61.0.0/16 via 10.1.0.7 dev v1 metric 3"));
  MIB_IPFORWARD_ROW2 low = Row2(AF_INET, "10.61.0.0", 16, "10.1.0.7", v1, 99);
  ASSERT_EQ(NO_ERROR, GetIpForwardEntry2(&low));
  EXPECT_EQ(0u, low.Metric);
  ASSERT_EQ(NO_ERROR, SetIpForwardEntry2(&low));
  EXPECT_EQ("10.61.0.0/16 via 10.1.0.7 dev v1 metric 20", Show(AF_INET, "10.61.0.0/16"));

  // Metric 0 with no interface metric: IPv4 keeps priority 0; the kernel makes an IPv6 route of
  // priority 0 one of 1024, which reads back so.
  SetInterfaceMetric(AF_INET, v1, 0);
  SetInterfaceMetric(AF_INET6, v1, 0);
  MIB_IPFORWARDROW zero = OldRow("10.62.0.0", "255.255.0.0", "10.1.0.7", v1, 0);
  ASSERT_EQ(NO_ERROR, CreateIpForwardEntry(&zero));
  EXPECT_EQ("10.62.0.0/16 via 10.1.0.7 dev v1 proto static", Show(AF_INET, "10.62.0.0/16"));
  MIB_IPFORWARD_ROW2 zero6 = Row2(AF_INET6, "2001:db8:62::", 48, "2001:db8::7", v1, 0);
  ASSERT_EQ(NO_ERROR, CreateIpForwardEntry2(&zero6));
  ASSERT_EQ(NO_ERROR, GetIpForwardEntry2(&zero6));
  EXPECT_EQ(1024u, zero6.Metric);
  MIB_IPFORWARD_ROW2 unset = Row2(AF_INET, "10.63.0.0", 16, "10.1.0.7", v1, 0xFFFFFFFFu);  // as initialised
  ASSERT_EQ(NO_ERROR, CreateIpForwardEntry2(&unset));
  EXPECT_EQ("10.63.0.0/16 via 10.1.0.7 dev v1 proto static", Show(AF_INET, "10.63.0.0/16"));
}

// A next hop that is the point-to-point link's own address: IPv4 takes it as given and reads it
// back; the kernel refuses a local IPv6 gateway.
TEST_F(RouteWriteNetns, OwnAddressAsNextHop) {
  const DWORD tun = index["tun0"];
  MIB_IPFORWARDROW own = OldRow("10.70.0.0", "255.255.0.0", "10.5.0.1", tun, 3);
  ASSERT_EQ(NO_ERROR, CreateIpForwardEntry(&own));
  EXPECT_EQ("10.70.0.0/16 via 10.5.0.1 dev tun0 proto static metric 3 linkdown", Show(AF_INET, "10.70.0.0/16"));
  MIB_IPFORWARD_ROW2 read = Row2(AF_INET, "10.70.0.0", 16, "10.5.0.1", tun, 0);
  ASSERT_EQ(NO_ERROR, GetIpForwardEntry2(&read));
  EXPECT_EQ(3u, read.Metric);
  EXPECT_EQ(static_cast<ULONG>(IF_TYPE_PPP), read.InterfaceLuid.Info.IfType);
  ASSERT_EQ(NO_ERROR, DeleteIpForwardEntry(&own));
  MIB_IPFORWARD_ROW2 own6 = Row2(AF_INET6, "2001:db8:70::", 48, "2001:db8:5::1", tun, 3);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), CreateIpForwardEntry2(&own6));
}

// A route deleted and created again is the route the kernel had, attributes the rows do not carry
// included; a route never deleted here is created plain.
TEST_F(RouteWriteNetns, DeleteThenCreateRestoresTheRoute) {
  const char* made[] = {
      "route add default via 10.1.0.254 dev v1 proto boot",
      "route add 10.80.0.0/16 via 10.1.0.9 dev v1 src 10.1.0.1 onlink metric 4",
      "route add 10.81.0.0/16 dev v2 proto 99 scope link mtu 1400 metric 6",
      "-6 route add 2001:db8:80::/48 via 2001:db8::9 dev v1 pref high mtu 1300 proto dhcp",
      "-6 route add default via 2001:db8:2::9 dev v2 metric 7 src 2001:db8:2::1",
  };
  for (const char* command : made) ASSERT_TRUE(ns.ip(command)) << command;
  const std::string before = ns.ipOutput("-d route show table all") + ns.ipOutput("-d -6 route show table all");

  const DWORD v1 = index["v1"], v2 = index["v2"];
  std::vector<MIB_IPFORWARD_ROW2> rows = {
      Row2(AF_INET, "0.0.0.0", 0, "10.1.0.254", v1, 0),  Row2(AF_INET, "10.80.0.0", 16, "10.1.0.9", v1, 0),
      Row2(AF_INET, "10.81.0.0", 16, nullptr, v2, 0),    Row2(AF_INET6, "2001:db8:80::", 48, "2001:db8::9", v1, 0),
      Row2(AF_INET6, "::", 0, "2001:db8:2::9", v2, 0),
  };
  for (MIB_IPFORWARD_ROW2& row : rows) ASSERT_EQ(NO_ERROR, GetIpForwardEntry2(&row));
  for (const MIB_IPFORWARD_ROW2& row : rows) ASSERT_EQ(NO_ERROR, DeleteIpForwardEntry2(&row));
  EXPECT_EQ("", Show(AF_INET, "10.80.0.0/16") + Show(AF_INET, "default") + Show(AF_INET6, "default"));
  for (const MIB_IPFORWARD_ROW2& row : rows) ASSERT_EQ(NO_ERROR, CreateIpForwardEntry2(&row));
  EXPECT_EQ(before, ns.ipOutput("-d route show table all") + ns.ipOutput("-d -6 route show table all"));

  // The old row form restores too.
  MIB_IPFORWARDROW old = OldRow("0.0.0.0", "0.0.0.0", "10.1.0.254", v1, 0);
  ASSERT_EQ(NO_ERROR, DeleteIpForwardEntry(&old));
  ASSERT_EQ(NO_ERROR, CreateIpForwardEntry(&old));
  EXPECT_EQ(before, ns.ipOutput("-d route show table all") + ns.ipOutput("-d -6 route show table all"));

  // Once restored, the kept attributes are gone: a later delete and create keeps them again
  // from the kernel, and a route never deleted here gets the plain attributes.
  MIB_IPFORWARD_ROW2 fresh = Row2(AF_INET, "10.82.0.0", 16, "10.1.0.9", v1, 0);
  ASSERT_EQ(NO_ERROR, CreateIpForwardEntry2(&fresh));
  EXPECT_EQ("10.82.0.0/16 via 10.1.0.9 dev v1 proto static", Show(AF_INET, "10.82.0.0/16"));
}

// The writes and reads go through the layer's system-call seam: a refused request is the
// caller's error and changes nothing; a read that fails hands out no table.
TEST_F(RouteWriteNetns, SeamFaultsReachTheCaller) {
  using vemto_platform::SysCall;
  const DWORD v1 = index["v1"];
  MIB_IPFORWARDROW row = OldRow("10.90.0.0", "255.255.0.0", "10.1.0.7", v1, 1);
  {
    vemto_platform::SysCallFaults faults;
    faults.FailNth(SysCall::kSendTo, 3, EPERM);  // the link, the table, then the write itself
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), CreateIpForwardEntry(&row));
    EXPECT_EQ(3, faults.Calls(SysCall::kSendTo));
  }
  EXPECT_EQ("", Show(AF_INET, "10.90.0.0/16"));
  ASSERT_EQ(NO_ERROR, CreateIpForwardEntry(&row));
  {
    vemto_platform::SysCallFaults faults;
    faults.FailNth(SysCall::kSendTo, 3, EPERM);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), DeleteIpForwardEntry(&row));
  }
  EXPECT_NE("", Show(AF_INET, "10.90.0.0/16"));
  {
    vemto_platform::SysCallFaults faults;
    faults.FailNth(SysCall::kRecvMsg, 2, ENOBUFS);
    PMIB_IPFORWARD_TABLE2 table = reinterpret_cast<PMIB_IPFORWARD_TABLE2>(&row);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetIpForwardTable2(AF_INET, &table));
    EXPECT_EQ(nullptr, table);
  }
  {
    vemto_platform::SysCallFaults faults;
    faults.ShortNth(SysCall::kRecvMsg, 1, 12);  // a dump datagram cut short is refused, not half read
    ULONG size = 0;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetIpForwardTable(nullptr, &size, FALSE));
  }
}

}  // namespace
