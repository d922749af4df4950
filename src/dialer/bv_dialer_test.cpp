// The dialer object and window, the owner's setters, disconnect and cleanup, power and the end
// of the session.
#include "dialer/bv_dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "base/restart_flag.h"
#include "dialer/dialer_test_util.h"
#include "dialer/end_session_window.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

using dialer_test::DialerThread;
using Events = std::vector<std::string>;

// Allocates a BSTR of exactly the string's length; the caller frees it with SysFreeString.
BSTR Text(const std::u16string& text) { return SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size())); }

// A null host reads as "<null>", so EXPECT_EQ can tell it apart from any set value.
std::u16string Host(const CBVDialer& dialer) {
  const WCHAR* host = dialer.m_settings.host;
  return host ? std::u16string(host) : std::u16string(u"<null>");
}

// Lengths 0 and 10240 are taken, while 10241 and 20000 are refused with E_FAIL. Each case first
// sets "before", so a refusal shows up as that value left in place. A null BSTR is accepted and
// clears the host.
TEST(BVDialerTest, HostAcceptsUpTo10240Characters) {
  vemto_platform::TestRoot root;
  URecordingLog log(1);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  struct Case {
    size_t length;
    HRESULT result;
    bool taken;
  } cases[] = {{0, S_OK, true}, {10240, S_OK, true}, {10241, E_FAIL, false}, {20000, E_FAIL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    BSTR before = Text(u"before");
    owner.Run([&] { d.put_host(before); });
    SysFreeString(before);
    BSTR text = Text(std::u16string(c.length, u'h'));
    EXPECT_EQ(owner.Run([&] { return d.put_host(text); }), c.result);
    SysFreeString(text);
    EXPECT_EQ(Host(d), c.taken ? std::u16string(c.length, u'h') : u"before");
  }
  EXPECT_TRUE(log.contains("EXCEPTION caught: ")) << "the refusal is logged at error level";
  EXPECT_TRUE(log.contains("CBVDialer::put_host:Exception!!!"));
  EXPECT_EQ(owner.Run([&] { return d.put_host(nullptr); }), S_OK);
  EXPECT_EQ(Host(d), u"<null>");
}

// put_checkBetterRoute(1) arms both the continuous and the one-shot flag. Putting 0 clears only
// the continuous flag; VerifyRouting is what clears the one-shot flag once a better-route result
// comes back.
TEST(BVDialerTest, SettersAndGetters) {
  vemto_platform::TestRoot root;
  URecordingLog log(1);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  owner.Run([&] {
    EXPECT_EQ(d.put_checkBetterRoute(1), S_OK);
    EXPECT_TRUE(d.m_bCheckBetterRoute && d.m_bBetterRouteCheckPending);
    d.put_checkBetterRoute(0);
    EXPECT_FALSE(d.m_bCheckBetterRoute);
    EXPECT_TRUE(d.m_bBetterRouteCheckPending) << "a pending one-shot check stays armed";

    // Unlike get_port, get_reserved accepts a null pointer and returns S_OK; given a pointer, it
    // writes 0.
    EXPECT_EQ(d.get_reserved(nullptr), S_OK);
    LONG reserved = 5;
    EXPECT_EQ(d.get_reserved(&reserved), S_OK);
    EXPECT_EQ(reserved, 0);

    d.put_port(44444);
    USHORT port = 0;
    EXPECT_EQ(d.get_port(&port), S_OK);
    EXPECT_EQ(port, 44444);
    EXPECT_EQ(d.get_port(nullptr), E_POINTER);
    EXPECT_EQ(d.put_proxy_port(3128), S_OK);

    BSTR proxy = Text(u"proxy.example");
    EXPECT_EQ(d.put_proxy_host(proxy), S_OK);
    SysFreeString(proxy);
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(d.m_settings.proxyHost)), u"proxy.example");
    // A null proxy host is accepted and clears the stored one.
    EXPECT_EQ(d.put_proxy_host(nullptr), S_OK);
    EXPECT_EQ(static_cast<const WCHAR*>(d.m_settings.proxyHost), nullptr);
  });
  // The proxy host is logged along with the notice that no tunnel address is set.
  EXPECT_TRUE(log.contains("Tunnel IP Address not set, proxy.example"));
}

