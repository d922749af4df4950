// Tests only: a host that answers the tunnel manager's policy events (tunnel settings 30, name
// resolution 31, network-access codec rules 34, application configuration 35, configuration
// generation 37) from fields the test sets, counting each event; and a message-only window
// that collects what the manager posts.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/crypted_string.h"
#include "base/hash_table.h"
#include "channel/event_handler.h"
#include "platform/windows.h"
#include "tunnelmgr/tunnel_manager.h"

// Texts in failure messages (found by argument-dependent lookup; one copy per test file).
static inline void PrintTo(const CString& text, std::ostream* out) {
  for (LPCWSTR c = text; *c; ++c) *out << static_cast<char>(*c);
}

namespace tunnelmgr_test {

class PolicyHost : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD number, void* c1, void* c2, LPCWSTR text) override {
    std::lock_guard<std::mutex> hold(lock);
    ++counts[type];
    switch (type) {
      case EVENT_TYPE_TUNNEL_SETTINGS_GET:
        if (settingsAnswer == 0) *static_cast<CString*>(c1) = settingsXml;
        return settingsAnswer;
      case EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE: {
        if (!resolving) return U_EVENT_NOT_HANDLED;
        families.push_back(number);
        auto found = names.find(std::u16string(text ? text : u""));
        *static_cast<int*>(c1) = found == names.end() ? 11001 : found->second.second;
        *static_cast<CString*>(c2) = found == names.end() ? CString() : found->second.first;
        return 0;
      }
      case EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET:
        resourceIds.push_back(text ? text : u"");
        if (codecsAnswer != 0) return codecsAnswer;
        for (auto& item : tcp) static_cast<UPropertyList*>(c1)->setProperty(item.first.c_str(), item.second.c_str());
        for (auto& item : dns) static_cast<UPropertyList*>(c2)->setProperty(item.first.c_str(), item.second.c_str());
        return 0;
      case EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET:
        if (appAnswer != 0) return appAnswer;
        *static_cast<UPropertyList*>(c1) = app;
        return 0;
      case EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION:
        *static_cast<int*>(c1) = generation;
        return 0;
      case EVENT_TYPE_VERIFY_SSL_CERT:
        return 0;
      case EVENT_TYPE_FIND_PROXY_FOR_URL: {
        if (proxyPort == 0) return U_EVENT_NOT_HANDLED;
        auto* answer = static_cast<UProxyInfo*>(c1);
        answer->useSystemSettings = 0;
        answer->useProxy = 1;
        answer->proxyHost = u"127.0.0.1";
        answer->proxyPort = proxyPort;
        return 0;
      }
      case EVENT_RESOLVE_HOST_NAME:
        if (number > 0) return 5;
        *static_cast<CString*>(c1) = u"127.0.0.1";
        return 0;
      case EVENT_TYPE_SET_LOCK_CALLBACK:
      case EVENT_TYPE_SET_UI_CALLBACK:
        return 0;
      default:
        return U_EVENT_NOT_HANDLED;
    }
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }

  int count(UEventType type) {
    std::lock_guard<std::mutex> hold(lock);
    return counts[type];
  }

  std::mutex lock;
  std::map<int, int> counts;
  // 30
  int settingsAnswer = 0;
  CString settingsXml = u"<?xml version=\"1.0\"?> <result><code>0</code><show_remote_address>1</show_remote_address></result>";
  // 31: host -> (address, server result); off answers "not handled"
  bool resolving = true;
  std::map<std::u16string, std::pair<CString, int>> names;
  std::vector<DWORD> families;
  // 34
  int codecsAnswer = 0;
  std::vector<std::pair<std::u16string, std::u16string>> tcp, dns;
  std::vector<std::u16string> resourceIds;
  // 35
  int appAnswer = 0;
  UPropertyList app;
  // 37
  int generation = 1;
  // 5: a manual proxy on 127.0.0.1 at this port; 0 answers "not handled"
  int proxyPort = 0;
};

// Gives the manager a session on 127.0.0.1 at the port, with the id "S1D" held protected, as
// the session command would; the control channel on or off.
inline void AttachTestSession(UTunnelManager& manager, USHORT port, int ctrlChannel) {
  UCryptedString::Init();
  CString session(u"S1D");
  UCryptedString::EncryptString(session);
  UAutoSync lock(manager.m_lock.getCriticalSection(), INFINITE);
  manager.m_strGatewayHost = u"127.0.0.1";
  manager.m_nGatewayPort = port;
  manager.m_strSessionId = session;
  manager.m_bCtrlChannelEnabled = ctrlChannel;
}

// A message-only window of the calling thread; what was posted to it is read with Next.
class TestWindow {
 public:
  TestWindow() {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpszClassName = u"TunnelManagerTestWindow";
    wc.lpfnWndProc = DefWindowProcW;
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, wc.lpszClassName, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  }
  ~TestWindow() {
    DestroyWindow(window);
    UnregisterClassW(u"TunnelManagerTestWindow", nullptr);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // The next posted message of that number: true with its first parameter.
  bool Next(UINT message, WPARAM* wParam) {
    MSG msg;
    if (!PeekMessageW(&msg, window, message, message, PM_REMOVE)) return false;
    *wParam = msg.wParam;
    return true;
  }
  int handle() const { return static_cast<int>(reinterpret_cast<INT_PTR>(window)); }

  HWND window = nullptr;
};

}  // namespace tunnelmgr_test
