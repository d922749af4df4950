// Post-connect configuration against the stand-in filter service in another process: static
// host entries, the DNS configuration over the service and over the registry, the packet filter
// and the excluded names, the whole post-connect thread with the restart watch, and a PPP
// projection that fails while reconnecting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "dialer/bv_dialer.h"
#include "dialer/dialer_test_util.h"
#include "dialer/rpc_listener.h"
#include "location/filter_service_test_util.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

using Calls = std::vector<std::string>;
using dialer_test::DialerThread;

// Each test gets its own drive root and a filter service process started over it. SetUp skips the
// test when not run as root, since that process needs root, and a failed start fails the test
// before any dialer is made.
class PostConnectTest : public ::testing::Test {
 protected:
  // standIn_ is built from files under root_, so root_ must stay declared before standIn_. Members
  // are constructed in declaration order, so swapping them would hand an unconstructed root to
  // StandInFiles.
  PostConnectTest() : root_(vemto_platform::TestRoot::WithDrive{}, 0755), standIn_(location_test::StandInFiles(root_)) {}
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << location_test::kStandInNeedsRoot;
    ASSERT_TRUE(standIn_.Start());
  }

  // Declared first, so it exists before any dialer thread logs and is destroyed after root_ and
  // standIn_. The tests read what the dialer logged through contains() and lines.
  URecordingLog log_{80};
  vemto_platform::TestRoot root_;
  location_test::FilterServiceStandIn standIn_;
};

// The string holds two usable host and address pairs, one pair with an improper name, an empty
// field and a lone name. Only the usable pairs reach the service, once each. The improper pair is
// logged as skipped, and the incomplete split is logged as an invalid format.
TEST_F(PostConnectTest, HostEntriesArePairsOfAHostNameAndAnAddressAndGoOnce) {
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  owner.Run([&] {
    d.m_settings.Add2Hosts = _bstr_t(u"host.corp.example|10.0.0.5|bad!name|10.0.0.6||v6.corp.example|fd00::5|lonely.example");
    EXPECT_EQ(1, d.PatchHosts(TRUE));
  });
  EXPECT_EQ(Calls({"flt 0", "flt 4 [host.corp.example] [10.0.0.5]", "flt 4 [v6.corp.example] [fd00::5]"}), standIn_.Calls());
  EXPECT_TRUE(log_.contains("skip improper host (bad!name, 10.0.0.6)"));
  EXPECT_TRUE(log_.contains("invalid format"));

  standIn_.ClearCalls();
  // Removal reaches the service only because the client is still connected from the adds. It then
  // clears Add2Hosts, so the second PatchHosts(FALSE) returns 1 at the empty check and records no
  // call, which the list below confirms.
  owner.Run([&] {
    EXPECT_EQ(1, d.PatchHosts(FALSE));
    EXPECT_EQ(nullptr, static_cast<LPCWSTR>(d.m_settings.Add2Hosts));
    EXPECT_EQ(1, d.PatchHosts(FALSE));
  });
  EXPECT_EQ(Calls({"flt 5 [host.corp.example] [10.0.0.5]", "flt 5 [v6.corp.example] [fd00::5]"}), standIn_.Calls());
}

