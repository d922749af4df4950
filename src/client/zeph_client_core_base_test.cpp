#include "client/zeph_client_core_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "base/exception.h"
#include "base/reg_access.h"
#include "platform/clock.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace {

using vemto::clientAPI::cancellable_future;
using vemto::clientAPI::client_params_t;
using vemto::clientAPI::state;
using vemto::clientAPI::ZephClientCoreBase;
namespace clientAPI = vemto::clientAPI;

std::string Text(const CString& s) { return vemto_platform::Utf16ToUtf8(s); }

// A connect's code when no gateway answers its ping.
constexpr int kNoServer = 100;

// What an operation's future ended with: the UException's code and text, or 0 for success.
struct Outcome {
  int code = 0;
  std::string text;
};

template <class T>
Outcome Wait(ZephClientCoreBase& core, const UAutoRefPtr<cancellable_future<T>>& future, bool cancel = false) {
  std::atomic<bool> flag{cancel};
  try {
    core.processEvents(future, flag, false);
    return {};
  } catch (const UException& e) {
    return {e.getErrorCode(), Text(e.getMessage())};
  }
}

Outcome Thrown(const std::function<void()>& f) {
  try {
    f();
    return {};
  } catch (const UException& e) {
    return {e.getErrorCode(), Text(e.getMessage())};
  }
}

class ClientCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override { core_.reset(); }

  // A reset's wait counts the checks that find the error state while the worker has not yet
  // taken the reset; on the real clock the tolerance is a bound of ten seconds, not a race
  // with the worker's scheduling. The test of the tolerance itself runs on the test clock.
  void Make(int errorTolerance = 5000) {
    ZephClientCoreBase::timings_t t;
    t.idleWaitMs = 20;
    t.statePollMs = 2;
    t.errorTolerance = errorTolerance;
    core_ = new ZephClientCoreBase(client_params_t(), t);
  }
  ZephClientCoreBase& core() { return *core_; }
  ZephClientCoreBase::session_t& session() { return core_->session(); }

  // Runs f on the worker through an execute message; the returned future ends with it.
  std::future<void> OnWorker(std::function<void()> f) {
    std::packaged_task<void()> task(std::move(f));
    std::future<void> done = task.get_future();
    core_->execute(task);
    return done;
  }
  // Holds the worker in a task until the returned release is called.
  struct Hold {
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::promise<void>> entered = std::make_shared<std::promise<void>>();
    std::future<void> done;
    void Release() { release->set_value(); }
  };
  Hold HoldWorker() {
    Hold h;
    auto release = h.release->get_future().share();
    auto entered = h.entered;
    h.done = OnWorker([release, entered] {
      entered->set_value();
      release.wait();
    });
    h.entered->get_future().wait();
    return h;
  }
  void SetStateOnWorker(state::value s, int code) {
    OnWorker([this, s, code] { session().setState(s, code); }).get();
  }

  vemto_platform::TestRoot root_;
  URecordingLog log_{112};
  UAutoRefPtr<ZephClientCoreBase> core_;
};

// ---- names -------------------------------------------------------------------------------------

TEST(ClientNames, StatesAndMessageKinds) {
  const char* states[] = {"disconnected", "connecting", "connected", "error", "disconnecting", "logging_out", "logged_out"};
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(states[i - 1], Text(state::valueToString(i)));
  const char* kinds[] = {"connect", "disconnect", "logout", "session_invalid", "ctrl_channel_reconnect",
                         "execute", "reset", "tunnel_reconnect"};
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(kinds[i - 1], Text(ZephClientCoreBase::msg_t::etype::valueToString(i)));
  URecordingLog log;
  Outcome s = Thrown([] { state::valueToString(8); });
  EXPECT_EQ(-1, s.code);
  EXPECT_EQ("EXCEPTION - error, unknown value for enum state, 8", s.text);
  Outcome k = Thrown([] { ZephClientCoreBase::msg_t::etype::valueToString(0); });
  EXPECT_EQ(-1, k.code);
  EXPECT_EQ("EXCEPTION - error, unknown value for enum etype, 0", k.text);
}

