// UWindowImpl<T>: an object that is at the same time a window of the platform's window family,
// in the shape of the window framework the dialer's classes were written for: a message map
// (ProcessWindowMessage, whose handlers take the handled flag), the window procedure that
// reaches it (GetWindowProc), OnFinalMessage after the last message, and WM_NCCREATE/WM_CREATE
// handled by the object before Create returns.
//
// One window class per T, registered on first use under a generated name. The object must
// outlive its window or destroy it first: the destructor forgets the window's link to the
// object and destroys a window that still exists, so messages that come after the derived
// part is gone reach only the default window procedure.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/winuser.h"

template <class T>
class UWindowImpl {
 public:
  // Handler of one message map entry. The entry sets the flag before the call; a handler that
  // clears it lets the map go on to the next entry and, failing that, the default procedure.
  typedef LRESULT (T::*MessageHandler)(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);

  UWindowImpl() = default;
  virtual ~UWindowImpl() {
    HWND hWnd = m_hWnd;
    if (hWnd == nullptr) return;
    SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
    m_hWnd = nullptr;
    if (::IsWindow(hWnd)) ::DestroyWindow(hWnd);
  }
  UWindowImpl(const UWindowImpl&) = delete;
  UWindowImpl& operator=(const UWindowImpl&) = delete;

  // The message map: true when the message was handled, with its result in lResult. A map id
  // other than 0 is never handled.
  virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                    DWORD dwMsgMapID) = 0;
  virtual WNDPROC GetWindowProc() { return WindowProc; }
  // Called after the window's last message (WM_NCDESTROY), when the handle is already cleared.
  virtual void OnFinalMessage(HWND /*hWnd*/) {}

  // Creates the window on the calling thread, which then owns it: default position and size.
  // WM_NCCREATE and WM_CREATE reach ProcessWindowMessage before this returns. Null (the
  // platform's last error set) when the class or the window cannot be made, or when this
  // object already has a window.
  HWND Create(HWND hWndParent, LPCWSTR szWindowName, DWORD dwStyle, DWORD dwExStyle, HMENU hMenu) {
    if (m_hWnd != nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    const ATOM atom = RegisterWndClass();
    if (atom == 0) return nullptr;
    return CreateWindowExW(dwExStyle, MAKEINTATOM(atom), szWindowName, dwStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, hWndParent, hMenu, nullptr, this);
  }

  BOOL DestroyWindow() { return m_hWnd != nullptr && ::DestroyWindow(m_hWnd); }
  BOOL IsWindow() const { return m_hWnd != nullptr && ::IsWindow(m_hWnd); }
  LRESULT SendMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0) {
    return SendMessageW(m_hWnd, uMsg, wParam, lParam);
  }
  BOOL PostMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0) {
    return PostMessageW(m_hWnd, uMsg, wParam, lParam);
  }
  UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse) { return ::SetTimer(m_hWnd, nIDEvent, nElapse, nullptr); }
  BOOL KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }

  // The class name this T's windows are registered under.
  static const std::u16string& GetWndClassName() {
    static const std::u16string name = [] {
      static std::atomic<unsigned> s_next{0};
      char text[48];
      std::snprintf(text, sizeof text, "UWindowImpl:%u:%p", s_next.fetch_add(1),
                    reinterpret_cast<const void*>(&WindowProc));
      return std::u16string(text, text + std::char_traits<char>::length(text));
    }();
    return name;
  }

  HWND m_hWnd = nullptr;

 protected:
  // One entry of a message map: when uMsg is the entry's message, sets the handled flag, calls
  // the handler and answers whether it kept the flag (its result then in lResult).
  bool HandleEntry(UINT uMsg, UINT entryMsg, MessageHandler handler, WPARAM wParam, LPARAM lParam,
                   LRESULT& lResult) {
    if (uMsg != entryMsg) return false;
    BOOL bHandled = TRUE;
    const LRESULT result = (static_cast<T*>(this)->*handler)(uMsg, wParam, lParam, bHandled);
    if (!bHandled) return false;
    lResult = result;
    return true;
  }

 private:
  static ATOM RegisterWndClass() {
    static std::mutex s_lock;
    static ATOM s_atom = 0;
    std::lock_guard<std::mutex> guard(s_lock);
    if (s_atom != 0) return s_atom;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.lpszClassName = GetWndClassName().c_str();
    s_atom = RegisterClassExW(&wc);
    return s_atom;
  }

  static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    UWindowImpl* self = nullptr;
    if (uMsg == WM_NCCREATE) {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      self = static_cast<UWindowImpl*>(cs->lpCreateParams);
      if (self != nullptr) {
        self->m_hWnd = hWnd;
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      }
    } else {
      self = reinterpret_cast<UWindowImpl*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    }
    if (self == nullptr) return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    LRESULT lResult = 0;
    const BOOL handled = self->ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, 0);
    if (!handled) lResult = DefWindowProcW(hWnd, uMsg, wParam, lParam);
    if (uMsg == WM_NCDESTROY) {
      SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
      self->m_hWnd = nullptr;
      self->OnFinalMessage(hWnd);
    }
    return lResult;
  }
};
