// One process check ("is NdisInstall.exe running") against a bare scan of /proc that reads what a
// process entry holds (each process's stat record, for its parent and thread count, and its
// executable link), and against one that reads the links alone.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error_log.h"
#include "hostevents/process_check.h"

namespace {

void BM_ProcessCheck(benchmark::State& state) {
  for (auto _ : state) {
    CProcessCheck check;
    benchmark::DoNotOptimize(check.CheckExpression(u"NdisInstall.exe", nullptr, 0, 0, 0));
  }
}
BENCHMARK(BM_ProcessCheck);

int ScanProc(bool withStat) {
  int found = 0;
  DIR* proc = opendir("/proc");
  const int procFd = dirfd(proc);
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    strtoul(e->d_name, &end, 10);
    if (*end != '\0' || e->d_name[0] == '\0') continue;
    char path[300];
    if (withStat) {
      snprintf(path, sizeof path, "%s/stat", e->d_name);
      const int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char stat[4096];
      const ssize_t got = read(fd, stat, sizeof stat);
      close(fd);
      if (got <= 0) continue;
    }
    snprintf(path, sizeof path, "%s/exe", e->d_name);
    char target[4096];
    const ssize_t n = readlinkat(procFd, path, target, sizeof target - 1);
    if (n > 0) {
      target[n] = 0;
      const char* slash = strrchr(target, '/');
      found += strcasecmp(slash ? slash + 1 : target, "NdisInstall.exe") == 0;
    }
  }
  closedir(proc);
  return found;
}

void BM_BareProcScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ScanProc(true));
}
BENCHMARK(BM_BareProcScan);

void BM_BareExeLinks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ScanProc(false));
}
BENCHMARK(BM_BareExeLinks);

}  // namespace
