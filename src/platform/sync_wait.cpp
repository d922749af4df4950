// Waits for one or several kernel objects.
#include "platform/sync.h"

#include <poll.h>

#include <memory>

#include "platform/blocking.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace vemto_platform {
namespace {

// Checks the objects under the wait lock and, if none can be taken, polls their descriptors and
// checks again, until one is taken, the deadline passes or the thread's stop signal is raised. The
// result is WAIT_OBJECT_0 or WAIT_ABANDONED_0 plus the object's index.
DWORD Wait(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::shared_ptr<KernelObject> objects[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = LookupHandle(handles[i]);
    if (!objects[i] || !objects[i]->Waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // Only wait-all rejects the same object given twice; wait-any accepts it.
    if (waitAll)
      for (DWORD j = 0; j < i; ++j)
        if (objects[j] == objects[i]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  const DWORD tid = GetCurrentThreadId();
  BlockingCall call(Deadline::AfterMs(ms));
  struct pollfd fds[MAXIMUM_WAIT_OBJECTS];
  for (;;) {
    nfds_t nfds = 0;
    int recheck = -1;
    {
      std::lock_guard<std::mutex> guard(WaitLock());
      bool signalled[MAXIMUM_WAIT_OBJECTS] = {};
      if (!waitAll) {
        for (DWORD i = 0; i < count; ++i)
          if (objects[i]->IsSignalled(tid))
            return (objects[i]->Consume(tid) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
      } else {
        bool all = true;
        // IsSignalled is called before `&& all`, so every object is probed even after one fails,
        // and signalled[] is complete for the Unprobe pass.
        for (DWORD i = 0; i < count; ++i) all = (signalled[i] = objects[i]->IsSignalled(tid)) && all;
        if (all) {
          DWORD result = WAIT_OBJECT_0;
          for (DWORD i = 0; i < count; ++i)
            if (objects[i]->Consume(tid) && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + i;
          return result;
        }
        // Probing a named mutex takes its file lock. Unprobe drops it, so nothing stays held while
        // the wait goes on.
        for (DWORD i = 0; i < count; ++i)
          if (signalled[i]) objects[i]->Unprobe();
      }
      // Wait-any wakes on any object; wait-all only on those not yet signalled, since the
      // signalled ones would wake it at once. Nothing is taken until all are signalled together.
      for (DWORD i = 0; i < count; ++i) {
        if (signalled[i]) continue;
        objects[i]->PrepareWait();
        int fd = objects[i]->WaitFd();
        if (fd >= 0) fds[nfds++] = {fd, POLLIN, 0};
        int r = objects[i]->RecheckMs();
        if (r >= 0 && (recheck < 0 || r < recheck)) recheck = r;
      }
    }
    // The checks come after a full pass, so even a zero time-out takes an object that is already
    // signalled.
    if (call.TimedOut()) return WAIT_TIMEOUT;
    if (call.Stopped()) {  // the thread's owner gave up on it: it must not block any more
      SetLastError(ERROR_OPERATION_ABORTED);
      return WAIT_FAILED;
    }
    // The recheck time bounds the poll, so a named mutex held by another process is probed again
    // every few milliseconds.
    if (call.Poll(fds, nfds, recheck) < 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return WAIT_FAILED;
    }
  }
}

}  // namespace
}  // namespace vemto_platform

using namespace vemto_platform;

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return Wait(1, &hHandle, false, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return Wait(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds);
}
