#include "sentrel/sentrels_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/recording_log.h"
#include "base/restart_flag.h"
#include "location/location_test_util.h"
#include "platform/testing/test_root.h"
#include "sentrel/client_core_factory.h"
#include "sentrel/data_encryption.h"
#include "sentrel/service_module.h"

namespace {

using Clock = std::chrono::steady_clock;
using Core = Sentrels::SentrelsCore<SentrelsOutput>;

const WCHAR kVpnAdapter[] = u"Vemto Networks VPN Adapter";

size_t Count(URecordingLog& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : log.snapshot())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// Polls until the condition holds; false after the limit.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

Sentrels::CoreTimings ShortTimings() {
  Sentrels::CoreTimings t;
  t.controlWaitMs = 1000;
  t.sleepStepMs = 20;
  t.monitor.settleMs = 100;
  t.monitor.threadStopWaitMs = 1000;
  return t;
}

// A core with a usable configuration, its cycle run on a thread of its own as on the service
// thread. The client core of this build cannot log on: every logon fails and is retried.
class CoreCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.configuration.servers.push_back(CString(u"https://gw.example.com:8443/vpn"));
    core_.configuration.userName = u"alice";
    core_.configuration.password = u"secret";
    core_.configuration.logonAttemptsInterval = 300;
    core_.configuration.retryInterval = 100;
  }
  void TearDown() override {
    if (thread_.joinable()) {
      core_.stop(false);
      thread_.join();
    }
    ReleaseClientCore();
    bCanRestartSNService = false;
    if (HasFailure())
      for (const auto& l : log_.snapshot()) std::cerr << l;
  }
  void Start() {
    thread_ = std::thread([this] {
      try {
        core_.run();
      } catch (const UException&) {
        // The exit sequence of a session that never logged on fails in this build; the message
        // loop logs it. Returning is what counts here.
      }
      returned_ = true;
    });
  }
  // Asks for the stop and returns how long run took to return.
  std::chrono::milliseconds StopAndJoin(bool noWait) {
    const auto asked = Clock::now();
    core_.stop(noWait);
    thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  }
  size_t Logons() { return Count(log_, "connecting to server '"); }

  vemto_platform::TestRoot root_{vemto_platform::TestRoot::WithDrive{}};
  URecordingLog log_{U_LOG_TRACE};
  Core core_{ShortTimings()};
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

}  // namespace

// No location suffixes: the first location result (not tested) resumes the paused cycle, the
// logon fails, and the next one comes after the logon interval, from a reset session.
TEST_F(CoreCycle, FailedLogonIsRetriedAfterTheInterval) {
  Start();
  ASSERT_TRUE(Eventually([&] { return Logons() >= 1; }));
  const auto first = Clock::now();
  ASSERT_TRUE(Eventually([&] { return Logons() >= 2; }));
  EXPECT_GE(Clock::now() - first, std::chrono::milliseconds(300)) << "the retry waits the logon interval";
  EXPECT_TRUE(log_.contains("connecting to server 'https://gw.example.com:8443/vpn'"));
  EXPECT_TRUE(log_.contains("Non Corporate Network detected"));
  EXPECT_TRUE(log_.contains("resetAsync")) << "the failed session is reset before the next logon";
  EXPECT_EQ(Sentrels::kRequestResume, core_.request.load());
  EXPECT_EQ(7, core_.publishedState.load());
  EXPECT_FALSE(returned_);
}

// Each start of the cycle makes one location test: the one of the monitor it starts, or, when
// a resume over RPC started the monitor before, one the cycle asks for.
TEST_F(CoreCycle, OneLocationTestPerStart) {
  Start();
  ASSERT_TRUE(Eventually([&] { return Logons() >= 1; }));
  // A second test would follow the first at once; give it time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(1u, Count(log_, "Non Corporate Network detected"));
}

