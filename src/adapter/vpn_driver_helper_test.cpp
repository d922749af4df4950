// The driver helper over the layer's simulated adapter device: opening, the capability query,
// fast PPP mode, and the failures it logs.
#include "adapter/vpn_driver_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/recording_log.h"
#include "platform/vpn_device.h"

namespace {

std::vector<BYTE> Word(DWORD v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
}

class DriverHelper : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
    vemto_platform::VpnDeviceReset();
  }
  URecordingLog log_{U_LOG_DEBUG};
};

TEST_F(DriverHelper, AbsentDeviceGivesNullAndCallsFailWithoutReachingIt) {
  EXPECT_EQ(nullptr, UVPNDriverHelper::GetInstance(TRUE));
  EXPECT_TRUE(log_.contains("failed to open device with error"));
  EXPECT_TRUE(log_.contains("UVPNDriverHelper::GetInstance() returning null"));
  UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(FALSE);
  ASSERT_NE(nullptr, helper);
  EXPECT_FALSE(helper->DisableEnableFastPPPMode(0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_TRUE(log_.contains("MakeIoControlCall() failed"));
  EXPECT_FALSE(helper->QueryDriverCapabilities());
  EXPECT_EQ(0u, helper->getCapabilities());
  EXPECT_TRUE(vemto_platform::VpnDeviceCalls().empty());
  EXPECT_EQ(1, helper->CloseDevice());
  EXPECT_TRUE(log_.contains("close device called.. INVALID_HANDLE_VALUE"));
}

TEST_F(DriverHelper, OpensOnceQueriesCapabilitiesAndSwitchesFastPpp) {
  vemto_platform::VpnDeviceSetPresent(true);
  vemto_platform::VpnDeviceSetCapabilities(VPN_DRIVER_CAP_FAST_FRAMING | VPN_DRIVER_CAP_FAST_COMMUNICATION);
  UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(TRUE);
  ASSERT_NE(nullptr, helper);
  EXPECT_EQ(0x18u, helper->getCapabilities());
  EXPECT_TRUE(log_.contains("device opened succesfully"));
  EXPECT_TRUE(log_.contains("Driver capabilities flags"));
  EXPECT_EQ(helper, UVPNDriverHelper::GetInstance(TRUE));  // already open: no second open or query
  EXPECT_EQ(1, vemto_platform::VpnDeviceOpenHandles());

  EXPECT_TRUE(helper->DisableEnableFastPPPMode(1));
  EXPECT_TRUE(helper->DisableEnableFastPPPMode(0));
  const std::vector<vemto_platform::VpnDeviceCall> calls = vemto_platform::VpnDeviceCalls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(IOCTL_BVVPN_QUERY_CAPABILITIES, calls[0].code);
  EXPECT_EQ(Word(0), calls[0].input);  // the capability field's value before the query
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
  EXPECT_NE(0, helper->CloseDevice());
  EXPECT_EQ(0, vemto_platform::VpnDeviceOpenHandles());

  vemto_platform::VpnDeviceSetCapabilities(0x20);
  ASSERT_EQ(helper, UVPNDriverHelper::GetInstance(TRUE));
  EXPECT_EQ(0x20u, helper->getCapabilities());
  std::vector<vemto_platform::VpnDeviceCall> calls = vemto_platform::VpnDeviceCalls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(Word(0x10), calls[1].input);

  // A failing query is logged and ignored by the open; the word stays as last answered.
  helper->CloseDevice();
  vemto_platform::VpnDeviceFailCode(IOCTL_BVVPN_QUERY_CAPABILITIES, ERROR_GEN_FAILURE);
  vemto_platform::VpnDeviceSetCapabilities(0x08);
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
  EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
  EXPECT_TRUE(log_.contains("MakeIoControlCall() failed"));
}

}  // namespace
