// Log lines per second through the file logger at level 112, from one and from eight threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/file_error_log.h"
#include "platform/paths.h"
#include "platform/test_root.h"

namespace {

std::unique_ptr<vemto_platform::TestRoot> g_root;
std::unique_ptr<UFileErrorLog> g_log;

void OpenLog(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_root = std::make_unique<vemto_platform::TestRoot>();
  vemto_platform::EnsureDir(vemto_platform::CDriveDir() + "/logs", 0700);
  // Configured rather than set, so that the level survives the rotations (each rereads it).
  HKEY key = nullptr;
  const DWORD level = 112;
  RegCreateKeyExW(HKEY_CURRENT_USER, LOGGING_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  RegSetValueExW(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof(level));
  RegCloseKey(key);
  g_log = std::make_unique<UFileErrorLog>();
  if (g_log->Open(u"C:\\logs\\bench.log", u"a") != 0) std::abort();
}

void CloseLog(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_log.reset();
  g_root.reset();
}

void BM_LogLine(benchmark::State& state) {
  const char16_t* record = u"112, \\tunnel.cpp, 412, UTunnel::pump, sent 1460 bytes to the channel\n";
  int64_t written = 0;
  for (auto _ : state) {
    if (g_log->GetLevel() >= 112 && g_log->WriteLogLine(record) > 0) ++written;
  }
  state.counters["written"] = static_cast<double>(written);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LogLine)->Setup(OpenLog)->Teardown(CloseLog)->Threads(1)->Threads(8)->UseRealTime();
