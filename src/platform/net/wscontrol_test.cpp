// WsControl: the requests it refuses before reading them, and its tables and route writes
// against the kernel in a namespace of the test's own, compared with what `ip` shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/route_netns_test_util.h"
#include "platform/net/wscontrol.h"
#include "platform/windows.h"

namespace {

// Builds the header that every accepted query carries: the network-layer entity at instance 0, the
// protocol class and the provider type, with the caller's id. The memset leaves every other byte
// zero, the context included.
TCP_REQUEST_QUERY_INFORMATION_EX Query(ULONG id) {
  TCP_REQUEST_QUERY_INFORMATION_EX q;
  memset(&q, 0, sizeof q);
  q.ID.toi_entity.tei_entity = CL_NL_ENTITY;
  q.ID.toi_class = INFO_CLASS_PROTOCOL;
  q.ID.toi_type = INFO_TYPE_PROVIDER;
  q.ID.toi_id = id;
  return q;
}

// Lays out a set request of TCP_SET_ROUTE_REQUEST_SIZE bytes: the object id first, then
// BufferSize, then the entry at the Buffer offset. The fuzz target expects these as 72 bytes with
// the entry at byte 24. size defaults to 48, the size of a route entry; a refused case passes 47
// to show that the check reads this field.
std::vector<BYTE> SetRequest(const IPRouteEntry& entry, ULONG id = IP_MIB_RTTABLE_ENTRY_ID, unsigned size = 48) {
  TCP_REQUEST_QUERY_INFORMATION_EX q = Query(id);
  std::vector<BYTE> bytes(TCP_SET_ROUTE_REQUEST_SIZE);
  memcpy(bytes.data(), &q.ID, sizeof q.ID);
  memcpy(bytes.data() + offsetof(TCP_REQUEST_SET_INFORMATION_EX, BufferSize), &size, sizeof size);
  memcpy(bytes.data() + offsetof(TCP_REQUEST_SET_INFORMATION_EX, Buffer), &entry, sizeof entry);
  return bytes;
}

// The request copied into a heap block of exactly `length` bytes, so that a read past it is
// caught by the address sanitizer.
std::unique_ptr<BYTE[]> Exact(const void* bytes, size_t available, size_t length) {
  // A zero length still gets a one-byte block, so new[] always returns something to pass. Only
  // min(available, length) bytes are copied, so the "37 bytes" case has one byte left unset past
  // the 36 real ones.
  std::unique_ptr<BYTE[]> block(new BYTE[length ? length : 1]);
  if (available && length) memcpy(block.get(), bytes, std::min(available, length));
  return block;
}

// Each case differs from one accepted shape in a single respect, so a refusal can come only from
// that respect.
TEST(WsControl, RefusesEveryOtherShapeBeforeReadingIt) {
  struct Case {
    const char* what;
    DWORD protocol, action;
    std::vector<BYTE> request;
    DWORD requestLength;
    DWORD responseLength;
  };
  auto bytes = [](const TCP_REQUEST_QUERY_INFORMATION_EX& q) {
    const BYTE* b = reinterpret_cast<const BYTE*>(&q);
    return std::vector<BYTE>(b, b + sizeof q);
  };
  TCP_REQUEST_QUERY_INFORMATION_EX routes = Query(IP_MIB_RTTABLE_ENTRY_ID);
  auto changed = [&](ULONG TDIObjectID::*field, ULONG value) {
    TCP_REQUEST_QUERY_INFORMATION_EX q = routes;
    q.ID.*field = value;
    return bytes(q);
  };
  TCP_REQUEST_QUERY_INFORMATION_EX otherEntity = routes, otherInstance = routes;
  otherEntity.ID.toi_entity.tei_entity = 0x400;  // the transport entity
  otherInstance.ID.toi_entity.tei_instance = 1;
  const IPRouteEntry entry{};
  // The response lengths test the size rules. Route answers must be a multiple of 48, so 47 and 50
  // fail. Address answers must be a multiple of 24, so 25 fails. Statistics need at least 92, so
  // 91 fails. A set must come with a zero response length, so 4 fails.
  const Case cases[] = {
      {"protocol 17", 17, 0, bytes(routes), 36, 48},
      {"action 2", 6, 2, bytes(routes), 36, 48},
      {"entity", 6, 0, bytes(otherEntity), 36, 48},
      {"instance", 6, 0, bytes(otherInstance), 36, 48},
      {"class", 6, 0, changed(&TDIObjectID::toi_class, 0x100), 36, 48},
      {"type", 6, 0, changed(&TDIObjectID::toi_type, 0x200), 36, 48},
      {"id 0x103", 6, 0, changed(&TDIObjectID::toi_id, 0x103), 36, 48},
      {"query 35 bytes", 6, 0, bytes(routes), 35, 48},
      {"query 37 bytes", 6, 0, bytes(routes), 37, 48},
      {"query 0 bytes", 6, 0, {}, 0, 48},
      {"route response 47", 6, 0, bytes(routes), 36, 47},
      {"route response 50", 6, 0, bytes(routes), 36, 50},
      {"address response 25", 6, 0, bytes(Query(IP_MIB_ADDRTABLE_ENTRY_ID)), 36, 25},
      {"statistics response 91", 6, 0, bytes(Query(IP_MIB_STATS_ID)), 36, 91},
      {"set 71 bytes", 6, 1, SetRequest(entry), 71, 0},
      {"set 73 bytes", 6, 1, SetRequest(entry), 73, 0},
      {"set of the address table", 6, 1, SetRequest(entry, IP_MIB_ADDRTABLE_ENTRY_ID), 72, 0},
      {"set buffer size 47", 6, 1, SetRequest(entry, IP_MIB_RTTABLE_ENTRY_ID, 47), 72, 0},
      {"set with a response", 6, 1, SetRequest(entry), 72, 4},
      {"set as a query", 6, 0, SetRequest(entry), 72, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The request block is exactly requestLength bytes, so a read past the length the check was
    // given would touch memory outside the block.
    std::unique_ptr<BYTE[]> request = Exact(c.request.data(), c.request.size(), c.requestLength);
    DWORD requestLength = c.requestLength, responseLength = c.responseLength;
    // The response buffer is one byte longer than claimed and filled with 0xAB. The loop below
    // then shows that nothing inside the buffer, or the byte after it, was written on refusal.
    std::unique_ptr<BYTE[]> response(new BYTE[c.responseLength + 1]);
    memset(response.get(), 0xAB, c.responseLength + 1);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              WsControl(c.protocol, c.action, request.get(), &requestLength, response.get(), &responseLength));
    // A refused call must also leave the caller's response length as it was.
    EXPECT_EQ(c.responseLength, responseLength);
    for (DWORD i = 0; i <= c.responseLength; ++i) ASSERT_EQ(0xAB, response[i]);
  }
  // Null pointers.
  TCP_REQUEST_QUERY_INFORMATION_EX q = Query(IP_MIB_STATS_ID);
  IPSNMPInfo info;
  DWORD requestLength = 36, responseLength = sizeof info;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), WsControl(6, 0, nullptr, &requestLength, &info, &responseLength));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), WsControl(6, 0, &q, nullptr, &info, &responseLength));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), WsControl(6, 0, &q, &requestLength, &info, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), WsControl(6, 0, &q, &requestLength, nullptr, &responseLength));
}

