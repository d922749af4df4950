// The TLS channel over the socket channel beside a plain OpenSSL client (SSL_write/SSL_read on a
// socket), both to the same TLS echo of this program with one TLS 1.3 suite: echo throughput at
// 16 KiB and 1300-byte writes, and the handshake. Then 1 KiB reads of a large decrypted amount,
// which a scripted security package hands over at once: the time per byte must not grow with
// the amount.
#include "platform/windows.h"

#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/channel_chain.h"
#include "channel/ssl_socket.h"
#include "net/resolve.h"
#include "platform/testing/test_tls_peer.h"
#include "platform/utf.h"

namespace {

using vemto_platform::TestTlsClient;
using vemto_platform::TestTlsPeer;

// The single suite every TestTlsPeer here is given, so the chain and raw-client figures are taken
// against peers set up alike.
const char kSuite[] = "TLS_AES_128_GCM_SHA256";
constexpr size_t kBatch = 65536;  // written, then read back, per iteration: fits the socket buffers

// A function-local static, so Winsock starts on the first call only and stays started for the rest
// of the process.
void StartWinsock() { static const vemto::WSAStartuper winsock(2, 2); }

class AcceptAll : public IUEventHandler {
 public:
  // Returns 0 for the certificate-verify event and leaves every other event unhandled; it is
  // installed as the default handler while a chain opens.
  int HandleEvent(UEventType type, DWORD, void*, void*, LPCWSTR) override {
    return type == EVENT_TYPE_VERIFY_SSL_CERT ? 0 : U_EVENT_NOT_HANDLED;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
};

// Each read of up to 64 KiB is written back whole before the next read, until a read or a write
// fails.
void Echo(SSL* ssl) {
  std::vector<unsigned char> b(1 << 16);
  size_t n = 0, written = 0;
  while (SSL_read_ex(ssl, b.data(), b.size(), &n) == 1)
    if (SSL_write_ex(ssl, b.data(), n, &written) != 1) break;
}

// The port is turned into text through std::string, then into a CString, because the chain reads
// these properties as strings.
UPropertyList Target(int port) {
  UPropertyList list;
  list.setProperty(u"TunnelHost", u"127.0.0.1");
  list.setProperty(u"TunnelPort", CString(std::to_string(port).c_str()));
  list.setProperty(u"ServerName", u"localhost");
  return list;
}

// A TLS chain to the port, open; null (and the benchmark skipped) when it does not open.
struct OpenChain {
  AcceptAll handler;
  UChannelChain chain;
  IUChannel* tls = nullptr;
  // The handler must be the default before BuildChannels and Open run. The handler is declared
  // before the chain, so the chain is destroyed first; the destructor body clears the default
  // before either member goes.
  OpenChain(int port, benchmark::State& state) {
    USetDefaultEventHandler(&handler);
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_USE_BLOCKING_SOCKET, Target(port));
    tls = chain.top();
    // On failure the chain stays built, but tls is cleared so callers test c.tls and return at
    // once.
    if (tls->Open() != 0) {
      state.SkipWithError("the TLS chain did not open");
      tls = nullptr;
    }
  }
  ~OpenChain() { USetDefaultEventHandler(nullptr); }
};

// For example, 16384-byte writes give 4 per batch (65536 bytes), and 1300-byte writes give 50
// (65000 bytes, with the 536 left over never sent).
size_t WritesPerBatch(size_t size) { return kBatch / size; }

void BM_EchoTlsChannel(benchmark::State& state) {
  StartWinsock();
  const size_t size = static_cast<size_t>(state.range(0));
  TestTlsPeer peer(TLS1_3_VERSION, Echo, kSuite, "", 0);
  OpenChain c(peer.port, state);
  if (!c.tls) return;
  std::vector<BYTE> out(size, 'e'), in(1 << 16);
  // The read loop below sums short reads until this many bytes came back, so each iteration is one
  // full echo of the batch.
  const size_t batch = WritesPerBatch(size) * size;
  for (auto _ : state) {
    for (size_t i = 0; i < WritesPerBatch(size); ++i)
      if (c.tls->Write(out.data(), 0, static_cast<int>(size)) != static_cast<int>(size)) state.SkipWithError("write");
    for (size_t got = 0; got < batch;) {
      const int n = c.tls->Read(in.data(), static_cast<int>(in.size()));
      if (n < 0) {
        state.SkipWithError("read");
        return;
      }
      got += static_cast<size_t>(n);
    }
  }
  // Only the bytes sent one way are counted; the echoed copy is not added.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch));
  UPropertyList props;
  // The properties are read after the timed loop, so the label names the protocol and cipher the
  // chain actually negotiated.
  c.tls->getProperties(&props);
  state.SetLabel(vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(props.getProperty(u"TunnelTransportSecurityProto"))) +
                 " " + vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(props.getProperty(u"TunnelTransportSecurityCipherAlgo"))));
}

