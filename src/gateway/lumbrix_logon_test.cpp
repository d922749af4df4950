// The logon's parts that need no gateway: the DoNotTryNextDevice switch and the logout of a
// session given a port that does not fit.
#include <gtest/gtest.h>

#include "base/recording_log.h"
#include "base/remote_access_settings.h"
#include "gateway/lumbrix.h"
#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace {

// Writes the switch as a REG_DWORD under the remote-access key of the given hive in the 64-bit
// view. A failed ASSERT returns from this helper only, but the test is still marked failed.
void PutDword(HKEY hive, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(hive, REMOTE_ACCESS_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"DoNotTryNextDevice", 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&value), sizeof value));
  RegCloseKey(key);
}

// The cases show that the user value decides whenever it is set, even as 0 against a machine 1.
// Any non-zero value counts as set, as 2 does. The machine value is read only when the user value
// is absent.
TEST(LumbrixLogon, DoNotTryNextDeviceUserFirst) {
  constexpr int kNone = -1;
  struct Case {
    int user;
    int machine;
    bool expected;
  } cases[] = {{kNone, kNone, false}, {0, 1, false}, {kNone, 1, true}, {1, 0, true},
               {kNone, 0, false},     {2, kNone, true}};
  for (const Case& c : cases) {
    vemto_platform::TestRoot root;
    if (c.user != kNone) PutDword(HKEY_CURRENT_USER, static_cast<DWORD>(c.user));
    if (c.machine != kNone) PutDword(HKEY_LOCAL_MACHINE, static_cast<DWORD>(c.machine));
    EXPECT_EQ(c.expected, IsDoNotTryNextDevice()) << c.user << " " << c.machine;
  }
}

// 70000 fails the 16-bit conversion inside LogoutSession's try. The test therefore expects -1 and
// both the conversion's and the boundary's log lines.
TEST(LumbrixLogon, LogoutSessionWithAPortAbove65535) {
  URecordingLog log(1);
  EXPECT_EQ(-1, ULumbrix::LogoutSession(u"127.0.0.1", u"sid", 70000, REQUEST_PLAIN_HTTP | REQUEST_NO_PROXY, 0));
  EXPECT_TRUE(log.contains("input value is greater then UINT16_MAX, 70000"));
  EXPECT_TRUE(log.contains("ULumbrix::LogoutSession - EXCEPTION"));
}

}  // namespace
