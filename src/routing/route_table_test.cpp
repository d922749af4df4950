// The access interface's own parts: the old-row conversion, the log texts of route records and
// the defaults of operations a strategy does not offer.
#include "routing/route_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/recording_log.h"
#include "platform/utf.h"
#include "routing/routing_test_util.h"

namespace {

// Converts the formatters' UTF-16 text, so expectations can be written as plain string literals.
std::string Utf8(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

using routing_test::Addr;
using routing_test::WithWinsock;

// Gives each field a distinct value, so a conversion that swaps or drops a field is caught.
// Metrics 3 and 4 stay zero.
MIB_IPFORWARDROW OldRow(const char* dest, const char* mask, const char* nextHop) {
  MIB_IPFORWARDROW row{};
  row.dwForwardDest = Addr(dest);
  row.dwForwardMask = inet_addr(mask);
  row.dwForwardNextHop = Addr(nextHop);
  row.dwForwardIfIndex = 7;
  row.dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
  row.dwForwardProto = MIB_IPPROTO_NETMGMT;
  row.dwForwardAge = 30;
  row.dwForwardPolicy = 9;
  row.dwForwardNextHopAS = 11;
  row.dwForwardMetric1 = 25;
  row.dwForwardMetric2 = 2;
  row.dwForwardMetric5 = 5;
  return row;
}

using ConvertEntryTest = WithWinsock;

TEST_F(ConvertEntryTest, MasksAndTheirPrefixLengths) {
  // 255.255.255.255 cannot go through inet_addr (it is its "none"): written by hand.
  const struct {
    DWORD mask;
    DWORD result;
    int prefix;
  } cases[] = {
      {inet_addr("255.255.255.0"), NO_ERROR, 24},
      {0xFFFFFFFFu, NO_ERROR, 32},
      {inet_addr("0.0.0.0"), NO_ERROR, 0},
      {inet_addr("255.0.255.0"), NO_ERROR, 16},  // bytes counted one by one, contiguous or not
      {inet_addr("255.255.0.1"), ERROR_BAD_ARGUMENTS, 0},
  };
  // Every case starts from the same row, with only the mask replaced.
  for (const auto& c : cases) {
    MIB_IPFORWARDROW row = OldRow("10.1.2.0", "0.0.0.0", "0.0.0.0");
    row.dwForwardMask = c.mask;
    RouteEntry entry;
    // Filled with 0xAB, so fields the conversion does not write keep a recognisable pattern.
    memset(&entry, 0xAB, sizeof entry);
    EXPECT_EQ(c.result, CRouteTable::ConvertEntry(&entry, &row)) << std::hex << c.mask;
    // Even the failing mask leaves a prefix length of 0, not the fill pattern.
    EXPECT_EQ(c.prefix, entry.PrefixLength) << std::hex << c.mask;
    // Filled but for the prefix length whatever the mask gives.
    EXPECT_EQ(7u, entry.InterfaceIndex);
    EXPECT_EQ(25u, entry.Metric);
  }
  // The one mask in the table that cannot be converted is logged under this text.
  EXPECT_TRUE(log_.contains("Failed to convert sock_mask to plen"));
}

TEST_F(ConvertEntryTest, KeepsAZeroNextHopAsIpv4AndCopiesTheProtocol) {
  MIB_IPFORWARDROW row = OldRow("10.1.2.0", "255.255.255.0", "0.0.0.0");
  RouteEntry entry;
  memset(&entry, 0xAB, sizeof entry);
  ASSERT_EQ(NO_ERROR, CRouteTable::ConvertEntry(&entry, &row));
  const auto* nextHop = reinterpret_cast<const SOCKADDR_IN*>(&entry.NextHop);
  // A zero next hop still gets the IPv4 family, not an unspecified one.
  EXPECT_EQ(AF_INET, nextHop->sin_family);
  EXPECT_EQ(0u, nextHop->sin_addr.s_addr);
  const auto* destination = reinterpret_cast<const SOCKADDR_IN*>(&entry.Destination);
  EXPECT_EQ(AF_INET, destination->sin_family);
  EXPECT_EQ(Addr("10.1.2.0"), destination->sin_addr.s_addr);
  // No port is carried into the destination.
  EXPECT_EQ(0, destination->sin_port);
  EXPECT_EQ(static_cast<ULONG>(MIB_IPPROTO_NETMGMT), entry.Protocol);
  EXPECT_EQ(30u, entry.Age);
  // Nothing of the row beyond its fields: the rest of both address fields is zero.
  const BYTE* tail = reinterpret_cast<const BYTE*>(&entry.Destination) + sizeof(SOCKADDR_IN);
  for (size_t i = 0; i < sizeof(SOCKADDR_STORAGE) - sizeof(SOCKADDR_IN); ++i) ASSERT_EQ(0, tail[i]);
}

TEST_F(ConvertEntryTest, NullArgumentsAre160AndLeaveTheEntry) {
  MIB_IPFORWARDROW row = OldRow("10.1.2.0", "255.255.255.0", "10.1.2.1");
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_ARGUMENTS), CRouteTable::ConvertEntry(nullptr, &row));
  // Texts are matched exactly as the conversion logs them, spacing included.
  EXPECT_TRUE(log_.contains("Wrong arguments - 'to' is  NULL"));
  RouteEntry entry;
  memset(&entry, 0xAB, sizeof entry);
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_ARGUMENTS), CRouteTable::ConvertEntry(&entry, nullptr));
  EXPECT_TRUE(log_.contains("Wrong arguments - 'form' is NULL"));
  // With no source row the entry keeps its fill pattern, so the call returns before writing
  // anything.
  EXPECT_EQ(0xABABABABu, entry.Metric);
}

