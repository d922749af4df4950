#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/sync.h"

namespace {

// The programs always run several threads, and the C library takes its own locks without
// atomic instructions while a process has only one: every figure here is taken with a second
// thread having run, as in the programs.
const bool kMultiThreaded = [] {
  std::thread([] {}).join();
  return true;
}();

void BM_AutoSyncCriticalSectionUncontended(benchmark::State& state) {
  UCriticalSection cs;
  for (auto _ : state) {
    UAutoSync lock(&cs, static_cast<DWORD>(-1));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AutoSyncCriticalSectionUncontended);

void BM_AutoSyncMutexUncontended(benchmark::State& state) {
  UMutex mutex(false);
  for (auto _ : state) {
    UAutoSync lock(&mutex, 1000);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AutoSyncMutexUncontended);

// The plain baseline for the two above.
void BM_StdMutexScopedLockUncontended(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StdMutexScopedLockUncontended);

// One round trip: this thread sets `ping`, the other answers on `pong`.
void BM_EventPingPong(benchmark::State& state) {
  UEvent ping(false, false), pong(false, false);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      ping.wait(INFINITE);
      if (stop.load()) return;
      pong.set();
    }
  });
  for (auto _ : state) {
    ping.set();
    pong.wait(INFINITE);
  }
  stop = true;
  ping.set();
  partner.join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

}  // namespace
