// Tests only: what the dialing tests share — a message-only window that records the
// "RasDialEvent" notifications it receives, a phonebook entry written for the dial, and the
// process's descriptors counted to show that a link leaves none behind.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/ras.h"
#include "platform/registry.h"
#include "platform/windows.h"

namespace vemto_platform {

struct RasEvent {
  RASCONNSTATE state;
  DWORD error;
};

inline const char* RasStateName(DWORD state) {
  switch (state) {
    case RASCS_OpenPort: return "OpenPort";
    case RASCS_PortOpened: return "PortOpened";
    case RASCS_ConnectDevice: return "ConnectDevice";
    case RASCS_DeviceConnected: return "DeviceConnected";
    case RASCS_AllDevicesConnected: return "AllDevicesConnected";
    case RASCS_Authenticate: return "Authenticate";
    case RASCS_AuthProject: return "AuthProject";
    case RASCS_Authenticated: return "Authenticated";
    case RASCS_Projected: return "Projected";
    case RASCS_Connected: return "Connected";
    case RASCS_Disconnected: return "Disconnected";
    default: return "other";
  }
}

// "OpenPort PortOpened ... Connected", a failure as "ConnectDevice/800".
inline std::string RasEventText(const std::vector<RasEvent>& events) {
  std::string out;
  for (const RasEvent& e : events) {
    if (!out.empty()) out += ' ';
    out += RasStateName(e.state);
    if (e.error) out += "/" + std::to_string(e.error);
  }
  return out;
}

class RasDialWindow {
 public:
  RasDialWindow() {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);  // a second window of the test reuses the class
    message_ = RegisterWindowMessageW(u"RasDialEvent");
    hwnd_ = CreateWindowExW(0, kClass, u"dial", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~RasDialWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  RasDialWindow(const RasDialWindow&) = delete;
  RasDialWindow& operator=(const RasDialWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  const std::vector<RasEvent>& events() const { return events_; }

  // Pumps the thread's messages until `done` holds for the events or timeoutMs passed.
  template <class Done>
  bool PumpUntil(Done done, DWORD timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      if (done(events_)) return true;
      const ULONGLONG now = GetTickCount64();
      if (now >= end) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(end - now, 50)), QS_ALLINPUT);
    }
  }
  // Until the state arrives or an error does.
  bool PumpUntilState(RASCONNSTATE state, DWORD timeoutMs) {
    return PumpUntil(
        [state](const std::vector<RasEvent>& e) { return !e.empty() && (e.back().state == state || e.back().error != 0); },
        timeoutMs);
  }

 private:
  static constexpr const char16_t* kClass = u"VemtoRasDialTestWindow";
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<RasDialWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && message == self->message_) {
      self->events_.push_back({static_cast<RASCONNSTATE>(wParam), static_cast<DWORD>(lParam)});
      return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }

  HWND hwnd_ = nullptr;
  UINT message_ = 0;
  std::vector<RasEvent> events_;
};

// The states of a dial that succeeds, in order.
inline std::vector<RASCONNSTATE> RasConnectedStates() {
  return {RASCS_OpenPort,      RASCS_PortOpened,    RASCS_ConnectDevice,  RASCS_DeviceConnected,
          RASCS_AllDevicesConnected, RASCS_Authenticate, RASCS_Authenticated, RASCS_AuthProject,
          RASCS_Projected,     RASCS_Connected};
}

// Writes an entry that dials `device` with the protocols given (RASNP_* bits) into `phonebook`.
inline DWORD WriteRasTestEntry(const std::u16string& phonebook, const std::u16string& name, const std::u16string& device,
                               DWORD protocols, const BYTE* ipv6 = nullptr) {
  RASENTRYW entry;
  memset(&entry, 0, sizeof entry);
  entry.dwSize = sizeof entry;
  entry.dwfNetProtocols = protocols;
  entry.dwFramingProtocol = 1;  // PPP
  memcpy(entry.szDeviceType, u"vpn", 4 * sizeof(WCHAR));
  memcpy(entry.szDeviceName, device.c_str(), (device.size() + 1) * sizeof(WCHAR));
  if (ipv6) {
    memcpy(&entry.ipv6addr, ipv6, 16);
    entry.dwIPv6PrefixLength = 64;
    entry.dwfOptions2 |= RASEO2_SpecificIPv6Addr;
  }
  memcpy(entry.szDnsSuffix, u"corp.example", 13 * sizeof(WCHAR));
  const DWORD rc = RasSetEntryPropertiesW(phonebook.c_str(), name.c_str(), &entry, sizeof entry, nullptr, 0);
  if (rc != 0) return rc;
  // The interface metric as the dialer writes it beside the entry.
  const std::u16string file = RasPhonebookFile(phonebook.c_str());
  return WritePrivateProfileStringW(name.c_str(), u"IpInterfaceMetric", u"7", file.c_str()) ? 0 : GetLastError();
}

// A DNS client value of a link (the Interfaces key is opened first, which fills the values).
inline std::string LinkDnsValue(const std::string& link, LPCWSTR name) {
  const std::u16string interfaces = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, interfaces.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  RegCloseKey(key);
  const std::u16string path = interfaces + u"\\" + std::u16string(link.begin(), link.end());
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no link>";
  WCHAR data[256] = {};
  DWORD size = sizeof data - 2, type = 0;
  const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return "<absent>";
  std::string out;
  for (const WCHAR* p = data; *p; ++p) out += static_cast<char>(*p);
  return out;
}

// Dial parameters naming the entry and the phone number.
inline RASDIALPARAMSW RasTestParams(const std::u16string& entry, const std::u16string& number) {
  RASDIALPARAMSW p;
  memset(&p, 0, sizeof p);
  p.dwSize = sizeof p;
  memcpy(p.szEntryName, entry.c_str(), (entry.size() + 1) * sizeof(WCHAR));
  memcpy(p.szPhoneNumber, number.c_str(), (number.size() + 1) * sizeof(WCHAR));
  return p;
}

// The phone number of a listener at 127.0.0.1 and `port`, as the dialer writes it.
inline std::u16string RasLoopbackNumber(USHORT port) {
  const std::string text = "16777343:" + std::to_string(static_cast<USHORT>((port >> 8) | (port << 8)));
  return std::u16string(text.begin(), text.end());
}

// The descriptors the process has open now.
inline int OpenDescriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++count;
    closedir(d);
  }
  return count;
}

// Waits until the handle answers ERROR_INVALID_HANDLE (hung up and released); false if it does
// not within timeoutMs.
inline bool RasWaitReleased(HRASCONN handle, DWORD timeoutMs) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  for (;;) {
    RASCONNSTATUSW status;
    memset(&status, 0, sizeof status);
    status.dwSize = sizeof status;
    if (RasGetConnectStatusW(handle, &status) == ERROR_INVALID_HANDLE) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(10);
  }
}

}  // namespace vemto_platform
