// Events: manual- and auto-reset, unnamed.
#include "platform/sync.h"

#include <memory>

#include "platform/errors.h"

namespace vemto_platform {
namespace {

// Events keep their state in set_, which waits read under the wait lock; signal_ only wakes
// threads polling its descriptor. Consume clears set_ for an auto-reset event, so only one waiter
// takes each Set, and it always returns false because an event is never abandoned.
class EventObject : public KernelObject {
 public:
  EventObject(bool manual, bool initial) : manual_(manual), set_(initial) {
    if (initial) signal_.Set();
  }
  bool Valid() const { return signal_.Valid(); }
  int error() const { return signal_.error(); }
  bool IsSignalled(DWORD) override { return set_; }
  bool Consume(DWORD) override {
    if (!manual_) set_ = false;
    return false;
  }
  // Clearing the descriptor before each poll means only a later Set wakes the waiter. ResetEvent
  // leaves the descriptor alone: a waiter woken by a stale signal finds set_ false and polls
  // again.
  void PrepareWait() override { signal_.Clear(); }
  int WaitFd() const override { return signal_.Fd(); }
  void Set() {
    set_ = true;
    signal_.Set();
  }
  void Reset() { set_ = false; }

 private:
  const bool manual_;
  bool set_;
  SignalFd signal_;
};

}  // namespace
}  // namespace vemto_platform

using namespace vemto_platform;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  // An empty name counts as no name.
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
  auto event = LookupHandleForCall<EventObject>(hEvent);
  if (!event) return FALSE;
  // Set happens under the wait lock, so a waiter cannot read set_ as false and then clear a signal
  // that was just raised.
  std::lock_guard<std::mutex> guard(WaitLock());
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  auto event = LookupHandleForCall<EventObject>(hEvent);
  if (!event) return FALSE;
  std::lock_guard<std::mutex> guard(WaitLock());
  event->Reset();
  return TRUE;
}
