/*
 * Signs ELF programs and PE images with an Authenticode-style PKCS #7 SignedData message built by
 * hand in DER, and loads, creates and installs the keys and certificates this takes. SignFile
 * reads the whole file and lets ReadSignedFileLayout tell its kind. It then hands the file to
 * SignPe or SignElf, which each build their content and signed attributes and pass them to
 * SignedData. SignedData signs the attributes, can add a counter-signature over that signature,
 * and gathers the certificates. Replace then swaps in the signed file. LoadSigningIdentity and
 * MakeCertificate produce the SigningIdentity keys and certificates that SignFile takes.
 */
#include "platform/code_signing.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/crypto/der.h"
#include "platform/errors.h"
#include "platform/scoped_fd.h"
#include "platform/crypto/signed_file.h"
#include "platform/wincrypt.h"
#include "platform/wintrust.h"

namespace vemto_platform {

namespace {

// The outer ContentInfo type of every message, and the content type that ELF signatures and
// counter-signatures carry.
const char kOidSignedData[] = "1.2.840.113549.1.7.2";
const char kOidData[] = "1.2.840.113549.1.7.1";

// Copies a Bytes buffer byte for byte into a std::string, the form the DER helpers take.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// DER of an X.509 name for the SignerInfo's issuer and serial; i2d allocates the buffer itself,
// and on failure the result is empty.
std::string NameDer(const X509_NAME* name) {
  unsigned char* p = nullptr;
  int n = i2d_X509_NAME(name, &p);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(p), static_cast<size_t>(n)) : std::string();
  OPENSSL_free(p);
  return out;
}

// Same pattern for the certificate's serial number as a DER INTEGER.
std::string SerialDer(X509* cert) {
  unsigned char* p = nullptr;
  int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &p);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(p), static_cast<size_t>(n)) : std::string();
  OPENSSL_free(p);
  return out;
}

// Digest identifiers and the RSA key identifier carry an explicit NULL parameter; the EC signature
// identifiers carry none.
std::string AlgorithmId(const std::string& oid, bool nullParams) {
  return der::Sequence(nullParams ? std::vector<std::string>{der::Oid(oid), der::Null()}
                                  : std::vector<std::string>{der::Oid(oid)});
}

// An Attribute: its OID followed by a SET OF its values.
std::string Attribute(const std::string& oid, const std::vector<std::string>& values) {
  return der::Sequence({der::Oid(oid), der::SetOf(values)});
}

// A SET OF under an implicit context tag ([0] or [1]).
std::string ImplicitSet(uint8_t tag, const std::vector<std::string>& items) {
  // Only the first (tag) byte is overwritten; length and content stay as they are, so nothing
  // needs re-encoding.
  std::string set = der::SetOf(items);
  set[0] = static_cast<char>(tag);
  return set;
}

// One-shot digest; an empty string comes back when EVP_Digest fails.
std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &n, md, nullptr)) return std::string();
  return std::string(reinterpret_cast<char*>(out), n);
}

// EC keys get an identifier chosen by digest, with the default branch covering sha256 and any
// digest not listed; every other key type gets the RSA identifier with NULL parameters.
std::string SignatureAlgorithm(EVP_PKEY* key, const EVP_MD* md) {
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    switch (EVP_MD_get_type(md)) {
      case NID_sha1:
        return AlgorithmId("1.2.840.10045.4.1", false);
      case NID_sha384:
        return AlgorithmId("1.2.840.10045.4.3.3", false);
      case NID_sha512:
        return AlgorithmId("1.2.840.10045.4.3.4", false);
      default:
        return AlgorithmId("1.2.840.10045.4.3.2", false);
    }
  }
  return AlgorithmId("1.2.840.113549.1.1.1", true);
}

// Two calls to EVP_DigestSign: the first, with a null buffer, only reports the largest size. The
// second writes the signature and sets n to its real length, so the second resize trims any slack,
// as ECDSA signatures can be shorter than the maximum.
bool Sign(EVP_PKEY* key, const EVP_MD* md, const std::string& data, std::string* signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return false;
  signature->resize(n);
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&(*signature)[0]), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return false;
  signature->resize(n);
  return true;
}

