// Windows, window classes, message queues, posted and sent messages, timers and registered
// messages.
//
// Every thread gets a message queue on its first call into this family. A window belongs to
// the thread that created it: only that thread runs its window procedure, destroys it and sets
// its timers. Messages posted to it wait in the owner's queue until the owner retrieves them;
// a message sent from another thread waits until the owner retrieves messages (GetMessageW,
// PeekMessageW) or is itself blocked in SendMessageW, and the sender is blocked until then.
// A queue wakes its thread through a descriptor, so MsgWaitForMultipleObjects waits for
// messages and kernel objects together. Timers run on the tick count (GetTickCount64).
// When a thread ends, its windows, timers and queued messages go with it, and threads blocked
// sending to it are released with a result of 0.
#pragma once

#include "platform/errors.h"
#include "platform/types.h"

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;
typedef struct HMENU__* HMENU;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HBRUSH__* HBRUSH;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;

typedef struct tagWNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;

typedef struct tagCREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

// An atom passed where a class name is expected.
#define MAKEINTATOM(i) (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))

// The parent of a message-only window.
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)))

#define CW_USEDEFAULT (static_cast<int>(0x80000000))

#define WS_OVERLAPPED 0x00000000L
#define WS_CAPTION 0x00C00000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_CHILD 0x40000000L
#define WS_POPUP 0x80000000L
#define WS_OVERLAPPEDWINDOW (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)

// Messages.
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUERYENDSESSION 0x0011
#define WM_QUIT 0x0012
#define WM_ENDSESSION 0x0016
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_TIMER 0x0113
#define WM_POWERBROADCAST 0x0218
#define WM_USER 0x0400
#define WM_APP 0x8000

// PeekMessageW options.
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

// Input kinds a message wait wakes for.
#define QS_TIMER 0x0010
#define QS_POSTMESSAGE 0x0008
#define QS_SENDMESSAGE 0x0040
#define QS_ALLPOSTMESSAGE 0x0100
#define QS_ALLEVENTS 0x04BF
#define QS_ALLINPUT 0x04FF

// Window fields of Get/SetWindowLongPtrW.
#define GWLP_WNDPROC (-4)
#define GWLP_USERDATA (-21)

#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu

// Classes and windows.
ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx);
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);

// Posting, sending and retrieving.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int nExitCode);
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// SendMessageW with a limit in milliseconds: nonzero with the answer in *lpdwResult, or 0 (the
// error ERROR_TIMEOUT when the limit passed; the window still gets the message later).
#define SMTO_NORMAL 0x0000u
#define SMTO_BLOCK 0x0001u
#define SMTO_ABORTIFHUNG 0x0002u
#define SMTO_NOTIMEOUTIFNOTHUNG 0x0008u
#define SMTO_ERRORONEXIT 0x0020u
LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT fuFlags, UINT uTimeout,
                            PDWORD_PTR lpdwResult);
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessageW(const MSG* lpMsg);
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask);

// Timers.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// Registered messages: the same name (without regard to case) gives the same number, in
// 0xC000..0xFFFF, within this process only (no table is shared with other processes).
UINT RegisterWindowMessageW(LPCWSTR lpString);
UINT RegisterWindowMessageA(LPCSTR lpString);

namespace vemto_platform {

// The most messages a queue holds posted; PostMessageW beyond it fails with
// ERROR_NOT_ENOUGH_QUOTA. 10000 unless a test changes it.
void SetPostedMessageLimit(size_t limit);

}  // namespace vemto_platform

// Power and the end of the session. The host's session manager (logind, where it is on the
// system bus) tells of sleep and shutdown; the layer sends WM_POWERBROADCAST (PBT_APMSUSPEND
// before sleep, PBT_APMRESUMEAUTOMATIC after it) and WM_QUERYENDSESSION then WM_ENDSESSION TRUE
// before shutdown (WM_ENDSESSION FALSE when it is called off) to every top-level window of the
// process, each answer awaited for a bounded time. Sleep waits for those answers while a window
// is registered for suspend and resume; shutdown waits while a window has a block reason.
// Neither can be vetoed here: the session manager only lets a program delay them.
#define PBT_APMQUERYSUSPEND 0x0000
#define PBT_APMQUERYSUSPENDFAILED 0x0002
#define PBT_APMSUSPEND 0x0004
#define PBT_APMRESUMESUSPEND 0x0007
#define PBT_APMPOWERSTATUSCHANGE 0x000A
#define PBT_APMRESUMEAUTOMATIC 0x0012
#define ENDSESSION_CLOSEAPP 0x00000001u
#define ENDSESSION_CRITICAL 0x40000000u
#define ENDSESSION_LOGOFF 0x80000000u
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000u

typedef PVOID HPOWERNOTIFY;

// hRecipient is a window handle (DEVICE_NOTIFY_WINDOW_HANDLE is the only kind here).
HPOWERNOTIFY RegisterSuspendResumeNotification(HANDLE hRecipient, DWORD Flags);
BOOL UnregisterSuspendResumeNotification(HPOWERNOTIFY Handle);
// Only the thread that owns the window may set or remove its reason (else ERROR_ACCESS_DENIED).
BOOL ShutdownBlockReasonCreate(HWND hWnd, LPCWSTR pwszReason);
BOOL ShutdownBlockReasonDestroy(HWND hWnd);
// The reason's length in characters with its null in *pcchBuff; the text too when pwszBuff is
// given and large enough. FALSE with ERROR_NOT_FOUND when the window has none.
BOOL ShutdownBlockReasonQuery(HWND hWnd, LPWSTR pwszBuff, DWORD* pcchBuff);

namespace vemto_platform {

// For tests and for the session manager's signals alike: delivers a power event (PBT_APMSUSPEND
// or PBT_APMRESUMEAUTOMATIC, with the inhibitor steps they bring; any other value is only sent)
// or the end of the session (true: WM_QUERYENDSESSION, then WM_ENDSESSION TRUE; false:
// WM_ENDSESSION FALSE) to the process's top-level windows, and returns once they answered or
// their time ran out.
void InjectPowerEvent(WPARAM event);
void InjectEndSession(bool ending);
// How long a broadcast waits for each window's answer (5000 ms unless a test changes it).
void SetPowerAnswerLimitMs(DWORD ms);

}  // namespace vemto_platform

// Message boxes. No desktop shows them here: the caption and text go to standard error, and a
// box that offers only OK is answered OK; one that asks for a choice cannot be answered
// (0, ERROR_NOT_SUPPORTED).
#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define MB_TYPEMASK 0x0000000Fu
#define IDOK 1

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

// Dialogs. No module here carries dialog templates and no user would see a dialog, so
// DialogBoxParamW fails at once with -1 and ERROR_RESOURCE_NAME_NOT_FOUND without calling the
// procedure; no handle is ever a dialog, so the dialog calls below fail with
// ERROR_INVALID_WINDOW_HANDLE. GetDesktopWindow gives the one desktop handle, which is a window
// (IsWindow) that no thread owns: nothing can be posted or sent to it.
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define IDCANCEL 2

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))

INT_PTR DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                        LPARAM dwInitParam);
BOOL EndDialog(HWND hDlg, INT_PTR nResult);
HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
BOOL SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString);
HWND GetDesktopWindow();
// The window the user works in: none, as there is no desktop (null).
HWND GetForegroundWindow();

// Show-window values a program's entry point receives.
#define SW_HIDE 0
#define SW_SHOWDEFAULT 10
