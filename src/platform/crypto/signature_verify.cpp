// Verification of a file's embedded signature: the digest of the file, the signer's signature,
// an optional time-stamp counter-signature and the signer's certificate chain, each failure
// reported as the trust provider's result.
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "platform/crypto/chain_status.h"
#include "platform/errors.h"
#include "platform/crypto/signed_file.h"
#include "platform/crypto/signed_message.h"
#include "platform/wintrust.h"

namespace vemto_platform {

namespace {

const char kOidData[] = "1.2.840.113549.1.7.1";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
typedef std::unique_ptr<X509, X509Free> X509Ptr;

std::vector<X509Ptr> DecodeCertificates(const std::vector<Bytes>& ders) {
  std::vector<X509Ptr> out;
  for (const Bytes& d : ders) {
    const unsigned char* p = d.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
    if (x) out.emplace_back(x);
  }
  return out;
}

Bytes Encoding(const X509_NAME* name) {
  unsigned char* p = nullptr;
  int n = i2d_X509_NAME(name, &p);
  Bytes out;
  if (n > 0) out.assign(p, p + n);
  OPENSSL_free(p);
  return out;
}

// The certificate named by a signer's issuer and serial number.
X509* FindSignerCertificate(const std::vector<X509Ptr>& certs, const CmsSignerInfo& si) {
  if (si.issuer.empty()) return nullptr;
  for (const auto& c : certs) {
    if (Encoding(X509_get_issuer_name(c.get())) != si.issuer) continue;
    unsigned char* p = nullptr;
    int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(c.get()), &p);
    der::Element e;
    bool same = false;
    if (n > 0) {
      der::Reader r(p, static_cast<size_t>(n));
      same = r.Next(&e) && Bytes(e.value, e.value + e.length) == si.serial;
    }
    OPENSSL_free(p);
    if (same) return c.get();
  }
  return nullptr;
}

bool SignatureFitsKey(const std::string& oid, EVP_PKEY* key) {
  static const char* const kRsa[] = {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.11",
                                     "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13"};
  static const char* const kEc[] = {"1.2.840.10045.2.1", "1.2.840.10045.4.1", "1.2.840.10045.4.3.2",
                                    "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.4"};
  const int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_RSA) {
    for (const char* o : kRsa)
      if (oid == o) return true;
  } else if (id == EVP_PKEY_EC) {
    for (const char* o : kEc)
      if (oid == o) return true;
  }
  return false;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Verifies a signer's signature over its signed attributes (as a DER SET), or, without them,
// over the given file ranges.
LONG VerifySignerSignature(const CmsSignerInfo& si, X509* cert, const EVP_MD* md, const ByteSource* file,
                           const std::vector<ByteRange>* ranges) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key || !SignatureFitsKey(si.signatureOid, key)) return NTE_BAD_ALGID;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return NTE_BAD_SIGNATURE;
  if (si.hasSignedAttrs) {
    Bytes set = si.signedAttrsDer;
    set[0] = der::kSet;
    if (EVP_DigestVerifyUpdate(ctx.get(), set.data(), set.size()) != 1) return NTE_BAD_SIGNATURE;
  } else {
    if (!file || !ranges) return static_cast<LONG>(CRYPT_E_ATTRIBUTES_MISSING);
    std::vector<uint8_t> buffer(64 * 1024);
    for (const ByteRange& r : *ranges) {
      uint64_t at = r.offset, left = r.length;
      while (left) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        if (!file->Read(at, buffer.data(), n)) return TRUST_E_NOSIGNATURE;
        if (EVP_DigestVerifyUpdate(ctx.get(), buffer.data(), n) != 1) return NTE_BAD_SIGNATURE;
        at += n;
        left -= n;
      }
    }
  }
  return EVP_DigestVerifyFinal(ctx.get(), si.signature.data(), si.signature.size()) == 1 ? 0 : NTE_BAD_SIGNATURE;
}

// The single OCTET STRING value of a signed attribute; false when absent or malformed.
bool OctetAttribute(const CmsSignerInfo& si, const char* oid, Bytes* value) {
  const CmsAttribute* a = si.FindSigned(oid);
  if (!a || a->values.size() != 1) return false;
  der::Reader r(a->values[0].data(), a->values[0].size());
  der::Element e;
  if (!r.Next(&e) || e.tag != der::kOctetString || !r.AtEnd()) return false;
  *value = e.ValueBytes();
  return true;
}

