// Encode and decode of 65,535-byte blocks (the largest a session hands a codec) through the
// process's codec pools, beside the same work done by liblzo2 and libbz2 called directly on
// flat buffers. Both sides run in batches of as many separate input copies (so neither reads
// one block kept hot in the cache) with the same pause between batches, where the pooled side
// gets its fresh input buffers and frames.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzo/lzo1x.h>
#include <malloc.h>
#include <sys/resource.h>

#include <vector>

#include "twyne/codec_manager.h"
#include "twyne/codec_test_util.h"

namespace {

using codec_test::Kind;

constexpr LONG kBlock = 65535;
constexpr int kBatch = 16;

// Each pause frees a batch of buffers at once; the C library would hand those pages back and
// the next batch would fault them in again inside the timed part, a cost of the batching and
// not of the codecs. A service decoding frame after frame keeps reusing its heap instead.
const int kKeepHeap = mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

Kind kindOf(const benchmark::State& state) { return state.range(0) == 0 ? Kind::Text : Kind::Random; }

// faults/iter: page faults per batch, paused parts included.
void finish(benchmark::State& state, long faultsBefore) {
  state.SetBytesProcessed(state.iterations() * kBatch * kBlock);
  state.SetLabel(codec_test::kindName(kindOf(state)));
  state.counters["faults/iter"] =
      benchmark::Counter(static_cast<double>(minorFaults() - faultsBefore) / static_cast<double>(state.iterations()));
}

UCodecPool& poolOf(DWORD id) { return *static_cast<UCodecPool*>(UCodecManager::Init().getCodec(id)); }

template <DWORD Id>
void BM_PoolEncode(benchmark::State& state) {
  const std::vector<BYTE> data = codec_test::sample(kindOf(state), kBlock, 3);
  UCodecPool& pool = poolOf(Id);
  std::vector<UAutoRefPtr<UXBuf>> inputs(kBatch);
  std::vector<UAutoRefPtr<UFrame>> frames(kBatch);
  const long faults = minorFaults();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i) {
      frames[i].reset();
      inputs[i] = codec_test::bufferOf(data);
    }
    state.ResumeTiming();
    // The frames live until the pause: a stored block's frame holds the input's own memory,
    // and freeing the caller's input is no part of encoding (the plain calls never do it).
    for (int i = 0; i < kBatch; ++i) frames[i] = pool.encode(inputs[i]);
  }
  finish(state, faults);
}

template <DWORD Id>
void BM_PoolDecode(benchmark::State& state) {
  const std::vector<BYTE> data = codec_test::sample(kindOf(state), kBlock, 3);
  UCodecPool& pool = poolOf(Id);
  UAutoRefPtr<UFrame> sample = pool.encode(codec_test::bufferOf(data));
  const twyne_msgid id = sample->getHeader()->getMsgId();
  const std::vector<BYTE> payload = codec_test::bytesOf(*sample->getPayload());
  // A stored bzip2 block is decoded by the pass-through codec, as a receiver would.
  UCodec& decoder = *UCodecManager::Init().getCodec(id);
  std::vector<UAutoRefPtr<UFrame>> frames(kBatch);
  const long faults = minorFaults();
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& f : frames) f = new UFrame(id, codec_test::bufferOf(payload));
    state.ResumeTiming();
    // Each payload is dropped as soon as it is made, as a session drops it once it is written.
    for (auto& f : frames) {
      UAutoRefPtr<UFrame> reply;
      UAutoRefPtr<UXBuf> out = decoder.decode(f, reply);
      benchmark::DoNotOptimize(out->m_total);
    }
  }
  finish(state, faults);
}

