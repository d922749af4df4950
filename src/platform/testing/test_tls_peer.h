// Tests and benchmarks only: a TLS server over OpenSSL on a loopback port. It accepts
// connections one after the other, runs the handshake and hands each to a function of the test
// on a thread of its own. Its certificate is self-signed (EC P-256, CN localhost), made in
// memory. The header names no Linux or OpenSSL header, so tests that see the Windows headers can
// use it; they include <openssl/ssl.h> before those to drive the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;

namespace vemto_platform {

// A self-signed EC P-256 certificate for CN localhost, valid from an hour ago for a day, and its
// key; the caller frees both.
void MakeLocalhostIdentity(evp_pkey_st** key, x509_st** cert);
// The DER form of a fresh such certificate.
std::vector<uint8_t> LocalhostCertificateDer();

class TestTlsPeer {
 public:
  // maxVersion: 0x0303 (TLS 1.2), 0x0304 (TLS 1.3) or 0 (the library's highest); ciphers: the
  // TLS 1.3 suites and the TLS 1.2 list, or empty for the defaults. connections: how many it
  // serves, or 0 for as many as come until it is destroyed.
  TestTlsPeer(int maxVersion, std::function<void(ssl_st*)> serve, const std::string& ciphersuites = "",
              const std::string& cipherList = "", int connections = 1);
  ~TestTlsPeer();
  TestTlsPeer(const TestTlsPeer&) = delete;
  TestTlsPeer& operator=(const TestTlsPeer&) = delete;

  int port = 0;
  std::vector<uint8_t> sha1;  // the certificate's SHA-1 fingerprint

 private:
  bool ServeOne();

  std::function<void(ssl_st*)> serve_;
  evp_pkey_st* key_ = nullptr;
  x509_st* cert_ = nullptr;
  ssl_ctx_st* ctx_ = nullptr;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Benchmarks only: a plain OpenSSL client on a socket of its own to a loopback port, the
// baseline the TLS channel is measured against. One client context for the process, no
// certificate check.
class TestTlsClient {
 public:
  // Connects and runs the handshake; ok() says whether both succeeded.
  explicit TestTlsClient(int port);
  ~TestTlsClient();
  TestTlsClient(const TestTlsClient&) = delete;
  TestTlsClient& operator=(const TestTlsClient&) = delete;

  bool ok() const { return ssl_ != nullptr; }
  bool WriteAll(const void* data, size_t size);
  // At most size bytes, as they come; 0 at the end of the stream or on a failure.
  size_t ReadSome(void* buffer, size_t size);
  std::string Cipher() const;

 private:
  ssl_st* ssl_ = nullptr;
  int fd_ = -1;
};

}  // namespace vemto_platform
