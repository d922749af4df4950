// Semaphores: unnamed, counted up to their maximum.
#include "platform/sync.h"

#include <memory>

#include "platform/errors.h"

namespace vemto_platform {
namespace {

// Holds a count from 0 to max_. The wait code checks IsSignalled and Consume, and ReleaseSemaphore
// changes the count, all under the wait lock.
class SemaphoreObject : public KernelObject {
 public:
  SemaphoreObject(LONG initial, LONG maximum) : count_(initial), max_(maximum) {
    // The descriptor is set only while a count is there to take.
    if (count_ > 0) signal_.Set();
  }
  bool Valid() const { return signal_.Valid(); }
  int error() const { return signal_.error(); }
  bool IsSignalled(DWORD) override { return count_ > 0; }
  // Takes one count. A semaphore is never abandoned, so this always returns false.
  bool Consume(DWORD) override {
    --count_;
    return false;
  }
  // Cleared before a wait blocks, so the wait sleeps until the next Release sets it.
  void PrepareWait() override { signal_.Clear(); }
  int WaitFd() const override { return signal_.Fd(); }
  // False (nothing changed) when the count would pass the maximum.
  bool Release(LONG n, LONG* previous) {
    // Written as a difference so the sum cannot overflow: with max 2 and count 1, n = 1 fits (1 >
    // 1 is false) and n = 3 is refused.
    if (n > max_ - count_) return false;
    *previous = count_;
    count_ += n;
    signal_.Set();
    return true;
  }

 private:
  LONG count_;
  const LONG max_;
  SignalFd signal_;
};

}  // namespace
}  // namespace vemto_platform

using namespace vemto_platform;

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Only unnamed semaphores are made.
  if (lpName && *lpName) {  // no caller shares semaphores by name
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  auto semaphore = std::make_shared<SemaphoreObject>(lInitialCount, lMaximumCount);
  if (!semaphore->Valid()) {
    SetLastError(ResourceErrorFromErrno(semaphore->error()));
    return nullptr;
  }
  HANDLE h = NewHandle(std::move(semaphore));
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto semaphore = LookupHandleForCall<SemaphoreObject>(hSemaphore);
  if (!semaphore) return FALSE;
  // The handle is checked before the count, so a wrong handle reports ERROR_INVALID_HANDLE even
  // with a bad count.
  if (lReleaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LONG previous;
  {
    std::lock_guard<std::mutex> guard(WaitLock());
    if (!semaphore->Release(lReleaseCount, &previous)) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
  }
  // A failed release leaves *lpPreviousCount untouched.
  if (lpPreviousCount) *lpPreviousCount = previous;
  return TRUE;
}
