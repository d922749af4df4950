// The TLS channel's branches that no OpenSSL peer produces, through a scripted security package:
// a toy record format ([type][length][payload]: 'H' handshake, 'D' data, 'R' a renegotiation
// request) over a scripted transport. Also the silent server on the injected clock.
#include "platform/windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "channel/channel_test_util.h"
#include "channel/ssl_socket.h"
#include "platform/clock.h"
#include "platform/testing/test_tls_peer.h"

namespace {

// Selects how Initialize answers once a context exists: normally, with an algorithm mismatch, or
// as if every flight were incomplete.
enum class Mode { kNormal, kAlgorithmMismatch, kAlwaysIncomplete };
Mode g_mode = Mode::kNormal;
std::vector<BYTE> g_certDer;

// Succeeds and gives a nonzero handle, so the channel holds credentials without any real package.
SECURITY_STATUS WINAPI Acquire(SEC_WCHAR*, SEC_WCHAR*, ULONG, void*, void*, SEC_GET_KEY_FN, void*, PCredHandle h,
                               PTimeStamp) {
  h->dwLower = h->dwUpper = 1;
  return SEC_E_OK;
}
SECURITY_STATUS WINAPI FreeCreds(PCredHandle) { return SEC_E_OK; }
SECURITY_STATUS WINAPI DeleteContext(PCtxtHandle) { return SEC_E_OK; }
// PutToken allocates tokens with malloc, so this FreeContextBuffer of the table releases them with
// free.
SECURITY_STATUS WINAPI FreeBuffer(PVOID p) {
  free(p);
  return SEC_E_OK;
}
SECURITY_STATUS WINAPI Control(PCtxtHandle, PSecBufferDesc) { return SEC_E_OK; }

// Puts a token into the first output buffer as the package would, leaving its release to
// FreeBuffer.
void PutToken(PSecBufferDesc out, const std::string& token) {
  void* p = malloc(token.size());
  memcpy(p, token.data(), token.size());
  out->pBuffers[0].pvBuffer = p;
  out->pBuffers[0].cbBuffer = static_cast<ULONG>(token.size());
}

// Length of the whole toy record at data, 0 when it is not all there.
size_t Record(const BYTE* data, size_t size) {
  // The second byte is the payload length, so "D\3abc" gives 5. "D\3ab" gives 0, which Initialize
  // and Decrypt report as an incomplete message.
  if (size < 2 || size < 2u + data[1]) return 0;
  return 2u + data[1];
}

// Scripted handshake: the first call answers "CH" and asks to continue. A call with no input
// answers the close notify. Any later call accepts one whole 'H' record and answers "FIN".
SECURITY_STATUS WINAPI Initialize(PCredHandle, PCtxtHandle context, SEC_WCHAR*, ULONG, ULONG, ULONG,
                                  PSecBufferDesc input, ULONG, PCtxtHandle newContext, PSecBufferDesc output,
                                  ULONG* attrs, PTimeStamp) {
  *attrs = 0;
  // No context yet: the first call of a handshake, which gives the new context handle 7.
  if (!context) {
    newContext->dwLower = newContext->dwUpper = 7;
    PutToken(output, "CH");
    return SEC_I_CONTINUE_NEEDED;
  }
  if (!input) {  // close notify
    PutToken(output, "CN");
    return SEC_E_OK;
  }
  // Both failure modes act before the input is read, so whatever the server sent, the first answer
  // to its flight decides the outcome.
  if (g_mode == Mode::kAlgorithmMismatch) return SEC_E_ALGORITHM_MISMATCH;
  if (g_mode == Mode::kAlwaysIncomplete) return SEC_E_INCOMPLETE_MESSAGE;
  SecBuffer& in = input->pBuffers[0];
  const auto* data = static_cast<const BYTE*>(in.pvBuffer);
  const size_t n = Record(data, in.cbBuffer);
  if (n == 0) return SEC_E_INCOMPLETE_MESSAGE;
  if (data[0] != 'H') return SEC_E_ILLEGAL_MESSAGE;
  // Bytes after the record are reported as extra, so the channel keeps them for what follows the
  // handshake, e.g. "H\0D\3def" leaves the 5 bytes "D\3def".
  if (n < in.cbBuffer) {
    input->pBuffers[1].BufferType = SECBUFFER_EXTRA;
    input->pBuffers[1].cbBuffer = static_cast<ULONG>(in.cbBuffer - n);
  }
  PutToken(output, "FIN");
  return SEC_E_OK;
}

SECURITY_STATUS WINAPI Query(PCtxtHandle, ULONG attribute, void* buffer) {
  // Header 2, trailer 0, maximum message 100, matching the toy record: a 2-byte header holding a
  // payload length of at most 100.
  if (attribute == SECPKG_ATTR_STREAM_SIZES) {
    auto* s = static_cast<SecPkgContext_StreamSizes*>(buffer);
    *s = SecPkgContext_StreamSizes{2, 0, 100, 4, 1};
    return SEC_E_OK;
  }
  // The peer certificate is the one in g_certDer, so the host's verification event gets a real
  // certificate context.
  if (attribute == SECPKG_ATTR_REMOTE_CERT_CONTEXT) {
    *static_cast<PCCERT_CONTEXT*>(buffer) =
        CertCreateCertificateContext(X509_ASN_ENCODING, g_certDer.data(), static_cast<DWORD>(g_certDer.size()));
    return SEC_E_OK;
  }
  return SEC_E_UNSUPPORTED_FUNCTION;
}

// Writes the toy header in place: 'D' and the payload length, so the channel's output is "D\4ping"
// for "ping".
SECURITY_STATUS WINAPI Encrypt(PCtxtHandle, ULONG, PSecBufferDesc message, ULONG) {
  auto* header = static_cast<BYTE*>(message->pBuffers[0].pvBuffer);
  header[0] = 'D';
  header[1] = static_cast<BYTE>(message->pBuffers[1].cbBuffer);
  return SEC_E_OK;
}

// Decrypts one record in place: the data buffer points past the header, the rest of the input
// becomes the extra buffer, and the record type picks the status.
SECURITY_STATUS WINAPI Decrypt(PCtxtHandle, PSecBufferDesc message, ULONG, ULONG*) {
  SecBuffer* b = message->pBuffers;
  auto* data = static_cast<BYTE*>(b[0].pvBuffer);
  const size_t size = b[0].cbBuffer;
  const size_t n = Record(data, size);
  if (n == 0) return SEC_E_INCOMPLETE_MESSAGE;
  b[1] = {static_cast<ULONG>(n - 2), SECBUFFER_DATA, data + 2};
  if (n < size) b[2] = {static_cast<ULONG>(size - n), SECBUFFER_EXTRA, data + n};
  // The 'R' record still fills the data and extra buffers, so the channel can keep what follows
  // the request.
  if (data[0] == 'R') return SEC_I_RENEGOTIATE;
  return data[0] == 'D' ? SEC_E_OK : SEC_E_DECRYPT_FAILURE;
}

// Only the entries the channel calls are set; every other slot of the table is null.
SecurityFunctionTableW MakeTable() {
  SecurityFunctionTableW t{};
  t.dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION;
  t.AcquireCredentialsHandleW = &Acquire;
  t.FreeCredentialsHandle = &FreeCreds;
  t.InitializeSecurityContextW = &Initialize;
  t.DeleteSecurityContext = &DeleteContext;
  t.ApplyControlToken = &Control;
  t.QueryContextAttributesW = &Query;
  t.FreeContextBuffer = &FreeBuffer;
  t.EncryptMessage = &Encrypt;
  t.DecryptMessage = &Decrypt;
  return t;
}

// Accepts every server certificate by returning 0 and counts how often it was asked; other events
// are left unhandled.
class AcceptAll : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD, void*, void*, LPCWSTR) override {
    if (type != EVENT_TYPE_VERIFY_SSL_CERT) return U_EVENT_NOT_HANDLED;
    ++verifications;
    return 0;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
  int verifications = 0;
};

