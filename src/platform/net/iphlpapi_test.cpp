// IP Helper against the kernel, in a network namespace each test makes: two veth pairs with
// addresses, a default route and more specific ones, compared with what `ip route get` says.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/test_netns.h"
#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace {

// Parses dotted IPv4 text into the network-order DWORD the IP Helper calls take; a text that fails
// to parse fails the expectation and yields 0.
DWORD Ip(const char* text) {
  DWORD a = 0;
  EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
  return a;
}

// The reverse of Ip. inet_ntoa returns a shared static buffer, so it is copied into the string at
// once.
std::string Text(DWORD networkOrder) {
  in_addr a;
  a.s_addr = networkOrder;
  return inet_ntoa(a);
}

// The namespace of these tests: va0 10.77.1.1/24 with the default route via 10.77.1.254; va1
// 10.77.2.1/24 and 10.77.2.9/24 with 192.0.2.0/24 via 10.77.2.254 and 198.51.100.0/24 on the
// link; va2 10.77.3.1/24, down; 203.0.113.0/24 unreachable.
class IpHelperNetns : public ::testing::Test {
 protected:
  // The order matters: the links, addresses and routes are built first, then the index map is read
  // from `ip -o link`, and only then is the namespace entered so that the calls under test see it.
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body too, so no test runs without its namespace.
    if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
    // vb2 and va2 are never set up, so va2 stays down. nodad makes the IPv6 address usable without
    // waiting for duplicate detection. The metric 50 route is what the tests later read back as
    // the row metric.
    const char* setup[] = {
        "link add va0 type veth peer name vb0",
        "link add va1 type veth peer name vb1",
        "link add va2 type veth peer name vb2",
        "link set va0 up", "link set vb0 up", "link set va1 up", "link set vb1 up",
        "addr add 10.77.1.1/24 dev va0",
        "addr add 10.77.2.1/24 dev va1",
        "addr add 10.77.2.9/24 dev va1",
        "addr add 10.77.3.1/24 dev va2",
        "-6 addr add fd00:77::1/64 dev va0 nodad",
        "route add default via 10.77.1.254 dev va0",
        "route add 192.0.2.0/24 via 10.77.2.254 dev va1 metric 50",
        "route add 198.51.100.0/24 dev va1",
        "route add unreachable 203.0.113.0/24",
    };
    // An ASSERT in SetUp stops it at the first failing command and prints that command.
    for (const char* command : setup) ASSERT_TRUE(ns.ip(command)) << command;
    std::istringstream links(ns.ipOutput("-o link"));
    std::string line;
    // Each line looks like "5: va0@vb0: <...>". The name starts two characters after the first
    // colon and ends at '@' or the next ':'. For that line the colon is at 1, the name starts at 3
    // and '@' is at 6, so its length is 6-1-2=3 and the name is "va0". For "1: lo: <...>" the name
    // ends at the second colon.
    while (std::getline(links, line)) {  // "5: va0@vb0: <...>"
      size_t colon = line.find(':');
      std::string name = line.substr(colon + 2, line.find_first_of("@:", colon + 2) - colon - 2);
      // The index is the number before the first colon, for example 5 for va0 above.
      index[name] = static_cast<DWORD>(std::stoul(line.substr(0, colon)));
    }
    ASSERT_TRUE(ns.Enter());
  }

  // `ip -o route get` of the destination ("" when the command failed).
  std::string RouteGet(const std::string& destination, bool fibmatch = false) {
    // With fibmatch, ip prints the table entry that matched (its prefix, "default" or "local"
    // first) rather than the resolved route. Without it, ip prints the route with its dev, via and
    // src.
    return ns.ipOutput(std::string("-o route get ") + (fibmatch ? "fibmatch " : "") + destination);
  }
  // The word after key in such an output ("" when absent).
  static std::string Field(const std::string& out, const std::string& key) {
    // Scans whitespace-separated words and returns the one after the first occurrence of key. A
    // key that is the last word ends the loop and gives "".
    std::istringstream words(out);
    std::string w;
    while (words >> w)
      if (w == key && words >> w) return w;
    return "";
  }

  // A fresh fixture, and so a fresh namespace, is made for each test. index maps link names to
  // kernel interface indexes and is filled in SetUp.
  vemto_platform::TestNetns ns{"iphlp"};
  std::map<std::string, DWORD> index;
};

}  // namespace

