// RAS's notice that a connection ended, as the dialer meets it once the connection is up: the
// end of an established link is left to the connection watch (which reconnects or ends the
// connection), and the notice of the watch's own hang-up never turns its error into a plain
// disconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "dialer/bv_dialer.h"
#include "dialer/dialer_test_util.h"
#include "platform/clock.h"
#include "platform/testing/test_root.h"

namespace {

using dialer_test::DialerThread;
using Events = std::vector<std::string>;

// The dialer whose hang-up is under test, and the thread that lets its connection go.
CBVDialer* g_dialer = nullptr;
std::thread g_release;

// A hang-up as RAS does it for a connected link: the window is told at once, the connection
// goes a little later, while the hang-up waits for it.
DWORD HangUpAndNotify(HRASCONN connection) {
  vemto_platform::RasSetConnectionState(connection, RASCS_Disconnected, 0);
  PostMessageW(g_dialer->m_hWnd, g_dialer->m_uRasDialEventMsg, RASCS_Disconnected, 0);
  g_release = std::thread([connection] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    vemto_platform::RasRemoveConnection(connection);
  });
  return 0;
}

LRESULT Tick(CBVDialer& d) {
  BOOL handled = TRUE;
  return d.OnTimer(WM_TIMER, CHECK_CONNECTION, 0, handled);
}

TEST(LinkEndTest, TheEndOfAnEstablishedLinkIsTheWatchsToHandle) {
  vemto_platform::TestRoot root;
  vemto_platform::ManualClock clock;
  URecordingLog log(48);
  struct Case {
    bool autoReconnect;
    DWORD error;  // the peer's termination, or a hang-up
    Events events;
  } cases[] = {
      {true, ERROR_PPP_REMOTE_TERMINATED, {"OnReconnecting(0)"}},
      {false, ERROR_PPP_REMOTE_TERMINATED, {"OnDisconnected"}},
      {false, 0, {"OnDisconnected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SCOPED_TRACE(c.autoReconnect);
    DialerThread owner;
    CBVDialer& d = *owner.dialer;
    const HRASCONN connection = dialer_test::ListedConnection(RASCS_Connected);
    owner.Run([&] {
      d.m_pfnRasHangUp = [](HRASCONN h) -> DWORD { return vemto_platform::RasRemoveConnection(h) ? 0 : 6; };
      d.m_settings.AutoReconnectIfDropped = c.autoReconnect;
      d.m_hRasCon = connection;
      d.m_bConnected = true;
      vemto_platform::RasSetConnectionState(connection, RASCS_Disconnected, c.error);
      EXPECT_EQ(0, SendMessageW(d.m_hWnd, d.m_uRasDialEventMsg, RASCS_Disconnected, c.error));
      EXPECT_TRUE(d.m_bConnected) << "the notice alone ends nothing";
    });
    EXPECT_EQ(Events(), owner.events.Lines());
    ASSERT_TRUE(owner.RunOnTestClock(clock, [&] { EXPECT_EQ(0, Tick(d)); }, 100, 120000));
    EXPECT_EQ(c.events, owner.events.Lines());
    owner.Run([&] { EXPECT_EQ(c.autoReconnect, d.m_bReconnecting); });
    vemto_platform::RasRemoveConnection(connection);
    EXPECT_TRUE(owner.DeleteOnTestClock(clock));
  }
  EXPECT_TRUE(log.contains("RAS Connection Dropped"));
}

// The fourth changed tick hangs up; RAS's notice of that hang-up is handled while the hang-up
// waits, and the owner still hears the watch's error alone.
TEST(LinkEndTest, TheRoutingChangeDropReportsItsErrorAlone) {
  vemto_platform::TestRoot root;
  vemto_platform::ManualClock clock;
  URecordingLog log(48);
  DialerThread owner;
  CBVDialer& d = *owner.dialer;
  const HRASCONN connection = dialer_test::ListedConnection(RASCS_Connected);
  owner.Run([&] {
    g_dialer = &d;
    d.m_pfnRasHangUp = HangUpAndNotify;
    d.m_hRasCon = connection;
    d.m_bConnected = true;
    g_nRoutingChangedMs = 1500;  // three changed ticks before (no readable table here)
  });
  ASSERT_TRUE(owner.RunOnTestClock(clock, [&] { Tick(d); }, 100, 120000));
  ASSERT_TRUE(owner.RunOnTestClock(clock, [] {}, 100, 120000));  // anything posted is handled
  EXPECT_TRUE(log.contains("Connection being dropped"));
  EXPECT_EQ(Events({"OnError(<null>,9)"}), owner.events.Lines());
  EXPECT_TRUE(log.contains("(RASCONNSTATE), RASCS_Disconnected")) << "the notice came during the hang-up";
  g_nRoutingChangedMs = 0;
  EXPECT_TRUE(owner.DeleteOnTestClock(clock));
  if (g_release.joinable()) g_release.join();
  g_dialer = nullptr;
}

}  // namespace
