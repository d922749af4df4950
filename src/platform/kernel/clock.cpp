#include "platform/clock.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

namespace vemto_platform {

struct ManualClockState {
  std::atomic<int64_t> nowNs{0};
  // The calendar time (ns since 1970) when the clock was made, and its own time then: the
  // calendar moves with the test's clock from there.
  int64_t calendarStartNs = 0;
  int64_t startNs = 0;
  mutable std::mutex mu;
  mutable std::condition_variable waitersChanged;
  struct Waiter {
    int64_t deadlineNs;
    int wakeFd;
  };
  std::vector<Waiter> waiters;
};

namespace {

int64_t RealNs(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::atomic<ManualClockState*> g_current{nullptr};

// Every manual clock's state, kept for the life of the process: a thread may still read a
// clock's time just as the test lets the clock go.
std::mutex& StatesLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::vector<ManualClockState*>& States() {
  static auto* states = new std::vector<ManualClockState*>;
  return *states;
}

void Wake(int fd) {
  const uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);  // an eventfd: only a full counter could refuse
  (void)n;
}

}  // namespace

int64_t ClockNowNs() {
  if (ManualClockState* manual = g_current.load(std::memory_order_acquire))
    return manual->nowNs.load(std::memory_order_acquire);
  return RealNs(CLOCK_MONOTONIC);
}

int64_t CalendarNowNs() {
  if (ManualClockState* manual = g_current.load(std::memory_order_acquire))
    return manual->calendarStartNs + (manual->nowNs.load(std::memory_order_acquire) - manual->startNs);
  return RealNs(CLOCK_REALTIME);
}

ULONGLONG TickCountMs() {
  if (ManualClockState* manual = g_current.load(std::memory_order_acquire))
    return static_cast<ULONGLONG>(manual->nowNs.load(std::memory_order_acquire) / 1000000);
  return static_cast<ULONGLONG>(RealNs(CLOCK_BOOTTIME) / 1000000);
}

Deadline Deadline::AfterMs(DWORD ms) {
  if (ms == INFINITE) return Never();
  return Deadline(ClockNowNs() + static_cast<int64_t>(ms) * 1000000);
}

int64_t Deadline::LeftNs() const {
  if (IsNever()) return INT64_MAX;
  return std::max<int64_t>(0, atNs_ - ClockNowNs());
}

ManualClock::ManualClock() : ManualClock(TickCountMs()) {}

ManualClock::ManualClock(ULONGLONG tickMs) : state_(new ManualClockState) {
  state_->nowNs = static_cast<int64_t>(tickMs) * 1000000;
  state_->startNs = state_->nowNs;
  state_->calendarStartNs = CalendarNowNs();  // where the calendar stands, under an earlier clock too
  {
    std::lock_guard<std::mutex> guard(StatesLock());
    States().push_back(state_);
  }
  previous_ = g_current.exchange(state_, std::memory_order_acq_rel);
}

ManualClock::~ManualClock() {
  g_current.store(previous_, std::memory_order_release);
  std::lock_guard<std::mutex> guard(state_->mu);
  for (const auto& w : state_->waiters) Wake(w.wakeFd);
}

void ManualClock::AdvanceNs(int64_t ns) {
  std::lock_guard<std::mutex> guard(state_->mu);
  const int64_t now = state_->nowNs.fetch_add(ns, std::memory_order_acq_rel) + ns;
  for (const auto& w : state_->waiters)
    if (w.deadlineNs <= now) Wake(w.wakeFd);
}

size_t ManualClock::TimedWaiters() const {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->waiters.size();
}

bool ManualClock::WaitForTimedWaiters(size_t count, DWORD realTimeoutMs) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->waitersChanged.wait_for(lock, std::chrono::milliseconds(realTimeoutMs),
                                         [&] { return state_->waiters.size() >= count; });
}

ManualClockState* CurrentManualClock() { return g_current.load(std::memory_order_acquire); }

void RegisterTimedWaiter(ManualClockState& clock, int64_t deadlineNs, int wakeFd) {
  std::lock_guard<std::mutex> guard(clock.mu);
  clock.waiters.push_back({deadlineNs, wakeFd});
  // Time may have moved between the caller's last look and now.
  if (deadlineNs <= clock.nowNs.load(std::memory_order_acquire)) Wake(wakeFd);
  clock.waitersChanged.notify_all();
}

void UnregisterTimedWaiter(ManualClockState& clock, int wakeFd) {
  std::lock_guard<std::mutex> guard(clock.mu);
  auto& w = clock.waiters;
  w.erase(std::remove_if(w.begin(), w.end(), [&](const ManualClockState::Waiter& x) { return x.wakeFd == wakeFd; }),
          w.end());
  clock.waitersChanged.notify_all();
}

}  // namespace vemto_platform
