// Calls through the driver helper while another thread opens and closes the device: each call
// either reaches the open device or finds it closed, never a handle closed under it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "adapter/vpn_driver_helper.h"
#include "platform/vpn_device.h"

namespace {

TEST(DriverHelperRace, ACloseNeverMeetsACallHalfWay) {
  UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
  vemto_platform::VpnDeviceReset();
  vemto_platform::VpnDeviceSetPresent(true);
  std::atomic<bool> done{false};
  std::atomic<int> reached{0}, closed{0}, other{0};
  std::thread opener([&] {
    for (int i = 0; i < 400; ++i) {
      UVPNDriverHelper::GetInstance(TRUE);
      std::this_thread::yield();
      UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
    }
    done = true;
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      UVPNDriverHelper* helper = UVPNDriverHelper::GetInstance(FALSE);
      while (!done) {
        const BOOL ok = t == 0 ? helper->QueryDriverCapabilities() : helper->DisableEnableFastPPPMode(t - 1);
        if (ok)
          ++reached;
        else if (GetLastError() == ERROR_INVALID_PARAMETER)
          ++closed;
        else
          ++other;  // ERROR_INVALID_HANDLE here would be a handle closed between test and use
      }
    });
  }
  opener.join();
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(0, other.load());
  EXPECT_GT(reached.load() + closed.load(), 0);
  EXPECT_EQ(0, vemto_platform::VpnDeviceOpenHandles());
  vemto_platform::VpnDeviceReset();
}

}  // namespace
