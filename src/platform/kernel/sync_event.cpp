// Events: manual- and auto-reset, unnamed.
#include "platform/sync.h"

#include <memory>

#include "platform/errors.h"

namespace vemto_platform {
namespace {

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
  void PrepareWait() override { signal_.Clear(); }
  int WaitFd() const override { return signal_.Fd(); }
  void Set() {
    set_ = true;
    signal_.Set();
  }
  void Reset() { set_ = false; }
  std::shared_ptr<WaitAssist> Assist() const override { return assist_; }
  void SetAssist(std::shared_ptr<WaitAssist> assist) { assist_ = std::move(assist); }

 private:
  const bool manual_;
  bool set_;
  SignalFd signal_;
  std::shared_ptr<WaitAssist> assist_;
};

// The event behind a handle, looked up under WaitLock (which the caller holds): one lock for
// the lookup and the change, on the path of every overlapped completion.
EventObject* EventLocked(HANDLE handle) {
  return dynamic_cast<EventObject*>(KernelObjects().FindLocked(handle));
}

}  // namespace

bool ArmEventWithAssist(HANDLE event, std::shared_ptr<WaitAssist> assist) {
  std::lock_guard<std::mutex> guard(WaitLock());
  EventObject* object = EventLocked(event);
  if (!object) return false;
  object->Reset();
  object->SetAssist(std::move(assist));
  return true;
}

bool SetEventDroppingAssist(HANDLE event) {
  std::shared_ptr<WaitAssist> dropped;  // let go after the lock
  std::lock_guard<std::mutex> guard(WaitLock());
  EventObject* object = EventLocked(event);
  if (!object) return false;
  dropped = object->Assist();
  object->SetAssist(nullptr);
  object->Set();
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
  std::lock_guard<std::mutex> guard(WaitLock());
  EventObject* event = EventLocked(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  std::lock_guard<std::mutex> guard(WaitLock());
  EventObject* event = EventLocked(hEvent);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  event->Reset();
  return TRUE;
}
