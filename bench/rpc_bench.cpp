// A local RPC null call's round trip against a plain Unix-socket exchange of the same sizes
// (a 40-byte request, a 20-byte answer: what the null call puts on the wire), in one run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/rpc/rpc_internal.h"
#include "platform/rpcndr.h"
#include "platform/utf.h"

namespace ndr = vemto_platform::ndr;

namespace {

// The bytes a null call request puts on the wire: the common header plus the request header.
constexpr size_t kRequestBytes = vemto_platform::rpc::kHeaderSize + vemto_platform::rpc::kRequestHeaderSize;
// The answer: the common header plus four bytes, the size of the LONG that NullCall returns.
constexpr size_t kAnswerBytes = vemto_platform::rpc::kHeaderSize + 4;

LONG NullCall(handle_t) { return 0; }

// The same identity goes into the server's and the client's interface, so the client's call
// reaches the server's table.
constexpr RPC_SYNTAX_IDENTIFIER kBenchId = {
    {0x3f1c9e07u, 0x52a4u, 0x4b8bu, {0x91u, 0x0du, 0x6cu, 0x2au, 0xe5u, 0x70u, 0x18u, 0xb3u}}, {1, 0}};
constexpr ndr::Param kNullParams[] = {ndr::In(&ndr::kBindingType)};
const ndr::Procedure kServerProcs[] = {ndr::ServerProcedure<&NullCall>("Null", kNullParams)};
const ndr::Procedure kClientProcs[] = {ndr::ClientProcedure("Null", kNullParams)};
const ndr::Interface kServerIf = {kBenchId, ndr::kNdrTransferSyntax, kServerProcs, 1, nullptr};
const ndr::Interface kClientIf = {kBenchId, ndr::kNdrTransferSyntax, kClientProcs, 1, nullptr};

// A root of its own for the run's endpoint.
std::string MakeRoot() {
  // mkdtemp replaces the XXXXXX in place; the benchmark cannot go on without the directory, so a
  // failure aborts.
  char tmpl[] = "/tmp/vemto-bench-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  setenv("VEMTO_ROOT", tmpl, 1);
  return tmpl;
}

void BM_RpcNullCall(benchmark::State& state) {
  // These statics are made once per process, however many times the benchmark function is run; the
  // endpoint name carries the pid.
  static const std::string root = MakeRoot();
  static std::u16string endpoint = vemto_platform::Utf8ToUtf16(("Bench" + std::to_string(getpid())).c_str());
  // Runs once; any failed step leaves serving false, and every later run skips. The last argument
  // of RpcServerListen asks it not to wait, so it returns at once.
  static const bool serving = [] {
    return RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(u"ncalrpc"), 10, &endpoint[0], nullptr) == RPC_S_OK &&
           RpcServerRegisterIfEx(ndr::IfHandle(&kServerIf), nullptr, nullptr, 0, 1234, nullptr) == RPC_S_OK &&
           RpcServerListen(1, 1234, 1) == RPC_S_OK;
  }();
  if (!serving) {
    state.SkipWithError("the server did not start");
    return;
  }
  std::u16string text = u"ncalrpc:[" + endpoint + u"]";
  RPC_BINDING_HANDLE b = nullptr;
  // Every timed call runs at packet-privacy level with WINNT authentication.
  if (RpcBindingFromStringBindingW(&text[0], &b) != RPC_S_OK ||
      RpcBindingSetAuthInfoExW(b, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, 0, nullptr) !=
          RPC_S_OK) {
    state.SkipWithError("no binding");
    return;
  }
  // Procedure 0 is the single entry, Null.
  for (auto _ : state) benchmark::DoNotOptimize(ndr::ClientCall(ndr::IfHandle(&kClientIf), 0, b));
  RpcBindingFree(&b);
}
// Real time, since the call's work is also done on the server side and not only on the calling
// thread.
BENCHMARK(BM_RpcNullCall)->UseRealTime();

// Loops until all n bytes have arrived; end of stream or an error gives false, so a short read is
// never taken as a whole message.
bool ReadN(int fd, char* p, size_t n) {
  while (n) {
    const ssize_t k = read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The same bytes over a listening Unix socket, answered by a thread of its own.
void BM_UnixSocketExchange(benchmark::State& state) {
  static const std::string root = MakeRoot();
  const std::string path = root + "/echo-" + std::to_string(getpid());
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The zeroed sockaddr_un keeps the last byte of sun_path as its terminator.
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // A file left from an earlier run would make bind fail.
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0) {
    state.SkipWithError("no socket");
    return;
  }
  // Answers each complete request with a zeroed answer of kAnswerBytes, until the client closes
  // and ReadN fails.
  std::thread server([listener] {
    const int c = accept(listener, nullptr, nullptr);
    char in[kRequestBytes], out[kAnswerBytes] = {};
    while (ReadN(c, in, sizeof in))
      if (write(c, out, sizeof out) != static_cast<ssize_t>(sizeof out)) break;
    close(c);
  });
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
  char out[kRequestBytes] = {}, in[kAnswerBytes];
  for (auto _ : state) {
    if (write(fd, out, sizeof out) != static_cast<ssize_t>(sizeof out) || !ReadN(fd, in, sizeof in)) abort();
  }
  // Closing the client makes the server's ReadN see end of stream, so the join below returns.
  close(fd);
  server.join();
  close(listener);
  unlink(path.c_str());
}
BENCHMARK(BM_UnixSocketExchange)->UseRealTime();

}  // namespace