void BM_RawLZOEncode(benchmark::State& state) {
  const std::vector<BYTE> data = codec_test::sample(kindOf(state), kBlock, 3);
  const std::vector<std::vector<BYTE>> inputs(kBatch, data);
  std::vector<BYTE> out(kBlock + kBlock / 16 + 64 + 3);
  std::vector<BYTE> work(LZO1X_1_MEM_COMPRESS);
  lzo_init();
  const long faults = minorFaults();
  for (auto _ : state) {
    state.PauseTiming();
    state.ResumeTiming();
    for (const auto& in : inputs) {
      lzo_uint written = 0;
      lzo1x_1_compress(in.data(), kBlock, out.data(), &written, work.data());
      benchmark::DoNotOptimize(written);
    }
  }
  finish(state, faults);
}

void BM_RawLZODecode(benchmark::State& state) {
  const std::vector<BYTE> data = codec_test::sample(kindOf(state), kBlock, 3);
  std::vector<BYTE> packed(kBlock + kBlock / 16 + 64 + 3), out(kBlock);
  std::vector<BYTE> work(LZO1X_1_MEM_COMPRESS);
  lzo_init();
  lzo_uint packedLength = 0;
  lzo1x_1_compress(data.data(), kBlock, packed.data(), &packedLength, work.data());
  const std::vector<std::vector<BYTE>> inputs(kBatch, packed);
  const long faults = minorFaults();
  for (auto _ : state) {
    state.PauseTiming();
    state.ResumeTiming();
    for (const auto& in : inputs) {
      lzo_uint written = out.size();
      lzo1x_decompress_safe(in.data(), packedLength, out.data(), &written, nullptr);
      benchmark::DoNotOptimize(written);
    }
  }
  finish(state, faults);
}

void BM_RawBZIP2Encode(benchmark::State& state) {
  const std::vector<BYTE> data = codec_test::sample(kindOf(state), kBlock, 3);
  std::vector<std::vector<char>> inputs(kBatch, std::vector<char>(data.begin(), data.end()));
  std::vector<char> out(kBlock + kBlock / 100 + 600);
  const long faults = minorFaults();
  for (auto _ : state) {
    state.PauseTiming();
    state.ResumeTiming();
    for (auto& in : inputs) {
      unsigned int written = static_cast<unsigned int>(out.size());
      BZ2_bzBuffToBuffCompress(out.data(), &written, in.data(), kBlock, 9, 0, 0);
      benchmark::DoNotOptimize(written);
    }
  }
  finish(state, faults);
}

void BM_RawBZIP2Decode(benchmark::State& state) {
  const std::vector<BYTE> data = codec_test::sample(kindOf(state), kBlock, 3);
  std::vector<char> packed(kBlock + kBlock / 100 + 600), out(kBlock);
  unsigned int packedLength = static_cast<unsigned int>(packed.size());
  BZ2_bzBuffToBuffCompress(packed.data(), &packedLength, const_cast<char*>(reinterpret_cast<const char*>(data.data())), kBlock, 9, 0, 0);
  std::vector<std::vector<char>> inputs(kBatch, packed);
  const long faults = minorFaults();
  for (auto _ : state) {
    state.PauseTiming();
    state.ResumeTiming();
    for (auto& in : inputs) {
      unsigned int written = static_cast<unsigned int>(out.size());
      BZ2_bzBuffToBuffDecompress(out.data(), &written, in.data(), packedLength, 0, 0);
      benchmark::DoNotOptimize(written);
    }
  }
  finish(state, faults);
}

BENCHMARK(BM_RawLZOEncode)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_PoolEncode, COMPRESSION_LZO_CODEC)->Arg(0)->Arg(1);
BENCHMARK(BM_RawLZODecode)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_PoolDecode, COMPRESSION_LZO_CODEC)->Arg(0)->Arg(1);
BENCHMARK(BM_RawBZIP2Encode)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_PoolEncode, COMPRESSION_BZIP2_CODEC)->Arg(0)->Arg(1);
BENCHMARK(BM_RawBZIP2Decode)->Arg(0);
BENCHMARK_TEMPLATE(BM_PoolDecode, COMPRESSION_BZIP2_CODEC)->Arg(0);

}  // namespace
