// The TLS channel over a TCP chain against `openssl s_server` (its -rev mode answers each line
// reversed), with a host handler that judges the server certificate by its SHA-1 fingerprint.
#include "platform/windows.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "channel/ssl_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_chain.h"
#include "platform/module.h"
#include "platform/testing/test_openssl_server.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/testing/test_tls_peer.h"
#include "platform/code_signing.h"
#include "servicehost/cert_info.h"

namespace {

using vemto_platform::RunCommand;
using vemto_platform::TestOpenSslServer;

// A self-signed server certificate in a temporary folder, and its SHA-1 fingerprint.
struct ServerIdentity {
  // Temporary folder, PEM certificate and key paths, and the 20-byte fingerprint that the handler
  // compares with.
  std::string dir, cert, key;
  std::vector<uint8_t> sha1;
  ServerIdentity() {
    char tmpl[] = "/tmp/vemto-tls-XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + key + " -out " +
               cert + " 2>/dev/null");
    // "SHA1 Fingerprint=AA:BB:..."
    const std::string fp = RunCommand("openssl x509 -noout -fingerprint -sha1 -in " + cert);
    // Starts after '=' and steps over "AA:" groups of three characters; i + 1 < size needs both
    // hex digits. E.g. "...=AB:CD\n" yields 0xAB and 0xCD, and the newline ends the loop.
    for (size_t i = fp.find('=') + 1; i + 1 < fp.size(); i += 3)
      sha1.push_back(static_cast<uint8_t>(std::stoi(fp.substr(i, 2), nullptr, 16)));
  }
  ~ServerIdentity() { RunCommand("rm -rf " + dir); }
};

// Judges the server certificate by its SHA-1 hash and also answers the client-certificate request
// through SelectClientCert.
class FingerprintHandler : public IUEventHandler {
 public:
  explicit FingerprintHandler(std::vector<uint8_t> accepted) : accepted_(std::move(accepted)) {}
  int HandleEvent(UEventType type, DWORD location, void* context1, void* context2, LPCWSTR) override {
    if (type == EVENT_TYPE_SELECT_CLIENT_CERT) return SelectClientCert(location, context1, context2);
    if (type != EVENT_TYPE_VERIFY_SSL_CERT) return U_EVENT_NOT_HANDLED;
    ++verifications;
    auto cert = static_cast<PCCERT_CONTEXT>(context2);
    uint8_t sha1[20];
    DWORD n = sizeof(sha1);
    // -1 when the certificate's hash cannot be read, so such a certificate is never accepted.
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, sha1, &n)) return -1;
    // 0 accepts; any other hash yields CERT_E_UNTRUSTEDROOT, which the rejection test expects as
    // the channel's last error.
    return std::vector<uint8_t>(sha1, sha1 + n) == accepted_ ? 0 : static_cast<int>(CERT_E_UNTRUSTEDROOT);
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
  int verifications = 0;

  // Client certificates: the first certificate of the account's "MY" store when offerClientCert.
  bool offerClientCert = false;
  int selections = 0;
  std::vector<std::string> issuers;  // one-line texts of the acceptable issuers the server named
  DWORD storeLocation = 0;

  // Keeps the store location and the issuer names the server sent whether or not a certificate is
  // offered; -1 declines and lets the handshake go on without one.
  int SelectClientCert(DWORD location, void* issuerList, void* certificate) {
    ++selections;
    storeLocation = location;
    auto* list = static_cast<SecPkgContext_IssuerListInfoEx*>(issuerList);
    // Each issuer is a DER-encoded name, decoded with OpenSSL; a name that does not decode is kept
    // as an empty text, so the count still matches.
    for (DWORD i = 0; list && i < list->cIssuers; ++i) {
      const unsigned char* p = list->aIssuers[i].pbData;
      X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(list->aIssuers[i].cbData));
      char text[256] = "";
      if (name) X509_NAME_oneline(name, text, sizeof(text));
      X509_NAME_free(name);
      issuers.push_back(text);
    }
    if (!offerClientCert) return -1;
    // Opens the system "MY" store at the location the channel passed, the same one the test
    // installed the key into.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, u"MY");
    if (!store) return -1;
    PCCERT_CONTEXT found = CertEnumCertificatesInStore(store, nullptr);
    CertCloseStore(store, 0);
    *static_cast<PCCERT_CONTEXT*>(certificate) = found;
    return found ? 0 : -1;
  }

 private:
  std::vector<uint8_t> accepted_;
};

