// The session channel on loopback TCP against the same work without it, in one run:
// - null codec: UTwyneChannel writes (16 KiB and 1300 bytes) to a server-role stream processor
//   that decodes them, against plain TCP writes of the same sizes read by a plain reader;
// - LZO: the same with the LZO codec, against a loop that does lzo1x_1_compress, send, receive
//   and lzo1x_decompress_safe on the same data.
// Counters: the bytes memcpy copied per byte delivered, on both sides (copies_per_byte; the
// receiver's copy out to the application included) and on the sending side alone
// (sender_copies), taken by counting every memcpy of the program while a benchmark runs; and the
// sending thread's heap allocations per write (allocs_per_write).
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "channel/socket_channel.h"
#include "net/socket.h"
#include "twyne/codec_manager.h"
#include "twyne/twyne_channel.h"
#include "twyne/stream_processor.h"
#include "loopback_pair.h"
#include "platform/windows.h"

namespace {
std::atomic<bool> g_countCopies{false};
std::atomic<unsigned long long> g_copied{0};
thread_local unsigned long long t_copied = 0;

std::atomic<unsigned long long> g_receiverCopied{0};

// Adds the thread's count to the total (each thread before it ends, the main thread at the end).
void flushCopies(bool receiver = false) {
  g_copied += t_copied;
  if (receiver) g_receiverCopied += t_copied;
  t_copied = 0;
}
}  // namespace

// Every memcpy of the program is counted while g_countCopies is set; memmove does the work.
extern "C" void* memcpy(void* destination, const void* source, size_t n) noexcept {
  if (g_countCopies.load(std::memory_order_relaxed)) t_copied += n;
  return memmove(destination, source, n);
}

// The sending thread's heap allocations while g_countCopies is set (operator new and malloc
// both end here; glibc's own entry does the work).
extern "C" void* __libc_malloc(size_t n);
thread_local unsigned long long t_allocations = 0;
extern "C" void* malloc(size_t n) {
  if (g_countCopies.load(std::memory_order_relaxed)) ++t_allocations;
  return __libc_malloc(n);
}