// Each case applies and then removes. IPv4 servers come first, joined to the IPv6 ones with ';'. A
// suffix is inserted before the access pattern is set, and removed before the pattern is removed.
// The suffix flag is 0 only for a suffix together with SplitTunneling 2: the third case (split 0)
// sends flag=1, the fourth (split 2) flag=0.
TEST_F(PostConnectTest, DnsOverTheFilterService) {
  struct Case {
    const char16_t* dns;
    const char16_t* dns6;
    const char16_t* suffix;
    USHORT split;
    Calls applied;
    Calls removed;
  } cases[] = {
      {u"10.0.0.1", u"", u"", 0, {"flt 7 [10.0.0.1] [*.corp.example]"}, {"flt 9"}},
      {u"10.0.0.1", u"fd00::1", u"", 0, {"flt 7 [10.0.0.1;fd00::1] [*.corp.example]"}, {"flt 9"}},
      {u"", u"fd00::1", u"corp.example", 0, {"flt 10 [corp.example] flag=1", "flt 7 [fd00::1] [*.corp.example]"},
       {"flt 12", "flt 9"}},
      // Everything through the tunnel with a suffix of its own: the adapters' suffixes are left out.
      {u"10.0.0.1", u"", u"corp.example", 2, {"flt 10 [corp.example] flag=0", "flt 7 [10.0.0.1] [*.corp.example]"},
       {"flt 12", "flt 9"}},
  };
  // One dialer serves every case, so its service connection carries over from one case to the
  // next.
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  for (const Case& c : cases) {
    SCOPED_TRACE(vemto_platform::Utf16ToUtf8(c.dns) + "/" + vemto_platform::Utf16ToUtf8(c.dns6));
    standIn_.ClearCalls();
    owner.Run([&] {
      DialerSettings& s = d.m_settings;
      s.DNS = _bstr_t(c.dns);
      s.DNS6 = _bstr_t(c.dns6);
      s.DNSSuffix = _bstr_t(c.suffix);
      s.SplitTunneling = c.split;
      s.DNS_SPLIT = _bstr_t(u"*.corp.example");
      EXPECT_EQ(1, d.PatchDNSSettings(TRUE, TRUE));
    });
    Calls applied = standIn_.Calls();
    // A leading "flt 0" record is dropped when present, so each case compares only the calls that
    // follow it.
    if (!applied.empty() && applied[0] == "flt 0") applied.erase(applied.begin());
    EXPECT_EQ(c.applied, applied);
    standIn_.ClearCalls();
    // With connectFirst FALSE the removal relies on the connection left by the apply. Because
    // DNS_SPLIT is set, the result is that of the pattern removal.
    owner.Run([&] { EXPECT_EQ(1, d.PatchDNSSettings(FALSE, FALSE)); });
    EXPECT_EQ(c.removed, standIn_.Calls());
  }
  EXPECT_TRUE(log_.contains("DNS Servers and Access Patterns 10.0.0.1;fd00::1 *.corp.example"));

  // No servers at all: nothing to enforce, the service is not asked.
  standIn_.ClearCalls();
  // An empty string and a null bstr both count as empty. That check comes before any connect, so
  // the call returns 0, turns EnforceDNSOrder off and sends nothing.
  owner.Run([&] {
    d.m_settings.DNS = _bstr_t(u"");
    d.m_settings.DNS6 = _bstr_t();
    d.m_settings.EnforceDNSOrder = true;
    EXPECT_EQ(0, d.PatchDNSSettings(TRUE, TRUE));
    EXPECT_FALSE(d.m_settings.EnforceDNSOrder);
  });
  EXPECT_TRUE(log_.contains("DNS is not configured"));
  EXPECT_EQ(Calls(), standIn_.Calls());
}

// With the service stopped, the connect fails and PatchDNSSettings takes the registry path. Its
// result ORs the server patch with the suffix insert, so it is nonzero if either succeeds.
TEST_F(PostConnectTest, WithoutTheFilterServiceTheRegistryGetsTheFirstServerAndTheSuffix) {
  standIn_.Stop();
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  owner.Run([&] {
    DialerSettings& s = d.m_settings;
    s.DNS = _bstr_t(u"10.0.0.1 10.0.0.2");
    s.DNS6 = _bstr_t(u"fd00::1");
    s.DNSSuffix = _bstr_t(u"corp.example");
    s.DNS_SPLIT = _bstr_t(u"*.corp.example");
    d.m_bstrVPNAddress = _bstr_t(u"10.9.0.2");
    EXPECT_NE(0, d.PatchDNSSettings(TRUE, TRUE));
  });
  // The suffix must appear in the TCP/IP SearchList value under HKEY_LOCAL_MACHINE.
  EXPECT_TRUE(log_.contains("Failure connecting to Vemto DNS Relay Proxy service"));
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", 0,
                                         KEY_READ, &key));
  WCHAR value[256] = {};
  DWORD size = sizeof value;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, u"SearchList", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size));
  EXPECT_NE(std::string::npos, vemto_platform::Utf16ToUtf8(value).find("corp.example"));
  RegCloseKey(key);

  // The watch's re-apply does not try the service again.
  const size_t before = log_.lines.size();
  // With connectFirst FALSE only IsConnected is asked, so no connect is tried and no new failure
  // line appears after the first `before` lines.
  owner.Run([&] { d.PatchDNSSettings(TRUE, FALSE); });
  for (size_t i = before; i < log_.lines.size(); ++i)
    EXPECT_EQ(std::string::npos, log_.lines[i].find("Failure connecting")) << log_.lines[i];

  // Removal restores and forgets the servers, so that a second removal does nothing.
  owner.Run([&] {
    // On the registry path a removal resets DNS and DNSSuffix to null bstrs. DNS6 is left as it
    // was.
    d.PatchDNSSettings(FALSE, FALSE);
    EXPECT_EQ(nullptr, static_cast<LPCWSTR>(d.m_settings.DNS));
    EXPECT_EQ(nullptr, static_cast<LPCWSTR>(d.m_settings.DNSSuffix));
  });
}