// Properties for the chain: the socket target and the name the TLS channel checks the server
// against.
UPropertyList Target(int port) {
  UPropertyList list;
  list.setProperty(u"TunnelHost", u"127.0.0.1");
  list.setProperty(u"TunnelPort", CString(std::to_string(port).c_str()));
  list.setProperty(u"ServerName", u"localhost");
  return list;
}

// Reads until a newline arrives, at most 1000 reads, stopping at the first failed read.
std::string ReadLine(IUChannel* c) {
  std::string line;
  BYTE b[512];
  for (int i = 0; i < 1000 && line.find('\n') == std::string::npos; ++i) {
    int n = c->Read(b, sizeof(b));
    if (n < 0) break;
    line.append(reinterpret_cast<char*>(b), static_cast<size_t>(n));
  }
  return line;
}

class TlsChannelTest : public ::testing::Test {
 protected:
  void TearDown() override { USetDefaultEventHandler(nullptr); }
  // Made once and never deleted, so one certificate serves every test and its folder stays for the
  // whole run.
  static ServerIdentity& Identity() {
    static ServerIdentity* id = new ServerIdentity;
    return *id;
  }
};

// Each case forces one protocol version on the server; the channel must report that version, and
// -rev answers each line reversed.
TEST_F(TlsChannelTest, AcceptedServerCarriesDataAndReportsItsProtocol) {
  ASSERT_EQ(Identity().sha1.size(), 20u);
  const struct {
    const char* option;
    const char16_t* protocol;
  } cases[] = {{"-tls1_2 -rev", u"TLSv1.2"}, {"-tls1_3 -rev", u"TLSv1.3"}};
  for (const auto& c : cases) {
    TestOpenSslServer server(Identity().cert, Identity().key, c.option);
    FingerprintHandler handler(Identity().sha1);
    USetDefaultEventHandler(&handler);
    UChannelChain chain;
    // Socket channel below, TLS channel on top, with blocking sockets; the top of the chain is
    // what the test uses.
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_USE_BLOCKING_SOCKET, Target(server.port));
    IUChannel* tls = chain.top();
    ASSERT_EQ(tls->getType(), ChannelType::SSLChannel);
    ASSERT_EQ(tls->Open(), 0) << c.option;
    EXPECT_EQ(handler.verifications, 1);
    const std::string hello = "hello over tls\n";
    EXPECT_EQ(tls->Write(reinterpret_cast<const BYTE*>(hello.data()), 0, static_cast<int>(hello.size())),
              static_cast<int>(hello.size()));
    EXPECT_EQ(ReadLine(tls), "slt revo olleh\n");
    // A zero-length write sends nothing and returns 0.
    EXPECT_EQ(tls->Write(reinterpret_cast<const BYTE*>(hello.data()), 0, 0), 0);
    UPropertyList props;
    tls->getProperties(&props);
    EXPECT_EQ(props.getProperty(u"TunnelTransportSecurityProto"), CString(c.protocol));
    EXPECT_EQ(props.getProperty(u"ServerName"), CString(u"localhost"));
    EXPECT_NE(props.getProperty(u"TunnelTransportSecurityCipherAlgo"), CString(u""));
    EXPECT_NE(props.getProperty(u"TunnelTransportSecurityHashAlgo"), CString(u"Unknown"));
    // Both openssl servers negotiate an ECDH key exchange here, whichever version is used.
    EXPECT_EQ(props.getProperty(u"TunnelTransportSecurityExchAlgo"), CString(u"ECDH"));
    EXPECT_EQ(tls->shutdown(2), 0);
  }
}

