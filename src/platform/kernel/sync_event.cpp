// Events: manual- and auto-reset, unnamed.
//
// An event is set and reset on the path of every overlapped socket completion, so it keeps its
// own state out of the wait lock: the signalled flag is atomic and the rest (the count of
// threads blocked on its descriptor, the descriptor's state, the socket layer's assist) sits
// under a lock of the event's own. Its descriptor is written only while a thread is blocked on
// it: a set that nobody waits for costs no system call. A waiter counts itself before it looks
// at the flag, a setter stores the flag before it looks at the count; one of the two sees the
// other.
//
// A waiter counts itself (PrepareWait) before it asks for the assist, and a loan is published
// before the count is read: a thread blocked before the loan is woken to take it.
//
// Each thread keeps the events it used last by handle (weak references: the thread keeps no
// event alive), so that SetEvent, ResetEvent and a wait on manual-reset events alone find them
// without the handle table and block without the wait lock.
#include "platform/sync.h"

#include <poll.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/blocking.h"
#include "platform/errors.h"

namespace vemto_platform {
namespace {

// As many references as a wait has objects; most waits are for one or two, which cost no
// allocation.
template <class T>
class Refs {
 public:
  explicit Refs(DWORD count) {
    if (count > 4) more_.resize(count);
  }
  std::shared_ptr<T>& operator[](DWORD i) { return more_.empty() ? few_[i] : more_[i]; }

 private:
  std::shared_ptr<T> few_[4];
  std::vector<std::shared_ptr<T>> more_;
};

class EventObject : public KernelObject {
 public:
  EventObject(bool manual, bool initial) : manual_(manual), set_(initial) {}
  bool Valid() const { return signal_.Valid(); }
  int error() const { return signal_.error(); }
  bool manual() const { return manual_; }
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }
  bool IsSet() const { return set_.load(); }

  bool IsSignalled(DWORD) override { return set_.load(); }
  bool Consume(DWORD) override {
    if (!manual_) set_.store(false);
    return false;
  }
  void PrepareWait() override {
    std::lock_guard<std::mutex> guard(mu_);
    waiters_.fetch_add(1);
    signal_.Clear();
  }
  void EndWait() override { waiters_.fetch_sub(1); }
  int WaitFd() const override { return signal_.Fd(); }
  std::shared_ptr<WaitAssist> Assist() const override {
    if (!lent_.load()) return nullptr;
    std::lock_guard<std::mutex> guard(mu_);
    return assist_;
  }
  void Closed() override { open_.store(false, std::memory_order_release); }

  void Set() {
    set_.store(true);
    if (waiters_.load() == 0) return;
    std::lock_guard<std::mutex> guard(mu_);
    signal_.Set();
  }
  void Reset() { set_.store(false); }
  // Clears the event and lends it `assist` (null: takes the loan back).
  void Arm(std::shared_ptr<WaitAssist> assist) {
    std::shared_ptr<WaitAssist> old;  // let go after the lock
    set_.store(false);
    std::lock_guard<std::mutex> guard(mu_);
    old = std::move(assist_);
    lent_.store(assist != nullptr);
    assist_ = std::move(assist);
    // A thread already blocked on the event looks again, and takes the assist.
    if (assist_ && waiters_.load() > 0) signal_.Set();
  }
  void SetDroppingAssist() {
    std::shared_ptr<WaitAssist> old;
    if (lent_.load()) {
      std::lock_guard<std::mutex> guard(mu_);
      old = std::move(assist_);
      lent_.store(false);
    }
    Set();
  }

  // A wait for manual-reset events alone (no handle table, no wait lock): wait-any over `count`
  // of them, with the result of WaitForMultipleObjects.
  static DWORD WaitAny(EventObject* const* events, DWORD count, DWORD ms);

