// The WsControl strategy against the kernel in a namespace of the test's own, as the forwarding
// table patcher falls to it when the NetIO table cannot start: its tables beside IP Helper's and
// the kernel's, and the set requests its writes send (seen through a recording WsControl).
#include "routing/ws_control_route_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "platform/testing/test_netns.h"
#include "routing/net_io_api_route_table.h"
#include "routing/routing_test_util.h"

namespace {

using routing_test::Addr;
using routing_test::IndexOf;

// Copies of every set request sent through RecordingWsControl, in the order sent; SetUp clears it,
// so each test sees only the requests its own writes made.
std::vector<std::vector<BYTE>> g_setRequests;

// Has WsControl's signature so it can replace the bound pointer. Only set-info calls with both a
// request and its length are copied, and only their request bytes. Every call, queries included,
// then goes on unchanged to the real WsControl, so the kernel still applies each write the tests
// check with `ip route show`.
DWORD RecordingWsControl(DWORD protocol, DWORD action, LPVOID request, LPDWORD requestLength, LPVOID response,
                         LPDWORD responseLength) {
  if (action == WSCNTL_TCPIP_SET_INFO && request && requestLength) {
    const auto* b = static_cast<const BYTE*>(request);
    g_setRequests.emplace_back(b, b + *requestLength);
  }
  return ::WsControl(protocol, action, request, requestLength, response, responseLength);
}

// The strategy with every call of WsControl recorded on its way to the layer's.
class Recorded : public CWsControlRouteTable {
 public:
  // The pointer is swapped only after the base Init has loaded the library and bound WsControl;
  // when Init fails, the base's state is left as it is.
  int Init() override {
    const int ok = CWsControlRouteTable::Init();
    if (ok) m_pfnWsControl = &RecordingWsControl;
    return ok;
  }
};

// The route entry is read from byte 24, past the request's header. A request of any other size
// gives an all-zero entry, so a mismatched request fails the field checks rather than reading past
// its buffer.
IPRouteEntry RouteOf(const std::vector<BYTE>& request) {
  IPRouteEntry entry{};
  if (request.size() == TCP_SET_ROUTE_REQUEST_SIZE) memcpy(&entry, request.data() + 24, sizeof entry);
  return entry;
}

// Builds a private namespace with two links and a gateway route, and enters it. It then shows that
// the NetIO table fails to start without ConvertLengthToIpv4Mask before starting the recorded
// WsControl table.
class WsControlRouteTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a namespace there is nothing to test against, so the test is skipped rather than
    // failed.
    if (!ns_.skipReason().empty()) GTEST_SKIP() << ns_.skipReason();
    g_setRequests.clear();
    ASSERT_TRUE(ns_.AddQuietLink("ws0", "ws1"));
    ASSERT_TRUE(ns_.ip("addr add 10.9.0.1/24 dev ws0"));
    ASSERT_TRUE(ns_.ip("addr add 10.9.1.1/16 dev ws1"));
    ASSERT_TRUE(ns_.ip("route add 10.80.0.0/16 via 10.9.0.2 dev ws0 metric 7"));
    // Entered before IndexOf, so the index is that of ws0 inside the namespace.
    ASSERT_TRUE(ns_.Enter());
    ws0_ = IndexOf(u"ws0");
    ASSERT_NE(0u, ws0_);

    // The NetIO table cannot start here; the WsControl one then stands in.
    vemto_platform::SetLibraryAbsent("iphlpapi.dll", "ConvertLengthToIpv4Mask", true);
    CNetIOApiRouteTable netIo;
    const int netIoInit = netIo.Init();
    // The library is made present again before the assertion, so a failed check cannot leave it
    // hidden for the tests that follow.
    vemto_platform::SetLibraryAbsent("iphlpapi.dll", "ConvertLengthToIpv4Mask", false);
    ASSERT_EQ(0, netIoInit);
    // 1 means WsControl was bound, and the Recorded override has now put RecordingWsControl in its
    // place.
    ASSERT_EQ(1, table_.Init());
  }
  void TearDown() override {
    // The recorded log is printed only for a failed test, where it helps explain the failure.
    if (HasFailure())
      for (const std::string& line : log_.lines) printf("log: %s", line.c_str());
    ns_.Leave();
  }

  vemto_platform::TestNetns ns_{"wsctlrt"};
  // Records log lines from debug level up; the tests search them with contains.
  URecordingLog log_{U_LOG_DEBUG};
  Recorded table_;
  ULONG ws0_ = 0;
};

