// The RAS notification that a link has ended, against the connection's state: the link of a
// configured connection (lost, or hung up by the watch or for standby) is left to the connection
// watch, which reconnects or disconnects on its next tick; a failed dial and the end of a
// connection the owner disconnected are handled at the notification.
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

DWORD HangUpOnly(HRASCONN connection) {
  vemto_platform::RasRemoveConnection(connection);
  return 0;
}

LRESULT Notify(CBVDialer& d, DWORD state, DWORD error) {
  BOOL handled = FALSE;
  return d.OnRasCallback(d.m_uRasDialEventMsg, state, error, handled);
}

LRESULT Tick(CBVDialer& d) {
  BOOL handled = FALSE;
  return d.OnTimer(WM_TIMER, CHECK_CONNECTION, 0, handled);
}

LRESULT Power(CBVDialer& d, WPARAM event) {
  BOOL handled = FALSE;
  return d.OnPowerModeChanged(WM_USER + 17, event, 0, handled);
}

std::string RasText(DWORD code) {
  WCHAR text[512] = {};
  return RasGetErrorStringW(code, text, 512) == 0 ? vemto_platform::Utf16ToUtf8(text) : std::string("<none>");
}

TEST(LinkEndTest, TheWatchTakesALinkThatEndsUnderAConfiguredConnection) {
  vemto_platform::TestRoot root;
  vemto_platform::ManualClock clock;
  URecordingLog log(48);
  struct Case {
    const char* name;
    bool configured;     // m_bConnected: the connection came up
    bool standby;        // the link was hung up for standby, and the system resumes after it
    DWORD error;         // of the RASCS_Disconnected notification
    bool autoReconnect;  // AutoReconnectIfDropped
    Events atNotice;     // what the owner hears from the notification
    Events afterTick;    // then from the connection watch's next tick
    bool ownerHangsUp = false;  // InternalDisconnect ran first (the owner's Disconnect)
  } cases[] = {
      {"lost with reconnect", true, false, ERROR_PORT_DISCONNECTED, true, {}, {"OnReconnecting(0)"}},
      {"lost without reconnect", true, false, ERROR_PPP_REMOTE_TERMINATED, false, {}, {"OnDisconnected"}},
      {"standby hang-up", true, true, 0, true, {}, {"OnReconnecting(0)"}},
      {"hung up by the watch", true, false, 0, true, {}, {"OnReconnecting(0)"}},
      {"owner's disconnect", true, false, 0, true, {"OnDisconnected"}, {"OnDisconnected"}, true},
      {"failed dial", false, false, ERROR_PORT_DISCONNECTED, true,
       {"OnError(" + RasText(ERROR_PORT_DISCONNECTED) + ",0)"}, {"OnError(" + RasText(ERROR_PORT_DISCONNECTED) + ",0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialerThread owner;
    CBVDialer& d = *owner.dialer;
    vemto_platform::RasConnectionInfo info;
    info.entryName = u"Vemto VPN";
    info.deviceType = u"vpn";
    info.deviceName = u"Vemto Networks VPN Adapter";
    info.state = RASCS_Connected;
    const HRASCONN connection = vemto_platform::RasAddConnection(info);
    owner.Run([&] {
      d.m_pfnRasHangUp = HangUpOnly;
      d.m_settings.AutoReconnectIfDropped = c.autoReconnect;
      d.m_hRasCon = connection;
      d.m_bConnected = c.configured;
      d.StartTimer(CHECK_CONNECTION, 500);
      if (c.standby) {
        EXPECT_EQ(0, Power(d, PBT_APMSUSPEND));
      }
    });
    if (c.ownerHangsUp) {
      ASSERT_TRUE(owner.RunOnTestClock(clock, [&] { EXPECT_EQ(0, d.InternalDisconnect()); }, 100, 120000));
    }
    // The link's end as RAS reports it: the status first, then the notification.
    if (!c.standby) vemto_platform::RasSetConnectionState(connection, RASCS_Disconnected, c.error);
    ASSERT_TRUE(owner.RunOnTestClock(clock, [&] { Notify(d, RASCS_Disconnected, c.error); }, 100, 120000));
    EXPECT_EQ(c.atNotice, owner.events.Lines());
    if (c.atNotice.empty() && c.error != 0) {
      EXPECT_TRUE(log.contains("Link ended (error=" + std::to_string(c.error) + ": " + RasText(c.error) + ")"));
    }
    if (c.standby) {
      owner.Run([&] { EXPECT_EQ(0, Power(d, PBT_APMRESUMEAUTOMATIC)); });
    }
    // A connection that ended at the notification has no watch left to tick.
    const bool watched = owner.Start([&] { return d.m_nCheckConnectionTimerID != 0; }).get();
    EXPECT_EQ(c.atNotice.empty(), watched);
    if (watched) {
      ASSERT_TRUE(owner.RunOnTestClock(clock, [&] { EXPECT_EQ(0, Tick(d)); }, 100, 120000));
      EXPECT_TRUE(log.contains("RAS Connection Dropped"));
    }
    EXPECT_EQ(c.afterTick, owner.events.Lines());
    owner.Run([&] { EXPECT_EQ(c.afterTick == Events{"OnReconnecting(0)"}, d.m_nStartConnectionTimerID != 0); });
    vemto_platform::RasRemoveConnection(connection);
    EXPECT_TRUE(owner.DeleteOnTestClock(clock));
  }
}

}  // namespace