// Once with a handler that rejects this certificate and once with no handler, where no host judges
// the certificate.
TEST_F(TlsChannelTest, RejectedOrUnjudgedCertificateFailsTheOpen) {
  for (bool withHandler : {true, false}) {
    TestOpenSslServer server(Identity().cert, Identity().key, "-rev");
    // Twenty zero bytes match no real fingerprint, so the handler always rejects.
    FingerprintHandler handler(std::vector<uint8_t>(20, 0));
    USetDefaultEventHandler(withHandler ? &handler : nullptr);
    UChannelChain chain;
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_USE_BLOCKING_SOCKET, Target(server.port));
    IUChannel* tls = chain.top();
    EXPECT_EQ(tls->Open(), -1);
    // A rejecting handler's code becomes the last error; with no handler the channel reports
    // TRUST_E_FAIL.
    EXPECT_EQ(tls->getLastError(),
              withHandler ? static_cast<int>(CERT_E_UNTRUSTEDROOT) : static_cast<int>(TRUST_E_FAIL));
    // A failed Open also closes the socket channel below.
    EXPECT_FALSE(chain.getChannel(0)->isOpened());
    EXPECT_EQ(tls->Write(reinterpret_cast<const BYTE*>("x"), 0, 1), -1);
  }
}

// The library is marked absent after the bound table is cleared, so every construction must try to
// bind again and fail.
TEST_F(TlsChannelTest, AbsentSecurityLibraryFailsEveryConstructionUntilItIsBack) {
  PSecurityFunctionTableW bound = USSLSocket::securityTable();
  USSLSocket::setSecurityTableForTest(nullptr);
  vemto_platform::SetLibraryAbsent("secur32.dll", nullptr, true);
  for (int i = 0; i < 2; ++i) {
    UChannelChain chain;
    // Construction raises UException and the table stays null, so the next attempt binds again.
    EXPECT_THROW(chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL, Target(1)), UException);
    EXPECT_EQ(USSLSocket::securityTable(), nullptr);
  }
  // With the library back, the next construction binds the table.
  vemto_platform::SetLibraryAbsent("secur32.dll", nullptr, false);
  UChannelChain chain;
  chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL, Target(1));
  EXPECT_NE(USSLSocket::securityTable(), nullptr);
  (void)bound;
}

// A CA of the test's own and a client certificate it issued, with its PKCS #8 key.
struct ClientPki {
  std::string dir, caCert, caKey, cert, key;
  // An EC P-256 CA, and a client key with a certificate request signed by that CA, so a server
  // given the CA file can verify the client.
  ClientPki() {
    char tmpl[] = "/tmp/vemto-tls-ca-XXXXXX";
    dir = mkdtemp(tmpl);
    caCert = dir + "/ca.pem";
    caKey = dir + "/ca.key";
    cert = dir + "/client.pem";
    key = dir + "/client.key";
    RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=Vemto Client CA' "
               "-days 2 -keyout " + caKey + " -out " + caCert + " 2>/dev/null");
    RunCommand("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=vemto client' -keyout " +
               key + " -out " + dir + "/client.csr 2>/dev/null");
    RunCommand("openssl x509 -req -in " + dir + "/client.csr -CA " + caCert + " -CAkey " + caKey +
        " -CAcreateserial -days 2 -out " + cert + " 2>/dev/null");
  }
  ~ClientPki() { RunCommand("rm -rf " + dir); }
};

// A transport between the TLS channel and its socket that keeps the size of every write.
class WriteTap : public IUChannelImpl {
 public:
  // Passes every call to the channel below unchanged; only Write also keeps a copy of its bytes.
  explicit WriteTap(IUChannel* below) : IUChannelImpl(below) {}
  ChannelType::Type getType() override { return ChannelType::UGenericType; }
  int Open() override { return m_iTransport->Open(); }
  int Close() override { return m_iTransport->Close(); }
  int isOpened() override { return m_iTransport->isOpened(); }
  using IUChannelImpl::Read;
  using IUChannelImpl::Write;
  int Read(BYTE* b, int n) override { return m_iTransport->Read(b, n); }
  int Write(const BYTE* d, int offset, int n) override {
    writes.emplace_back(reinterpret_cast<const char*>(d + offset), static_cast<size_t>(n));
    return m_iTransport->Write(d, offset, n);
  }
  int isAvailable(DWORD ms) override { return m_iTransport->isAvailable(ms); }
  int shutdown(int how) override { return m_iTransport->shutdown(how); }
  std::vector<std::string> writes;
};