// A SignerInfo (version 1, named by issuer and serial number) with its signature value.
std::string AssembleSignerInfo(X509* cert, EVP_PKEY* key, const EVP_MD* md, const std::vector<std::string>& signedAttrs,
                               const std::string& signature, const std::vector<std::string>& unsignedAttrs) {
  // Field order follows SignerInfo: version, issuer and serial, digest algorithm, signed
  // attributes as [0], signature algorithm, signature value, then unsigned attributes as [1] only
  // when there are any.
  std::vector<std::string> fields = {
      der::SmallInteger(1),
      der::Sequence({NameDer(X509_get_issuer_name(cert)), SerialDer(cert)}),
      AlgorithmId(DigestOid(md), true),
      ImplicitSet(der::ContextCons(0), signedAttrs),
      SignatureAlgorithm(key, md),
      der::OctetString(signature),
  };
  if (!unsignedAttrs.empty()) fields.push_back(ImplicitSet(der::ContextCons(1), unsignedAttrs));
  return der::Sequence(fields);
}

// Signs the signed attributes (as a DER SET) and assembles the SignerInfo.
bool SignerInfo(X509* cert, EVP_PKEY* key, const EVP_MD* md, const std::vector<std::string>& signedAttrs,
                std::string* out, std::string* signature) {
  // The signature covers the attributes under the SET OF tag while the SignerInfo stores them
  // under [0]; both share the same content bytes, which is why ImplicitSet changes just the tag.
  if (!Sign(key, md, der::SetOf(signedAttrs), signature)) return false;
  *out = AssembleSignerInfo(cert, key, md, signedAttrs, *signature, {});
  return true;
}

// Program name under [0] and more-info link under [1], each left out when its option is empty.
std::string OpusInfo(const SignOptions& o) {
  std::vector<std::string> fields;
  if (!o.programName.empty()) {
    std::string bmp = der::BmpString(o.programName);
    bmp[0] = static_cast<char>(der::ContextPrim(0));  // SpcString: unicode [0] IMPLICIT BMPString
    fields.push_back(der::Tlv(der::ContextCons(0), bmp));
  }
  if (!o.moreInfoUrl.empty())  // SpcLink: url [0] IMPLICIT IA5String
    fields.push_back(der::Tlv(der::ContextCons(1), der::Tlv(der::ContextPrim(0), o.moreInfoUrl)));
  return der::Sequence(fields);
}

// A negative time means now; for example -1 becomes the current time().
int64_t TimeOr(int64_t t) { return t >= 0 ? t : static_cast<int64_t>(time(nullptr)); }

// The certificate as DER in a std::string; empty if ToDer fails.
std::string CertDer(X509* cert) {
  std::vector<uint8_t> d = ToDer(cert);
  return std::string(d.begin(), d.end());
}

