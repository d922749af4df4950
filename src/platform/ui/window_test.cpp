/*
 * Tests for the window, message and timer layer, all driven through one registered class whose
 * procedure, TestProc, records every message it gets in g_seen along with the thread that ran it.
 * WindowTest registers that class and resets the shared recording and hooks in SetUp. TearDown
 * destroys what is left of this thread's windows, empties its queue and unregisters the class,
 * which fails while any window of the class still exists. Tests that need a window on another
 * thread use Owner, which runs code on its own thread only when asked, so each test decides
 * exactly when the owner retrieves messages. The timer tests move time by hand with ManualClock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/windows.h"

namespace {

// What the test window procedure saw, from every thread.
struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  // The thread that ran the procedure, checked in cross-thread sends to prove the owner ran it.
  DWORD tid;
};
// Guards g_seen, because Owner, sender and pump threads all run TestProc alongside the test
// thread.
std::mutex g_seenLock;
std::vector<Seen> g_seen;
// Answers of the test procedure, by message (default: DefWindowProcW).
std::atomic<LRESULT> g_createAnswer{0};
// TRUE lets creation go on; FALSE makes CreateWindowExW send only WM_NCDESTROY and return null.
std::atomic<LRESULT> g_ncCreateAnswer{TRUE};
// Run inside the procedure for one message number, when set.
std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> g_hook;
// g_hook answers in place of the defaults only when the message equals this number; SetUp clears
// both.
UINT g_hookMessage = 0;

// Records first and answers second, so every message is logged even when the hook or the default
// procedure destroys the window.
LRESULT CALLBACK TestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  {
    std::lock_guard<std::mutex> guard(g_seenLock);
    g_seen.push_back({hwnd, message, wParam, lParam, GetCurrentThreadId()});
  }
  if (g_hook && message == g_hookMessage) return g_hook(hwnd, message, wParam, lParam);
  if (message == WM_NCCREATE) return g_ncCreateAnswer;
  if (message == WM_CREATE) return g_createAnswer;
  // For example, sending WM_USER with wParam 21 answers 42, and the reply of 11 in the nested-send
  // test answers 22.
  if (message >= WM_USER) return static_cast<LRESULT>(wParam) * 2;  // a recognisable answer
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Copies under the lock, in recording order, the messages of one handle, including those seen
// after it was destroyed.
std::vector<UINT> SeenMessages(HWND hwnd) {
  std::lock_guard<std::mutex> guard(g_seenLock);
  std::vector<UINT> out;
  for (const auto& s : g_seen)
    if (s.hwnd == hwnd) out.push_back(s.message);
  return out;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::u16string name = u"VemtoTestWindow";
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = TestProc;
    wc.lpszClassName = name.c_str();
    // Failing here ends the test; a window of the class left over from an earlier test would make
    // TearDown's unregister fail, and this one would then fail with it.
    atom_ = RegisterClassExW(&wc);
    ASSERT_NE(0, atom_) << GetLastError();
    std::lock_guard<std::mutex> guard(g_seenLock);
    g_seen.clear();
    g_createAnswer = 0;
    g_ncCreateAnswer = TRUE;
    g_hook = nullptr;
    g_hookMessage = 0;
  }
  void TearDown() override {
    // Only this thread's windows: DestroyWindow refuses others with ERROR_ACCESS_DENIED, and an
    // Owner destroys its own window. IsWindow skips handles that are already destroyed.
    for (HWND h : made_)
      if (IsWindow(h) && GetWindowThreadProcessId(h, nullptr) == GetCurrentThreadId()) DestroyWindow(h);
    MSG msg;
    // Empties everything still queued, a WM_QUIT included, so the next test on this thread starts
    // empty.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    EXPECT_TRUE(UnregisterClassW(u"VemtoTestWindow", nullptr)) << GetLastError();
    // Puts back the limit that the quota test lowers to 3.
    vemto_platform::SetPostedMessageLimit(10000);
  }
  // The default HWND_MESSAGE parent gives a message-only window that is kept out of the top-level
  // list; passing nullptr gives a top-level window.
  HWND Make(HWND parent = HWND_MESSAGE, LPVOID param = nullptr) {
    HWND h = CreateWindowExW(0, u"VemtoTestWindow", u"test", 0, 0, 0, 0, 0, parent, nullptr, nullptr, param);
    if (h) made_.push_back(h);
    return h;
  }

  ATOM atom_ = 0;
  std::vector<HWND> made_;
};

// ---- classes and registered messages ---------------------------------------------------------

TEST_F(WindowTest, ClassRegistrationAndLookup) {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = TestProc;
  // FoldCase maps this onto the same key as SetUp's name, so registration fails with
  // ERROR_CLASS_ALREADY_EXISTS before any atom is taken.
  wc.lpszClassName = u"vemtotestwindow";  // names ignore case
  EXPECT_EQ(0, RegisterClassExW(&wc));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS), GetLastError());

  struct Bad {
    const char* what;
    UINT cbSize;
    WNDPROC proc;
    LPCWSTR name;
  } bad[] = {{"size", sizeof wc - 1, TestProc, u"X1"}, {"no procedure", sizeof wc, nullptr, u"X2"},
             {"empty name", sizeof wc, TestProc, u""}, {"no name", sizeof wc, TestProc, nullptr}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    WNDCLASSEXW w = {};
    w.cbSize = b.cbSize;
    w.lpfnWndProc = b.proc;
    w.lpszClassName = b.name;
    EXPECT_EQ(0, RegisterClassExW(&w));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }

  // MAKEINTATOM gives a pointer value of at most 0xFFFF, so FindClass searches the classes for the
  // atom instead of folding a name.
  HWND byAtom = CreateWindowExW(0, MAKEINTATOM(atom_), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, byAtom);
  made_.push_back(byAtom);
  EXPECT_EQ(nullptr, CreateWindowExW(0, u"NoSuchClass", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS), GetLastError());

  // A class with windows stays; without them it goes.
  EXPECT_FALSE(UnregisterClassW(u"VEMTOTESTWINDOW", nullptr));
  // The upper-case name folds to the registered class, which still counts one window, byAtom.
  EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS), GetLastError());
  EXPECT_FALSE(UnregisterClassW(u"NoSuchClass", nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST), GetLastError());
  // Unregister lowers the class's window count back to 0, so TearDown's unregister can succeed.
  ASSERT_TRUE(DestroyWindow(byAtom));
}

TEST(RegisterWindowMessage, SameNameSameNumberInItsRange) {
  UINT a = RegisterWindowMessageW(u"VemtoTestMessage");
  // AtomOf counts up from 0xC000 and returns 0 once it wraps, so every registered message falls in
  // this range, shared with the class atoms.
  ASSERT_GE(a, 0xC000u);
  ASSERT_LE(a, 0xFFFFu);
  EXPECT_EQ(a, RegisterWindowMessageW(u"VEMTOtestMESSAGE"));
  // The narrow version converts from UTF-8 and then takes the same folded lookup.
  EXPECT_EQ(a, RegisterWindowMessageA("vemtotestmessage"));
  EXPECT_NE(a, RegisterWindowMessageA("VemtoOtherTestMessage"));
  // An empty string is refused before the table is touched.
  EXPECT_EQ(0u, RegisterWindowMessageW(u""));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(0u, RegisterWindowMessageA(nullptr));
}

// ---- creation and destruction ----------------------------------------------------------------

TEST_F(WindowTest, CreateAndDestroyRunTheProcedureInOrder) {
  int param = 7;
  bool validDuringCreate = false;
  LPVOID createParams = nullptr;
  g_hookMessage = WM_CREATE;
  g_hook = [&](HWND h, UINT, WPARAM, LPARAM l) -> LRESULT {
    // The handle goes into the window table before WM_NCCREATE is sent, so IsWindow already holds
    // during WM_CREATE.
    validDuringCreate = IsWindow(h) != FALSE;
    // lpCreateParams carries the lpParam given to CreateWindowExW, here &param.
    createParams = reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams;
    return 0;
  };
  HWND parent = Make(nullptr, &param);
  ASSERT_NE(nullptr, parent);
  EXPECT_TRUE(validDuringCreate);
  EXPECT_EQ(&param, createParams);
  g_hook = nullptr;
  HWND child = Make(parent);
  ASSERT_NE(nullptr, child);
  // Creating the child sends nothing to its parent.
  EXPECT_EQ((std::vector<UINT>{WM_NCCREATE, WM_CREATE}), SeenMessages(parent));

  // DestroyWindow sends WM_DESTROY, then destroys, one by one, the queue's windows whose parent is
  // this one, then sends WM_NCDESTROY and unregisters. That gives the order checked below.
  ASSERT_TRUE(DestroyWindow(parent));
  // The child goes with its parent, between the parent's WM_DESTROY and WM_NCDESTROY.
  std::vector<std::pair<HWND, UINT>> order;
  {
    std::lock_guard<std::mutex> guard(g_seenLock);
    for (const auto& s : g_seen)
      if (s.message == WM_DESTROY || s.message == WM_NCDESTROY) order.push_back({s.hwnd, s.message});
  }
  EXPECT_EQ((std::vector<std::pair<HWND, UINT>>{
                {parent, WM_DESTROY}, {child, WM_DESTROY}, {child, WM_NCDESTROY}, {parent, WM_NCDESTROY}}),
            order);
  EXPECT_FALSE(IsWindow(parent));
  EXPECT_FALSE(IsWindow(child));
  // The handle has left the table, so WindowForCall fails with ERROR_INVALID_WINDOW_HANDLE.
  EXPECT_FALSE(DestroyWindow(parent));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());

  // The default procedure closes a window by destroying it.
  HWND closed = Make();
  ASSERT_NE(nullptr, closed);
  // TestProc passes WM_CLOSE to DefWindowProcW, which destroys the window and answers 0.
  EXPECT_EQ(0, SendMessageW(closed, WM_CLOSE, 0, 0));
  EXPECT_FALSE(IsWindow(closed));
}

TEST_F(WindowTest, RefusedCreationLeavesNoWindow) {
  struct Case {
    const char* what;
    LRESULT ncCreate;
    LRESULT create;
    std::vector<UINT> messages;
  } cases[] = {
      {"WM_NCCREATE false", FALSE, 0, {WM_NCCREATE, WM_NCDESTROY}},
      {"WM_CREATE -1", TRUE, -1, {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> guard(g_seenLock);
      g_seen.clear();
    }
    g_ncCreateAnswer = c.ncCreate;
    g_createAnswer = c.create;
    EXPECT_EQ(nullptr, Make());
    std::vector<UINT> messages;
    HWND seenHwnd = nullptr;
    {
      std::lock_guard<std::mutex> guard(g_seenLock);
      for (const auto& s : g_seen) messages.push_back(s.message);
      // The first record carries the handle that was handed out before the refusal; IsWindow then
      // shows that it was taken out again.
      if (!g_seen.empty()) seenHwnd = g_seen.front().hwnd;
    }
    EXPECT_EQ(c.messages, messages);
    EXPECT_FALSE(IsWindow(seenHwnd));
  }
}

TEST_F(WindowTest, OnlyTheOwnerThreadDestroysOrDispatches) {
  HWND h = Make();
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(GetCurrentThreadId(), GetWindowThreadProcessId(h, nullptr));
  std::thread other([&] {
    // Every call here fails in WindowForCall with own set, because the window's tid is not this
    // thread's.
    EXPECT_FALSE(DestroyWindow(h));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    MSG msg{h, WM_USER, 1, 0, 0, {0, 0}};
    EXPECT_EQ(0, DispatchMessageW(&msg));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_EQ(0u, SetTimer(h, 1, 100, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    // A parent owned by another thread is refused before any window is made.
    EXPECT_EQ(nullptr, CreateWindowExW(0, u"VemtoTestWindow", nullptr, 0, 0, 0, 0, 0, h, nullptr, nullptr, nullptr));
  });
  other.join();
  EXPECT_TRUE(IsWindow(h));
  // None of the other thread's attempts reached the procedure.
  EXPECT_TRUE(SeenMessages(h) == (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));
}

TEST_F(WindowTest, WindowLongs) {
  HWND h = Make();
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0, GetWindowLongPtrW(h, GWLP_USERDATA));
  // The set call returns the old value, so the first set gives 0 and the second gives 42.
  EXPECT_EQ(0, SetWindowLongPtrW(h, GWLP_USERDATA, 42));
  EXPECT_EQ(42, SetWindowLongPtrW(h, GWLP_USERDATA, 43));
  EXPECT_EQ(43, GetWindowLongPtrW(h, GWLP_USERDATA));
  EXPECT_EQ(reinterpret_cast<LONG_PTR>(&TestProc), GetWindowLongPtrW(h, GWLP_WNDPROC));
  // Only GWLP_USERDATA and GWLP_WNDPROC are known; any other index fails with ERROR_INVALID_INDEX.
  EXPECT_EQ(0, GetWindowLongPtrW(h, 8));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_INDEX), GetLastError());
  // A replaced procedure gets the messages from then on.
  static std::atomic<int> replacedCalls{0};
  replacedCalls = 0;
  WNDPROC replaced = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return ++replacedCalls; };
  EXPECT_EQ(reinterpret_cast<LONG_PTR>(&TestProc), SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(replaced)));
  // The replacement answers with its call count, here 1, and not TestProc's doubled wParam.
  EXPECT_EQ(1, SendMessageW(h, WM_USER, 5, 0));
  // Puts TestProc back, so that destroying the window in TearDown goes through the recording
  // procedure again.
  SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TestProc));
}

// ---- posting and retrieving ------------------------------------------------------------------

TEST_F(WindowTest, PostedMessagesComeInOrderThroughTheFilters) {
  HWND a = Make();
  HWND b = Make();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(PostMessageW(a, WM_USER + 1, 1, 0));
  ASSERT_TRUE(PostMessageW(b, WM_USER + 2, 2, 0));
  ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 3, 3, 0));  // a thread message
  ASSERT_TRUE(PostMessageW(a, WM_APP, 4, 0));
  PostQuitMessage(9);  // after everything posted
  MSG msg;
  // PM_NOREMOVE leaves b's message queued; the filter skips a's earlier one.
  ASSERT_TRUE(PeekMessageW(&msg, b, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(static_cast<UINT>(WM_USER + 2), msg.message);
  // The handle and range filters take wParam 4 ahead of a's earlier WM_USER + 1, which stays
  // queued.
  ASSERT_TRUE(PeekMessageW(&msg, a, WM_APP, WM_APP, PM_REMOVE));
  EXPECT_EQ(4u, msg.wParam);
  // The -1 handle filter accepts only messages with no window, as HwndAccepts does for timers.
  ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));  // thread messages only
  EXPECT_EQ(3u, msg.wParam);
  EXPECT_EQ(nullptr, msg.hwnd);
  std::vector<WPARAM> order;
  // GetMessageW returns 0 on WM_QUIT, so the loop stops after the two remaining messages.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    order.push_back(msg.wParam);
    EXPECT_EQ(static_cast<LRESULT>(msg.wParam) * 2, DispatchMessageW(&msg));
  }
  EXPECT_EQ((std::vector<WPARAM>{1, 2}), order);
  EXPECT_EQ(static_cast<UINT>(WM_QUIT), msg.message);
  EXPECT_EQ(9u, msg.wParam);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  // A filter naming no live window fails with -1.
  EXPECT_EQ(-1, GetMessageW(&msg, reinterpret_cast<HWND>(0x4), 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, 0x00020000 /* PM_QS_INPUT */ | PM_REMOVE));
  EXPECT_FALSE(TranslateMessage(&msg));
}

