// Tests only: a window on a thread of its own that stands for the dialer window towards the
// excluded-domain store: it records every route request ("add a.b.c.d", "remove a.b.c.d",
// "changed") and answers them as the test says; it can hold a request until the test lets go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialer/bv_dialer.h"
#include "dialer/dialer_window.h"
#include "platform/winsock.h"

namespace dialer_test {

class RouteRequestWindow : public UWindowImpl<RouteRequestWindow> {
 public:
  RouteRequestWindow() {
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
      threadId_ = GetCurrentThreadId();
      Create(nullptr, u"RouteRequestWindow", 0, 0, nullptr);
      ready.set_value();
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      DestroyWindow();
    });
    ready.get_future().wait();
  }
  ~RouteRequestWindow() override {
    Release();
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }

  BOOL ProcessWindowMessage(HWND, UINT uMsg, WPARAM, LPARAM lParam, LRESULT& lResult, DWORD) override {
    if (uMsg == kFlush) {
      std::lock_guard<std::mutex> guard(lock_);
      ++flushed_;
      changed_.notify_all();
      lResult = 0;
      return TRUE;
    }
    if (uMsg != WM_BV_ADD_IPV4_ROUTE && uMsg != WM_BV_REMOVE_IPV4_ROUTE && uMsg != WM_BV_ROUTE_CHANGED) return FALSE;
    std::string line = "changed";
    if (uMsg != WM_BV_ROUTE_CHANGED) {
      in_addr in;
      in.s_addr = *reinterpret_cast<const DWORD*>(lParam);
      line = std::string(uMsg == WM_BV_ADD_IPV4_ROUTE ? "add " : "remove ") + inet_ntoa(in);
    }
    std::unique_lock<std::mutex> guard(lock_);
    requests_.push_back(line);
    changed_.notify_all();
    if (uMsg == WM_BV_ADD_IPV4_ROUTE && hold_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(guard, [this] { return !hold_; });
      held_ = false;
    }
    lResult = uMsg == WM_BV_ADD_IPV4_ROUTE ? addAnswer.load() : uMsg == WM_BV_REMOVE_IPV4_ROUTE ? removeAnswer.load() : 1;
    return TRUE;
  }

  // The requests so far, and empties the record.
  std::vector<std::string> Take() {
    // A posted WM_USER+23 arrives after the call that posted it returned: a marker posted
    // behind it tells when the queue has run up to here.
    std::unique_lock<std::mutex> guard(lock_);
    const unsigned target = flushed_ + 1;
    guard.unlock();
    PostMessageW(m_hWnd, kFlush, 0, 0);
    guard.lock();
    changed_.wait_for(guard, std::chrono::seconds(20), [&] { return flushed_ >= target; });
    std::vector<std::string> taken;
    taken.swap(requests_);
    return taken;
  }
  // The next add request waits until Release; WaitHeld returns once one waits.
  void HoldNextAdd() {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = true;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = false;
    changed_.notify_all();
  }

  std::atomic<LRESULT> addAnswer{1};
  std::atomic<LRESULT> removeAnswer{1};

 private:
  static const UINT kFlush = WM_APP + 0x51;
  std::thread thread_;
  DWORD threadId_ = 0;
  unsigned flushed_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  bool hold_ = false;
  bool held_ = false;
};

}  // namespace dialer_test
