// Certificate contexts: a CERT_CONTEXT with its decoded CERT_INFO over an OpenSSL X509, shared by
// reference count; their names, hash property and enhanced key usage.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/crypto/crypt_flat.h"
#include "platform/crypto/crypt_internal.h"
#include "platform/errors.h"
#include "platform/utf.h"

namespace vemto_platform {

namespace {

// The CERT_CONTEXT is the first member, so the PCCERT_CONTEXT handed out is also the address of
// the whole object, and Impl can cast it back. The der buffer backs pbCertEncoded and the info
// buffer backs pCertInfo, so both must outlive every copy of the handle.
struct CertContextImpl {
  CERT_CONTEXT ctx{};  // first: a PCCERT_CONTEXT points at the whole object
  // Starts at 1 for the creator. CertDuplicateCertificateContext adds one, and
  // CertFreeCertificateContext deletes the object when its decrement takes the count from 1 to 0.
  std::atomic<long> refs{1};
  X509* x509 = nullptr;
  Bytes der;
  // Zero-filled buffer sized by the measuring pass in NewCertContext. CERT_INFO fields that
  // FillCertInfo does not write, such as an absent critical flag, stay zero.
  std::unique_ptr<uint8_t[]> info;
  std::mutex storeLock;  // the store folder is set after the context is made
  std::string storeDir;
  DWORD storeLocation = 0;
  HCERTSTORE ownedStore = nullptr;  // CertCreateCertificateContext's own store, closed with the context