TEST_F(WindowTest, PostedQueueLimitRefusesWithQuotaError) {
  HWND h = Make();
  ASSERT_NE(nullptr, h);
  // The limit covers window and thread messages alike: PostThreadMessageW is refused below as
  // well.
  vemto_platform::SetPostedMessageLimit(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PostMessageW(h, WM_USER, i, 0));
  EXPECT_FALSE(PostMessageW(h, WM_USER, 3, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA), GetLastError());
  EXPECT_FALSE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 3, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA), GetLastError());
  MSG msg;
  // Taking one message frees room for one more post.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(PostMessageW(h, WM_USER, 4, 0));
}

TEST(ThreadMessages, OnlyThreadsWithAQueueTakeThem) {
  std::atomic<DWORD> tid{0};
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  MSG got{};
  std::thread t([&] {
    tid = GetCurrentThreadId();
    SetEvent(ready);
    WaitForSingleObject(go, INFINITE);
    MSG msg;
    // Before this call the thread has no queue, so the first post fails with
    // ERROR_INVALID_THREAD_ID.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    SetEvent(ready);
    GetMessageW(&got, nullptr, 0, 0);
  });
  WaitForSingleObject(ready, INFINITE);
  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 1, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_THREAD_ID), GetLastError());
  // ready is a manual-reset event, so it is cleared before the second handshake.
  ResetEvent(ready);
  SetEvent(go);
  WaitForSingleObject(ready, INFINITE);
  EXPECT_TRUE(PostThreadMessageW(tid, WM_USER, 2, 7));
  t.join();
  EXPECT_EQ(static_cast<UINT>(WM_USER), got.message);
  EXPECT_EQ(2u, got.wParam);
  EXPECT_EQ(7, got.lParam);
  // The thread ended and its queue with it, so the id is unknown again.
  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 3, 0));  // its queue ended with it
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_THREAD_ID), GetLastError());
  CloseHandle(ready);
  CloseHandle(go);
}

