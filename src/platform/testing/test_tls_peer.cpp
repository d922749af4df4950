#include "platform/testing/test_tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vemto_platform {

TestTlsPeer::TestTlsPeer(int maxVersion, std::function<void(SSL*)> serve, const std::string& ciphersuites,
                         const std::string& cipherList, int connections)
    : serve_(std::move(serve)) {
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
  X509_set_pubkey(cert_, key_);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert_, name);
  X509_sign(cert_, key_, EVP_sha256());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert_, EVP_sha1(), md, &n);
  sha1.assign(md, md + n);
  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, cert_);
  SSL_CTX_use_PrivateKey(ctx_, key_);
  if (maxVersion) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
  if (!ciphersuites.empty()) SSL_CTX_set_ciphersuites(ctx_, ciphersuites.c_str());
  if (!cipherList.empty()) SSL_CTX_set_cipher_list(ctx_, cipherList.c_str());
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(listener_, 8);
  socklen_t len = sizeof(a);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  thread_ = std::thread([this, connections] {
    for (int served = 0; connections == 0 || served < connections; ++served)
      if (!ServeOne()) break;
  });
}

TestTlsPeer::~TestTlsPeer() {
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
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) serve_(ssl);
  SSL_free(ssl);
  close(fd);
  return true;
}

}  // namespace vemto_platform