TEST(WsControl, ParsesTheShapesItAnswers) {
  vemto_platform::WsControlRequest r;
  TCP_REQUEST_QUERY_INFORMATION_EX q = Query(IP_MIB_ADDRTABLE_ENTRY_ID);
  DWORD length = 240;
  BYTE response[240] = {};
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), vemto_platform::ParseWsControlRequest(6, 0, &q, 36, response, &length, &r));
  EXPECT_EQ(vemto_platform::WsControlRequest::kAddressTable, r.kind);
  EXPECT_EQ(240u, r.responseCapacity);
  // Zero capacity with no buffer is accepted as a route-table query, so a caller can ask for the
  // size before it allocates.
  length = 0;  // an empty buffer asks how much there is
  q = Query(IP_MIB_RTTABLE_ENTRY_ID);
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), vemto_platform::ParseWsControlRequest(6, 0, &q, 36, nullptr, &length, &r));
  EXPECT_EQ(vemto_platform::WsControlRequest::kRouteTable, r.kind);

  IPRouteEntry entry{};
  entry.ire_dest = 0x0A0B0C0D;
  entry.ire_type = MIB_IPROUTE_TYPE_INVALID;
  entry.ire_metric5 = 77;
  std::vector<BYTE> set = SetRequest(entry);
  // A set takes no response at all: both the response pointer and its length are null here, and
  // the call is still accepted.
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), vemto_platform::ParseWsControlRequest(6, 1, set.data(), 72, nullptr, nullptr, &r));
  EXPECT_EQ(vemto_platform::WsControlRequest::kSetRoute, r.kind);
  // The entry comes back byte for byte, with an invalid type and a metric5 of 77. The check copies
  // the route and does not judge its fields.
  EXPECT_EQ(0, memcmp(&entry, &r.route, sizeof entry));
}