// ---- sending across threads ------------------------------------------------------------------

// A thread that owns one test window and serves it only when told to.
class Owner {
 public:
  // Waits until Run has created the window and published hwnd_ under lock_.
  Owner() : thread_([this] { Run(); }) {
    std::unique_lock<std::mutex> guard(lock_);
    cv_.wait(guard, [&] { return hwnd_ != nullptr; });
  }
  ~Owner() {
    // The quit is posted on the owner thread; Run sees it after the job and leaves its loop.
    Do([] { PostQuitMessage(0); });
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  // Runs f on the owner thread and waits for it (through a flag, not a window message).
  void Do(std::function<void()> f) {
    std::unique_lock<std::mutex> guard(lock_);
    job_ = std::move(f);
    cv_.notify_all();
    // Returns only after Run clears job_, so anything f captures by reference outlives it.
    cv_.wait(guard, [&] { return !job_; });
  }

 private:
  void Run() {
    // Created on this thread, so this thread owns the window and only it can destroy it or run its
    // messages.
    HWND h = CreateWindowExW(0, u"VemtoTestWindow", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    std::unique_lock<std::mutex> guard(lock_);
    hwnd_ = h;
    cv_.notify_all();
    for (;;) {
      cv_.wait(guard, [&] { return static_cast<bool>(job_); });
      // The job runs without lock_, since it may block for a long time in a message wait or
      // retrieval.
      guard.unlock();
      job_();
      bool quit = false;
      MSG msg;
      // Peeks only at WM_QUIT without removing it; only the destructor's job posts one.
      if (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) quit = msg.message == WM_QUIT;
      guard.lock();
      job_ = nullptr;
      cv_.notify_all();
      if (quit) break;
    }
    guard.unlock();
    // A test may already have destroyed the window, as DestroyedWindowDropsWhatWaitsForIt does.
    if (IsWindow(h)) DestroyWindow(h);
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::function<void()> job_;
  HWND hwnd_ = nullptr;
  // Declared last, so the lock, condition variable and fields exist before the thread starts
  // running Run.
  std::thread thread_;
};

TEST_F(WindowTest, CrossThreadSendWaitsForTheOwnerToPump) {
  Owner owner;
  std::atomic<LRESULT> answer{-1};
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    // Blocks until the owner's thread retrieves messages and runs the send.
    answer = SendMessageW(owner.hwnd(), WM_USER, 21, 0);
    returned = true;
  });
  DWORD waited = 0;
  bool seenBeforePump = true;
  owner.Do([&] {
    // The sent message waits in the queue and wakes a message wait, but runs only when the
    // owner retrieves messages.
    waited = MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_SENDMESSAGE);
    // Wakes from the wait before the procedure has run WM_USER; the message is handled only by the
    // peek below.
    seenBeforePump = !SeenMessages(owner.hwnd()).empty() && SeenMessages(owner.hwnd()).back() == WM_USER;
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // runs it; nothing posted to return
  });
  EXPECT_EQ(WAIT_OBJECT_0, waited);
  EXPECT_FALSE(seenBeforePump);
  sender.join();
  EXPECT_TRUE(returned);
  // TestProc doubles wParam 21.
  EXPECT_EQ(42, answer);
  std::lock_guard<std::mutex> guard(g_seenLock);
  ASSERT_FALSE(g_seen.empty());
  EXPECT_EQ(static_cast<UINT>(WM_USER), g_seen.back().message);
  EXPECT_EQ(GetWindowThreadProcessId(owner.hwnd(), nullptr), g_seen.back().tid);  // run on the owner
}

