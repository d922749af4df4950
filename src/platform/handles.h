// Kernel objects behind HANDLE values: one table shared by every handle-backed family
// (events, mutexes, semaphores, threads, files, sockets' events ...).
//
// A family adds an object kind by deriving from KernelObject and registering instances with
// NewHandle. Waits (platform/sync.h) look at an object only through the hooks below, all called
// with WaitLock() held, so that a wait for several objects can take them all at once.
#pragma once

#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/scoped_fd.h"
#include "platform/types.h"

BOOL CloseHandle(HANDLE hObject);

namespace vemto_platform {

// Work a waiting thread may do itself to bring an object's signal about sooner. A wait polls
// Fd() for PollEvents() beside the object's own descriptor and, when it is ready, calls Run()
// (WaitLock not held) and looks at the object again. A queued overlapped socket operation lends
// one to its event: the thread waiting for the data takes it off the socket itself, instead of
// waiting for the reactor thread to do it and wake it.
class WaitAssist {
 public:
  virtual ~WaitAssist() = default;
  virtual int Fd() const = 0;
  virtual short PollEvents() const = 0;
  virtual void Run() = 0;
};

class KernelObject : public std::enable_shared_from_this<KernelObject> {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject() = default;

  // False for objects a wait cannot take (a wait on them fails with ERROR_INVALID_HANDLE).
  virtual bool Waitable() const { return true; }
  // True when a wait by thread `tid` would be satisfied now. May take something outside the
  // process (a file lock); Unprobe gives it back when the wait is not satisfied after all.
  virtual bool IsSignalled(DWORD tid) = 0;
  virtual void Unprobe() {}
  // Takes the object for a satisfied wait (auto-reset, a count, ownership). Returns true when the
  // object was a mutex abandoned by its previous owner.
  virtual bool Consume(DWORD tid) {
    (void)tid;
    return false;
  }
  // Called before a wait polls the object, which is not signalled then: the object clears a
  // descriptor that its state no longer matches (see SignalFd).
  virtual void PrepareWait() {}
  // Called, without the lock, after the wait that PrepareWait prepared has polled (or has found
  // an object signalled in the look it takes after preparing, without polling).
  virtual void EndWait() {}
  // The descriptor that becomes readable when IsSignalled may have turned true; -1 for none.
  virtual int WaitFd() const = 0;
  // >= 0 when the state can change without the descriptor (another process): re-check after
  // at most this many milliseconds.
  virtual int RecheckMs() const { return -1; }
  // >= 0: a time on the process's clock (ClockNowNs) at which IsSignalled may turn true with no
  // descriptor telling (a timer falling due): the wait looks again then.
  virtual int64_t WakeAtNs() const { return -1; }
  // Work that may signal the object (see WaitAssist); null for none.
  virtual std::shared_ptr<WaitAssist> Assist() const { return nullptr; }
  // A wait for this object alone found it behind `handle` (with the lock held): an object with
  // a per-thread fast path keeps it for the calling thread.
  virtual void Remember(HANDLE handle) { (void)handle; }
  // Its handle was closed (without the lock); the object may live on in calls still using it.
  virtual void Closed() {}
};

// Guards the wait-relevant state of every kernel object, and the table of them.
std::mutex& WaitLock();

// Every kernel object's handle, under WaitLock(): a wait looks its objects up and takes them
// under one lock.
using KernelObjectTable = HandleTable<KernelObject, HANDLE>;
KernelObjectTable& KernelObjects();

// An eventfd that is readable while it is set; Set and Clear are idempotent and are called
// under the lock of the object's state (WaitLock(), or the object's own). Objects Set it when
// they become signalled (events only while a thread is blocked on them) but Clear it only in
// PrepareWait: a state change that a thread takes without waiting then costs no system call,
// and a readable descriptor only means "look again".
class SignalFd {
 public:
  SignalFd();
  SignalFd(const SignalFd&) = delete;
  SignalFd& operator=(const SignalFd&) = delete;
  // False when no descriptor could be made; the errno of the failure is kept in error().
  bool Valid() const { return fd_.valid(); }
  int error() const { return error_; }
  int Fd() const { return fd_.get(); }
  void Set();
  void Clear();
  bool IsSet() const { return set_; }

 private:
  ScopedFd fd_;
  int error_ = 0;
  bool set_ = false;
};

// The Windows error for a failed descriptor-making call's errno (EMFILE and the like).
DWORD ResourceErrorFromErrno(int err);

// For the socket layer: clears an event and binds an assist to it while an operation is queued
// for it (false when the handle is no event), and sets an event while it drops the assist.
// Neither takes WaitLock once the calling thread has used the event.
bool ArmEventWithAssist(HANDLE event, std::shared_ptr<WaitAssist> assist);
bool SetEventDroppingAssist(HANDLE event);

// The wait behind WaitForMultipleObjects: `extra`, when given, is one more object (not behind
// a handle) after the `count` handles, and its index is `count` in the result.
DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms, std::shared_ptr<KernelObject> extra);

// Registers the object and returns its new handle (never reused while the process runs);
// null with ERROR_INVALID_PARAMETER for a null object.
HANDLE NewHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null (without touching the last error) when there is none.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// The object of kind T behind a handle for a call that takes only that kind; null with
// ERROR_INVALID_HANDLE as the last error when there is none.
template <class T>
std::shared_ptr<T> LookupHandleForCall(HANDLE handle) {
  std::shared_ptr<T> object = LookupHandleAs<T>(handle);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace vemto_platform