  // X509_free accepts null, so a context whose parse failed can still be destroyed. The store is
  // closed only after SetCertContextOwnsStore has set ownedStore.
  ~CertContextImpl() {
    X509_free(x509);
    if (ownedStore) CertCloseStore(ownedStore, 0);
  }
};

// Contexts alive, so that a pointer that is not one is refused instead of followed.
std::mutex& LiveLock() {
  // Function-local statics are built on first use, so contexts made during static initialization
  // still find the lock and the set.
  static std::mutex m;
  return m;
}
std::unordered_set<const void*>& Live() {
  static std::unordered_set<const void*> s;
  return s;
}

// Returns null for any pointer not registered by NewCertContext, or already erased by the last
// CertFreeCertificateContext. Only the lookup is done under LiveLock.
CertContextImpl* Impl(PCCERT_CONTEXT context) {
  std::lock_guard<std::mutex> lock(LiveLock());
  return Live().count(context) ? reinterpret_cast<CertContextImpl*>(const_cast<CERT_CONTEXT*>(context)) : nullptr;
}

FILETIME FileTimeFromUnix(int64_t seconds) {
  // The constant is the number of seconds from the 1601 FILETIME epoch to the Unix epoch, and
  // FILETIME counts 100 ns ticks. For example, seconds 0 gives 116444736000000000 ticks, split
  // into its low and high 32 bits.
  const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

CRYPT_BIT_BLOB BitBlob(Flat& f, const der::Element& bits) {
  CRYPT_BIT_BLOB b{};
  // The first content byte of a BIT STRING counts the unused trailing bits and must be 0..7. For
  // example, content 00 AA BB gives cUnusedBits 0 and cbData 2.
  if (bits.length == 0 || bits.value[0] > 7) throw der::DecodeError{der::Error::kBadValue};
  b.cUnusedBits = bits.value[0];
  b.cbData = static_cast<DWORD>(bits.length - 1);
  b.pbData = f.Bytes(bits.value + 1, bits.length - 1);
  return b;
}

CRYPT_ALGORITHM_IDENTIFIER Algorithm(Flat& f, const der::Element& seq) {
  der::Cursor in(seq);
  CRYPT_ALGORITHM_IDENTIFIER a{};
  a.pszObjId = f.Str(der::OidOf(in.Expect(der::kOid)));
  // Parameters are optional and are kept as the whole encoded TLV, tag included.
  if (!in.AtEnd()) a.Parameters = f.Blob(in.Any().TlvBytes());
  return a;
}

// The CERT_INFO of a DER certificate, written by the flat-buffer rules.
void FillCertInfo(Flat& f, const Bytes& cert) {
  // Runs twice per certificate, once into a measuring Flat and once into the real buffer, so both
  // passes must take identical steps. Any malformed element throws der::DecodeError.
  der::Cursor top(cert.data(), cert.size());
  der::Cursor certificate(top.Expect(der::kSequence));
  der::Cursor tbs(certificate.Expect(der::kSequence));
  auto* info = f.Struct<CERT_INFO>();
  der::Element e;
  // An absent [0] version means v1, which is stored as 0.
  info->dwVersion = 0;
  if (tbs.Optional(der::ContextCons(0), &e)) {
    der::Cursor v(e);
    info->dwVersion = static_cast<DWORD>(der::SmallIntegerOf(v.Expect(der::kInteger)));
  }
  Bytes serial;
  if (!der::IntegerBytes(tbs.Expect(der::kInteger), &serial)) throw der::DecodeError{der::Error::kBadValue};
  // CERT_INFO keeps the serial least-significant byte first, so DER 01 02 03 is stored as 03 02
  // 01. SameSerial relies on this order.
  std::reverse(serial.begin(), serial.end());
  info->SerialNumber = f.Blob(serial);
  info->SignatureAlgorithm = Algorithm(f, tbs.Expect(der::kSequence));
  // Issuer and Subject are kept as the complete encoded Name, including the SEQUENCE header.
  info->Issuer = f.Blob(tbs.Expect(der::kSequence).TlvBytes());
  der::Cursor validity(tbs.Expect(der::kSequence));
  // Validity holds notBefore and then notAfter, and each may be any time type that TimeToUnix
  // accepts.
  for (FILETIME* ft : {&info->NotBefore, &info->NotAfter}) {
    int64_t t;
    if (!der::TimeToUnix(validity.Any(), &t)) throw der::DecodeError{der::Error::kBadValue};
    *ft = FileTimeFromUnix(t);
  }
  info->Subject = f.Blob(tbs.Expect(der::kSequence).TlvBytes());
  der::Cursor spki(tbs.Expect(der::kSequence));
  info->SubjectPublicKeyInfo.Algorithm = Algorithm(f, spki.Expect(der::kSequence));
  info->SubjectPublicKeyInfo.PublicKey = BitBlob(f, spki.Expect(der::kBitString));
  if (tbs.Optional(der::ContextPrim(1), &e)) info->IssuerUniqueId = BitBlob(f, e);
  if (tbs.Optional(der::ContextPrim(2), &e)) info->SubjectUniqueId = BitBlob(f, e);
  // The explicit [3] wraps a SEQUENCE of extensions. They are collected first because the array
  // has to be sized before any entry is filled.
  if (tbs.Optional(der::ContextCons(3), &e)) {
    der::Cursor wrapper(e);
    der::Element list = wrapper.Expect(der::kSequence);
    std::vector<der::Element> exts;
    for (der::Cursor l(list); !l.AtEnd();) exts.push_back(l.Expect(der::kSequence));
    info->cExtension = static_cast<DWORD>(exts.size());
    info->rgExtension = f.Array<CERT_EXTENSION>(exts.size());
    for (size_t i = 0; i < exts.size(); ++i) {
      der::Cursor ext(exts[i]);
      info->rgExtension[i].pszObjId = f.Str(der::OidOf(ext.Expect(der::kOid)));
      der::Element critical;
      if (ext.Optional(der::kBoolean, &critical))
        info->rgExtension[i].fCritical = critical.length == 1 && critical.value[0] != 0;
      // Value holds the content of the extnValue OCTET STRING, which is the extension's own DER,
      // without the OCTET STRING header.
      info->rgExtension[i].Value = f.Blob(ext.Expect(der::kOctetString).ValueBytes());
    }
  }
}

// The text of a name entry as UTF-16.
std::u16string EntryText(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  // A negative result means the conversion failed and yields an empty name. Otherwise OpenSSL
  // allocated utf8, and it is freed once the text has been copied.
  int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return std::u16string();
  std::u16string text = Utf8ToUtf16(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

std::u16string SimpleDisplayName(X509* x509, bool issuer) {
  X509_NAME* name = issuer ? X509_get_issuer_name(x509) : X509_get_subject_name(x509);
  // The first attribute found in this order wins (CN, OU, O, then email), using the first
  // occurrence of that attribute in the name.
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at >= 0) return EntryText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  }
  // Fallback: the first rfc822 entry of the matching alternative-name extension, or empty if there
  // is none. A missing extension yields null, which the loop tolerates and GENERAL_NAMES_free
  // accepts.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x509, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr));
  std::u16string email;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_EMAIL) {
      email = EntryText(g->d.rfc822Name);
      break;
    }
  }
  GENERAL_NAMES_free(names);
  return email;
}

}  // namespace

DWORD Asn1Error(der::Error error) {
  switch (error) {
    case der::Error::kNone:
      return 0;
    case der::Error::kEnd:
    case der::Error::kTruncated:
      return static_cast<DWORD>(CRYPT_E_ASN1_EOD);
    case der::Error::kBadTag:
      return static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
    case der::Error::kBadLength:
    case der::Error::kBadValue:
      return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
  }
  // Reached only for values outside the listed enumerators.
  return static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
}