TEST_F(IpHelperNetns, BestRouteAgreesWithTheKernel) {
  struct Case {
    const char* destination;
    // These are case fields: prefix is compared with the first word of the fibmatch output, and
    // mask is a prefix length that is converted to a mask below.
    const char* prefix;  // the matching entry, as `ip route get fibmatch` names it
    DWORD mask;
    DWORD type;
  } cases[] = {
      {"8.8.8.8", "default", 0, MIB_IPROUTE_TYPE_INDIRECT},
      {"192.0.2.77", "192.0.2.0/24", 24, MIB_IPROUTE_TYPE_INDIRECT},
      {"10.77.2.50", "10.77.2.0/24", 24, MIB_IPROUTE_TYPE_DIRECT},
      {"198.51.100.5", "198.51.100.0/24", 24, MIB_IPROUTE_TYPE_DIRECT},
      {"10.77.1.77", "10.77.1.0/24", 24, MIB_IPROUTE_TYPE_DIRECT},
      {"10.77.1.1", "local", 32, MIB_IPROUTE_TYPE_DIRECT},  // on va0, which owns it
      {"127.0.0.1", "local", 32, MIB_IPROUTE_TYPE_DIRECT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    MIB_IPFORWARDROW row;
    // Filling with 0x5A means a field GetBestRoute leaves unwritten cannot pass by chance of being
    // zero.
    memset(&row, 0x5A, sizeof row);
    ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetBestRoute(Ip(c.destination), 0, &row));
    std::string kernel = RouteGet(c.destination);
    std::string entry = RouteGet(c.destination, true);
    // The kernel delivers its own addresses through lo; the owner is the local entry's device.
    std::string dev = Field(std::string(c.prefix) == "local" ? entry : kernel, "dev");
    ASSERT_TRUE(index.count(dev)) << kernel;
    EXPECT_EQ(index[dev], row.dwForwardIfIndex);
    std::string via = Field(kernel, "via");
    EXPECT_EQ(via.empty() ? std::string("0.0.0.0") : via, Text(row.dwForwardNextHop));
    EXPECT_EQ(c.type, row.dwForwardType);
    EXPECT_EQ(c.prefix, entry.substr(0, entry.find(' ')));
    DWORD mask = 0;
    ConvertLengthToIpv4Mask(c.mask, &mask);
    EXPECT_EQ(mask, row.dwForwardMask);
    EXPECT_EQ(0u, row.dwForwardDest & ~row.dwForwardMask);
    EXPECT_EQ(Ip(c.destination) & mask, row.dwForwardDest);
    EXPECT_EQ(MIB_IPROUTE_METRIC_UNUSED, row.dwForwardMetric5);
    DWORD ifIndex = 0;
    // GetBestInterface must name the same interface as the best route.
    ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetBestInterface(Ip(c.destination), &ifIndex));
    EXPECT_EQ(row.dwForwardIfIndex, ifIndex);
  }
  MIB_IPFORWARDROW row;
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetBestRoute(Ip("192.0.2.1"), 0, &row));
  EXPECT_EQ(50u, row.dwForwardMetric1);
  EXPECT_EQ(static_cast<DWORD>(MIB_IPPROTO_NETMGMT), row.dwForwardProto);
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetBestRoute(Ip("10.77.2.3"), 0, &row));
  EXPECT_EQ(static_cast<DWORD>(MIB_IPPROTO_LOCAL), row.dwForwardProto);  // made by the kernel for the address

  // The unreachable route makes `ip route get` fail, so ipOutput gives "". GetBestRoute then
  // reports ERROR_NETWORK_UNREACHABLE rather than falling back to the default route.
  EXPECT_EQ("", RouteGet("203.0.113.1"));  // the kernel refuses it too
  EXPECT_EQ(static_cast<DWORD>(ERROR_NETWORK_UNREACHABLE), GetBestRoute(Ip("203.0.113.1"), 0, &row));
  ASSERT_TRUE(ns.ip("route del default"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NETWORK_UNREACHABLE), GetBestRoute(Ip("8.8.8.8"), 0, &row));
  DWORD ifIndex = 0;
  EXPECT_EQ(static_cast<DWORD>(ERROR_NETWORK_UNREACHABLE), GetBestInterface(Ip("8.8.8.8"), &ifIndex));
}