// Number of whole TLS records in `bytes` (0 when they do not end on a record's end).
int RecordCount(const std::string& bytes) {
  // TLS records have a 5-byte header whose last two bytes hold the payload length, high byte
  // first.
  size_t at = 0;
  int count = 0;
  while (at + 5 <= bytes.size()) {
    // E.g. a header with length bytes 0x40 0x00 moves at by 5 + 16384 to the next record.
    at += 5 + (static_cast<size_t>(static_cast<uint8_t>(bytes[at + 3])) << 8 | static_cast<uint8_t>(bytes[at + 4]));
    ++count;
  }
  // A partial header or body at the end gives 0, so a write that splits a record cannot count as
  // whole records.
  return at == bytes.size() ? count : 0;
}

// Reads until `want` bytes came or the channel fails; each Read waits for data first.
std::string ReadBytes(IUChannel* c, size_t want, int chunk = 4096) {
  std::string got;
  std::vector<BYTE> b(static_cast<size_t>(chunk));
  // Gives up after 200 polls of 50 ms with no data, about 10 s in all; a poll that finds data does
  // not reset the count.
  for (int idle = 0; got.size() < want && idle < 200;) {
    if (c->isAvailable(50) <= 0) {
      ++idle;
      continue;
    }
    const int n = c->Read(b.data(), chunk);
    if (n < 0) break;
    got.append(reinterpret_cast<char*>(b.data()), static_cast<size_t>(n));
  }
  return got;
}

// The certificate comes from the "MY" store of the machine when the process runs as the system
// account (root), else of its account, with the key installed beside it.
TEST_F(TlsChannelTest, ClientCertificateIsAskedForOncePerCloseWithTheServersAuthorities) {
  // The client certificate and its key are installed under a test root, in the same store location
  // the channel will ask the host about.
  ClientPki pki;
  vemto_platform::TestRoot root;
  // The location passed to SelectClientCert is checked against this value below.
  const DWORD location = IsProcessLocalSystem() ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  ASSERT_EQ(vemto_platform::InstallPrivateKey(location, u"MY", pki.cert, pki.key, false), "");
  const struct {
    const char* options;
    bool offer;
  } cases[] = {
      // Required and verified against the CA: the handshake ends only with the chosen certificate.
      {"-tls1_2 -rev -Verify 1", true},
      {"-tls1_3 -rev -Verify 1", true},
      // Asked for, none chosen: the handshake goes on without one.
      {"-tls1_2 -rev -verify 1", false},
      {"-tls1_3 -rev -verify 1", false},
  };
  for (const auto& c : cases) {
    // -Verify 1 makes a client certificate mandatory and -verify 1 only asks for one; -CAfile
    // makes the server name the test CA as its acceptable issuer.
    TestOpenSslServer server(Identity().cert, Identity().key, std::string(c.options) + " -CAfile " + pki.caCert, 2);
    FingerprintHandler handler(Identity().sha1);
    handler.offerClientCert = c.offer;
    USetDefaultEventHandler(&handler);
    UChannelChain chain;
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_USE_BLOCKING_SOCKET, Target(server.port));
    IUChannel* tls = chain.top();
    // Two Open/Close rounds on one channel show whether the host is asked again after a Close.
    for (int round = 1; round <= 2; ++round) {
      ASSERT_EQ(tls->Open(), 0) << c.options << " round " << round << " selections " << handler.selections;
      const std::string ping = "client cert\n";
      EXPECT_EQ(tls->Write(reinterpret_cast<const BYTE*>(ping.data()), 0, static_cast<int>(ping.size())),
                static_cast<int>(ping.size()));
      EXPECT_EQ(ReadLine(tls), "trec tneilc\n") << c.options;
      // Chosen credentials stay for the next handshakes; none chosen, the host is asked again
      // after each Close.
      EXPECT_EQ(handler.selections, c.offer ? 1 : round) << c.options;
      EXPECT_EQ(tls->Close(), 0);
    }
    // The server's acceptable issuers reached the host as decoded names, the test CA first.
    ASSERT_FALSE(handler.issuers.empty());
    EXPECT_EQ(handler.issuers[0], "/CN=Vemto Client CA");
    EXPECT_EQ(handler.storeLocation, location);
    if (c.offer) {
      // Presented and verified in both handshakes.
      EXPECT_TRUE(server.Until("Peer certificate: CN = vemto client", 2)) << server.seen;
      EXPECT_TRUE(server.Until("Verification: OK", 2)) << server.seen;
    }
  }
}

