// Sleeping, the tick count, and the multimedia timer's periods.
#include "platform/sync.h"

#include <sched.h>

#include <map>
#include <mutex>

#include "platform/blocking.h"
#include "platform/clock.h"

namespace vemto_platform {
namespace {

struct TimerState {
  std::mutex lock;
  TIMECAPS caps{1, 1000000};
  std::map<UINT, int> active;
};
TimerState& Timer() {
  static TimerState* state = new TimerState;
  return *state;
}

}  // namespace

void SetTimerDevCaps(UINT periodMin, UINT periodMax) {
  TimerState& t = Timer();
  std::lock_guard<std::mutex> guard(t.lock);
  t.caps = {periodMin, periodMax};
}

int ActiveTimerPeriodCount(UINT period) {
  TimerState& t = Timer();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.active.find(period);
  return it == t.active.end() ? 0 : it->second;
}

}  // namespace vemto_platform

using namespace vemto_platform;

// A stopped thread's sleep ends at once.
void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  BlockingCall call(Deadline::AfterMs(dwMilliseconds));
  while (!call.TimedOut() && !call.Stopped())
    if (call.Poll(nullptr, 0) < 0) return;
}

// Milliseconds since boot, counting time suspended, as the Windows tick count does.
ULONGLONG GetTickCount64() { return TickCountMs(); }

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

namespace {
constexpr LONGLONG kPerformanceFrequency = 10000000;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (!lpPerformanceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  lpPerformanceCount->QuadPart = ClockNowNs() / (1000000000 / kPerformanceFrequency);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (!lpFrequency) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  lpFrequency->QuadPart = kPerformanceFrequency;
  return TRUE;
}

// Replaces the C library's time() for the whole process (a program's own definition comes
// before the library's), so that what the program reads of the calendar follows the test's clock.
extern "C" time_t time(time_t* timer) noexcept {
  const int64_t ns = CalendarNowNs();
  // Whole seconds, rounded down also before 1970.
  const time_t seconds = static_cast<time_t>(ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0));
  if (timer) *timer = seconds;
  return seconds;
}

// Linux timers already have sub-millisecond resolution; the periods are kept as state so that
// begin and end calls pair up as they must.

MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc) {
  if (!ptc || cbtc < sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  TimerState& t = Timer();
  std::lock_guard<std::mutex> guard(t.lock);
  *ptc = t.caps;
  return TIMERR_NOERROR;
}

MMRESULT timeBeginPeriod(UINT uPeriod) {
  TimerState& t = Timer();
  std::lock_guard<std::mutex> guard(t.lock);
  if (uPeriod < t.caps.wPeriodMin || uPeriod > t.caps.wPeriodMax) return TIMERR_NOCANDO;
  ++t.active[uPeriod];
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT uPeriod) {
  TimerState& t = Timer();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.active.find(uPeriod);
  if (it == t.active.end()) return TIMERR_NOCANDO;
  if (--it->second == 0) t.active.erase(it);
  return TIMERR_NOERROR;
}