namespace {

// A row address of either family from its text.
SOCKADDR_INET RowAddress(const std::string& text) {
  // The address is zeroed and its family is chosen by whether the text has a colon. Port, flow
  // info and scope stay zero.
  SOCKADDR_INET a;
  memset(&a, 0, sizeof a);
  if (text.find(':') == std::string::npos) {
    a.Ipv4.sin_family = AF_INET;
    EXPECT_EQ(1, inet_pton(AF_INET, text.c_str(), &a.Ipv4.sin_addr)) << text;
  } else {
    a.Ipv6.sin6_family = AF_INET6;
    EXPECT_EQ(1, inet_pton(AF_INET6, text.c_str(), &a.Ipv6.sin6_addr)) << text;
  }
  return a;
}

// The address bytes of a row address (the layer has no inet_ntop to compare texts).
std::string RowBytes(const SOCKADDR_INET& a) {
  // Comparison uses raw address bytes. A family other than IPv4 or IPv6 gives "".
  if (a.si_family == AF_INET) return std::string(reinterpret_cast<const char*>(&a.Ipv4.sin_addr), 4);
  if (a.si_family == AF_INET6) return std::string(reinterpret_cast<const char*>(&a.Ipv6.sin6_addr), 16);
  return "";
}
std::string RowBytes(const std::string& text) { return RowBytes(RowAddress(text)); }

}  // namespace

