// Power and end-of-session broadcasts to the process's top-level windows, the suspend and resume
// registrations and the shutdown block reasons, with the session manager's delay inhibitors
// behind them (power_session.h).
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/handle_table.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/power_session.h"
#include "platform/utf.h"

namespace vemto_platform {

namespace {

struct BlockReason {
  std::u16string text;
  Inhibitor inhibitor;
};

struct PowerState {
  std::mutex lock;
  std::map<uintptr_t, HWND> registrations;  // by registration handle
  std::map<HWND, BlockReason> reasons;
  Inhibitor sleepInhibitor;
  bool suspended = false;  // between a suspend and its resume: no sleep inhibitor is held then
  std::atomic<DWORD> answerLimitMs{5000};
  std::mutex broadcastLock;  // one broadcast at a time, in the order they came
};

PowerState& Power() {
  static auto* state = new PowerState;  // never destroyed: windows still go at exit
  return *state;
}

// With the lock held: whether a live window is registered for suspend and resume.
bool AnyRegistrationLocked(PowerState& p) {
  for (auto& entry : p.registrations)
    if (IsWindow(entry.second)) return true;
  return false;
}

// Takes or lets go the sleep inhibitor so that it is held exactly while a live registration
// exists and the system is not suspended. The session manager is called without the lock.
void SyncSleepInhibitor() {
  PowerState& p = Power();
  Inhibitor released;
  bool want;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    want = !p.suspended && AnyRegistrationLocked(p);
    if (!want && p.sleepInhibitor.Held()) released = std::move(p.sleepInhibitor);
    if (!want || p.sleepInhibitor.Held()) return;
  }
  Inhibitor taken = TakeDelayInhibitor("sleep", u"Telling the VPN connection of the suspend");
  if (!taken.Held()) return;
  std::lock_guard<std::mutex> guard(p.lock);
  if (!p.suspended && AnyRegistrationLocked(p) && !p.sleepInhibitor.Held()) p.sleepInhibitor = std::move(taken);
}

void Broadcast(UINT message, WPARAM wParam, LPARAM lParam) {
  const DWORD limit = Power().answerLimitMs.load();
  for (HWND hwnd : TopLevelWindows()) {
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(hwnd, message, wParam, lParam, SMTO_BLOCK | SMTO_ABORTIFHUNG, limit, &answer);
  }
}

}  // namespace

void DropWindowPowerState(HWND hwnd) {
  PowerState& p = Power();
  BlockReason dropped;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    auto it = p.reasons.find(hwnd);
    if (it == p.reasons.end()) return;
    dropped = std::move(it->second);
    p.reasons.erase(it);
  }
}

void DeliverPowerEvent(WPARAM event) {
  PowerState& p = Power();
  std::lock_guard<std::mutex> order(p.broadcastLock);
  Broadcast(WM_POWERBROADCAST, event, 0);
  if (event == PBT_APMSUSPEND) {
    // Every window has answered (or its time ran out): the sleep may go on.
    Inhibitor released;
    std::lock_guard<std::mutex> guard(p.lock);
    p.suspended = true;
    released = std::move(p.sleepInhibitor);
  } else if (event == PBT_APMRESUMEAUTOMATIC) {
    {
      std::lock_guard<std::mutex> guard(p.lock);
      p.suspended = false;
    }
    SyncSleepInhibitor();
  }
}

void DeliverEndSession(bool ending) {
  PowerState& p = Power();
  std::lock_guard<std::mutex> order(p.broadcastLock);
  if (ending) {
    // The answer cannot veto here: the session manager only lets a program delay the end.
    Broadcast(WM_QUERYENDSESSION, 0, 0);
    Broadcast(WM_ENDSESSION, TRUE, 0);
  } else {
    Broadcast(WM_ENDSESSION, FALSE, 0);
  }
}

void InjectPowerEvent(WPARAM event) { DeliverPowerEvent(event); }
void InjectEndSession(bool ending) { DeliverEndSession(ending); }
void SetPowerAnswerLimitMs(DWORD ms) { Power().answerLimitMs.store(ms); }

}  // namespace vemto_platform

using namespace vemto_platform;

HPOWERNOTIFY RegisterSuspendResumeNotification(HANDLE hRecipient, DWORD Flags) {
  if (Flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HWND hwnd = static_cast<HWND>(hRecipient);
  if (!WindowForCall(hwnd, false)) return nullptr;
  StartSessionManagerWatch();
  PowerState& p = Power();
  uintptr_t value = NewHandleValue();
  {
    std::lock_guard<std::mutex> guard(p.lock);
    p.registrations.emplace(value, hwnd);
  }
  SyncSleepInhibitor();
  return reinterpret_cast<HPOWERNOTIFY>(value);
}

BOOL UnregisterSuspendResumeNotification(HPOWERNOTIFY Handle) {
  PowerState& p = Power();
  {
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.registrations.erase(reinterpret_cast<uintptr_t>(Handle))) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  SyncSleepInhibitor();
  return TRUE;
}

BOOL ShutdownBlockReasonCreate(HWND hWnd, LPCWSTR pwszReason) {
  if (!WindowForCall(hWnd, true)) return FALSE;
  if (!pwszReason) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  StartSessionManagerWatch();
  BlockReason reason{pwszReason, TakeDelayInhibitor("shutdown", pwszReason)};
  BlockReason replaced;
  {
    PowerState& p = Power();
    std::lock_guard<std::mutex> guard(p.lock);
    if (!IsWindow(hWnd)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    replaced = std::move(p.reasons[hWnd]);
    p.reasons[hWnd] = std::move(reason);
  }
  return TRUE;
}

BOOL ShutdownBlockReasonDestroy(HWND hWnd) {
  if (!WindowForCall(hWnd, true)) return FALSE;
  DropWindowPowerState(hWnd);
  return TRUE;
}

BOOL ShutdownBlockReasonQuery(HWND hWnd, LPWSTR pwszBuff, DWORD* pcchBuff) {
  if (!pcchBuff) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!WindowForCall(hWnd, false)) return FALSE;
  std::u16string text;
  {
    PowerState& p = Power();
    std::lock_guard<std::mutex> guard(p.lock);
    auto it = p.reasons.find(hWnd);
    if (it == p.reasons.end()) {
      SetLastError(ERROR_NOT_FOUND);
      return FALSE;
    }
    text = it->second.text;
  }
  const DWORD need = static_cast<DWORD>(text.size() + 1);
  if (pwszBuff) {
    if (*pcchBuff < need) {
      *pcchBuff = need;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::copy(text.begin(), text.end(), pwszBuff);
    pwszBuff[text.size()] = 0;
  }
  *pcchBuff = need;
  return TRUE;
}
