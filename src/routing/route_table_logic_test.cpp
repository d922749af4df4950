// The IP Helper and NetIO strategies' own logic over procedures the test binds in place of the
// library's: the allocating reads' call loop, the interface-metric walk and the binding failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/recording_log.h"
#include "routing/net_io_api_route_table.h"
#include "routing/routing_test_util.h"

namespace {

// What the stand-in procedures saw and answer.
struct Script {
  // Counts every call to the forward-table, address-table and interface-entry fakes. The metric
  // test uses this count to show how many interface lookups took place.
  int calls = 0;
  // Holds the size each call found in *size on entry, in call order. Read together with
  // bufferGiven, it shows whether the strategy allocated exactly what the previous call asked for.
  std::vector<ULONG> sizesSeen;
  std::vector<bool> bufferZero;  // per call with a buffer: every byte zero on entry
  std::vector<bool> bufferGiven;
};
// The free functions cannot reach the fixture, so they share this global. SetUp resets it before
// each test, so counts start at zero.
Script g_script;

// Returns true when n is zero, since there is then no byte that could be set.
bool Zero(const void* p, size_t n) {
  const auto* b = static_cast<const BYTE*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// A table that never stops growing.
DWORD WINAPI GrowingForwardTable(PMIB_IPFORWARDTABLE table, PULONG size, BOOL) {
  // Each call asks for one more row than the last (the header plus calls rows). No buffer the
  // strategy allocates is ever big enough, so its retry loop has to stop on its own.
  ++g_script.calls;
  g_script.bufferGiven.push_back(table != nullptr);
  g_script.sizesSeen.push_back(*size);
  *size = static_cast<ULONG>(sizeof(MIB_IPFORWARDTABLE) + g_script.calls * sizeof(MIB_IPFORWARDROW));
  return ERROR_INSUFFICIENT_BUFFER;
}

// Two addresses, in a buffer of the size asked for.
DWORD WINAPI TwoAddresses(PMIB_IPADDRTABLE table, PULONG size, BOOL) {
  ++g_script.calls;
  // MIB_IPADDRTABLE already holds one row, so adding one more row makes room for exactly two.
  const ULONG needed = static_cast<ULONG>(sizeof(MIB_IPADDRTABLE) + sizeof(MIB_IPADDRROW));
  g_script.bufferGiven.push_back(table != nullptr);
  // Answers like a sizing call: with no buffer, or one that is too short, it only reports the
  // needed size. A buffer of at least that size gets filled.
  if (!table || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // This check runs before any write, so the record shows the buffer as the strategy handed it
  // over.
  g_script.bufferZero.push_back(Zero(table, *size));
  table->dwNumEntries = 2;
  table->table[0].dwAddr = inet_addr("10.0.0.2");
  // Index 1 lies past the declared one-element array, so it goes through the test helper instead
  // of plain indexing.
  routing_test::At(table->table, 1).dwAddr = inet_addr("10.0.0.3");
  return NO_ERROR;
}

struct FakeRoute {
  ADDRESS_FAMILY family;
  ULONG index;
  ULONG metric;
};
// Holds the rows FakeForwardTable2 builds, in order. Each test sets it before making the strategy,
// and SetUp clears it.
std::vector<FakeRoute> g_routes;

DWORD WINAPI FakeForwardTable2(ADDRESS_FAMILY, PMIB_IPFORWARD_TABLE2* table) {
  // calloc leaves every field not set below at zero, so each next hop is an all-zero address.
  // FakeFreeMibTable is the matching free for this block.
  auto* t = static_cast<MIB_IPFORWARD_TABLE2*>(
      calloc(1, sizeof(MIB_IPFORWARD_TABLE2) + g_routes.size() * sizeof(MIB_IPFORWARD_ROW2)));
  t->NumEntries = static_cast<ULONG>(g_routes.size());
  for (size_t i = 0; i < g_routes.size(); ++i) {
    MIB_IPFORWARD_ROW2& row = t->Table[i];
    row.DestinationPrefix.Prefix.si_family = g_routes[i].family;
    row.NextHop.si_family = g_routes[i].family;
    row.DestinationPrefix.PrefixLength = g_routes[i].family == AF_INET ? 24 : 64;
    row.InterfaceIndex = g_routes[i].index;
    row.Metric = g_routes[i].metric;
  }
  *table = t;
  return NO_ERROR;
}

void WINAPI FakeFreeMibTable(PVOID memory) { free(memory); }

// Interface 3: metric 20 for IPv4, 7 for IPv6; interface 4: 1 for both; others do not exist.
DWORD WINAPI FakeInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  ++g_script.calls;
  // Only Metric is written. An unknown index returns ERROR_NOT_FOUND, which the strategy logs as
  // status 0x490.
  if (row->InterfaceIndex == 3) {
    row->Metric = row->Family == AF_INET ? 20 : 7;
    return NO_ERROR;
  }
  if (row->InterfaceIndex == 4) {
    row->Metric = 1;
    return NO_ERROR;
  }
  return ERROR_NOT_FOUND;
}

DWORD WINAPI FakeLengthToMask(ULONG length, PULONG mask) {
  *mask = length ? htonl(~0u << (32 - length)) : 0;
  return NO_ERROR;
}

// The test's procedures bound over a loaded library, in either strategy.
template <typename Strategy>
class BoundTo : public Strategy {
 public:
  // The library is really loaded, so the strategy holds a handle, but each procedure pointer is
  // replaced with a fake. The absent-library test covers the case with no handle.
  BoundTo() {
    this->m_hLibrary = LoadLibraryW(u"IPHLPAPI.DLL");
    this->m_pfnGetIpForwardTable = &GrowingForwardTable;
    this->m_pfnGetIpAddrTable = &TwoAddresses;
    this->m_pfnGetIpForwardTable2 = &FakeForwardTable2;
    this->m_pfnFreeMibTable = &FakeFreeMibTable;
    this->m_pfnGetIpInterfaceEntry = &FakeInterfaceEntry;
    // Pointers that exist in only one strategy are set per specialization below.
    Bind();
  }

 private:
  void Bind();
};

// Only the NetIO strategy has a length-to-mask pointer. The IP Helper specialization binds nothing
// extra.
template <>
void BoundTo<CNetIOApiRouteTable>::Bind() {
  m_pfnConvertLengthToIpv4Mask = &FakeLengthToMask;
}
template <>
void BoundTo<CIpHlpApiRouteTable>::Bind() {}

using Bound = BoundTo<CNetIOApiRouteTable>;
using BoundIpHlp = BoundTo<CIpHlpApiRouteTable>;

class Logic : public ::testing::Test {
 protected:
  // Resets both globals, so each test's counts and routes start empty whatever order the tests run
  // in.
  void SetUp() override {
    g_script = Script();
    g_routes.clear();
  }
  // Records messages at debug level and above, so tests can look for exact log texts.
  URecordingLog log_{U_LOG_DEBUG};
};

TEST_F(Logic, AllocatingReadGivesUpAfterFiveCallsWithNoTable) {
  CIpHlpApiRouteTable* table = new BoundIpHlp;
  // The pointer is non-null on entry, so a null on return shows the read cleared it on failure
  // instead of leaving it unchanged.
  PMIB_IPFORWARDTABLE out = reinterpret_cast<PMIB_IPFORWARDTABLE>(&g_script);  // anything but null
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), table->GetIpForwardTable(&out, TRUE));
  EXPECT_EQ(nullptr, out);
  // The five calls are one sizing call with no buffer and four calls with buffers, each one row
  // short of the next answer.
  ASSERT_EQ(5, g_script.calls);
  EXPECT_FALSE(g_script.bufferGiven[0]);
  for (int i = 1; i < 5; ++i) {
    EXPECT_TRUE(g_script.bufferGiven[i]);  // a buffer of the size the previous call asked for
    // Call i sees the size that call i-1 set: the header plus i rows. For i = 1, that is one row.
    EXPECT_EQ(sizeof(MIB_IPFORWARDTABLE) + i * sizeof(MIB_IPFORWARDROW), g_script.sizesSeen[i]);
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_ARGUMENTS), table->GetIpForwardTable(nullptr, TRUE));
  EXPECT_TRUE(log_.contains("ppIpForwardTable is NULL - ERROR_BAD_ARGUMENTS"));
  delete table;
}