Bytes Digest(const EVP_MD* md, const uint8_t* data, size_t n) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (!EVP_Digest(data, n, out.data(), &len, md, nullptr)) return Bytes();
  out.resize(len);
  return out;
}

// Checks the signed attributes that bind the signature to its content: the message digest
// (required) and the content type (when present).
LONG CheckContentAttributes(const CmsSignerInfo& si, const Bytes& contentDigest, const std::string& contentType) {
  Bytes signedDigest;
  if (!OctetAttribute(si, szOID_RSA_messageDigest, &signedDigest)) return static_cast<LONG>(CRYPT_E_ATTRIBUTES_MISSING);
  if (signedDigest != contentDigest) return TRUST_E_BAD_DIGEST;
  if (const CmsAttribute* type = si.FindSigned(szOID_RSA_contentType)) {
    try {
      if (type->values.size() != 1) return TRUST_E_BAD_DIGEST;
      der::Cursor c(type->values[0].data(), type->values[0].size());
      if (der::OidOf(c.Expect(der::kOid)) != contentType) return TRUST_E_BAD_DIGEST;
    } catch (const der::DecodeError&) {
      return TRUST_E_BAD_DIGEST;
    }
  }
  return 0;
}

// The chain's result for a leaf certificate at a time, with the usage it must allow.
LONG CheckChain(X509* leaf, const std::vector<X509Ptr>& untrusted, const std::vector<X509Ptr>& roots, int64_t at,
                uint32_t usage) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>
      chain(sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_free(s); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!store || !chain || !ctx) return TRUST_E_FAIL;
  for (const auto& r : roots) X509_STORE_add_cert(store.get(), r.get());
  for (const auto& c : untrusted) sk_X509_push(chain.get(), c.get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain.get()) != 1) return TRUST_E_FAIL;
  ChainFaults faults;
  X509_STORE_CTX_set_app_data(ctx.get(), &faults);
  X509_STORE_CTX_set_verify_cb(ctx.get(), RecordChainFault);
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), static_cast<time_t>(at));
  if (X509_verify_cert(ctx.get()) != 1 && !faults.all) faults.all |= kFaultOther;
  // An untrusted root and an expired certificate come last: callers may tolerate them, and must
  // then never be handed one of them in place of a worse problem of the same chain.
  const uint32_t granted = X509_get_extended_key_usage(leaf);  // all bits without the extension
  if (faults.Has(kFaultSignature)) return TRUST_E_CERT_SIGNATURE;
  if (faults.Has(kFaultChaining)) return CERT_E_CHAINING;
  if (faults.Has(kFaultConstraints)) return TRUST_E_BASIC_CONSTRAINTS;
  if (!(granted & (usage | XKU_ANYEKU))) return CERT_E_WRONG_USAGE;
  if (faults.Has(kFaultOther)) return TRUST_E_FAIL;
  if (faults.Has(kFaultUntrustedRoot)) return CERT_E_UNTRUSTEDROOT;
  if (faults.Has(kFaultTime)) return CERT_E_EXPIRED;
  return 0;
}

// The signing time of a valid time-stamp counter-signature of the signer, or -1. A time stamp
// counts only when its signature verifies over the signer's signature and its certificate chains
// to a trusted root with the time-stamping usage; otherwise the present time applies, which is
// never more lenient.
int64_t CounterSignatureTime(const CmsSignerInfo& si, const std::vector<X509Ptr>& certs,
                             const std::vector<X509Ptr>& roots) {
  const CmsAttribute* attr = si.FindUnsigned(szOID_RSA_counterSign);
  if (!attr || attr->values.empty()) return -1;
  CmsSignerInfo cs;
  if (ParseSignerInfo(attr->values[0].data(), attr->values[0].size(), &cs) != 0 || !cs.hasSignedAttrs) return -1;
  const EVP_MD* md = DigestByOid(cs.digestOid);
  X509* tsa = FindSignerCertificate(certs, cs);
  Bytes signedDigest;
  if (!md || !tsa || !OctetAttribute(cs, szOID_RSA_messageDigest, &signedDigest) ||
      signedDigest != Digest(md, si.signature.data(), si.signature.size()))
    return -1;
  if (VerifySignerSignature(cs, tsa, md, nullptr, nullptr) != 0) return -1;
  const CmsAttribute* time = cs.FindSigned(szOID_RSA_signingTime);
  if (!time || time->values.size() != 1) return -1;
  der::Reader r(time->values[0].data(), time->values[0].size());
  der::Element e;
  int64_t at;
  if (!r.Next(&e) || !der::TimeToUnix(e, &at)) return -1;
  if (CheckChain(tsa, certs, roots, at, XKU_TIMESTAMP) != 0) return -1;
  return at;
}

