/*
 * Makes a throwaway self-signed localhost identity, and with it a TLS server on a loopback port
 * plus a plain TLS client. MakeLocalhostIdentity feeds both the server's context and the DER
 * export. The peer's constructor builds the context and the listener, then starts a thread that
 * calls ServeOne until the connection count is reached or ServeOne gives up. The destructor sets
 * stop_ and joins that thread before it closes the listener and frees the context, because
 * ServeOne uses both.
 */
#include "platform/testing/test_tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vemto_platform {

// Version 2 is zero-based, so the certificate is X.509 v3. It is valid from 3600 s ago until 86400
// s from now, and it is self-signed because the issuer is set to the subject.
void MakeLocalhostIdentity(EVP_PKEY** key, X509** cert) {
  *key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, *key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, *key, EVP_sha256());
  *cert = x;
}

std::vector<uint8_t> LocalhostCertificateDer() {
  EVP_PKEY* key = nullptr;
  X509* x = nullptr;
  MakeLocalhostIdentity(&key, &x);
  // The first i2d_X509 call, with a null output, only returns the length. The second call writes
  // into der and moves p past the end.
  std::vector<uint8_t> der(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

TestTlsPeer::TestTlsPeer(int maxVersion, std::function<void(SSL*)> serve, const std::string& ciphersuites,
                         const std::string& cipherList, int connections)
    : serve_(std::move(serve)) {
  // A client that leaves before the server's last write (its session tickets, say) must not end
  // the program: the write fails instead.
  signal(SIGPIPE, SIG_IGN);
  MakeLocalhostIdentity(&key_, &cert_);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A SHA-1 digest over the certificate's DER bytes, so n comes back as 20.
  X509_digest(cert_, EVP_sha1(), md, &n);
  sha1.assign(md, md + n);
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, cert_);
  SSL_CTX_use_PrivateKey(ctx_, key_);
  // A maxVersion of 0 leaves the library's highest version in place.
  if (maxVersion) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
  if (!ciphersuites.empty()) SSL_CTX_set_ciphersuites(ctx_, ciphersuites.c_str());
  if (!cipherList.empty()) SSL_CTX_set_cipher_list(ctx_, cipherList.c_str());
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose an ephemeral port, which getsockname then reports. port is set
  // before the thread starts, so a test can read it right after construction.
  bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(listener_, 8);
  socklen_t len = sizeof(a);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  thread_ = std::thread([this, connections] {
    // When connections is 0, only a false from ServeOne ends the loop: stop_, 20 s with no client,
    // or a failed accept.
    for (int served = 0; connections == 0 || served < connections; ++served)
      if (!ServeOne()) break;
  });
}

TestTlsPeer::~TestTlsPeer() {
  // stop_ is noticed within one 100 ms poll, but not while serve_ is still running, so the join
  // waits for the current connection to finish.
  stop_ = true;
  thread_.join();
  close(listener_);
  SSL_CTX_free(ctx_);
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

bool TestTlsPeer::ServeOne() {
  pollfd p{listener_, POLLIN, 0};
  // Served a fixed number: a long wait for the test's client; otherwise short, to see stop_.
  for (int waited = 0; poll(&p, 1, 100) <= 0; waited += 100)
    if (stop_ || waited >= 20000) return false;
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  const int one = 1;
  // Turns off Nagle so small records leave at once.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // A failed handshake still counts as one served connection, and serve_ never sees it. The SSL
  // object is freed before its fd is closed.
  if (SSL_accept(ssl) == 1) serve_(ssl);
  SSL_free(ssl);
  close(fd);
  return true;
}

TestTlsClient::TestTlsClient(int port) {
  // A function-local static, made once on first use and never freed; every client shares it.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // On failure ssl_ stays null, so ok() is false. The destructor closes fd_ when it is valid.
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd_);
  // Sends SNI "localhost", the certificate's CN.
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_connect(ssl) == 1)
    ssl_ = ssl;
  else
    SSL_free(ssl);
}

TestTlsClient::~TestTlsClient() {
  SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
}

bool TestTlsClient::WriteAll(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size) {
    size_t n = 0;
    // The loop goes on until every byte is written; any failed write returns false.
    if (SSL_write_ex(ssl_, p, size, &n) != 1) return false;
    p += n;
    size -= n;
  }
  return true;
}

size_t TestTlsClient::ReadSome(void* buffer, size_t size) {
  size_t n = 0;
  // 0 stands both for the end of the stream and for an error.
  return SSL_read_ex(ssl_, buffer, size, &n) == 1 ? n : 0;
}

std::string TestTlsClient::Cipher() const {
  const char* name = ssl_ ? SSL_get_cipher_name(ssl_) : nullptr;
  return name ? name : "";
}

}  // namespace vemto_platform