// An empty exclusion list returns 1 before any connect. A packet filter value of 0 is still sent,
// after which the names go out.
TEST_F(PostConnectTest, PacketFilterAndExcludedNamesGoToTheServiceUnlessThereAreNone) {
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  owner.Run([&] {
    d.m_settings.ExcludeDomainNames = _bstr_t(u"");
    EXPECT_EQ(1, d.SetExcludedDomainNames());
  });
  EXPECT_EQ(Calls(), standIn_.Calls()) << "an empty list does not reach the service";
  owner.Run([&] {
    d.m_settings.dynamicUpdatePacketFilter = 0;
    d.DynamicUpdatePacketFilterSet();
    d.m_settings.ExcludeDomainNames = _bstr_t(u"*.bank.example");
    EXPECT_EQ(1, d.SetExcludedDomainNames());
  });
  EXPECT_EQ(Calls({"flt 0", "pf 0 value=0", "flt 15 [*.bank.example]"}), standIn_.Calls());

  // The script makes the service answer the exclusion call with status 87. SetExcludedDomainNames
  // then returns 0 and logs that status.
  standIn_.Script("flt 15 87\n");
  owner.Run([&] { EXPECT_EQ(0, d.SetExcludedDomainNames()); });
  EXPECT_TRUE(log_.contains("UFilterService::SetExcludedDomainNames failed (error 87)"));
}