// The route, its next hop and the source address the kernel would choose, in both families; the
// IPv6 routes are this test's own (va1 holds two addresses of each family).
TEST_F(IpHelperNetns, BestRoute2AndItsSourceAgreeWithTheKernelInBothFamilies) {
  // va1 gains two IPv6 addresses, as it has two IPv4 ones. fd00:77::1 on va0 comes from SetUp and
  // is the subnet of the IPv6 default gateway.
  const char* setup[] = {
      "-6 addr add fd00:78::1/64 dev va1 nodad",
      "-6 addr add fd00:78::9/64 dev va1 nodad",
      "-6 route add default via fd00:77::fe dev va0",
      "-6 route add 2001:db8:5::/48 via fd00:78::fe dev va1 metric 50",
      "-6 route add unreachable 2001:db8:dead::/48",
  };
  for (const char* command : setup) ASSERT_TRUE(ns.ip(command)) << command;
  // For each family this covers the default route, the metric 50 route and the on-link subnets.
  const char* destinations[] = {"8.8.8.8",       "192.0.2.77",    "10.77.2.50",     "198.51.100.5",
                                "2001:db8:9::1", "2001:db8:5::7", "fd00:78::44",    "fd00:77::5"};
  for (const char* destination : destinations) {
    SCOPED_TRACE(destination);
    const SOCKADDR_INET target = RowAddress(destination);
    MIB_IPFORWARD_ROW2 row;
    memset(&row, 0x5A, sizeof row);
    SOCKADDR_INET source;
    memset(&source, 0x5A, sizeof source);
    // No interface LUID, no index and no source are given, so the call picks the source as the
    // kernel would.
    ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetBestRoute2(nullptr, 0, nullptr, &target, 0, &row, &source));
    const std::string kernel = RouteGet(destination);
    const std::string entry = RouteGet(destination, true);
    ASSERT_TRUE(index.count(Field(kernel, "dev"))) << kernel;
    EXPECT_EQ(index[Field(kernel, "dev")], row.InterfaceIndex);
    EXPECT_EQ(target.si_family, source.si_family);
    EXPECT_EQ(RowBytes(Field(kernel, "src")), RowBytes(source)) << kernel;
    const std::string via = Field(kernel, "via");
    EXPECT_EQ(target.si_family, row.NextHop.si_family);
    // A route with no via must report the zero address of the target's own family, not an IPv4
    // zero for IPv6.
    EXPECT_EQ(RowBytes(via.empty() ? (target.si_family == AF_INET ? "0.0.0.0" : "::") : via), RowBytes(row.NextHop));
    std::string prefix = entry.substr(0, entry.find(' '));
    if (prefix == "default") prefix = target.si_family == AF_INET ? "0.0.0.0/0" : "::/0";
    const size_t slash = prefix.find('/');
    ASSERT_NE(std::string::npos, slash) << entry;
    EXPECT_EQ(RowBytes(prefix.substr(0, slash)), RowBytes(row.DestinationPrefix.Prefix)) << entry;
    EXPECT_EQ(std::stoul(prefix.substr(slash + 1)), row.DestinationPrefix.PrefixLength) << entry;
    const std::string metric = Field(entry, "metric");
    // The row metric must equal the metric the kernel's entry shows. An entry printed without a
    // metric word counts as 0.
    EXPECT_EQ(metric.empty() ? 0u : std::stoul(metric), row.Metric) << entry;
  }
  // A source given is kept, and the route is the one from it.
  const SOCKADDR_INET from = RowAddress("10.77.2.9"), to = RowAddress("198.51.100.5");
  MIB_IPFORWARD_ROW2 row;
  SOCKADDR_INET source;
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetBestRoute2(nullptr, 0, &from, &to, 0, &row, &source));
  EXPECT_EQ(RowBytes("10.77.2.9"), RowBytes(source));
  EXPECT_EQ(index["va1"], row.InterfaceIndex);

  // These are the unreachable prefixes of both families. Each is refused by the kernel and by
  // GetBestRoute2.
  for (const char* unreachable : {"203.0.113.1", "2001:db8:dead::1"}) {
    const SOCKADDR_INET target = RowAddress(unreachable);
    EXPECT_EQ("", RouteGet(unreachable));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NETWORK_UNREACHABLE),
              GetBestRoute2(nullptr, 0, nullptr, &target, 0, &row, &source)) << unreachable;
  }
  SOCKADDR_INET other;
  memset(&other, 0, sizeof other);
  // A family of 1 is rejected as invalid, as is a null row below.
  other.si_family = 1;  // neither IPv4 nor IPv6
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetBestRoute2(nullptr, 0, nullptr, &other, 0, &row, &source));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetBestRoute2(nullptr, 0, nullptr, &to, 0, nullptr, &source));
}

