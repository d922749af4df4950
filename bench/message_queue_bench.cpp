// Window messages across threads against a plain condition-variable queue doing the same work:
// posting batches that another thread retrieves and dispatches, and one sent message's round
// trip to a thread that pumps.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/windows.h"

namespace {

// Messages posted per iteration. Completion notifies only when the handled total reaches a
// multiple of this, so the producer is woken once per batch.
constexpr int kBatch = 256;

// Counts handled messages and wakes the producer at the end of each batch (the same way for
// both queues).
struct Completion {
  std::mutex lock;
  std::condition_variable cv;
  // A running total across iterations, compared with the producer's running count of messages
  // sent.
  long handled = 0;
  void Add() {
    std::lock_guard<std::mutex> guard(lock);
    // The waits ask for multiples of kBatch. For example, in the second iteration WaitFor(512) is
    // woken by the 512th Add.
    if (++handled % kBatch == 0) cv.notify_one();
  }
  void WaitFor(long count) {
    std::unique_lock<std::mutex> guard(lock);
    cv.wait(guard, [&] { return handled >= count; });
  }
};

// BenchProc and the captureless lambda can reach the counter only through a global, so each
// posting benchmark sets it before starting its consumer.
Completion* g_completion = nullptr;

LRESULT CALLBACK BenchProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER) {
    g_completion->Add();
    return 0;
  }
  // The round trip sends wParam 1 and gets back 2, so a correct run sums to twice the number of
  // iterations.
  if (message == WM_USER + 1) return static_cast<LRESULT>(wParam) + 1;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A thread that owns one window and pumps it until told to quit.
class Pump {
 public:
  Pump() {
    // The static local registers the class once per process, however many Pumps are built.
    static const ATOM cls = [] {
      WNDCLASSEXW wc = {};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = BenchProc;
      wc.lpszClassName = u"VemtoBenchWindow";
      return RegisterClassExW(&wc);
    }();
    (void)cls;
    std::promise<HWND> made;
    auto madeFuture = made.get_future();
    // `made` is captured by reference; the constructor blocks on madeFuture.get() until set_value
    // has run.
    thread_ = std::thread([&made] {
      // A message-only window (HWND_MESSAGE), created on the pump thread so that its messages are
      // dispatched there.
      HWND h = CreateWindowExW(0, u"VemtoBenchWindow", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
      made.set_value(h);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      DestroyWindow(h);
    });
    hwnd_ = madeFuture.get();
    tid_ = GetWindowThreadProcessId(hwnd_, nullptr);
  }
  ~Pump() {
    // WM_QUIT makes GetMessageW return 0, which ends the loop; the window is then destroyed on its
    // own thread before the join.
    PostThreadMessageW(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }

 private:
  std::thread thread_;
  HWND hwnd_ = nullptr;
  DWORD tid_ = 0;
};

// The plain queue: a deque of calls under a mutex, a condition variable to wake the consumer.
class CvQueue {
 public:
  struct Item {
    void (*fn)(CvQueue&, long);
    long arg;
  };
  // thread_ is declared last, so the mutex, condition variable and deque are constructed before
  // Run starts.
  CvQueue() : thread_([this] { Run(); }) {}
  ~CvQueue() {
    // A null fn is the stop item; because the queue is FIFO, everything pushed before it still
    // runs.
    Push({nullptr, 0});
    thread_.join();
  }
  void Push(Item item) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      items_.push_back(item);
    }
    cv_.notify_one();
  }
  // The reply slot of the round trip.
  std::mutex replyLock;
  std::condition_variable replyCv;
  bool replied = false;
  long reply = 0;

 private:
  void Run() {
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> guard(lock_);
        cv_.wait(guard, [&] { return !items_.empty(); });
        item = items_.front();
        items_.pop_front();
      }
      // The stop item: Run returns and the thread ends.
      if (!item.fn) return;
      item.fn(*this, item.arg);
    }
  }
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::thread thread_;
};

void BM_PostAndDispatch_WindowMessages(benchmark::State& state) {
  Completion done;
  g_completion = &done;
  Pump pump;
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) PostMessageW(pump.hwnd(), WM_USER, i, 0);
    sent += kBatch;
    // Waits for the running total, not just this batch.
    done.WaitFor(sent);
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_PostAndDispatch_WindowMessages)->UseRealTime();

void BM_PostAndDispatch_ConditionVariableQueue(benchmark::State& state) {
  Completion done;
  g_completion = &done;
  CvQueue queue;
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.Push({[](CvQueue&, long) { g_completion->Add(); }, i});
    sent += kBatch;
    done.WaitFor(sent);
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_PostAndDispatch_ConditionVariableQueue)->UseRealTime();

void BM_SendRoundTrip_WindowMessages(benchmark::State& state) {
  Pump pump;
  long sum = 0;
  for (auto _ : state) sum += SendMessageW(pump.hwnd(), WM_USER + 1, 1, 0);
  if (sum != static_cast<long>(state.iterations()) * 2) state.SkipWithError("wrong answers");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendRoundTrip_WindowMessages)->UseRealTime();

void BM_SendRoundTrip_ConditionVariableQueue(benchmark::State& state) {
  CvQueue queue;
  long sum = 0;
  for (auto _ : state) {
    queue.Push({[](CvQueue& q, long arg) {
                  std::lock_guard<std::mutex> guard(q.replyLock);
                  q.reply = arg + 1;
                  q.replied = true;
                  q.replyCv.notify_one();
                },
                1});
    // The reply may arrive before the wait starts; the predicate on `replied` covers that case.
    std::unique_lock<std::mutex> guard(queue.replyLock);
    queue.replyCv.wait(guard, [&] { return queue.replied; });
    // Reset under the lock, ready for the next iteration's reply.
    queue.replied = false;
    sum += queue.reply;
  }
  if (sum != static_cast<long>(state.iterations()) * 2) state.SkipWithError("wrong answers");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendRoundTrip_ConditionVariableQueue)->UseRealTime();

}  // namespace
