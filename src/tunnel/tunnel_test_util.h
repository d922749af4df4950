// Tests of the tunnel: a tie that records what its tunnel tells it, a host event handler that
// answers from a table, and a driver that moves a ManualClock whenever a thread waits on it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "channel/channel_test_util.h"
#include "platform/clock.h"
#include "tunnel/tie.h"
#include "tunnel/tunnel.h"

namespace tunnel_test {

// The tunnel's view of a tie: a name, and the two notifications, recorded.
class FakeTie : public IUTie {
 public:
  std::atomic<int> reconnectingStarts{0};
  std::atomic<int> reconnectingEnds{0};
  std::atomic<int> connectAborted{0};

  int setSocket(SOCKET) override { return -1; }
  int setProperties(const UPropertyList&) override { return -1; }
  int setOwnerText(const CString&) override { return 0; }
  void setName(const CString&) override {}
  CString getName() override { return u"fake-tie"; }
  IUChannel* getChannel(int) override { return nullptr; }
  int getChannelError(int) override { return -1; }
  CString getChannelErrorText(int) override { return CString(); }
  int getTraffic(ULONGLONG*, ULONGLONG*, ULONGLONG*, ULONGLONG*) override { return 0; }
  UAutoRefPtr<UStatsTie> getStats() override { return UAutoRefPtr<UStatsTie>(); }
  void getStatsDelta(UStatsTieSummary&, UAutoRefPtr<UStatsTie>&) override {}
  void resetStats() override {}
  int open() override { return -1; }
  int restart() override { return -1; }
  int close() override { return 0; }
  bool isRunning() override { return false; }
  bool isActive() override { return false; }
  void* getExtension() override { return nullptr; }
  int setEventHandler(IUEventHandler*) override { return 0; }
  int OnIdleTimeout() override { return 1; }
  int OnReconnecting(int flag) override {
    (flag ? reconnectingStarts : reconnectingEnds) += 1;
    return 1;
  }
  int OnConnectAborted() override {
    ++connectAborted;
    return 1;
  }
};

// Answers each event type from its queue (the last answer repeats; 3 for a type without one)
// and records when each event came, on GetTickCount.
class ScriptedHandler : public IUEventHandler {
 public:
  void Answer(UEventType type, std::vector<int> answers) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers[type] = std::deque<int>(answers.begin(), answers.end());
  }
  std::vector<DWORD> Times(UEventType type) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_times[type];
  }
  int HandleEvent(UEventType type, DWORD, void*, void*, LPCWSTR) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_times[type].push_back(GetTickCount());
    auto it = m_answers.find(type);
    if (it == m_answers.end() || it->second.empty()) return U_EVENT_NOT_HANDLED;
    const int answer = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return answer;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }

 private:
  std::mutex m_lock;
  std::map<UEventType, std::deque<int>> m_answers;
  std::map<UEventType, std::vector<DWORD>> m_times;
};

// Moves the clock on by `stepMs` whenever some thread is blocked on it, so that the code under
// test sleeps and waits through minutes of its time in moments, and time moves only while it
// waits. Choose the step as the code's shortest wait: a step that ends no wait costs a moment of
// real time.
class ClockDriver {
 public:
  // settleMs: how long a woken waiter is given to leave the list before the next step. A waiter
  // that takes longer (a loaded machine) has its wait moved on by one more step.
  explicit ClockDriver(vemto_platform::ManualClock& clock, ULONGLONG stepMs = 100, int settleMs = 10)
      : m_clock(clock), m_step(stepMs), m_settleMs(settleMs), m_thread([this] { run(); }) {}
  ~ClockDriver() { Stop(); }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  void Pause(bool paused) { m_paused = paused; }

 private:
  void run() {
    while (!m_stop) {
      if (m_paused || m_clock.TimedWaiters() == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      m_clock.AdvanceMs(m_step);
      // A waiter the step woke leaves the list at once; give it that moment, so that one wait
      // is never moved on twice. A waiter the step did not wake stays.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settleMs);
      while (!m_stop && m_clock.TimedWaiters() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  vemto_platform::ManualClock& m_clock;
  ULONGLONG m_step;
  int m_settleMs;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_paused{false};
  std::thread m_thread;
};

// Waits in real time until the predicate holds; false after `ms`.
template <typename F>
bool Eventually(F predicate, int ms = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Hands the tunnel its channels and wakes it, as a tie's restart does.
inline void Serve(UTunnel& tunnel, IUChannel* server, IUChannel* tunnelSide) {
  ASSERT_EQ(0, tunnel.setServerSideChannel(server));
  ASSERT_EQ(0, tunnel.setTunnelSideChannel(tunnelSide));
  ASSERT_EQ(0, tunnel.getAccess());
  EXPECT_FALSE(tunnel.isActive());
  tunnel.wakeUp();
  tunnel.releaseAccess();
}

}  // namespace tunnel_test
