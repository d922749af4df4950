// Asynchronous procedure calls: each thread's queue, QueueUserAPC, and the alertable waits that
// run the queued calls.
#include <memory>
#include <utility>

#include "platform/errors.h"
#include "platform/kernel/apc_queue.h"
#include "platform/kernel/sync_internal.h"
#include "platform/sync.h"

namespace vemto_platform {

uint64_t ApcQueue::Push(std::function<void()> call) {
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_ || !wake_.Valid()) return 0;
  const uint64_t id = ++lastId_;
  calls_.emplace_back(id, std::move(call));
  wake_.Set();
  return id;
}

bool ApcQueue::Remove(uint64_t id) {
  std::function<void()> removed;  // destroyed after the lock is let go
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = calls_.begin(); it != calls_.end(); ++it)
    if (it->first == id) {
      removed = std::move(it->second);
      calls_.erase(it);
      return true;
    }
  return false;
}

bool ApcQueue::RunAll() {
  bool ran = false;
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (calls_.empty()) return ran;
      call = std::move(calls_.front().second);
      calls_.pop_front();
    }
    call();  // without the lock: a call may queue another
    ran = true;
  }
}

bool ApcQueue::Pending() {
  std::lock_guard<std::mutex> guard(lock_);
  return !calls_.empty();
}

void ApcQueue::Close() {
  std::deque<std::pair<uint64_t, std::function<void()>>> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    dropped.swap(calls_);
  }
}

void ApcQueue::PrepareWait() {
  std::lock_guard<std::mutex> guard(lock_);
  if (calls_.empty()) wake_.Clear();
}

namespace {

// The calling thread's queue as one more object of a wait: signalled while a call is queued.
// Queuing does not take the wait lock; the descriptor is cleared only under the queue's lock
// while nothing is queued, so no call is missed.
class ApcPending : public KernelObject {
 public:
  explicit ApcPending(std::shared_ptr<ApcQueue> queue) : queue_(std::move(queue)) {}
  bool IsSignalled(DWORD) override { return queue_->Pending(); }
  void PrepareWait() override { queue_->PrepareWait(); }
  int WaitFd() const override { return queue_->Fd(); }

 private:
  const std::shared_ptr<ApcQueue> queue_;
};

// A wait-any that also ends, running the calls, when calls are queued to the thread.
DWORD AlertableWait(DWORD count, const HANDLE* handles, DWORD ms) {
  std::shared_ptr<ApcQueue> queue = CurrentApcQueue();
  if (queue->RunAll()) return WAIT_IO_COMPLETION;
  const DWORD result = WaitForObjects(count, handles, false, ms, std::make_shared<ApcPending>(queue));
  if (result == WAIT_OBJECT_0 + count) {
    queue->RunAll();
    return WAIT_IO_COMPLETION;
  }
  return result;
}

}  // namespace
}  // namespace vemto_platform

using namespace vemto_platform;

DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
  if (!pfnAPC) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::shared_ptr<ApcQueue> queue = ApcQueueOfThread(hThread);
  if (!queue) return 0;
  if (!queue->Push([pfnAPC, dwData] { pfnAPC(dwData); })) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  return 1;
}

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                               BOOL bAlertable) {
  if (!bAlertable) return WaitForMultipleObjects(nCount, lpHandles, bWaitAll, dwMilliseconds);
  if (nCount == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (bWaitAll) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  return AlertableWait(nCount, lpHandles, dwMilliseconds);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
  if (!bAlertable) return WaitForSingleObject(hHandle, dwMilliseconds);
  return AlertableWait(1, &hHandle, dwMilliseconds);
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
  if (!bAlertable) {
    Sleep(dwMilliseconds);
    return 0;
  }
  const DWORD result = AlertableWait(0, nullptr, dwMilliseconds);
  return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}