namespace {

std::vector<BYTE> textSample(size_t size) {
  static const char* const words[] = {"tunnel ", "gateway ", "session ", "frame ", "codec ", "the ", "and ", "stream\n"};
  std::vector<BYTE> out(size);
  unsigned x = 1;
  size_t i = 0;
  while (i < size) {
    x = x * 1103515245 + 12345;
    for (const char* w = words[(x >> 16) % 8]; *w && i < size; ++w) out[i++] = static_cast<BYTE>(*w);
  }
  return out;
}

void sendAll(SOCKET s, const BYTE* data, size_t size) {
  while (size > 0) {
    const int n = send(s, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The receiving end of a session: a server-role processor that answers the handshake and
// hands the decoded bytes to the application (copied out, as a reader would).
void servePeer(SOCKET s, std::atomic<unsigned long long>* delivered) {
  UTwyneStreamProcessor peer(UTwyneFilter::ROLE_SERVER);
  const DWORD codecs = 0x1A;
  peer.reset();
  peer.setLocalCodecSet(codecs);
  peer.getSessionFilter().setLocalCodecSet(codecs);
  peer.getSessionFilter().listen();
  std::vector<BYTE> app(65536);
  for (;;) {
    // Into a fresh chunk that joins the input without a copy, as the session channel reads.
    UAutoRefPtr<UXBuf> in(UXBuf::create()), out;
    {
      UAutoRefPtr<UXBufChunk> chunk(new UXBufChunk(0, 32768));
      const int n = recv(s, reinterpret_cast<char*>(chunk->getFree()), 32768, 0);
      if (n <= 0) break;
      chunk->trimTo(n);
      in->addChunk(chunk.get());
    }
    try {
      peer.processIngressData(out, in, 0);
    } catch (...) {
      break;
    }
    if (out && out->getSize()) {
      std::vector<BYTE> answer(static_cast<size_t>(out->getSize()));
      out->extractToBuf(answer.data(), static_cast<LONG>(answer.size()));
      sendAll(s, answer.data(), answer.size());
    }
    while (peer.getIngressDataSize() > 0) *delivered += static_cast<unsigned long long>(peer.getIngressData(app.data(), 65536));
  }
  flushCopies(true);
  closesocket(s);
}

void BM_Twyne(benchmark::State& state, const char16_t* compression) {
  UCodecManager::Init();
  const size_t size = static_cast<size_t>(state.range(0));
  SOCKET a, b;
  ConnectedPair(&a, &b);
  std::atomic<unsigned long long> delivered{0};
  std::thread peer(servePeer, b, &delivered);
  USocketEx socket;
  socket.setSocket(a, FALSE);
  USocketChannel transport(&socket);
  UTwyneChannel channel(&transport);
  UPropertyList list;
  list.setProperty(u"RemoteHost", u"10.1.2.3");
  list.setProperty(u"RemotePort", u"80");
  list.setProperty(u"TwyneTunnelType", u"3");
  list.setProperty(u"CompressionString", compression);
  channel.setProperties(&list);
  if (channel.Open() != 0) state.SkipWithError("open failed");
  const std::vector<BYTE> chunk = textSample(size);
  g_copied = 0;
  g_receiverCopied = 0;
  t_copied = 0;
  t_allocations = 0;
  g_countCopies = true;
  for (auto _ : state) {
    if (channel.Write(chunk.data(), 0, static_cast<int>(size)) != static_cast<int>(size)) state.SkipWithError("write failed");
  }
  const unsigned long long allocations = t_allocations;
  channel.shutdown(1);
  flushCopies();
  transport.shutdown(SD_SEND);
  peer.join();
  g_countCopies = false;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  const double bytes = static_cast<double>(delivered.load() ? delivered.load() : 1);
  state.counters["copies_per_byte"] = static_cast<double>(g_copied.load()) / bytes;
  state.counters["sender_copies"] = static_cast<double>(g_copied.load() - g_receiverCopied.load()) / bytes;
  state.counters["allocs_per_write"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() ? state.iterations() : 1);
}

// Plain TCP with the same writes, read by a plain reader into an application buffer.
void BM_PlainTcp(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  SOCKET a, s;
  ConnectedPair(&a, &s);
  std::thread reader([s] {
    std::vector<BYTE> buffer(65536);
    while (recv(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0) > 0) {
    }
    closesocket(s);
  });
  const std::vector<BYTE> chunk = textSample(size);
  for (auto _ : state) sendAll(a, chunk.data(), size);
  shutdown(a, SD_SEND);
  reader.join();
  closesocket(a);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The bare LZO loop: compress, send with a length, receive, decompress_safe.
void BM_BareLZO(benchmark::State& state) {
  lzo_init();
  const size_t size = static_cast<size_t>(state.range(0));
  SOCKET a, s;
  ConnectedPair(&a, &s);
  std::thread reader([s, size] {
    std::vector<BYTE> in(size + size / 16 + 64 + 3 + 4), out(size);
    for (;;) {
      BYTE header[4];
      size_t got = 0;
      while (got < 4) {
        const int n = recv(s, reinterpret_cast<char*>(header + got), static_cast<int>(4 - got), 0);
        if (n <= 0) goto done;
        got += static_cast<size_t>(n);
      }
      const size_t length = (size_t(header[0]) << 24) | (size_t(header[1]) << 16) | (size_t(header[2]) << 8) | header[3];
      got = 0;
      while (got < length) {
        const int n = recv(s, reinterpret_cast<char*>(in.data() + got), static_cast<int>(length - got), 0);
        if (n <= 0) goto done;
        got += static_cast<size_t>(n);
      }
      lzo_uint written = out.size();
      lzo1x_decompress_safe(in.data(), length, out.data(), &written, nullptr);
    }
  done:
    closesocket(s);
  });
  const std::vector<BYTE> chunk = textSample(size);
  std::vector<BYTE> work(LZO1X_1_MEM_COMPRESS), packed(4 + size + size / 16 + 64 + 3);
  for (auto _ : state) {
    lzo_uint length = 0;
    lzo1x_1_compress(chunk.data(), size, packed.data() + 4, &length, work.data());
    packed[0] = static_cast<BYTE>(length >> 24);
    packed[1] = static_cast<BYTE>(length >> 16);
    packed[2] = static_cast<BYTE>(length >> 8);
    packed[3] = static_cast<BYTE>(length);
    sendAll(a, packed.data(), 4 + length);
  }
  shutdown(a, SD_SEND);
  reader.join();
  closesocket(a);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(BM_PlainTcp)->Name("Twyne/null/plain_tcp")->Arg(1300)->Arg(16384)->UseRealTime();
BENCHMARK_CAPTURE(BM_Twyne, null, u"NegotiateNULLCompression")->Name("Twyne/null/channel")->Arg(1300)->Arg(16384)->UseRealTime();
BENCHMARK(BM_BareLZO)->Name("Twyne/lzo/bare_lzo1x")->Arg(1300)->Arg(16384)->UseRealTime();
BENCHMARK_CAPTURE(BM_Twyne, lzo, u"NegotiateLZOCompression")->Name("Twyne/lzo/channel")->Arg(1300)->Arg(16384)->UseRealTime();

}  // namespace