// RegisterWindowMessageA returns the same id for the same string, and registered ids start at
// 0xC000, so the dialer's id must equal a fresh registration.
TEST(BVDialerTest, WindowAndRegisteredMessage) {
  vemto_platform::TestRoot root;
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  EXPECT_EQ(d.m_uRasDialEventMsg, RegisterWindowMessageA("RasDialEvent"));
  EXPECT_GE(d.m_uRasDialEventMsg, 0xC000u);
  owner.Run([&] {
    EXPECT_TRUE(d.IsWindow());
    EXPECT_TRUE(d.m_bWindowCreated);
    ASSERT_NE(d.m_pDummyWindow, nullptr);
    EXPECT_TRUE(d.m_pDummyWindow->IsWindow());
    EXPECT_EQ(d.m_pDummyWindow->forwardingWindow(), d.m_hWnd);
    // A second WM_CREATE makes no second hidden window.
    CDummyWindow* first = d.m_pDummyWindow;
    EXPECT_EQ(d.SendMessage(WM_CREATE), 0);
    EXPECT_EQ(d.m_pDummyWindow, first);
    EXPECT_EQ(d.SendMessage(WM_BV_ROUTE_CHANGED), 1);
  });
}

// The dialer is created and deleted on the owner thread. The events object lives on the stack past
// the delete, so the OnDisconnected the destructor sends has somewhere to land. The window handles
// are checked afterwards from the test thread.
TEST(BVDialerTest, DeletingTheDialerDisconnectsAndDestroysBothWindows) {
  vemto_platform::TestRoot root;
  URecordingLog log(112);
  DialerThread owner;
  HWND windows[2] = {};
  owner.Run([&] {
    CBVDialer* d = new CBVDialer();
    dialer_test::RecordingEvents events;
    d->m_pEvents = &events;
    d->CreateDialerWindow();
    windows[0] = d->m_hWnd;
    windows[1] = d->m_pDummyWindow->m_hWnd;
    delete d;
    EXPECT_EQ(events.Lines(), Events{"OnDisconnected"});
  });
  EXPECT_FALSE(IsWindow(windows[0]));
  EXPECT_FALSE(IsWindow(windows[1]));
  EXPECT_TRUE(log.WaitForLine("CBVDialer::~CBVDialer"));
}

// The dialer here has not been through WM_CREATE. Connect then returns S_OK, marks the connect
// pending and clears a requested disconnect. The pending flag is reset before the connected case,
// so only m_bConnected decides the E_FAIL.
TEST(BVDialerTest, ConnectWhileConnectedOrBeforeTheWindow) {
  vemto_platform::TestRoot root;
  URecordingLog log(2);
  DialerThread owner(false);
  CBVDialer& d = *owner.dialer;
  owner.Run([&] {
    d.m_bDisconnectRequested = true;
    EXPECT_EQ(d.Connect(), S_OK);
    EXPECT_TRUE(d.m_bConnectPending) << "WM_CREATE starts it";
    EXPECT_FALSE(d.m_bDisconnectRequested);
    d.m_bConnectPending = false;
    d.m_bConnected = true;
    EXPECT_EQ(d.Connect(), E_FAIL);
    d.m_bConnected = false;
  });
  EXPECT_TRUE(log.contains("Already connected"));
}