TEST_F(IpHelperNetns, AddressTableWithTheSizeProtocol) {
  // A buffer the size of one table header cannot hold five rows. The first call fails and writes
  // the needed size into size.
  std::vector<BYTE> buffer(sizeof(MIB_IPADDRTABLE));
  ULONG size = static_cast<ULONG>(buffer.size());
  auto* table = reinterpret_cast<PMIB_IPADDRTABLE>(buffer.data());
  ASSERT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetIpAddrTable(table, &size, FALSE));
  EXPECT_EQ(4u + 5u * sizeof(MIB_IPADDRROW), size);  // lo, va0, two on va1, va2
  buffer.resize(size);
  // The pointer is taken again because resize may move the vector's storage.
  table = reinterpret_cast<PMIB_IPADDRTABLE>(buffer.data());
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetIpAddrTable(table, &size, FALSE));
  ASSERT_EQ(5u, table->dwNumEntries);
  struct Row {
    const char* address;
    const char* link;
    const char* mask;
    unsigned short type;
  } expected[] = {
      {"127.0.0.1", "lo", "255.0.0.0", MIB_IPADDR_PRIMARY},
      {"10.77.1.1", "va0", "255.255.255.0", MIB_IPADDR_PRIMARY},
      {"10.77.2.1", "va1", "255.255.255.0", MIB_IPADDR_PRIMARY},
      {"10.77.2.9", "va1", "255.255.255.0", 0},  // secondary
      {"10.77.3.1", "va2", "255.255.255.0", MIB_IPADDR_PRIMARY | MIB_IPADDR_DISCONNECTED},
  };
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPADDRROW& r = table->table[i];
    SCOPED_TRACE(Text(r.dwAddr));
    EXPECT_EQ(expected[i].address, Text(r.dwAddr));  // interface order, then the order they were added
    EXPECT_EQ(index[expected[i].link], r.dwIndex);
    EXPECT_EQ(expected[i].mask, Text(r.dwMask));
    EXPECT_EQ(expected[i].type, r.wType);
    EXPECT_EQ(65535u, r.dwReasmSize);
  }
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetIpAddrTable(table, &size, TRUE));
  std::vector<std::string> sorted;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) sorted.push_back(Text(table->table[i].dwAddr));
  EXPECT_EQ((std::vector<std::string>{"10.77.1.1", "10.77.2.1", "10.77.2.9", "10.77.3.1", "127.0.0.1"}), sorted);

  ULONG probe = 0;
  // A null table with size 0 probes the size and reports the same size as the full call.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetIpAddrTable(nullptr, &probe, FALSE));
  EXPECT_EQ(size, probe);
  // A null size pointer is rejected.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetIpAddrTable(table, nullptr, FALSE));
}