TEST(WsControl, IpCountersFromTheKernelsText) {
  // Values are matched to names by position: Forwarding 2, DefaultTTL 64, InReceives 4294967301,
  // InHdrErrors 1, InAddrErrors 2, ForwDatagrams 3, and so on up to FragCreates 16. The Icmp lines
  // must be ignored. 4294967301 is 2^32 + 5, so the 32-bit field keeps 5.
  const std::string text =
      "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos InDiscards "
      "InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs ReasmFails FragOKs FragFails "
      "FragCreates OutTransmits\n"
      "Ip: 2 64 4294967301 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 99\n"
      "Icmp: InMsgs\nIcmp: 5\n";
  IPSNMPInfo info;
  memset(&info, 0, sizeof info);
  // A non-zero count set beforehand shows that the counts are left untouched.
  info.ipsi_numroutes = 42;
  vemto_platform::ParseIpSnmpCounters(text, &info);
  EXPECT_EQ(2u, info.ipsi_forwarding);
  EXPECT_EQ(64u, info.ipsi_defaultttl);
  EXPECT_EQ(5u, info.ipsi_inreceives);  // the low 32 bits of a wrapped counter
  EXPECT_EQ(3u, info.ipsi_forwdatagrams);
  EXPECT_EQ(0u, info.ipsi_routingdiscards);  // the kernel keeps none
  EXPECT_EQ(8u, info.ipsi_outdiscards);
  EXPECT_EQ(16u, info.ipsi_fragcreates);
  EXPECT_EQ(42u, info.ipsi_numroutes);

  IPSNMPInfo none;
  memset(&none, 0, sizeof none);
  // A value that is not a number, such as "x", or that is negative, such as "-1", leaves its field
  // as it was. So does a name line with no value line after it.
  vemto_platform::ParseIpSnmpCounters("Ip: Forwarding DefaultTTL\nIp: x -1\n", &none);
  vemto_platform::ParseIpSnmpCounters("Ip: Forwarding", &none);
  EXPECT_EQ(0u, none.ipsi_forwarding);
  EXPECT_EQ(0u, none.ipsi_defaultttl);
}

// ---- Against the kernel

