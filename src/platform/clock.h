// The process's clock: GetTickCount/GetTickCount64 and the C run time's time() read it, and every time-out of a blocking
// call runs on it (waits, Sleep, and the timer, socket and reactor calls to come, all through
// platform/blocking.h). It is the real clock unless a test installs a ManualClock; then time
// moves only when the test advances it, and keep-alives, back-offs and time-outs of minutes
// run in microseconds.
//
// A family that needs time takes it from here, never from clock_gettime:
// - a time-out of a call:         BlockingCall call(Deadline::AfterMs(ms));  (blocking.h)
// - a timer's next expiry:        Deadline due = Deadline::AtNs(lastNs + periodMs * 1000000);
//                                 a thread serving timers blocks with BlockingCall(nearest due)
//                                 and fires those whose Passed() is true when it wakes;
// - a time stamp for intervals:   ClockNowNs().
//
// In a test:
//   ManualClock clock;                        // installed from here to the end of the scope
//   std::thread t([&] { r = WaitForSingleObject(event, 5000); });
//   ASSERT_TRUE(clock.WaitForTimedWaiters(1));  // the wait is blocked on the clock
//   clock.AdvanceMs(4999);                    // not yet
//   clock.AdvanceMs(1);                       // the wait returns WAIT_TIMEOUT now
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace vemto_platform {

// Now on the clock that deadlines are measured on, in nanoseconds (monotonic; under a
// ManualClock, its time).
int64_t ClockNowNs();

// A moment on that clock by which a blocking call gives up; or never.
class Deadline {
 public:
  static Deadline Never() { return Deadline(kNever); }
  // `ms` from now; INFINITE is never.
  static Deadline AfterMs(DWORD ms);
  static Deadline AtNs(int64_t clockNs) { return Deadline(clockNs); }

  bool IsNever() const { return atNs_ == kNever; }
  int64_t atNs() const { return atNs_; }
  bool Passed() const { return !IsNever() && ClockNowNs() >= atNs_; }
  // Nanoseconds left (0 once passed; INT64_MAX for never).
  int64_t LeftNs() const;

 private:
  static constexpr int64_t kNever = INT64_MAX;
  explicit Deadline(int64_t atNs) : atNs_(atNs) {}
  int64_t atNs_;
};

struct ManualClockState;

// A clock the test moves. Installed for the life of the object (one at a time; an earlier one
// comes back when it goes). Install it before the calls under test start, and let it go only
// once no thread blocks on it (one still blocked is woken, to look at the real clock).
class ManualClock {
 public:
  // Starts at `tickMs` on the tick count (GetTickCount64's value); by default where the real
  // tick count stands, so that ticks kept from before never run backwards.
  ManualClock();
  explicit ManualClock(ULONGLONG tickMs);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves time on and wakes every blocked call whose deadline has passed.
  void AdvanceMs(ULONGLONG ms) { AdvanceNs(static_cast<int64_t>(ms) * 1000000); }
  void AdvanceNs(int64_t ns);
  // How many threads are blocked in calls with a deadline on this clock.
  size_t TimedWaiters() const;
  // Waits (in real time, at most realTimeoutMs) until at least `count` threads are blocked in
  // calls with a deadline on this clock; false when they are not by then.
  bool WaitForTimedWaiters(size_t count, DWORD realTimeoutMs = 10000) const;

 private:
  ManualClockState* state_;
  ManualClockState* previous_;
};

// ---- for platform/blocking.h and the tick functions ----------------------------------------

// The installed manual clock, or null for the real one. A clock's state is never freed, so the
// pointer stays valid after the clock is gone.
ManualClockState* CurrentManualClock();
// Registers the calling thread's block until `deadline` on a manual clock: wakeFd is made
// readable once the deadline has passed (at once when it already has). Unregister after the block.
void RegisterTimedWaiter(ManualClockState& clock, int64_t deadlineNs, int wakeFd);
void UnregisterTimedWaiter(ManualClockState& clock, int wakeFd);
// Milliseconds of the tick count: the real one counts time suspended, as Windows' does.
ULONGLONG TickCountMs();
// Nanoseconds since 1970 (UTC): the real calendar, or under a manual clock the calendar as it
// stood when the clock was made, moved on by the clock's time since.
int64_t CalendarNowNs();

}  // namespace vemto_platform