TEST_F(WsControlRouteTable, RouteTableIsIpHelpersWithAllFiveMetrics) {
  ULONG size = 0;
  // With no buffer and a size of 0, the table answers ERROR_INSUFFICIENT_BUFFER and writes the
  // size it needs into `size`.
  ASSERT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), table_.GetIpForwardTable(nullptr, &size, TRUE));
  ULONG platformSize = 0;
  ::GetIpForwardTable(nullptr, &platformSize, TRUE);
  std::vector<BYTE> platformBuffer(platformSize);
  auto* expected = reinterpret_cast<PMIB_IPFORWARDTABLE>(platformBuffer.data());
  ASSERT_EQ(NO_ERROR, ::GetIpForwardTable(expected, &platformSize, TRUE));
  // For example, three routes need 4 + 3 × 56 = 172 bytes, since a MIB_IPFORWARDROW is fourteen
  // DWORDs.
  EXPECT_EQ(4 + expected->dwNumEntries * sizeof(MIB_IPFORWARDROW), size);  // four bytes and a row per route

  // Filled with 0xAB so that any row byte the table leaves unwritten shows up in the memcmp below.
  std::vector<BYTE> buffer(size, 0xAB);
  auto* table = reinterpret_cast<PMIB_IPFORWARDTABLE>(buffer.data());
  ASSERT_EQ(NO_ERROR, table_.GetIpForwardTable(table, &size, TRUE));
  ASSERT_EQ(expected->dwNumEntries, table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    MIB_IPFORWARDROW want = expected->table[i];
    // The WsControl rows hold zero in these two fields, so they are cleared in the expected row
    // before the bytes are compared.
    want.dwForwardPolicy = 0;
    want.dwForwardNextHopAS = 0;
    EXPECT_EQ(0, memcmp(&want, &table->table[i], sizeof want)) << i;
  }
  // The main table's routes as the kernel has them, and the own addresses as host routes.
  bool viaGateway = false, ownAddress = false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& row = table->table[i];
    // Metric 7 and the /16 mask come from the route added in SetUp; the four unused metrics are
    // expected to read 0xFFFFFFFF.
    if (row.dwForwardDest == Addr("10.80.0.0")) {
      viaGateway = row.dwForwardNextHop == Addr("10.9.0.2") && row.dwForwardIfIndex == ws0_ &&
                   row.dwForwardMetric1 == 7 && row.dwForwardMask == Addr("255.255.0.0");
      for (DWORD m : {row.dwForwardMetric2, row.dwForwardMetric3, row.dwForwardMetric4, row.dwForwardMetric5})
        EXPECT_EQ(0xFFFFFFFFu, m);
    }
    // An own address appears as a host route: its destination with a mask of all ones.
    if (row.dwForwardDest == Addr("10.9.0.1") && row.dwForwardMask == 0xFFFFFFFFu) ownAddress = true;
  }
  EXPECT_TRUE(viaGateway);
  EXPECT_TRUE(ownAddress);
}

TEST_F(WsControlRouteTable, AddressTableIsTheKernelsWithItsLogLines) {
  ULONG size = 0;
  // The same two-step sizing as the route table: a null buffer first, to learn the size.
  ASSERT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), table_.GetIpAddrTable(nullptr, &size, FALSE));
  std::vector<BYTE> buffer(size);
  auto* table = reinterpret_cast<PMIB_IPADDRTABLE>(buffer.data());
  ASSERT_EQ(NO_ERROR, table_.GetIpAddrTable(table, &size, FALSE));
  ASSERT_EQ(3u, table->dwNumEntries);  // 127.0.0.1 and the two veth addresses
  bool found = false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i)
    found = found || (table->table[i].dwAddr == Addr("10.9.1.1") && table->table[i].dwMask == Addr("255.255.0.0"));
  EXPECT_TRUE(found);
  EXPECT_TRUE(log_.contains("IP address table:"));
  EXPECT_TRUE(log_.contains("address 10.9.0.1 mask 255.255.255.0"));
  EXPECT_TRUE(log_.contains(std::string("Interface ") + std::to_string(ws0_) + " address 10.9.0.1"));
  // A null size pointer is refused with ERROR_INVALID_PARAMETER, and the refusal is logged.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), table_.GetIpAddrTable(table, nullptr, FALSE));
  EXPECT_TRUE(log_.contains("Invalid argument"));
}