std::string Dotted(ULONG networkOrder) {
  BYTE b[4];
  memcpy(b, &networkOrder, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

ULONG Addr(const char* text) {
  ULONG a = 0;
  EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
  return a;
}

int Prefix(ULONG mask) { return static_cast<int>(std::bitset<32>(mask).count()); }

// The namespace: wc0 10.79.1.1/24 with the default route via 10.79.1.254 and 192.0.2.0/24 via
// 10.79.1.9 at metric 50, a TUN wct0 10.79.5.1 peer 10.79.5.2, and an unreachable route (the
// table does not list it).
class WsControlNetns : public vemto_platform::RouteNetnsTest {
 protected:
  WsControlNetns() : RouteNetnsTest("wsctl") {}
  void SetUp() override {
    // When the base class skipped the test, because the namespace could not be made, the steps
    // below are not run.
    RouteNetnsTest::SetUp();
    if (IsSkipped()) return;
    const char* setup[] = {
        "link add wc0 type veth peer name wc1", "link set wc0 up", "link set wc1 up",
        "addr add 10.79.1.1/24 dev wc0",
        "tuntap add mode tun name wct0", "link set wct0 up", "addr add 10.79.5.1 peer 10.79.5.2 dev wct0",
        "route add default via 10.79.1.254 dev wc0",
        "route add 192.0.2.0/24 via 10.79.1.9 dev wc0 metric 50",
        "route add unreachable 203.0.113.0/24",
    };
    // Every interface and route exists before ReadIndexesAndEnter runs, so the index map that
    // later lookups use holds wc0, wc1 and wct0.
    for (const char* command : setup) ASSERT_TRUE(ns.ip(command)) << command;
    ReadIndexesAndEnter();
  }

  // "dest/prefix via next-hop dev index" of every route `ip` shows that the table lists: the main
  // table's unicast routes and the local table's local entries.
  std::vector<std::string> KernelRoutes() {
    // Builds the same "dest/prefix via hop dev index" strings that Texts builds from our entries,
    // so the two sorted lists can be compared as a whole.
    std::vector<std::string> out;
    for (const char* table : {"main", "local"}) {
      std::istringstream lines(ns.ipOutput(std::string("-4 route show table ") + table));
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string w, dest, via = "0.0.0.0", dev;
        words >> w;
        const bool local = w == "local";
        if (std::string(table) == "local" ? !local : !isdigit(static_cast<unsigned char>(w[0])) && w != "default")
          continue;
        // For a local route the type word comes first and the address second, so the comma
        // expression reads one more word.
        dest = local ? (words >> w, w) : w;
        if (dest == "default") dest = "0.0.0.0/0";
        if (dest.find('/') == std::string::npos) dest += "/32";
        while (words >> w) {
          if (w == "via") words >> via;
          if (w == "dev") words >> dev;
        }
        out.push_back(dest + " via " + via + " dev " + std::to_string(index[dev]));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  DWORD QueryInto(ULONG id, void* response, DWORD* length) {
    TCP_REQUEST_QUERY_INFORMATION_EX q = Query(id);
    DWORD requestLength = sizeof q;
    return WsControl(6, WSCNTL_TCPIP_QUERY_INFO, &q, &requestLength, response, length);
  }

  IPSNMPInfo Statistics() {
    IPSNMPInfo info;
    // The 0xCC fill makes any field the call leaves unwritten show up as a wrong value, not as
    // zero.
    memset(&info, 0xCC, sizeof info);
    DWORD length = sizeof info;
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR), QueryInto(IP_MIB_STATS_ID, &info, &length));
    EXPECT_EQ(sizeof info, length);
    return info;
  }

  std::vector<IPRouteEntry> Routes() {
    const IPSNMPInfo info = Statistics();
    // The buffer is sized from ipsi_numroutes, so the route table must hold exactly as many
    // entries as the statistics count. The length check below then needs the answer to fill it
    // completely.
    std::vector<IPRouteEntry> entries(info.ipsi_numroutes);
    DWORD length = static_cast<DWORD>(entries.size() * sizeof(IPRouteEntry));
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR), QueryInto(IP_MIB_RTTABLE_ENTRY_ID, entries.data(), &length));
    EXPECT_EQ(entries.size() * sizeof(IPRouteEntry), length);
    return entries;
  }

  static std::vector<std::string> Texts(const std::vector<IPRouteEntry>& entries) {
    std::vector<std::string> out;
    for (const IPRouteEntry& e : entries)
      out.push_back(Dotted(e.ire_dest) + "/" + std::to_string(Prefix(e.ire_mask)) + " via " + Dotted(e.ire_nexthop) +
                    " dev " + std::to_string(e.ire_index));
    std::sort(out.begin(), out.end());
    return out;
  }

  DWORD Set(const IPRouteEntry& entry) {
    std::vector<BYTE> request = SetRequest(entry);
    // A set sends no response buffer and a zero response length, the only response shape the check
    // allows for a set.
    DWORD requestLength = static_cast<DWORD>(request.size()), responseLength = 0;
    return WsControl(6, WSCNTL_TCPIP_SET_INFO, request.data(), &requestLength, nullptr, &responseLength);
  }

};