TEST_F(CoreCycle, ACycleStartedAfterAResumeOverRpcTestsAgain) {
  EXPECT_EQ(0, core_.resumeVPN(false, true));
  ASSERT_TRUE(Eventually([&] { return Count(log_, "Non Corporate Network detected") >= 1; }));
  Start();
  ASSERT_TRUE(Eventually([&] { return Logons() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(2u, Count(log_, "Non Corporate Network detected"));
}

TEST_F(CoreCycle, StopCutsTheLogonIntervalWait) {
  core_.configuration.logonAttemptsInterval = 60000;
  Start();
  ASSERT_TRUE(Eventually([&] { return Logons() >= 1 && log_.contains("EXCEPTION caught"); }));
  EXPECT_LT(StopAndJoin(false), std::chrono::milliseconds(5000)) << "not the 60 s interval";
  EXPECT_EQ(1u, Logons());
  EXPECT_TRUE(log_.contains("logging out ....")) << "the exit sequence logs out";
  EXPECT_EQ(Sentrels::kRequestStop, core_.request.load());
}

// A stop that comes before the cycle's own pause at its start is not overwritten by it.
TEST_F(CoreCycle, StopBeforeRunEndsItWithoutALogon) {
  core_.stop(true);
  Start();
  ASSERT_TRUE(Eventually([&] { return returned_.load(); }));
  thread_.join();
  EXPECT_EQ(0u, Logons());
  EXPECT_EQ(Sentrels::kRequestStop, core_.request.load());
}

// Once stopped, neither a resume (RPC or location result) nor a pause changes the request: the
// cycle ends and the service with it.
TEST_F(CoreCycle, StopIsFinal) {
  core_.configuration.logonAttemptsInterval = 60000;
  Start();
  ASSERT_TRUE(Eventually([&] { return Logons() >= 1; }));
  core_.stop(true);
  EXPECT_EQ(0, core_.resumeVPN(true, false));
  core_.On_NetworkLocation(kLocationRemote);
  EXPECT_EQ(0, core_.pauseVPN(true, false));
  EXPECT_EQ(Sentrels::kRequestStop, core_.request.load());
  EXPECT_TRUE(core_.interrupted.load());
  ASSERT_TRUE(Eventually([&] { return returned_.load(); }, std::chrono::seconds(5)));
  thread_.join();
}

TEST_F(CoreCycle, PausesOnTheCorporateNetworkAndResumesOutside) {
  Start();
  ASSERT_TRUE(Eventually([&] { return Logons() >= 1; }));
  // Results from here on are the test's own, not those of network changes on the host.
  core_.networkMonitor().Stop();

  core_.On_NetworkLocation(kLocationLocal);
  EXPECT_TRUE(log_.contains("Corporate Network detected"));
  EXPECT_EQ(Sentrels::kRequestPause, core_.request.load());
  EXPECT_TRUE(core_.interrupted.load());
  // The pause lets the current logon interval run out, then the cycle stays paused.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t paused = Logons();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(paused, Logons()) << "no logon while paused";

  {
    // Another VPN connection over the product's adapter is up: outside, but not resumed.
    location_test::RasConnection vpn(kVpnAdapter, RASCS_Connected);
    core_.On_NetworkLocation(kLocationRemote);
    EXPECT_EQ(Sentrels::kRequestPause, core_.request.load());
  }
  core_.On_NetworkLocation(kLocationNotTested);  // counts as outside
  EXPECT_EQ(Sentrels::kRequestResume, core_.request.load());
  EXPECT_FALSE(core_.interrupted.load());
  EXPECT_TRUE(Eventually([&] { return Logons() > paused; }));
  EXPECT_LT(StopAndJoin(false), std::chrono::milliseconds(5000));
}

// Resumes over RPC start the location detection again; the core is subscribed once however
// often that happens, so one test gives one result.
TEST_F(CoreCycle, ResumeViaLocationTestSubscribesOnce) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, core_.resumeVPN(false, true));
  ASSERT_TRUE(Eventually([&] { return Count(log_, "Non Corporate Network detected") >= 1; }));
  ASSERT_TRUE(core_.networkMonitor().RequestLocationTest());
  ASSERT_TRUE(Eventually([&] { return Count(log_, "Non Corporate Network detected") >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(2u, Count(log_, "Non Corporate Network detected"));
  EXPECT_EQ(3u, Count(log_, "NLA to initiate connect based on location"));
  core_.networkMonitor().Stop();
}

// pauseVPN with the RPC's stopMonitor: the monitor no longer resumes the core.
TEST_F(CoreCycle, PauseOverRpcStopsTheMonitor) {
  core_.InitializeNLA();
  ASSERT_TRUE(Eventually([&] { return log_.contains("Non Corporate Network detected"); }));
  EXPECT_EQ(0, core_.pauseVPN(false, true)) << "never connected: logged out already";
  EXPECT_EQ(Sentrels::kRequestPause, core_.request.load());
  EXPECT_FALSE(core_.networkMonitor().RequestLocationTest()) << "the monitor is stopped";
  // A second pause changes nothing.
  core_.interrupted = false;
  EXPECT_EQ(0, core_.pauseVPN(false, false));
  EXPECT_FALSE(core_.interrupted.load());
}

// The restart flag is taken by the first non-corporate result that finds no VPN connection up,
// and only by it.
TEST_F(CoreCycle, RestartFlagIsConsumedOnce) {
  struct Case {
    bool vpnUp;
    bool restarts;
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    const size_t announced = Count(log_, "SN service will be restarted");
    const size_t started = Count(log_, "RunDll commandline path : ");
    bCanRestartSNService = true;
    {
      std::unique_ptr<location_test::RasConnection> vpn;
      if (c.vpnUp) vpn.reset(new location_test::RasConnection(kVpnAdapter, RASCS_Connected));
      core_.On_NetworkLocation(kLocationRemote);
      core_.On_NetworkLocation(kLocationRemote);
    }
    EXPECT_EQ(announced + (c.restarts ? 1 : 0), Count(log_, "SN service will be restarted")) << c.vpnUp;
    EXPECT_EQ(started + (c.restarts ? 1 : 0), Count(log_, "RunDll commandline path : ")) << c.vpnUp;
    EXPECT_EQ(!c.restarts, bCanRestartSNService.load()) << c.vpnUp;
  }
}

TEST_F(CoreCycle, InvalidConfigurationIsRefusedBeforeAnything) {
  core_.configuration.servers.clear();
  EXPECT_THROW(core_.run(), UException);
  EXPECT_TRUE(log_.contains("configuration is not valid"));
  EXPECT_EQ(0u, Logons());
}

TEST(ClientCoreParameters, ServerUrlsAndHosts) {
  struct Case {
    const char16_t* configured;
    const char16_t* host;
    const char16_t* logged;
  } cases[] = {
      {u"https://gw.example.com/", u"gw.example.com", u"https://gw.example.com/"},
      {u"HTTP://gw.example.com:80/a/b", u"gw.example.com", u"http://gw.example.com/a/b"},
      {u"https://192.0.2.7:4443", u"192.0.2.7", u"https://192.0.2.7:4443/"},
      {u"https://[2001:db8::1]:443/", u"[2001:db8::1]", u"https://[2001:db8::1]/"},
      {u"https://[2001:db8::1]:8443/x", u"[2001:db8::1]", u"https://[2001:db8::1]:8443/x"},
  };
  for (const Case& c : cases) {
    vemto::Uri uri = vemto::CreateUri(c.configured);
    uri.host = FormatUrlHost(uri.host);
    EXPECT_EQ(CString(c.host), uri.host);
    EXPECT_EQ(CString(c.logged), FormatServerUrl(uri)) << "one pair of brackets, never two";
  }
  EXPECT_EQ(CString(u"[::1]"), FormatUrlHost(u"[::1]"));
  EXPECT_EQ(CString(u"host"), FormatUrlHost(u"host"));

  const std::list<CString> names = GetNAResourcePropertyNames();
  ASSERT_EQ(49u, names.size());
  EXPECT_EQ(CString(u"Add2Hosts"), names.front());
  EXPECT_EQ(CString(u"dtls_v1_2_supported"), names.back());
}

// The service's loop hands a stored configuration and credentials to the core and runs the
// cycle; a stop ends both.
TEST(ServiceLoopWithCore, RunsTheCycleAndStopsPromptly) {
  vemto_platform::TestRoot root{vemto_platform::TestRoot::WithDrive{}};
  URecordingLog log{U_LOG_TRACE};
  const CString params = GetParametersKeyPath();
  location_test::SetDword(params, u"ConfigurationPollInterval", 20);
  location_test::SetString(params + u"\\VPNServers", u"Server0", u"https://gw.example.com/");
  const CString user = vemto::crypto::encryptStringPersistent(CString(u"alice"));
  const CString pass = vemto::crypto::encryptStringPersistent(CString(u"secret"));
  ASSERT_EQ(0, AddRegistryStringValueW(HKEY_CURRENT_USER, GetCredentialsKeyPath(), u"username", user));
  ASSERT_EQ(0, AddRegistryStringValueW(HKEY_CURRENT_USER, GetCredentialsKeyPath(), u"password", pass));
  {
    CSentrelsServiceModule module;
    std::thread loop([&] { module.RunMessageLoop(); });
    ASSERT_TRUE(Eventually([&] { return log.contains("connecting to server 'https://gw.example.com/'"); }));
    EXPECT_TRUE(log.contains("The configuration has been loaded and verified:"));
    EXPECT_TRUE(log.contains("Password: ***"));
    EXPECT_FALSE(log.contains("secret"));
    const auto asked = Clock::now();
    module.RequestStop();
    loop.join();
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(5000));
    EXPECT_TRUE(log.contains("Service message loop exit"));
  }
  ReleaseClientCore();
}