class ScriptedSecurityTest : public ::testing::Test {
 protected:
  // The bound table is saved and the scripted one put in its place; TearDown restores the saved
  // one, so other tests get the real package again.
  void SetUp() override {
    if (g_certDer.empty()) g_certDer = vemto_platform::LocalhostCertificateDer();
    g_mode = Mode::kNormal;
    bound_ = USSLSocket::securityTable();
    USSLSocket::setSecurityTableForTest(&table_);
    USetDefaultEventHandler(&handler_);
  }
  void TearDown() override {
    USetDefaultEventHandler(nullptr);
    USSLSocket::setSecurityTableForTest(bound_);
  }
  // Reads in 2-byte pieces, at most 100 reads, so many small reads must pass the buffered
  // decrypted data on in order.
  std::string ReadAll(USSLSocket& tls, size_t want) {
    std::string got;
    BYTE b[2];
    for (int i = 0; i < 100 && got.size() < want; ++i) {
      const int n = tls.Read(b, sizeof(b));
      if (n < 0) break;
      got.append(reinterpret_cast<char*>(b), static_cast<size_t>(n));
    }
    return got;
  }
  SecurityFunctionTableW table_ = MakeTable();
  PSecurityFunctionTableW bound_ = nullptr;
  AcceptAll handler_;
};

