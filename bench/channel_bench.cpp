// The socket channel beside the socket object it drives, on loopback, in one run: a stream of
// writes of one size drained by a peer thread; the blocking kind (the chain's 0x401) against
// USocketEx alone and the overlapped kind (0x001) against UOverlappedIOSocket alone. And the
// frame packetizer (1500-byte HDLC frames in 64 KiB writes) against writing the same frame
// boundaries without searching for them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "channel/frame_packetizer_channel.h"
#include "channel/socket_channel.h"
#include "net/overlapped_io_socket.h"
#include "loopback_pair.h"
#include "platform/windows.h"

namespace {

// Writes through the socket object itself, or through a socket channel over it; the
// overlapped kinds wait on the send event while the send slots are busy.
template <class Socket, bool kThroughChannel>
void BM_SocketWrite(benchmark::State& state) {
  const DWORD size = static_cast<DWORD>(state.range(0));
  SOCKET a, b;
  ConnectedPair(&a, &b);
  Socket writer;
  writer.setSocket(a, FALSE);
  USocketChannel channel(&writer);
  std::thread draining([b] {
    std::vector<char> buffer(65536);
    while (recv(b, buffer.data(), static_cast<int>(buffer.size()), 0) > 0) {
    }
  });
  std::vector<BYTE> chunk(size, 'd');
  constexpr bool kOverlapped = std::is_same<Socket, UOverlappedIOSocket>::value;
  for (auto _ : state) {
    if (kOverlapped) {
      while (!(kThroughChannel ? channel.isWriteable() : writer.isWriteable()))
        WaitForSingleObject(kThroughChannel ? channel.getWriteEvent() : writer.getWriteEvent(), INFINITE);
    }
    if (kThroughChannel)
      channel.Write(chunk.data(), 0, static_cast<int>(size));
    else
      writer.send(chunk.data(), size);
  }
  writer.shutdown(SD_SEND);
  draining.join();
  closesocket(b);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

BENCHMARK_TEMPLATE(BM_SocketWrite, USocketEx, false)->Name("Socket/blocking/alone")->Arg(1300)->Arg(16384)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SocketWrite, USocketEx, true)->Name("Socket/blocking/channel_0x401")->Arg(1300)->Arg(16384)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SocketWrite, UOverlappedIOSocket, false)->Name("Socket/overlapped/alone")->Arg(1300)->Arg(16384)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SocketWrite, UOverlappedIOSocket, true)->Name("Socket/overlapped/channel_0x001")->Arg(1300)->Arg(16384)->UseRealTime();

// A transport that copies what it takes, as a socket's send does, into a block it reuses.
class NullChannel : public IUChannelImpl {
 public:
  NullChannel() : IUChannelImpl(nullptr) {}
  using IUChannelImpl::Write;
  ChannelType::Type getType() override { return ChannelType::UGenericType; }
  int Open() override { return 0; }
  int isOpened() override { return 1; }
  int Write(const BYTE* data, int offset, int length) override {
    const size_t n = static_cast<size_t>(length) < sizeof sink ? static_cast<size_t>(length) : sizeof sink;
    std::memcpy(sink, data + offset, n);
    benchmark::DoNotOptimize(sink);
    bytes += static_cast<size_t>(length);
    return length;
  }
  size_t bytes = 0;
  BYTE sink[4096];
};

constexpr size_t kFrame = 1500;
constexpr size_t kWrite = 65536;

// Frames back to back, long enough that every write cut lands somewhere new.
std::vector<BYTE> frameStream() {
  std::vector<BYTE> s(kFrame * kWrite);  // kWrite frames: the cuts cycle through all phases
  for (size_t f = 0; f < kWrite; ++f) {
    BYTE* frame = s.data() + f * kFrame;
    std::memset(frame, 0x45, kFrame);
    frame[0] = frame[kFrame - 1] = 0x7E;
  }
  return s;
}

void BM_PacketizerHDLC(benchmark::State& state) {
  static const std::vector<BYTE> stream = frameStream();
  NullChannel below;
  UFramePacketizerChannel packetizer(&below);
  packetizer.Open();
  size_t pos = 0;
  for (auto _ : state) {
    if (pos + kWrite > stream.size()) pos = 0;
    packetizer.Write(stream.data(), static_cast<int>(pos), static_cast<int>(kWrite));
    pos += kWrite;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWrite);
}

// The same frame boundaries known in advance: whole frames written from the data, the piece
// that ends a write kept in a cache and completed by the next.
void BM_PacketizerBaseline(benchmark::State& state) {
  static const std::vector<BYTE> stream = frameStream();
  NullChannel below;
  std::vector<BYTE> cache(4000);
  size_t cached = 0;
  size_t pos = 0;
  for (auto _ : state) {
    if (pos + kWrite > stream.size()) {
      pos = 0;
      cached = 0;
    }
    const BYTE* d = stream.data() + pos;
    size_t i = 0;
    if (cached) {
      const size_t rest = kFrame - cached;
      std::memcpy(cache.data() + cached, d, rest);
      below.Write(cache.data(), 0, static_cast<int>(kFrame));
      cached = 0;
      i = rest;
    }
    for (; i + kFrame <= kWrite; i += kFrame) below.Write(d, static_cast<int>(i), static_cast<int>(kFrame));
    if (i < kWrite) {
      cached = kWrite - i;
      std::memcpy(cache.data(), d + i, cached);
    }
    pos += kWrite;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWrite);
}

BENCHMARK(BM_PacketizerHDLC);
BENCHMARK(BM_PacketizerBaseline);

}  // namespace