TEST_F(WindowTest, OwnerBlockedInItsOwnSendStillAnswers) {
  HWND mine = Make();
  ASSERT_NE(nullptr, mine);
  Owner owner;
  // The owner's procedure, on WM_USER + 5, sends back to this thread's window, while this thread
  // is itself blocked sending WM_USER + 5 to the owner.
  g_hookMessage = WM_USER + 5;
  // Runs on the owner thread for WM_USER + 5 and sends 11 to this thread's window, which answers
  // 22; adding 1 gives 23.
  g_hook = [&](HWND, UINT, WPARAM w, LPARAM) -> LRESULT { return SendMessageW(mine, WM_USER + 6, w + 1, 0) + 1; };
  // Do is called from a helper thread, because the main thread is about to block in its own send.
  std::thread pump([&] {
    owner.Do([] {
      MSG msg;
      GetMessageW(&msg, nullptr, 0, 0);  // runs the sent message, then takes the posted one
    });
  });
  // While blocked, this thread must still serve the nested send to mine, or neither thread could
  // go on.
  LRESULT r = SendMessageW(owner.hwnd(), WM_USER + 5, 10, 0);
  EXPECT_EQ((10 + 1) * 2 + 1, r);
  // Lets the owner's GetMessageW return, so the job, the Do call and the pump thread can all end.
  PostMessageW(owner.hwnd(), WM_USER, 0, 0);
  pump.join();
  g_hook = nullptr;
  auto messages = SeenMessages(mine);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(static_cast<UINT>(WM_USER + 6), messages.back());
}