// The TLS channel over a tap that keeps its transport writes, over a socket channel.
struct TappedTls {
  // Declared first, so it is destroyed last, after tls and tap, which use the channels it owns.
  UChannelChain chain;
  std::unique_ptr<WriteTap> tap;
  std::unique_ptr<USSLSocket> tls;
  // Builds only the socket channel, then puts the tap and the TLS channel above it by hand, so
  // every transport write of the TLS channel passes the tap.
  explicit TappedTls(int port) {
    UPropertyList target = Target(port);
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_USE_BLOCKING_SOCKET, target);
    tap.reset(new WriteTap(chain.top()));
    tls.reset(new USSLSocket(tap.get()));
    // Gives the TLS channel the target's properties, among them ServerName, which BuildChannels
    // never gave it here.
    tls->setProperties(&target);
  }
};

// Each Write, however long, must reach the transport as one write made of whole records, one per
// 16384 bytes or part of them.
TEST_F(TlsChannelTest, OneRecordPerMaximumMessageAndOneTransportWritePerCall) {
  TestOpenSslServer server(Identity().cert, Identity().key, "-tls1_2");
  FingerprintHandler handler(Identity().sha1);
  USetDefaultEventHandler(&handler);
  TappedTls t(server.port);
  ASSERT_EQ(t.tls->Open(), 0);
  const int maximum = 16384;  // cbMaximumMessage of the stream sizes
  // Expected records: 1, 1, 2 and 4; e.g. 3 * 16384 + 5 = 49157 bytes need 4 records.
  for (int length : {1, maximum, maximum + 1, 3 * maximum + 5}) {
    const std::string data(static_cast<size_t>(length), 'x');
    t.tap->writes.clear();
    EXPECT_EQ(t.tls->Write(reinterpret_cast<const BYTE*>(data.data()), 0, length), length);
    ASSERT_EQ(t.tap->writes.size(), 1u) << length;
    EXPECT_EQ(RecordCount(t.tap->writes[0]), (length + maximum - 1) / maximum) << length;
  }
  // The server printed the data it decrypted, so the records were valid TLS.
  EXPECT_TRUE(server.Until(std::string(100, 'x')));
}

TEST_F(TlsChannelTest, ServersCloseNotifyLeavesTheRestThenMinusTwo) {
  // The peer writes one line, sends its close notify, then reads until the client's close notify
  // arrives.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    std::string peerSaw;
    vemto_platform::TestTlsPeer peer(version, [&](SSL* ssl) {
      SSL_write(ssl, "last words\n", 11);
      SSL_shutdown(ssl);
      char b[64];
      int n;
      while ((n = SSL_read(ssl, b, sizeof(b))) > 0) peerSaw.append(b, static_cast<size_t>(n));
      if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) peerSaw += "<close notify>";
    });
    FingerprintHandler handler(peer.sha1);
    USetDefaultEventHandler(&handler);
    TappedTls t(peer.port);
    ASSERT_EQ(t.tls->Open(), 0);
    // The delay lets the line and the close notify arrive before the first Read, so both are held
    // together.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // data and close notify both there
    BYTE b[4];
    std::string got;
    int n = 0;
    // 4-byte reads take the line in pieces; a 0 is only read as the end when no data comes within
    // a second.
    while ((n = t.tls->Read(b, sizeof(b))) >= 0) {
      got.append(reinterpret_cast<char*>(b), static_cast<size_t>(n));
      if (n == 0 && t.tls->isAvailable(1000) <= 0) break;
    }
    EXPECT_EQ(got, "last words\n");
    // After the close notify, Read gives -2 once the data is gone, and Write gives -2 as well.
    EXPECT_EQ(n, -2);
    EXPECT_EQ(t.tls->Write(b, 0, 1), -2);
    // The server's close notify also closes the transport below.
    EXPECT_FALSE(t.tap->isOpened());
    t.chain.top()->Close();
    t.tls.reset();
    (void)peerSaw;
  }
}

