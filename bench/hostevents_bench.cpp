#include <benchmark/benchmark.h>

#include <thread>

#include "hostevents/event_handler_impl.h"
#include "net/resolve.h"
#include "tunnel/dns_cache.h"

namespace {

// Figures are taken with a second thread having run, as in the programs (the C library's locks
// differ while a process has only one).
const bool kMultiThreaded = [] {
  std::thread([] {}).join();
  return true;
}();

const vemto::WSAStartuper kWinsock(2, 2);

// A name the resolver answers from the hosts file; the first call caches it.
constexpr char16_t kCachedName[] = u"localhost";

// A socket channel's question for a cached name, through the handler's dispatch.
void BM_ResolveCachedNameThroughHandleEvent(benchmark::State& state) {
  UEventHandlerImpl handler;
  CString address;
  if (handler.HandleEvent(EVENT_RESOLVE_HOST_NAME, 0, &address, nullptr, kCachedName) != 0) {
    state.SkipWithError("localhost does not resolve here");
    return;
  }
  for (auto _ : state) {
    const int answer = handler.HandleEvent(EVENT_RESOLVE_HOST_NAME, 0, &address, nullptr, kCachedName);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ResolveCachedNameThroughHandleEvent);

// The same answer straight from a cache: the dispatch's baseline.
void BM_ResolveCachedNameDirect(benchmark::State& state) {
  UDNSCacheEx cache;
  CString address;
  if (cache.ResolveHostName(kCachedName, 0, &address) != 0) {
    state.SkipWithError("localhost does not resolve here");
    return;
  }
  for (auto _ : state) {
    const int answer = cache.ResolveHostName(kCachedName, 0, &address);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ResolveCachedNameDirect);

// What a channel calls: the entry point copies the name into the output before it asks.
void BM_ResolveCachedNameThroughEntryPoint(benchmark::State& state) {
  UEventHandlerImpl handler;
  CString address;
  uEventHandlerResolveHostName(&handler, kCachedName, 0, &address);
  for (auto _ : state) {
    const int answer = uEventHandlerResolveHostName(&handler, kCachedName, 0, &address);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ResolveCachedNameThroughEntryPoint);

}  // namespace