TEST_F(WsControlNetns, RouteAndAddressTablesAreWhatTheKernelShows) {
  const IPSNMPInfo info = Statistics();
  EXPECT_EQ(2u, info.ipsi_forwarding);  // a new namespace does not forward
  EXPECT_EQ(64u, info.ipsi_defaultttl);
  // One interface per entry of the index map, and exactly the three addresses listed.
  EXPECT_EQ(index.size(), info.ipsi_numif);
  EXPECT_EQ(3u, info.ipsi_numaddr);  // 127.0.0.1, 10.79.1.1, 10.79.5.1

  const std::vector<IPRouteEntry> routes = Routes();
  EXPECT_EQ(KernelRoutes(), Texts(routes));
  bool sawGatewayRoute = false;
  for (const IPRouteEntry& e : routes) {
    EXPECT_EQ(0u, e.ire_age);
    EXPECT_EQ(MIB_IPROUTE_METRIC_UNUSED, e.ire_metric2);
    EXPECT_EQ(MIB_IPROUTE_METRIC_UNUSED, e.ire_metric5);
    // The type follows the next hop: indirect when there is a gateway, direct when the next hop is
    // 0.
    EXPECT_EQ(static_cast<ULONG>(e.ire_nexthop ? MIB_IPROUTE_TYPE_INDIRECT : MIB_IPROUTE_TYPE_DIRECT), e.ire_type);
    if (e.ire_dest == Addr("192.0.2.0")) {
      sawGatewayRoute = true;
      EXPECT_EQ(50u, e.ire_metric1);
      EXPECT_EQ(Addr("10.79.1.9"), e.ire_nexthop);
      EXPECT_EQ(index["wc0"], e.ire_index);
    }
  }
  EXPECT_TRUE(sawGatewayRoute);

  std::vector<IPAddrEntry> addresses(info.ipsi_numaddr);
  DWORD length = static_cast<DWORD>(addresses.size() * sizeof(IPAddrEntry));
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), QueryInto(IP_MIB_ADDRTABLE_ENTRY_ID, addresses.data(), &length));
  std::vector<std::string> ours, kernel;
  for (const IPAddrEntry& a : addresses)
    ours.push_back(std::to_string(a.iae_index) + " " + Dotted(a.iae_addr) + "/" + std::to_string(Prefix(a.iae_mask)));
  // With -o each address is on one line. The words are number, name, "inet", then the address with
  // its prefix; the name is turned into its index through the map.
  std::istringstream lines(ns.ipOutput("-o -4 addr"));  // "5: wc0    inet 10.79.1.1/24 brd ..."
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string number, name, inet, address;
    words >> number >> name >> inet >> address;
    if (address.find('/') == std::string::npos) address += "/32";
    kernel.push_back(std::to_string(index[name]) + " " + address);
  }
  std::sort(ours.begin(), ours.end());
  std::sort(kernel.begin(), kernel.end());
  EXPECT_EQ(kernel, ours);
}

