// Fuzz targets only: the TLS provider as a client through the security interface, and an
// OpenSSL server over memory BIOs to finish a handshake with it. Checks that every buffer the
// provider hands back lies within the input it was given.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/sspi.h"
#include "platform/testing/test_tls_peer.h"

namespace tls_fuzz {

inline PSecurityFunctionTableW Table() {
  static PSecurityFunctionTableW t = InitSecurityInterfaceW();
  return t;
}

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A buffer the provider returned must lie within [base, base + size).
inline void Within(const SecBuffer& b, const uint8_t* base, size_t size) {
  if (b.BufferType != SECBUFFER_DATA && b.BufferType != SECBUFFER_EXTRA) return;
  if (b.cbBuffer == 0) return;
  const auto* p = static_cast<const uint8_t*>(b.pvBuffer);
  if (b.BufferType == SECBUFFER_EXTRA && !p) {  // EXTRA may come as a count only
    Check(b.cbBuffer <= size);
    return;
  }
  Check(p >= base && p + b.cbBuffer <= base + size);
}

struct Client {
  CredHandle cred{};
  CtxtHandle ctx{};
  bool hasContext = false;
  std::vector<uint8_t> hello;
  Client() {
    SCH_CREDENTIALS c{};
    c.dwVersion = SCH_CREDENTIALS_VERSION;
    c.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp ts{};
    Check(Table()->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                             nullptr, &c, nullptr, nullptr, &cred, &ts) == SEC_E_OK);
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    ULONG attrs = 0;
    SECURITY_STATUS s = Table()->InitializeSecurityContextW(&cred, nullptr, const_cast<SEC_WCHAR*>(u"localhost"),
                                                            0xC11C, 0, SECURITY_NATIVE_DREP, nullptr, 0, &ctx,
                                                            &outDesc, &attrs, &ts);
    Check(s == SEC_I_CONTINUE_NEEDED && out.pvBuffer);
    hasContext = true;
    hello.assign(static_cast<uint8_t*>(out.pvBuffer), static_cast<uint8_t*>(out.pvBuffer) + out.cbBuffer);
    Table()->FreeContextBuffer(out.pvBuffer);
  }
  ~Client() {
    if (hasContext) Table()->DeleteSecurityContext(&ctx);
    Table()->FreeCredentialsHandle(&cred);
  }

  // One handshake step over `input` (cb bytes); the token to send goes to `token`. Checks the
  // EXTRA and MISSING accounting against the input.
  SECURITY_STATUS Step(uint8_t* input, size_t cb, std::vector<uint8_t>* token, size_t* extra) {
    SecBuffer in[2] = {{static_cast<ULONG>(cb), SECBUFFER_TOKEN, input}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    ULONG attrs = 0;
    TimeStamp ts{};
    SECURITY_STATUS s = Table()->InitializeSecurityContextW(&cred, &ctx, nullptr, 0xC11C, 0, SECURITY_NATIVE_DREP,
                                                            &inDesc, 0, nullptr, &outDesc, &attrs, &ts);
    *extra = 0;
    if (in[1].BufferType == SECBUFFER_EXTRA) {
      Check(in[1].cbBuffer <= cb);
      *extra = in[1].cbBuffer;
    }
    if (s == SEC_E_INCOMPLETE_MESSAGE && in[1].BufferType == SECBUFFER_MISSING) Check(in[1].cbBuffer > 0);
    token->clear();
    if (out.pvBuffer) {
      token->assign(static_cast<uint8_t*>(out.pvBuffer), static_cast<uint8_t*>(out.pvBuffer) + out.cbBuffer);
      Table()->FreeContextBuffer(out.pvBuffer);
    }
    return s;
  }
};

// An OpenSSL server over memory BIOs with a self-signed certificate made once.
struct Server {
  SSL* ssl = nullptr;
  BIO* in = nullptr;
  BIO* out = nullptr;
  explicit Server(int maxVersion) {
    static SSL_CTX* ctx = [] {
      EVP_PKEY* key = nullptr;
      X509* x = nullptr;
      vemto_platform::MakeLocalhostIdentity(&key, &x);
      SSL_CTX* c = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(c, x);
      SSL_CTX_use_PrivateKey(c, key);
      X509_free(x);
      EVP_PKEY_free(key);
      return c;
    }();
    ssl = SSL_new(ctx);
    SSL_set_max_proto_version(ssl, maxVersion);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }
  ~Server() { SSL_free(ssl); }
  std::vector<uint8_t> Take() {
    std::vector<uint8_t> b(BIO_ctrl_pending(out));
    if (!b.empty()) BIO_read(out, b.data(), static_cast<int>(b.size()));
    return b;
  }
  void Give(const std::vector<uint8_t>& b) {
    if (!b.empty()) BIO_write(in, b.data(), static_cast<int>(b.size()));
    SSL_do_handshake(ssl);
  }
};

}  // namespace tls_fuzz