TEST_F(IpHelperNetns, AdapterAddressesBlock) {
  // Prefixes and gateways are listed only when these flags ask for them.
  ULONG flags = GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS;
  ULONG size = 0;
  ASSERT_EQ(static_cast<ULONG>(ERROR_BUFFER_OVERFLOW), GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size));
  // uint64_t storage keeps the adapter structures 8-byte aligned; the +1 rounds size/8 up.
  std::vector<uint64_t> storage(size / 8 + 1);
  auto* first = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(storage.data());
  // A buffer one byte short still fails and reports the full size again.
  ULONG small = size - 1;
  EXPECT_EQ(static_cast<ULONG>(ERROR_BUFFER_OVERFLOW), GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, first, &small));
  EXPECT_EQ(size, small);
  ASSERT_EQ(static_cast<ULONG>(NO_ERROR), GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, first, &size));

  std::map<std::string, PIP_ADAPTER_ADDRESSES> byName;
  // Every node of the adapter list must lie inside the caller's buffer, not in memory the call
  // allocated.
  for (auto* a = first; a; a = a->Next) {
    ASSERT_GE(reinterpret_cast<BYTE*>(a), reinterpret_cast<BYTE*>(storage.data()));
    ASSERT_LT(reinterpret_cast<BYTE*>(a), reinterpret_cast<BYTE*>(storage.data()) + size);
    byName[a->AdapterName] = a;
  }
  ASSERT_TRUE(byName.count("lo") && byName.count("va0") && byName.count("va1") && byName.count("va2"));
  EXPECT_EQ(static_cast<IFTYPE>(IF_TYPE_SOFTWARE_LOOPBACK), byName["lo"]->IfType);
  auto* va0 = byName["va0"];
  EXPECT_EQ(index["va0"], va0->IfIndex);
  EXPECT_EQ(static_cast<IFTYPE>(IF_TYPE_ETHERNET_CSMACD), va0->IfType);
  EXPECT_EQ(IfOperStatusUp, va0->OperStatus);
  EXPECT_EQ(IfOperStatusDown, byName["va2"]->OperStatus);
  // A veth link has a 6-byte hardware address and the default MTU of 1500.
  EXPECT_EQ(6u, va0->PhysicalAddressLength);
  EXPECT_EQ(1500u, va0->Mtu);
  EXPECT_EQ(std::u16string(u"va0"), std::u16string(va0->FriendlyName));
  EXPECT_TRUE(va0->Flags & IP_ADAPTER_IPV4_ENABLED);
  EXPECT_TRUE(va0->Flags & IP_ADAPTER_IPV6_ENABLED);

  // Walks any of the address lists (unicast, prefix, gateway) through Next and prints each socket
  // address. The extra 16 characters leave room for a "%index" scope suffix.
  auto texts = [](auto* head) {
    std::vector<std::string> out;
    for (auto* p = head; p; p = p->Next) {
      char text[INET6_ADDRSTRLEN + 16];
      DWORD length = sizeof text;
      EXPECT_EQ(0, WSAAddressToStringA(p->Address.lpSockaddr, static_cast<DWORD>(p->Address.iSockaddrLength), nullptr,
                                       text, &length));
      out.push_back(text);
    }
    return out;
  };
  std::vector<std::string> unicast = texts(va0->FirstUnicastAddress);
  // The IPv4 address comes before the IPv6 ones on va0.
  EXPECT_EQ("10.77.1.1", unicast.at(0));
  bool sawUla = false, sawLinkLocal = false;
  for (const auto& u : unicast) {
    sawUla = sawUla || u == "fd00:77::1";
    // A link-local address counts only if its text carries va0's index as scope, for example
    // "fe80::...%5" when va0 is index 5.
    sawLinkLocal = sawLinkLocal || (u.rfind("fe80::", 0) == 0 && u.find("%" + std::to_string(index["va0"])) != std::string::npos);
  }
  EXPECT_TRUE(sawUla);
  EXPECT_TRUE(sawLinkLocal);  // link-local addresses carry their interface as scope
  EXPECT_EQ(24, va0->FirstUnicastAddress->OnLinkPrefixLength);
  std::vector<std::string> prefixes = texts(va0->FirstPrefix);
  EXPECT_EQ("10.77.1.0", prefixes.at(0));
  EXPECT_EQ(24u, va0->FirstPrefix->PrefixLength);
  EXPECT_EQ(std::vector<std::string>{"10.77.1.254"}, texts(va0->FirstGatewayAddress));
  // va1 has only a specific route through a gateway, and the test expects no gateway for it.
  EXPECT_EQ(nullptr, byName["va1"]->FirstGatewayAddress);  // 192.0.2.0/24 is no default route
  std::vector<std::string> va1 = texts(byName["va1"]->FirstUnicastAddress);
  // va1 lists its two IPv4 addresses first, in the order they were added.
  ASSERT_GE(va1.size(), 2u);  // and its IPv6 link-local address once the link has come up
  EXPECT_EQ("10.77.2.1", va1[0]);
  EXPECT_EQ("10.77.2.9", va1[1]);

  // One family only, and no prefixes or gateways unless asked.
  size = 0;
  // AF_INET6 with flags 0 must give IPv6 unicast addresses only, and no prefix or gateway lists.
  ASSERT_EQ(static_cast<ULONG>(ERROR_BUFFER_OVERFLOW), GetAdaptersAddresses(AF_INET6, 0, nullptr, nullptr, &size));
  std::vector<uint64_t> v6(size / 8 + 1);
  first = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(v6.data());
  ASSERT_EQ(static_cast<ULONG>(NO_ERROR), GetAdaptersAddresses(AF_INET6, 0, nullptr, first, &size));
  for (auto* a = first; a; a = a->Next) {
    EXPECT_EQ(nullptr, a->FirstPrefix);
    EXPECT_EQ(nullptr, a->FirstGatewayAddress);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) EXPECT_EQ(AF_INET6, u->Address.lpSockaddr->sa_family);
  }

  size = 0;
  int reserved = 0;
  // A non-null reserved argument, an unaccepted family value and a null size pointer are each
  // rejected.
  EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER), GetAdaptersAddresses(AF_INET, 0, &reserved, nullptr, &size));
  EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER), GetAdaptersAddresses(10, 0, nullptr, nullptr, &size));
  EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER), GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, nullptr));
}

