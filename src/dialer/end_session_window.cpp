/*
 * Message maps and handlers of the two hidden windows. WM_QUERYENDSESSION offers a shutdown block
 * reason read from the string table and still lets the session end. WM_ENDSESSION runs the virtual
 * Cleanup and then withdraws the reason. CDummyWindow checks its WM_POWERBROADCAST entry before
 * the shared end-of-session entries and overrides Cleanup, so both kinds of event are sent on,
 * synchronously, to the forwarding window. The block reason is tied to the window handle, so it
 * can only be set between Create and the window's last message.
 */
#include "dialer/end_session_window.h"

#include <cstdio>

#include "base/message_format.h"
#include "base/system_texts.h"
#include "dialer/bv_dialer.h"

CEndSessionWindow::CEndSessionWindow(HMODULE reasonModule, UINT reasonStringId)
    : m_reasonModule(reasonModule), m_reasonStringId(reasonStringId) {}

// Destroying here, while this class is still whole, lets the window's last messages reach this
// class's map and OnFinalMessage; the base destructor would first unlink the object and leave them
// to the default procedure.
CEndSessionWindow::~CEndSessionWindow() {
  if (IsWindow()) DestroyWindow();
}

bool CEndSessionWindow::ProcessEndSessionMessages(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult) {
  // The first entry whose handler keeps the flag wins. Neither handler clears it, so each of the
  // two messages is always handled here with the handler's result.
  return HandleEntry(uMsg, WM_QUERYENDSESSION, &CEndSessionWindow::OnQueryEndSession, wParam, lParam, lResult) ||
         HandleEntry(uMsg, WM_ENDSESSION, &CEndSessionWindow::OnEndSession, wParam, lParam, lResult);
}

BOOL CEndSessionWindow::ProcessWindowMessage(HWND, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                             DWORD dwMsgMapID) {
  if (dwMsgMapID != 0) return FALSE;
  return ProcessEndSessionMessages(uMsg, wParam, lParam, lResult);
}

LRESULT CEndSessionWindow::OnQueryEndSession(UINT, WPARAM, LPARAM, BOOL&) {
  U_LOG(U_LOG_INFO, u"CEndSessionWindow::OnQueryEndSession", u"enter");
  // The outcome is ignored: a reason that could not be set still answers TRUE, and the session may
  // end.
  ShutdownBlockReasonCreate();
  U_LOG(U_LOG_INFO, u"CEndSessionWindow::OnQueryEndSession", u"exit");
  return TRUE;
}

LRESULT CEndSessionWindow::OnEndSession(UINT, WPARAM, LPARAM, BOOL&) {
  // Also when the end was called off: what ran until now is not taken back.
  std::fputs("Windows logoff detected\n", stdout);
  std::fflush(stdout);
  U_LOG(U_LOG_ALWAYS, u"CEndSessionWindow::OnEndSession", u"Windows logoff detected");
  U_LOG(U_LOG_INFO, u"CEndSessionWindow::OnEndSession", u"enter");
  // Virtual: in a CDummyWindow this sends the end-of-session message and waits for the dialer's
  // answer, and only then is the reason withdrawn.
  Cleanup();
  ShutdownBlockReasonDestroy();
  U_LOG(U_LOG_INFO, u"CEndSessionWindow::OnEndSession", u"exit");
  return 0;
}

LRESULT CEndSessionWindow::Cleanup() {
  U_LOG(U_LOG_INFO, u"CEndSessionWindow::Cleanup", u"enter");
  return 0;
}

