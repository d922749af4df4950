// The TLS provider: a client over OpenSSL with memory BIOs. Input is handed to OpenSSL one whole
// record at a time, so what follows a finished handshake or a decrypted record stays with the
// caller (SECBUFFER_EXTRA) and a partial record is SEC_E_INCOMPLETE_MESSAGE.
//
// Renegotiation: a record after which OpenSSL has handshake bytes to send, or is in a handshake
// again (a TLS 1.2 renegotiation, or the answer to a TLS 1.3 key update), makes DecryptMessage
// answer SEC_I_RENEGOTIATE; InitializeSecurityContextW then sends
// them and feeds the server's records until the handshake is over. Application data that arrives
// meanwhile is kept and handed out by the next DecryptMessage before any further record.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/cert_private_key.h"
#include "platform/handle_table.h"
#include "platform/security/security_internal.h"
#include "platform/utf.h"

namespace vemto_platform {
namespace security {

namespace {

typedef std::vector<uint8_t> Bytes;

// A TLS record header is one content-type byte, two version bytes and a two-byte big-endian body
// length.
constexpr size_t kRecordHeader = 5;
// This is the TLS plaintext limit per record. EncryptMessage refuses larger bodies, and it is
// reported as cbMaximumMessage.
constexpr size_t kMaxPlain = 16384;
// The longest record a peer may send: the plaintext limit with the expansion TLS allows.
constexpr size_t kMaxRecordBody = kMaxPlain + 2048;

// Shared by the credential handle table and every context made from it, so a context keeps its
// certificate, key and SSL_CTX after the credential handle is freed. The destructor drops the
// SSL_CTX reference that SharedClientContext added.
struct TlsCredential {
  DWORD flags = 0;
  X509* cert = nullptr;
  KeyRef key;
  SSL_CTX* ctx = nullptr;
  ~TlsCredential() {
    X509_free(cert);
    SSL_CTX_free(ctx);
  }
};

// Per-connection state. The SSL object owns both memory BIOs once SSL_set_bio has run, so SSL_free
// in the destructor releases them too.
struct TlsContext {
  std::shared_ptr<TlsCredential> cred;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // records from the server, owned by ssl
  BIO* out = nullptr;  // bytes for the server, owned by ssl
  // Set when the first handshake completes. From then on Advance reads application data with
  // SSL_read instead of calling SSL_do_handshake.
  bool established = false;
  // Makes ClientCertCallback suspend the handshake at most once per context.
  bool askedForCredentials = false;
  size_t skipInput = 0;  // bytes of a retried input already fed (after SEC_I_INCOMPLETE_CREDENTIALS)
  // Set by ApplyControlToken. The next InitializeSecurityContext call consumes it and emits
  // close_notify instead of handshaking.
  bool shutdownRequested = false;
  // Set once the peer's close_notify has been decrypted. DecryptMessage and EncryptMessage then
  // answer SEC_E_CONTEXT_EXPIRED.
  bool expired = false;
  // Our close_notify went out: nothing more is encrypted, while the peer's records are still
  // decrypted until its own close_notify (a half close loses none of what it still sends).
  bool sentShutdown = false;
  // Filled by Advance during a renegotiation. The next DecryptMessage empties it into `handout`
  // before it reads any new record.
  Bytes pending;  // application data that came during a renegotiation
  size_t pendingAt = 0;
  // Kept in the context because the SECBUFFER_DATA pointer handed to the caller points into it.
  // That pointer stays valid until the next hand-out replaces it.
  Bytes handout;  // what the last DecryptMessage handed out of `pending`
  ~TlsContext() { SSL_free(ssl); }
};

// Allocated once and never deleted, so the table stays usable even while static objects are being
// destroyed at exit.
HandleTable<TlsCredential>& Credentials() {
  static auto* table = new HandleTable<TlsCredential>;
  return *table;
}
HandleTable<TlsContext>& Contexts() {
  static auto* table = new HandleTable<TlsContext>;
  return *table;
}

// dwLower carries the HANDLE value that the table's Add returned when the credential or context
// was created.
HANDLE AsHandle(PSecHandle h) { return reinterpret_cast<HANDLE>(h->dwLower); }

// A null handle yields null. A found context comes back as a shared_ptr that holds its own
// reference for the duration of the call.
std::shared_ptr<TlsContext> FindContext(PCtxtHandle h) { return h ? Contexts().Find(AsHandle(h)) : nullptr; }

// The client-certificate question: the credentials' certificate when they hold one; otherwise
// suspend the handshake once (SEC_I_INCOMPLETE_CREDENTIALS) so the caller can bring one, and
// go on without one after that.
int ClientCertCallback(SSL* ssl, X509** x509, EVP_PKEY** pkey) {
  // The raw TlsContext pointer stored by TlsInitializeContext. The context owns the SSL object, so
  // it outlives every callback.
  auto* ctx = static_cast<TlsContext*>(SSL_get_app_data(ssl));
  if (!ctx) return 0;
  // OpenSSL takes ownership of the certificate and key it is handed. The up_refs let the
  // credential keep its own references.
  if (ctx->cred->cert && ctx->cred->key) {
    X509_up_ref(ctx->cred->cert);
    EVP_PKEY_up_ref(ctx->cred->key.get());
    *x509 = ctx->cred->cert;
    *pkey = ctx->cred->key.get();
    return 1;
  }
  if (!ctx->askedForCredentials) {
    ctx->askedForCredentials = true;
    // A negative return pauses the handshake with SSL_ERROR_WANT_X509_LOOKUP. Advance maps that to
    // kWantCredentials, and the caller sees SEC_I_INCOMPLETE_CREDENTIALS.
    return -1;
  }
  // Zero means the handshake continues and sends no client certificate.
  return 0;
}

SSL_CTX* MakeClientContext(bool manualValidation) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  // Without auto-retry, SSL_read returns WANT_READ after consuming a non-data record such as a
  // handshake message. DecryptMessage can then notice a renegotiation and the bytes it wants to
  // send.
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
  // Stops OpenSSL from sending an empty record ahead of CBC data. Each SSL_write then yields
  // exactly one record, which EncryptMessage splits over its three buffers.
  SSL_CTX_set_options(ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
  SSL_CTX_set_client_cert_cb(ctx, &ClientCertCallback);
  if (manualValidation) {
    // With manual validation the handshake accepts any server chain. The caller inspects the
    // certificate through SECPKG_ATTR_REMOTE_CERT_CONTEXT.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
    // A chain that fails against the default store ends the handshake with
    // SSL_R_CERTIFICATE_VERIFY_FAILED, which FailureStatus reports as SEC_E_UNTRUSTED_ROOT.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

// The OpenSSL client context: made once per way of checking the server (making one costs a good
// part of a handshake) and never changed after, so credentials and threads share it. A client
// certificate comes per connection from the callback, out of the connection's credentials.
SSL_CTX* SharedClientContext(bool manualValidation) {
  SSL_CTX* ctx;
  if (manualValidation) {
    // A function-local static is built once, even with concurrent callers. A null result from
    // MakeClientContext stays cached, so later calls keep returning null.
    static SSL_CTX* const manual = MakeClientContext(true);
    ctx = manual;
  } else {
    static SSL_CTX* const checked = MakeClientContext(false);  // loads the system's CA file
    ctx = checked;
  }
  // Each credential receives its own reference, which its destructor frees. The static reference
  // is never released.
  if (ctx) SSL_CTX_up_ref(ctx);
  return ctx;
}

// Drains everything OpenSSL has queued for the server: handshake messages, alerts or records. A
// failed read yields an empty vector.
Bytes TakeOutput(TlsContext& ctx) {
  Bytes out(BIO_ctrl_pending(ctx.out));
  if (!out.empty()) {
    int n = BIO_read(ctx.out, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

// What a failed handshake or record reports.
SECURITY_STATUS FailureStatus() {
  // The most recent error on this thread's OpenSSL queue decides the status. Errors from outside
  // the SSL library stay SEC_E_ILLEGAL_MESSAGE.
  unsigned long e = ERR_peek_last_error();
  SECURITY_STATUS status = SEC_E_ILLEGAL_MESSAGE;
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(e)) {
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_NO_CIPHERS_AVAILABLE:
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
      case SSL_R_WRONG_SSL_VERSION:
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
      case SSL_R_WRONG_CIPHER_RETURNED:
        status = SEC_E_ALGORITHM_MISMATCH;
        break;
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
        status = SEC_E_UNTRUSTED_ROOT;
        break;
      case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
      case SSL_R_DECRYPTION_FAILED:
        status = SEC_E_DECRYPT_FAILURE;
        break;
      default:
        break;
    }
  }
  // Emptying the queue keeps a later failure on this thread from being reported with this error's
  // reason.
  ERR_clear_error();
  return status;
}

// The length of the whole record at `data` (header included); 0 when fewer bytes than that are
// there (*missing then says how many more), -1 for bytes that are no TLS record.
long RecordLength(const uint8_t* data, size_t size, size_t* missing) {
  *missing = 0;
  if (size < kRecordHeader) {
    // TLS content types run from 20 to 24. A partial header is rejected as soon as its first bytes
    // rule out a record, rather than waiting for more input.
    if (size >= 1 && (data[0] < 20 || data[0] > 24)) return -1;
    // Every SSL 3 and TLS version has 3 as its major version byte.
    if (size >= 2 && data[1] != 3) return -1;
    *missing = kRecordHeader - size;
    return 0;
  }
  if (data[0] < 20 || data[0] > 24 || data[1] != 3) return -1;
  // Worked example: with header 17 03 03 00 20 and 10 bytes present, body is 32, the record needs
  // 37, so *missing is 27 and the result is 0.
  const size_t body = static_cast<size_t>(data[3]) << 8 | data[4];
  // Anything longer than 18432 body bytes is no record a peer may send, so it counts as malformed
  // rather than incomplete.
  if (body > kMaxRecordBody) return -1;
  if (size < kRecordHeader + body) {
    *missing = kRecordHeader + body - size;
    return 0;
  }
  return static_cast<long>(kRecordHeader + body);
}

// kDone means either the handshake has finished or, once established, every fed record has been
// consumed with no handshake in progress. kClosed means the peer's close_notify was read.
enum Step { kWantInput, kDone, kWantCredentials, kFailed, kClosed };

// Lets OpenSSL work on what it holds. Once established, reading drives a renegotiation and keeps
// the application data it yields.
Step Advance(TlsContext& ctx) {
  // Before establishment only the handshake advances. It returns 1 once the Finished messages are
  // exchanged.
  if (!ctx.established) {
    int r = SSL_do_handshake(ctx.ssl);
    if (r == 1) return kDone;
    switch (SSL_get_error(ctx.ssl, r)) {
      case SSL_ERROR_WANT_READ:
        return kWantInput;
      case SSL_ERROR_WANT_X509_LOOKUP:
        return kWantCredentials;
      case SSL_ERROR_ZERO_RETURN:
        return kClosed;
      default:
        return kFailed;
    }
  }
  uint8_t buf[4096];
  for (;;) {
    int r = SSL_read(ctx.ssl, buf, sizeof(buf));
    if (r > 0) {
      // Application data arriving mid-renegotiation is kept in order. DecryptMessage hands it out
      // before reading any later record.
      ctx.pending.insert(ctx.pending.end(), buf, buf + r);
      continue;
    }
    switch (SSL_get_error(ctx.ssl, r)) {
      case SSL_ERROR_WANT_READ:
        // The input is drained. If a handshake is still running it needs more server records,
        // otherwise the renegotiation is over.
        return SSL_in_init(ctx.ssl) ? kWantInput : kDone;
      case SSL_ERROR_WANT_X509_LOOKUP:
        return kWantCredentials;
      case SSL_ERROR_ZERO_RETURN:
        return kClosed;
      default:
        return kFailed;
    }
  }
}

void SetBuffer(PSecBuffer b, ULONG type, ULONG size, void* p) {
  b->BufferType = type;
  b->cbBuffer = size;
  b->pvBuffer = p;
}

// Server Name Indication may carry only host names, so IPv4 and IPv6 literals that a2i_IPADDRESS
// parses are left out of it.
bool IsIpLiteral(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// ---- attributes ---------------------------------------------------------------------------------

struct CipherFacts {
  DWORD protocol = 0;
  ALG_ID cipher = 0;
  DWORD cipherBits = 0;
  ALG_ID hash = 0;
  DWORD hashBits = 0;
  ALG_ID exch = 0;
  DWORD exchBits = 0;
  std::string suite, cipherName, hashName, exchName;
  DWORD suiteId = 0;
  // Stays 1 for ciphers without a block structure, such as AEAD and stream ciphers.
  DWORD blockSize = 1;
  // Header and trailer are the bytes a record adds around its plaintext, as reported in
  // SECPKG_ATTR_STREAM_SIZES.
  size_t header = kRecordHeader;
  size_t trailer = 0;
};

CipherFacts Facts(SSL* ssl) {
  CipherFacts f;
  const int version = SSL_version(ssl);
  // Versions other than TLS 1.0 to 1.3 leave the protocol at 0.
  f.protocol = version == TLS1_3_VERSION   ? SP_PROT_TLS1_3_CLIENT
               : version == TLS1_2_VERSION ? SP_PROT_TLS1_2_CLIENT
               : version == TLS1_1_VERSION ? SP_PROT_TLS1_1_CLIENT
               : version == TLS1_VERSION   ? SP_PROT_TLS1_CLIENT
                                           : 0;
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  // Before a cipher is negotiated only the protocol is known, and every other fact keeps its
  // default.
  if (!c) return f;
  // The standard suite name is preferred, with OpenSSL's own name as the fallback.
  f.suite = SSL_CIPHER_standard_name(c) ? SSL_CIPHER_standard_name(c) : SSL_CIPHER_get_name(c);
  f.suiteId = SSL_CIPHER_get_protocol_id(c);
  const int cnid = SSL_CIPHER_get_cipher_nid(c);
  f.cipherBits = static_cast<DWORD>(SSL_CIPHER_get_bits(c, nullptr));
  // Only AES and 3DES map to an ALG_ID here. ChaCha20 and any other cipher leave aiCipher at 0.
  switch (cnid) {
    case NID_aes_128_gcm:
    case NID_aes_128_cbc:
    case NID_aes_128_ccm:
      f.cipher = CALG_AES_128;
      break;
    case NID_aes_256_gcm:
    case NID_aes_256_cbc:
    case NID_aes_256_ccm:
      f.cipher = CALG_AES_256;
      break;
    case NID_des_ede3_cbc:
      f.cipher = CALG_3DES;
      break;
    default:
      break;
  }
  f.cipherName = OBJ_nid2sn(cnid) ? OBJ_nid2sn(cnid) : "";
  const EVP_CIPHER* evp = EVP_get_cipherbynid(cnid);
  const bool aead = SSL_CIPHER_is_aead(c) != 0;
  const bool chacha = cnid == NID_chacha20_poly1305;
  // The CCM_8 suites carry an 8-byte tag. The cipher NID does not tell them apart, so the suite
  // name does.
  const bool ccm8 = f.suite.find("CCM_8") != std::string::npos || f.suite.find("CCM8") != std::string::npos;
  const size_t tag = ccm8 ? 8 : 16;
  if (evp) f.blockSize = static_cast<DWORD>(EVP_CIPHER_get_block_size(evp));
  if (version == TLS1_3_VERSION) {
    // In TLS 1.3 the header is the plain 5 bytes. For example, AES-GCM gives a trailer of 1 + 16 =
    // 17.
    f.trailer = 1 + tag;  // inner content type and tag
  } else if (aead) {
    // TLS 1.2 GCM and CCM records carry an 8-byte explicit nonce after the header, so AES-128-GCM
    // gives header 13 and trailer 16. ChaCha20-Poly1305 carries none.
    f.header += chacha ? 0 : 8;  // explicit nonce
    f.trailer = tag;
  } else {
    const EVP_MD* mac = SSL_CIPHER_get_handshake_digest(c);
    const int macNid = SSL_CIPHER_get_digest_nid(c);
    const EVP_MD* md = macNid != NID_undef ? EVP_get_digestbynid(macNid) : mac;
    // CBC records from TLS 1.1 on carry an explicit IV. The trailer allows a MAC plus up to one
    // block of padding, so AES-128-CBC-SHA in TLS 1.2 gives header 21 and trailer 20 + 16 = 36.
    f.header += version >= TLS1_1_VERSION && evp ? static_cast<size_t>(EVP_CIPHER_get_iv_length(evp)) : 0;
    f.trailer = (md ? static_cast<size_t>(EVP_MD_get_size(md)) : 64) + f.blockSize;
  }
  // Hash: the record MAC, else (AEAD) the handshake's hash.
  int hnid = SSL_CIPHER_get_digest_nid(c);
  // AEAD suites have no record MAC, so their handshake digest is reported instead.
  if (hnid == NID_undef) {
    const EVP_MD* hmd = SSL_CIPHER_get_handshake_digest(c);
    hnid = hmd ? EVP_MD_get_type(hmd) : NID_undef;
  }
  // Each case sets an ALG_ID and its bit length. Any other digest leaves the hash and its strength
  // at 0.
  switch (hnid) {
    case NID_md5:
      f.hash = 0x8003u;
      f.hashBits = 128;
      break;
    case NID_sha1:
      f.hash = 0x8004u;
      f.hashBits = 160;
      break;
    case NID_sha256:
      f.hash = 0x800Cu;
      f.hashBits = 256;
      break;
    case NID_sha384:
      f.hash = 0x800Du;
      f.hashBits = 384;
      break;
    default:
      break;
  }
  f.hashName = hnid != NID_undef && OBJ_nid2sn(hnid) ? OBJ_nid2sn(hnid) : "";
  EVP_PKEY* tmp = nullptr;
  // An ephemeral server key means DH or ECDH. Any type other than DH or DHX counts as ECDH. The
  // reference returned by SSL_get_peer_tmp_key is released below.
  if (SSL_get_peer_tmp_key(ssl, &tmp) == 1 && tmp) {
    f.exchBits = static_cast<DWORD>(EVP_PKEY_get_bits(tmp));
    const bool dh = EVP_PKEY_is_a(tmp, "DH") || EVP_PKEY_is_a(tmp, "DHX");
    f.exch = dh ? CALG_DH_EPHEM : CALG_ECDH_EPHEM;
    f.exchName = dh ? "DH" : "ECDH";
    EVP_PKEY_free(tmp);
  } else if (SSL_CIPHER_get_kx_nid(c) == NID_kx_rsa) {
    f.exch = CALG_RSA_KEYX;
    f.exchName = "RSA";
    if (X509* peer = SSL_get0_peer_certificate(ssl))
      if (EVP_PKEY* pk = X509_get0_pubkey(peer)) f.exchBits = static_cast<DWORD>(EVP_PKEY_get_bits(pk));
  }
  return f;
}

// Truncates to SZ_ALG_MAX_SIZE - 1 UTF-16 units and always writes the terminator.
void CopyName(WCHAR* dst, const std::string& src) {
  std::u16string w = Utf8ToUtf16(src.c_str());
  const size_t n = std::min(w.size(), static_cast<size_t>(SZ_ALG_MAX_SIZE - 1));
  memcpy(dst, w.data(), n * sizeof(WCHAR));
  dst[n] = 0;
}

Bytes Der(X509* x) {
  // Two-pass DER encoding: the first call measures, and the second writes and advances p. An empty
  // result means the encoding failed.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return Bytes();
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

SECURITY_STATUS RemoteCertificate(TlsContext& ctx, PCCERT_CONTEXT* out) {
  X509* peer = SSL_get0_peer_certificate(ctx.ssl);
  // There is no peer certificate before the server's Certificate message arrives, or when the
  // server sent none.
  if (!peer) return SEC_E_NO_CREDENTIALS;
  const Bytes der = Der(peer);
  DWORD error = 0;
  // The returned context carries its own store. The rest of the server's chain is added into that
  // store below.
  PCCERT_CONTEXT cert = CertContextOfOwnStore(der.data(), der.size(), peer, &error);
  if (!cert) return SEC_E_CERT_UNKNOWN;
  // The chain the server sent: its first certificate is the server's own.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ctx.ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      // OpenSSL's client-side chain includes the server certificate itself, which is already in
      // the context.
      if (X509_cmp(x, peer) == 0) continue;
      const Bytes d = Der(x);
      // A failed add is skipped, so the store may hold fewer certificates than the chain did.
      CertAddEncodedCertificateToStore(cert->hCertStore, X509_ASN_ENCODING, d.data(), static_cast<DWORD>(d.size()),
                                       CERT_STORE_ADD_ALWAYS, nullptr);
    }
  }
  *out = cert;
  return SEC_E_OK;
}

SECURITY_STATUS IssuerList(TlsContext& ctx, SecPkgContext_IssuerListInfoEx* out) {
  out->aIssuers = nullptr;
  out->cIssuers = 0;
  // These are the CA names the server listed in its certificate request. Querying them is allowed
  // before establishment, for example after SEC_I_INCOMPLETE_CREDENTIALS.
  const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ctx.ssl);
  const int count = names ? sk_X509_NAME_num(names) : 0;
  // A server that names no CAs gives a null array and a count of 0, which is still success.
  if (count <= 0) return SEC_E_OK;
  std::vector<Bytes> ders;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    X509_NAME* name = sk_X509_NAME_value(names, i);
    int n = i2d_X509_NAME(name, nullptr);
    // A name that fails to encode is dropped, so cIssuers can be lower than the server's count.
    if (n <= 0) continue;
    Bytes d(static_cast<size_t>(n));
    unsigned char* p = d.data();
    i2d_X509_NAME(name, &p);
    total += d.size();
    ders.push_back(std::move(d));
  }
  // One block holds the blob array followed by all the DER bytes, so a single FreeContextBuffer
  // releases both. For example, two names of 50 and 70 bytes take 2 * sizeof(CERT_NAME_BLOB) +
  // 120.
  auto* block = static_cast<uint8_t*>(AllocContextBuffer(ders.size() * sizeof(CERT_NAME_BLOB) + total));
  if (!block) return SEC_E_INSUFFICIENT_MEMORY;
  auto* blobs = reinterpret_cast<CERT_NAME_BLOB*>(block);
  uint8_t* data = block + ders.size() * sizeof(CERT_NAME_BLOB);
  for (size_t i = 0; i < ders.size(); ++i) {
    memcpy(data, ders[i].data(), ders[i].size());
    blobs[i].cbData = static_cast<DWORD>(ders[i].size());
    blobs[i].pbData = data;
    data += ders[i].size();
  }
  out->aIssuers = blobs;
  out->cIssuers = static_cast<DWORD>(ders.size());
  return SEC_E_OK;
}

}  // namespace

SECURITY_STATUS TlsAcquireCredentials(const SCH_CREDENTIALS* cred, PCredHandle handle) {
  // Null auth data is accepted and means default flags with no client certificate.
  if (cred && cred->dwVersion != SCH_CREDENTIALS_VERSION) return SEC_E_UNKNOWN_CREDENTIALS;
  auto c = std::make_shared<TlsCredential>();
  c->flags = cred ? cred->dwFlags : 0;
  if (cred && cred->cCreds > 0) {
    // At most one client certificate is taken. An empty list is the same as none.
    if (cred->cCreds > 1 || !cred->paCred || !cred->paCred[0]) return SEC_E_UNKNOWN_CREDENTIALS;
    PCCERT_CONTEXT cert = cred->paCred[0];
    const unsigned char* p = cert->pbCertEncoded;
    c->cert = d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded));
    DWORD error = 0;
    c->key = CertContextPrivateKey(cert, &error);
    // A certificate whose private key cannot be loaded, or does not match it, is refused. On this
    // early return the shared_ptr frees whatever was parsed.
    if (!c->cert || !c->key || X509_check_private_key(c->cert, c->key.get()) != 1) {
      ERR_clear_error();
      return SEC_E_NO_CREDENTIALS;
    }
  }
  // The validation flag picks one of the two shared OpenSSL contexts, so credentials with the same
  // flag share one.
  c->ctx = SharedClientContext((c->flags & SCH_CRED_MANUAL_CRED_VALIDATION) != 0);
  if (!c->ctx) return SEC_E_INSUFFICIENT_MEMORY;
  HANDLE h = Credentials().Add(c);
  handle->dwLower = reinterpret_cast<ULONG_PTR>(h);
  // dwUpper tags the handle with its package, which sspi.cpp uses to route later calls.
  handle->dwUpper = kTlsPackage;
  return SEC_E_OK;
}

SECURITY_STATUS TlsFreeCredentials(PCredHandle handle) {
  // Only the table's reference goes away. Contexts made from these credentials hold their own and
  // keep working.
  return Credentials().Remove(AsHandle(handle)) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS TlsInitializeContext(PCredHandle credHandle, PCtxtHandle context, const SEC_WCHAR* target, ULONG req,
                                     PSecBufferDesc input, PCtxtHandle newContext, PSecBufferDesc output,
                                     ULONG* attrs) {
  std::shared_ptr<TlsCredential> cred = credHandle ? Credentials().Find(AsHandle(credHandle)) : nullptr;
  // Only these flags are ever reported, and only when they were requested. PutToken and the
  // extended-error path may add more below.
  if (attrs) *attrs = req & (ISC_RET_REPLAY_DETECT | ISC_RET_SEQUENCE_DETECT | ISC_RET_CONFIDENTIALITY |
                             ISC_RET_STREAM | ISC_RET_CONNECTION);
  // The first call, with no context, creates the connection and returns the ClientHello.
  if (!context) {
    if (!cred || !newContext) return SEC_E_INVALID_HANDLE;
    auto ctx = std::make_shared<TlsContext>();
    ctx->cred = cred;
    ctx->ssl = SSL_new(cred->ctx);
    ctx->in = BIO_new(BIO_s_mem());
    ctx->out = BIO_new(BIO_s_mem());
    if (!ctx->ssl || !ctx->in || !ctx->out) {
      BIO_free(ctx->in);
      BIO_free(ctx->out);
      return SEC_E_INSUFFICIENT_MEMORY;
    }
    // An empty input BIO reads as "retry" rather than end of file, so OpenSSL reports WANT_READ
    // while it waits for records.
    BIO_set_mem_eof_return(ctx->in, -1);
    // From here the SSL object owns both BIOs, which SSL_free releases in ~TlsContext.
    SSL_set_bio(ctx->ssl, ctx->in, ctx->out);
    SSL_set_app_data(ctx->ssl, ctx.get());
    SSL_set_connect_state(ctx->ssl);
    const std::string host = target ? Utf16ToUtf8(target) : std::string();
    if (!host.empty() && !IsIpLiteral(host)) SSL_set_tlsext_host_name(ctx->ssl, host.c_str());
    // Host name checking against the certificate is switched on only when OpenSSL verifies the
    // chain itself.
    if (!host.empty() && !(cred->flags & SCH_CRED_MANUAL_CRED_VALIDATION)) SSL_set1_host(ctx->ssl, host.c_str());
    // The first step must produce a ClientHello and wait for the server. Any other result fails,
    // and the unregistered context is destroyed on return.
    if (Advance(*ctx) != kWantInput) return FailureStatus();
    const Bytes hello = TakeOutput(*ctx);
    if (SECURITY_STATUS s = PutToken(output, req, hello.data(), hello.size(), attrs)) return s;
    // The context enters the table only after the token is out, so a failed call leaves no handle
    // behind.
    HANDLE h = Contexts().Add(ctx);
    newContext->dwLower = reinterpret_cast<ULONG_PTR>(h);
    newContext->dwUpper = kTlsPackage;
    return SEC_I_CONTINUE_NEEDED;
  }

  std::shared_ptr<TlsContext> ctx = FindContext(context);
  if (!ctx) return SEC_E_INVALID_HANDLE;
  // New credentials replace the old ones, and ClientCertCallback reads them when the handshake
  // resumes.
  if (cred) ctx->cred = cred;  // new credentials after SEC_I_INCOMPLETE_CREDENTIALS

  if (ctx->shutdownRequested) {
    ctx->shutdownRequested = false;
    // SSL_shutdown queues close_notify in the output BIO. The peer's records can still be
    // decrypted afterwards.
    SSL_shutdown(ctx->ssl);
    ctx->sentShutdown = true;
    const Bytes notify = TakeOutput(*ctx);
    SECURITY_STATUS s = PutToken(output, req, notify.data(), notify.size(), attrs);
    return s ? s : SEC_E_OK;
  }

  PSecBuffer in = FindBuffer(input, SECBUFFER_TOKEN);
  const uint8_t* data = in && in->pvBuffer ? static_cast<const uint8_t*>(in->pvBuffer) : nullptr;
  const size_t size = data ? in->cbBuffer : 0;
  PSecBuffer second = input && input->pBuffers && input->cBuffers > 1 ? &input->pBuffers[1] : nullptr;
  // The second input buffer is reset to empty, so the caller sees EXTRA or MISSING there only when
  // one of them is set below.
  if (second) SetBuffer(second, SECBUFFER_EMPTY, 0, nullptr);

  // After SEC_I_INCOMPLETE_CREDENTIALS the caller repeats the same input. Records already fed are
  // skipped: if records of 100 and 3000 bytes went in, feeding resumes at offset 3100.
  size_t pos = std::min(ctx->skipInput, size);
  ctx->skipInput = 0;
  size_t missing = 0;
  bool malformed = false;
  Step step;
  for (;;) {
    // Advance runs before any input is fed, because OpenSSL may already hold what it needs, such
    // as records read by DecryptMessage. Input goes in one record at a time so that anything after
    // the last handshake record stays with the caller.
    step = Advance(*ctx);
    if (step != kWantInput) break;
    long n = RecordLength(data + pos, size - pos, &missing);
    if (n < 0) malformed = true;
    // A partial record stops the loop, leaving its byte shortfall in `missing`.
    if (n <= 0) break;
    BIO_write(ctx->in, data + pos, static_cast<int>(n));
    pos += static_cast<size_t>(n);
  }

  // This is collected in every case: the next handshake flight, the final Finished message, or an
  // alert on failure.
  const Bytes token = TakeOutput(*ctx);
  switch (step) {
    case kDone: {
      // Also reached at the end of a renegotiation. established is already true then, so Advance
      // keeps reading application data.
      ctx->established = true;
      if (second && pos < size)
        SetBuffer(second, SECBUFFER_EXTRA, static_cast<ULONG>(size - pos), const_cast<uint8_t*>(data + pos));
      SECURITY_STATUS s = PutToken(output, req, token.data(), token.size(), attrs);
      return s ? s : SEC_E_OK;
    }
    case kWantCredentials:
      // This records how far the input was fed, for the retry with new credentials.
      ctx->skipInput = pos;
      return SEC_I_INCOMPLETE_CREDENTIALS;
    case kWantInput:
      if (!malformed) {
        // Nothing taken but something to send (a renegotiation's ClientHello made from what
        // DecryptMessage already read): the token goes out now, the input waits as EXTRA.
        if (pos == 0 && token.empty()) {
          // With empty input the shortfall is a whole header: RecordLength of 0 bytes gives
          // missing = 5.
          if (second) SetBuffer(second, SECBUFFER_MISSING, static_cast<ULONG>(missing), nullptr);
          return SEC_E_INCOMPLETE_MESSAGE;
        }
        if (second && pos < size)
          SetBuffer(second, SECBUFFER_EXTRA, static_cast<ULONG>(size - pos), const_cast<uint8_t*>(data + pos));
        SECURITY_STATUS s = PutToken(output, req, token.data(), token.size(), attrs);
        return s ? s : SEC_I_CONTINUE_NEEDED;
      }
      // Malformed input falls through to the failure path.
      break;
    default:
      break;
  }
  // A failure: OpenSSL's alert for the server, when the caller asked for it.
  SECURITY_STATUS status = malformed ? SEC_E_ILLEGAL_MESSAGE : FailureStatus();
  // A close_notify from the server during the handshake means the connection is gone rather than
  // merely broken.
  if (step == kClosed) status = SEC_E_CONTEXT_EXPIRED;
  // The alert is handed out only when the caller asked for extended errors and it could be placed.
  // The status is the failure either way.
  if ((req & ISC_REQ_EXTENDED_ERROR) && !token.empty() &&
      PutToken(output, req, token.data(), token.size(), attrs) == SEC_E_OK && attrs)
    *attrs |= ISC_RET_EXTENDED_ERROR;
  return status;
}

SECURITY_STATUS TlsDeleteContext(PCtxtHandle context) {
  // The SSL object is freed once the last shared_ptr to the context goes.
  return Contexts().Remove(AsHandle(context)) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS TlsApplyControlToken(PCtxtHandle context, PSecBufferDesc input) {
  std::shared_ptr<TlsContext> ctx = FindContext(context);
  if (!ctx) return SEC_E_INVALID_HANDLE;
  PSecBuffer token = FindBuffer(input, SECBUFFER_TOKEN);
  DWORD kind = 0;
  if (!token || !token->pvBuffer || token->cbBuffer < sizeof(kind)) return SEC_E_INVALID_TOKEN;
  // The token's first DWORD names the control. Only SCHANNEL_SHUTDOWN is supported.
  memcpy(&kind, token->pvBuffer, sizeof(kind));
  if (kind != SCHANNEL_SHUTDOWN) return SEC_E_UNSUPPORTED_FUNCTION;
  // Nothing is sent here. The next InitializeSecurityContext call on this context produces the
  // close_notify token.
  ctx->shutdownRequested = true;
  return SEC_E_OK;
}

SECURITY_STATUS TlsQueryContextAttributes(PCtxtHandle context, ULONG attribute, void* buffer) {
  std::shared_ptr<TlsContext> ctx = FindContext(context);
  if (!ctx) return SEC_E_INVALID_HANDLE;
  // Sizes and cipher facts need an established connection. The remote certificate and issuer list
  // do not, because they are useful mid-handshake.
  const bool ready = ctx->established;
  switch (attribute) {
    case SECPKG_ATTR_STREAM_SIZES: {
      if (!ready) return SEC_E_INVALID_HANDLE;
      const CipherFacts f = Facts(ctx->ssl);
      auto* s = static_cast<SecPkgContext_StreamSizes*>(buffer);
      s->cbHeader = static_cast<ULONG>(f.header);
      s->cbTrailer = static_cast<ULONG>(f.trailer);
      s->cbMaximumMessage = static_cast<ULONG>(kMaxPlain);
      // The four buffers are header, data, trailer and extra, the layout TlsDecryptMessage
      // requires.
      s->cBuffers = 4;
      s->cbBlockSize = f.blockSize;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT:
      return RemoteCertificate(*ctx, static_cast<PCCERT_CONTEXT*>(buffer));
    case SECPKG_ATTR_ISSUER_LIST_EX:
      return IssuerList(*ctx, static_cast<SecPkgContext_IssuerListInfoEx*>(buffer));
    case SECPKG_ATTR_CONNECTION_INFO: {
      if (!ready) return SEC_E_INVALID_HANDLE;
      const CipherFacts f = Facts(ctx->ssl);
      auto* c = static_cast<SecPkgContext_ConnectionInfo*>(buffer);
      c->dwProtocol = f.protocol;
      c->aiCipher = f.cipher;
      c->dwCipherStrength = f.cipherBits;
      c->aiHash = f.hash;
      c->dwHashStrength = f.hashBits;
      c->aiExch = f.exch;
      c->dwExchStrength = f.exchBits;
      return SEC_E_OK;
    }
    case SECPKG_ATTR_CIPHER_INFO: {
      if (!ready) return SEC_E_INVALID_HANDLE;
      auto* c = static_cast<SecPkgContext_CipherInfo*>(buffer);
      // The caller must fill in dwVersion before querying. Every field not set below comes back as
      // 0.
      if (c->dwVersion != SECPKGCONTEXT_CIPHERINFO_V1) return SEC_E_UNSUPPORTED_FUNCTION;
      const CipherFacts f = Facts(ctx->ssl);
      *c = SecPkgContext_CipherInfo();
      c->dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
      c->dwProtocol = f.protocol;
      c->dwCipherSuite = f.suiteId;
      c->dwBaseCipherSuite = f.suiteId;
      CopyName(c->szCipherSuite, f.suite);
      CopyName(c->szCipher, f.cipherName);
      c->dwCipherLen = f.cipherBits;
      c->dwCipherBlockLen = f.blockSize;
      CopyName(c->szHash, f.hashName);
      c->dwHashLen = f.hashBits;
      CopyName(c->szExchange, f.exchName);
      c->dwMinExchangeLen = f.exchBits;
      c->dwMaxExchangeLen = f.exchBits;
      return SEC_E_OK;
    }
    default:
      return SEC_E_UNSUPPORTED_FUNCTION;
  }
}

SECURITY_STATUS TlsEncryptMessage(PCtxtHandle context, PSecBufferDesc message) {
  std::shared_ptr<TlsContext> ctx = FindContext(context);
  if (!ctx) return SEC_E_INVALID_HANDLE;
  // No record may be made after our own close_notify, nor after the peer's.
  if (!ctx->established || ctx->expired || ctx->sentShutdown) return SEC_E_CONTEXT_EXPIRED;
  PSecBuffer header = FindBuffer(message, SECBUFFER_STREAM_HEADER);
  PSecBuffer body = FindBuffer(message, SECBUFFER_DATA);
  PSecBuffer trailer = FindBuffer(message, SECBUFFER_STREAM_TRAILER);
  // A zero-length body may have a null pointer. Header and trailer buffers are always required.
  if (!header || !body || !trailer || !header->pvBuffer || !trailer->pvBuffer || (!body->pvBuffer && body->cbBuffer))
    return SEC_E_INVALID_TOKEN;
  // Plaintext above one record's limit is refused rather than split.
  if (body->cbBuffer > kMaxPlain) return SEC_E_BUFFER_TOO_SMALL;
  if (body->cbBuffer == 0) {
    // No record for no data.
    trailer->cbBuffer = 0;
    header->cbBuffer = 0;
    return SEC_E_OK;
  }
  int r = SSL_write(ctx->ssl, body->pvBuffer, static_cast<int>(body->cbBuffer));
  // A partial or failed write leaves nothing usable, so any queued output is discarded.
  if (r != static_cast<int>(body->cbBuffer)) {
    (void)TakeOutput(*ctx);
    // WANT_READ means OpenSSL must read server records first, for example during a renegotiation.
    // This is reported as an expired context.
    return r <= 0 && SSL_get_error(ctx->ssl, r) == SSL_ERROR_WANT_READ ? SEC_E_CONTEXT_EXPIRED : FailureStatus();
  }
  // The record read straight over header, data and trailer, as the caller concatenates them.
  const size_t record = BIO_ctrl_pending(ctx->out);
  const size_t h = header->cbBuffer, n = body->cbBuffer;
  // The caller's header size and the body length are fixed by position, and the rest must fit in
  // the trailer. A TLS 1.3 AES-GCM record of a 100-byte body is 122 bytes, giving t = 122 - 5 -
  // 100 = 17.
  if (record < h + n || record - h - n > trailer->cbBuffer) {
    (void)TakeOutput(*ctx);
    return SEC_E_BUFFER_TOO_SMALL;
  }
  const size_t t = record - h - n;
  if (BIO_read(ctx->out, header->pvBuffer, static_cast<int>(h)) != static_cast<int>(h) ||
      BIO_read(ctx->out, body->pvBuffer, static_cast<int>(n)) != static_cast<int>(n) ||
      (t && BIO_read(ctx->out, trailer->pvBuffer, static_cast<int>(t)) != static_cast<int>(t)))
    return SEC_E_INTERNAL_ERROR;
  // CBC padding varies, so the trailer shrinks to what this record used. For example, a 100-byte
  // body with AES-128-CBC-SHA in TLS 1.2 makes a 149-byte record and t = 28.
  trailer->cbBuffer = static_cast<ULONG>(t);
  return SEC_E_OK;
}

SECURITY_STATUS TlsDecryptMessage(PCtxtHandle context, PSecBufferDesc message) {
  std::shared_ptr<TlsContext> ctx = FindContext(context);
  if (!ctx) return SEC_E_INVALID_HANDLE;
  // The caller's descriptor needs four buffers, with the record in the first, because all four are
  // rewritten on return.
  if (!message || !message->pBuffers || message->cBuffers < 4) return SEC_E_INVALID_TOKEN;
  PSecBuffer b = message->pBuffers;
  if (b[0].BufferType != SECBUFFER_DATA || (!b[0].pvBuffer && b[0].cbBuffer)) return SEC_E_INVALID_TOKEN;
  auto* data = static_cast<uint8_t*>(b[0].pvBuffer);
  const size_t size = b[0].cbBuffer;

  // Data kept during a renegotiation is handed out first. The caller's input is not read at all
  // and comes back whole as EXTRA.
  if (ctx->pendingAt < ctx->pending.size()) {
    // Data of a renegotiation first; the input stays for the next call.
    ctx->handout.assign(ctx->pending.begin() + static_cast<long>(ctx->pendingAt), ctx->pending.end());
    ctx->pending.clear();
    ctx->pendingAt = 0;
    // Header and trailer come back empty but non-null, pointing at the caller's input.
    SetBuffer(&b[0], SECBUFFER_STREAM_HEADER, 0, data);
    SetBuffer(&b[1], SECBUFFER_DATA, static_cast<ULONG>(ctx->handout.size()), ctx->handout.data());
    SetBuffer(&b[2], SECBUFFER_STREAM_TRAILER, 0, data);
    if (size)
      SetBuffer(&b[3], SECBUFFER_EXTRA, static_cast<ULONG>(size), data);
    else
      SetBuffer(&b[3], SECBUFFER_EMPTY, 0, nullptr);
    return SEC_E_OK;
  }
  // This is reached before the handshake ends, or after the peer's close_notify.
  if (!ctx->established || ctx->expired) return SEC_E_CONTEXT_EXPIRED;

  size_t missing = 0;
  // Exactly one record is processed per call. A partial one reports its shortfall in the second
  // buffer as SECBUFFER_MISSING.
  long n = RecordLength(data, size, &missing);
  if (n < 0) return SEC_E_ILLEGAL_MESSAGE;
  if (n == 0) {
    SetBuffer(&b[1], SECBUFFER_MISSING, static_cast<ULONG>(missing), nullptr);
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  // Only this record enters OpenSSL. Any bytes after it remain the caller's, as EXTRA.
  BIO_write(ctx->in, data, static_cast<int>(n));
  const size_t body = static_cast<size_t>(n) - kRecordHeader;
  uint8_t* plain = data + kRecordHeader;
  size_t got = 0;
  SECURITY_STATUS status = SEC_E_OK;
  // One record gives at most its body's length of plaintext, written over the body itself.
  for (;;) {
    // Plaintext is written back over the record body, which the plaintext never exceeds.
    int r = SSL_read(ctx->ssl, plain + got, static_cast<int>(body - got));
    if (r > 0) {
      got += static_cast<size_t>(r);
      if (got < body) continue;
      break;
    }
    const int e = SSL_get_error(ctx->ssl, r);
    // The record is consumed. A handshake record or a request for a client certificate yields no
    // data here and is finished by InitializeSecurityContext.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_X509_LOOKUP) break;
    if (e == SSL_ERROR_ZERO_RETURN) {
      // The peer's close_notify: later calls answer SEC_E_CONTEXT_EXPIRED, while what was read
      // before it is still returned.
      ctx->expired = true;
      status = SEC_I_CONTEXT_EXPIRED;
      break;
    }
    (void)TakeOutput(*ctx);
    return FailureStatus();
  }
  // A TLS 1.3 peer's key update that asks for ours: OpenSSL would send it ahead of the next
  // record EncryptMessage makes, which has no room for it. It goes out now, by the caller's
  // handshake step, like a renegotiation's token.
  if (status == SEC_E_OK && SSL_version(ctx->ssl) == TLS1_3_VERSION &&
      SSL_get_key_update_type(ctx->ssl) != SSL_KEY_UPDATE_NONE && !SSL_in_init(ctx->ssl)) {
    // SSL_do_handshake writes the queued key update into the output BIO, and the check below turns
    // that into SEC_I_RENEGOTIATE.
    if (SSL_key_update(ctx->ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ctx->ssl) != 1) {
      (void)TakeOutput(*ctx);
      return FailureStatus();
    }
  }
  // Queued output or an open handshake means the caller must call InitializeSecurityContext. With
  // empty input that call sends the token and returns SEC_I_CONTINUE_NEEDED.
  if (status == SEC_E_OK && (BIO_ctrl_pending(ctx->out) > 0 || SSL_in_init(ctx->ssl))) status = SEC_I_RENEGOTIATE;
  SetBuffer(&b[0], SECBUFFER_STREAM_HEADER, static_cast<ULONG>(kRecordHeader), data);
  SetBuffer(&b[1], SECBUFFER_DATA, static_cast<ULONG>(got), plain);
  // The trailer is whatever part of the body the plaintext did not fill. For example, a 117-byte
  // TLS 1.3 body holding 100 bytes of data leaves a trailer of 17.
  SetBuffer(&b[2], SECBUFFER_STREAM_TRAILER, static_cast<ULONG>(body - got), plain + got);
  if (static_cast<size_t>(n) < size)
    SetBuffer(&b[3], SECBUFFER_EXTRA, static_cast<ULONG>(size - static_cast<size_t>(n)), data + n);
  else
    SetBuffer(&b[3], SECBUFFER_EMPTY, 0, nullptr);
  return status;
}

}  // namespace security
}  // namespace vemto_platform