TEST_F(Logic, AllocatingAddressReadHandsTheProcedureAZeroedBuffer) {
  BoundIpHlp table;
  PMIB_IPADDRTABLE out = nullptr;
  // Two calls are expected: the sizing call, then one with a buffer of exactly the asked size. The
  // single zero check recorded comes from the second call.
  ASSERT_EQ(NO_ERROR, table.GetIpAddrTable(&out, TRUE));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(2u, out->dwNumEntries);
  ASSERT_EQ(2, g_script.calls);
  EXPECT_TRUE(g_script.bufferGiven[1]);
  ASSERT_EQ(1u, g_script.bufferZero.size());
  EXPECT_TRUE(g_script.bufferZero[0]);
  table.FreeIpAddrTable(out);

  // The pointer-returning overload gives either the table or null. Reading its entry at index 1
  // shows that both rows reach the caller.
  PMIB_IPADDRTABLE viaPointer = table.GetIpAddrTable(TRUE);
  ASSERT_NE(nullptr, viaPointer);
  EXPECT_EQ(inet_addr("10.0.0.3"), routing_test::At(viaPointer->table, 1).dwAddr);
  table.FreeIpAddrTable(viaPointer);
}

TEST_F(Logic, RouteMetricsTakeTheMetricOfTheirOwnFamilyAndInterface) {
  // An IPv6 row right after an IPv4 row on the same interface, and back.
  g_routes = {{AF_INET, 3, 5}, {AF_INET6, 3, 1}, {AF_INET6, 3, 2}, {AF_INET, 3, 0}, {AF_INET, 4, 9}, {AF_INET, 9, 4}};
  Bound table;
  PMIB_IPFORWARD_TABLE2 rows = nullptr;
  ASSERT_EQ(NO_ERROR, table.GetIpForwardTable2(AF_UNSPEC, &rows));
  ASSERT_EQ(6u, rows->NumEntries);
  // Each expected value is the route metric plus its interface metric: 5+20, 1+7, 2+7, 0+20, 9+1,
  // and 4+0 for interface 9, which does not exist.
  const ULONG expected[] = {25, 8, 9, 20, 10, 4};
  for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(expected[i], rows->Table[i].Metric) << i;
  // Looked up once per family and interface, wherever their rows lie.
  EXPECT_EQ(4, g_script.calls);
  // The missing interface is only logged, and its route keeps its own metric instead of failing
  // the whole read.
  EXPECT_TRUE(log_.contains("Failed to get IP interface entry for Interface Index 0x9 (status: 0x490)"));
  table.FreeMibTable(rows);
}