// The whole SignedData message for the given content and signed attributes.
std::string SignedData(const SigningIdentity& id, const SignOptions& o, const EVP_MD* md,
                       const std::string& encapContentInfo, std::vector<std::string> signedAttrs,
                       std::string* error) {
  // signedAttrs is taken by value, so the opus info attribute is added to this message's copy
  // only.
  if (!o.programName.empty() || !o.moreInfoUrl.empty()) signedAttrs.push_back(Attribute(SPC_SP_OPUS_INFO_OBJID, {OpusInfo(o)}));
  std::vector<std::string> certs = {CertDer(id.cert.get())};
  for (const auto& c : id.chain) certs.push_back(CertDer(c.get()));

  // The counter-signature covers the signer's signature, so the signer signs first; the
  // unsigned attributes are outside what it signs and join it afterwards.
  std::string signerInfo, signature;
  std::vector<std::string> unsignedAttrs;
  // Each extra unsigned attribute holds one value, and these come before the counter-signature in
  // the list.
  for (const auto& a : o.extraUnsignedAttributes) unsignedAttrs.push_back(Attribute(a.first, {a.second}));
  if (!SignerInfo(id.cert.get(), id.key.get(), md, signedAttrs, &signerInfo, &signature)) {
    *error = "signing failed";
    return std::string();
  }
  // The time stamp signs three attributes, and its message digest is taken over the signer's raw
  // signature bytes, not over the content.
  if (o.counterSigner) {
    const SigningIdentity& ts = *o.counterSigner;
    std::string counter, counterSignature;
    // Authenticode time stamps carry the content type "data", and verifiers expect it.
    std::vector<std::string> attrs = {
        Attribute(szOID_RSA_contentType, {der::Oid(kOidData)}),
        Attribute(szOID_RSA_signingTime, {der::Time(TimeOr(o.counterSigningTime))}),
        Attribute(szOID_RSA_messageDigest, {der::OctetString(Digest(md, signature))}),
    };
    // The counter-signer signs with the same digest as the main signer.
    if (!SignerInfo(ts.cert.get(), ts.key.get(), md, attrs, &counter, &counterSignature)) {
      *error = "counter-signing failed";
      return std::string();
    }
    unsignedAttrs.push_back(Attribute(szOID_RSA_counterSign, {counter}));
    // The counter-signer's certificate and chain join the certificate set only when asked for.
    if (o.includeCounterSignerCert) {
      certs.push_back(CertDer(ts.cert.get()));
      for (const auto& c : ts.chain) certs.push_back(CertDer(c.get()));
    }
  }
  // With unsigned attributes the SignerInfo is assembled again around the signature already made,
  // without signing anew.
  if (!unsignedAttrs.empty())
    signerInfo = AssembleSignerInfo(id.cert.get(), id.key.get(), md, signedAttrs, signature, unsignedAttrs);
  // Sorting the DER strings and dropping neighbours that are equal leaves each certificate once,
  // for example when the counter-signer shares a chain certificate with the signer.
  std::sort(certs.begin(), certs.end());
  certs.erase(std::unique(certs.begin(), certs.end()), certs.end());
  // SignedData version 1 holds the digest algorithms, the encapsulated content, the certificates
  // as [0] and the single SignerInfo; the return wraps it in a ContentInfo with the content under
  // an explicit [0].
  std::string signedData = der::Sequence({
      der::SmallInteger(1),
      der::SetOf({AlgorithmId(DigestOid(md), true)}),
      encapContentInfo,
      ImplicitSet(der::ContextCons(0), certs),
      der::SetOf({signerInfo}),
  });
  return der::Sequence({der::Oid(kOidSignedData), der::Tlv(der::ContextCons(0), signedData)});
}

// Writes v little-endian over four existing bytes starting at at; the string must already be long
// enough.
void PutU32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Four bytes, little-endian: for example 1 gives 01 00 00 00.
std::string U32(uint32_t v) {
  std::string s(4, '\0');
  PutU32(&s, 0, v);
  return s;
}

// Adds the image as little-endian 16-bit words, folding each carry back into the low 16 bits, then
// adds the file length. For example, bytes 01 00 FF FF with the field elsewhere: 1, then 1 +
// 0xFFFF = 0x10000 folds to 1, and adding the length 4 gives 5. An odd last byte counts as a word
// on its own.
uint32_t PeChecksum(const std::string& image, size_t checksumOffset) {
  uint64_t sum = 0;
  const size_t n = image.size();
  for (size_t i = 0; i < n; i += 2) {
    uint32_t word = static_cast<uint8_t>(image[i]);
    if (i + 1 < n) word |= static_cast<uint32_t>(static_cast<uint8_t>(image[i + 1])) << 8;
    if (i >= checksumOffset && i < checksumOffset + 4) word = 0;  // the field itself counts as zero
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + n);
}

