// The TLS channel over a TCP chain against `openssl s_server` (its -rev mode answers each line
// reversed), with a host handler that judges the server certificate by its SHA-1 fingerprint.
#include "channel/ssl_socket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_chain.h"
#include "platform/module.h"

namespace {

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  return out;
}

// A port of its own per server: the process id spreads parallel test runs apart.
int FreePort() {
  static int next = 0;
  return 20000 + (getpid() * 7 + next++ * 131) % 40000;
}

// A self-signed server certificate in a temporary folder, and its SHA-1 fingerprint.
struct ServerIdentity {
  std::string dir, cert, key;
  std::vector<uint8_t> sha1;
  ServerIdentity() {
    char tmpl[] = "/tmp/vemto-tls-XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    Run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + key + " -out " + cert +
        " 2>/dev/null");
    // "SHA1 Fingerprint=AA:BB:..."
    const std::string fp = Run("openssl x509 -noout -fingerprint -sha1 -in " + cert);
    for (size_t i = fp.find('=') + 1; i + 1 < fp.size(); i += 3)
      sha1.push_back(static_cast<uint8_t>(std::stoi(fp.substr(i, 2), nullptr, 16)));
  }
  ~ServerIdentity() { Run("rm -rf " + dir); }
};

// `openssl s_server` answering one connection; ready once it prints ACCEPT.
struct SServer {
  pid_t pid = -1;
  int port = 0;
  SServer(const ServerIdentity& id, const std::string& options) {
    port = FreePort();
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      const std::string cmd = "exec openssl s_server -naccept 1 -accept 127.0.0.1:" + std::to_string(port) +
                              " -cert " + id.cert + " -key " + id.key + " " + options + " 2>/dev/null";
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string seen;
    char c;
    while (seen.find("ACCEPT") == std::string::npos && read(fds[0], &c, 1) == 1) seen += c;
    out = fds[0];
  }
  ~SServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  int out = -1;
};

class FingerprintHandler : public IUEventHandler {
 public:
  explicit FingerprintHandler(std::vector<uint8_t> accepted) : accepted_(std::move(accepted)) {}
  int HandleEvent(UEventType type, DWORD, void*, void* context2, LPCWSTR) override {
    if (type != EVENT_TYPE_VERIFY_SSL_CERT) return U_EVENT_NOT_HANDLED;
    ++verifications;
    auto cert = static_cast<PCCERT_CONTEXT>(context2);
    uint8_t sha1[20];
    DWORD n = sizeof(sha1);
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, sha1, &n)) return -1;
    return std::vector<uint8_t>(sha1, sha1 + n) == accepted_ ? 0 : static_cast<int>(CERT_E_UNTRUSTEDROOT);
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
  int verifications = 0;

 private:
  std::vector<uint8_t> accepted_;
};

UPropertyList Target(int port) {
  UPropertyList list;
  list.setProperty(u"TunnelHost", u"127.0.0.1");
  list.setProperty(u"TunnelPort", CString(std::to_string(port).c_str()));
  list.setProperty(u"ServerName", u"localhost");
  return list;
}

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
  static ServerIdentity& Identity() {
    static ServerIdentity* id = new ServerIdentity;
    return *id;
  }
};

TEST_F(TlsChannelTest, AcceptedServerCarriesDataAndReportsItsProtocol) {
  ASSERT_EQ(Identity().sha1.size(), 20u);
  const struct {
    const char* option;
    const char16_t* protocol;
  } cases[] = {{"-tls1_2 -rev", u"TLSv1.2"}, {"-tls1_3 -rev", u"TLSv1.3"}};
  for (const auto& c : cases) {
    SServer server(Identity(), c.option);
    FingerprintHandler handler(Identity().sha1);
    USetDefaultEventHandler(&handler);
    UChannelChain chain;
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_USE_BLOCKING_SOCKET, Target(server.port));
    IUChannel* tls = chain.top();
    ASSERT_EQ(tls->getType(), ChannelType::SSLChannel);
    ASSERT_EQ(tls->Open(), 0) << c.option;
    EXPECT_EQ(handler.verifications, 1);
    const std::string hello = "hello over tls\n";
    EXPECT_EQ(tls->Write(reinterpret_cast<const BYTE*>(hello.data()), 0, static_cast<int>(hello.size())),
              static_cast<int>(hello.size()));
    EXPECT_EQ(ReadLine(tls), "slt revo olleh\n");
    EXPECT_EQ(tls->Write(reinterpret_cast<const BYTE*>(hello.data()), 0, 0), 0);
    UPropertyList props;
    tls->getProperties(&props);
    EXPECT_EQ(props.getProperty(u"TunnelTransportSecurityProto"), CString(c.protocol));
    EXPECT_EQ(props.getProperty(u"ServerName"), CString(u"localhost"));
    EXPECT_NE(props.getProperty(u"TunnelTransportSecurityCipherAlgo"), CString(u""));
    EXPECT_NE(props.getProperty(u"TunnelTransportSecurityHashAlgo"), CString(u"Unknown"));
    EXPECT_EQ(props.getProperty(u"TunnelTransportSecurityExchAlgo"), CString(u"ECDH"));
    EXPECT_EQ(tls->shutdown(2), 0);
  }
}

TEST_F(TlsChannelTest, RejectedOrUnjudgedCertificateFailsTheOpen) {
  for (bool withHandler : {true, false}) {
    SServer server(Identity(), "-rev");
    FingerprintHandler handler(std::vector<uint8_t>(20, 0));
    USetDefaultEventHandler(withHandler ? &handler : nullptr);
    UChannelChain chain;
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_USE_BLOCKING_SOCKET, Target(server.port));
    IUChannel* tls = chain.top();
    EXPECT_EQ(tls->Open(), -1);
    EXPECT_EQ(tls->getLastError(),
              withHandler ? static_cast<int>(CERT_E_UNTRUSTEDROOT) : static_cast<int>(TRUST_E_FAIL));
    EXPECT_FALSE(chain.getChannel(0)->isOpened());
    EXPECT_EQ(tls->Write(reinterpret_cast<const BYTE*>("x"), 0, 1), -1);
  }
}

TEST_F(TlsChannelTest, AbsentSecurityLibraryFailsEveryConstructionUntilItIsBack) {
  PSecurityFunctionTableW bound = USSLSocket::securityTable();
  USSLSocket::setSecurityTableForTest(nullptr);
  vemto_platform::SetLibraryAbsent("secur32.dll", nullptr, true);
  for (int i = 0; i < 2; ++i) {
    UChannelChain chain;
    EXPECT_THROW(chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL, Target(1)), UException);
    EXPECT_EQ(USSLSocket::securityTable(), nullptr);
  }
  vemto_platform::SetLibraryAbsent("secur32.dll", nullptr, false);
  UChannelChain chain;
  chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL, Target(1));
  EXPECT_NE(USSLSocket::securityTable(), nullptr);
  (void)bound;
}

}  // namespace
