// Per-thread message queues: posting, sending across threads, retrieving.
#include "platform/ui/message_queue.h"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "platform/blocking.h"
#include "platform/sync.h"

namespace vemto_platform {

namespace {

std::atomic<size_t> g_postedLimit{10000};

struct QueueRegistry {
  std::mutex lock;
  std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> byThread;
};

// Never destroyed: threads still end (and drop their queues) while static objects go away.
QueueRegistry& Registry() {
  static QueueRegistry* registry = new QueueRegistry;
  return *registry;
}

void Reply(SentMessage& sent, LRESULT result) {
  std::lock_guard<std::mutex> guard(sent.sender->lock);
  sent.result = result;
  sent.done = true;
  sent.sender->wake.Set();
}

// Ends the queue with its thread: what waits in it is dropped and blocked senders go free.
void EndQueue(const std::shared_ptr<MessageQueue>& queue) {
  ForgetThreadWindows(*queue);
  std::deque<std::shared_ptr<SentMessage>> pending;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->ended = true;
    pending.swap(queue->incoming);
    queue->IncomingChanged();
    queue->posted.clear();
    queue->timers.clear();
  }
  {
    QueueRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.byThread.find(queue->tid);
    if (it != r.byThread.end() && it->second == queue) r.byThread.erase(it);
  }
  for (auto& sent : pending) Reply(*sent, 0);
}

// Set once the thread's queue has ended: calls from later thread-exit code get no new queue
// (and never touch the destroyed holder).
thread_local bool t_queueEnded = false;

struct QueueHolder {
  std::shared_ptr<MessageQueue> queue;
  ~QueueHolder() {
    if (queue) EndQueue(queue);
    t_queueEnded = true;
  }
};
thread_local QueueHolder t_queue;

bool HwndMatches(HWND filter, HWND hwnd) {
  if (!filter) return true;
  if (filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) return hwnd == nullptr;
  return hwnd == filter;
}

bool RangeMatches(UINT first, UINT last, UINT message) {
  return (first == 0 && last == 0) || (message >= first && message <= last);
}

// A retrieval's window filter: null, -1 (thread messages only) or a window of this thread.
bool FilterIsValid(HWND filter, DWORD tid) {
  if (!filter || filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) return true;
  auto window = LookupWindow(filter);
  if (!window || window->tid != tid) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return true;
}

// With the lock held: the first message the filter accepts, by the retrieval order of posted
// messages, then the quit request, then timers. A retrieval counts as the owner having looked
// at the queue, so what arrived before it is no longer new input.
bool Retrieve(MessageQueue& q, MSG* msg, HWND filter, UINT first, UINT last, bool remove) {
  q.changed = 0;
  const ULONGLONG now = q.timers.empty() ? 0 : TimerNow();
  for (auto& timer : q.timers)
    if (timer.due <= now) timer.seen = true;
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!HwndMatches(filter, it->hwnd)) continue;
    if (it->message != WM_QUIT && !RangeMatches(first, last, it->message)) continue;
    *msg = *it;
    if (remove) {
      if (it == q.posted.begin())
        q.posted.pop_front();
      else
        q.posted.erase(it);
    }
    return true;
  }
  if (q.quitPosted && HwndMatches(filter, nullptr)) {
    *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, GetTickCount(), {0, 0}};
    if (remove) q.quitPosted = false;
    return true;
  }
  return RangeMatches(first, last, WM_TIMER) && TakeDueTimer(q, filter, now, remove, msg);
}

// With the lock held: the poll time-out until a timer the filter accepts falls due.
int TimerTimeout(const MessageQueue& q, HWND filter, UINT first, UINT last) {
  if (!RangeMatches(first, last, WM_TIMER)) return -1;
  const ULONGLONG now = TimerNow();
  int best = -1;
  for (const auto& timer : q.timers) {
    if (!HwndMatches(filter, timer.hwnd)) continue;
    int ms = timer.due <= now ? 0 : static_cast<int>(timer.due - now);
    if (best < 0 || ms < best) best = ms;
  }
  return best;
}