// Our half close sends the close notify and leaves the session to read: what the server sends
// after it arrives whole, then -2.
TEST_F(TlsChannelTest, HalfCloseKeepsReadingUntilTheServersCloseNotify) {
  // One mebibyte, sent by the peer only after it has read the client's close notify.
  const size_t answer = 1u << 20;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    std::string peerSaw;
    auto peer = std::make_unique<vemto_platform::TestTlsPeer>(version, [&](SSL* ssl) {
      char b[256];
      int n;
      while ((n = SSL_read(ssl, b, sizeof(b))) > 0) peerSaw.append(b, static_cast<size_t>(n));
      if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) peerSaw += "<close notify>";
      const std::string data(answer, 'a');
      for (size_t sent = 0; sent < data.size();) {
        // Writes of at most 16 KiB, repeated until all is sent or a write fails.
        const int w = SSL_write(ssl, data.data() + sent, 16384);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
      }
      SSL_shutdown(ssl);
    });
    FingerprintHandler handler(peer->sha1);
    USetDefaultEventHandler(&handler);
    TappedTls t(peer->port);
    ASSERT_EQ(t.tls->Open(), 0);
    ASSERT_EQ(t.tls->Write(reinterpret_cast<const BYTE*>("question"), 0, 8), 8);
    // Half close: only the close notify goes out, and the session stays open for reading.
    EXPECT_EQ(t.tls->shutdown(1), 0);
    std::vector<BYTE> b(65536);
    size_t got = 0;
    int n = 0;
    while ((n = t.tls->Read(b.data(), static_cast<int>(b.size()))) >= 0) {
      got += static_cast<size_t>(n);
      // A 0 with no data for 5 s ends the loop, so a stalled stream fails on the byte count rather
      // than hanging.
      if (n == 0 && t.tls->isAvailable(5000) <= 0) break;
    }
    EXPECT_EQ(got, answer) << version;
    EXPECT_EQ(n, -2) << version;
    // Writing after the half close fails.
    EXPECT_LT(t.tls->Write(b.data(), 0, 1), 0);
    t.chain.top()->Close();
    t.tls.reset();
    peer.reset();  // its thread has ended: what it saw may be read
    EXPECT_EQ(peerSaw, "question<close notify>") << version;
  }
}

