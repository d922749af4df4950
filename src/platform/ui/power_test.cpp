#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbus.h"
#include "platform/testing/test_private_bus.h"
#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace {

// One power message as a procedure received it; g_heard keeps them in arrival order across all
// threads, guarded by g_lock.
struct Heard {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
};
std::mutex g_lock;
std::vector<Heard> g_heard;

bool IsPowerMessage(UINT m) { return m == WM_POWERBROADCAST || m == WM_QUERYENDSESSION || m == WM_ENDSESSION; }

// Answers TRUE to WM_QUERYENDSESSION so a test can check that the answer comes back through
// SendMessageTimeoutW; every other message goes to DefWindowProcW.
LRESULT CALLBACK PowerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (IsPowerMessage(message)) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_heard.push_back({hwnd, message, wParam});
    return message == WM_QUERYENDSESSION ? TRUE : 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Returns a copy taken under the lock, so callers can index it freely while other threads keep
// recording.
std::vector<Heard> HeardBy(HWND hwnd) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<Heard> out;
  for (const auto& h : g_heard)
    if (h.hwnd == hwnd) out.push_back(h);
  return out;
}

// A thread that owns windows and pumps their messages until it is told to end, as the client
// core's worker does.
class WindowThread {
 public:
  // `parent`: null for a top-level window, HWND_MESSAGE for a message-only one.
  explicit WindowThread(HWND parent = nullptr, bool pump = true) : pump_(pump) {
    // The windows are created on this thread so that it owns them; a top-level window also gets a
    // child, which lets tests see that broadcasts skip children.
    thread_ = std::thread([this, parent] {
      HWND h = CreateWindowExW(0, u"VemtoPowerTestWindow", u"power", 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
      HWND child = nullptr;
      if (h && parent == nullptr)
        child = CreateWindowExW(0, u"VemtoPowerTestWindow", u"child", WS_CHILD, 0, 0, 0, 0, h, nullptr, nullptr,
                                nullptr);
      {
        std::lock_guard<std::mutex> guard(lock_);
        hwnd_ = h;
        child_ = child;
        ready_ = true;
      }
      ready_cv_.notify_all();
      // Without a pump the thread only waits on end_cv_ and never retrieves messages, so a message
      // sent to its window is never answered; the time-out tests rely on that.
      if (pump_) {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      } else {
        std::unique_lock<std::mutex> guard(lock_);
        end_cv_.wait(guard, [this] { return end_; });
      }
      // The windows are destroyed on their owning thread, the child before its parent, once the
      // loop or the wait ends.
      if (child) DestroyWindow(child);
      if (h) DestroyWindow(h);
    });
    // The constructor returns only after hwnd_ and child_ are set, each null if creation failed.
    std::unique_lock<std::mutex> guard(lock_);
    ready_cv_.wait(guard, [this] { return ready_; });
  }
  // A pumping thread is ended by WM_QUIT, which makes GetMessageW return 0; a waiting one is ended
  // through end_ under lock_.
  ~WindowThread() {
    if (pump_) {
      PostThreadMessageW(GetWindowThreadProcessId(hwnd_, nullptr), WM_QUIT, 0, 0);
    } else {
      std::lock_guard<std::mutex> guard(lock_);
      end_ = true;
    }
    end_cv_.notify_all();
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  HWND child() const { return child_; }

 private:
  const bool pump_;
  std::mutex lock_;
  std::condition_variable ready_cv_, end_cv_;
  bool ready_ = false, end_ = false;
  HWND hwnd_ = nullptr, child_ = nullptr;
  std::thread thread_;
};

// While it lives, the system bus is a socket nobody serves: no session manager answers.
class NoBus {
 public:
  // Saves the previous address so the destructor can restore or unset it; resetting the bus makes
  // the next bus call use the new address.
  NoBus() {
    const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vemto-test-bus", 1);
    vemto_platform::dbus::ResetSystemBusForTest();
  }
  ~NoBus() {
    if (hadOld_)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_.c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    vemto_platform::dbus::ResetSystemBusForTest();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

// Waits (bounded) for a condition that another process or thread brings about.
template <class F>
bool Eventually(F condition) {
  // Up to 1000 tries 10 ms apart, about 10 seconds, then one last check.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PowerProc;
    wc.lpszClassName = u"VemtoPowerTestWindow";
    ASSERT_NE(0, RegisterClassExW(&wc)) << GetLastError();
    std::lock_guard<std::mutex> guard(g_lock);
    // Clears what windows of earlier tests recorded so HeardBy sees only this test's messages.
    g_heard.clear();
  }
  void TearDown() override {
    // The answer limit is process-wide, so a test that lowers it must not leave it low for the
    // tests after.
    vemto_platform::SetPowerAnswerLimitMs(5000);
    EXPECT_TRUE(UnregisterClassW(u"VemtoPowerTestWindow", nullptr)) << GetLastError();
  }
};

// The window side, with no session manager anywhere: nothing fails for its absence.
class PowerNoBusTest : public PowerTest {
  // Built after the PowerTest base and before SetUp runs, so the whole test, TearDown included,
  // sees the unserved bus.
  NoBus noBus_;
};

TEST_F(PowerNoBusTest, BroadcastsReachTopLevelWindowsOnly) {
  WindowThread top;
  WindowThread messageOnly(HWND_MESSAGE);
  ASSERT_TRUE(top.hwnd() && top.child() && messageOnly.hwnd());

  vemto_platform::InjectPowerEvent(PBT_APMSUSPEND);
  vemto_platform::InjectPowerEvent(PBT_APMRESUMEAUTOMATIC);
  vemto_platform::InjectEndSession(true);
  vemto_platform::InjectEndSession(false);

  // Each broadcast returned once the window answered, so everything is recorded already.
  struct Want {
    UINT message;
    WPARAM wParam;
  };
  const Want want[] = {{WM_POWERBROADCAST, PBT_APMSUSPEND},
                       {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC},
                       {WM_QUERYENDSESSION, 0},
                       {WM_ENDSESSION, TRUE},
                       {WM_ENDSESSION, FALSE}};
  auto heard = HeardBy(top.hwnd());
  // The inject calls return only after every window answered, so no Eventually is needed here.
  ASSERT_EQ(std::size(want), heard.size());
  for (size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(want[i].message, heard[i].message) << i;
    EXPECT_EQ(want[i].wParam, heard[i].wParam) << i;
  }
  // The child and the message-only window must hear none of the five broadcasts.
  EXPECT_TRUE(HeardBy(top.child()).empty());
  EXPECT_TRUE(HeardBy(messageOnly.hwnd()).empty());
}

TEST_F(PowerNoBusTest, WindowThatDoesNotAnswerDelaysTheBroadcastOnlyToTheLimit) {
  vemto_platform::SetPowerAnswerLimitMs(50);
  // With a 50 ms limit the suspend broadcast returns although the silent window never answers.
  WindowThread silent(nullptr, /*pump=*/false);
  WindowThread answering;
  vemto_platform::InjectPowerEvent(PBT_APMSUSPEND);
  ASSERT_EQ(1u, HeardBy(answering.hwnd()).size());
  EXPECT_TRUE(HeardBy(silent.hwnd()).empty());
  // The power state is process-wide, so the suspend has to be followed by a resume.
  vemto_platform::InjectPowerEvent(PBT_APMRESUMEAUTOMATIC);  // as the system would, for the tests after
}

TEST_F(PowerNoBusTest, SendMessageTimeoutAnswersOrTimesOut) {
  WindowThread silent(nullptr, /*pump=*/false);
  WindowThread answering;
  DWORD_PTR answer = 7;
  SetLastError(0);
  // The silent window never answers, so the call returns 0 with ERROR_TIMEOUT and overwrites the 7
  // in answer with 0.
  EXPECT_EQ(0, SendMessageTimeoutW(silent.hwnd(), WM_POWERBROADCAST, PBT_APMSUSPEND, 0, SMTO_BLOCK, 30, &answer));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());
  EXPECT_EQ(0u, answer);

  EXPECT_NE(0, SendMessageTimeoutW(answering.hwnd(), WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 5000, &answer));
  EXPECT_EQ(static_cast<DWORD_PTR>(TRUE), answer);

  // A flags value the call does not accept is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(0, SendMessageTimeoutW(answering.hwnd(), WM_NULL, 0, 0, 0x4000, 10, &answer));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  HWND gone = answering.hwnd();
  {
    // The temporary window is destroyed when this block ends, leaving `gone` a handle of no
    // window.
    WindowThread temporary;
    gone = temporary.hwnd();
  }
  EXPECT_EQ(0, SendMessageTimeoutW(gone, WM_NULL, 0, 0, SMTO_NORMAL, 10, &answer));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
}

TEST_F(PowerNoBusTest, ShutdownBlockReasonBelongsToTheOwningThreadAndGoesWithTheWindow) {
  HWND mine = CreateWindowExW(0, u"VemtoPowerTestWindow", u"mine", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(mine);
  DWORD size = 0;
  // A window without a reason gives ERROR_NOT_FOUND even when only the size is asked for.
  EXPECT_FALSE(ShutdownBlockReasonQuery(mine, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());

  ASSERT_TRUE(ShutdownBlockReasonCreate(mine, u"Disconnecting the VPN")) << GetLastError();
  ASSERT_TRUE(ShutdownBlockReasonQuery(mine, nullptr, &size));
  // 22 is the 21 characters of "Disconnecting the VPN" plus the terminating null.
  EXPECT_EQ(22u, size);
  std::vector<WCHAR> text(4);
  DWORD small = 4;
  // A 4-character buffer is too small; the call still reports the 22 it needs.
  EXPECT_FALSE(ShutdownBlockReasonQuery(mine, text.data(), &small));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(22u, small);
  text.resize(size);
  ASSERT_TRUE(ShutdownBlockReasonQuery(mine, text.data(), &size));
  EXPECT_EQ(std::u16string(u"Disconnecting the VPN"), std::u16string(text.data()));
  // A second reason replaces the first.
  ASSERT_TRUE(ShutdownBlockReasonCreate(mine, u"Again"));
  size = 0;
  ASSERT_TRUE(ShutdownBlockReasonQuery(mine, nullptr, &size));
  // 6 is "Again" with its null, so the second reason replaced the first.
  EXPECT_EQ(6u, size);

  {
    WindowThread other;
    // Creating or dropping a reason needs a window of the calling thread, so another thread's
    // window gives ERROR_ACCESS_DENIED.
    EXPECT_FALSE(ShutdownBlockReasonCreate(other.hwnd(), u"not mine"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_FALSE(ShutdownBlockReasonDestroy(other.hwnd()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  }
  EXPECT_FALSE(ShutdownBlockReasonCreate(mine, nullptr));

  EXPECT_TRUE(ShutdownBlockReasonDestroy(mine));
  EXPECT_FALSE(ShutdownBlockReasonQuery(mine, nullptr, &size));
  // The reason set just before DestroyWindow goes with the window, so the next window starts with
  // none.
  ASSERT_TRUE(ShutdownBlockReasonCreate(mine, u"Disconnecting the VPN"));
  ASSERT_TRUE(DestroyWindow(mine));
  HWND again = CreateWindowExW(0, u"VemtoPowerTestWindow", u"again", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(ShutdownBlockReasonQuery(again, nullptr, &size));
  DestroyWindow(again);
}

TEST_F(PowerNoBusTest, SuspendResumeRegistration) {
  WindowThread top;
  // Any flags value other than DEVICE_NOTIFY_WINDOW_HANDLE is refused before the handle is looked
  // at.
  EXPECT_EQ(nullptr, RegisterSuspendResumeNotification(top.hwnd(), 1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(nullptr, RegisterSuspendResumeNotification(reinterpret_cast<HANDLE>(0x1234), DEVICE_NOTIFY_WINDOW_HANDLE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
  HPOWERNOTIFY registration = RegisterSuspendResumeNotification(top.hwnd(), DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(nullptr, registration) << GetLastError();
  EXPECT_TRUE(UnregisterSuspendResumeNotification(registration));
  // A registration handle can be unregistered only once; the second call gives
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(UnregisterSuspendResumeNotification(registration));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

// logind on a private bus: its signals become the broadcasts, and the delay inhibitors follow
// the registrations, the suspend and the block reasons.
class PowerLogindTest : public PowerTest {
 protected:
  void SetUp() override {
    PowerTest::SetUp();
    ASSERT_TRUE(bus_.StartStandIn(&login_, std::string(VEMTO_DBUS_STANDINS_DIR) + "/login1_standin.py"));
  }
  std::vector<std::string> Held() {
    auto r = vemto_platform::dbus::SystemBus().Call(
        {"org.freedesktop.login1", "/org/freedesktop/login1", "org.vemto.Test", "Held", {}});
    std::vector<std::string> out;
    for (const auto& v : r.args.empty() ? std::vector<vemto_platform::dbus::Value>() : r.args[0].items)
      out.push_back(v.s);
    return out;
  }
  void Emit(const char* member, bool start) {
    auto r = vemto_platform::dbus::SystemBus().Call({"org.freedesktop.login1", "/org/freedesktop/login1",
                                                     "org.vemto.Test", member, {vemto_platform::dbus::Value::Bool(start)}});
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), r.status) << r.errorName;
  }
  // The "what|who|why|mode" texts held, with the program name left out.
  static std::vector<std::string> WithoutWho(std::vector<std::string> held) {
    for (auto& h : held) {
      // Erases from the first '|' up to the second, so "sleep|prog|why|delay" becomes
      // "sleep|why|delay".
      auto first = h.find('|'), second = h.find('|', first + 1);
      h.erase(first, second - first);
    }
    return held;
  }

  // The declaration order matters: bus_ is built from root_.path(), so root_ must come first.
  vemto_platform::TestRoot root_;
  vemto_platform::TestPrivateBus bus_{root_.path()};
  vemto_platform::TestChild login_;
};

TEST_F(PowerLogindTest, SleepSignalsReachWindowsAndTheInhibitorWaitsForTheirAnswers) {
  WindowThread top;
  HPOWERNOTIFY registration = RegisterSuspendResumeNotification(top.hwnd(), DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(nullptr, registration);
  const std::vector<std::string> sleepHeld = {"sleep|Telling the VPN connection of the suspend|delay"};
  // Registering takes the sleep inhibitor on the calling thread, so it is held at once.
  EXPECT_EQ(sleepHeld, WithoutWho(Held()));

  Emit("EmitSleep", true);
  // The signal's broadcast runs on the watch thread, so the test polls for the message.
  ASSERT_TRUE(Eventually([&] { return HeardBy(top.hwnd()).size() == 1; }));
  EXPECT_EQ(static_cast<WPARAM>(PBT_APMSUSPEND), HeardBy(top.hwnd())[0].wParam);
  // Let go once the window answered.
  EXPECT_TRUE(Eventually([&] { return Held().empty(); }));

  Emit("EmitSleep", false);
  ASSERT_TRUE(Eventually([&] { return HeardBy(top.hwnd()).size() == 2; }));
  EXPECT_EQ(static_cast<WPARAM>(PBT_APMRESUMEAUTOMATIC), HeardBy(top.hwnd())[1].wParam);
  // The resume clears the suspended state, which lets the registration take the inhibitor again.
  EXPECT_TRUE(Eventually([&] { return WithoutWho(Held()) == sleepHeld; }));

  Emit("EmitShutdown", true);
  Emit("EmitShutdown", false);
  // The shutdown signal with true brings WM_QUERYENDSESSION and then WM_ENDSESSION(TRUE); with
  // false it brings WM_ENDSESSION(FALSE), five messages in all.
  ASSERT_TRUE(Eventually([&] { return HeardBy(top.hwnd()).size() == 5; }));
  auto heard = HeardBy(top.hwnd());
  EXPECT_EQ(static_cast<UINT>(WM_QUERYENDSESSION), heard[2].message);
  EXPECT_EQ(static_cast<UINT>(WM_ENDSESSION), heard[3].message);
  EXPECT_EQ(static_cast<WPARAM>(TRUE), heard[3].wParam);
  EXPECT_EQ(static_cast<UINT>(WM_ENDSESSION), heard[4].message);
  EXPECT_EQ(static_cast<WPARAM>(FALSE), heard[4].wParam);

  // Injection takes the same steps.
  vemto_platform::InjectPowerEvent(PBT_APMSUSPEND);
  // The inject call runs the broadcast and its inhibitor steps on this thread, so no polling is
  // needed.
  EXPECT_TRUE(Held().empty());
  vemto_platform::InjectPowerEvent(PBT_APMRESUMEAUTOMATIC);
  EXPECT_EQ(sleepHeld, WithoutWho(Held()));

  EXPECT_TRUE(UnregisterSuspendResumeNotification(registration));
  // The last registration is gone, so the sleep inhibitor is let go.
  EXPECT_TRUE(Held().empty());
}

TEST_F(PowerLogindTest, BlockReasonHoldsAShutdownInhibitorWithItsText) {
  HWND mine = CreateWindowExW(0, u"VemtoPowerTestWindow", u"mine", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(ShutdownBlockReasonCreate(mine, u"Disconnecting the VPN"));
  EXPECT_EQ(std::vector<std::string>{"shutdown|Disconnecting the VPN|delay"}, WithoutWho(Held()));
  ASSERT_TRUE(ShutdownBlockReasonCreate(mine, u"Still disconnecting"));
  EXPECT_TRUE(Eventually([&] { return WithoutWho(Held()) == std::vector<std::string>{"shutdown|Still disconnecting|delay"}; }));
  ASSERT_TRUE(ShutdownBlockReasonDestroy(mine));
  EXPECT_TRUE(Eventually([&] { return Held().empty(); }));
  ASSERT_TRUE(ShutdownBlockReasonCreate(mine, u"Disconnecting the VPN"));
  ASSERT_TRUE(DestroyWindow(mine));
  // Destroying the window drops its reason, and with it the shutdown inhibitor.
  EXPECT_TRUE(Eventually([&] { return Held().empty(); }));
}

}  // namespace
