// The driver helper over the layer's simulated adapter device: opening, the capability query,
// fast PPP mode, and the failures it logs.
#include "adapter/vpn_driver_helper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "platform/testing/test_netns.h"
#include "platform/vpn_device.h"

namespace {

// Lays out v's four bytes lowest first, the form a recorded call's input is compared against;
// Word(0x18) is {0x18, 0, 0, 0}.
std::vector<BYTE> Word(DWORD v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

// The helper instance outlives every test. Each test therefore starts and ends with its device
// closed and the simulated device reset, so no open handle or device state carries over between
// tests.
class DriverHelper : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
    vemto_platform::VpnDeviceReset();
  }
  // Records the log at U_LOG_DEBUG so tests can search the helper's messages with contains and
  // snapshot.
  URecordingLog log_{U_LOG_DEBUG};
};

TEST_F(DriverHelper, AbsentDeviceGivesNullAndCallsFailWithoutReachingIt) {
  // The instance lives for the process: its word is what earlier users left there.
  const DWORD before = UVPNDriverHelper::GetInstance(FALSE)->getCapabilities();
  // With no device present, opening fails, logs the error and returns null.
  EXPECT_EQ(nullptr, UVPNDriverHelper::GetInstance(TRUE));
  EXPECT_TRUE(log_.contains("failed to open device with error"));
  EXPECT_TRUE(log_.contains("UVPNDriverHelper::GetInstance() returning null"));
  // Even after a failed open, GetInstance(FALSE) still hands out the instance.
  UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(FALSE);
  ASSERT_NE(nullptr, helper);
  // A call on the unopened handle fails with ERROR_INVALID_PARAMETER and logs.
  EXPECT_FALSE(helper->DisableEnableFastPPPMode(0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_TRUE(log_.contains("MakeIoControlCall() failed"));
  EXPECT_FALSE(helper->QueryDriverCapabilities());
  EXPECT_EQ(before, helper->getCapabilities());
  // No recorded calls proves neither failure reached the device.
  EXPECT_TRUE(vemto_platform::VpnDeviceCalls().empty());
  // Closing with no handle open returns 1 and logs the INVALID_HANDLE_VALUE message.
  EXPECT_EQ(1, helper->CloseDevice());
  EXPECT_TRUE(log_.contains("close device called.. INVALID_HANDLE_VALUE"));
}

TEST_F(DriverHelper, OpensOnceQueriesCapabilitiesAndSwitchesFastPpp) {
  vemto_platform::VpnDeviceSetPresent(true);
  vemto_platform::VpnDeviceSetCapabilities(VPN_DRIVER_CAP_FAST_FRAMING | VPN_DRIVER_CAP_FAST_COMMUNICATION);
  const DWORD before = UVPNDriverHelper::GetInstance(FALSE)->getCapabilities();
  UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(TRUE);
  ASSERT_NE(nullptr, helper);
  // The word is the flags the device reported, which this expectation puts at 0x18.
  EXPECT_EQ(0x18u, helper->getCapabilities());
  EXPECT_TRUE(log_.contains("device opened succesfully"));
  EXPECT_TRUE(log_.contains("Driver capabilities flags"));
  EXPECT_EQ(helper, UVPNDriverHelper::GetInstance(TRUE));  // already open: no second open or query
  EXPECT_EQ(1, vemto_platform::VpnDeviceOpenHandles());

  EXPECT_TRUE(helper->DisableEnableFastPPPMode(1));
  EXPECT_TRUE(helper->DisableEnableFastPPPMode(0));
  // Three calls in order: the open's capability query, then the two switches.
  const std::vector<vemto_platform::VpnDeviceCall> calls = vemto_platform::VpnDeviceCalls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(IOCTL_BVVPN_QUERY_CAPABILITIES, calls[0].code);
  EXPECT_EQ(Word(before), calls[0].input);  // the capability field's value before the query
  EXPECT_EQ(IOCTL_BVVPN_FAST_PPP_MODE, calls[1].code);
  EXPECT_EQ(Word(1), calls[1].input);
  EXPECT_EQ(IOCTL_BVVPN_FAST_PPP_MODE, calls[2].code);
  EXPECT_EQ(Word(0), calls[2].input);
}

TEST_F(DriverHelper, ReopenQueriesAgainAndAFailedQueryKeepsTheWord) {
  vemto_platform::VpnDeviceSetPresent(true);
  vemto_platform::VpnDeviceSetCapabilities(0x10);
  UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(TRUE);
  ASSERT_NE(nullptr, helper);
  // Closing an open handle returns nonzero and gives the handle back to the device.
  EXPECT_NE(0, helper->CloseDevice());
  EXPECT_EQ(0, vemto_platform::VpnDeviceOpenHandles());

  // The device's answer changes between opens, so seeing 0x20 proves the reopen queried again.
  vemto_platform::VpnDeviceSetCapabilities(0x20);
  ASSERT_EQ(helper, UVPNDriverHelper::GetInstance(TRUE));
  EXPECT_EQ(0x20u, helper->getCapabilities());
  std::vector<vemto_platform::VpnDeviceCall> calls = vemto_platform::VpnDeviceCalls();
  // The reopen's query sent 0x10 as its input, the word left by the first open.
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(Word(0x10), calls[1].input);

  // A failing query is logged and ignored by the open; the word stays as last answered.
  helper->CloseDevice();
  // The query is armed to fail, so the 0x08 answer must never reach the word.
  vemto_platform::VpnDeviceFailCode(IOCTL_BVVPN_QUERY_CAPABILITIES, ERROR_GEN_FAILURE);
  vemto_platform::VpnDeviceSetCapabilities(0x08);
  // The open still succeeds and returns the instance despite the failed query.
  ASSERT_EQ(helper, UVPNDriverHelper::GetInstance(TRUE));
  EXPECT_EQ(0x20u, helper->getCapabilities());
  EXPECT_TRUE(log_.contains("MakeIoControlCall failed"));
}

TEST_F(DriverHelper, DeviceGoneUnderAnOpenHandleFailsTheSwitch) {
  vemto_platform::VpnDeviceSetPresent(true);
  UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(TRUE);
  ASSERT_NE(nullptr, helper);
  vemto_platform::VpnDeviceSetPresent(false);
  EXPECT_FALSE(helper->DisableEnableFastPPPMode(1));
  // The device's own error comes back unchanged, rather than the ERROR_INVALID_PARAMETER of a
  // closed handle.
  EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
  EXPECT_TRUE(log_.contains("MakeIoControlCall() failed"));
}

template <typename Row>
std::vector<BYTE> Bytes(const Row& row) {
  // Copies the row's bytes in memory order, which is the form a recorded call's input takes.
  const BYTE* b = reinterpret_cast<const BYTE*>(&row);
  return std::vector<BYTE>(b, b + sizeof row);
}

// Distinct bytes in every position, so a record cut short or sent from elsewhere shows.
template <typename Row>
Row Patterned(BYTE seed) {
  Row row;
  BYTE* b = reinterpret_cast<BYTE*>(&row);
  // The BYTE cast wraps seed + i at 256; seed 2 fills 2, 3, 4 and so on.
  for (size_t i = 0; i < sizeof row; ++i) b[i] = static_cast<BYTE>(seed + i);
  return row;
}

TEST_F(DriverHelper, ClosedDeviceFailsEveryControlWithInvalidParameterAndLogsTheCodeInDecimal) {
  UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(FALSE);
  MIB_IPFORWARDROW row{};
  EXPECT_FALSE(helper->CallDriver(IOCTL_BVVPN_ADD_ROUTE, &row, sizeof row));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // The control code is logged as unsigned decimal, then the error in decimal and in hex.
  EXPECT_TRUE(log_.contains("MakeIoControlCall() failed (control code, error), 2533425152, 87 (0x57)"));
  MIB_IPINTERFACE_ROW interfaceRow{};
  // Clearing the error first makes the next check prove this call set it.
  SetLastError(0);
  EXPECT_FALSE(helper->SetIpInterfaceEntry(&interfaceRow));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_TRUE(log_.contains("2533425196"));  // 0x9701002C
  EXPECT_TRUE(vemto_platform::VpnDeviceCalls().empty());
}

// Each operation sends its own code with the caller's whole record and no output, and hands the
// driver's refusal back as the last error. (The device's own answers to these codes are the
// layer's, tested there; here every code is armed to fail so nothing reaches the kernel.)
TEST_F(DriverHelper, EachControlSendsItsCodeAndTheWholeRecord) {
  vemto_platform::VpnDeviceSetPresent(true);
  UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(TRUE);
  ASSERT_NE(nullptr, helper);
  const auto row = Patterned<MIB_IPFORWARDROW>(1);
  const auto row2 = Patterned<MIB_IPFORWARD_ROW2>(2);
  const auto interfaceRow = Patterned<MIB_IPINTERFACE_ROW>(3);
  // One control: its code, the helper call that sends it, and the record bytes it must send.
  struct Case {
    DWORD code;
    std::function<BOOL()> call;
    std::vector<BYTE> bytes;
  };
  const Case cases[] = {
      {IOCTL_BVVPN_ADD_ROUTE, [&] { return helper->AddRoute(&row); }, Bytes(row)},
      {IOCTL_BVVPN_REMOVE_ROUTE, [&] { return helper->RemoveRoute(&row); }, Bytes(row)},
      {IOCTL_BVVPN_SET_ROUTE, [&] { return helper->SetIpForwardEntry(&row); }, Bytes(row)},
      {IOCTL_BVVPN_CREATE_ROUTE2, [&] { return helper->CreateIpForwardEntry2(&row2); }, Bytes(row2)},
      {IOCTL_BVVPN_DELETE_ROUTE2, [&] { return helper->DeleteIpForwardEntry2(&row2); }, Bytes(row2)},
      {IOCTL_BVVPN_SET_ROUTE2, [&] { return helper->SetIpForwardEntry2(&row2); }, Bytes(row2)},
      {IOCTL_BVVPN_SET_INTERFACE, [&] { return helper->SetIpInterfaceEntry(&interfaceRow); }, Bytes(interfaceRow)},
  };
  // Pre-incremented per case, so each case arms its own error (1001, 1002, ...) and no leftover
  // error can satisfy a later check.
  DWORD error = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Resetting and then reopening leaves exactly two recorded calls per case: the open's query
    // and then the control.
    vemto_platform::VpnDeviceReset();
    vemto_platform::VpnDeviceSetPresent(true);
    helper->CloseDevice();
    ASSERT_EQ(helper, UVPNDriverHelper::GetInstance(TRUE));
    vemto_platform::VpnDeviceFailCode(c.code, ++error);
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(error, GetLastError());
    const std::vector<vemto_platform::VpnDeviceCall> calls = vemto_platform::VpnDeviceCalls();
    ASSERT_EQ(2u, calls.size());  // the capability query of the open, then the control
    EXPECT_EQ(c.code, calls[1].code);
    EXPECT_EQ(c.bytes, calls[1].input);
  }
  // A null row fails with ERROR_INVALID_PARAMETER even while the device is open.
  EXPECT_FALSE(helper->AddRoute(nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

// A failed add or remove shows the error and the row, and leaves the control's error.
TEST_F(DriverHelper, FailedAddAndRemoveLogTheRow) {
  vemto_platform::VpnDeviceSetPresent(true);
  UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(TRUE);
  ASSERT_NE(nullptr, helper);
  MIB_IPFORWARDROW row{};
  // Every field gets a distinct value so the logged order of the fields can be checked.
  const BYTE dest[4] = {10, 1, 2, 0}, mask[4] = {255, 255, 255, 0}, hop[4] = {192, 168, 7, 1};
  memcpy(&row.dwForwardDest, dest, 4);
  memcpy(&row.dwForwardMask, mask, 4);
  memcpy(&row.dwForwardNextHop, hop, 4);
  row.dwForwardIfIndex = 0x1c;
  row.dwForwardMetric1 = 25;
  row.dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
  row.dwForwardProto = MIB_IPPROTO_NETMGMT;
  row.dwForwardAge = 7;
  row.dwForwardMetric2 = 2;
  row.dwForwardMetric3 = 3;
  row.dwForwardMetric4 = 4;
  row.dwForwardMetric5 = 0xFFFFFFFF;
  vemto_platform::VpnDeviceFailCode(IOCTL_BVVPN_ADD_ROUTE, ERROR_NOT_FOUND);
  vemto_platform::VpnDeviceFailCode(IOCTL_BVVPN_REMOVE_ROUTE, ERROR_GEN_FAILURE);
  EXPECT_FALSE(helper->AddRoute(&row));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());
  // Dest, mask and next hop appear dotted and the index in hex. Then come metric1 25, type 4,
  // proto 3, age 7 and metrics 2 to 4. 0xFFFFFFFF prints as -1.
  const std::string rowText = "\t 10.1.2.0 255.255.255.0 192.168.7.1 0x1c 25 4 3 7 2 3 4 -1\n";
  int rowLines = 0, errorLines = 0;
  // The row line and the error line are separate records, each logged once, told apart by their
  // leading field.
  for (const std::string& line : log_.snapshot()) {
    if (line.find("UVPNDriverHelper::AddRoute()") == std::string::npos) continue;
    if (line.find(rowText) != std::string::npos) {
      ++rowLines;
      EXPECT_EQ(0u, line.find("48,")) << line;
    }
    // 1168 (0x490) is the ERROR_NOT_FOUND armed for the add, shown in decimal and hex.
    if (line.find("MakeIoControlCall() failed, 1168 (0x490)") != std::string::npos) {
      ++errorLines;
      EXPECT_EQ(0u, line.find("1,")) << line;
    }
  }
  EXPECT_EQ(1, rowLines);
  EXPECT_EQ(1, errorLines);

  EXPECT_FALSE(helper->RemoveRoute(&row));
  EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
  bool removeLogged = false;
  for (const std::string& line : log_.snapshot())
    if (line.find("UVPNDriverHelper::RemoveRoute()") != std::string::npos &&
        line.find("MakeIoControlCall() failed, 31 (0x1f)") != std::string::npos)
      removeLogged = line.find("48,") == 0;
  EXPECT_TRUE(removeLogged);
  // The remove logs the same row text as the add.
  EXPECT_TRUE(log_.contains("UVPNDriverHelper::RemoveRoute()") && log_.contains(rowText));
}

// The controls end to end: through the device into the kernel of a namespace the test makes.
TEST_F(DriverHelper, ControlsReachTheKernelAndAFailedAddLogsItsRow) {
  vemto_platform::TestNetns ns{"drvhelp"};
  // Skips the test, giving the namespace's reason, when the namespace could not be made.
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  ASSERT_TRUE(ns.AddQuietLink("dh0", "dh1"));
  ASSERT_TRUE(ns.ip("addr add 10.81.1.1/24 dev dh0"));
  // nodad makes the IPv6 address usable at once, so a route via fd00:81::9 on dh0 can be added.
  ASSERT_TRUE(ns.ip("-6 addr add fd00:81::1/64 dev dh0 nodad"));
  const std::string link = ns.ipOutput("-o link show dh0");
  // The interface index is the leading number of the one-line link output; "7: dh0: ..." gives 7.
  const DWORD dh0 = static_cast<DWORD>(std::stoul(link.substr(0, link.find(':'))));
  vemto_platform::VpnDeviceSetPresent(true);
  vemto_platform::VpnDeviceSetCapabilities(VPN_DRIVER_CAP_IPV6);
  UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(TRUE);
  ASSERT_NE(nullptr, helper);
  ASSERT_TRUE(ns.Enter());

  MIB_IPFORWARDROW row{};
  const BYTE dest[4] = {198, 51, 100, 0}, mask[4] = {255, 255, 255, 0}, hop[4] = {10, 81, 1, 9};
  memcpy(&row.dwForwardDest, dest, 4);
  memcpy(&row.dwForwardMask, mask, 4);
  memcpy(&row.dwForwardNextHop, hop, 4);
  row.dwForwardIfIndex = dh0;
  row.dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
  row.dwForwardProto = MIB_IPPROTO_NETMGMT;
  row.dwForwardMetric1 = 6;
  row.dwForwardMetric2 = row.dwForwardMetric3 = row.dwForwardMetric4 = row.dwForwardMetric5 = MIB_IPROUTE_METRIC_UNUSED;
  ASSERT_TRUE(helper->AddRoute(&row));
  EXPECT_NE(std::string::npos, ns.ipOutput("-4 route show 198.51.100.0/24").find("via 10.81.1.9 dev dh0"));
  // Adding the same route again fails with ERROR_OBJECT_ALREADY_EXISTS and logs the row with the
  // index in hex.
  EXPECT_FALSE(helper->AddRoute(&row));
  EXPECT_EQ(static_cast<DWORD>(ERROR_OBJECT_ALREADY_EXISTS), GetLastError());
  EXPECT_TRUE(log_.contains("MakeIoControlCall() failed, 5010 (0x1392)"));
  char index[16];
  snprintf(index, sizeof index, "0x%x", dh0);
  // Type 4 and proto 3 are followed by age 0, and each of metrics 2 to 5
  // (MIB_IPROUTE_METRIC_UNUSED) prints as -1.
  EXPECT_TRUE(log_.contains("\t 198.51.100.0 255.255.255.0 10.81.1.9 " + std::string(index) + " 6 4 3 0 -1 -1 -1 -1\n"));
  row.dwForwardMetric1 = 8;
  ASSERT_TRUE(helper->SetIpForwardEntry(&row));
  EXPECT_NE(std::string::npos, ns.ipOutput("-4 route show 198.51.100.0/24").find("metric 8"));
  ASSERT_TRUE(helper->RemoveRoute(&row));
  // Once the route is removed, the show prints nothing.
  EXPECT_EQ("", ns.ipOutput("-4 route show 198.51.100.0/24"));

  MIB_IPFORWARD_ROW2 row2;
  // Fills the row's defaults before the fields set below.
  InitializeIpForwardEntry(&row2);
  row2.InterfaceIndex = dh0;
  row2.DestinationPrefix.PrefixLength = 48;
  row2.DestinationPrefix.Prefix.si_family = AF_INET6;
  ASSERT_EQ(1, inet_pton(AF_INET6, "2001:db8:7::", &row2.DestinationPrefix.Prefix.Ipv6.sin6_addr));
  row2.NextHop.si_family = AF_INET6;
  ASSERT_EQ(1, inet_pton(AF_INET6, "fd00:81::9", &row2.NextHop.Ipv6.sin6_addr));
  row2.Metric = 11;
  ASSERT_TRUE(helper->CreateIpForwardEntry2(&row2));
  std::string shown = ns.ipOutput("-6 route show 2001:db8:7::/48");
  EXPECT_NE(std::string::npos, shown.find("via fd00:81::9 dev dh0")) << shown;
  EXPECT_NE(std::string::npos, shown.find("metric 11")) << shown;
  row2.Metric = 13;
  ASSERT_TRUE(helper->SetIpForwardEntry2(&row2));
  EXPECT_NE(std::string::npos, ns.ipOutput("-6 route show 2001:db8:7::/48").find("metric 13"));
  ASSERT_TRUE(helper->DeleteIpForwardEntry2(&row2));
  EXPECT_EQ("", ns.ipOutput("-6 route show 2001:db8:7::/48"));
  // Deleting a route that is already gone fails with ERROR_NOT_FOUND.
  EXPECT_FALSE(helper->DeleteIpForwardEntry2(&row2));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());

  MIB_IPINTERFACE_ROW interfaceRow;
  // Zeroed so that only family, index and metric are set; the metric is then read back through
  // GetIpInterfaceEntry.
  memset(&interfaceRow, 0, sizeof interfaceRow);
  interfaceRow.Family = AF_INET6;
  interfaceRow.InterfaceIndex = dh0;
  interfaceRow.Metric = 30;
  ASSERT_TRUE(helper->SetIpInterfaceEntry(&interfaceRow));
  MIB_IPINTERFACE_ROW read;
  memset(&read, 0, sizeof read);
  read.Family = AF_INET6;
  read.InterfaceIndex = dh0;
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetIpInterfaceEntry(&read));
  EXPECT_EQ(30u, read.Metric);
  ns.Leave();
}

}  // namespace
