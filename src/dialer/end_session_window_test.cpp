/*
 * Tests for the window base and the hidden windows. RecordingWindow records every message from
 * WM_USER up with its values and answers each with `answer`. It handles WM_CREATE to catch its
 * handle and declines WM_TIMER to show that a message falls through. The fixture creates such a
 * window as the forwarding target, then a CDummyWindow in front of it. Most tests send messages
 * directly on the test thread; one has the platform layer broadcast from another thread while this
 * thread pumps.
 */
#include "dialer/end_session_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "dialer/bv_dialer.h"
#include "dialer/dialer_window.h"

namespace {

// A window that records the messages it gets and answers each with a value of the test's.
class RecordingWindow : public UWindowImpl<RecordingWindow> {
 public:
  struct Received {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };

  BOOL ProcessWindowMessage(HWND, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                            DWORD dwMsgMapID) override {
    if (dwMsgMapID != 0) return FALSE;
    // The specific entries come before the catch-all; both messages are below WM_USER in any case.
    if (HandleEntry(uMsg, WM_CREATE, &RecordingWindow::OnCreate, wParam, lParam, lResult)) return TRUE;
    if (HandleEntry(uMsg, WM_TIMER, &RecordingWindow::OnDeclined, wParam, lParam, lResult)) return TRUE;
    // This is where the WM_BV_ messages forwarded by the hidden window are recorded.
    if (uMsg >= WM_USER) {
      received.push_back({uMsg, wParam, lParam});
      lResult = answer;
      return TRUE;
    }
    return FALSE;
  }
  void OnFinalMessage(HWND hWnd) override { finalWindow = hWnd; }

  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
    // The window procedure set m_hWnd at WM_NCCREATE, so this already equals what Create is about
    // to return.
    createdWith = m_hWnd;
    return 0;
  }
  // Clears the handled flag: the message goes on to the default procedure.
  LRESULT OnDeclined(UINT, WPARAM, LPARAM, BOOL& bHandled) {
    ++declined;
    bHandled = FALSE;
    // The 77 is discarded because the flag is cleared; the sender sees the default procedure's
    // result, which the test expects to be 0.
    return 77;
  }

  std::vector<Received> received;
  LRESULT answer = 0;
  HWND createdWith = nullptr;
  HWND finalWindow = nullptr;
  int declined = 0;
};

TEST(DialerWindowTest, CreateRunsCreateOnTheObjectAndTheMapDecidesWhatIsHandled) {
  RecordingWindow window;
  const HWND hWnd = window.Create(nullptr, u"test", WS_OVERLAPPEDWINDOW, 0, nullptr);
  ASSERT_NE(hWnd, nullptr);
  EXPECT_EQ(window.createdWith, hWnd) << "WM_CREATE handled, with the handle known, before Create returned";
  // Refused because m_hWnd is already set, so this returns null without a second window.
  EXPECT_EQ(window.Create(nullptr, u"again", 0, 0, nullptr), nullptr) << "one window per object";

  window.answer = 5;
  EXPECT_EQ(window.SendMessage(WM_USER + 7, 1, 2), 5);
  EXPECT_EQ(window.SendMessage(WM_TIMER, 3), 0) << "a declined entry falls through to the default procedure";
  EXPECT_EQ(window.declined, 1);
  LRESULT result = 0;
  // Called directly with map id 1, which the map rejects before looking at the message.
  EXPECT_FALSE(window.ProcessWindowMessage(hWnd, WM_USER + 7, 0, 0, result, 1)) << "only map 0 handles";

  EXPECT_TRUE(window.DestroyWindow());
  // DestroyWindow delivered WM_NCDESTROY synchronously: the handle was cleared and OnFinalMessage
  // ran before it returned.
  EXPECT_EQ(window.m_hWnd, nullptr);
  EXPECT_EQ(window.finalWindow, hWnd);
  EXPECT_FALSE(::IsWindow(hWnd));
}

TEST(DialerWindowTest, DestroyingTheObjectDestroysItsWindow) {
  HWND hWnd;
  {
    RecordingWindow window;
    // Nothing destroys the window explicitly; leaving the scope runs the base destructor, which
    // does.
    hWnd = window.Create(nullptr, u"test", 0, 0, nullptr);
    ASSERT_NE(hWnd, nullptr);
  }
  EXPECT_FALSE(::IsWindow(hWnd));
}

// The hidden window in front of a recording stand-in for the dialer window.
struct HiddenWindowFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_NE(target.Create(nullptr, u"dialer", 0, 0, nullptr), nullptr);
    // A null module means the program's own string table, per the constructor's contract.
    hidden = new CDummyWindow(target.m_hWnd, nullptr, IDS_BV_SHUTDOWN_BLOCK_REASON);
    ASSERT_NE(hidden->Create(nullptr, u"VemtoHiddenDialerWindow", WS_OVERLAPPEDWINDOW, 0, nullptr), nullptr);
  }
  // The hidden window goes first, while its forwarding target still exists; the target member is
  // destroyed with the fixture afterwards.
  void TearDown() override { delete hidden; }

  // It is declared before the windows, so it is built before them and destroyed after them, and so
  // records what they log for the whole test.
  URecordingLog log{80};
  RecordingWindow target;
  CDummyWindow* hidden = nullptr;
};