TEST_F(WsControlNetns, ABufferTooSmallGetsTheRecordsThatFit) {
  const std::vector<IPRouteEntry> all = Routes();
  ASSERT_GE(all.size(), 2u);
  // Two records are reserved but only one is offered. The 0xEE fill of the second shows that
  // nothing is written past the stated length.
  std::vector<IPRouteEntry> one(2);
  memset(one.data(), 0xEE, 2 * sizeof(IPRouteEntry));
  DWORD length = sizeof(IPRouteEntry);
  // A short buffer gets as many whole records as fit, in table order, with ERROR_MORE_DATA. The
  // length then reports the bytes written: here one record.
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), QueryInto(IP_MIB_RTTABLE_ENTRY_ID, one.data(), &length));
  EXPECT_EQ(sizeof(IPRouteEntry), length);
  EXPECT_EQ(0, memcmp(&all[0], &one[0], sizeof(IPRouteEntry)));
  EXPECT_EQ(0xEEEEEEEEu, one[1].ire_dest);
  length = 0;
  // With no room at all the call still answers ERROR_MORE_DATA and reports zero bytes written.
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), QueryInto(IP_MIB_RTTABLE_ENTRY_ID, nullptr, &length));
  EXPECT_EQ(0u, length);
}

// A set with a routing type creates the route or replaces it. A set with MIB_IPROUTE_TYPE_INVALID
// deletes the route, and deleting it again answers ERROR_NOT_FOUND.
TEST_F(WsControlNetns, SetCreatesOrSetsAndTypeTwoDeletes) {
  IPRouteEntry entry{};
  entry.ire_dest = Addr("198.51.100.0");
  entry.ire_mask = Addr("255.255.255.0");
  entry.ire_nexthop = Addr("10.79.1.9");
  entry.ire_index = index["wc0"];
  entry.ire_type = MIB_IPROUTE_TYPE_INDIRECT;
  entry.ire_proto = MIB_IPPROTO_NETMGMT;
  entry.ire_metric1 = 30;
  entry.ire_metric2 = entry.ire_metric3 = entry.ire_metric4 = entry.ire_metric5 = MIB_IPROUTE_METRIC_UNUSED;
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), Set(entry));
  EXPECT_NE(std::string::npos, ns.ipOutput("-4 route show 198.51.100.0/24").find("via 10.79.1.9 dev wc0"));
  EXPECT_NE(std::string::npos, ns.ipOutput("-4 route show 198.51.100.0/24").find("metric 30"));

  entry.ire_metric1 = 40;  // the same request again sets the route that is there
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), Set(entry));
  std::string shown = ns.ipOutput("-4 route show 198.51.100.0/24");
  EXPECT_NE(std::string::npos, shown.find("metric 40")) << shown;
  // Exactly one line of output shows that the second set replaced the route, rather than adding a
  // second one beside it.
  EXPECT_EQ(1, std::count(shown.begin(), shown.end(), '\n')) << shown;

  entry.ire_type = MIB_IPROUTE_TYPE_INVALID;
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), Set(entry));
  EXPECT_EQ("", ns.ipOutput("-4 route show 198.51.100.0/24"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), Set(entry));

  // The route set up with the namespace goes the same way.
  IPRouteEntry existing{};
  existing.ire_dest = Addr("192.0.2.0");
  existing.ire_mask = Addr("255.255.255.0");
  existing.ire_nexthop = Addr("10.79.1.9");
  existing.ire_index = index["wc0"];
  existing.ire_type = MIB_IPROUTE_TYPE_INVALID;
  // The type alone asks for the delete: the entry carries no metric or protocol, yet the route
  // made by `ip` is removed.
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), Set(existing));
  EXPECT_EQ("", ns.ipOutput("-4 route show 192.0.2.0/24"));
  // After the delete, the table must again agree with what `ip` shows.
  EXPECT_EQ(KernelRoutes(), Texts(Routes()));
}

}  // namespace