TEST(ClientParams, Defaults) {
  client_params_t p;
  EXPECT_EQ("127.0.0.1", Text(p.ctrlChannelRemoteHost));
  EXPECT_EQ("127.0.0.1", Text(p.tunnelManagerHost));
  EXPECT_EQ(9797, p.tunnelManagerPort);
  EXPECT_EQ(2, p.server.service);
  EXPECT_EQ(0x50000u, p.clientCertStoreLocation);
  EXPECT_EQ(u"\\MY", p.clientCertStoreName.substr(p.clientCertStoreName.size() - 3));
  EXPECT_FALSE(p.ignoreSSLErrors);
}

TEST(ClientAutoRef, MisuseIsLoggedAndRacingReleasesDeleteOnce) {
  URecordingLog log;
  static std::atomic<int> deleted{0};
  deleted = 0;
  struct Counted : clientAPI::IAutoRef {
    ~Counted() override { ++deleted; }
  };
  auto* unheld = new Counted;
  EXPECT_EQ(-1, unheld->release());  // nothing to release: logged, nothing changes
  EXPECT_TRUE(log.contains("counter is not > 0, 0"));
  EXPECT_EQ(0, deleted.load());
  delete unheld;
  {
    Counted leaked;
    leaked.addRef();
  }
  EXPECT_TRUE(log.contains("counter is not 0, 1"));

  // Threads dropping their references together: the object goes exactly once.
  deleted = 0;
  for (int round = 0; round < 50; ++round) {
    auto* shared = new Counted;
    const int holders = 8;
    for (int i = 0; i < holders; ++i) shared->addRef();
    std::vector<std::thread> threads;
    for (int i = 0; i < holders; ++i) threads.emplace_back([shared] { shared->release(); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(50, deleted.load());
}

// ---- construction ------------------------------------------------------------------------------

TEST(ClientUuid, MadeWhenMissingOrEmptyKeptOtherwise) {
  const WCHAR* key = u"SOFTWARE\\Vemto Networks\\Lithweave";
  struct Case {
    const char* what;
    const WCHAR* stored;  // null: no value
    bool made;
  } cases[] = {{"missing", nullptr, true}, {"empty", u"", true}, {"present, another form", u"my-own-id", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vemto_platform::TestRoot root;
    URecordingLog log;
    if (c.stored) {
      ASSERT_EQ(0, AddRegistryStringValueW(HKEY_CURRENT_USER, key, u"UUID", c.stored));
    }
    UAutoRefPtr<ZephClientCoreBase> core(new ZephClientCoreBase(client_params_t()));
    client_params_t p = core->getParams();
    std::string uuid = Text(p.clientUUID);
    EXPECT_EQ(uuid, Text(p.clientId));
    if (c.made) {
      const DWORD pid = GetCurrentProcessId();
      char prefix[64];
      snprintf(prefix, sizeof prefix, "3736:3534:%x:%x:", pid & 0xFFFF, pid >> 16);
      EXPECT_EQ(0u, uuid.find(prefix)) << uuid;
      EXPECT_TRUE(std::regex_match(uuid, std::regex("3736:3534:[0-9a-f]+:[0-9a-f]+:[0-9a-f]+:[0-9a-f]+:0:0"))) << uuid;
      EXPECT_EQ(uuid, Text(SGetRegistryAsString(HKEY_CURRENT_USER, key, u"UUID")));  // written back
    } else {
      EXPECT_EQ("my-own-id", uuid);
    }
  }
}

// ---- the worker --------------------------------------------------------------------------------

TEST_F(ClientCoreTest, QueueTakesOneMoreThanItsLimitThenRefuses) {
  Hold hold = HoldWorker();
  clientAPI::ZephClientCoreBase::msg_reset_t reset;
  for (size_t i = 0; i < ZephClientCoreBase::kQueueLimit; ++i) core().postMessage(reset);
  core().postMessage(reset);  // 1000 wait: accepted
  Outcome full = Thrown([&] { core().postMessage(reset); });
  EXPECT_EQ(-1, full.code);
  EXPECT_EQ("EXCEPTION - message queue is full", full.text);
  std::packaged_task<void()> refused([] {});
  std::future<void> refusedDone = refused.get_future();
  EXPECT_EQ(-1, Thrown([&] { core().execute(refused); }).code);
  hold.Release();
  // The worker drains the queue: room comes back, and a message posted then runs.
  std::future<void> after;
  while (Thrown([&] { after = OnWorker([] {}); }).code != 0) Sleep(1);
  after.get();
  EXPECT_EQ(state::logged_out, session().getState());
}

TEST_F(ClientCoreTest, WindowMessagesAreDispatchedBeforeEachQueuedMessage) {
  static std::mutex lock;
  static std::vector<std::string> order;
  order.clear();
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpszClassName = u"VemtoClientTestWindow";
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER) {
      std::lock_guard<std::mutex> guard(lock);
      order.push_back("window " + std::to_string(w));
      return 0;
    }
    if (m == WM_USER + 1) return static_cast<LRESULT>(w) + 1;
    return DefWindowProcW(h, m, w, l);
  };
  ASSERT_NE(0, RegisterClassExW(&wc));
  HWND window = nullptr;
  OnWorker([&] {
    window = CreateWindowExW(0, wc.lpszClassName, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  }).get();
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(core().workerThreadId(), GetWindowThreadProcessId(window, nullptr));

  Hold hold = HoldWorker();
  PostMessageW(window, WM_USER, 1, 0);
  auto first = OnWorker([] {
    std::lock_guard<std::mutex> guard(lock);
    order.push_back("message 1");
  });
  PostMessageW(window, WM_USER, 2, 0);  // waits behind message 1 in its own queue, not the core's
  auto second = OnWorker([] {
    std::lock_guard<std::mutex> guard(lock);
    order.push_back("message 2");
  });
  hold.Release();
  second.get();
  EXPECT_EQ((std::vector<std::string>{"window 1", "window 2", "message 1", "message 2"}), order);
  // A message sent from here is answered while the worker is idle.
  EXPECT_EQ(42, SendMessageW(window, WM_USER + 1, 41, 0));
  OnWorker([&] { DestroyWindow(window); }).get();
  EXPECT_TRUE(UnregisterClassW(wc.lpszClassName, nullptr));
}

TEST(ClientCoreTimers, TimerOnTheWorkersWindowFiresOnlyWhileItPumps) {
  static std::atomic<int> ticks{0};
  ticks = 0;
  vemto_platform::TestRoot root;
  URecordingLog log;
  vemto_platform::ManualClock clock;  // before the core: its worker's waits run on it
  ZephClientCoreBase::timings_t t;
  t.idleWaitMs = 20;
  UAutoRefPtr<ZephClientCoreBase> core(new ZephClientCoreBase(client_params_t(), t));
  auto onWorker = [&](std::function<void()> f) {
    std::packaged_task<void()> task(std::move(f));
    auto done = task.get_future();
    core->execute(task);
    return done;
  };
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpszClassName = u"VemtoClientTimerWindow";
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_TIMER) ++ticks;
    return DefWindowProcW(h, m, w, l);
  };
  ASSERT_NE(0, RegisterClassExW(&wc));
  HWND window = nullptr;
  std::promise<void> release;
  std::promise<void> entered;
  auto held = onWorker([&] {
    window = CreateWindowExW(0, wc.lpszClassName, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    SetTimer(window, 1, 100, nullptr);
    entered.set_value();
    release.get_future().wait();  // blocked elsewhere: periods pass unserved
  });
  entered.get_future().wait();
  clock.AdvanceMs(1000);
  EXPECT_EQ(0, ticks.load());
  release.set_value();
  held.get();
  onWorker([] {}).get();     // the worker has pumped before taking this
  EXPECT_EQ(1, ticks.load());  // ten periods, one WM_TIMER
  clock.AdvanceMs(100);        // due again: the idle worker wakes for it
  while (ticks < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // real time: the clock stands
  onWorker([] {}).get();
  EXPECT_EQ(2, ticks.load());
  onWorker([&] { DestroyWindow(window); }).get();
  EXPECT_TRUE(UnregisterClassW(wc.lpszClassName, nullptr));
  core.reset();
}

TEST_F(ClientCoreTest, FailingHandlersPutTheSessionInErrorWithTheirCode) {
  // No gateway configured: the connect's ping fails, and the session takes its code.
  Outcome connect = Wait(core(), session().connectAsync());
  EXPECT_EQ(kNoServer, connect.code);
  EXPECT_EQ("EXCEPTION - operation failed", connect.text);
  EXPECT_EQ(state::error, session().getState());
  EXPECT_EQ(kNoServer, session().getErrorCode());
  EXPECT_TRUE(log_.contains("EXCEPTION caught: vemto::clientAPI::ZephClientCoreBase::workerThreadFuncException"));

  // An execute message whose task has no state fails with the standard error: code -1.
  Wait(core(), session().resetAsync());
  ASSERT_EQ(state::logged_out, session().getState());
  std::packaged_task<void()> empty;
  core().execute(empty);
  OnWorker([] {}).get();
  EXPECT_EQ(state::error, session().getState());
  EXPECT_EQ(-1, session().getErrorCode());

  // The worker goes on after a failure.
  EXPECT_EQ(0, Wait(core(), session().resetAsync()).code);
  EXPECT_EQ(state::logged_out, session().getState());
  EXPECT_EQ(0, session().getErrorCode());
}

TEST_F(ClientCoreTest, DestructorWaitsForTheRunningHandlerAndBreaksQueuedPromises) {
  std::atomic<bool> handlerEnded{false};
  std::promise<void> entered;
  ZephClientCoreBase* raw = core_.get();
  auto running = OnWorker([&, raw] {
    entered.set_value();
    while (raw->processEvents()) Sleep(1);  // runs until the core is stopping
    Sleep(20);
    handlerEnded = true;
  });
  entered.get_future().wait();
  auto queued1 = OnWorker([] { ADD_FAILURE() << "ran after the stop"; });
  auto queued2 = OnWorker([] { ADD_FAILURE() << "ran after the stop"; });
  // An operation whose message never runs: its wait ends with the core instead of outliving it.
  auto connect = session().connectAsync();
  core_.reset();  // the last reference: the core goes now
  EXPECT_TRUE(handlerEnded);
  running.get();
  try {
    connect->get();
    ADD_FAILURE() << "a dropped connect completed";
  } catch (const UException& e) {
    EXPECT_EQ(clientAPI::kResultCancelled, e.getErrorCode());
  }
  for (auto* f : {&queued1, &queued2}) {
    try {
      f->get();
      ADD_FAILURE() << "a dropped message completed";
    } catch (const std::future_error& e) {
      EXPECT_EQ(std::future_errc::broken_promise, e.code());
    }
  }
}

// ---- the session's operations ------------------------------------------------------------------

TEST_F(ClientCoreTest, BusyAndWrongStateRefusals) {
  Hold hold = HoldWorker();
  auto connect = session().connectAsync();  // waits behind the held task
  for (auto op : std::vector<std::function<void()>>{[&] { session().disconnectAsync(); },
                                                    [&] { session().logoutAsync(); },
                                                    [&] { session().resetAsync(); },
                                                    [&] { session().getDefaultNAResourceIdAsync(); }}) {
    Outcome busy = Thrown(op);
    EXPECT_EQ(clientAPI::kResultBusy, busy.code);
    EXPECT_EQ("EXCEPTION - busy", busy.text);
  }
  hold.Release();
  EXPECT_EQ(kNoServer, Wait(core(), connect).code);

  // Once the previous future is ready the next operation is accepted; connect wants 1 or 7.
  SetStateOnWorker(state::connected, 0);
  Outcome wrong = Thrown([&] { session().connectAsync(); });
  EXPECT_EQ(clientAPI::kResultWrongState, wrong.code);
  EXPECT_EQ("EXCEPTION - wrong state, connected", wrong.text);
  EXPECT_FALSE(session().isBusy());
  SetStateOnWorker(state::disconnected, 0);
  auto accepted = session().connectAsync();
  EXPECT_EQ(kNoServer, Wait(core(), accepted).code);
}

TEST_F(ClientCoreTest, DisconnectWhenLoggedOutCompletesWhileItsMessageStillWaits) {
  Hold hold = HoldWorker();
  auto disconnect = session().disconnectAsync();
  EXPECT_EQ(0, Wait(core(), disconnect).code);
  EXPECT_FALSE(session().isBusy());
  hold.Release();
}

TEST_F(ClientCoreTest, ResetToleratesTheErrorStateForAWhile) {
  // The tolerance is a count of state checks a poll period apart: on the test clock, it runs
  // out only as far as the test moves time, never because the worker was slow to be scheduled.
  core_.reset();
  vemto_platform::ManualClock clock;  // before the core: its waits run on it
  Make(20);
  // Waits for the future while moving the clock on a poll period at a time; `movedMs` is how
  // far the clock went.
  auto waitMovingTheClock = [&](const UAutoRefPtr<cancellable_future<void>>& future, ULONGLONG& movedMs) {
    auto outcome = std::async(std::launch::async, [&] { return Wait(core(), future); });
    movedMs = 0;
    while (outcome.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      clock.AdvanceMs(2);
      movedMs += 2;
    }
    return outcome.get();
  };

  SetStateOnWorker(state::error, 77);
  // Handled by the worker: the reset's state ends the wait. Time stands until the worker has
  // taken the reset (the next message behind it has run), so the tolerance cannot run out first.
  auto first = session().resetAsync();
  OnWorker([] {}).get();
  EXPECT_EQ(state::logged_out, session().getState());
  ULONGLONG moved = 0;
  EXPECT_EQ(0, waitMovingTheClock(first, moved).code);
  EXPECT_EQ(state::logged_out, session().getState());

  // Held away from the worker, the error state outlasts the tolerance: the wait fails with
  // the session's code, and not before the twenty checks' periods have passed.
  SetStateOnWorker(state::error, 77);
  Hold hold = HoldWorker();
  Outcome reset = waitMovingTheClock(session().resetAsync(), moved);
  EXPECT_EQ(77, reset.code);
  EXPECT_EQ("EXCEPTION - operation failed", reset.text);
  EXPECT_GE(moved, 20u * 2u);
  hold.Release();
  hold.done.get();
  core_.reset();  // before the clock goes
}

TEST_F(ClientCoreTest, CancellationReachesTheWorkerAndEndsOnlyItsOwnOperation) {
  // The worker's running work sees the session's flag once the caller cancels the future.
  std::atomic<bool> sawCancel{false};
  auto watching = OnWorker([&] {
    while (!session().m_cancel.load()) Sleep(1);
    sawCancel = true;
  });
  auto connect = session().connectAsync();  // queued behind the watcher
  Outcome cancelled = Wait(core(), connect, /*cancel=*/true);
  EXPECT_EQ(clientAPI::kResultCancelled, cancelled.code);
  EXPECT_EQ("EXCEPTION - operation cancelled", cancelled.text);
  EXPECT_TRUE(sawCancel);
  watching.get();

  // The next operation starts without the old cancellation: its failure is its own.
  EXPECT_EQ(0, Wait(core(), session().resetAsync()).code);
  EXPECT_FALSE(session().m_cancel.load());
  Outcome next = Wait(core(), session().connectAsync());
  EXPECT_EQ(kNoServer, next.code);
  EXPECT_EQ("EXCEPTION - operation failed", next.text);
}

TEST_F(ClientCoreTest, SetStateFiresOnlyOnAChange) {
  std::vector<std::string> fired;
  session().m_onConnected = [&] { fired.push_back("connected"); };
  session().m_onDisconnected = [&] { fired.push_back("disconnected"); };
  session().m_onError = [&] { fired.push_back("error"); };
  SetStateOnWorker(state::connected, 0);
  SetStateOnWorker(state::error, 5);
  SetStateOnWorker(state::error, 6);  // the same state: nothing changes, not even the code
  EXPECT_EQ(5, session().getErrorCode());
  SetStateOnWorker(state::connecting, 0);
  SetStateOnWorker(state::disconnected, 0);
  EXPECT_EQ((std::vector<std::string>{"connected", "error", "disconnected"}), fired);
  EXPECT_TRUE(log_.contains("state change request error -> error"));
  EXPECT_TRUE(log_.contains("state changed, new state = disconnected"));
}

TEST_F(ClientCoreTest, DefaultResourceOperationReportsItsWorkThroughTheFuture) {
  auto future = session().getDefaultNAResourceIdAsync();
  Outcome o = Wait(core(), future);
  EXPECT_NE(0, o.code);  // no gateway to ask
  EXPECT_EQ("EXCEPTION - GetLumbrixFavList() failed", o.text);
  EXPECT_EQ(state::logged_out, session().getState());  // not the worker's work: the state stays
  EXPECT_TRUE(future->isReady());
}

TEST_F(ClientCoreTest, ProcessEventsWithoutFuture) {
  std::atomic<bool> no{false};
  UAutoRefPtr<cancellable_future<void>> none;
  EXPECT_EQ(-1, Thrown([&] { core().processEvents(none, no, false); }).code);  // "pointer is NULL"
  EXPECT_TRUE(core().processEvents());
}

}  // namespace