std::string SignPe(std::string image, const SigningIdentity& id, const SignOptions& o, const EVP_MD* md,
                   std::string* error) {
  MemorySource source(reinterpret_cast<const uint8_t*>(image.data()), image.size());
  PeLayout pe;
  // An odd checksum offset is refused because PeChecksum zeroes the field only at even word
  // positions.
  if (!ReadPeLayout(source, &pe) || pe.checksumOffset % 2) {
    *error = "not a PE image";
    return std::string();
  }
  // Everything from the old certificate table on is cut off, so that table has to sit at the end
  // of the file.
  if (pe.certTableOffset) {  // drop the old signature
    if (pe.certTableOffset > image.size()) {
      *error = "the certificate table lies outside the file";
      return std::string();
    }
    image.resize(pe.certTableOffset);
  }
  // Address and size of the security directory are cleared here; both are set again once the new
  // table's place is known.
  PutU32(&image, pe.securityDirOffset, 0);
  PutU32(&image, pe.securityDirOffset + 4, 0);
  // Zero padding to a multiple of eight comes before digesting, so the pad is covered by the
  // digest and the table starts aligned; for example 1001 bytes become 1008.
  image.resize((image.size() + 7) / 8 * 8, '\0');

  MemorySource padded(reinterpret_cast<const uint8_t*>(image.data()), image.size());
  // The three ranges leave out the four-byte checksum and the eight-byte security directory entry;
  // the middle length assumes that entry lies after the checksum field.
  const uint64_t afterDir = pe.securityDirOffset + 8;
  Bytes digest;
  if (!DigestRanges(padded,
                    {{0, pe.checksumOffset},
                     {pe.checksumOffset + 4, pe.securityDirOffset - pe.checksumOffset - 4},
                     {afterDir, image.size() - afterDir}},
                    md, &digest)) {
    *error = "digest failed";
    return std::string();
  }
  // The file link holds this text as a [0] BMPString under [2], next to an empty flags bit string.
  std::string obsolete = der::BmpString(u"<<<Obsolete>>>");
  obsolete[0] = static_cast<char>(der::ContextPrim(0));
  std::string peImageData = der::Sequence({der::Tlv(der::kBitString, std::string(1, '\0')),
                                           der::Tlv(der::ContextCons(0), der::Tlv(der::ContextCons(2), obsolete))});
  // The data type with its value, then the digest algorithm with the image digest.
  std::string indirect = der::Sequence({
      der::Sequence({der::Oid(SPC_PE_IMAGE_DATA_OBJID), peImageData}),
      der::Sequence({AlgorithmId(DigestOid(md), true), der::OctetString(Str(digest))}),
  });
  // The messageDigest attribute covers only the content octets of this SEQUENCE, without its tag
  // and length, so the reader steps past its header.
  der::Reader r(reinterpret_cast<const uint8_t*>(indirect.data()), indirect.size());
  der::Element e;
  r.Next(&e);
  const std::string indirectContent(reinterpret_cast<const char*>(e.value), e.length);
  std::string message = SignedData(
      id, o, md, der::Sequence({der::Oid(SPC_INDIRECT_DATA_OBJID), der::Tlv(der::ContextCons(0), indirect)}),
      {Attribute(szOID_RSA_contentType, {der::Oid(SPC_INDIRECT_DATA_OBJID)}),
       Attribute(szOID_RSA_messageDigest, {der::OctetString(Digest(md, indirectContent))}),
       Attribute(SPC_STATEMENT_TYPE_OBJID, {der::Sequence({der::Oid(SPC_INDIVIDUAL_SP_KEY_PURPOSE_OBJID)})})},
      error);
  if (message.empty()) return std::string();

  std::string table = U32(0) + std::string("\x00\x02\x02\x00", 4) + message;  // revision 2.0, PKCS signed data
  // The table's length includes its padding, and its first four bytes are then set to that length.
  table.resize((table.size() + 7) / 8 * 8, '\0');
  PutU32(&table, 0, static_cast<uint32_t>(table.size()));
  // The directory points at the table, which starts at the padded end of the image.
  PutU32(&image, pe.securityDirOffset, static_cast<uint32_t>(image.size()));
  PutU32(&image, pe.securityDirOffset + 4, static_cast<uint32_t>(table.size()));
  image += table;
  // The checksum is computed last, over the final file with the table, counting its own field as
  // zero.
  PutU32(&image, pe.checksumOffset, PeChecksum(image, pe.checksumOffset));
  return image;
}

