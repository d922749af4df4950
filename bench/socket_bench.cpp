// UOverlappedIOSocket beside USocketBlocking on loopback, in the same run: throughput of a
// stream of writes of one size (the peer of the same kind drains it on its own thread), and the
// round trip of 64 bytes echoed by a peer thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "net/overlapped_io_socket.h"
#include "net/socket.h"
#include "loopback_pair.h"
#include "platform/windows.h"

namespace {

// The two kinds behind one way of writing and reading all of a buffer, as their callers do: the
// blocking kind blocks in the call; the overlapped kind waits on its events.
struct Blocking {
  USocketBlocking socket;
  void WriteAll(const char* data, DWORD size) { socket.send(data, size); }
  // The bytes read (> 0), or 0 at the end of the stream.
  int ReadSome(char* buffer, DWORD size) {
    const int n = socket.receive(buffer, size);
    return n > 0 ? n : 0;
  }
};

struct Overlapped {
  UOverlappedIOSocket socket;
  void WriteAll(const char* data, DWORD size) {
    while (!socket.isWriteable()) WaitForSingleObject(socket.getWriteEvent(), INFINITE);
    socket.send(data, size);
  }
  int ReadSome(char* buffer, DWORD size) {
    for (;;) {
      const int n = socket.receive(buffer, size);
      if (n != 0) return n > 0 ? n : 0;
      WaitForSingleObject(socket.getReadEvent(), INFINITE);
    }
  }
};

template <class Kind>
bool ReadExactly(Kind& s, char* buffer, DWORD size) {
  while (size > 0) {
    const int n = s.ReadSome(buffer, size);
    if (n <= 0) return false;
    buffer += n;
    size -= static_cast<DWORD>(n);
  }
  return true;
}

template <class Kind>
void BM_Throughput(benchmark::State& state) {
  const DWORD size = static_cast<DWORD>(state.range(0));
  SOCKET a, b;
  ConnectedPair(&a, &b);
  Kind writer, reader;
  writer.socket.setSocket(a, FALSE);
  reader.socket.setSocket(b, FALSE);
  std::thread draining([&] {
    std::vector<char> buffer(65536);
    while (reader.ReadSome(buffer.data(), static_cast<DWORD>(buffer.size())) > 0) {
    }
  });
  std::vector<char> chunk(size, 'd');
  for (auto _ : state) writer.WriteAll(chunk.data(), size);
  // Everything written has reached the reader before the clock stops mattering: the shutdown
  // goes after the last byte.
  writer.socket.shutdown(SD_SEND);
  draining.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

template <class Kind>
void BM_RoundTrip64(benchmark::State& state) {
  SOCKET a, b;
  ConnectedPair(&a, &b);
  Kind client, server;
  client.socket.setSocket(a, FALSE);
  server.socket.setSocket(b, FALSE);
  std::thread echo([&] {
    char buffer[64];
    while (ReadExactly(server, buffer, sizeof buffer)) server.WriteAll(buffer, sizeof buffer);
  });
  char message[64] = {'p'};
  char answer[64];
  for (auto _ : state) {
    client.WriteAll(message, sizeof message);
    if (!ReadExactly(client, answer, sizeof answer)) state.SkipWithError("the echo ended");
  }
  client.socket.shutdown(SD_SEND);
  echo.join();
}

BENCHMARK_TEMPLATE(BM_Throughput, Blocking)->Arg(1300)->Arg(16384)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Throughput, Overlapped)->Arg(1300)->Arg(16384)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip64, Blocking)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip64, Overlapped)->UseRealTime();

}  // namespace