 private:
  const bool manual_;
  std::atomic<bool> set_;
  std::atomic<bool> open_{true};
  std::atomic<int> waiters_{0};
  std::atomic<bool> lent_{false};  // assist_ is set (changed under mu_)
  mutable std::mutex mu_;
  SignalFd signal_;
  std::shared_ptr<WaitAssist> assist_;
};

DWORD EventObject::WaitAny(EventObject* const* events, DWORD count, DWORD ms) {
  auto firstSet = [&]() -> DWORD {
    for (DWORD i = 0; i < count; ++i)
      if (events[i]->IsSet()) return WAIT_OBJECT_0 + i;
    return WAIT_TIMEOUT;
  };
  DWORD result = firstSet();
  if (result != WAIT_TIMEOUT) return result;
  BlockingCall call(Deadline::AfterMs(ms));
  struct pollfd fds[2 * MAXIMUM_WAIT_OBJECTS];
  nfds_t assistFd[MAXIMUM_WAIT_OBJECTS];
  Refs<WaitAssist> assists(count);
  for (;;) {
    if (call.TimedOut()) return WAIT_TIMEOUT;
    if (call.Stopped()) {
      SetLastError(ERROR_OPERATION_ABORTED);
      return WAIT_FAILED;
    }
    nfds_t nfds = 0;
    DWORD nassists = 0;
    for (DWORD i = 0; i < count; ++i) {
      events[i]->PrepareWait();
      fds[nfds++] = {events[i]->WaitFd(), POLLIN, 0};
      if (std::shared_ptr<WaitAssist> assist = events[i]->Assist()) {
        assistFd[nassists] = nfds;
        fds[nfds++] = {assist->Fd(), assist->PollEvents(), 0};
        assists[nassists++] = std::move(assist);
      }
    }
    // Counted as waiters now: a set from here on writes the descriptor.
    result = firstSet();
    const int rc = result == WAIT_TIMEOUT ? call.Poll(fds, nfds) : 0;
    for (DWORD i = 0; i < count; ++i) events[i]->EndWait();
    if (rc < 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return WAIT_FAILED;
    }
    for (DWORD k = 0; k < nassists; ++k) {
      if (result == WAIT_TIMEOUT && fds[assistFd[k]].revents) assists[k]->Run();
      assists[k].reset();
    }
    if (result != WAIT_TIMEOUT || (result = firstSet()) != WAIT_TIMEOUT) return result;
  }
}

// The calling thread's recently used events.
struct ThreadEvents {
  static constexpr size_t kSlots = 16;
  struct Slot {
    HANDLE handle = nullptr;
    std::weak_ptr<EventObject> object;
    bool other = false;  // the handle names an object of another kind
  };
  Slot slots[kSlots];
  Slot& SlotFor(HANDLE h) { return slots[(reinterpret_cast<uintptr_t>(h) >> 2) % kSlots]; }
  ~ThreadEvents();
};

thread_local ThreadEvents t_events;
// Set once the thread's records are gone (destructors at exit may still set events).
thread_local bool t_eventsGone = false;

ThreadEvents::~ThreadEvents() { t_eventsGone = true; }

// The open event behind a handle, or null (the last error set then, when `report`).
std::shared_ptr<EventObject> FindEvent(HANDLE handle, bool report = true) {
  ThreadEvents::Slot* slot = t_eventsGone ? nullptr : &t_events.SlotFor(handle);
  if (slot && slot->handle == handle) {
    if (slot->other) {
      if (report) SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    std::shared_ptr<EventObject> event = slot->object.lock();
    if (event && event->IsOpen()) return event;
    *slot = ThreadEvents::Slot();
  }
  std::shared_ptr<EventObject> event;
  bool other = false;
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    if (KernelObject* object = KernelObjects().FindLocked(handle)) {
      if (auto* e = dynamic_cast<EventObject*>(object))
        event = std::static_pointer_cast<EventObject>(e->shared_from_this());
      else
        other = true;
    }
  }
  // Handle values are never reused: what a handle names stays what it is.
  if (slot && (event || other)) {
    slot->handle = handle;
    slot->object = event;
    slot->other = other;
  }
  if (!event && report) SetLastError(ERROR_INVALID_HANDLE);
  return event;
}

}  // namespace

bool ArmEventWithAssist(HANDLE event, std::shared_ptr<WaitAssist> assist) {
  std::shared_ptr<EventObject> object = FindEvent(event, false);
  if (!object) return false;
  object->Arm(std::move(assist));
  return true;
}

bool SetEventDroppingAssist(HANDLE event) {
  std::shared_ptr<EventObject> object = FindEvent(event, false);
  if (!object) return false;
  object->SetDroppingAssist();
  return true;
}

bool WaitManualResetEvents(DWORD count, const HANDLE* handles, DWORD ms, DWORD* result) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles || t_eventsGone) return false;
  Refs<EventObject> refs(count);
  EventObject* events[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    refs[i] = FindEvent(handles[i], false);
    if (!refs[i] || !refs[i]->manual()) return false;  // the general wait answers
    events[i] = refs[i].get();
  }
  *result = EventObject::WaitAny(events, count, ms);
  return true;
}

}  // namespace vemto_platform

using namespace vemto_platform;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  if (lpName && *lpName) {  // no caller shares events by name
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  auto event = std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
  if (!event->Valid()) {
    SetLastError(ResourceErrorFromErrno(event->error()));
    return nullptr;
  }
  HANDLE h = NewHandle(std::move(event));
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL SetEvent(HANDLE hEvent) {
  std::shared_ptr<EventObject> event = FindEvent(hEvent);
  if (!event) return FALSE;
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  std::shared_ptr<EventObject> event = FindEvent(hEvent);
  if (!event) return FALSE;
  event->Reset();
  return TRUE;
}