std::string SignElf(const std::string& file, size_t contentEnd, const SigningIdentity& id, const SignOptions& o,
                    const EVP_MD* md, std::string* error) {
  // The signed content is the file up to contentEnd; the message, its size, the version and the
  // magic follow as a trailer, with both numbers little-endian.
  std::string content = file.substr(0, contentEnd);
  // The encapsulated data content is empty, so the file bytes are bound only through the
  // messageDigest attribute.
  std::string message =
      SignedData(id, o, md, der::Sequence({der::Oid(kOidData)}),
                 {Attribute(szOID_RSA_contentType, {der::Oid(kOidData)}),
                  Attribute(szOID_RSA_signingTime, {der::Time(TimeOr(o.signingTime))}),
                  Attribute(szOID_RSA_messageDigest, {der::OctetString(Digest(md, content))})},
                 error);
  if (message.empty()) return std::string();
  return content + message + U32(static_cast<uint32_t>(message.size())) + U32(kElfSignatureVersion) +
         std::string(kElfSignatureMagic, sizeof kElfSignatureMagic);
}

// Callers judge success by error, not by the result, since an empty file also reads as an empty
// string.
std::string ReadWhole(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return std::string();
  }
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file with new contents, keeping its mode, through a new file in its folder.
std::string Replace(const std::string& path, const std::string& contents) {
  // The mode is taken from the old file before anything is written.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "cannot stat " + path + ": " + strerror(errno);
  // The temporary file sits in the same folder so that rename replaces the file in one step on the
  // same file system.
  std::string tmp = path + ".signing-XXXXXX";
  ScopedFd fd(mkstemp(&tmp[0]));
  if (!fd) return "cannot create " + tmp + ": " + strerror(errno);
  size_t done = 0;
  while (done < contents.size()) {
    // Partial writes continue from done; a result of zero or less ends the loop, and the size
    // check below then reports it.
    ssize_t n = RetryOnEintr([&] { return write(fd.get(), contents.data() + done, contents.size() - done); });
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Only the permission bits are copied, and fsync runs before rename so the new contents are on
  // disk when they take the old name.
  bool ok = done == contents.size() && fchmod(fd.get(), st.st_mode & 07777) == 0 && fsync(fd.get()) == 0;
  // Close runs before ok is tested, so the descriptor is closed even when an earlier step failed.
  ok = fd.Close() == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink can change it, and the temporary file is removed on each
    // failure.
    std::string why = strerror(errno);
    unlink(tmp.c_str());
    return "cannot write " + path + ": " + why;
  }
  return std::string();
}

// Only these four lowercase names are accepted; anything else makes SignFile refuse.
const EVP_MD* DigestByName(const std::string& name) {
  if (name == "sha1") return EVP_sha1();
  if (name == "sha256") return EVP_sha256();
  if (name == "sha384") return EVP_sha384();
  if (name == "sha512") return EVP_sha512();
  return nullptr;
}

// Reports the oldest queued OpenSSL error as a suffix, or nothing when the queue is empty.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return e ? std::string(": ") + buf : std::string();
}

// Without an issuer the context uses the certificate itself, as for self-signed ones;
// X509V3_EXT_conf_nid parses value texts such as critical,CA:TRUE.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

KeyRef WrapKey(EVP_PKEY* key) { return KeyRef(key, EVP_PKEY_free); }
CertRef WrapCert(X509* cert) { return CertRef(cert, X509_free); }

