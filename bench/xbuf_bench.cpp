// UXBuf data-path costs beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/xbuf.h"
#include "page_faults.h"

namespace {

// Appending n bytes in writes of the given size, then freeing the buffer.
void BM_XBufAppend(benchmark::State& state) {
  const LONG total = static_cast<LONG>(state.range(0));
  const LONG piece = static_cast<LONG>(state.range(1));
  std::vector<BYTE> src(static_cast<size_t>(piece), 0x5A);
  const long faults = minorFaults();
  for (auto _ : state) {
    UXBuf buf;
    for (LONG done = 0; done + piece <= total; done += piece) buf.copyBufToTail(src.data(), piece);
    benchmark::DoNotOptimize(buf.m_total);
  }
  reportFaults(state, faults);
  state.SetBytesProcessed(state.iterations() * (total - total % piece));
}
BENCHMARK(BM_XBufAppend)->Args({65536, 64})->Args({65536, 1500})->Args({1 << 20, 16384});

// The plain baseline: the same writes appended to a growing std::vector, freed in every round.
void BM_VectorInsert(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  const size_t piece = static_cast<size_t>(state.range(1));
  std::vector<BYTE> src(piece, 0x5A);
  const long faults = minorFaults();
  for (auto _ : state) {
    std::vector<uint8_t> v;
    for (size_t done = 0; done + piece <= total; done += piece) v.insert(v.end(), src.begin(), src.end());
    benchmark::DoNotOptimize(v.data());
    benchmark::ClobberMemory();
  }
  reportFaults(state, faults);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (total - total % piece)));
}
BENCHMARK(BM_VectorInsert)->Args({65536, 64})->Args({65536, 1500})->Args({1 << 20, 16384});

// The same appends into blocks from the C heap of the sizes the buffer's chunks have (at least
// 1024 bytes, filled before the next is taken), freed in every round: the allocator's share of
// the time above.
void BM_MallocAppend(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  const size_t piece = static_cast<size_t>(state.range(1));
  const size_t blockSize = piece > 1024 ? piece : 1024;
  std::vector<BYTE> src(piece, 0x5A);
  std::vector<void*> blocks;
  blocks.reserve(total / piece + 1);
  const long faults = minorFaults();
  for (auto _ : state) {
    size_t used = blockSize;
    for (size_t done = 0; done + piece <= total; done += piece) {
      if (blockSize - used < piece) {
        blocks.push_back(std::malloc(blockSize));
        used = 0;
      }
      std::memcpy(static_cast<BYTE*>(blocks.back()) + used, src.data(), piece);
      used += piece;
    }
    benchmark::DoNotOptimize(blocks.data());
    benchmark::ClobberMemory();
    for (void* block : blocks) std::free(block);
    blocks.clear();
  }
  reportFaults(state, faults);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (total - total % piece)));
}
BENCHMARK(BM_MallocAppend)->Args({65536, 64})->Args({65536, 1500})->Args({1 << 20, 16384});

void BM_MemcpyAppend(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  const size_t piece = static_cast<size_t>(state.range(1));
  std::vector<BYTE> src(piece, 0x5A);
  std::vector<BYTE> dst(total);
  for (auto _ : state) {
    for (size_t done = 0; done + piece <= total; done += piece) std::memcpy(dst.data() + done, src.data(), piece);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (total - total % piece)));
}
BENCHMARK(BM_MemcpyAppend)->Args({65536, 64})->Args({65536, 1500})->Args({1 << 20, 16384});

// Moving every chunk from one buffer to another and back: no bytes are copied.
void BM_XBufMoveAll(benchmark::State& state) {
  const LONG total = static_cast<LONG>(state.range(0));
  std::vector<BYTE> src(static_cast<size_t>(total), 0x5A);
  UXBuf a, b;
  a.copyBufToTail(src.data(), total);
  for (auto _ : state) {
    b.addToTail(&a, -1);
    a.addToTail(&b, -1);
    benchmark::DoNotOptimize(a.m_total);
  }
  state.SetBytesProcessed(state.iterations() * 2 * total);
}
BENCHMARK(BM_XBufMoveAll)->Arg(1500)->Arg(65536)->Arg(1 << 20);

void BM_MemcpyMoveAll(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  std::vector<BYTE> a(total, 0x5A), b(total);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), total);
    std::memcpy(a.data(), b.data(), total);
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * total));
}
BENCHMARK(BM_MemcpyMoveAll)->Arg(1500)->Arg(65536)->Arg(1 << 20);

// A stream of 1500-byte packets from which a frame takes n bytes (whole packets move, the last
// one is split and its part copied), then both are emptied. The packets are copied in each
// round, so the baseline copies the same bytes in and n bytes out.
void BM_XBufSplit(benchmark::State& state) {
  const LONG n = static_cast<LONG>(state.range(0));
  const LONG packets = n / 1500 + 1;
  std::vector<BYTE> packet(1500, 0x5A);
  UXBuf stream, frame;
  for (auto _ : state) {
    for (LONG i = 0; i < packets; ++i) stream.copyBufToTail(packet.data(), 1500);
    frame.addToTail(&stream, n);
    benchmark::DoNotOptimize(frame.m_total);
    frame.clear();
    stream.clear();
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_XBufSplit)->Arg(750)->Arg(65535);

void BM_MemcpySplit(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t packets = n / 1500 + 1;
  std::vector<BYTE> packet(1500, 0x5A), stream(packets * 1500), frame(n);
  for (auto _ : state) {
    for (size_t i = 0; i < packets; ++i) std::memcpy(stream.data() + i * 1500, packet.data(), 1500);
    std::memcpy(frame.data(), stream.data(), n);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MemcpySplit)->Arg(750)->Arg(65535);

// n bytes appended in 1500-byte writes and copied out into flat memory; the baseline copies
// them in and out once each.
void BM_XBufExtract(benchmark::State& state) {
  const LONG n = static_cast<LONG>(state.range(0));
  std::vector<BYTE> src(static_cast<size_t>(n), 0x5A), dst(static_cast<size_t>(n));
  UXBuf buf;
  for (auto _ : state) {
    for (LONG done = 0; done < n; done += 1500) buf.copyBufToTail(src.data() + done, n - done < 1500 ? n - done : 1500);
    benchmark::DoNotOptimize(buf.extractToBuf(dst.data(), n));
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_XBufExtract)->Arg(1500)->Arg(65536);

void BM_MemcpyExtract(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<BYTE> src(n, 0x5A), dst(n);
  std::vector<BYTE> mid(n);
  for (auto _ : state) {
    std::memcpy(mid.data(), src.data(), n);
    benchmark::ClobberMemory();
    std::memcpy(dst.data(), mid.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MemcpyExtract)->Arg(1500)->Arg(65536);

}  // namespace