TEST_F(WindowTest, DestroyedWindowDropsWhatWaitsForIt) {
  HWND kept = Make();
  Owner owner;
  HWND target = owner.hwnd();
  ASSERT_TRUE(kept && target);
  // Five posted messages, a timer and, below, a pending send all wait for the target.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(PostMessageW(target, WM_USER, i, 0));
  // SetTimer takes only windows of the calling thread, so it is set on the owner.
  owner.Do([&] { EXPECT_NE(0u, SetTimer(target, 3, USER_TIMER_MINIMUM, nullptr)); });
  std::atomic<LRESULT> answer{-1};
  std::thread sender([&] { answer = SendMessageW(target, WM_USER, 50, 0); });
  owner.Do([&] {
    // Returns once the send is queued, so it is sure to be pending when the window goes.
    EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_SENDMESSAGE));
    // Unregister drops the posted messages and the timer and releases the pending send with 0.
    EXPECT_TRUE(DestroyWindow(target));
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // posted messages and the timer went too
    EXPECT_FALSE(KillTimer(target, 3));
  });
  sender.join();
  EXPECT_EQ(0, answer);  // released unanswered
  EXPECT_FALSE(PostMessageW(target, WM_USER, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
  // A send to a destroyed handle answers 0.
  EXPECT_EQ(0, SendMessageW(target, WM_USER, 1, 0));
  // Only creation and destruction messages, all below WM_USER, reached the procedure.
  for (UINT m : SeenMessages(target)) EXPECT_TRUE(m < WM_USER) << m;  // none of them ran
  EXPECT_TRUE(IsWindow(kept));
}

TEST_F(WindowTest, EndedThreadTakesItsWindowsAndReleasesSenders) {
  std::atomic<HWND> h{nullptr};
  std::thread t([&] {
    h = CreateWindowExW(0, u"VemtoTestWindow", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    // Sixty seconds, so the timer never comes due during the test.
    SetTimer(h, 1, 60000, nullptr);
    PostMessageW(h, WM_USER, 1, 0);
    // Ends as soon as a send is queued, without serving it.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_SENDMESSAGE);
  });
  while (!h) std::this_thread::yield();
  // Blocks until the thread ends; its windows are then unregistered and this send is released with
  // 0.
  LRESULT answer = SendMessageW(h, WM_USER, 9, 0);
  t.join();
  EXPECT_EQ(0, answer);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(PostMessageW(h, WM_USER, 0, 0));
  // Unregistering at the thread's end calls no procedure, so WM_DESTROY and WM_NCDESTROY never
  // ran.
  EXPECT_TRUE(SeenMessages(h) == (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));  // nothing ran after creation
}

// ---- waits -----------------------------------------------------------------------------------

TEST_F(WindowTest, MessageWaitCombinesObjectsAndNewInput) {
  HWND h = Make();
  ASSERT_NE(nullptr, h);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT));
  SetEvent(event);
  PostMessageW(h, WM_USER, 0, 0);
  // With both ready, the objects win. The auto-reset event is used up here, so the next call
  // reports the input at index 1, which is the object count.
  EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT));  // objects first
  EXPECT_EQ(WAIT_OBJECT_0 + 1, MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT));
  // QS_TIMER does not cover the posted message.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_TIMER));
  // Input the thread has looked at is no longer new, though it is still queued.
  MSG msg;
  // The peek marks the posted message as seen, so it no longer counts as new input.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT));
  // Wait-all needs the objects and input together.
  SetEvent(event);
  // Wait-all needs new input as well as the event, and no new input is there.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), MsgWaitForMultipleObjects(1, &event, TRUE, 0, QS_ALLINPUT));
  std::thread poster([&] { PostMessageW(h, WM_USER, 1, 0); });
  // The post from the other thread provides the missing input.
  EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(1, &event, TRUE, INFINITE, QS_POSTMESSAGE));
  poster.join();
  // A mask bit that is not a known flag fails the call.
  EXPECT_EQ(WAIT_FAILED, MsgWaitForMultipleObjects(1, &event, FALSE, 0, 0x80000000));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  HANDLE many[MAXIMUM_WAIT_OBJECTS];
  for (auto& m : many) m = event;
  // A count of MAXIMUM_WAIT_OBJECTS is refused with WAIT_FAILED.
  EXPECT_EQ(WAIT_FAILED, MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0, QS_ALLINPUT));
  CloseHandle(event);
}