// Blocks until the queue's descriptor wakes the thread or `ms` pass on the process's clock (-1:
// no limit). False, with ERROR_OPERATION_ABORTED, when the thread's owner has stopped it.
bool BlockOnQueue(MessageQueue& q, int ms) {
  BlockingCall call(ms < 0 ? Deadline::Never() : Deadline::AfterMs(static_cast<DWORD>(ms)));
  if (call.Stopped()) {
    SetLastError(ERROR_OPERATION_ABORTED);
    return false;
  }
  struct pollfd p = {q.wake.Fd(), POLLIN, 0};
  call.Poll(&p, 1);
  return true;
}

BOOL PostTo(MessageQueue& q, const WindowObject* window, const MSG& msg) {
  std::lock_guard<std::mutex> guard(q.lock);
  if (window ? !window->alive : q.ended) {
    SetLastError(window ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  if (q.posted.size() >= g_postedLimit.load(std::memory_order_relaxed)) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  q.posted.push_back(msg);
  q.Notify(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
  return TRUE;
}

MSG MakeMsg(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return MSG{hwnd, message, wParam, lParam, GetTickCount(), {0, 0}};
}

}  // namespace

DWORD MessageQueue::PresentBits(ULONGLONG now) const {
  DWORD bits = 0;
  if (!posted.empty() || quitPosted) bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  if (!incoming.empty()) bits |= QS_SENDMESSAGE;
  for (const auto& timer : timers)
    if (timer.due <= now) bits |= QS_TIMER;
  return bits;
}

const std::shared_ptr<MessageQueue>& CurrentQueue() {
  static const std::shared_ptr<MessageQueue> none;
  if (t_queueEnded) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return none;
  }
  if (t_queue.queue) return t_queue.queue;
  auto queue = std::make_shared<MessageQueue>(GetCurrentThreadId());
  if (!queue->wake.Valid()) {
    SetLastError(ResourceErrorFromErrno(queue->wake.error()));
    return none;
  }
  {
    QueueRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.byThread[queue->tid] = queue;
  }
  t_queue.queue = std::move(queue);
  return t_queue.queue;
}

std::shared_ptr<MessageQueue> QueueOfThread(DWORD tid) {
  QueueRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.byThread.find(tid);
  return it == r.byThread.end() ? nullptr : it->second;
}

void RunIncomingSends(MessageQueue& queue) {
  while (queue.sendsWaiting.load(std::memory_order_acquire)) {
    std::shared_ptr<SentMessage> sent;
    {
      std::lock_guard<std::mutex> guard(queue.lock);
      if (queue.incoming.empty()) return;
      sent = std::move(queue.incoming.front());
      queue.incoming.pop_front();
      queue.IncomingChanged();
    }
    // The sender is released even when the procedure throws.
    struct Answer {
      SentMessage& sent;
      LRESULT result = 0;
      ~Answer() { Reply(sent, result); }
    } answer{*sent};
    answer.result = CallWindowProcedure(*sent->window, sent->message, sent->wParam, sent->lParam);
  }
}

void SetPostedMessageLimit(size_t limit) { g_postedLimit.store(limit); }

}  // namespace vemto_platform

using namespace vemto_platform;

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (!hWnd) {
    const auto& queue = CurrentQueue();
    return queue ? PostTo(*queue, nullptr, MakeMsg(nullptr, Msg, wParam, lParam)) : FALSE;
  }
  // The window last posted to, kept so that a stream of posts to one window looks it up once:
  // a handle is never reused, and PostTo tells a window that has gone. (The record holds no
  // queue: an ended thread's queue and descriptor go with it.)
  thread_local std::shared_ptr<WindowObject> last;
  if (!last || last->hwnd != hWnd) {
    last = WindowForCall(hWnd, false);
    if (!last) return FALSE;
  }
  auto queue = last->queue.lock();
  if (!queue) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return PostTo(*queue, last.get(), MakeMsg(hWnd, Msg, wParam, lParam));
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto queue = QueueOfThread(idThread);
  if (!queue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return PostTo(*queue, nullptr, MakeMsg(nullptr, Msg, wParam, lParam));
}