// Disconnect tells the owner at most once per connection, and not after an error event.
TEST(BVDialerTest, DisconnectReportsOnceAndNotAfterAnError) {
  struct Case {
    const char* name;
    bool errorReported;
    int disconnects;
    Events events;
  } cases[] = {
      {"no connection", false, 1, {"OnDisconnected"}},
      {"twice", false, 2, {"OnDisconnected"}},
      {"after an error", true, 1, {}},
  };
  // Each case gets its own root and dialer, so the at-most-once rule is checked from a fresh start
  // every time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vemto_platform::TestRoot root;
    DialerThread owner;
    CBVDialer& d = *owner.dialer;
    owner.Run([&] {
      d.m_bErrorReported = c.errorReported;
      for (int i = 0; i < c.disconnects; ++i) EXPECT_EQ(d.Disconnect(), S_OK);
      EXPECT_TRUE(d.m_bDisconnectRequested);
      EXPECT_EQ(d.m_dwRasState, static_cast<DWORD>(RASCS_Disconnected));
      EXPECT_EQ(static_cast<BSTR>(d.m_bstrStatusText), nullptr) << "the program has no text 8194";
    });
    // Events are read after Run returns, once the owner thread has finished the case.
    EXPECT_EQ(owner.events.Lines(), c.events);
  }
}

// The hang-up of a connection RAS keeps listing, as while it tears a link down.
DWORD HangUpLeavingItListed(HRASCONN) { return 0; }

// Three stages share one dialer. First, a hang-up leaves the connection listed: 100 polls 100 ms
// apart on the manual clock give at least 99 gaps, or 9900 ms, with 2000 ms of slack above 10100,
// and the handle is forgotten anyway. Second, RAS drops the connection during a sleep and the next
// poll ends the wait. Third, RasHangUpW refuses the handle outright.
TEST(BVDialerTest, HangUpWaitsAtMost100PollsForRasToLetGo) {
  vemto_platform::TestRoot root;
  vemto_platform::ManualClock clock;
  URecordingLog log(48);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;

  // A handle that stays: 100 polls 100 ms apart, then it is forgotten.
  const HRASCONN stays = dialer_test::ListedConnection(RASCS_Connected);
  owner.Run([&] {
    d.m_pfnRasHangUp = HangUpLeavingItListed;
    d.m_hRasCon = stays;
    d.m_bConnected = true;
  });
  ULONGLONG elapsed = 0;
  ASSERT_TRUE(owner.RunOnTestClock(clock, [&] { EXPECT_EQ(d.InternalDisconnect(), 0); }, 100, 20000, &elapsed));
  EXPECT_GE(elapsed, 9900u);
  EXPECT_LE(elapsed, 10100u + 2000u);
  EXPECT_TRUE(log.contains("RAS subsytem cleanup failed for handle"));
  EXPECT_FALSE(log.contains("cleanup succeeded"));
  owner.Run([&] {
    EXPECT_EQ(d.m_hRasCon, nullptr);
    EXPECT_FALSE(d.m_bConnected);
  });
  // The stuck connection is removed so it cannot show up in the next stage.
  vemto_platform::RasRemoveConnection(stays);

  // RAS lets go while the dialer waits: the wait ends at the next poll.
  const HRASCONN goes = dialer_test::ListedConnection(RASCS_Connected);
  owner.Run([&] { d.m_hRasCon = goes; });
  // InternalDisconnect runs on the owner thread while the test waits for it to sleep on the clock.
  // Removing the connection and advancing 100 ms lets the next poll find it gone.
  auto done = owner.Start([&] { return d.InternalDisconnect(); });
  ASSERT_TRUE(clock.WaitForTimedWaiters(1)) << "the dialer sleeps after a poll that found the connection";
  vemto_platform::RasRemoveConnection(goes);
  clock.AdvanceMs(100);
  EXPECT_EQ(done.get(), 0);
  EXPECT_TRUE(log.contains("RAS subsytem cleanup succeeded for handle"));

  // A hang-up RAS refuses: the handle is forgotten at once.
  owner.Run([&] {
    d.m_pfnRasHangUp = RasHangUpW;
    // This is a handle value RAS never handed out, so the real hang-up fails.
    d.m_hRasCon = reinterpret_cast<HRASCONN>(0x5151);
    EXPECT_EQ(d.InternalDisconnect(), 0);
    EXPECT_EQ(d.m_hRasCon, nullptr);
  });
  EXPECT_TRUE(log.contains("RasHangUp() failed. Continuing after setting handle to NULL."));
  EXPECT_TRUE(owner.DeleteOnTestClock(clock));
}

