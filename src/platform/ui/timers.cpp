// Window and thread timers. A timer posts nothing: its WM_TIMER is made when the owner
// retrieves messages and nothing posted is waiting, at most one per period however long the
// owner was away, and its next period starts when that WM_TIMER is taken.
#include <algorithm>
#include <atomic>

#include "platform/ui/message_queue.h"
#include "platform/sync.h"

namespace vemto_platform {

namespace {

bool HwndAccepts(HWND filter, HWND hwnd) {
  if (!filter) return true;
  if (filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) return hwnd == nullptr;
  return hwnd == filter;
}

std::atomic<UINT_PTR> g_nextThreadTimer{1};

}  // namespace

ULONGLONG TimerNow() { return GetTickCount64(); }

bool TakeDueTimer(MessageQueue& queue, HWND filter, ULONGLONG now, bool remove, MSG* msg) {
  TimerEntry* first = nullptr;
  for (auto& timer : queue.timers)
    if (timer.due <= now && HwndAccepts(filter, timer.hwnd) && (!first || timer.due < first->due)) first = &timer;
  if (!first) return false;
  *msg = MSG{first->hwnd, WM_TIMER, first->id, reinterpret_cast<LPARAM>(first->proc), static_cast<DWORD>(now), {0, 0}};
  if (remove) {
    first->due = now + first->elapse;
    first->seen = false;
  }
  return true;
}

bool IsTimerProcedure(const MessageQueue& queue, HWND hwnd, UINT_PTR id, TIMERPROC proc) {
  for (const auto& timer : queue.timers)
    if (timer.hwnd == hwnd && timer.id == id && timer.proc == proc) return true;
  return false;
}

void DropWindowTimers(MessageQueue& queue, HWND hwnd) {
  auto& timers = queue.timers;
  timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const TimerEntry& t) { return t.hwnd == hwnd; }),
               timers.end());
}

int MsToTimerInput(const MessageQueue& queue, ULONGLONG now) {
  int best = -1;
  for (const auto& timer : queue.timers) {
    if (timer.due <= now) {
      if (!timer.seen) return 0;
      continue;  // stays due, and no new input, until a retrieval takes it
    }
    int ms = static_cast<int>(std::min<ULONGLONG>(timer.due - now, USER_TIMER_MAXIMUM));
    if (best < 0 || ms < best) best = ms;
  }
  return best;
}

}  // namespace vemto_platform

using namespace vemto_platform;

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  const auto& queue = CurrentQueue();
  if (!queue) return 0;
  std::shared_ptr<WindowObject> window;
  if (hWnd && !(window = WindowForCall(hWnd, true))) return 0;
  uElapse = std::min(std::max(uElapse, USER_TIMER_MINIMUM), USER_TIMER_MAXIMUM);
  std::lock_guard<std::mutex> guard(queue->lock);
  if (window && !window->alive) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  auto& timers = queue->timers;
  // The same window and id, or a thread timer's own id, replaces that timer; a thread timer
  // with any other id gets a new one.
  auto it = std::find_if(timers.begin(), timers.end(),
                         [&](const TimerEntry& t) { return t.hwnd == hWnd && t.id == nIDEvent && (hWnd || nIDEvent); });
  if (it == timers.end()) {
    UINT_PTR id = nIDEvent;
    if (!hWnd) {
      do {
        id = g_nextThreadTimer.fetch_add(1);
      } while (id == 0);
    }
    timers.push_back(TimerEntry{hWnd, id, 0, nullptr, 0});
    it = timers.end() - 1;
  }
  it->elapse = uElapse;
  it->proc = lpTimerFunc;
  it->due = TimerNow() + uElapse;
  it->seen = false;
  return it->id != 0 ? it->id : 1;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  const auto& queue = CurrentQueue();
  if (!queue) return FALSE;
  if (hWnd && !WindowForCall(hWnd, true)) return FALSE;
  std::lock_guard<std::mutex> guard(queue->lock);
  auto& timers = queue->timers;
  auto it = std::find_if(timers.begin(), timers.end(),
                         [&](const TimerEntry& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
  if (it == timers.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  timers.erase(it);
  return TRUE;
}