TEST_F(Logic, OldTableFromTheFamilyIndependentOneWithItsExactSize) {
  g_routes = {{AF_INET, 3, 5}, {AF_INET, 4, 9}};
  Bound table;
  ULONG size = 0;
  // A null buffer only sizes the table: 4 bytes for the entry count plus two whole rows, one per
  // IPv4 route.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), table.GetIpForwardTable(nullptr, &size, FALSE));
  EXPECT_EQ(4u + 2 * sizeof(MIB_IPFORWARDROW), size);
  // The buffer is filled with 0xAB, so any field the conversion leaves unwritten would show up.
  std::vector<BYTE> buffer(size, 0xAB);
  auto* old = reinterpret_cast<PMIB_IPFORWARDTABLE>(buffer.data());
  ASSERT_EQ(NO_ERROR, table.GetIpForwardTable(old, &size, TRUE));
  ASSERT_EQ(2u, old->dwNumEntries);
  // The metrics include the interface metric: 5+20 on interface 3 and 9+1 on interface 4.
  EXPECT_EQ(25u, old->table[0].dwForwardMetric1);
  EXPECT_EQ(10u, routing_test::At(old->table, 1).dwForwardMetric1);
  for (ULONG i = 0; i < 2; ++i) {
    const MIB_IPFORWARDROW& row = old->table[i];
    EXPECT_EQ(static_cast<DWORD>(MIB_IPROUTE_TYPE_DIRECT), row.dwForwardType);
    EXPECT_EQ(inet_addr("255.255.255.0"), row.dwForwardMask);
    EXPECT_EQ(0u, row.dwForwardPolicy);
    EXPECT_EQ(0u, row.dwForwardNextHopAS);
    // Unused metrics are expected as all ones, not zero.
    for (DWORD m : {row.dwForwardMetric2, row.dwForwardMetric3, row.dwForwardMetric4, row.dwForwardMetric5})
      EXPECT_EQ(0xFFFFFFFFu, m);
  }
}

