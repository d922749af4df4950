// The simulated virtual adapter device: presence, the two codes it answers, what it records and
// the honest failures of everything else.
#include "platform/vpn_device.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace {

const DWORD kQueryCapabilities = 0x97010010u, kFastPppMode = 0x97010018u;

class VpnDevice : public ::testing::Test {
 protected:
  void SetUp() override { vemto_platform::VpnDeviceReset(); }
  void TearDown() override { vemto_platform::VpnDeviceReset(); }
  static HANDLE Open(const char16_t* path = u"\\\\.\\bvvpndrv") {
    return CreateFileW(path, 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  }
};

TEST_F(VpnDevice, OpensOnlyWhilePresent) {
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open());
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  vemto_platform::VpnDeviceSetPresent(true);
  HANDLE h = Open(u"\\\\.\\BVVPNDRV");
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  EXPECT_EQ(1, vemto_platform::VpnDeviceOpenHandles());
  EXPECT_EQ(INVALID_HANDLE_VALUE,
            CreateFileW(u"\\\\.\\bvvpndrv", 0, 0, nullptr, CREATE_ALWAYS, 0, nullptr));  // a device is not made
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(u"\\\\.\\othervpn"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(0, vemto_platform::VpnDeviceOpenHandles());
}

TEST_F(VpnDevice, AnswersItsCodesAndRecordsEveryCall) {
  vemto_platform::VpnDeviceSetPresent(true);
  vemto_platform::VpnDeviceSetCapabilities(0x38);
  HANDLE h = Open();
  ASSERT_NE(INVALID_HANDLE_VALUE, h);

  struct Case {
    const char* name;
    DWORD code;
    DWORD inSize, outSize;
    DWORD error;
    DWORD returned;
  } cases[] = {
      {"capabilities", kQueryCapabilities, 4, 4, ERROR_SUCCESS, 4},
      {"capabilities, no room", kQueryCapabilities, 4, 2, ERROR_INSUFFICIENT_BUFFER, 0},
      {"capabilities, no input", kQueryCapabilities, 0, 4, ERROR_INVALID_PARAMETER, 0},
      {"fast PPP", kFastPppMode, 4, 0, ERROR_SUCCESS, 0},
      {"fast PPP, short flag", kFastPppMode, 2, 0, ERROR_INVALID_PARAMETER, 0},
      {"add route, short row", 0x97010000u, 55, 0, ERROR_INVALID_PARAMETER, 0},
      {"set interface, long row", 0x9701002Cu, 169, 0, ERROR_INVALID_PARAMETER, 0},
      {"unknown code", 0x12345678u, 4, 4, ERROR_INVALID_FUNCTION, 0},
  };
  std::vector<BYTE> in(200, 0xA5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD out = 0, returned = 99;
    const BOOL ok = DeviceIoControl(h, c.code, c.inSize ? in.data() : nullptr, c.inSize, &out, c.outSize, &returned,
                                    nullptr);
    EXPECT_EQ(c.error == ERROR_SUCCESS, ok != FALSE);
    if (!ok) {
      EXPECT_EQ(c.error, GetLastError());
    }
    EXPECT_EQ(c.returned, returned);
    if (c.code == kQueryCapabilities && ok) {
      EXPECT_EQ(0x38u, out);
    }
  }
  const std::vector<vemto_platform::VpnDeviceCall> calls = vemto_platform::VpnDeviceCalls();
  ASSERT_EQ(sizeof cases / sizeof cases[0], calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(cases[i].code, calls[i].code);
    EXPECT_EQ(cases[i].error, calls[i].error);
    EXPECT_EQ(std::vector<BYTE>(in.begin(), in.begin() + cases[i].inSize), calls[i].input);
  }
  CloseHandle(h);
}

TEST_F(VpnDevice, ArmedFailureAndDeviceGoneFailHonestly) {
  vemto_platform::VpnDeviceSetPresent(true);
  HANDLE h = Open();
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD flag = 1, returned = 0;
  vemto_platform::VpnDeviceFailCode(kFastPppMode, ERROR_GEN_FAILURE);
  EXPECT_FALSE(DeviceIoControl(h, kFastPppMode, &flag, sizeof flag, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
  vemto_platform::VpnDeviceFailCode(kFastPppMode, ERROR_SUCCESS);
  EXPECT_TRUE(DeviceIoControl(h, kFastPppMode, &flag, sizeof flag, nullptr, 0, &returned, nullptr));

  // Removed and back: the old handle stays dead, a new one works.
  vemto_platform::VpnDeviceSetPresent(false);
  vemto_platform::VpnDeviceSetPresent(true);
  EXPECT_FALSE(DeviceIoControl(h, kFastPppMode, &flag, sizeof flag, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
  HANDLE again = Open();
  EXPECT_TRUE(DeviceIoControl(again, kFastPppMode, &flag, sizeof flag, nullptr, 0, &returned, nullptr));
  OVERLAPPED overlapped = {};
  EXPECT_FALSE(DeviceIoControl(again, kFastPppMode, &flag, sizeof flag, nullptr, 0, &returned, &overlapped));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
  CloseHandle(h);
  CloseHandle(again);
}

TEST_F(VpnDevice, OtherHandlesTakeNoControlCodes) {
  vemto_platform::TestRoot root{vemto_platform::TestRoot::WithDrive{}};
  HANDLE file = CreateFileW(u"C:\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(file, kQueryCapabilities, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());
  CloseHandle(file);
  EXPECT_FALSE(DeviceIoControl(file, kQueryCapabilities, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_TRUE(vemto_platform::VpnDeviceCalls().empty());
}

}  // namespace
