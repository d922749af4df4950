// Status-change notifications of services: one-shot registrations, delivered as asynchronous
// procedure calls to the registering thread, from states polled by one thread of the layer.
//
// The state is QueryServiceStatus's (systemd's, or stopped where nothing runs services): Linux
// has no push notification of another service's state that every host offers, so the layer
// looks every pollMs while a registration waits; its thread idles while none does and ends
// when the handle of the last waiting one is closed.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/kernel/apc_queue.h"
#include "platform/services.h"
#include "platform/services/services_internal.h"
#include "platform/sync.h"

namespace vemto_platform {
namespace services {
namespace {

constexpr DWORD kStateBits = 0x7Fu;  // SERVICE_NOTIFY_STOPPED .. SERVICE_NOTIFY_PAUSED

DWORD StateBit(DWORD state) { return state >= 1 && state <= 7 ? 1u << (state - 1) : 0; }

struct Registration {
  enum State { kWaiting, kQueued, kDelivered, kCancelled };
  SC_HANDLE handle;
  DWORD mask;
  PSERVICE_NOTIFYW record;
  std::shared_ptr<ApcQueue> queue;
  State state = kWaiting;
  int64_t queuedAtNs = 0;
  uint64_t call = 0;  // the queued call, once fired

  // With the notifier's lock held: it will not be delivered.
  void CancelLocked() {
    if (state == kQueued) queue->Remove(call);
    state = kCancelled;
  }
};

class Notifier {
 public:
  DWORD Register(SC_HANDLE handle, DWORD mask, PSERVICE_NOTIFYW record);
  void Cancel(SC_HANDLE handle);
  void SetSettings(const ServiceNotifySettings& s) {
    std::lock_guard<std::mutex> guard(lock_);
    settings_ = s;
  }

 private:
  // With the lock held: fills the record and queues its call to the registering thread.
  void FireLocked(const std::shared_ptr<Registration>& reg, const SERVICE_STATUS& status);
  void EnsurePollingLocked();
  bool DueLocked(const Registration& reg, DWORD state) const {
    if (!(StateBit(state) & reg.mask)) return false;
    auto it = told_.find(reg.handle);
    return it == told_.end() || it->second != state;
  }
  // One polling thread's own state, under the lock but for the event.
  struct Poller {
    HANDLE wake = nullptr;  // manual-reset: set to stop it or to end an idle wait
    bool stop = false;
    bool idle = false;  // waiting without limit: no registration waits
    ~Poller() {
      if (wake) CloseHandle(wake);
    }
  };
  struct PollStart {
    Notifier* self;
    std::shared_ptr<Poller> poller;
  };
  static DWORD WINAPI PollThread(LPVOID start);
  void Poll(const std::shared_ptr<Poller>& poller);
  bool AnyWaitingLocked() const {
    for (const auto& entry : byHandle_)
      if (entry.second->state == Registration::kWaiting) return true;
    return false;
  }

  std::mutex lock_;
  ServiceNotifySettings settings_;
  // The latest registration of each handle, until it is delivered, replaced or cancelled.
  std::map<SC_HANDLE, std::shared_ptr<Registration>> byHandle_;
  // The state each handle was last told of: a registration fires for a state of its mask that
  // its handle has not been told of yet (any, on a handle's first registration).
  std::map<SC_HANDLE, DWORD> told_;
  // The polling thread, while one runs. It polls while a registration waits and idles
  // otherwise; the close that leaves no registration waiting ends it and waits for it, so no
  // thread of the layer polls on behind the program's back.
  std::shared_ptr<Poller> poller_;
  HANDLE pollerThread_ = nullptr;
};

// Lives as long as the process: an idle polling thread may outlast every other static.
Notifier& TheNotifier() {
  static auto* notifier = new Notifier;
  return *notifier;
}

void Notifier::FireLocked(const std::shared_ptr<Registration>& reg, const SERVICE_STATUS& status) {
  PSERVICE_NOTIFYW record = reg->record;
  record->ServiceStatus = SERVICE_STATUS_PROCESS{};
  record->ServiceStatus.dwServiceType = status.dwServiceType;
  record->ServiceStatus.dwCurrentState = status.dwCurrentState;
  record->ServiceStatus.dwControlsAccepted = status.dwControlsAccepted;
  record->ServiceStatus.dwWin32ExitCode = status.dwWin32ExitCode;
  record->ServiceStatus.dwServiceSpecificExitCode = status.dwServiceSpecificExitCode;
  record->ServiceStatus.dwCheckPoint = status.dwCheckPoint;
  record->ServiceStatus.dwWaitHint = status.dwWaitHint;
  record->dwNotificationStatus = ERROR_SUCCESS;
  record->dwNotificationTriggered = StateBit(status.dwCurrentState);
  reg->state = Registration::kQueued;
  reg->queuedAtNs = ClockNowNs();
  told_[reg->handle] = status.dwCurrentState;
  std::weak_ptr<Registration> weak = reg;
  reg->call = reg->queue->Push([this, weak] {
    std::shared_ptr<Registration> r = weak.lock();
    if (!r) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (r->state != Registration::kQueued) return;  // cancelled meanwhile
      r->state = Registration::kDelivered;
      auto it = byHandle_.find(r->handle);
      if (it != byHandle_.end() && it->second == r) byHandle_.erase(it);
    }
    r->record->pfnNotifyCallback(r->record);
  });
  if (!reg->call) {  // the registering thread has ended
    reg->state = Registration::kCancelled;
    auto it = byHandle_.find(reg->handle);
    if (it != byHandle_.end() && it->second == reg) byHandle_.erase(it);
  }
}

DWORD Notifier::Register(SC_HANDLE handle, DWORD mask, PSERVICE_NOTIFYW record) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = byHandle_.find(handle);
    if (it != byHandle_.end()) {
      std::shared_ptr<Registration> previous = it->second;
      const bool lagging =
          previous->state == Registration::kQueued &&
          ClockNowNs() - previous->queuedAtNs > static_cast<int64_t>(settings_.lagBoundMs) * 1000000;
      // A call taken back was never seen: the handle counts as not told of its state.
      if (previous->state == Registration::kQueued) told_.erase(handle);
      previous->CancelLocked();
      byHandle_.erase(it);
      if (lagging) return ERROR_SERVICE_NOTIFY_CLIENT_LAGGING;
    }
  }
  SERVICE_STATUS status;
  if (!QueryServiceStatus(handle, &status)) return GetLastError();
  auto reg = std::make_shared<Registration>();
  reg->handle = handle;
  reg->mask = mask;
  reg->record = record;
  reg->queue = CurrentApcQueue();
  std::lock_guard<std::mutex> guard(lock_);
  byHandle_[handle] = reg;
  if (DueLocked(*reg, status.dwCurrentState))
    FireLocked(reg, status);
  else
    EnsurePollingLocked();
  return ERROR_SUCCESS;
}

