// The NTLM package: NEGOTIATE, then AUTHENTICATE with the NTLMv2 response, from the protocol's
// public description. The credentials keep only the NTLMv2 response key (derived at acquisition,
// the password copy wiped at once) and wipe it when freed.
#include "platform/security/ntlm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cwctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/handle_table.h"
#include "platform/security/security_internal.h"
#include "platform/utf.h"

namespace vemto_platform {
namespace ntlm {

namespace {

const uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Every shift passed in by Md4Block is between 3 and 19, so neither `x << s` nor `x >> (32 - s)`
// ever shifts by the full 32 bits.
uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Runs the three MD4 rounds over one 64-byte block and adds the result into `state`, so callers
// chain blocks through the same four words.
void Md4Block(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  // The block is read as sixteen little-endian words; x[0] comes from block bytes 0 to 3.
  for (int i = 0; i < 16; ++i)
    x[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
           static_cast<uint32_t>(block[i * 4 + 2]) << 16 | static_cast<uint32_t>(block[i * 4 + 3]) << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  auto f = [](uint32_t p, uint32_t q, uint32_t r) { return (p & q) | (~p & r); };
  auto g = [](uint32_t p, uint32_t q, uint32_t r) { return (p & q) | (p & r) | (q & r); };
  auto h = [](uint32_t p, uint32_t q, uint32_t r) { return p ^ q ^ r; };
  static const int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
  static const int k2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static const int k3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  uint32_t* r[4] = {&a, &d, &c, &b};  // the word each step updates rotates a, d, c, b
  // Step i updates *r[i % 4] from the other three in rotating order: i = 0 gives a = Rotl(a + f(b,
  // c, d) + x[0], 3), then i = 1 gives d = Rotl(d + f(a, b, c) + x[1], 7).
  for (int i = 0; i < 16; ++i) {
    uint32_t& t = *r[i % 4];
    uint32_t& u = *r[(i + 3) % 4];
    uint32_t& v = *r[(i + 2) % 4];
    uint32_t& w = *r[(i + 1) % 4];
    t = Rotl(t + f(u, v, w) + x[i], s1[i % 4]);
  }
  // Round two reads the words column-wise through k2 (x[0], x[4], x[8], x[12], x[1], ...) and adds
  // the standard's second-round constant.
  for (int i = 0; i < 16; ++i) {
    uint32_t& t = *r[i % 4];
    uint32_t& u = *r[(i + 3) % 4];
    uint32_t& v = *r[(i + 2) % 4];
    uint32_t& w = *r[(i + 1) % 4];
    t = Rotl(t + g(u, v, w) + x[k2[i]] + 0x5A827999u, s2[i % 4]);
  }
  // Round three uses the bit-reversed order k3 and the third-round constant.
  for (int i = 0; i < 16; ++i) {
    uint32_t& t = *r[i % 4];
    uint32_t& u = *r[(i + 3) % 4];
    uint32_t& v = *r[(i + 2) % 4];
    uint32_t& w = *r[(i + 1) % 4];
    t = Rotl(t + h(u, v, w) + x[k3[i]] + 0x6ED9EBA1u, s3[i % 4]);
  }
  // The round results are added back to the incoming state, not stored over it, as the MD4
  // chaining requires.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  OPENSSL_cleanse(x, sizeof(x));
}

// The Put and Get helpers are little-endian and do no bounds checks; callers size the vector
// first.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

Bytes Utf16Le(const std::u16string& s) {
  Bytes out(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) Put16(out, i * 2, s[i]);
  return out;
}

// Chooses the AUTHENTICATE text encoding from the negotiated flags: UTF-16LE with
// kNegotiateUnicode, otherwise the UTF-8 bytes of the string.
Bytes Text(uint32_t flags, const std::u16string& s) {
  if (flags & kNegotiateUnicode) return Utf16Le(s);
  std::string u = Utf16ToUtf8(s.data(), s.size());
  return Bytes(u.begin(), u.end());
}

// ASCII letters are upper-cased directly. Other code units go through towupper, so their result
// follows the C library's current locale.
char16_t Upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  if (c < 0x80) return c;
  return static_cast<char16_t>(std::towupper(c));
}

}  // namespace

// The state starts from MD4's standard initial words. Whole 64-byte blocks are hashed straight
// from `data`, and only the remainder is copied into `tail` for padding.
void Md4(const uint8_t* data, size_t size, uint8_t out[16]) {
  uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  size_t whole = size / 64 * 64;
  for (size_t i = 0; i < whole; i += 64) Md4Block(state, data + i);
  uint8_t tail[128] = {};
  size_t rest = size - whole;
  if (rest) memcpy(tail, data + whole, rest);
  // The 0x80 marker goes right after the remaining bytes. With rest == 0 (the empty input) it
  // lands at tail[0].
  tail[rest] = 0x80;
  // The 64-bit length must fit in the last 8 bytes of the padding. For "abc", rest = 3 < 56, so
  // one 64-byte tail carries bits = 24 at tail[56..63]. For rest = 60, the length goes to
  // tail[120..127], and two blocks are hashed.
  size_t tailSize = rest < 56 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(size) * 8;
  for (int i = 0; i < 8; ++i) tail[tailSize - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t i = 0; i < tailSize; i += 64) Md4Block(state, tail + i);
  OPENSSL_cleanse(tail, sizeof(tail));
  // The digest is the four state words written little-endian, state[0] first.
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(state[i / 4] >> (8 * (i % 4)));
}

void HmacMd5(const uint8_t* key, size_t keySize, const uint8_t* data, size_t size, uint8_t out[16]) {
  unsigned int n = 16;
  // `out` must hold 16 bytes, the MD5 size.
  HMAC(EVP_md5(), key, static_cast<int>(keySize), data, size, out, &n);
}

// Both the password copy and the intermediate NT hash are wiped before returning; only `out` keeps
// a secret.
void NtOwfV2(const std::u16string& password, const std::u16string& user, const std::u16string& domain,
             uint8_t out[16]) {
  Bytes pw = Utf16Le(password);
  uint8_t ntHash[16];
  Md4(pw.data(), pw.size(), ntHash);
  OPENSSL_cleanse(pw.data(), pw.size());
  std::u16string who;
  // Only the user name is upper-cased; the domain is appended as given.
  for (char16_t c : user) who += Upper(c);
  who += domain;
  Bytes whoBytes = Utf16Le(who);
  HmacMd5(ntHash, sizeof(ntHash), whoBytes.data(), whoBytes.size(), out);
  OPENSSL_cleanse(ntHash, sizeof(ntHash));
}

bool DecodeChallenge(const uint8_t* data, size_t size, Challenge* out) {
  *out = Challenge();
  // The fixed header is 32 bytes: signature, message type 2, target-name field, flags at 20 and
  // server challenge at 24.
  if (!data || size < 32 || memcmp(data, kSignature, 8) != 0 || Get32(data + 8) != 2) return false;
  // A field: length, maximum length, offset; it must lie inside the message.
  auto field = [&](size_t at, Bytes* value) {
    // The 8-byte field descriptor itself must fit. The maximum-length word at at + 2 is ignored.
    if (at + 8 > size) return false;
    const size_t len = Get16(data + at), offset = Get32(data + at + 4);
    // An empty field is accepted whatever its offset says.
    if (len == 0) return true;
    // Written to avoid overflow in offset + len. For example, with size 100, offset 90 and len 12,
    // 12 > 10 refuses the message.
    if (offset > size || len > size - offset) return false;
    value->assign(data + offset, data + offset + len);
    return true;
  };
  if (!field(12, &out->targetName)) return false;
  out->flags = Get32(data + 20);
  memcpy(out->serverChallenge, data + 24, 8);
  // The target-info field is only read when the message reaches its descriptor at 40..47. A
  // shorter message decodes with empty targetInfo.
  if (size >= 48 && !field(40, &out->targetInfo)) return false;
  // AV pairs: id, length, value; the list ends with MsvAvEOL inside the field.
  const Bytes& info = out->targetInfo;
  // Empty target info needs no MsvAvEOL. A non-empty one must contain it.
  if (info.empty()) return true;
  size_t at = 0;
  for (;;) {
    // `at` never passes info.size(), because each step checks len against what remains, so this
    // subtraction cannot wrap. A list that runs out before MsvAvEOL is refused here.
    if (info.size() - at < 4) return false;
    const uint16_t id = Get16(&info[at]), len = Get16(&info[at + 2]);
    at += 4;
    if (len > info.size() - at) return false;
    // The loop stops at the first MsvAvEOL. Bytes after it stay in targetInfo unchecked and are
    // echoed back in the blob.
    if (id == kAvEol) break;
    // A timestamp pair of any length other than 8 is skipped like an unknown pair.
    if (id == kAvTimestamp && len == 8) {
      out->hasTimestamp = true;
      out->timestamp = static_cast<uint64_t>(Get32(&info[at])) | static_cast<uint64_t>(Get32(&info[at + 4])) << 32;
    }
    at += len;
  }
  return true;
}

// The result is 32 bytes: signature, type 1 at 8, flags at 12, then two 8-byte field descriptors
// with zero lengths.
Bytes NegotiateMessage(uint32_t flags) {
  Bytes m(32, 0);
  memcpy(m.data(), kSignature, 8);
  Put32(m, 8, 1);
  Put32(m, 12, flags);
  // Domain and workstation fields empty, their offsets at the end of the message.
  Put32(m, 20, 32);
  // Both offsets are 32, the message size, so a reader finds the empty fields right at the end.
  Put32(m, 28, 32);
  return m;
}

V2Response ComputeV2(const uint8_t responseKeyNt[16], const uint8_t serverChallenge[8],
                     const uint8_t clientChallenge[8], uint64_t time, const Bytes& targetInfo, bool zeroLm) {
  V2Response r;
  // The client's blob: 1, 1, six zero bytes, time, client challenge, four zero bytes, the server's
  // AV pairs, four zero bytes. NTProofStr is HMAC-MD5 over the server challenge and the blob.
  Bytes blob(28, 0);
  blob[0] = 1;
  blob[1] = 1;
  for (int i = 0; i < 8; ++i) blob[8 + i] = static_cast<uint8_t>(time >> (8 * i));
  memcpy(&blob[16], clientChallenge, 8);
  blob.insert(blob.end(), targetInfo.begin(), targetInfo.end());
  blob.insert(blob.end(), 4, 0);
  Bytes input(serverChallenge, serverChallenge + 8);
  input.insert(input.end(), blob.begin(), blob.end());
  uint8_t proof[16];
  HmacMd5(responseKeyNt, 16, input.data(), input.size(), proof);
  r.nt.assign(proof, proof + 16);
  r.nt.insert(r.nt.end(), blob.begin(), blob.end());
  // The session base key is HMAC-MD5 of the 16-byte NTProofStr under the same response key.
  HmacMd5(responseKeyNt, 16, proof, 16, r.sessionBaseKey);
  if (zeroLm) {
    r.lm.assign(24, 0);
  } else {
    // The LMv2 response is HMAC-MD5 over server challenge then client challenge, followed by the
    // client challenge: 16 + 8 = 24 bytes, the same size as the zero form.
    uint8_t both[16];
    memcpy(both, serverChallenge, 8);
    memcpy(both + 8, clientChallenge, 8);
    uint8_t lm[16];
    HmacMd5(responseKeyNt, 16, both, 16, lm);
    r.lm.assign(lm, lm + 16);
    r.lm.insert(r.lm.end(), clientChallenge, clientChallenge + 8);
  }
  return r;
}

Bytes AuthenticateMessage(uint32_t flags, const Bytes& lm, const Bytes& nt, const std::u16string& domain,
                          const std::u16string& user, const std::u16string& workstation) {
  // The sixth field is the exchanged session key, always sent empty.
  const Bytes fields[6] = {lm, nt, Text(flags, domain), Text(flags, user), Text(flags, workstation), Bytes()};
  Bytes m(64, 0);
  memcpy(m.data(), kSignature, 8);
  Put32(m, 8, 3);
  // The payload follows the 64-byte header in field order. With a 24-byte LM response, LM sits at
  // 64 and NT at 88, and each descriptor's length and maximum length are equal.
  size_t offset = 64;
  for (int i = 0; i < 6; ++i) {
    Put16(m, 12 + 8 * i, static_cast<uint16_t>(fields[i].size()));
    Put16(m, 14 + 8 * i, static_cast<uint16_t>(fields[i].size()));
    Put32(m, 16 + 8 * i, static_cast<uint32_t>(offset));
    offset += fields[i].size();
  }
  // The flags sit after the six descriptors, at 60..63.
  Put32(m, 60, flags);
  for (const Bytes& f : fields) m.insert(m.end(), f.begin(), f.end());
  return m;
}

}  // namespace ntlm

namespace security {

namespace {

// Holds only what the NTLMv2 response needs; the password is never kept. A context shares this
// object through shared_ptr, so freeing the credential handle does not end a context already built
// on it.
struct NtlmCredential {
  std::u16string user;
  std::u16string domain;
  uint8_t responseKey[16] = {};
  ~NtlmCredential() { OPENSSL_cleanse(responseKey, sizeof(responseKey)); }
};

// `authenticated` is set once AUTHENTICATE has been written and makes any further leg fail.
struct NtlmContext {
  std::shared_ptr<NtlmCredential> credential;
  bool authenticated = false;
  uint8_t sessionBaseKey[16] = {};
  ~NtlmContext() { OPENSSL_cleanse(sessionBaseKey, sizeof(sessionBaseKey)); }
};

// Both tables are allocated on first use and never deleted, so they are not destroyed at exit.
HandleTable<NtlmCredential>& Credentials() {
  static auto* table = new HandleTable<NtlmCredential>;
  return *table;
}
HandleTable<NtlmContext>& Contexts() {
  static auto* table = new HandleTable<NtlmContext>;
  return *table;
}

// Handles carry the table handle in dwLower; `h` must not be null.
HANDLE AsHandle(PSecHandle h) { return reinterpret_cast<HANDLE>(h->dwLower); }

// `length` counts UTF-16 units, not bytes. A null text gives an empty string whatever its length.
std::u16string IdentityText(const USHORT* text, ULONG length) {
  return text ? std::u16string(reinterpret_cast<const char16_t*>(text), length) : std::u16string();
}

std::u16string Workstation() {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so `name` stays terminated even if the host
  // name is cut short.
  if (gethostname(name, sizeof(name) - 1) != 0) return std::u16string();
  std::string s(name);
  // Keeps the part before the first dot and upper-cases ASCII letters, so "host.lan" becomes
  // "HOST". A failed gethostname sends an empty workstation.
  s = s.substr(0, s.find('.'));
  std::u16string w = Utf8ToUtf16(s.c_str());
  for (auto& c : w) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  return w;
}

// FILETIME now: 100 ns since 1601.
uint64_t FileTimeNow() {
  using namespace std::chrono;
  const uint64_t unix100ns =
      static_cast<uint64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100);
  // The constant is the offset from 1601 to the Unix epoch in 100 ns units.
  return unix100ns + 116444736000000000ull;
}

}  // namespace

SECURITY_STATUS NtlmAcquireCredentials(const SEC_WINNT_AUTH_IDENTITY_W* identity, PCredHandle handle) {
  if (!identity) return SEC_E_NO_CREDENTIALS;
  // Only Unicode identities are taken. An identity with all texts empty is accepted and hashed as
  // empty user, domain and password.
  if (identity->Flags != SEC_WINNT_AUTH_IDENTITY_UNICODE) return SEC_E_UNKNOWN_CREDENTIALS;
  auto cred = std::make_shared<NtlmCredential>();
  cred->user = IdentityText(identity->User, identity->UserLength);
  cred->domain = IdentityText(identity->Domain, identity->DomainLength);
  std::u16string password = IdentityText(identity->Password, identity->PasswordLength);
  ntlm::NtOwfV2(password, cred->user, cred->domain, cred->responseKey);
  // The local copy is wiped before it goes out of scope; the caller's password buffer is left as
  // it was.
  if (!password.empty()) OPENSSL_cleanse(&password[0], password.size() * sizeof(char16_t));
  HANDLE h = Credentials().Add(cred);
  if (!h) return SEC_E_INSUFFICIENT_MEMORY;
  handle->dwLower = reinterpret_cast<ULONG_PTR>(h);
  // dwUpper tags the handle with the package.
  handle->dwUpper = kNtlmPackage;
  return SEC_E_OK;
}

SECURITY_STATUS NtlmFreeCredentials(PCredHandle handle) {
  if (!Credentials().Remove(AsHandle(handle))) return SEC_E_INVALID_HANDLE;
  return SEC_E_OK;
}

SECURITY_STATUS NtlmInitializeContext(PCredHandle cred, PCtxtHandle context, ULONG req, PSecBufferDesc input,
                                      PCtxtHandle newContext, PSecBufferDesc output, ULONG* attrs) {
  // A null context means the first leg. Any non-null context is looked up and treated as the
  // answer to a CHALLENGE.
  if (!context) {
    // First leg: NEGOTIATE.
    std::shared_ptr<NtlmCredential> credential = cred ? Credentials().Find(AsHandle(cred)) : nullptr;
    if (!credential || !newContext) return SEC_E_INVALID_HANDLE;
    const ntlm::Bytes m = ntlm::NegotiateMessage(ntlm::kClientFlags);
    // The context is created only after the token has been written, so a failed output, such as a
    // buffer too small, leaves no context behind.
    if (SECURITY_STATUS s = PutToken(output, req, m.data(), m.size(), attrs)) return s;
    auto ctx = std::make_shared<NtlmContext>();
    ctx->credential = credential;
    HANDLE h = Contexts().Add(ctx);
    newContext->dwLower = reinterpret_cast<ULONG_PTR>(h);
    newContext->dwUpper = kNtlmPackage;
    return SEC_I_CONTINUE_NEEDED;
  }
  std::shared_ptr<NtlmContext> ctx = Contexts().Find(AsHandle(context));
  if (!ctx) return SEC_E_INVALID_HANDLE;
  // A context answers one CHALLENGE only; a third call fails here without touching the output.
  if (ctx->authenticated) return SEC_E_OUT_OF_SEQUENCE;
  PSecBuffer token = FindBuffer(input, SECBUFFER_TOKEN);
  if (!token || !token->pvBuffer) return SEC_E_INVALID_TOKEN;
  ntlm::Challenge challenge;
  if (!ntlm::DecodeChallenge(static_cast<const uint8_t*>(token->pvBuffer), token->cbBuffer, &challenge))
    return SEC_E_INVALID_TOKEN;
  // The AUTHENTICATE flags are what both sides offered. If the server dropped Unicode, OEM is
  // added and Text sends the strings as UTF-8.
  const uint32_t flags = (challenge.flags & ntlm::kClientFlags) |
                         (challenge.flags & ntlm::kNegotiateUnicode ? 0 : ntlm::kNegotiateOem);
  uint8_t clientChallenge[8];
  if (RAND_bytes(clientChallenge, sizeof(clientChallenge)) != 1) return SEC_E_INTERNAL_ERROR;
  // With a server timestamp, the blob uses the server's time and the LM response is zeroed.
  // Otherwise local time is used and LMv2 is computed.
  ntlm::V2Response r = ntlm::ComputeV2(ctx->credential->responseKey, challenge.serverChallenge, clientChallenge,
                                       challenge.hasTimestamp ? challenge.timestamp : FileTimeNow(),
                                       challenge.targetInfo, challenge.hasTimestamp);
  // The session key moves into the context, which wipes it on destruction, and the copy in `r` is
  // wiped at once.
  memcpy(ctx->sessionBaseKey, r.sessionBaseKey, 16);
  OPENSSL_cleanse(r.sessionBaseKey, 16);
  const ntlm::Bytes m = ntlm::AuthenticateMessage(flags, r.lm, r.nt, ctx->credential->domain, ctx->credential->user,
                                                  Workstation());
  if (SECURITY_STATUS s = PutToken(output, req, m.data(), m.size(), attrs)) return s;
  // This is set only once the token has been written. After a failed write the context can still
  // take the CHALLENGE again.
  ctx->authenticated = true;
  // When the caller passes the same handle for input and output, nothing needs copying.
  if (newContext && newContext != context) *newContext = *context;
  return SEC_E_OK;
}

SECURITY_STATUS NtlmDeleteContext(PCtxtHandle context) {
  if (!Contexts().Remove(AsHandle(context))) return SEC_E_INVALID_HANDLE;
  return SEC_E_OK;
}

SECURITY_STATUS NtlmCompleteAuthToken(PCtxtHandle context) {
  // Only checks that the context exists; no token is changed.
  return Contexts().Find(AsHandle(context)) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS NtlmQueryContextAttributes(PCtxtHandle context, ULONG attribute, void* buffer) {
  if (!Contexts().Find(AsHandle(context))) return SEC_E_INVALID_HANDLE;
  // Only SECPKG_ATTR_SIZES is answered, and `buffer` must point to a SecPkgContext_Sizes.
  if (attribute != SECPKG_ATTR_SIZES) return SEC_E_UNSUPPORTED_FUNCTION;
  auto* sizes = static_cast<SecPkgContext_Sizes*>(buffer);
  sizes->cbMaxToken = kNtlmMaxToken;
  sizes->cbMaxSignature = 16;
  sizes->cbBlockSize = 0;
  sizes->cbSecurityTrailer = 16;
  return SEC_E_OK;
}

}  // namespace security
}  // namespace vemto_platform
