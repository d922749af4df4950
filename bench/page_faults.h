// Page faults per benchmark iteration. A block built and freed whole in every round hands the
// C library a free heap top larger than its trim threshold; when nothing else sits above it
// the library gives those pages back and the next round faults them in again, a cost of the
// heap and not of the code measured. The figure shows when a time is made of that.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>

inline long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

inline void reportFaults(benchmark::State& state, long before) {
  state.counters["faults/iter"] =
      benchmark::Counter(static_cast<double>(minorFaults() - before) / static_cast<double>(state.iterations()));
}