// ---- timers ----------------------------------------------------------------------------------

TEST_F(WindowTest, TimersComeAfterPostedMessagesAndCallTheirProcedure) {
  HWND h = Make();
  ASSERT_NE(nullptr, h);
  // A window timer returns the id it was given.
  ASSERT_EQ(7u, SetTimer(h, 7, USER_TIMER_MINIMUM, nullptr));
  static std::atomic<int> procCalls{0};
  static std::atomic<UINT_PTR> procId{0};
  procCalls = 0;
  procId = 0;
  // A lambda with no captures, to convert to TIMERPROC; it reports through statics.
  TIMERPROC proc = [](HWND, UINT, UINT_PTR id, DWORD) {
    ++procCalls;
    procId = id;
  };
  // With no window, a fresh id comes from g_nextThreadTimer, which skips 0.
  UINT_PTR threadTimer = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, proc);
  ASSERT_NE(0u, threadTimer);
  ASSERT_TRUE(PostMessageW(h, WM_USER, 1, 0));
  MSG msg;
  // Timer messages are made only when nothing posted is waiting, so WM_USER comes first.
  ASSERT_EQ(TRUE, GetMessageW(&msg, nullptr, 0, 0));  // the posted message first, whatever is due
  EXPECT_EQ(static_cast<UINT>(WM_USER), msg.message);
  bool windowTimer = false;
  // Both timers are due; TakeDueTimer hands out the earliest first, so the loop runs until it has
  // seen both of them.
  while (!windowTimer || procCalls == 0) {
    ASSERT_EQ(TRUE, GetMessageW(&msg, nullptr, 0, 0));
    ASSERT_EQ(static_cast<UINT>(WM_TIMER), msg.message);
    if (msg.hwnd == h) {
      EXPECT_EQ(7u, msg.wParam);
      windowTimer = true;
    }
    // The thread timer's message carries its procedure in lParam, and DispatchMessageW calls it.
    // The window timer's lParam is 0, so its message goes to TestProc.
    DispatchMessageW(&msg);
  }
  EXPECT_EQ(threadTimer, procId);
  // A WM_TIMER naming a procedure no timer was set with is not called.
  int before = procCalls;
  // IsTimerProcedure matches handle, id and procedure together, so id 12345 matches no timer and
  // the procedure is not called.
  MSG forged{nullptr, WM_TIMER, 12345, reinterpret_cast<LPARAM>(proc), 0, {0, 0}};
  DispatchMessageW(&forged);
  EXPECT_EQ(before, procCalls);
  EXPECT_TRUE(KillTimer(h, 7));
  EXPECT_TRUE(KillTimer(nullptr, threadTimer));
  // The timer is gone, so a second kill fails with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(KillTimer(h, 7));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(0u, SetTimer(reinterpret_cast<HWND>(0x4), 1, 10, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
}