void PostQuitMessage(int nExitCode) {
  const auto& queue = CurrentQueue();
  if (!queue) return;
  std::lock_guard<std::mutex> guard(queue->lock);
  queue->quitPosted = true;
  queue->quitCode = nExitCode;
  queue->Notify(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE);
}

namespace vemto_platform {

// Sends and waits for the answer until `deadline`: false with ERROR_TIMEOUT when it passed first
// (the owner still runs the message later and its reply goes nowhere), false with the error set
// when the window is gone or the waiting thread was stopped.
bool SendAndWait(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, const Deadline& deadline, LRESULT* result) {
  *result = 0;
  auto window = WindowForCall(hWnd, false);
  if (!window) return false;
  if (window->tid == GetCurrentThreadId()) {
    *result = CallWindowProcedure(*window, Msg, wParam, lParam);
    return true;
  }
  const auto& mine = CurrentQueue();
  auto target = window->queue.lock();
  if (!mine || !target) {
    if (!target) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  auto sent = std::make_shared<SentMessage>(SentMessage{window, hWnd, Msg, wParam, lParam, mine});
  {
    std::lock_guard<std::mutex> guard(target->lock);
    if (!window->alive) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    target->incoming.push_back(sent);
    target->IncomingChanged();
    target->Notify(QS_SENDMESSAGE);
  }
  // Blocked until the owner answers, this thread still answers what is sent to it, so two
  // threads sending to each other do not wait for ever.
  for (;;) {
    RunIncomingSends(*mine);
    std::unique_lock<std::mutex> guard(mine->lock);
    if (sent->done) {
      *result = sent->result;
      return true;
    }
    if (!mine->incoming.empty()) continue;
    if (deadline.Passed()) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    mine->wake.Clear();
    guard.unlock();
    int ms = -1;
    if (!deadline.IsNever()) ms = static_cast<int>(std::min<int64_t>((deadline.LeftNs() + 999999) / 1000000, INT32_MAX));
    // A stopped thread gives up the answer; the owner still runs the message and its reply
    // goes nowhere.
    if (!BlockOnQueue(*mine, ms)) return false;
  }
}

}  // namespace vemto_platform

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  LRESULT result;
  SendAndWait(hWnd, Msg, wParam, lParam, Deadline::Never(), &result);
  return result;
}

LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult) {
  if (fuFlags & ~static_cast<UINT>(SMTO_BLOCK | SMTO_ABORTIFHUNG | SMTO_NOTIMEOUTIFNOTHUNG | SMTO_ERRORONEXIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  LRESULT result;
  // No window here is ever "hung" in the system's sense, so the limit always applies.
  bool answered = SendAndWait(hWnd, Msg, wParam, lParam, Deadline::AfterMs(uTimeout), &result);
  if (lpdwResult) *lpdwResult = answered ? static_cast<DWORD_PTR>(result) : 0;
  return answered ? 1 : 0;
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const auto& queue = CurrentQueue();
  if (!queue || !FilterIsValid(hWnd, queue->tid)) return -1;
  for (;;) {
    RunIncomingSends(*queue);
    std::unique_lock<std::mutex> guard(queue->lock);
    if (!queue->incoming.empty()) continue;
    if (Retrieve(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) return lpMsg->message != WM_QUIT;
    int timeout = TimerTimeout(*queue, hWnd, wMsgFilterMin, wMsgFilterMax);
    queue->wake.Clear();
    guard.unlock();
    if (!BlockOnQueue(*queue, timeout)) return -1;
  }
}

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (wRemoveMsg & ~static_cast<UINT>(PM_REMOVE | PM_NOYIELD)) {  // no input kinds to select here
    SetLastError(ERROR_INVALID_FLAGS);
    return FALSE;
  }
  const auto& queue = CurrentQueue();
  if (!queue || !FilterIsValid(hWnd, queue->tid)) return FALSE;
  RunIncomingSends(*queue);
  std::lock_guard<std::mutex> guard(queue->lock);
  return Retrieve(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0);
}

// There is no keyboard: no message is a key message to translate into characters.
BOOL TranslateMessage(const MSG*) { return FALSE; }