// The connection-settings value of the connection the dialer ran over is written back from the
// backup made before it was changed; the LAN connection's values are never touched.
TEST(BVDialerTest, CleanupRestoresTheConnectionsInternetSettingsFromTheirBackup) {
  const std::u16string keyPath = u"Software\\Microsoft\\windows\\CurrentVersion\\Internet Settings\\Connections";
  // Twelve bytes are all set to mark, with the counter in bytes 4 to 7. The first byte tells
  // backup (0xBB) from current (0xCC), and the second word carries the counter.
  auto blob = [](DWORD counter, BYTE mark) {
    std::vector<BYTE> b(12, mark);
    std::memcpy(b.data() + 4, &counter, 4);
    return b;
  };
  // Dial-up with a backup: the backup comes back whole, with counter 7. DefaultConnectionSettings:
  // the backup bytes return, but the counter becomes 41 + 1 = 42. LAN Connection: nothing changes
  // and nothing is reported. No backup: the value stays and the refusal is logged.
  struct Case {
    const char16_t* connection;
    bool withBackup;
    bool restored;
    DWORD counterAfter;  // the second word of the value afterwards
  } cases[] = {
      {u"Corp Dial-up", true, true, 7},
      {u"DefaultConnectionSettings", true, true, 42},  // the change counter moves on from the current one
      {u"LAN Connection", true, false, 41},
      {u"Corp Dial-up", false, false, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vemto_platform::Utf16ToUtf8(c.connection) + (c.withBackup ? " with backup" : " without"));
    vemto_platform::TestRoot root;
    URecordingLog log(48);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The backup sits beside the value, under the connection name plus this suffix.
    const std::u16string backupName = std::u16string(c.connection) + u"_Vemto_BACKUP_VALUE";
    const auto current = blob(41, 0xCC), backup = blob(7, 0xBB);
    RegSetValueExW(key, c.connection, 0, REG_BINARY, current.data(), 12);
    if (c.withBackup) RegSetValueExW(key, backupName.c_str(), 0, REG_BINARY, backup.data(), 12);
    bool refusedRestore = false;
    {
      // The dialer lives only in this block, so its disconnect and teardown are over before the
      // registry is read back below.
      DialerThread owner;
      owner.Run([&] {
        owner.dialer->m_settings.proxyConnectionName = _bstr_t(c.connection);
        owner.dialer->Disconnect();
      });
      refusedRestore = log.contains("Cannot set internet options");
    }
    std::vector<BYTE> after(12);
    DWORD size = 12, type = 0;
    ASSERT_EQ(RegQueryValueExW(key, c.connection, nullptr, &type, after.data(), &size), ERROR_SUCCESS);
    DWORD counter = 0;
    std::memcpy(&counter, after.data() + 4, 4);
    EXPECT_EQ(counter, c.counterAfter);
    EXPECT_EQ(after[0], c.restored ? 0xBB : 0xCC);
    // A null buffer with size 0 only asks whether the backup value still exists.
    size = 0;
    const bool backupLeft = RegQueryValueExW(key, backupName.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    EXPECT_EQ(backupLeft, c.withBackup && !c.restored) << "a restored backup is deleted";
    const bool lan = std::u16string(c.connection) == u"LAN Connection";
    EXPECT_EQ(refusedRestore, !lan && !c.restored) << "a missing backup is reported";
    RegCloseKey(key);
  }
}

// The values 0, 2, 4 and 18 are PBT_APMQUERYSUSPEND, PBT_APMQUERYSUSPENDFAILED, PBT_APMSUSPEND and
// PBT_APMRESUMEAUTOMATIC. The first and third set standby; the other two clear it and allow the
// service restart. PBT_APMRESUMESUSPEND and PBT_APMPOWERSTATUSCHANGE leave standby as it was, and
// every event is answered with 0.
TEST(BVDialerTest, PowerEventsZeroTwoFourAndEighteenActOthersDoNot) {
  vemto_platform::TestRoot root;
  URecordingLog log(48);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  struct Case {
    WPARAM event;
    bool standbyBefore;
    bool standbyAfter;
    bool restartAllowed;
  } cases[] = {
      {PBT_APMQUERYSUSPEND, false, true, false}, {PBT_APMSUSPEND, false, true, false},
      {PBT_APMQUERYSUSPENDFAILED, true, false, true}, {PBT_APMRESUMEAUTOMATIC, true, false, true},
      {PBT_APMRESUMESUSPEND, true, true, false}, {PBT_APMPOWERSTATUSCHANGE, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // bCanRestartSNService is process-wide, so it is cleared before each case and again at the
    // end.
    bCanRestartSNService = false;
    owner.Run([&] {
      d.m_bStandby = c.standbyBefore;
      EXPECT_EQ(d.SendMessage(WM_BV_POWER_MODE_CHANGED, c.event, 0), 0);
      EXPECT_EQ(d.m_bStandby, c.standbyAfter);
    });
    EXPECT_EQ(bCanRestartSNService.load(), c.restartAllowed);
  }
  bCanRestartSNService = false;
}

// These are shared with CountingHangUp, which runs on the owner thread; the atomics can be read
// safely from the test thread.
std::atomic<int> g_hangUps{0};
URecordingLog* g_log = nullptr;
std::atomic<bool> g_routesRestoredBeforeHangUp{false};
// Counts hang-ups, notes whether SaveIpForwardTable had been logged by the time of the hang-up,
// and removes the listed connection. It answers ERROR_INVALID_HANDLE when the connection was not
// listed.
DWORD CountingHangUp(HRASCONN connection) {
  ++g_hangUps;
  g_routesRestoredBeforeHangUp = g_log && g_log->contains("UIpForwardTable::SaveIpForwardTable");
  return vemto_platform::RasRemoveConnection(connection) ? 0 : ERROR_INVALID_HANDLE;
}

// Without a handle, suspend only suspends the timers. With one, it puts the routes back first and
// then hangs up once. g_log and the handle are cleared at the end so neither outlives the test.
TEST(BVDialerTest, SuspendHangsUpOnlyAConnectionThatExists) {
  vemto_platform::TestRoot root;
  URecordingLog log(48);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  g_hangUps = 0;
  g_log = &log;
  owner.Run([&] {
    d.m_pfnRasHangUp = CountingHangUp;
    d.SendMessage(WM_BV_POWER_MODE_CHANGED, PBT_APMSUSPEND, 0);
  });
  EXPECT_EQ(g_hangUps.load(), 0) << "without a connection only the timers are suspended";
  EXPECT_FALSE(log.contains("device closed status while system going into the standby"));

  const HRASCONN connection = dialer_test::ListedConnection(RASCS_Connected);
  owner.Run([&] {
    d.m_hRasCon = connection;
    d.SendMessage(WM_BV_POWER_MODE_CHANGED, PBT_APMSUSPEND, 0);
    EXPECT_TRUE(d.m_bStandby);
  });
  EXPECT_EQ(g_hangUps.load(), 1);
  EXPECT_TRUE(log.contains("device closed status while system going into the standby/hibernate/sleep."));
  EXPECT_TRUE(g_routesRestoredBeforeHangUp.load()) << "the routes go back before the hang-up";
  owner.Run([&] { d.m_hRasCon = nullptr; });
  g_log = nullptr;
}

// Standby during dialing: the dial timer is recorded as suspended and runs again, with 500 ms,
// on resume; a resume without a suspend restarts nothing.
TEST(BVDialerTest, SuspendWhileDialingResumesTheDialTimer) {
  vemto_platform::TestRoot root;
  URecordingLog log(48);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  bCanRestartSNService = false;
  owner.Run([&] {
    // A resume before any suspend starts neither timer but still allows the service restart.
    d.SendMessage(WM_BV_POWER_MODE_CHANGED, PBT_APMRESUMEAUTOMATIC, 0);
    EXPECT_EQ(d.m_nStartConnectionTimerID, 0u);
    EXPECT_EQ(d.m_nCheckConnectionTimerID, 0u);
  });
  EXPECT_TRUE(bCanRestartSNService.load()) << "a resume allows the service's restart";
  bCanRestartSNService = false;

  owner.Run([&] {
    ASSERT_TRUE(d.StartTimer(START_CONNECTION, 500));
    d.SendMessage(WM_BV_POWER_MODE_CHANGED, PBT_APMSUSPEND, 0);
    EXPECT_TRUE(d.m_bStartConnectionSuspended);
    EXPECT_EQ(d.m_nStartConnectionTimerID, 0u);
    // During standby StartTimer only records the request; the resume below starts the timer.
    d.StartTimer(CHECK_CONNECTION, 500);
    EXPECT_EQ(d.m_nCheckConnectionTimerID, 0u) << "asked for during standby: only recorded";
    d.SendMessage(WM_BV_POWER_MODE_CHANGED, PBT_APMRESUMEAUTOMATIC, 0);
    EXPECT_FALSE(d.m_bStandby);
    EXPECT_FALSE(d.m_bStartConnectionSuspended);
    EXPECT_NE(d.m_nStartConnectionTimerID, 0u);
    EXPECT_NE(d.m_nCheckConnectionTimerID, 0u);
    d.StopTimer(START_CONNECTION);
    d.StopTimer(CHECK_CONNECTION);
  });
  EXPECT_TRUE(log.contains("Resuming START_CONNECTION"));
  bCanRestartSNService = false;
}

// The end of the session, also when called off, disconnects for good: no automatic reconnect.
TEST(BVDialerTest, EndOfSessionDisconnectsWithoutReconnecting) {
  vemto_platform::TestRoot root;
  URecordingLog log(48);
  DialerThread owner;
  // Auto-reconnect is switched on first so the test can see the end of session turn it off.
  owner.Run([&] { owner.dialer->m_settings.AutoReconnectIfDropped = true; });
  vemto_platform::InjectEndSession(false);
  owner.Run([&] {
    EXPECT_FALSE(owner.dialer->m_settings.AutoReconnectIfDropped);
    EXPECT_TRUE(owner.dialer->m_bDisconnectRequested);
  });
  // The owner hears exactly one OnDisconnected.
  EXPECT_EQ(owner.events.Lines(), Events{"OnDisconnected"});
  EXPECT_TRUE(log.contains("Windows logoff detected"));
}

#ifdef VEMTO_DIALER_WINDOW_PEER
// Window messages reach the dialer only from its own process: a handle value taken elsewhere
// names no window there, and a message sent or posted to it goes nowhere.
TEST(BVDialerTest, AnotherProcessCannotReachTheDialerWindow) {
  vemto_platform::TestRoot root;
  DialerThread owner;
  const HWND hWnd = owner.dialer->m_hWnd;
  vemto_platform::TestChild peer;
  // The peer receives the handle as a decimal number and reports what IsWindow and each post and
  // send give in its own process.
  ASSERT_TRUE(peer.Start({VEMTO_DIALER_WINDOW_PEER, std::to_string(reinterpret_cast<uintptr_t>(hWnd))}));
  EXPECT_EQ(peer.ReadLine(), "IsWindow 0");
  for (const char* message : {"post 1045", "send 1045", "post 1046", "send 1046", "post RasDialEvent",
                              "send RasDialEvent"})
    EXPECT_EQ(peer.ReadLine(), std::string(message) + " 0 1400");
  EXPECT_EQ(peer.Wait(), 0);
  // Within the process the same handle is the dialer's window, from any thread.
  EXPECT_TRUE(IsWindow(hWnd));
}
#endif

}  // namespace
