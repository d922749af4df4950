/*
 * Tests the module's message loop on a thread of its own, with a 20 ms poll interval, by reading a
 * recording log. It checks that each waiting message is written once while the reads repeat, that
 * the loop moves from the configuration wait to the credentials wait, and that it stops promptly.
 * The fixture's Stop times RequestStop plus the join. A last test checks the names of service
 * states and a process-wide registry key path.
 */
#include "sentrel/service_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "base/recording_log.h"
#include "platform/testing/test_root.h"
#include "sentrel/process_objects.h"

namespace {

// The Parameters key from which pollInterval and the configuration reads take their values.
const WCHAR kParams[] = u"SYSTEM\\CurrentControlSet\\services\\VemtoSentrelService\\Parameters";

void SetDword(LPCWSTR key, LPCWSTR name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr));
  // 4 is sizeof(DWORD); the write's status is not checked.
  RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(k);
}

void SetText(LPCWSTR key, LPCWSTR name, const std::u16string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr));
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * 2));
  RegCloseKey(k);
}

// The records of the level that hold the text.
size_t Count(URecordingLog& log, int level, const std::string& text) {
  // Each record starts with its level and ", ". Matching at position 0 keeps level 0 ("0, ") from
  // also counting level 80 records ("80, ").
  const std::string prefix = std::to_string(level) + ", ";
  size_t n = 0;
  for (const std::string& l : log.snapshot())
    if (l.compare(0, prefix.size(), prefix) == 0 && l.find(text) != std::string::npos) ++n;
  return n;
}

bool WaitFor(URecordingLog& log, const std::string& text, int polls) {
  // Tries every 10 ms for at most 500 tries, about 5 s. Once the text appears it sleeps polls × 20
  // ms, so 5 gives 100 ms, about five of the loop's 20 ms polls.
  for (int i = 0; i < 500; ++i) {
    if (log.contains(text)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(polls * 20));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs the loop on a thread of its own, as the service thread does, and stops it.
class MessageLoop : public ::testing::Test {
 protected:
  // Runs after module_ is constructed but before the loop starts, which is when pollInterval reads
  // the value.
  void SetUp() override { SetDword(kParams, u"ConfigurationPollInterval", 20); }
  void TearDown() override {
    // Joins a loop still running, so the thread is never destroyed while it is joinable, then
    // prints the log when the test failed.
    if (thread_.joinable()) Stop();
    if (HasFailure())
      for (const auto& l : log_.snapshot()) std::cerr << l;
  }
  void Start() {
    thread_ = std::thread([this] { module_.RunMessageLoop(); returned_ = true; });
  }
  // Stops the loop; true when it returned at once (well within one poll of the default period).
  bool Stop() {
    const auto asked = std::chrono::steady_clock::now();
    module_.RequestStop();
    thread_.join();
    // 2000 ms is well short of the 3000 ms default poll, so a stop that only ended at a poll
    // timeout would fail.
    return std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(2000);
  }

  // Declared before module_, so root_ and log_ are built before the module and destroyed after it.
  vemto_platform::TestRoot root_{vemto_platform::TestRoot::WithDrive{}};
  URecordingLog log_{U_LOG_TRACE};
  CSentrelsServiceModule module_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

}  // namespace

// Both cases in one test: the waiting messages are written once in the life of the process.
TEST_F(MessageLoop, WaitsForConfigurationThenCredentialsAndStopsAtOnce) {
  Start();
  ASSERT_TRUE(WaitFor(log_, "Valid configuration was not found, waiting...", 5));
  EXPECT_FALSE(returned_);
  EXPECT_EQ(1u, Count(log_, 0, "Valid configuration was not found, waiting..."));
  // Each poll's read logs "No VPN Servers configured" at level 1, so three of them show the loop
  // polling again while the waiting message stays at one.
  for (int i = 0; i < 500 && Count(log_, 1, "No VPN Servers configured") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(Count(log_, 1, "No VPN Servers configured"), 3u) << "the configuration is read at every poll";
  EXPECT_EQ(1u, Count(log_, 0, "Valid configuration was not found, waiting..."));

  // A valid configuration: the wait moves on to the credentials.
  SetText((kParams + std::u16string(u"\\VPNServers")).c_str(), u"Server0", u"https://gw.example.com/");
  ASSERT_TRUE(WaitFor(log_, "No credentials to VPN server found, waiting...", 5));
  EXPECT_EQ(1u, Count(log_, 0, "Got valid configuration"));
  EXPECT_EQ(1u, Count(log_, 0, "No credentials to VPN server found, waiting..."));
  // The debug copy of the credentials message repeats at level 80 at each poll, while the level 0
  // copy stays single.
  for (int i = 0; i < 500 && Count(log_, 80, "No credentials to VPN server found, waiting...") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(Count(log_, 80, "No credentials to VPN server found, waiting..."), 3u) << "repeated at level 80";
  EXPECT_EQ(1u, Count(log_, 0, "No credentials to VPN server found, waiting..."));
  EXPECT_TRUE(Stop());
  EXPECT_TRUE(log_.contains("Stop request received"));
  EXPECT_TRUE(log_.contains("Service message loop exit"));
  EXPECT_FALSE(log_.contains("EXCEPTION"));
  EXPECT_FALSE(log_.contains("Sentrels::SentrelsCore::run")) << "the cycle is never entered";
  // The core never published another state: a stop that waits returns at once.
  const auto asked = std::chrono::steady_clock::now();
  module_.core.stop(false);
  // 1000 ms allows for scheduling but not for a wait on a state change.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000));
}

TEST_F(MessageLoop, StopAskedBeforeTheLoopStartsEndsItWithoutReading) {
  // The flag is set before the thread exists, so the loop's first check throws before any registry
  // read.
  module_.RequestStop();
  Start();
  thread_.join();
  EXPECT_TRUE(log_.contains("Stop request received"));
  EXPECT_FALSE(log_.contains("Reading configuration"));
}

TEST(ProcessObjects, ServiceStateNames) {
  EXPECT_EQ(CString(u"SERVICE_RUNNING"), ServiceStateName(SERVICE_RUNNING));
  // 7 is the value of SERVICE_PAUSED; 9 lies outside the defined states and maps to the unknown
  // name.
  EXPECT_EQ(CString(u"SERVICE_PAUSED"), ServiceStateName(7));
  EXPECT_EQ(CString(u"SERVICE_UNKNOWN"), ServiceStateName(9));
  EXPECT_EQ(CString(u"SOFTWARE\\Vemto Networks\\RemoteAccess\\AlwaysConnected\\NLAConfiguration"),
            g_nlaConfigurationKey);
}