using RouteTextTest = WithWinsock;

TEST_F(RouteTextTest, HeadersAreTheColumnNames) {
  // A null row gives the header line. Its column widths match those of the data lines below.
  EXPECT_EQ("Destination     Mask            Gateway         Interface Type Expire     Proto  Metrics[1-4]",
            Utf8(FormatForwardRow(nullptr)));
  EXPECT_EQ("Destination                                  Gateway                         Interface    Metric   Expire    ",
            Utf8(FormatRouteEntry(nullptr)));
  EXPECT_EQ(
      "InterfaceIndex,DestinationPrefix\\Length,NextHop,SitePrefixLength,Metric,InterfaceLuid,ValidLifetime,"
      "PreferredLifetime,Protocol,Loopback,AutoconfigureAddress,Publish,Immortal,Age,Origin",
      Utf8(FormatForwardRow2(nullptr)));
}

TEST_F(RouteTextTest, OldRowLine) {
  MIB_IPFORWARDROW row = OldRow("10.1.2.0", "255.255.255.0", "192.168.7.1");
  // Metric 4 is set to all ones to show it is printed signed, as -1.
  row.dwForwardMetric3 = 3;
  row.dwForwardMetric4 = 0xFFFFFFFF;
  // The columns are: destination, mask and gateway padded to 16, interface 7, type 4
  // (MIB_IPROUTE_TYPE_INDIRECT), age 30, protocol 3 (MIB_IPPROTO_NETMGMT), then metrics 1 to 4.
  // Metric 5 is not printed.
  EXPECT_EQ("10.1.2.0        255.255.255.0   192.168.7.1     7         4    30         3      25 2  3  -1",
            Utf8(FormatForwardRow(&row)));
}

// Builds an IPv4 entry on interface 3 with metric 25. A null next hop leaves NextHop all zero,
// family included, which the formatter shows as On-Link.
RouteEntry Entry4(const char* dest, UINT8 prefix, const char* nextHop) {
  RouteEntry e{};
  auto* d = reinterpret_cast<SOCKADDR_IN*>(&e.Destination);
  d->sin_family = AF_INET;
  d->sin_addr.s_addr = Addr(dest);
  if (nextHop) {
    auto* n = reinterpret_cast<SOCKADDR_IN*>(&e.NextHop);
    n->sin_family = AF_INET;
    n->sin_addr.s_addr = Addr(nextHop);
  }
  e.PrefixLength = prefix;
  e.InterfaceIndex = 3;
  e.Metric = 25;
  // This value is larger than INT_MAX, so the expected line shows that the age is printed
  // unsigned.
  e.Age = 4000000000u;
  return e;
}

