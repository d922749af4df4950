// Tests only: a dialer on a thread of its own that pumps messages, as the Network Access
// resource runs it (the dialer and its window made there, a recording event sink), with work
// handed to that thread and waited for from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialer/bv_dialer.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/windows.h"

namespace dialer_test {

// The gateway's numeric address in the settings, as Load leaves it.
inline void SetTunnelHost(DialerSettings& s, const char* ip) {
  s.tunnel_host_ip = CString(vemto_platform::Utf8ToUtf16(ip).c_str());
  s.tunnelIPv4 = inet_addr(ip);
  auto& tunnel = reinterpret_cast<SOCKADDR_IN&>(s.tunnelAddress);
  tunnel.sin_family = AF_INET;
  tunnel.sin_addr.s_addr = s.tunnelIPv4;
}

// A RAS connection the layer lists on the virtual adapter (or `device`), in `state`.
inline HRASCONN ListedConnection(RASCONNSTATE state, const char16_t* device = u"Vemto Networks VPN Adapter") {
  vemto_platform::RasConnectionInfo info;
  info.entryName = u"Vemto VPN";
  info.deviceType = u"vpn";
  info.deviceName = device;
  info.state = state;
  return vemto_platform::RasAddConnection(info);
}

// A service of the service manager's registry with its image file, as the driver state check
// looks for it.
inline void RegisterService(const std::u16string& name, const std::u16string& imagePath) {
  HKEY key = nullptr;
  const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_SET_VALUE,
                                           nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"ImagePath", 0, REG_EXPAND_SZ,
                                          reinterpret_cast<const BYTE*>(imagePath.c_str()),
                                          static_cast<DWORD>((imagePath.size() + 1) * sizeof(WCHAR))));
  RegCloseKey(key);
}

// The owner's side: every event as one line, in order.
class RecordingEvents : public IBVDialerEvents {
 public:
  void Fire_OnConnected(BSTR vpnAddress) override { Add("OnConnected(" + Text(vpnAddress) + ")"); }
  void Fire_OnDisconnected() override { Add("OnDisconnected"); }
  void Fire_OnError(BSTR statusText, LONG category) override {
    Add("OnError(" + Text(statusText) + "," + std::to_string(category) + ")");
  }
  void Fire_OnStateChanged(BSTR statusText) override { Add("OnStateChanged(" + Text(statusText) + ")"); }
  void Fire_OnPolicyResult(BSTR first, BSTR second) override {
    Add("OnPolicyResult(" + Text(first) + "," + Text(second) + ")");
  }
  void Fire_OnReconnecting(LONG state) override { Add("OnReconnecting(" + std::to_string(state) + ")"); }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

 private:
  static std::string Text(BSTR text) { return text ? vemto_platform::Utf16ToUtf8(text) : std::string("<null>"); }
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(line);
  }
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// The owner's thread with its dialer. The destructor deletes the dialer there (which
// disconnects it) and ends the thread.
class DialerThread {
 public:
  // With `createWindow` false the dialer is made without its window (the owner's Connect may
  // then come first).
  explicit DialerThread(bool createWindow = true) {
    std::promise<void> ready;
    thread_ = std::thread([this, createWindow, &ready] {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here
      threadId_ = GetCurrentThreadId();
      dialer = new CBVDialer();
      dialer->m_pEvents = &events;
      if (createWindow) dialer->CreateDialerWindow();
      ready.set_value();
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.hwnd == nullptr && msg.message == kRunMessage) {
          auto* work = reinterpret_cast<std::function<void()>*>(msg.lParam);
          (*work)();
          delete work;
          continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    });
    ready.get_future().wait();
  }

  ~DialerThread() {
    if (dialer != nullptr) Run([this] {
        delete dialer;
        dialer = nullptr;
      });
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  DialerThread(const DialerThread&) = delete;
  DialerThread& operator=(const DialerThread&) = delete;

  // Starts `work` on the dialer's thread; the future is ready once it has run.
  template <typename F>
  auto Start(F work) -> std::future<decltype(work())> {
    using R = decltype(work());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    std::future<R> done = task->get_future();
    PostThreadMessageW(threadId_, kRunMessage, 0,
                       reinterpret_cast<LPARAM>(new std::function<void()>([task] { (*task)(); })));
    return done;
  }

  // Runs `work` on the dialer's thread and waits for it.
  template <typename F>
  auto Run(F work) -> decltype(work()) {
    return Start(std::move(work)).get();
  }

  // Runs `work` there while moving the test clock on in steps, so that the dialer's sleeps and
  // bounded waits pass; false (the work left running) when it has not ended after `maxMs` of
  // test time.
  template <typename F>
  bool RunOnTestClock(vemto_platform::ManualClock& clock, F work, ULONGLONG stepMs, ULONGLONG maxMs,
                      ULONGLONG* elapsedMs = nullptr) {
    auto done = Start(std::move(work));
    ULONGLONG elapsed = 0;
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      if (elapsed >= maxMs) return false;
      clock.AdvanceMs(stepMs);
      elapsed += stepMs;
    }
    if (elapsedMs) *elapsedMs = elapsed;
    done.get();
    return true;
  }

  // Deletes the dialer (its disconnect sleeps and waits) while moving the test clock on; a test
  // that installed a manual clock calls it before the clock goes.
  bool DeleteOnTestClock(vemto_platform::ManualClock& clock) {
    const bool done = RunOnTestClock(
        clock,
        [this] {
          delete dialer;
          dialer = nullptr;
        },
        100, 120000);
    return done;
  }

  DWORD threadId() const { return threadId_; }

  CBVDialer* dialer = nullptr;
  RecordingEvents events;

 private:
  static const UINT kRunMessage = WM_APP + 0x3A5;
  std::thread thread_;
  DWORD threadId_ = 0;
};

}  // namespace dialer_test
