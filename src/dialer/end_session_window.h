// Hidden top-level windows that receive the system's broadcasts about power and the end of the
// session. CEndSessionWindow offers a shutdown block reason while the session ends;
// CDummyWindow forwards power events (WM_USER+17) and the end of the session (WM_USER+20) to
// the dialer window, which handles them on the same thread.
#pragma once

#include "dialer/dialer_window.h"
#include "platform/windows.h"

class CEndSessionWindow : public UWindowImpl<CEndSessionWindow> {
 public:
  // reasonModule null: the program's own string table.
  CEndSessionWindow(HMODULE reasonModule, UINT reasonStringId);
  ~CEndSessionWindow() override;

  BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                            DWORD dwMsgMapID) override;

  // WM_QUERYENDSESSION: offers the block reason; TRUE, the session may end.
  virtual LRESULT OnQueryEndSession(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  // WM_ENDSESSION, whatever wParam says: Cleanup, then the block reason goes; 0.
  virtual LRESULT OnEndSession(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
  // What the end of the session undoes; here only logged.
  virtual LRESULT Cleanup();

  bool ShutdownBlockReasonCreate();
  bool ShutdownBlockReasonDestroy();

 protected:
  // The entries this class shares with CDummyWindow's map.
  bool ProcessEndSessionMessages(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult);

  HMODULE m_reasonModule;
  UINT m_reasonStringId;
};

class CDummyWindow : public CEndSessionWindow {
 public:
  CDummyWindow(HWND forwardTo, HMODULE reasonModule, UINT reasonStringId);
  ~CDummyWindow() override;

  BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                            DWORD dwMsgMapID) override;
  // Sends WM_USER+20 to the forwarding window; its answer, or 0 when it is gone.
  LRESULT Cleanup() override;
  // WM_POWERBROADCAST: sent on as WM_USER+17; the forwarding window's answer, or 0.
  virtual LRESULT OnPowerModeChanged(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);

  HWND forwardingWindow() const { return m_hWndForward; }

 private:
  HWND m_hWndForward;
};
