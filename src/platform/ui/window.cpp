// Window classes, windows and their procedures, registered messages.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/handle_table.h"
#include "platform/ui/message_queue.h"
#include "platform/sync.h"
#include "platform/utf.h"

namespace vemto_platform {

struct WindowClass {
  std::u16string name;
  ATOM atom;
  WNDPROC proc;
  int windows = 0;  // under the tables' lock
};

namespace {

// Class atoms and registered messages share one table, as their numbers share one range.
constexpr ATOM kFirstAtom = 0xC000;
constexpr size_t kMaxAtomName = 255;

// Window classes and atoms.
struct UserTables {
  std::mutex lock;
  std::map<std::u16string, std::shared_ptr<WindowClass>> classes;  // by folded name
  std::map<std::u16string, ATOM> atoms;                            // by folded name
  ATOM nextAtom = kFirstAtom;
  std::vector<HWND> topLevel;  // in creation order
};

// Never destroyed: threads still end (and forget their windows) while static objects go away.
UserTables& Tables() {
  static UserTables* tables = new UserTables;
  return *tables;
}
HandleTable<WindowObject, HWND>& Windows() {
  static auto* windows = new HandleTable<WindowObject, HWND>;
  return *windows;
}

bool IsAtomArgument(LPCWSTR name) { return reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF; }

// With the tables' lock held: the atom of a name, added when new; 0 when the table is full.
ATOM AtomOf(UserTables& t, const std::u16string& folded) {
  auto it = t.atoms.find(folded);
  if (it != t.atoms.end()) return it->second;
  if (t.nextAtom == 0) return 0;  // wrapped past 0xFFFF: full
  ATOM atom = t.nextAtom++;
  t.atoms.emplace(folded, atom);
  return atom;
}

// With the tables' lock held: the class a name or atom argument names, or null.
std::shared_ptr<WindowClass> FindClass(UserTables& t, LPCWSTR name) {
  if (!name) return nullptr;
  if (IsAtomArgument(name)) {
    ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    for (auto& entry : t.classes)
      if (entry.second->atom == atom) return entry.second;
    return nullptr;
  }
  auto it = t.classes.find(FoldCase(std::u16string(name)));
  return it == t.classes.end() ? nullptr : it->second;
}

// Takes the window out of the tables and its queue: its handle stops being valid, what was
// posted to it is dropped, its timers end and threads sending to it get 0. Runs on the owner
// thread (or for it, at its end).
void Unregister(WindowObject& window, MessageQueue* queue) {
  Windows().Remove(window.hwnd);
  {
    UserTables& t = Tables();
    std::lock_guard<std::mutex> guard(t.lock);
    if (window.windowClass) --window.windowClass->windows;
    t.topLevel.erase(std::remove(t.topLevel.begin(), t.topLevel.end(), window.hwnd), t.topLevel.end());
  }
  DropWindowPowerState(window.hwnd);
  std::vector<std::shared_ptr<SentMessage>> unanswered;
  if (queue) {
    std::lock_guard<std::mutex> guard(queue->lock);
    window.alive = false;
    auto& owned = queue->windows;
    owned.erase(std::remove(owned.begin(), owned.end(), window.hwnd), owned.end());
    auto& posted = queue->posted;
    posted.erase(std::remove_if(posted.begin(), posted.end(), [&](const MSG& m) { return m.hwnd == window.hwnd; }),
                 posted.end());
    DropWindowTimers(*queue, window.hwnd);
    auto& incoming = queue->incoming;
    for (auto it = incoming.begin(); it != incoming.end();) {
      if ((*it)->hwnd == window.hwnd) {
        unanswered.push_back(std::move(*it));
        it = incoming.erase(it);
      } else {
        ++it;
      }
    }
    queue->IncomingChanged();
  }
  for (auto& sent : unanswered) {
    std::lock_guard<std::mutex> guard(sent->sender->lock);
    sent->result = 0;
    sent->done = true;
    sent->sender->wake.Set();
  }
}

}  // namespace

std::shared_ptr<WindowObject> LookupWindow(HWND hwnd) { return Windows().Find(hwnd); }

std::vector<HWND> TopLevelWindows() {
  UserTables& t = Tables();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.topLevel;
}

std::shared_ptr<WindowObject> WindowForCall(HWND hwnd, bool own) {
  auto window = LookupWindow(hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (own && window->tid != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return window;
}

LRESULT CallWindowProcedure(const WindowObject& window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window.tid != GetCurrentThreadId() || !window.alive) return 0;
  WNDPROC proc = window.proc.load();
  return proc ? proc(window.hwnd, message, wParam, lParam) : 0;
}

void ForgetThreadWindows(MessageQueue& queue) {
  std::vector<HWND> owned;
  {
    std::lock_guard<std::mutex> guard(queue.lock);
    owned = queue.windows;
  }
  for (HWND hwnd : owned)
    if (auto window = LookupWindow(hwnd)) Unregister(*window, &queue);
}

}  // namespace vemto_platform

using namespace vemto_platform;

ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx) {
  if (!lpwcx || lpwcx->cbSize != sizeof(WNDCLASSEXW) || !lpwcx->lpfnWndProc || IsAtomArgument(lpwcx->lpszClassName) ||
      !*lpwcx->lpszClassName || WStrLen(lpwcx->lpszClassName) > kMaxAtomName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name(lpwcx->lpszClassName);
  std::u16string folded = FoldCase(name);
  UserTables& t = Tables();
  std::lock_guard<std::mutex> guard(t.lock);
  if (t.classes.count(folded)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  ATOM atom = AtomOf(t, folded);
  if (!atom) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  t.classes.emplace(folded, std::make_shared<WindowClass>(WindowClass{name, atom, lpwcx->lpfnWndProc}));
  return atom;
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
  UserTables& t = Tables();
  std::lock_guard<std::mutex> guard(t.lock);
  auto cls = FindClass(t, lpClassName);
  if (!cls) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (cls->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  t.classes.erase(FoldCase(cls->name));
  return TRUE;
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  const auto& queue = CurrentQueue();
  if (!queue) return nullptr;
  HWND parent = hWndParent == HWND_MESSAGE ? nullptr : hWndParent;
  // A parent of another thread would need its destruction to reach into this one; nothing here
  // builds such windows.
  if (parent && !WindowForCall(parent, true)) return nullptr;
  auto window = std::make_shared<WindowObject>();
  window->tid = queue->tid;
  window->queue = queue;
  window->parent = parent;
  window->messageOnly = hWndParent == HWND_MESSAGE;
  {
    UserTables& t = Tables();
    std::lock_guard<std::mutex> guard(t.lock);
    window->windowClass = FindClass(t, lpClassName);
    if (!window->windowClass) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    window->proc = window->windowClass->proc;
    ++window->windowClass->windows;
  }
  {
    // The handle is written under the table's lock, so whoever finds the window sees it.
    auto& windows = Windows();
    std::lock_guard<std::mutex> guard(windows.lock());
    window->hwnd = windows.AddLocked(window);
  }
  if (!parent && !window->messageOnly) {
    UserTables& t = Tables();
    std::lock_guard<std::mutex> guard(t.lock);
    t.topLevel.push_back(window->hwnd);
  }
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->windows.push_back(window->hwnd);
  }
  CREATESTRUCTW cs{lpParam, hInstance,           hMenu,       hWndParent,  nHeight,  nWidth,
                   Y,       X,                   static_cast<LONG>(dwStyle), lpWindowName, lpClassName, dwExStyle};
  LPARAM csParam = reinterpret_cast<LPARAM>(&cs);
  if (!CallWindowProcedure(*window, WM_NCCREATE, 0, csParam)) {
    window->destroying = true;
    CallWindowProcedure(*window, WM_NCDESTROY, 0, 0);
    Unregister(*window, queue.get());
    return nullptr;
  }
  if (CallWindowProcedure(*window, WM_CREATE, 0, csParam) == -1) {
    DestroyWindow(window->hwnd);
    return nullptr;
  }
  // A procedure that destroyed its window during creation leaves nothing to hand out.
  return window->alive ? window->hwnd : nullptr;
}

BOOL DestroyWindow(HWND hWnd) {
  auto window = WindowForCall(hWnd, true);
  if (!window) return FALSE;
  if (window->destroying) return TRUE;  // called again from its own WM_DESTROY: already under way
  window->destroying = true;
  auto queue = window->queue.lock();
  CallWindowProcedure(*window, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  if (queue) {
    std::lock_guard<std::mutex> guard(queue->lock);
    for (HWND h : queue->windows)
      if (h != hWnd) children.push_back(h);
  }
  for (HWND h : children) {
    auto child = LookupWindow(h);
    if (child && child->parent == hWnd) DestroyWindow(h);
  }
  CallWindowProcedure(*window, WM_NCDESTROY, 0, 0);
  Unregister(*window, queue.get());
  return TRUE;
}

BOOL IsWindow(HWND hWnd) { return hWnd == DesktopWindow() || LookupWindow(hWnd) != nullptr; }

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  auto window = WindowForCall(hWnd, false);
  if (!window) return 0;
  if (lpdwProcessId) *lpdwProcessId = static_cast<DWORD>(getpid());
  return window->tid;
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
  switch (Msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    default:
      return 0;
  }
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
  auto window = WindowForCall(hWnd, false);
  if (!window) return 0;
  switch (nIndex) {
    case GWLP_USERDATA:
      return window->userData.load();
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(window->proc.load());
    default:  // windows here carry no extra bytes
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  auto window = WindowForCall(hWnd, false);
  if (!window) return 0;
  switch (nIndex) {
    case GWLP_USERDATA:
      return window->userData.exchange(dwNewLong);
    case GWLP_WNDPROC:
      if (!dwNewLong) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      return reinterpret_cast<LONG_PTR>(window->proc.exchange(reinterpret_cast<WNDPROC>(dwNewLong)));
    default:
      SetLastError(ERROR_INVALID_INDEX);
      return 0;
  }
}

LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
    // The procedure comes from the message: call it only when it is one a live timer of this
    // thread was set with, never an address that anyone could post.
    auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
    const auto& queue = CurrentQueue();
    bool known = false;
    if (queue) {
      std::lock_guard<std::mutex> guard(queue->lock);
      known = IsTimerProcedure(*queue, lpMsg->hwnd, lpMsg->wParam, proc);
    }
    if (known) proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
    return 0;
  }
  if (!lpMsg->hwnd) return 0;  // a thread message has no procedure
  // The window last dispatched to, kept so that a stream of messages to one window looks it up
  // once: it is this thread's own, so its state is read here freely, and a handle is never reused.
  thread_local std::shared_ptr<WindowObject> last;
  if (!last || last->hwnd != lpMsg->hwnd || !last->alive) {
    last.reset();
    auto window = WindowForCall(lpMsg->hwnd, true);
    if (!window) return 0;
    last = std::move(window);
  }
  std::shared_ptr<WindowObject> window = last;  // the procedure may dispatch to another window
  return CallWindowProcedure(*window, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

UINT RegisterWindowMessageW(LPCWSTR lpString) {
  if (!lpString || !*lpString || WStrLen(lpString) > kMaxAtomName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UserTables& t = Tables();
  std::lock_guard<std::mutex> guard(t.lock);
  ATOM atom = AtomOf(t, FoldCase(std::u16string(lpString)));
  if (!atom) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return atom;
}

UINT RegisterWindowMessageA(LPCSTR lpString) {
  if (!lpString) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return RegisterWindowMessageW(Utf8ToUtf16(lpString).c_str());
}
