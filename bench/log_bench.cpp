// Log lines per second through the file logger at level 112, from one and from eight threads,
// beside the plain baseline: the same line written with fprintf and flushed, on the same disk.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/file_error_log.h"
#include "platform/paths.h"
#include "platform/testing/test_root.h"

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
  g_log->SetProperty(u"module_name", u"VemtoSentrelService");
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

// The baseline: the line the logger writes (its dated prefix, the record in UTF-8, CR LF),
// formatted by fprintf from the same fields into a stream of the C library, flushed each time.
std::unique_ptr<vemto_platform::TestRoot> g_plainRoot;
FILE* g_plain = nullptr;

void OpenPlain(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_plainRoot = std::make_unique<vemto_platform::TestRoot>();
  vemto_platform::EnsureDir(vemto_platform::CDriveDir() + "/logs", 0700);
  g_plain = std::fopen((vemto_platform::CDriveDir() + "/logs/plain.log").c_str(), "ab");
  if (!g_plain) std::abort();
}

void ClosePlain(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  std::fclose(g_plain);
  g_plain = nullptr;
  g_plainRoot.reset();
}

void BM_FprintfLine(benchmark::State& state) {
  const char* record = "112, \\tunnel.cpp, 412, UTunnel::pump, sent 1460 bytes to the channel\r\n";
  const int pid = static_cast<int>(getpid());
  const int tid = static_cast<int>(gettid());
  for (auto _ : state) {
    std::fprintf(g_plain, "%04d-%02d-%02d,%2d:%02d:%02d:%03d, %d,%d,%s, %s", 2024, 5, 17, 9, 41, 7, 123, pid, tid,
                 "VemtoSentrelService", record);
    std::fflush(g_plain);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_FprintfLine)->Setup(OpenPlain)->Teardown(ClosePlain)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogLine)->Setup(OpenLog)->Teardown(CloseLog)->Threads(1)->Threads(8)->UseRealTime();
