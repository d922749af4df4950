/*
 * Tests the connection events through the uEventHandler* entry points. It covers the
 * connect-failed dialog under silent mode, under a refusing UI callback and with no dialog
 * template, and the dialog procedure with no parameters. It also covers the installer check behind
 * the loopback reconnect question, and the reconnect and tunnel-closed notices posted to a
 * message-only window. URecordingLog captures log lines for the tests to search.
 * RecordingUICallback records each begin or end flag and, when it has the handler, the modal-UI
 * flag at that moment. TestNamedProcess provides a running process with a chosen name.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "hostevents/event_handler_impl.h"
#include "platform/module.h"
#include "platform/testing/test_named_process.h"

namespace {

// State shared between a test and RecordingUICallback: answerToBegin is returned to each begin
// call (non-zero refuses the UI), and flags keeps the order of begin (1) and end (0) calls.
struct UICalls {
  int answerToBegin = 0;
  std::vector<int> flags;
  // The modal-UI flag as the callback saw it.
  std::vector<int> modalSeen;
  // When null, the callback cannot query the modal flag and records -1 in modalSeen.
  UEventHandlerImpl* handler = nullptr;
};

// An end call (begin 0) always answers 0; the third argument is not looked at.
int RecordingUICallback(int begin, void* context, int) {
  auto* calls = static_cast<UICalls*>(context);
  calls->flags.push_back(begin);
  int modal = -1;
  // Queried on the handler itself, so the flag is the one in force while the callback runs,
  // between begin and end.
  if (calls->handler) calls->handler->mEventHandlerModalUIStateGet(&modal);
  calls->modalSeen.push_back(modal);
  return begin ? calls->answerToBegin : 0;
}

// Reads the modal-UI flag through the entry point and expects the query to answer 0; -1 comes back
// only if nothing was written.
int ModalState(UEventHandlerImpl& handler) {
  int modal = -1;
  EXPECT_EQ(0, uEventHandlerModalUIStateGet(&handler, &modal));
  return modal;
}

// An INVALID_HANDLE_VALUE window switches on silent mode, so the call answers 3 before the UI
// callback is ever asked.
TEST(ConnectFailed, SilentModeShowsNothingAndAsksNobody) {
  URecordingLog log(80);
  UEventHandlerImpl handler;
  UICalls ui;
  uEventHandlerSetUICallback(&handler, RecordingUICallback, &ui);
  uEventHandlerSetWindowHandle(&handler, reinterpret_cast<HWND>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(3, uEventHandlerConnectFailed(&handler, u"Cannot reach the gateway", 5, 10060, u"timed out"));
  EXPECT_TRUE(ui.flags.empty());
  EXPECT_EQ(0, ModalState(handler));
  EXPECT_TRUE(log.contains("can't display user interface due to silent mode"));
  // formatMessage appends each argument after ", ", so connect type 5 and error 10060 log as this
  // text.
  EXPECT_TRUE(log.contains("enter (sConnectType, dwError)\n, 5, 10060"));
}

TEST(ConnectFailed, ADialogThatCannotBeShownAnswersMinusOne) {
  URecordingLog log(80);
  UEventHandlerImpl handler;
  UICalls ui;
  ui.handler = &handler;
  uEventHandlerSetUICallback(&handler, RecordingUICallback, &ui);
  // Without a window of its own the desktop is the parent; no template exists either way.
  EXPECT_EQ(-1, uEventHandlerConnectFailed(&handler, u"text", 1, 10061, u"refused"));
  // The log shows that the dialog failed once and was not tried again.
  EXPECT_TRUE(log.contains("Failed to display dialog, 1814 (0x716)"));
  EXPECT_FALSE(log.contains("Retrying dialog"));
  // Begun and ended through the same callback; the flag was up in between.
  EXPECT_EQ((std::vector<int>{1, 0}), ui.flags);
  EXPECT_EQ((std::vector<int>{1, 0}), ui.modalSeen);
  EXPECT_EQ(0, ModalState(handler));
  // The exit line carries the answer that showDialog produced.
  EXPECT_TRUE(log.contains("exit, -1"));
}

// A non-zero answer to the begin call refuses the UI: the call answers 3, no dialog is attempted,
// and the callback gets no end call.
TEST(ConnectFailed, ARefusedDialogIsNotShownAndNotEnded) {
  URecordingLog log(80);
  UEventHandlerImpl handler;
  UICalls ui;
  ui.answerToBegin = 1223;
  uEventHandlerSetUICallback(&handler, RecordingUICallback, &ui);
  EXPECT_EQ(3, uEventHandlerConnectFailed(&handler, u"text", 1, 10061, u"refused"));
  EXPECT_EQ(std::vector<int>{1}, ui.flags);
  EXPECT_EQ(0, ModalState(handler));
  EXPECT_TRUE(log.contains("can't display user interface because rejected by the handler, 1223"));
  EXPECT_FALSE(log.contains("Failed to display dialog"));
}

TEST(ConnectFailed, DialogProcedureWithoutParameters) {
  URecordingLog log(2);
  // No dialog exists to end, but the procedure says why it would end it.
  EXPECT_EQ(TRUE, EventHandlerConnectFailedDlgProc(nullptr, WM_INITDIALOG, 0, 0));
  EXPECT_TRUE(log.contains("WM_INITDIALOG  - invalid argument: lParam"));
  // WM_COMMAND with control 6009 is neither IDOK nor IDCANCEL, so the procedure returns FALSE
  // without touching the null window.
  EXPECT_EQ(FALSE, EventHandlerConnectFailedDlgProc(nullptr, WM_COMMAND, 6009, 0));
}

// Answers 3 while no installer runs, and 5 while one does, whatever the letter case of its name.
TEST(NeedToReconnect, TheAdapterInstallerDropsTheLoopbackConnection) {
  UEventHandlerImpl handler;
  EXPECT_EQ(3, uEventHandlerNeedReconnect(&handler));
  for (const char* name : {"NdisInstall.exe", "nDISinstall.EXE"}) {
    vemto_platform::TestNamedProcess installer(name);
    ASSERT_TRUE(installer.running());
    URecordingLog log(80);
    EXPECT_EQ(5, uEventHandlerNeedReconnect(&handler)) << name;
    EXPECT_TRUE(log.contains("NDIS installer running. Drop loopback connection"));
    EXPECT_TRUE(log.contains("EXIT (returns: 5)"));
  }
  // A name that only contains the installer's is no match.
  vemto_platform::TestNamedProcess other("NdisInstall.exe.bak");
  ASSERT_TRUE(other.running());
  EXPECT_EQ(3, uEventHandlerNeedReconnect(&handler));
}

// With the process-snapshot function made absent, the check fails (-1) and counts as not running,
// so the installer still running gives 3.
TEST(NeedToReconnect, AProcessListThatCannotBeReadCountsAsNotRunning) {
  vemto_platform::TestNamedProcess installer("NdisInstall.exe");
  ASSERT_TRUE(installer.running());
  UEventHandlerImpl handler;
  vemto_platform::SetLibraryAbsent("kernel32.dll", "CreateToolhelp32Snapshot", true);
  const int answer = uEventHandlerNeedReconnect(&handler);
  // Restored before the expectation so later tests see the library as usual.
  vemto_platform::SetLibraryAbsent("kernel32.dll", "CreateToolhelp32Snapshot", false);
  EXPECT_EQ(3, answer);
}

// A window of the test's own thread that receives the notices.
class NoticeWindow : public ::testing::Test {
 protected:
  // Registers a class that uses the default procedure and creates a message-only window
  // (HWND_MESSAGE) owned by the test's thread. An ASSERT failing here stops the test before its
  // body runs.
  void SetUp() override {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"VemtoNoticeWindow";
    ASSERT_NE(0, RegisterClassExW(&wc));
    window_ = CreateWindowExW(0, u"VemtoNoticeWindow", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, window_);
  }
  // Drains any message left in the thread's queue so it cannot reach a later test. Unregisters the
  // class so the next SetUp can register it again.
  void TearDown() override {
    if (IsWindow(window_)) DestroyWindow(window_);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    UnregisterClassW(u"VemtoNoticeWindow", nullptr);
  }
  // Removes and returns, in order, every message queued for window_. Posted messages wait in the
  // queue of the window's own thread, which is the test's thread.
  std::vector<MSG> Posted() {
    std::vector<MSG> out;
    MSG msg;
    while (PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) out.push_back(msg);
    return out;
  }
  HWND window_ = nullptr;
};

TEST_F(NoticeWindow, ReconnectPostsItsValueFromAnyThread) {
  UEventHandlerImpl handler;
  int answer = -2;
  // Raised on a tunnel's thread, received on the window's.
  std::thread([&] { answer = uEventHandlerNotifyReconnect(&handler, 7, window_); }).join();
  EXPECT_EQ(0, answer);
  const std::vector<MSG> posted = Posted();
  ASSERT_EQ(1u, posted.size());
  // The reconnect notice arrives as message 0x419, carrying the posted value 7 in wParam and 0 in
  // lParam.
  EXPECT_EQ(0x419u, posted[0].message);
  EXPECT_EQ(7u, posted[0].wParam);
  EXPECT_EQ(0, posted[0].lParam);

  DestroyWindow(window_);
  // Once the window is destroyed, IsWindow fails and the notice answers 3 without posting; a null
  // window behaves the same way.
  EXPECT_EQ(3, uEventHandlerNotifyReconnect(&handler, 7, window_));
  EXPECT_EQ(3, uEventHandlerNotifyReconnect(&handler, 7, nullptr));
}

TEST_F(NoticeWindow, TunnelClosedPostsItsNotice) {
  UEventHandlerImpl handler;
  EXPECT_EQ(0, uEventHandlerNotifyTunnelClosed(&handler, window_));
  const std::vector<MSG> posted = Posted();
  ASSERT_EQ(1u, posted.size());
  // The tunnel-closed notice arrives as message 0x418 with both parameters 0.
  EXPECT_EQ(0x418u, posted[0].message);
  EXPECT_EQ(0u, posted[0].wParam);
  EXPECT_EQ(0, posted[0].lParam);
  // A handle value that names no window answers 3.
  EXPECT_EQ(3, uEventHandlerNotifyTunnelClosed(&handler, reinterpret_cast<HWND>(0x7770)));
}

}  // namespace