// Renegotiation amid a long echo: the server asks for it halfway; no byte is lost either way.
TEST_F(TlsChannelTest, RenegotiationAmidSixtyFourMebibytesEachWayLosesNothing) {
  // 64 MiB each way in 64 KiB chunks, with the server asking for a renegotiation once it has read
  // half.
  const size_t total = 64u << 20, chunk = 64u << 10;
  // A byte pattern that depends on the position, so a lost, doubled or reordered byte shows up as
  // a mismatch.
  auto pattern = [](size_t i) { return static_cast<BYTE>((i * 131u) ^ (i >> 11)); };
  size_t serverGot = 0, serverBad = 0;
  int renegotiations = 0;
  auto peer = std::make_unique<vemto_platform::TestTlsPeer>(TLS1_2_VERSION, [&](SSL* ssl) {
    std::vector<BYTE> b(chunk);
    while (serverGot < total) {
      const int n = SSL_read(ssl, b.data(), static_cast<int>(b.size()));
      if (n <= 0) break;
      for (int i = 0; i < n; ++i)
        if (b[static_cast<size_t>(i)] != pattern(serverGot + static_cast<size_t>(i))) ++serverBad;
      serverGot += static_cast<size_t>(n);
      // Renegotiates only once; the count rises only when both the request and the handshake
      // succeed.
      if (renegotiations == 0 && serverGot >= total / 2) {
        renegotiations += SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1;
      }
      // Echoes each read back as it came, so the client gets back what it sent, in the same order.
      if (SSL_write(ssl, b.data(), n) != n) break;
    }
    SSL_shutdown(ssl);
  });
  FingerprintHandler handler(peer->sha1);
  USetDefaultEventHandler(&handler);
  UChannelChain chain;
  chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_USE_BLOCKING_SOCKET, Target(peer->port));
  IUChannel* tls = chain.top();
  ASSERT_EQ(tls->Open(), 0);
  std::vector<BYTE> out(chunk), in(chunk);
  size_t sent = 0, received = 0, bad = 0;
  // Each chunk is written, then its echo is read back in full before the next write, so the
  // renegotiation falls between a write and its echo.
  while (sent < total) {
    for (size_t i = 0; i < chunk; ++i) out[i] = pattern(sent + i);
    ASSERT_EQ(tls->Write(out.data(), 0, static_cast<int>(chunk)), static_cast<int>(chunk));
    sent += chunk;
    while (received < sent) {
      // Waits up to 10 s for data; a renegotiation that stalled the stream fails here and reports
      // how far the echo came.
      ASSERT_GE(tls->isAvailable(10000), 1) << "at " << received;
      const int n = tls->Read(in.data(), static_cast<int>(chunk));
      ASSERT_GE(n, 0) << "at " << received;
      for (int i = 0; i < n; ++i)
        if (in[static_cast<size_t>(i)] != pattern(received + static_cast<size_t>(i))) ++bad;
      received += static_cast<size_t>(n);
    }
  }
  EXPECT_EQ(received, total);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(tls->shutdown(2), 0);
  chain.top()->Close();
  peer.reset();  // the server's thread has ended: its counts may be read
  EXPECT_EQ(serverGot, total);
  EXPECT_EQ(serverBad, 0u);
  EXPECT_EQ(renegotiations, 1);
  EXPECT_EQ(handler.verifications, 2);  // the certificate is judged again after the renegotiation
}

// Cases for the s_server commands: "r" renegotiates under TLS 1.2, "k" sends a key update, and "K"
// sends one that asks the client to update too.
TEST_F(TlsChannelTest, ServerRenegotiationAndKeyUpdatesOnAShortExchange) {
  const struct {
    const char* options;
    const char* command;
  } cases[] = {{"-tls1_2", "r\n"}, {"-tls1_3", "k\n"}, {"-tls1_3", "K\n"}};
  for (const auto& c : cases) {
    TestOpenSslServer server(Identity().cert, Identity().key, c.options);
    FingerprintHandler handler(Identity().sha1);
    USetDefaultEventHandler(&handler);
    UChannelChain chain;
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_USE_BLOCKING_SOCKET, Target(server.port));
    IUChannel* tls = chain.top();
    ASSERT_EQ(tls->Open(), 0) << c.options;
    // Two rounds per command show that the session still carries data both ways after the first
    // one.
    for (int round = 0; round < 2; ++round) {
      // The server reads its input by whole reads: the command must reach it alone, so the
      // line follows only once the command's record is here (what came before is read first).
      BYTE drain[256];
      while (tls->isAvailable(200) > 0) ASSERT_EQ(tls->Read(drain, sizeof(drain)), 0) << c.command;
      EXPECT_TRUE(server.Send(c.command));
      // The command's record has arrived; it carries no data, so the drain loop of the next round
      // reads it as 0.
      ASSERT_GT(tls->isAvailable(10000), 0) << c.command;
      EXPECT_TRUE(server.Send("after " + std::to_string(round) + "\n"));
      // The 8 bytes of "after N\n" must come through after the renegotiation or key update.
      EXPECT_EQ(ReadBytes(tls, 8), "after " + std::to_string(round) + "\n") << c.command;
      const std::string ping = "ping " + std::to_string(round) + "\n";
      EXPECT_EQ(tls->Write(reinterpret_cast<const BYTE*>(ping.data()), 0, static_cast<int>(ping.size())),
                static_cast<int>(ping.size()));
      EXPECT_TRUE(server.Until(ping)) << c.command << server.seen;
    }
  }
}

}  // namespace