void Notifier::Cancel(SC_HANDLE handle) {
  HANDLE ended = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    told_.erase(handle);
    auto it = byHandle_.find(handle);
    if (it != byHandle_.end()) {
      it->second->CancelLocked();
      byHandle_.erase(it);
    }
    if (!poller_ || AnyWaitingLocked()) return;
    poller_->stop = true;
    SetEvent(poller_->wake);
    poller_.reset();
    ended = pollerThread_;
    pollerThread_ = nullptr;
  }
  // Outside the lock, which the thread takes; it ends within one state query.
  IgnoreStopSignal whateverTheCallersStop;
  WaitForSingleObject(ended, INFINITE);
  CloseHandle(ended);
}

void Notifier::EnsurePollingLocked() {
  if (poller_) {
    if (poller_->idle) SetEvent(poller_->wake);
    return;
  }
  auto poller = std::make_shared<Poller>();
  poller->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!poller->wake) return;  // the next registration tries again
  auto* start = new PollStart{this, poller};
  HANDLE thread = CreateThread(nullptr, 0, PollThread, start, 0, nullptr);
  if (!thread) {
    delete start;
    return;
  }
  poller_ = std::move(poller);
  pollerThread_ = thread;
}

DWORD WINAPI Notifier::PollThread(LPVOID p) {
  std::unique_ptr<PollStart> start(static_cast<PollStart*>(p));
  start->self->Poll(start->poller);
  return 0;
}

void Notifier::Poll(const std::shared_ptr<Poller>& poller) {
  for (;;) {
    DWORD waitMs;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (poller->stop) return;
      // A stop sets the event after `stop`, under this lock: none is lost by the reset.
      ResetEvent(poller->wake);
      poller->idle = !AnyWaitingLocked();
      waitMs = poller->idle ? INFINITE : settings_.pollMs;
    }
    if (WaitForSingleObject(poller->wake, waitMs) == WAIT_FAILED) return;  // asked to stop
    std::vector<std::shared_ptr<Registration>> waiting;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (poller->stop) return;
      if (poller->idle) continue;  // woken for a new registration: its first look is a period away
      for (const auto& entry : byHandle_)
        if (entry.second->state == Registration::kWaiting) waiting.push_back(entry.second);
    }
    for (const auto& reg : waiting) {
      SERVICE_STATUS status;
      const bool known = QueryServiceStatus(reg->handle, &status) != FALSE;  // may run systemctl: unlocked
      std::lock_guard<std::mutex> guard(lock_);
      if (reg->state != Registration::kWaiting) continue;
      if (!known) {  // its handle was closed meanwhile
        reg->state = Registration::kCancelled;
        auto it = byHandle_.find(reg->handle);
        if (it != byHandle_.end() && it->second == reg) byHandle_.erase(it);
        continue;
      }
      if (DueLocked(*reg, status.dwCurrentState)) FireLocked(reg, status);
    }
  }
}

}  // namespace

void CancelStatusNotifications(SC_HANDLE handle) { TheNotifier().Cancel(handle); }

}  // namespace services

void SetServiceNotifySettings(const ServiceNotifySettings& settings) {
  services::TheNotifier().SetSettings(settings);
}

}  // namespace vemto_platform

DWORD NotifyServiceStatusChangeW(SC_HANDLE hService, DWORD dwNotifyMask, PSERVICE_NOTIFYW pNotifyBuffer) {
  namespace svc = vemto_platform::services;
  std::shared_ptr<svc::ScObject> o = svc::Lookup(hService, false);
  if (!o) return ERROR_INVALID_HANDLE;
  if (!(o->access & SERVICE_QUERY_STATUS)) return ERROR_ACCESS_DENIED;
  if (!pNotifyBuffer || pNotifyBuffer->dwVersion != SERVICE_NOTIFY_STATUS_CHANGE_2 ||
      !pNotifyBuffer->pfnNotifyCallback || !(dwNotifyMask & svc::kStateBits) || (dwNotifyMask & ~svc::kStateBits))
    return ERROR_INVALID_PARAMETER;
  return svc::TheNotifier().Register(hService, dwNotifyMask, pNotifyBuffer);
}
