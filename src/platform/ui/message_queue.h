// Inside the window family (platform/winuser.h): the per-thread message queue, the window
// records and what the family's source files share. Not for product code.
//
// Locks: the window table has its own lock (window.cpp); each queue has one. Neither is ever
// held while a window procedure or timer procedure runs, and a thread holds at most one queue
// lock at a time, so procedures may call anything in the family. A queue lock may be taken
// with the kernel objects' WaitLock() held, never the other way round.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/winuser.h"

namespace vemto_platform {

class MessageQueue;

// A message sent from another thread, waiting for the owner of its window to run it.
struct WindowObject;

struct SentMessage {
  std::shared_ptr<WindowObject> window;
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  std::shared_ptr<MessageQueue> sender;
  LRESULT result = 0;  // set with done, under the sender's lock
  bool done = false;
};

struct TimerEntry {
  HWND hwnd;  // null for a thread timer
  UINT_PTR id;
  UINT elapse;
  TIMERPROC proc;
  ULONGLONG due;
  bool seen = false;  // a retrieval has looked at the queue since the timer fell due
};

class MessageQueue {
 public:
  explicit MessageQueue(DWORD threadId) : tid(threadId) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  const DWORD tid;
  // On a cache line of its own, away from the reference counts that posters change beside it.
  alignas(64) std::mutex lock;

  // Everything below is guarded by `lock`.
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> incoming;  // IncomingChanged() after each change
  bool quitPosted = false;
  int quitCode = 0;
  // QS_ bits of input that arrived since the owner last retrieved messages.
  DWORD changed = 0;
  std::vector<TimerEntry> timers;
  std::vector<HWND> windows;  // the windows this thread owns, in creation order
  bool ended = false;         // the thread has ended: nothing more is accepted
  SignalFd wake;              // readable once input arrived since the owner last cleared it

  // Whether `incoming` holds anything, readable without the lock: a retrieval with nothing sent
  // to it takes the lock once, not twice. Kept by whoever changes `incoming`, under the lock.
  std::atomic<bool> sendsWaiting{false};
  void IncomingChanged() { sendsWaiting.store(!incoming.empty(), std::memory_order_release); }

  // With the lock held: records input of kind `bits` and wakes the owner.
  void Notify(DWORD bits) {
    changed |= bits;
    wake.Set();
  }
  // With the lock held: the QS_ bits of what the queue holds now (timers by `now`).
  DWORD PresentBits(ULONGLONG now) const;
};

// The calling thread's queue, made on first use; null only when no descriptor could be made
// or the thread is ending (the last error is set then). The reference stays valid for the
// thread's life; copy it only to hand the queue to another thread.
const std::shared_ptr<MessageQueue>& CurrentQueue();
// The queue of a thread that has one, or null.
std::shared_ptr<MessageQueue> QueueOfThread(DWORD tid);

// Runs every message sent to the calling thread that waits in its queue.
void RunIncomingSends(MessageQueue& queue);


// ---- windows (window.cpp) --------------------------------------------------------------------

struct WindowClass;

struct WindowObject {
  HWND hwnd = nullptr;
  DWORD tid = 0;
  std::weak_ptr<MessageQueue> queue;
  std::shared_ptr<WindowClass> windowClass;
  HWND parent = nullptr;  // a window of the same thread, or null
  bool messageOnly = false;  // made with HWND_MESSAGE: no broadcast reaches it
  std::atomic<WNDPROC> proc{nullptr};
  std::atomic<LONG_PTR> userData{0};
  // Written by the owner thread under its queue's lock, so the owner reads it freely and
  // others under that lock: cleared when the window is gone, after which nothing more is
  // queued for it and its procedure is not called.
  bool alive = true;
  bool destroying = false;  // the owner thread's only
};

// The window behind a handle (also during its WM_DESTROY and WM_NCDESTROY), or null.
std::shared_ptr<WindowObject> LookupWindow(HWND hwnd);
// The same for a call that takes a window: null with ERROR_INVALID_WINDOW_HANDLE when there is
// none, and, when `own`, null with ERROR_ACCESS_DENIED for a window of another thread.
std::shared_ptr<WindowObject> WindowForCall(HWND hwnd, bool own);
// Runs the window's procedure on its own thread; 0 once the window is gone.
LRESULT CallWindowProcedure(const WindowObject& window, UINT message, WPARAM wParam, LPARAM lParam);
// At the end of the owning thread: forgets its windows without running their procedures.
void ForgetThreadWindows(MessageQueue& queue);

// The process's top-level windows (no parent, not message-only), in creation order.
std::vector<HWND> TopLevelWindows();

// Sends and waits for the answer until `deadline` (message_queue.cpp): false with ERROR_TIMEOUT
// when it passed first, or with the error of a window gone or a waiting thread stopped.
bool SendAndWait(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, const Deadline& deadline, LRESULT* result);

// ---- power (power.cpp) -----------------------------------------------------------------------

// A window is going: its shutdown block reason goes with it.
void DropWindowPowerState(HWND hwnd);

// The one desktop handle (GetDesktopWindow): a window no thread owns.
HWND DesktopWindow();

// ---- timers (timers.cpp) ---------------------------------------------------------------------

// With the queue's lock held: the WM_TIMER of the due timer that falls due first among those
// the filter accepts; with `remove`, that timer starts its next period.
bool TakeDueTimer(MessageQueue& queue, HWND filter, ULONGLONG now, bool remove, MSG* msg);
// With the queue's lock held: true when a timer of (hwnd, id) with this procedure exists.
bool IsTimerProcedure(const MessageQueue& queue, HWND hwnd, UINT_PTR id, TIMERPROC proc);
// With the queue's lock held: drops the window's timers.
void DropWindowTimers(MessageQueue& queue, HWND hwnd);
// With the queue's lock held: the poll time-out until a timer becomes new input for a message
// wait (0 when a due timer has not been seen by a retrieval yet, -1 when no timer will).
int MsToTimerInput(const MessageQueue& queue, ULONGLONG now);

// The clock the timers run on, in milliseconds.
ULONGLONG TimerNow();

}  // namespace vemto_platform
