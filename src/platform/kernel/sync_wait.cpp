// Waits for one or several kernel objects.
#include "platform/sync.h"

#include <poll.h>

#include <memory>
#include <new>
#include <type_traits>

#include "platform/blocking.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/kernel/sync_internal.h"

namespace vemto_platform {
namespace {

constexpr DWORD kNotYet = 0xFFFFFFFEu;

// With the wait lock held: takes what the wait asks for when it can now; the wait's result, or
// kNotYet with signalled[i] telling which objects are (wait-all only; nothing is taken then).
DWORD TryNow(KernelObject* const* objects, DWORD count, bool waitAll, DWORD tid, bool* signalled) {
  if (!waitAll) {
    for (DWORD i = 0; i < count; ++i)
      if (objects[i]->IsSignalled(tid)) return (objects[i]->Consume(tid) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
    for (DWORD i = 0; i < count; ++i) signalled[i] = false;
    return kNotYet;
  }
  bool all = true;
  for (DWORD i = 0; i < count; ++i) all = (signalled[i] = objects[i]->IsSignalled(tid)) && all;
  if (all) {
    DWORD result = WAIT_OBJECT_0;
    for (DWORD i = 0; i < count; ++i)
      if (objects[i]->Consume(tid) && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + i;
    return result;
  }
  for (DWORD i = 0; i < count; ++i)
    if (signalled[i]) objects[i]->Unprobe();
  return kNotYet;
}

// References to the objects of a wait that blocks; only as many as it waits for are made.
class ObjectRefs {
 public:
  ObjectRefs() = default;
  ObjectRefs(const ObjectRefs&) = delete;
  ObjectRefs& operator=(const ObjectRefs&) = delete;
  ~ObjectRefs() {
    for (DWORD i = 0; i < count_; ++i) Ref(i).~shared_ptr();
  }
  void Add(std::shared_ptr<KernelObject> object) {
    new (&slots_[count_++]) std::shared_ptr<KernelObject>(std::move(object));
  }

 private:
  std::shared_ptr<KernelObject>& Ref(DWORD i) {
    return *std::launder(reinterpret_cast<std::shared_ptr<KernelObject>*>(&slots_[i]));
  }
  typename std::aligned_storage<sizeof(std::shared_ptr<KernelObject>), alignof(std::shared_ptr<KernelObject>)>::type
      slots_[MAXIMUM_WAIT_OBJECTS];
  DWORD count_ = 0;
};

}  // namespace

DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms, std::shared_ptr<KernelObject> extra) {
  const DWORD limit = extra ? MAXIMUM_WAIT_OBJECTS - 1 : MAXIMUM_WAIT_OBJECTS;
  if ((count == 0 && !extra) || count > limit || (count > 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const DWORD tid = GetCurrentThreadId();
  // Raw pointers, valid while the wait lock is held (the table's references keep the objects);
  // a wait that must block takes references first, so that a close meanwhile frees nothing.
  KernelObject* objects[MAXIMUM_WAIT_OBJECTS];
  bool signalled[MAXIMUM_WAIT_OBJECTS];
  ObjectRefs refs;
  const DWORD total = extra ? count + 1 : count;
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    KernelObjectTable& table = KernelObjects();
    for (DWORD i = 0; i < count; ++i) {
      objects[i] = table.FindLocked(handles[i]);
      if (!objects[i] || !objects[i]->Waitable()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      if (waitAll)
        for (DWORD j = 0; j < i; ++j)
          if (objects[j] == objects[i]) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
          }
    }
    if (extra) objects[count] = extra.get();
    if (total == 1 && count == 1) objects[0]->Remember(handles[0]);
    const DWORD result = TryNow(objects, total, waitAll, tid, signalled);
    if (result != kNotYet) return result;
    for (DWORD i = 0; i < count; ++i) refs.Add(objects[i]->shared_from_this());
  }
  BlockingCall call(Deadline::AfterMs(ms));
  struct pollfd fds[2 * MAXIMUM_WAIT_OBJECTS];
  bool prepared[MAXIMUM_WAIT_OBJECTS];
  std::shared_ptr<WaitAssist> assists[MAXIMUM_WAIT_OBJECTS];
  nfds_t assistFd[MAXIMUM_WAIT_OBJECTS];
  for (;;) {
    nfds_t nfds = 0;
    DWORD nassists = 0;
    int recheck = -1;
    int64_t wakeAt = -1;
    {
      // Looking and preparing under one hold of the lock: no change falls between them.
      std::lock_guard<std::mutex> guard(WaitLock());
      const DWORD result = TryNow(objects, total, waitAll, tid, signalled);
      if (result != kNotYet) return result;
      if (call.TimedOut()) return WAIT_TIMEOUT;
      if (call.Stopped()) {  // the thread's owner gave up on it: it must not block any more
        SetLastError(ERROR_OPERATION_ABORTED);
        return WAIT_FAILED;
      }
      // Wait-any wakes on any object; wait-all only on those not yet signalled, since the
      // signalled ones would wake it at once. Nothing is taken until all are signalled together.
      for (DWORD i = 0; i < total; ++i) {
        prepared[i] = !signalled[i];
        if (!prepared[i]) continue;
        objects[i]->PrepareWait();
        int fd = objects[i]->WaitFd();
        if (fd >= 0) fds[nfds++] = {fd, POLLIN, 0};
        int r = objects[i]->RecheckMs();
        if (r >= 0 && (recheck < 0 || r < recheck)) recheck = r;
        int64_t w = objects[i]->WakeAtNs();
        if (w >= 0 && (wakeAt < 0 || w < wakeAt)) wakeAt = w;
        if (std::shared_ptr<WaitAssist> assist = objects[i]->Assist()) {
          assistFd[nassists] = nfds;
          fds[nfds++] = {assist->Fd(), assist->PollEvents(), 0};
          assists[nassists++] = std::move(assist);
        }
      }
    }
    // Prepared objects count their waiter now, and one set since the look above writes its
    // descriptor; one set before it shows in a second look.
    {
      std::lock_guard<std::mutex> guard(WaitLock());
      const DWORD result = TryNow(objects, total, waitAll, tid, signalled);
      if (result != kNotYet) {
        for (DWORD i = 0; i < total; ++i)
          if (prepared[i]) objects[i]->EndWait();
        return result;
      }
    }
    // An object that turns signalled at a time of its own shortens this block, not the wait.
    BlockingCall block(wakeAt >= 0 && (call.deadline().IsNever() || wakeAt < call.deadline().atNs())
                           ? Deadline::AtNs(wakeAt)
                           : call.deadline());
    const int rc = block.Poll(fds, nfds, recheck);
    for (DWORD i = 0; i < total; ++i)
      if (prepared[i]) objects[i]->EndWait();
    if (rc < 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return WAIT_FAILED;
    }
    // Outside the lock: the assist takes the socket's lock, which comes before the wait lock.
    for (DWORD k = 0; k < nassists; ++k) {
      if (fds[assistFd[k]].revents) assists[k]->Run();
      assists[k].reset();
    }
  }
}

}  // namespace vemto_platform

using namespace vemto_platform;

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  DWORD result;
  if (TakeCachedMutex(hHandle, &result)) return result;
  if (WaitManualResetEvents(1, &hHandle, dwMilliseconds, &result)) return result;
  return WaitForObjects(1, &hHandle, false, dwMilliseconds, nullptr);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  DWORD result;
  if (!bWaitAll && WaitManualResetEvents(nCount, lpHandles, dwMilliseconds, &result)) return result;
  return WaitForObjects(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, nullptr);
}