// On any failure this returns null and sets *error, and the unique_ptr frees the partial object. A
// context is added to the live set only after it is complete.
PCCERT_CONTEXT NewCertContext(const uint8_t* der, size_t size, HCERTSTORE store, DWORD* error, X509* parsed) {
  auto impl = std::make_unique<CertContextImpl>();
  impl->der.assign(der, der + size);
  try {
    Flat measure(nullptr);
    FillCertInfo(measure, impl->der);
    impl->info.reset(new uint8_t[measure.Size()]());
    Flat out(impl->info.get());
    FillCertInfo(out, impl->der);
  } catch (const der::DecodeError& e) {
    *error = Asn1Error(e.error);
    return nullptr;
  }
  const unsigned char* p = impl->der.data();
  // When a parsed X509 is supplied and X509_up_ref returns 1, that object is shared and p is moved
  // to the end as if the whole buffer had been consumed.
  if (parsed && X509_up_ref(parsed) == 1) {
    impl->x509 = parsed;
    p += impl->der.size();
  } else {
    impl->x509 = d2i_X509(nullptr, &p, static_cast<long>(impl->der.size()));
  }
  // If d2i stops short of the end, there were trailing bytes after the certificate, and they are
  // rejected as corrupt.
  if (!impl->x509 || p != impl->der.data() + impl->der.size()) {
    *error = static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT);
    return nullptr;
  }
  impl->ctx.dwCertEncodingType = X509_ASN_ENCODING;
  impl->ctx.pbCertEncoded = impl->der.data();
  impl->ctx.cbCertEncoded = static_cast<DWORD>(impl->der.size());
  impl->ctx.pCertInfo = reinterpret_cast<PCERT_INFO>(impl->info.get());
  // The store is only recorded here. It is closed with the context only after
  // SetCertContextOwnsStore.
  impl->ctx.hCertStore = store;
  CertContextImpl* raw = impl.release();
  std::lock_guard<std::mutex> lock(LiveLock());
  Live().insert(raw);
  return &raw->ctx;
}

X509* CertContextX509(PCCERT_CONTEXT context) {
  CertContextImpl* impl = Impl(context);
  return impl ? impl->x509 : nullptr;
}

bool IsCertContext(PCCERT_CONTEXT context) { return Impl(context) != nullptr; }

void SetCertContextOwnsStore(PCCERT_CONTEXT context) {
  if (CertContextImpl* impl = Impl(context)) impl->ownedStore = context->hCertStore;
}

void SetCertContextStore(PCCERT_CONTEXT context, const std::string& dir, DWORD location) {
  if (CertContextImpl* impl = Impl(context)) {
    std::lock_guard<std::mutex> lock(impl->storeLock);
    impl->storeDir = dir;
    impl->storeLocation = location;
  }
}

// Returns false for an unknown context and for an empty folder. In the second case the outputs are
// still written.
bool CertContextStore(PCCERT_CONTEXT context, std::string* dir, DWORD* location) {
  CertContextImpl* impl = Impl(context);
  if (!impl) return false;
  std::lock_guard<std::mutex> lock(impl->storeLock);
  *dir = impl->storeDir;
  *location = impl->storeLocation;
  return !dir->empty();
}

bool CertContextShared(PCCERT_CONTEXT context) {
  CertContextImpl* impl = Impl(context);
  return impl && impl->refs.load() > 1;
}

// Compares little-endian serials while ignoring redundant sign bytes at the high end. For example,
// 05 00 is trimmed to 05 and equals 05, while 80 00 keeps its 00 byte because 80 has the high bit
// set.
bool SameSerial(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
  // Drop the most significant bytes that only carry the sign.
  auto significant = [](const CRYPT_INTEGER_BLOB& x) {
    DWORD n = x.cbData;
    while (n > 1) {
      BYTE top = x.pbData[n - 1], next = x.pbData[n - 2];
      if ((top == 0x00 && !(next & 0x80)) || (top == 0xFF && (next & 0x80)))
        --n;
      else
        break;
    }
    return n;
  };
  DWORD na = significant(a), nb = significant(b);
  return na == nb && (na == 0 || memcmp(a.pbData, b.pbData, na) == 0);
}

}  // namespace vemto_platform

using vemto_platform::CertContextImpl;

// A null pointer returns null without setting an error. The same pointer is returned after its
// count is raised.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return nullptr;
  auto* impl = vemto_platform::Impl(pCertContext);
  if (!impl) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  impl->refs.fetch_add(1);
  return pCertContext;
}