// IPv6 entries get no next hop, so their gateway column reads On-Link. Their age is 0.
RouteEntry Entry6(const char* dest, UINT8 prefix) {
  RouteEntry e{};
  auto* d = reinterpret_cast<SOCKADDR_IN6*>(&e.Destination);
  d->sin6_family = AF_INET6;
  inet_pton(AF_INET6, dest, &d->sin6_addr);
  e.PrefixLength = prefix;
  e.InterfaceIndex = 12;
  e.Metric = 1;
  return e;
}

TEST_F(RouteTextTest, RouteEntryLines) {
  const struct {
    RouteEntry entry;
    const char* expected;
  } cases[] = {
      // An IPv4 host route keeps its "/32"; an IPv6 host route shows the address alone.
      {Entry4("10.9.8.7", 32, "10.0.0.1"),
       "10.9.8.7/32                                  10.0.0.1                        (3)          25       4000000000"},
      {Entry6("2001:db8::5", 128),
       "2001:db8::5                                  On-Link                         (12)         1        0         "},
      {Entry6("2001:db8::", 64),
       "2001:db8::/64                                On-Link                         (12)         1        0         "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, Utf8(FormatRouteEntry(&c.entry)));

  // The entry gets no next hop, then the unknown family 99 is placed in the next-hop field.
  RouteEntry odd = Entry4("10.0.0.0", 8, nullptr);
  odd.NextHop.ss_family = 99;
  // The formatter does not fail on the unknown family. It names the family in the line instead.
  EXPECT_NE(std::string::npos, Utf8(FormatRouteEntry(&odd)).find("INVALID AF_99"));
}

TEST_F(RouteTextTest, ForwardRow2LineNamesTheInterfaceType) {
  MIB_IPFORWARD_ROW2 row{};
  row.InterfaceIndex = 5;
  row.DestinationPrefix.Prefix.Ipv4.sin_family = AF_INET;
  row.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr = Addr("10.1.0.0");
  row.DestinationPrefix.PrefixLength = 16;
  row.NextHop.Ipv4.sin_family = AF_INET;
  row.NextHop.Ipv4.sin_addr.s_addr = Addr("10.1.0.1");
  row.Metric = 25;
  // IfType 6 is the interface type that the formatter names Ethernet.
  row.InterfaceLuid.Info.IfType = 6;
  row.InterfaceLuid.Info.NetLuidIndex = 5;
  row.ValidLifetime = 0xFFFFFFFF;
  row.PreferredLifetime = 7;
  row.Protocol = MIB_IPPROTO_NETMGMT;
  row.Loopback = TRUE;
  row.Immortal = TRUE;
  row.Age = 9;
  row.Origin = NlroDHCP;
  // Only the low 32 bits of the LUID are printed. The value is read back from the union instead of
  // being written out, so the test holds whatever bit layout the LUID fields have.
  const std::string low = std::to_string(static_cast<ULONG>(row.InterfaceLuid.Value));
  // The column is padded to 8 characters, and a longer number gets no padding.
  std::string lowColumn = low + std::string(low.size() < 8 ? 8 - low.size() : 0, ' ');
  // Fields in order: index, prefix, next hop, site prefix length 0, metric, LUID low part,
  // interface type, valid lifetime printed unsigned, preferred lifetime, protocol 3, the four
  // flags as YES or NO, age, and origin 2 for NlroDHCP.
  EXPECT_EQ("5   ,10.1.0.0/16" + std::string(20, ' ') + ",10.1.0.1" + std::string(23, ' ') + ",0   ,25      ," +
                lowColumn + "Ethernet           ,4294967295,7,3,YES,NO,NO,YES,9,2",
            Utf8(FormatForwardRow2(&row)));

  // A type the formatter has no name for is shown as Unknown followed by its number.
  row.InterfaceLuid.Info.IfType = 53;
  EXPECT_NE(std::string::npos, Utf8(FormatForwardRow2(&row)).find(lowColumn + "Unknown: 53       ,"));
  row.InterfaceLuid.Info.IfType = 144;
  // 144 is the IEEE 1394 interface type.
  EXPECT_NE(std::string::npos, Utf8(FormatForwardRow2(&row)).find("IEEE 1394(Firewire) ,"));
}

// A strategy that offers only the old operations: the interface's defaults answer for the rest.
class OldOnly : public CRouteTable {
 public:
  // Only the operations CRouteTable leaves to a strategy are overridden, so every newer operation
  // falls back to the base class defaults.
  int Init() override { return 1; }
  DWORD CreateIpForwardEntry(PMIB_IPFORWARDROW) override { return NO_ERROR; }
  DWORD SetIpForwardEntry(PMIB_IPFORWARDROW) override { return NO_ERROR; }
  DWORD DeleteIpForwardEntry(PMIB_IPFORWARDROW) override { return NO_ERROR; }
  DWORD GetIpForwardTable(PMIB_IPFORWARDTABLE, PULONG, BOOL) override { return NO_ERROR; }
  DWORD GetIpAddrTable(PMIB_IPADDRTABLE, PULONG, BOOL) override { return NO_ERROR; }
  DWORD GetAdaptersInfo(PIP_ADAPTER_INFO, PULONG) override { return NO_ERROR; }
  DWORD GetAdaptersAddresses(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG) override { return NO_ERROR; }
};

TEST(RouteTableDefaults, LoggingDefaultsLeaveOneRecordSilentOnesNone) {
  URecordingLog log(U_LOG_DEBUG);
  OldOnly table;
  RouteEntry entry{};
  ROUTE_TABLE* routes = nullptr;
  AddressEntryTable* addresses = nullptr;
  // Each of these eight defaults returns 120 (ERROR_CALL_NOT_IMPLEMENTED) and logs one line that
  // names itself.
  EXPECT_EQ(120u, table.CreateIpForwardEntry2(&entry));
  EXPECT_EQ(120u, table.SetIpForwardEntry2(&entry));
  EXPECT_EQ(120u, table.DeleteIpForwardEntry2(&entry));
  EXPECT_EQ(120u, table.GetIpForwardTable2(AF_INET, &routes));
  // The free defaults return nothing but still log, so they count among the eight lines.
  table.FreeIpForwardTable2(nullptr);
  EXPECT_EQ(120u, table.GetBestRoute2(&entry));
  EXPECT_EQ(120u, table.GetIpAddrTable2(AF_INET, &addresses));
  table.FreeIpAddrTable2(nullptr);
  const char* names[] = {"CreateIpForwardEntry2", "SetIpForwardEntry2", "DeleteIpForwardEntry2",
                         "GetIpForwardTable2",    "FreeIpForwardTable2", "GetBestRoute2",
                         "GetIpAddrTable2",       "FreeIpAddrTable2"};
  // There is exactly one line per call, in call order, so log.lines[i] belongs to names[i].
  ASSERT_EQ(8u, log.lines.size());
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_NE(std::string::npos, log.lines[i].find(std::string("CRouteTable::") + names[i] + ", ERROR_CALL_NOT_IMPLEMENTED"))
        << log.lines[i];
    // Each line must begin with "1, ", the level the test takes as error.
    EXPECT_EQ(0u, log.lines[i].find("1, ")) << "error level: " << log.lines[i];
  }

  // The log is cleared so the next block can show that its calls add no lines.
  log.lines.clear();
  ULONG metric = 0xDEADBEEF;
  // These five defaults also return 120, but they write no log line and leave their outputs
  // untouched.
  EXPECT_EQ(120u, table.GetInterfaceMetric(AF_INET, 1, &metric));
  EXPECT_EQ(0xDEADBEEFu, metric);  // left as it was
  EXPECT_EQ(120u, table.FreeMibTable(nullptr));
  PMIB_IPINTERFACE_TABLE interfaces = nullptr;
  EXPECT_EQ(120u, table.GetIpInterfaceTable(AF_INET, &interfaces));
  MIB_IPINTERFACE_ROW row{};
  EXPECT_EQ(120u, table.SetIpInterfaceEntry(&row));
  EXPECT_EQ(120u, table.GetIpInterfaceEntry(&row));
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