TEST_F(Logic, MetricAdjustmentStopsAtZero) {
  Bound table;
  const struct {
    ULONG index;
    ULONG metric;
    ULONG adjusted;
  } cases[] = {{3, 25, 5}, {3, 10, 0}, {3, 20, 0}, {4, 0, 0}, {9, 7, 7}};
  for (const auto& c : cases) {
    MIB_IPFORWARDROW row{};
    row.dwForwardIfIndex = c.index;
    row.dwForwardMetric1 = c.metric;
    EXPECT_EQ(NO_ERROR, table.AdjustRouteMetric(&row));
    EXPECT_EQ(c.adjusted, row.dwForwardMetric1) << c.index << " " << c.metric;
  }
  MIB_IPFORWARD_ROW2 row2{};
  row2.DestinationPrefix.Prefix.si_family = AF_INET6;
  row2.InterfaceIndex = 3;
  row2.Metric = 10;
  EXPECT_EQ(NO_ERROR, table.AdjustRouteMetric(&row2));
  // The IPv6 row takes the IPv6 interface metric of 7, so 10-7 gives 3.
  EXPECT_EQ(3u, row2.Metric);
  // The cast selects the old-row overload for the null case.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), table.AdjustRouteMetric(static_cast<PMIB_IPFORWARDROW>(nullptr)));
  EXPECT_TRUE(log_.contains("Invalid route parameter"));

  ULONG metric = 0xDEAD;
  EXPECT_EQ(NO_ERROR, table.GetInterfaceMetric(AF_INET, 9, &metric));  // no such interface: 0
  EXPECT_EQ(0u, metric);
}

TEST_F(Logic, MissingProceduresAnswerAsTheirContractSays) {
  Bound table;
  // The pointer is non-null on entry, so the returned null shows the call cleared it even though
  // no procedure is bound.
  PMIB_IPINTERFACE_TABLE interfaces = reinterpret_cast<PMIB_IPINTERFACE_TABLE>(&g_script);
  EXPECT_EQ(NO_ERROR, table.GetIpInterfaceTable(AF_UNSPEC, &interfaces));  // not bound: no table, no error
  EXPECT_EQ(nullptr, interfaces);
  MIB_IPFORWARD_ROW2 row{};
  // BoundTo sets no pointer for GetIpForwardEntry2 or InitializeIpForwardEntry, and both answer
  // ERROR_CALL_NOT_IMPLEMENTED.
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.GetIpForwardEntry2(&row));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.InitializeIpForwardEntry(&row));
  EXPECT_TRUE(log_.contains("CIpHlpApiRouteTable::GetIpForwardEntry2, ERROR_CALL_NOT_IMPLEMENTED"));
  MIB_IPFORWARDROW best{};
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.GetBestRoute(inet_addr("10.0.0.1"), 0, &best));
}

TEST_F(Logic, AbsentLibraryLeavesEverythingUnbound) {
  // The library is marked absent only around Init and restored right after, so the rest of this
  // test and all other tests load it normally.
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", nullptr, true);
  CNetIOApiRouteTable table;
  // Init returns 0 when the library cannot be loaded.
  EXPECT_EQ(0, table.Init());
  vemto_platform::SetLibraryAbsent("iphlpapi.dll", nullptr, false);
  EXPECT_TRUE(log_.contains("Failed to load library IPHLPAPI.DLL (error: 0x7e)"));
  ULONG size = 0;
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.GetIpForwardTable(nullptr, &size, FALSE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.GetIpAddrTable(nullptr, &size, FALSE));
  ROUTE_TABLE* routes = nullptr;
  EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), table.GetIpForwardTable2(AF_INET6, &routes));
  EXPECT_EQ(nullptr, routes);
  // With no library, the interface metric reads 0, the same as for an unknown interface.
  EXPECT_EQ(0u, table.GetInterfaceMetric(AF_INET, 1));
  EXPECT_TRUE(log_.contains("IPHLPAPI.DLL library not loaded"));
}

}  // namespace