TEST_F(WsControlRouteTable, WritesSendOneSetRequestADeleteWithType2) {
  MIB_IPFORWARDROW row{};
  row.dwForwardDest = Addr("10.81.0.0");
  row.dwForwardMask = Addr("255.255.0.0");
  row.dwForwardNextHop = Addr("10.9.0.2");
  row.dwForwardIfIndex = ws0_;
  row.dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
  row.dwForwardProto = MIB_IPPROTO_NETMGMT;
  // A nonzero age is set so that the zero age read back from the request shows the age is not
  // carried over.
  row.dwForwardAge = 99;
  row.dwForwardMetric1 = 4;
  row.dwForwardMetric2 = row.dwForwardMetric3 = row.dwForwardMetric4 = row.dwForwardMetric5 = 0xFFFFFFFF;
  ASSERT_EQ(NO_ERROR, table_.CreateIpForwardEntry(&row));
  EXPECT_NE(std::string::npos, ns_.ipOutput("route show 10.81.0.0/16").find("via 10.9.0.2 dev ws0"));
  row.dwForwardMetric1 = 9;
  ASSERT_EQ(NO_ERROR, table_.SetIpForwardEntry(&row));
  EXPECT_NE(std::string::npos, ns_.ipOutput("route show 10.81.0.0/16").find("metric 9"));
  // One set request for the create and one for the set.
  ASSERT_EQ(2u, g_setRequests.size());
  std::vector<BYTE> second = g_setRequests[1];
  const IPRouteEntry created = RouteOf(g_setRequests[0]);
  EXPECT_EQ(0u, created.ire_age);  // a route set carries no age
  EXPECT_EQ(4u, created.ire_metric1);
  // The same request but for the metric the caller changed.
  memcpy(second.data() + 24 + offsetof(IPRouteEntry, ire_metric1), &created.ire_metric1, 4);
  EXPECT_EQ(g_setRequests[0], second);
  // The header names the route table entry of the network-layer entity and gives the size of the
  // buffer that follows.
  const auto* head = reinterpret_cast<const TCP_REQUEST_SET_INFORMATION_EX*>(g_setRequests[0].data());
  EXPECT_EQ(static_cast<ULONG>(CL_NL_ENTITY), head->ID.toi_entity.tei_entity);
  EXPECT_EQ(static_cast<ULONG>(IP_MIB_RTTABLE_ENTRY_ID), head->ID.toi_id);
  EXPECT_EQ(48u, head->BufferSize);

  // The delete sends the row as a third set request with type MIB_IPROUTE_TYPE_INVALID. It works
  // on a copy, as the check on the caller's row after it shows.
  ASSERT_EQ(NO_ERROR, table_.DeleteIpForwardEntry(&row));
  EXPECT_EQ(static_cast<DWORD>(MIB_IPROUTE_TYPE_INDIRECT), row.dwForwardType);  // the caller's row unchanged
  ASSERT_EQ(3u, g_setRequests.size());
  const IPRouteEntry removed = RouteOf(g_setRequests[2]);
  EXPECT_EQ(static_cast<ULONG>(MIB_IPROUTE_TYPE_INVALID), removed.ire_type);
  EXPECT_EQ(Addr("10.81.0.0"), removed.ire_dest);
  // The metric in the delete request is the caller's current one, 9, from the last set.
  EXPECT_EQ(9u, removed.ire_metric1);
  // Empty output means the kernel removed the route.
  EXPECT_EQ("", ns_.ipOutput("route show 10.81.0.0/16"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), table_.CreateIpForwardEntry(nullptr));
}

TEST_F(WsControlRouteTable, FamilyIndependentOperationsAndAdapterListsAreNotOffered) {
  RouteEntry entry{};
  ROUTE_TABLE* routes = nullptr;
  // These family-independent operations come from CRouteTable, which answers
  // ERROR_CALL_NOT_IMPLEMENTED and logs it.
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table_.GetIpForwardTable2(AF_INET, &routes));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table_.CreateIpForwardEntry2(&entry));
  EXPECT_TRUE(log_.contains("CRouteTable::GetIpForwardTable2, ERROR_CALL_NOT_IMPLEMENTED"));
  ULONG size = 0;
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table_.GetAdaptersInfo(nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table_.GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &size));
  bool warned = false;
  for (const std::string& line : log_.lines)
    warned = warned || (line.rfind("2, ", 0) == 0 && line.find("GetAdaptersInfo, Not implemented") != std::string::npos);
  EXPECT_TRUE(warned);
}

TEST_F(WsControlRouteTable, WithoutTheLibraryEverythingAnswers120) {
  // The library is hidden only around Init and shown again before any assertion.
  vemto_platform::SetLibraryAbsent("wsock32.dll", nullptr, true);
  CWsControlRouteTable table;
  const int init = table.Init();
  vemto_platform::SetLibraryAbsent("wsock32.dll", nullptr, false);
  EXPECT_EQ(0, init);
  EXPECT_TRUE(log_.contains("Could not load library WSOCK32.dll (error: 0x7e)"));
  MIB_IPFORWARDROW row{};
  // With no library loaded, each operation answers ERROR_CALL_NOT_IMPLEMENTED and logs "Winsock
  // library not loaded".
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.CreateIpForwardEntry(&row));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.DeleteIpForwardEntry(&row));
  ULONG size = 0;
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.GetIpForwardTable(nullptr, &size, FALSE));
  EXPECT_TRUE(log_.contains("Winsock library not loaded"));

  // Here the library loads but WsControl is absent, so Init fails at binding the procedure instead
  // of at loading the library.
  vemto_platform::SetLibraryAbsent("wsock32.dll", "WsControl", true);
  CWsControlRouteTable noProcedure;
  EXPECT_EQ(0, noProcedure.Init());
  vemto_platform::SetLibraryAbsent("wsock32.dll", "WsControl", false);
  EXPECT_TRUE(log_.contains("Could not get procedure address for WsControl"));
}

}  // namespace