// The post-connect thread configures the host, reports the connection configured, and the
// watch's report of the service's restart later takes the connection down.
TEST_F(PostConnectTest, ThePostConnectThreadConfiguresAndTheServicesRestartDisconnects) {
  vemto_platform::ManualClock clock;
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  owner.Run([&] {
    DialerSettings& s = d.m_settings;
    s.Add2Hosts = _bstr_t(u"host.corp.example|10.0.0.5");
    s.EnforceDNSOrder = true;
    s.DNS = _bstr_t(u"10.0.0.1");
    s.DNS_SPLIT = _bstr_t(u"*.corp.example");
    s.dynamicUpdatePacketFilter = 3;
    s.ExcludeDomainNames = _bstr_t(u"*.bank.example");
    // The event is auto-reset and starts unsignalled, so ThreadProc's pause waits on it for the
    // full kConfigPauseMs on the test clock.
    s.configThreadStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  });
  // ThreadProc runs on a thread of its own, as CreateThread would run it, so the test can move the
  // clock while it waits.
  auto configured = std::async(std::launch::async, [&] { return CBVDialer::ThreadProc(&d); });
  // The clock moves only for the pause before the watch starts: the watch's first look at the
  // service runs a program whose wait is on the clock too.
  for (int i = 0; i < 2000 && standIn_.Calls().size() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The clock is advanced only once the pause's wait is registered on it. Advancing by 100 ms,
  // kConfigPauseMs, times the wait out, so the restart watch starts and BV_RASCS_Configured is
  // posted.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1));
  clock.AdvanceMs(100);
  ASSERT_EQ(std::future_status::ready, configured.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(0u, configured.get());
  // A null context returns -1 before COM is initialised.
  EXPECT_EQ(static_cast<DWORD>(-1), CBVDialer::ThreadProc(nullptr));
  // The calls follow ThreadProc's order: host entries, DNS (because EnforceDNSOrder is set), the
  // packet filter value 3, then the excluded names.
  EXPECT_EQ(Calls({"flt 0", "flt 4 [host.corp.example] [10.0.0.5]", "flt 7 [10.0.0.1] [*.corp.example]", "pf 0 value=3",
                   "flt 15 [*.bank.example]"}),
            standIn_.Calls());
  EXPECT_TRUE(IsRpcListenerListening());
  EXPECT_TRUE(log_.contains("done"));

  // The excluded names now reach the listener (the window's answer is the routing watch's).
  standIn_.ClearCalls();
  standIn_.RequestCallback("www.bank.example", "192.0.2.10");
  for (int i = 0; i < 1000 && standIn_.Calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(standIn_.Calls().empty());
  EXPECT_EQ(0u, standIn_.Calls()[0].find("callback www.bank.example "));

  // The configured state reached the owner.
  for (int i = 0; i < 1000 && owner.events.Lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The posted BV_RASCS_Configured reached OnRasCallback, which fired OnConnected with
  // m_bstrVPNAddress. That is null here because OnRASConnected never ran.
  EXPECT_EQ(std::vector<std::string>({"OnConnected(<null>)"}), owner.events.Lines());

  // The watch reports the service's restart: its callback makes the window disconnect.
  EXPECT_TRUE(CBVDialer::DNSRelayProxyServiceRestarted(&d));
  // The callback posts WM_BV_DNS_RELAY_PROXY_RESTARTED and its handler calls Disconnect. The clock
  // moves in 100 ms steps, up to 120 s, so the cleanup's timed waits can end before the second
  // event arrives.
  for (int moved = 0; moved < 120000 && owner.events.Lines().size() < 2; moved += 100) {
    clock.AdvanceMs(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(log_.contains("DNS Relay Proxy Service change notification received."));
  EXPECT_EQ(std::vector<std::string>({"OnConnected(<null>)", "OnDisconnected"}), owner.events.Lines());
  EXPECT_FALSE(IsRpcListenerListening()) << "the cleanup stopped the listener";
  // A null context is refused: nothing is posted and the callback returns false.
  EXPECT_FALSE(CBVDialer::DNSRelayProxyServiceRestarted(nullptr));
  EXPECT_TRUE(log_.contains("Callback context is NULL."));
  EXPECT_TRUE(owner.DeleteOnTestClock(clock));
}

// The cleanup signals the thread's stop event before it waits for it: the pause ends at once and
// the connection is not reported as configured.
TEST_F(PostConnectTest, ThePostConnectThreadStoppedDuringItsPauseReportsNothing) {
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  // Created already signalled, so ThreadProc's WaitForSingleObject returns at once rather than
  // timing out. It logs "stopped" and posts nothing.
  owner.Run([&] { d.m_settings.configThreadStopEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr); });
  EXPECT_EQ(0u, CBVDialer::ThreadProc(&d));
  owner.Run([] {});  // anything posted has been handled
  EXPECT_TRUE(log_.contains("stopped"));
  EXPECT_FALSE(log_.contains("done"));
  EXPECT_EQ(std::vector<std::string>(), owner.events.Lines());
  // ThreadProc started the listener, and nothing else here stops it; the event is closed and
  // cleared so the dialer's teardown finds none.
  owner.Run([&] {
    StopRpcListener(true);
    CloseHandle(d.m_settings.configThreadStopEvent);
    d.m_settings.configThreadStopEvent = nullptr;
  });
}

// With no RAS connection the projection query fails. While reconnecting, each failure counts one
// attempt and restarts START_CONNECTION until the limit. With a limit of 10, calls 1 to 9 dial
// again, and call 10 clears m_bReconnecting and ends in Failed.
TEST_F(PostConnectTest, AProjectionFailureWhileReconnectingDialsAgainUntilTheLimit) {
  vemto_platform::ManualClock clock;
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  // Read through the same clamp OnRASConnected uses. It must exceed 1 or the loop below would not
  // run.
  const DWORD limit = CBVDialer::GetReconnectFailureRetrialCounter();
  ASSERT_GT(limit, 1u);
  owner.Run([&] {
    d.m_bReconnecting = true;
    d.m_nReconnectAttempts = 0;
  });
  for (DWORD attempt = 1; attempt < limit; ++attempt) {
    SCOPED_TRACE(attempt);
    int result = -1;
    ASSERT_TRUE(owner.RunOnTestClock(clock, [&] { result = d.OnRASConnected(); }, 100, 60000));
    EXPECT_EQ(0, result);
    owner.Run([&] {
      EXPECT_TRUE(d.m_bReconnecting);
      EXPECT_EQ(attempt, d.m_nReconnectAttempts);
      EXPECT_NE(0u, d.m_nStartConnectionTimerID) << "the dialer dials again";
    });
  }
  EXPECT_TRUE(log_.contains("Could not obtain IP address for PPP connection (result: "));
  // The retries fire no event to the owner.
  EXPECT_EQ(std::vector<std::string>(), owner.events.Lines());
  ASSERT_TRUE(owner.RunOnTestClock(clock, [&] { EXPECT_EQ(0, d.OnRASConnected()); }, 100, 200000));
  owner.Run([&] { EXPECT_FALSE(d.m_bReconnecting); });
  EXPECT_EQ(std::vector<std::string>({"OnDisconnected"}), owner.events.Lines())
      << "a failure that fired no error reports a disconnection";
  EXPECT_TRUE(owner.DeleteOnTestClock(clock));
}

}  // namespace