TEST_F(WindowTest, TimersRunOnTheProcessClockAndCoalesce) {
  // The test expects GetTickCount64, and so TimerNow, to follow this clock while it exists.
  vemto_platform::ManualClock clock;
  HWND h = Make();
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(1u, SetTimer(h, 1, 100, nullptr));
  MSG msg;
  auto timerNow = [&] {
    bool got = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE;
    if (got) {
      EXPECT_EQ(static_cast<UINT>(WM_TIMER), msg.message);
    }
    return got;
  };
  // At 99 ms the timer, due at 100, is not due yet.
  clock.AdvanceMs(99);
  EXPECT_FALSE(timerNow());
  clock.AdvanceMs(1);
  EXPECT_TRUE(timerNow());
  // Taking the message set the next due time to now plus 100, which is 200.
  EXPECT_FALSE(timerNow());  // one per period
  // The clock reads 1100. TakeDueTimer counts from now, not from the missed due time, so a single
  // message comes and the next is due at 1200.
  clock.AdvanceMs(1000);     // ten periods while nobody retrieves
  EXPECT_TRUE(timerNow());
  EXPECT_FALSE(timerNow());  // coalesced into one
  // 1199 is still short of 1200.
  clock.AdvanceMs(99);       // the next period counts from that retrieval
  EXPECT_FALSE(timerNow());
  clock.AdvanceMs(1);
  EXPECT_TRUE(timerNow());

  // A blocked retrieval or message wait wakes when the clock reaches the due time.
  std::thread mover([&] {
    // Waits until the blocked GetMessageW is in a timed wait, then moves to 1300, the due time.
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    clock.AdvanceMs(100);
  });
  ASSERT_EQ(TRUE, GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(static_cast<UINT>(WM_TIMER), msg.message);
  mover.join();
  std::thread mover2([&] {
    ASSERT_TRUE(clock.WaitForTimedWaiters(1));
    clock.AdvanceMs(100);
  });
  // Taken at 1300, the timer is due at 1400, which mover2 reaches.
  EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_TIMER));
  mover2.join();
  // A due timer is new input until a retrieval has seen it.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_POSTMESSAGE));
  // The WM_USER filter skips WM_TIMER, but this retrieval still sees the due timer.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_REMOVE));
  // Once seen, MsToTimerInput skips the timer, so it is no new input, though it stays due.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_TIMER));
  EXPECT_TRUE(timerNow());

  // Setting the timer again starts its period anew.
  clock.AdvanceMs(50);
  // Taken at 1400, it was due at 1500; setting it again at 1450 moves that to 1550.
  ASSERT_EQ(1u, SetTimer(h, 1, 100, nullptr));
  clock.AdvanceMs(50);
  EXPECT_FALSE(timerNow());
  clock.AdvanceMs(50);
  EXPECT_TRUE(timerNow());
  EXPECT_TRUE(KillTimer(h, 1));
  clock.AdvanceMs(1000);
  // The killed timer never comes, however far the clock moves.
  EXPECT_FALSE(timerNow());
}

}  // namespace