TEST_F(IpHelperNetns, InterfaceRows) {
  struct Case {
    const char* link;
    DWORD admin;
    INTERNAL_IF_OPER_STATUS oper;
    IFTYPE type;
  } cases[] = {
      {"lo", MIB_IF_ADMIN_STATUS_UP, IF_OPER_STATUS_OPERATIONAL, IF_TYPE_SOFTWARE_LOOPBACK},
      {"va0", MIB_IF_ADMIN_STATUS_UP, IF_OPER_STATUS_OPERATIONAL, IF_TYPE_ETHERNET_CSMACD},
      {"va2", MIB_IF_ADMIN_STATUS_DOWN, IF_OPER_STATUS_NON_OPERATIONAL, IF_TYPE_ETHERNET_CSMACD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    MIB_IFROW row;
    memset(&row, 0x5A, sizeof row);
    // Only dwIndex is input. Everything else is 0x5A, so any field the call fails to write shows
    // up.
    row.dwIndex = index[c.link];
    ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetIfEntry(&row));
    EXPECT_EQ(index[c.link], row.dwIndex);
    // wszName holds the link name as UTF-16. bDescr holds it as bytes with a terminator, which
    // dwDescrLen counts.
    EXPECT_EQ(std::u16string(c.link, c.link + strlen(c.link)), std::u16string(row.wszName));
    EXPECT_EQ(std::string(c.link), std::string(reinterpret_cast<const char*>(row.bDescr)));
    EXPECT_EQ(strlen(c.link) + 1, row.dwDescrLen);
    EXPECT_EQ(c.admin, row.dwAdminStatus);
    EXPECT_EQ(c.oper, row.dwOperStatus);
    EXPECT_EQ(c.type, row.dwType);
    std::string link = ns.ipOutput(std::string("-o link show ") + c.link);
    EXPECT_EQ(Field(link, "mtu"), std::to_string(row.dwMtu));
    std::string qlen = Field(link, "qlen");
    // With -o, ip joins its output lines with a backslash, so the word after qlen can end in one.
    // It is cut off there before comparing.
    EXPECT_EQ(qlen.substr(0, qlen.find('\\')), std::to_string(row.dwOutQLen)) << link;
    EXPECT_EQ(0u, row.dwSpeed);
  }
  // va0's peer is up: the row's hardware address is the kernel's, and traffic shows in the counters.
  MIB_IFROW before;
  // before is zeroed apart from the index; after is copied from before so it keeps that index.
  memset(&before, 0, sizeof before);
  before.dwIndex = index["va0"];
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetIfEntry(&before));
  EXPECT_EQ(6u, before.dwPhysAddrLen);
  char mac[18];
  snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", before.bPhysAddr[0], before.bPhysAddr[1],
           before.bPhysAddr[2], before.bPhysAddr[3], before.bPhysAddr[4], before.bPhysAddr[5]);
  // The hardware address is printed in ip's lowercase, colon-separated link/ether form.
  EXPECT_EQ(Field(ns.ipOutput("-o link show va0"), "link/ether"), mac);
  // A static neighbour entry gives the gateway a hardware address, so the datagrams below leave
  // va0 as unicast frames without address resolution.
  ASSERT_TRUE(ns.ip("neigh add 10.77.1.254 lladdr 02:00:00:00:00:01 dev va0"));
  // Each datagram carries "ab\n", 3 bytes of payload. With 8 bytes of UDP, 20 of IPv4 and 14 of
  // Ethernet header that makes 45 bytes on the wire.
  for (int i = 0; i < 3; ++i)  // one datagram of 3 bytes each, 45 bytes on the wire with its headers
    ASSERT_EQ(0, system(("ip netns exec " + ns.name() + " bash -c 'echo ab > /dev/udp/10.77.1.254/9'").c_str()));
  MIB_IFROW after = before;
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetIfEntry(&after));
  // The checks use GE because other traffic on va0 may add to the counters.
  EXPECT_GE(after.dwOutUcastPkts, before.dwOutUcastPkts + 3);
  EXPECT_GE(after.dwOutOctets, before.dwOutOctets + 3 * 45);

  MIB_IFROW row;
  memset(&row, 0, sizeof row);
  // Index 0 gives ERROR_INVALID_DATA, an index no link has gives ERROR_NOT_FOUND, and a null row
  // gives ERROR_INVALID_PARAMETER.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetIfEntry(&row));  // index 0
  row.dwIndex = 0x7FFF0000;
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetIfEntry(&row));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetIfEntry(nullptr));
}