// Always returns TRUE, even for pointers it does not know. The decrement and the erase from the
// live set happen under LiveLock, so no other thread can find the object once it is being deleted
// outside the lock.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return TRUE;
  CertContextImpl* impl;
  {
    std::lock_guard<std::mutex> lock(vemto_platform::LiveLock());
    if (!vemto_platform::Live().count(pCertContext)) return TRUE;
    impl = reinterpret_cast<CertContextImpl*>(const_cast<CERT_CONTEXT*>(pCertContext));
    if (impl->refs.fetch_sub(1) != 1) return TRUE;
    vemto_platform::Live().erase(pCertContext);
  }
  delete impl;
  return TRUE;
}

// Returns the character count including the terminator. After an error the name is empty, so the
// result is 1 and an empty string is written. For example, a 5-character name with cchNameString 4
// copies 3 characters plus the terminator and returns 4.
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void*, LPWSTR pszNameString,
                         DWORD cchNameString) {
  std::u16string name;
  X509* x509 = vemto_platform::CertContextX509(pCertContext);
  if (!x509) {
    SetLastError(ERROR_INVALID_PARAMETER);
  } else if (dwType != CERT_NAME_SIMPLE_DISPLAY_TYPE) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  } else {
    name = vemto_platform::SimpleDisplayName(x509, (dwFlags & CERT_NAME_ISSUER_FLAG) != 0);
  }
  const DWORD needed = static_cast<DWORD>(name.size() + 1);
  // A null buffer or a zero length is a size query.
  if (!pszNameString || cchNameString == 0) return needed;
  const DWORD n = std::min(needed, cchNameString);
  memcpy(pszNameString, name.data(), (n - 1) * sizeof(WCHAR));
  pszNameString[n - 1] = 0;
  return n;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
  if (!vemto_platform::IsCertContext(pCertContext) || !pcbData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the SHA-1 and MD5 hash properties exist. They are computed on each call from the encoded
  // certificate.
  const EVP_MD* md = dwPropId == CERT_SHA1_HASH_PROP_ID ? EVP_sha1() : dwPropId == CERT_MD5_HASH_PROP_ID ? EVP_md5() : nullptr;
  if (!md) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return FALSE;
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(pCertContext->pbCertEncoded, pCertContext->cbCertEncoded, hash, &n, md, nullptr)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return vemto_platform::FlatResult([&](vemto_platform::Flat& f) { f.Bytes(hash, n); }, pvData, pcbData);
}

BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, PCERT_ENHKEY_USAGE pUsage,
                             DWORD* pcbUsage) {
  if (!vemto_platform::IsCertContext(pCertContext) || !pcbUsage) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> usages;
  bool found = false;
  // With the property-only flag no extension is consulted, so the result is an empty list with
  // CRYPT_E_NOT_FOUND.
  if (!(dwFlags & CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG)) {
    const CERT_INFO* info = pCertContext->pCertInfo;
    for (DWORD i = 0; i < info->cExtension; ++i) {
      if (strcmp(info->rgExtension[i].pszObjId, szOID_ENHANCED_KEY_USAGE) != 0) continue;
      found = true;
      try {
        const CRYPT_OBJID_BLOB& v = info->rgExtension[i].Value;
        // The extension value is a SEQUENCE of OIDs. Any decode error ends the call with the
        // mapped ASN.1 error.
        vemto_platform::der::Cursor top(v.pbData, v.cbData);
        for (vemto_platform::der::Cursor list(top.Expect(vemto_platform::der::kSequence)); !list.AtEnd();)
          usages.push_back(vemto_platform::der::OidOf(list.Expect(vemto_platform::der::kOid)));
      } catch (const vemto_platform::der::DecodeError& e) {
        SetLastError(vemto_platform::Asn1Error(e.error));
        return FALSE;
      }
      // Only the first enhanced-key-usage extension is used.
      break;
    }
  }
  BOOL ok = vemto_platform::FlatResult(
      [&](vemto_platform::Flat& f) {
        auto* u = f.Struct<CERT_ENHKEY_USAGE>();
        u->cUsageIdentifier = static_cast<DWORD>(usages.size());
        u->rgpszUsageIdentifier = f.Array<LPSTR>(usages.size());
        for (size_t i = 0; i < usages.size(); ++i) u->rgpszUsageIdentifier[i] = f.Str(usages[i]);
      },
      pUsage, pcbUsage);
  // An empty list: CRYPT_E_NOT_FOUND says "no restriction", 0 says "no usage at all".
  if (ok) SetLastError(found ? 0 : static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return ok;
}