// The key is matched against the certificate before the file is read, so a mismatched identity
// leaves the file untouched.
std::string SignFile(const std::string& path, const SigningIdentity& identity, const SignOptions& options) {
  if (!identity.key || !identity.cert) return "no signing key or certificate";
  if (X509_check_private_key(identity.cert.get(), identity.key.get()) != 1)
    return "the key does not belong to the certificate";
  const EVP_MD* md = DigestByName(options.digest);
  if (!md) return "unknown digest " + options.digest;
  std::string error;
  std::string file = ReadWhole(path, &error);
  if (!error.empty()) return error;
  MemorySource source(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  SignedFileLayout layout;
  DWORD err = ReadSignedFileLayout(source, &layout);
  std::string signedFile;
  // A damaged ELF trailer is refused, while for PE the layout error is ignored and SignPe reads
  // the layout again itself.
  if (layout.kind == SignedFileKind::kElf) {
    if (err) return path + ": its signature trailer is damaged";
    // The content to sign ends where the first digested range ends.
    signedFile = SignElf(file, static_cast<size_t>(layout.digested[0].length), identity, options, md, &error);
  } else if (layout.kind == SignedFileKind::kPe) {
    signedFile = SignPe(file, identity, options, md, &error);
  } else {
    return path + ": neither an ELF program nor a PE image";
  }
  if (signedFile.empty()) return path + ": " + error;
  // On success Replace returns an empty string, which becomes SignFile's result.
  return Replace(path, signedFile);
}

std::string LoadCertificates(const std::string& path, std::vector<CertRef>* out) {
  std::string error;
  std::string data = ReadWhole(path, &error);
  if (!error.empty()) return error;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
  // Certificates are appended to out; success means at least one came from this file.
  size_t before = out->size();
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out->push_back(WrapCert(x));
  // The PEM loop stops on a failing read that leaves an error queued; clearing it lets
  // OpenSslError report the DER failure instead.
  ERR_clear_error();
  // DER is tried only when the file held no PEM certificate, and it yields at most one
  // certificate.
  if (out->size() == before) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(data.size()))) out->push_back(WrapCert(x));
  }
  return out->size() > before ? std::string() : path + ": no certificate" + OpenSslError();
}

std::string LoadSigningIdentity(const std::string& keyPath, const std::string& certPath,
                                const std::vector<std::string>& chainPaths, SigningIdentity* out) {
  std::string error;
  std::string keyPem = ReadWhole(keyPath, &error);
  if (!error.empty()) return error;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  // The PEM text is wiped right after parsing, whether or not a key was found.
  OPENSSL_cleanse(&keyPem[0], keyPem.size());
  if (!key) return keyPath + ": no private key" + OpenSslError();
  out->key = WrapKey(key);
  std::vector<CertRef> certs;
  if (!(error = LoadCertificates(certPath, &certs)).empty()) return error;
  // certs has at least one entry because LoadCertificates succeeded; the first is the signing
  // certificate, the rest start the chain, and each chainPaths file is appended in order.
  out->cert = certs[0];
  out->chain.assign(certs.begin() + 1, certs.end());
  for (const auto& p : chainPaths)
    if (!(error = LoadCertificates(p, &out->chain)).empty()) return error;
  // The key check comes last, so out can be partly filled when it fails.
  if (X509_check_private_key(out->cert.get(), out->key.get()) != 1)
    return keyPath + " is not the key of " + certPath;
  return std::string();
}

// A failed generation gives a null KeyRef.
KeyRef GenerateRsaKey(int bits) { return WrapKey(EVP_RSA_gen(static_cast<unsigned>(bits))); }

KeyRef GenerateEcKey() { return WrapKey(EVP_EC_gen("P-256")); }