TEST_F(IpHelperNetns, AdapterSuffixesFromTheResolverConfiguration) {
  // Files written under root.path() are what the calls read as system files, as the changing
  // results below show.
  vemto_platform::TestRoot root;
  // Lists the AF_INET adapters with the two-call size protocol and maps each adapter name to its
  // DNS suffix.
  auto suffixes = [] {
    std::map<std::string, std::u16string> out;
    ULONG size = 0;
    EXPECT_EQ(static_cast<ULONG>(ERROR_BUFFER_OVERFLOW), GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size));
    std::vector<uint64_t> storage(size / 8 + 1);
    auto* first = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(storage.data());
    EXPECT_EQ(static_cast<ULONG>(NO_ERROR), GetAdaptersAddresses(AF_INET, 0, nullptr, first, &size));
    for (auto* a = first; a; a = a->Next) out[a->AdapterName] = a->DnsSuffix;
    return out;
  };
  auto write = [&](const std::string& rel, const std::string& text) {
    std::string path = root.path() + "/" + rel;
    // mkdir -p creates the file's parent directories. The temporary ofstream writes and closes at
    // the end of its statement, before the next read.
    system(("mkdir -p " + path.substr(0, path.rfind('/'))).c_str());
    std::ofstream(path) << text;
  };
  EXPECT_EQ(u"", suffixes()["va0"]);  // no resolver configuration
  // resolv.conf's search domain is expected on every non-loopback adapter, including the down va2,
  // and never on lo.
  write("etc/resolv.conf", "nameserver 10.77.1.254\nsearch corp.example.test\n");
  auto plain = suffixes();
  EXPECT_EQ(u"corp.example.test", plain["va0"]);
  EXPECT_EQ(u"corp.example.test", plain["va2"]);
  EXPECT_EQ(u"", plain["lo"]);
  // This is a per-link file named by va1's index. Once it exists, va1 takes its DOMAINS, and va0
  // no longer gets resolv.conf's search domain.
  write("run/systemd/resolve/netif/" + std::to_string(index["va1"]), "DOMAINS=lab.example.test\n");
  auto resolved = suffixes();
  EXPECT_EQ(u"lab.example.test", resolved["va1"]);
  EXPECT_EQ(u"", resolved["va0"]);
}

// These checks run without a namespace: null outputs are rejected, and prefix lengths are turned
// into masks.
TEST(IpHelper, ArgumentsAndMasks) {
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetBestRoute(0x0100007F, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetBestInterface(0x0100007F, nullptr));
  struct Case {
    ULONG length;
    DWORD result;
    const char* mask;
  } cases[] = {{0, NO_ERROR, "0.0.0.0"},      {1, NO_ERROR, "128.0.0.0"},          {20, NO_ERROR, "255.255.240.0"},
               {32, NO_ERROR, "255.255.255.255"}, {33, ERROR_INVALID_PARAMETER, "255.255.255.255"}};
  for (const auto& c : cases) {
    // mask starts at 7 so an unwritten output shows. For length 20 the mask has 20 leading ones,
    // 8+8+4, which gives 255.255.240.0. For 33 the call fails, yet the mask is still expected as
    // all ones.
    ULONG mask = 7;
    EXPECT_EQ(c.result, ConvertLengthToIpv4Mask(c.length, &mask)) << c.length;
    EXPECT_EQ(c.mask, Text(mask)) << c.length;
  }
  // A null output pointer is rejected.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), ConvertLengthToIpv4Mask(8, nullptr));
}