void BM_EchoRawOpenSsl(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  TestTlsPeer peer(TLS1_3_VERSION, Echo, kSuite, "", 0);
  TestTlsClient client(peer.port);
  if (!client.ok()) {
    state.SkipWithError("the raw client did not connect");
    return;
  }
  std::vector<unsigned char> out(size, 'e'), in(1 << 16);
  const size_t batch = WritesPerBatch(size) * size;
  for (auto _ : state) {
    for (size_t i = 0; i < WritesPerBatch(size); ++i)
      if (!client.WriteAll(out.data(), size)) state.SkipWithError("write");
    for (size_t got = 0; got < batch;) {
      const size_t n = client.ReadSome(in.data(), in.size());
      if (n == 0) {
        state.SkipWithError("read");
        return;
      }
      got += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.SetLabel(client.Cipher());
}

// The peer's service returns at once, so only connecting and the handshake are measured.
void NoService(SSL*) {}

// Connect, handshake and close, one after the other against the same server.
void BM_HandshakeTlsChannel(benchmark::State& state) {
  StartWinsock();
  TestTlsPeer peer(TLS1_3_VERSION, NoService, kSuite, "", 0);
  for (auto _ : state) {
    // Each iteration builds and opens a fresh chain; leaving the loop body destroys it before the
    // next one.
    OpenChain c(peer.port, state);
    if (!c.tls) return;
  }
}

void BM_HandshakeRawOpenSsl(benchmark::State& state) {
  TestTlsPeer peer(TLS1_3_VERSION, NoService, kSuite, "", 0);
  for (auto _ : state) {
    TestTlsClient client(peer.port);
    if (!client.ok()) {
      state.SkipWithError("the raw client did not connect");
      return;
    }
  }
}

// ---- 1 KiB reads of a large decrypted amount ----------------------------------------------------
// A scripted package: a two-step handshake and one DecryptMessage that hands over `g_plain`
// whole, over a transport that always has one byte to read.

std::vector<BYTE> g_plain;
// Filled on the first run only and kept for later arguments.
std::vector<BYTE> g_certDer;

// Any nonzero handle will do; the scripted functions never look at it.
SECURITY_STATUS WINAPI Acquire(SEC_WCHAR*, SEC_WCHAR*, ULONG, void*, void*, SEC_GET_KEY_FN, void*, PCredHandle h,
                               PTimeStamp) {
  h->dwLower = h->dwUpper = 1;
  return SEC_E_OK;
}
SECURITY_STATUS WINAPI NoOp(PCtxtHandle) { return SEC_E_OK; }
SECURITY_STATUS WINAPI FreeCreds(PCredHandle) { return SEC_E_OK; }
SECURITY_STATUS WINAPI FreeBuffer(PVOID p) {
  free(p);
  return SEC_E_OK;
}
// First call (no context yet): a new context and a one-byte token from malloc, with
// CONTINUE_NEEDED. Second call: OK, which ends the two-step handshake. FreeBuffer frees the token
// with free, matching that malloc.
SECURITY_STATUS WINAPI Initialize(PCredHandle, PCtxtHandle context, SEC_WCHAR*, ULONG, ULONG, ULONG, PSecBufferDesc,
                                  ULONG, PCtxtHandle newContext, PSecBufferDesc output, ULONG* attrs, PTimeStamp) {
  *attrs = 0;
  if (context) return SEC_E_OK;
  newContext->dwLower = newContext->dwUpper = 7;
  output->pBuffers[0].pvBuffer = malloc(1);
  output->pBuffers[0].cbBuffer = 1;
  return SEC_I_CONTINUE_NEEDED;
}
SECURITY_STATUS WINAPI Query(PCtxtHandle, ULONG attribute, void* buffer) {
  if (attribute == SECPKG_ATTR_STREAM_SIZES) {
    *static_cast<SecPkgContext_StreamSizes*>(buffer) = SecPkgContext_StreamSizes{5, 16, 16384, 4, 1};
    return SEC_E_OK;
  }
  if (attribute == SECPKG_ATTR_REMOTE_CERT_CONTEXT) {
    *static_cast<PCCERT_CONTEXT*>(buffer) =
        CertCreateCertificateContext(X509_ASN_ENCODING, g_certDer.data(), static_cast<DWORD>(g_certDer.size()));
    return SEC_E_OK;
  }
  return SEC_E_UNSUPPORTED_FUNCTION;
}
SECURITY_STATUS WINAPI Decrypt(PCtxtHandle, PSecBufferDesc message, ULONG, ULONG*) {
  // Buffer 1 points at g_plain itself, so a single decrypt hands the socket the whole amount: 4
  // MiB in the largest case.
  message->pBuffers[1] = {static_cast<ULONG>(g_plain.size()), SECBUFFER_DATA, g_plain.data()};
  return SEC_E_OK;
}

// Read gives one zero byte for any request of at least one byte, and Write reports every byte
// sent, so every transport call the TLS layer makes succeeds.
class OneByteTransport : public IUChannelImpl {
 public:
  OneByteTransport() : IUChannelImpl(nullptr) {}
  ChannelType::Type getType() override { return ChannelType::UGenericType; }
  int Open() override { return 0; }
  int Close() override { return 0; }
  int isOpened() override { return 1; }
  using IUChannelImpl::Read;
  using IUChannelImpl::Write;
  int Read(BYTE* b, int n) override {
    if (n > 0) b[0] = 0;
    return n > 0 ? 1 : 0;
  }
  int Write(const BYTE*, int, int n) override { return n; }
  int isAvailable(DWORD) override { return 1; }
  int shutdown(int) override { return 0; }
};

void BM_KibReadsOfBufferedData(benchmark::State& state) {
  // Sized afresh for each argument: 256 KiB, 1 MiB or 4 MiB.
  g_plain.assign(static_cast<size_t>(state.range(0)), 'p');
  if (g_certDer.empty()) g_certDer = vemto_platform::LocalhostCertificateDer();
  SecurityFunctionTableW table{};
  table.dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION;
  table.AcquireCredentialsHandleW = &Acquire;
  table.FreeCredentialsHandle = &FreeCreds;
  table.InitializeSecurityContextW = &Initialize;
  table.DeleteSecurityContext = &NoOp;
  table.QueryContextAttributesW = &Query;
  table.DecryptMessage = &Decrypt;
  table.FreeContextBuffer = &FreeBuffer;
  // The bound table is saved, then restored after the block, so later benchmarks use it again.
  PSecurityFunctionTableW bound = USSLSocket::securityTable();
  USSLSocket::setSecurityTableForTest(&table);
  {
    AcceptAll handler;
    USetDefaultEventHandler(&handler);
    OneByteTransport transport;
    // The transport is declared first, so it outlives the socket that uses it.
    USSLSocket tls(&transport);
    if (tls.Open() != 0) state.SkipWithError("the scripted handshake failed");
    BYTE buffer[1024];
    for (auto _ : state) {
      // Each iteration drains the whole amount in 1 KiB reads: 256 reads for 256 KiB, 4096 for 4
      // MiB.
      for (size_t got = 0; got < g_plain.size();) {
        const int n = tls.Read(buffer, sizeof buffer);
        if (n <= 0) {
          state.SkipWithError("read");
          break;
        }
        got += static_cast<size_t>(n);
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_plain.size()));
    USetDefaultEventHandler(nullptr);
  }
  USSLSocket::setSecurityTableForTest(bound);
}

BENCHMARK(BM_EchoTlsChannel)->Arg(16384)->Arg(1300)->UseRealTime();
BENCHMARK(BM_EchoRawOpenSsl)->Arg(16384)->Arg(1300)->UseRealTime();
BENCHMARK(BM_HandshakeTlsChannel)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandshakeRawOpenSsl)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Comparing time per byte across the three sizes shows whether reading grows costlier with the
// amount buffered.
BENCHMARK(BM_KibReadsOfBufferedData)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
