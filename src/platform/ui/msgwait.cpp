// MsgWaitForMultipleObjects: the kernel-object wait with the calling thread's queue as one
// more object, signalled by new input of the kinds asked for.
#include "platform/clock.h"
#include "platform/ui/message_queue.h"
#include "platform/sync.h"

namespace vemto_platform {

namespace {

// New input is what arrived since the thread last retrieved messages: input it has already
// looked at and left in the queue does not end the wait.
class QueueInput : public KernelObject {
 public:
  QueueInput(std::shared_ptr<MessageQueue> queue, DWORD mask) : queue_(std::move(queue)), mask_(mask) {}

  bool IsSignalled(DWORD) override {
    std::lock_guard<std::mutex> guard(queue_->lock);
    return HasNewInput();
  }
  // Senders and posters do not take WaitLock(): the descriptor is cleared only under the
  // queue's lock and only while nothing new is there, so no arrival is lost.
  void PrepareWait() override {
    std::lock_guard<std::mutex> guard(queue_->lock);
    if (!HasNewInput()) queue_->wake.Clear();
  }
  int WaitFd() const override { return queue_->wake.Fd(); }
  int64_t WakeAtNs() const override {
    if (!(mask_ & QS_TIMER)) return -1;
    int ms;
    {
      std::lock_guard<std::mutex> guard(queue_->lock);
      ms = MsToTimerInput(*queue_, TimerNow());
    }
    return ms < 0 ? -1 : ClockNowNs() + static_cast<int64_t>(ms) * 1000000;
  }

 private:
  // With the queue's lock held.
  bool HasNewInput() const {
    const ULONGLONG now = TimerNow();
    if (queue_->changed & queue_->PresentBits(now) & mask_ & ~static_cast<DWORD>(QS_TIMER)) return true;
    return (mask_ & QS_TIMER) && MsToTimerInput(*queue_, now) == 0;
  }

  const std::shared_ptr<MessageQueue> queue_;
  const DWORD mask_;
};

}  // namespace

}  // namespace vemto_platform

using namespace vemto_platform;

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask) {
  if (dwWakeMask & ~static_cast<DWORD>(QS_ALLINPUT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const auto& queue = CurrentQueue();
  if (!queue) return WAIT_FAILED;
  return WaitForObjects(nCount, pHandles, fWaitAll != FALSE, dwMilliseconds,
                        std::make_shared<QueueInput>(queue, dwWakeMask));
}