// The digest an Authenticode signature states for the image, with its algorithm, and the
// content octets of SpcIndirectDataContent that the signed attributes' message digest covers.
LONG ReadIndirectData(const CmsSignedMessage& msg, const EVP_MD** md, Bytes* imageDigest, Bytes* signedContent) {
  if (msg.contentType != SPC_INDIRECT_DATA_OBJID || !msg.hasContent) return static_cast<LONG>(CRYPT_E_UNEXPECTED_MSG_TYPE);
  try {
    der::Cursor top(msg.content.data(), msg.content.size());
    der::Element indirect = top.Expect(der::kSequence);
    der::Cursor in(indirect);
    in.Expect(der::kSequence);  // SpcAttributeTypeAndOptionalValue
    der::Cursor digestInfo(in.Expect(der::kSequence));
    der::Cursor algorithm(digestInfo.Expect(der::kSequence));
    *md = DigestByOid(der::OidOf(algorithm.Expect(der::kOid)));
    *imageDigest = digestInfo.Expect(der::kOctetString).ValueBytes();
    *signedContent = indirect.ValueBytes();
  } catch (const der::DecodeError& e) {
    return static_cast<LONG>(Asn1Error(e.error));
  }
  return *md ? 0 : NTE_BAD_ALGID;
}

}  // namespace

LONG VerifyFileSignature(const ByteSource& file, const std::vector<Bytes>& rootDers, int64_t now) {
  SignedFileLayout layout;
  if (DWORD err = ReadSignedFileLayout(file, &layout)) return static_cast<LONG>(err);
  if (!layout.signedFile) return TRUST_E_NOSIGNATURE;
  CmsSignedMessage msg;
  if (DWORD err = ParseSignedMessage(layout.signature.data(), layout.signature.size(), &msg))
    return static_cast<LONG>(err);
  if (msg.signers.empty()) return TRUST_E_NOSIGNATURE;
  const CmsSignerInfo& si = msg.signers[0];
  std::vector<X509Ptr> certs = DecodeCertificates(msg.certificates);
  X509* signer = FindSignerCertificate(certs, si);
  if (!signer) return TRUST_E_NO_SIGNER_CERT;
  const EVP_MD* md = DigestByOid(si.digestOid);
  if (!md) return NTE_BAD_ALGID;

  Bytes contentDigest;
  if (layout.kind == SignedFileKind::kPe) {
    if (layout.trailingData) return TRUST_E_BAD_DIGEST;
    if (!si.hasSignedAttrs) return static_cast<LONG>(CRYPT_E_ATTRIBUTES_MISSING);
    const EVP_MD* imageMd = nullptr;
    Bytes stated, signedContent, actual;
    if (LONG err = ReadIndirectData(msg, &imageMd, &stated, &signedContent)) return err;
    if (!DigestRanges(file, layout.digested, imageMd, &actual)) return TRUST_E_NOSIGNATURE;
    if (actual != stated) return TRUST_E_BAD_DIGEST;
    contentDigest = Digest(md, signedContent.data(), signedContent.size());
  } else {
    if (msg.hasContent || msg.contentType != kOidData) return static_cast<LONG>(CRYPT_E_UNEXPECTED_MSG_TYPE);
    if (si.hasSignedAttrs && !DigestRanges(file, layout.digested, md, &contentDigest)) return TRUST_E_NOSIGNATURE;
  }
  if (si.hasSignedAttrs) {
    if (LONG err = CheckContentAttributes(si, contentDigest, msg.contentType)) return err;
    if (LONG err = VerifySignerSignature(si, signer, md, nullptr, nullptr)) return err;
  } else if (LONG err = VerifySignerSignature(si, signer, md, &file, &layout.digested)) {
    // Without signed attributes the signature is over the content itself: a changed file shows
    // only as a signature that does not verify.
    return err == NTE_BAD_SIGNATURE ? TRUST_E_BAD_DIGEST : err;
  }

  std::vector<X509Ptr> roots = DecodeCertificates(rootDers);
  int64_t at = CounterSignatureTime(si, certs, roots);
  return CheckChain(signer, certs, roots, at >= 0 ? at : now, XKU_CODE_SIGN);
}

}  // namespace vemto_platform
