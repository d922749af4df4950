// The dialer's timers and the connection watch on the test clock: suspension in standby, the
// ticks of a dialled connection that drops, a routing table that stays changed, and the check
// for a connection already on the adapter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/recording_log.h"
#include "dialer/bv_dialer.h"
#include "dialer/dialer_test_util.h"
#include "platform/clock.h"
#include "platform/testing/test_root.h"

namespace {

using dialer_test::DialerThread;
using Events = std::vector<std::string>;

// Argument order swapped for readability; lists a connection on the given device with the given
// state and returns its handle.
HRASCONN Listed(const char16_t* device, RASCONNSTATE state) { return dialer_test::ListedConnection(state, device); }

// Hang-up hook for the tests: removes the connection from the platform's list and reports success.
DWORD HangUpOnly(HRASCONN connection) {
  vemto_platform::RasRemoveConnection(connection);
  return 0;
}

// Calls the handler directly as a WM_TIMER with the timer id in wParam, without going through the
// message loop.
LRESULT Tick(CBVDialer& d, UINT_PTR id) {
  BOOL handled = TRUE;
  return d.OnTimer(WM_TIMER, id, 0, handled);
}

TEST(DialerTimersTest, StandbySuspendsTheTimersAndResumeStartsThemWith500Ms) {
  vemto_platform::TestRoot root;
  URecordingLog log(80);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  owner.Run([&] {
    // Asked for during standby: nothing starts, the wish is kept.
    d.m_bStandby = true;
    // In standby the start fails but is remembered as suspended, even with a period other than
    // 500.
    EXPECT_FALSE(d.StartTimer(CHECK_CONNECTION, 700));
    EXPECT_EQ(0u, d.m_nCheckConnectionTimerID);
    EXPECT_TRUE(d.m_bCheckConnectionSuspended);
    // Stopping a timer that does not run keeps the wish.
    EXPECT_FALSE(d.StopTimer(CHECK_CONNECTION));
    EXPECT_TRUE(d.m_bCheckConnectionSuspended);
    // Outside standby a kept wish blocks a new start until resume.
    d.m_bStandby = false;
    // The kept flag blocks this start; only ResumeTimers clears it and starts the timer with
    // kWatchPeriodMs.
    EXPECT_FALSE(d.StartTimer(CHECK_CONNECTION, 500));
    EXPECT_EQ(0, d.ResumeTimers());
    EXPECT_NE(0u, d.m_nCheckConnectionTimerID);
    EXPECT_FALSE(d.m_bCheckConnectionSuspended);

    EXPECT_TRUE(d.StartTimer(START_CONNECTION, 500));
    // Both timers run, so both are stopped and marked for resume.
    EXPECT_TRUE(d.SuspendTimer());
    EXPECT_EQ(0u, d.m_nStartConnectionTimerID);
    EXPECT_EQ(0u, d.m_nCheckConnectionTimerID);
    EXPECT_TRUE(d.m_bStartConnectionSuspended && d.m_bCheckConnectionSuspended);
    EXPECT_FALSE(d.SuspendTimer()) << "nothing runs any more";

    // A tick queued before the suspension only logs.
    const DWORD ticks = g_nCheckConnectionTicks;
    EXPECT_EQ(0, Tick(d, CHECK_CONNECTION));
    EXPECT_EQ(0, Tick(d, START_CONNECTION));
    EXPECT_EQ(ticks, g_nCheckConnectionTicks);

    EXPECT_EQ(0, d.ResumeTimers());
    EXPECT_NE(0u, d.m_nStartConnectionTimerID);
    EXPECT_NE(0u, d.m_nCheckConnectionTimerID);
    // An id that is neither timer finds no slot.
    EXPECT_FALSE(d.StartTimer(7, 500)) << "no such timer";
    EXPECT_TRUE(d.StopTimer(START_CONNECTION));
    EXPECT_TRUE(d.StopTimer(CHECK_CONNECTION));
  });
  for (const char* line : {"CHECK_CONNECTION exit - system going into standby", "START_CONNECTION exit - system going into standby",
                           "Suspending START_CONNECTION", "Suspending CHECK_CONNECTION", "Resuming START_CONNECTION",
                           "Resuming CHECK_CONNECTION timer resumed", "Started (1): NO", "Started (2): YES"})
    EXPECT_TRUE(log.contains(line)) << line;
}

TEST(DialerTimersTest, TheStartTimersTickStopsItAndAsksForTheDial) {
  vemto_platform::TestRoot root;
  URecordingLog log(80);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  owner.Run([&] {
    // The posted dial request then only logs instead of dialing.
    d.m_bDisconnectRequested = true;  // the dial step then only logs
    ASSERT_TRUE(d.StartTimer(START_CONNECTION, 500));
    EXPECT_EQ(0, Tick(d, START_CONNECTION));
    EXPECT_EQ(0u, d.m_nStartConnectionTimerID);
  });
  // Once an empty task has run on the owner, the message posted by the tick has been handled.
  owner.Run([] {});  // the posted WM_USER+15 has been handled
  EXPECT_TRUE(log.contains("there is a request to disconnect - do nothing"));
}

// A dialled connection whose RAS link drops: with automatic reconnect the owner is told and the
// dialer dials again; without it the connection ends.
TEST(ConnectionWatchTest, ADroppedLinkReconnectsOrDisconnects) {
  vemto_platform::TestRoot root;
  vemto_platform::ManualClock clock;
  URecordingLog log(48);
  struct Case {
    bool autoReconnect;
    Events events;
    bool reconnecting;
  } cases[] = {{true, {"OnReconnecting(0)"}, true}, {false, {"OnDisconnected"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.autoReconnect);
    DialerThread owner;
    CBVDialer& d = *owner.dialer;
    // The link is listed as connected and then marked as dropped, so the status query in the watch
    // reports RASCS_Disconnected.
    const HRASCONN connection = Listed(u"Vemto Networks VPN Adapter", RASCS_Connected);
    vemto_platform::RasSetConnectionState(connection, RASCS_Disconnected, 0);
    owner.Run([&] {
      d.m_pfnRasHangUp = HangUpOnly;
      d.m_settings.AutoReconnectIfDropped = c.autoReconnect;
      d.m_bstrVPNAddress = _bstr_t(u"10.9.0.2");
      d.m_settings.tunnel_host = _bstr_t(u"gw.example");
      d.m_hRasCon = connection;
      d.m_bConnected = true;
      d.StartTimer(CHECK_CONNECTION, 500);
    });
    // Both branches clear the handle: InternalDisconnect on reconnect, OnDisconnected otherwise.
    ASSERT_TRUE(owner.RunOnTestClock(clock, [&] { EXPECT_EQ(0, Tick(d, CHECK_CONNECTION)); }, 100, 120000));
    EXPECT_EQ(c.events, owner.events.Lines());
    owner.Run([&] {
      EXPECT_EQ(c.reconnecting, d.m_bReconnecting);
      // Only the reconnect branch leaves START_CONNECTION running.
      EXPECT_EQ(c.reconnecting, d.m_nStartConnectionTimerID != 0) << "the dial again 500 ms later";
      EXPECT_EQ(nullptr, d.m_hRasCon);
    });
    EXPECT_TRUE(log.contains("RAS Connection Dropped - VPN IP: 10.9.0.2, Tunnel IP: gw.example"));
    vemto_platform::RasRemoveConnection(connection);
    EXPECT_TRUE(owner.DeleteOnTestClock(clock));
  }
}

TEST(ConnectionWatchTest, ALostHandleEndsTheConnectionAndDialingTicksDoNothing) {
  vemto_platform::TestRoot root;
  vemto_platform::ManualClock clock;
  URecordingLog log(48);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  // During dialing (a handle, not yet connected): the tick only counts.
  const HRASCONN dialing = Listed(u"Vemto Networks VPN Adapter", RASCS_OpenPort);
  owner.Run([&] {
    // A handle without m_bConnected is the dialing branch, and with m_bReconnecting false nothing
    // is patched.
    d.m_hRasCon = dialing;
    const DWORD ticks = g_nCheckConnectionTicks;
    EXPECT_EQ(0, Tick(d, CHECK_CONNECTION));
    EXPECT_EQ(ticks + 1, g_nCheckConnectionTicks);
    // A null handle while m_bConnected is set takes the lost-handle branch on the next tick.
    d.m_hRasCon = nullptr;
    d.m_bConnected = true;
  });
  vemto_platform::RasRemoveConnection(dialing);
  ASSERT_TRUE(owner.RunOnTestClock(clock, [&] { EXPECT_EQ(0, Tick(d, CHECK_CONNECTION)); }, 100, 120000));
  EXPECT_TRUE(log.contains("Check RAS connection: disconnected"));
  EXPECT_EQ(Events({"OnDisconnected"}), owner.events.Lines());
  owner.Run([&] { EXPECT_FALSE(d.m_bConnected); });
  EXPECT_TRUE(owner.DeleteOnTestClock(clock));
}

// Without a readable routing table every tick of a connected link counts as changed: three are
// tolerated, the fourth drops the connection with the watch's error.
TEST(ConnectionWatchTest, TheFourthChangedTickDropsTheConnection) {
  vemto_platform::TestRoot root;
  vemto_platform::ManualClock clock;
  URecordingLog log(48);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  const HRASCONN connection = Listed(u"Vemto Networks VPN Adapter", RASCS_Connected);
  owner.Run([&] {
    d.m_pfnRasHangUp = HangUpOnly;
    d.m_hRasCon = connection;
    d.m_bConnected = true;
    g_nRoutingChangedMs = 0;
    d.StartTimer(CHECK_CONNECTION, 500);
    // Each changed tick adds 500 ms; after three ticks the budget stands at 1500 ms, still below
    // 2000.
    for (int tick = 1; tick <= 3; ++tick) {
      EXPECT_EQ(0, Tick(d, CHECK_CONNECTION));
      EXPECT_EQ(static_cast<DWORD>(tick) * 500, g_nRoutingChangedMs);
      EXPECT_TRUE(d.m_bConnected);
    }
  });
  EXPECT_TRUE(log.contains("Routing table changed. Keep watching for 2 seconds"));
  EXPECT_EQ(Events(), owner.events.Lines());
  LRESULT result = 0;
  // The fourth tick reaches the 2000 ms budget, and its result is the E_FAIL from Failed.
  ASSERT_TRUE(owner.RunOnTestClock(clock, [&] { result = Tick(d, CHECK_CONNECTION); }, 100, 120000));
  EXPECT_EQ(E_FAIL, static_cast<HRESULT>(result));
  // IPv6 is off, so only IPv4 counts as failed.
  EXPECT_TRUE(log.contains("Routing table changed (v4:0,v6:1). Connection being dropped"));
  // The status text does not load, so the error carries a null text.
  EXPECT_EQ(Events({"OnError(<null>,9)"}), owner.events.Lines()) << "an error already told: no disconnection event";
  owner.Run([&] {
    EXPECT_FALSE(d.m_bConnected);
    EXPECT_EQ(0u, d.m_nCheckConnectionTimerID);
  });
  vemto_platform::RasRemoveConnection(connection);
  EXPECT_TRUE(owner.DeleteOnTestClock(clock));
}

TEST(ConnectionWatchTest, CheckConnectedLooksOnlyAtTheFirstConnectionOnTheAdapter) {
  vemto_platform::TestRoot root;
  URecordingLog log(48);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  // An empty connection list gives null.
  EXPECT_EQ(nullptr, d.CheckConnected(nullptr)) << "no connection at all";
  const HRASCONN other = Listed(u"Other Modem", RASCS_Connected);
  // A device that is not the VPN adapter matches only when named.
  EXPECT_EQ(nullptr, d.CheckConnected(nullptr));
  EXPECT_EQ(other, d.CheckConnected(u"other modem")) << "a device given by name, case ignored";
  const HRASCONN first = Listed(u"VEMTO NETWORKS VPN ADAPTER", RASCS_OpenPort);
  const HRASCONN second = Listed(u"Vemto Networks VPN Adapter", RASCS_Connected);
  // The first matching entry is still dialing, so null comes back even though the second is
  // connected.
  EXPECT_EQ(nullptr, d.CheckConnected(nullptr)) << "the first match is not connected";
  vemto_platform::RasSetConnectionState(first, RASCS_Connected, 0);
  // Once the first match is connected, its handle is returned.
  EXPECT_EQ(first, d.CheckConnected(nullptr));
  for (HRASCONN h : {other, first, second}) vemto_platform::RasRemoveConnection(h);
}

}  // namespace