bool CEndSessionWindow::ShutdownBlockReasonCreate() {
  // An id of 0 is refused before any load. The handle check comes next because the reason belongs
  // to a window and there is none before Create or after the last message.
  if (m_reasonStringId == 0) {
    U_LOG(U_LOG_ERROR, u"CEndSessionWindow::ShutdownBlockReasonCreate", u"Resource id for reason string is not valid");
    return false;
  }
  if (m_hWnd == nullptr) {
    U_LOG(U_LOG_ERROR, u"CEndSessionWindow::ShutdownBlockReasonCreate", u"Invalid Window handle");
    return false;
  }
  const CString reason = loadStringFromResources(m_reasonStringId, m_reasonModule);
  if (reason.GetLength() == 0) {
    U_LOG(U_LOG_ERROR, u"CEndSessionWindow::ShutdownBlockReasonCreate",
          formatMessage(u"Reason string is empty. Resource ID: %1", m_reasonStringId));
    return false;
  }
  if (::ShutdownBlockReasonCreate(m_hWnd, reason)) {
    U_LOG(U_LOG_INFO, u"CEndSessionWindow::ShutdownBlockReasonCreate",
          formatMessage(u"Created shutdown block reason %1", reason));
    return true;
  }
  U_LOG(U_LOG_WARNING, u"CEndSessionWindow::ShutdownBlockReasonCreate",
        formatMessage(u"Failed to create shutdown block reason %1", SGetLastErrorMessage()));
  return false;
}

bool CEndSessionWindow::ShutdownBlockReasonDestroy() {
  if (m_hWnd == nullptr) {
    U_LOG(U_LOG_ERROR, u"CEndSessionWindow::ShutdownBlockReasonDestroy", u"Invalid window handle");
    return false;
  }
  // A failed removal is only logged. The call answers true whenever there is a handle, even when
  // no reason was ever set.
  if (!::ShutdownBlockReasonDestroy(m_hWnd))
    U_LOG(U_LOG_WARNING, u"CEndSessionWindow::ShutdownBlockReasonDestroy",
          formatMessage(u"Failed to remove shutdown block reason %1", SGetLastErrorMessage()));
  U_LOG(U_LOG_INFO, u"CEndSessionWindow::ShutdownBlockReasonDestroy", u"Remove shutdown block reason");
  return true;
}

CDummyWindow::CDummyWindow(HWND forwardTo, HMODULE reasonModule, UINT reasonStringId)
    : CEndSessionWindow(reasonModule, reasonStringId), m_hWndForward(forwardTo) {}

CDummyWindow::~CDummyWindow() {
  if (IsWindow()) DestroyWindow();
}

BOOL CDummyWindow::ProcessWindowMessage(HWND, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                        DWORD dwMsgMapID) {
  if (dwMsgMapID != 0) return FALSE;
  // The power entry comes first. OnPowerModeChanged never clears the flag, so WM_POWERBROADCAST is
  // always handled here with the forwarding window's answer.
  if (uMsg == WM_POWERBROADCAST) {
    BOOL bHandled = TRUE;
    const LRESULT result = OnPowerModeChanged(uMsg, wParam, lParam, bHandled);
    if (bHandled) {
      lResult = result;
      return TRUE;
    }
  }
  return ProcessEndSessionMessages(uMsg, wParam, lParam, lResult);
}

LRESULT CDummyWindow::OnPowerModeChanged(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
  // A forwarding window that was destroyed or never valid loses the event, and the broadcaster
  // gets 0.
  if (!::IsWindow(m_hWndForward)) {
    U_LOG(U_LOG_WARNING, u"CDummyWindow::OnPowerModeChanged",
          formatMessage(u"Forwarding hwnd not valid %1", static_cast<const void*>(m_hWndForward)));
    return 0;
  }
  // SendMessageW waits, so the dialer's handler runs before this returns. The values arrive
  // unchanged: event 4 with lParam 0x55 reaches the dialer as 4 and 0x55.
  return SendMessageW(m_hWndForward, WM_BV_POWER_MODE_CHANGED, wParam, lParam);
}

LRESULT CDummyWindow::Cleanup() {
  U_LOG(U_LOG_DEBUG, u"CDummyWindow::Cleanup", u"enter");
  // The same check as for power events: no valid target means nothing is sent and the answer is 0.
  if (!::IsWindow(m_hWndForward)) {
    U_LOG(U_LOG_WARNING, u"CDummyWindow::Cleanup",
          formatMessage(u"Forwarding hwnd not valid %1", static_cast<const void*>(m_hWndForward)));
    return 0;
  }
  return SendMessageW(m_hWndForward, WM_BV_END_SESSION, 0, 0);
}