TEST_F(HiddenWindowFixture, PowerEventsAreForwardedWithTheirValuesAndTheDialersAnswer) {
  target.answer = 9;
  // Six event values, each sent on and each answered with the target's 9.
  for (WPARAM event : {0u, 2u, 4u, 7u, 10u, 18u}) {
    EXPECT_EQ(hidden->SendMessage(WM_POWERBROADCAST, event, 0x55), 9) << event;
  }
  ASSERT_EQ(target.received.size(), 6u) << "every event goes on; the dialer decides which act";
  // The third entry is event 4, checked with its values carried over unchanged.
  EXPECT_EQ(target.received[2].message, static_cast<UINT>(WM_BV_POWER_MODE_CHANGED));
  EXPECT_EQ(target.received[2].wParam, 4u);
  EXPECT_EQ(target.received[2].lParam, 0x55);
}

TEST_F(HiddenWindowFixture, TheEndOfTheSessionIsForwardedWhetherOrNotItWasCalledOff) {
  EXPECT_EQ(hidden->SendMessage(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE) << "the session may end";
  EXPECT_TRUE(log.contains("Reason string is empty. Resource ID: 30276"))
      << "the service's string table has no block reason, so none is set";
  // wParam FALSE means the end was called off, yet Cleanup still forwards the end of the session.
  EXPECT_EQ(hidden->SendMessage(WM_ENDSESSION, FALSE, 0), 0);
  EXPECT_EQ(hidden->SendMessage(WM_ENDSESSION, TRUE, 0), 0);
  ASSERT_EQ(target.received.size(), 2u);
  for (const auto& r : target.received) EXPECT_EQ(r.message, static_cast<UINT>(WM_BV_END_SESSION));
  EXPECT_TRUE(log.contains("Windows logoff detected"));
}

TEST_F(HiddenWindowFixture, TheSystemsBroadcastsReachTheHiddenWindow) {
  // The layer sends them from a thread of its own to every top-level window; the answers come
  // from this thread, which pumps while it waits.
  auto pumpWhile = [](std::future<void> done) {
    // Polls the future every millisecond. PeekMessageW with no window takes all of this thread's
    // messages and also delivers messages sent from other threads, which lets the broadcasting
    // thread's sends complete.
    MSG msg;
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  };
  // pumpWhile returns only when the broadcast has finished, so the suspend event is recorded
  // before the end of the session begins.
  pumpWhile(std::async(std::launch::async, [] { vemto_platform::InjectPowerEvent(PBT_APMSUSPEND); }));
  pumpWhile(std::async(std::launch::async, [] { vemto_platform::InjectEndSession(false); }));
  std::vector<UINT> messages;
  for (const auto& r : target.received) messages.push_back(r.message);
  // Exactly two entries: WM_QUERYENDSESSION forwards nothing, and each broadcast yields one
  // message.
  EXPECT_EQ(messages, (std::vector<UINT>{WM_BV_POWER_MODE_CHANGED, WM_BV_END_SESSION}));
  EXPECT_EQ(target.received[0].wParam, static_cast<WPARAM>(PBT_APMSUSPEND));
}

TEST_F(HiddenWindowFixture, AForwardingWindowThatIsGoneLosesTheEvent) {
  const HWND gone = target.m_hWnd;
  // The target's handle is cleared, but the hidden window still holds the old one and must notice
  // that it no longer names a window.
  target.DestroyWindow();
  EXPECT_EQ(hidden->SendMessage(WM_POWERBROADCAST, PBT_APMSUSPEND, 0), 0);
  // Called directly; it takes the same not-valid path as the power event.
  EXPECT_EQ(hidden->Cleanup(), 0);
  EXPECT_TRUE(log.contains("Forwarding hwnd not valid"));
  EXPECT_FALSE(::IsWindow(gone));
}

TEST(EndSessionWindowTest, BlockReasonFailuresAreReportedAndLetTheSessionEnd) {
  URecordingLog log(80);
  // An id of 0 makes ShutdownBlockReasonCreate give up before loading any string.
  CEndSessionWindow noId(nullptr, 0);
  ASSERT_NE(noId.Create(nullptr, u"w", 0, 0, nullptr), nullptr);
  EXPECT_EQ(noId.SendMessage(WM_QUERYENDSESSION), TRUE);
  EXPECT_TRUE(log.contains("Resource id for reason string is not valid"));
  // No reason was set, so the removal finds none; it is logged and still counts as done.
  EXPECT_TRUE(noId.ShutdownBlockReasonDestroy());
  EXPECT_TRUE(log.contains("Remove shutdown block reason"));

  // This window is never created, so it has no handle, and the removal answers false.
  CEndSessionWindow noWindow(nullptr, IDS_BV_SHUTDOWN_BLOCK_REASON);
  EXPECT_FALSE(noWindow.ShutdownBlockReasonDestroy());
  EXPECT_TRUE(log.contains("Invalid window handle"));
}

}  // namespace