// After "H\0" completes the first handshake, one transport read brings "abc", the renegotiation
// request, the next handshake record and "def". The request's extra bytes go to the handshake,
// which leaves "D\3def" to be decrypted after it.
TEST_F(ScriptedSecurityTest, RenegotiationKeepsTheBytesOnBothSidesOfItsRequest) {
  UScriptedChannel transport;
  transport.ExpectWrite("CH");
  transport.Read(std::string("H\0", 2));
  transport.ExpectWrite("FIN");
  // Decrypted and not yet read before the request; encrypted after it: the handshake's answer and
  // a record that came with it.
  transport.Read(std::string("D\3abc") + std::string("R\0", 2) + std::string("H\0", 2) + "D\3def");
  // The second "FIN" answers the renegotiation's "H\0" record; the certificate is judged once per
  // handshake, hence two verifications.
  transport.ExpectWrite("FIN");
  transport.ExpectWrite("D\4ping");
  URecordingLog log(100);
  USSLSocket tls(&transport);
  ASSERT_EQ(tls.Open(), 0);
  EXPECT_EQ(ReadAll(tls, 6), "abcdef");
  EXPECT_TRUE(log.contains("Server requested renegotiation!"));
  EXPECT_EQ(handler_.verifications, 2);
  EXPECT_EQ(tls.Write(reinterpret_cast<const BYTE*>("ping"), 0, 4), 4);  // sizes of the new context
  EXPECT_TRUE(transport.Done()) << (transport.Mismatches().empty() ? "" : transport.Mismatches()[0]);
}

// Each failure must fail the Open, keep the package's status as the last error, close the
// transport, never ask the host to judge a certificate, and leave Write failing.
TEST_F(ScriptedSecurityTest, HandshakeFailuresOfThePackage) {
  const struct {
    Mode mode;
    std::string input;
    const char* logged;
    LONG lastError;
  } cases[] = {
      {Mode::kAlgorithmMismatch, std::string("H\0", 2),
       "- Error SEC_E_ALGORITHM_MISMATCH returned by InitializeSecurityContext: The client and server cannot "
       "communicate, because they do not possess a common algorithm.",
       static_cast<LONG>(SEC_E_ALGORITHM_MISMATCH)},
      // A flight that never completes fills the 65,536-byte handshake buffer.
      {Mode::kAlwaysIncomplete, std::string(70000, 'H'), "run out of buffer",
       static_cast<LONG>(SEC_E_INCOMPLETE_MESSAGE)},
  };
  // Each case builds its own transport and channel, so one case's session and buffer cannot reach
  // the next.
  for (const auto& c : cases) {
    g_mode = c.mode;
    UScriptedChannel transport;
    transport.ExpectWrite("CH");
    transport.Read(c.input);
    URecordingLog log(100);
    USSLSocket tls(&transport);
    EXPECT_EQ(tls.Open(), -1);
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    EXPECT_EQ(tls.getLastError(), c.lastError);
    EXPECT_EQ(handler_.verifications, 0);
    EXPECT_GE(transport.closeCalls, 1);
    EXPECT_EQ(tls.Write(reinterpret_cast<const BYTE*>("x"), 0, 1), -1);
  }
}

// A transport that never has data: each poll of 100 ms moves the injected clock by as much.
class SilentTransport : public UScriptedChannel {
 public:
  // Writes are recorded, so the test can see that only the first handshake token went out.
  explicit SilentTransport(vemto_platform::ManualClock* clock) : m_clock(clock) { RecordWrites(); }
  int isAvailable(DWORD waitMs) override {
    ++polls;
    m_clock->AdvanceMs(waitMs);
    return 0;
  }
  int polls = 0;

 private:
  vemto_platform::ManualClock* m_clock;
};

// The only status the handshake got is the first token's request to continue, and it remains the
// last error when the wait runs out.
TEST_F(ScriptedSecurityTest, SilentServerEndsTheHandshakeAfterSixtySecondsOfOneWait) {
  vemto_platform::ManualClock clock;
  SilentTransport transport(&clock);
  URecordingLog log(100);
  USSLSocket tls(&transport);
  EXPECT_EQ(tls.Open(), -1);
  EXPECT_EQ(transport.written, "CH");
  EXPECT_TRUE(log.contains("USSLSocket::ClientHandshakeLoop() - handshake waiting timeout\n"));
  // More than 60000 ms: the 601st poll of 100 ms is the first past the limit.
  EXPECT_EQ(transport.polls, 601);
  EXPECT_EQ(tls.getLastError(), static_cast<LONG>(SEC_I_CONTINUE_NEEDED));
}

}  // namespace