// Without issuerCert the certificate is self-issued: its own subject becomes the issuer and no
// authority key identifier is added. issuerKey must still be given, since it is the key that
// signs.
CertRef MakeCertificate(const CertificateSpec& spec, EVP_PKEY* subjectKey, X509* issuerCert, EVP_PKEY* issuerKey) {
  CertRef cert = WrapCert(X509_new());
  X509* x = cert.get();
  std::vector<uint8_t> serial = spec.serial;
  // A random 16-byte serial gets its top bit cleared, keeping the INTEGER positive, and the next
  // bit set, so the first byte is never zero and the serial keeps all 16 bytes.
  if (serial.empty()) {
    serial.resize(16);
    RAND_bytes(serial.data(), static_cast<int>(serial.size()));
    serial[0] &= 0x7F;
    serial[0] |= 0x40;
  }
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr),
                                                 BN_free);
  X509_NAME* name = X509_get_subject_name(x);
  if (!spec.organization.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.organization.c_str()),
                               -1, -1, 0);
  // When an organization is given, O comes before CN in the subject.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.commonName.c_str()),
                             -1, -1, 0);
  // Version value 2 means X.509 v3. The steps stop at the first failure. The public key is set
  // before the subject key identifier, which hashes it, and keyid:always needs the issuer's
  // subject key identifier.
  bool ok = X509_set_version(x, 2) == 1 && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) &&
            X509_set_issuer_name(x, issuerCert ? X509_get_subject_name(issuerCert) : name) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(spec.notBefore)) &&
            ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(spec.notAfter)) &&
            X509_set_pubkey(x, subjectKey) == 1 &&
            AddExtension(x, issuerCert, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            AddExtension(x, issuerCert, NID_key_usage,
                         spec.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
            AddExtension(x, issuerCert, NID_subject_key_identifier, "hash") &&
            (!issuerCert || AddExtension(x, issuerCert, NID_authority_key_identifier, "keyid:always"));
  if (ok && !spec.extendedKeyUsages.empty()) {
    std::string list;
    // OIDs are joined with commas; two entries a and b give a,b.
    for (const auto& oid : spec.extendedKeyUsages) list += (list.empty() ? "" : ",") + oid;
    ok = AddExtension(x, issuerCert, NID_ext_key_usage, list.c_str());
  }
  if (ok && (!spec.dnsNames.empty() || !spec.ipAddresses.empty())) {
    std::string list;
    // Each entry carries its type, so one name and one address give DNS:name,IP:address.
    for (const auto& n : spec.dnsNames) list += (list.empty() ? "DNS:" : ",DNS:") + n;
    for (const auto& a : spec.ipAddresses) list += (list.empty() ? "IP:" : ",IP:") + a;
    ok = AddExtension(x, issuerCert, NID_subject_alt_name, list.c_str());
  }
  // The certificate is always signed with SHA-256; any failure returns a null CertRef rather than
  // a partial certificate.
  if (!ok || X509_sign(x, issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// Writes the PEM into a memory BIO and copies out what it holds.
std::string ToPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string KeyToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher or password is passed, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

// Empty on failure; i2d allocates p, which is freed here.
std::vector<uint8_t> ToDer(X509* cert) {
  unsigned char* p = nullptr;
  int n = i2d_X509(cert, &p);
  std::vector<uint8_t> out;
  if (n > 0) out.assign(p, p + n);
  OPENSSL_free(p);
  return out;
}

std::string InstallCertificate(DWORD location, const std::u16string& storeName, const std::string& certPath) {
  std::vector<CertRef> certs;
  std::string error = LoadCertificates(certPath, &certs);
  if (!error.empty()) return error;
  // Every certificate of the file is added, each replacing an equal one already in the store. The
  // first failure stops the loop, and the store is closed in every case once opened.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, storeName.c_str());
  if (!store) return "cannot open the certificate store (error " + std::to_string(GetLastError()) + ")";
  for (const auto& c : certs) {
    std::vector<uint8_t> d = ToDer(c.get());
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, d.data(), static_cast<DWORD>(d.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      error = "cannot add the certificate (error " + std::to_string(GetLastError()) + ")";
      break;
    }
  }
  CertCloseStore(store, 0);
  return error;
}

}  // namespace vemto_platform
